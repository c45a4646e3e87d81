// The horizontal predictor, and the placing of a decoded strip's rows into a band.
#include "decode/predictor.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif

#include "core/reason.h"
#include "core/tiff_codes.h"
#include "output/swap_red_blue.h"

namespace mora {

Status CheckPredictor(ImportJob& job) {
  if ((job.options & ExtendedImport) != 0) {
    const bool wholeSamples = job.bitsPerSample == 8 || job.bitsPerSample == 16;
    if (job.predictor == PredictorHorizontal && !wholeSamples) {
      return Refuse(job, ReasonPredictorSampleDepth, job.bitsPerSample);
    }
    return StatusOk;
  }
  // Horizontal differencing is defined here on whole bytes: 8-bit samples, or the three of a 24-bit pixel.
  if (job.predictor == PredictorHorizontal && job.samplesPerPixel == 1 && job.bitsPerPixel != 8) {
    return Refuse(job, ReasonPredictorDepth, job.bitsPerPixel);
  }
  return StatusOk;
}

namespace {

// The sums of a pixel of Samples bytes are kept in registers from one pixel to the next, so that no byte waits for
// the store of the one before it; the last partial pixel's bytes take the sums as far as they go.
#if defined(__x86_64__) || defined(__i386__)
// Pixels of three bytes restored four at a time in place from row + 3 on, while 16 bytes remain to be read, as
// RestoreAndReverseFourPixels below does it (without the exchange of red and blue). Returns where the rest of
// the row begins.
__attribute__((target("ssse3"))) uint32_t RestoreFourPixelsInPlace(uint8_t* row, uint32_t rowBytes) {
  uint32_t k = 3;
  if (rowBytes < k + 16) return k;
  const __m128i repeatFourth = _mm_setr_epi8(9, 10, 11, 9, 10, 11, 9, 10, 11, 9, 10, 11, -1, -1, -1, -1);
  const int first = static_cast<int>(uint32_t{row[0]} | uint32_t{row[1]} << 8 | uint32_t{row[2]} << 16);
  __m128i carry = _mm_shuffle_epi8(_mm_slli_si128(_mm_cvtsi32_si128(first), 9), repeatFourth);
  for (; k + 16 <= rowBytes; k += 12) {
    const __m128i differences = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k));
    __m128i sums = _mm_add_epi8(differences, _mm_slli_si128(differences, 3));
    sums = _mm_add_epi8(sums, _mm_slli_si128(sums, 6));
    const __m128i pixels = _mm_add_epi8(sums, carry);
    carry = _mm_add_epi8(carry, _mm_shuffle_epi8(sums, repeatFourth));
    // 12 bytes stored, as the next four's differences follow.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(row + k), pixels);
    const uint32_t last = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(pixels, 8)));
    std::memcpy(row + k + 8, &last, 4);
  }
  return k;
}
#endif

template <uint32_t Samples>
void UndoDifferencingOf(uint8_t* row, uint32_t rowBytes) {
  uint32_t k = Samples;
#if defined(__x86_64__) || defined(__i386__)
  if (Samples == 3 && __builtin_cpu_supports("ssse3")) k = RestoreFourPixelsInPlace(row, rowBytes);
#endif
  uint8_t sum[Samples];
  for (uint32_t s = 0; s < Samples; ++s) sum[s] = row[k - Samples + s];
  for (; k + Samples <= rowBytes; k += Samples) {
    for (uint32_t s = 0; s < Samples; ++s) {
      sum[s] = static_cast<uint8_t>(sum[s] + row[k + s]);
      row[k + s] = sum[s];
    }
  }
  for (uint32_t s = 0; k + s < rowBytes; ++s) row[k + s] = static_cast<uint8_t>(sum[s] + row[k + s]);
}

}  // namespace

void UndoHorizontalDifferencing(uint8_t* row, uint32_t rowBytes, uint32_t distance) {
  if (rowBytes > distance) {
    switch (distance) {
      case 1:
        return UndoDifferencingOf<1>(row, rowBytes);
      case 2:
        return UndoDifferencingOf<2>(row, rowBytes);
      case 3:
        return UndoDifferencingOf<3>(row, rowBytes);
      case 4:
        return UndoDifferencingOf<4>(row, rowBytes);
      default:
        break;
    }
  }
  for (uint32_t k = distance; k < rowBytes; ++k) row[k] = static_cast<uint8_t>(row[k] + row[k - distance]);
}

void UndoHorizontalDifferencing16(uint8_t* row, uint32_t rowBytes, uint32_t distance, bool bigEndian) {
  const uint32_t count = rowBytes / 2;
  const uint32_t high = bigEndian ? 0 : 1;
  const uint32_t low = 1 - high;
  for (uint32_t k = distance; k < count; ++k) {
    uint8_t* sample = row + size_t{k} * 2;
    const uint8_t* left = sample - size_t{distance} * 2;
    // The sum wraps modulo 2^16 on purpose: the differences were taken that way.
    const uint32_t sum = (uint32_t{sample[high]} << 8 | sample[low]) + (uint32_t{left[high]} << 8 | left[low]);
    sample[high] = static_cast<uint8_t>(sum >> 8);
    sample[low] = static_cast<uint8_t>(sum);
  }
}

void UndoPredictorRow(uint8_t* row, uint32_t rowBytes, uint32_t bitsPerSample, uint32_t samplesPerPixel,
                      bool bigEndian) {
  if (bitsPerSample == 16) {
    UndoHorizontalDifferencing16(row, rowBytes, samplesPerPixel, bigEndian);
  } else {
    UndoHorizontalDifferencing(row, rowBytes, samplesPerPixel);
  }
}

namespace {

// The file stores red, green, blue; a bitmap row wants blue, green, red. Only whole pixels are written.
void CopyReversingPixels(uint8_t* target, const uint8_t* source, uint32_t rowBytes) {
  CopySwappingRedBlue(target, source, rowBytes / 3);
}

#if defined(__x86_64__) || defined(__i386__)
#define MORA_WIDE_PREDICTOR 1
// Four pixels at a time from source + 3 on (16 bytes read, 12 taken), while 16 bytes remain to be read: the
// differences summed within the four by two shifted adds, the running pixel (carry, repeated in bytes 0 to 11)
// added to all four, and the four pixels' own sum added to the carry for the next four, so that the chain from
// one group to the next is a single add. Byte shuffles (SSSE3) repeat that sum and exchange red and blue.
// Returns where the rest of the row begins; red, green and blue receive the last restored pixel.
__attribute__((target("ssse3"))) uint32_t RestoreAndReverseFourPixels(uint8_t* target, uint8_t* source,
                                                                      uint32_t rowBytes, uint8_t& red, uint8_t& green,
                                                                      uint8_t& blue) {
  uint32_t k = 3;
  if (rowBytes < k + 16) return k;
  const __m128i repeatFourth = _mm_setr_epi8(9, 10, 11, 9, 10, 11, 9, 10, 11, 9, 10, 11, -1, -1, -1, -1);
  const __m128i redBlue = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, -1, -1, -1, -1);
  const int first = static_cast<int>(uint32_t{red} | uint32_t{green} << 8 | uint32_t{blue} << 16);
  __m128i carry = _mm_shuffle_epi8(_mm_slli_si128(_mm_cvtsi32_si128(first), 9), repeatFourth);
  for (; k + 16 <= rowBytes; k += 12) {
    const __m128i differences = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + k));
    __m128i sums = _mm_add_epi8(differences, _mm_slli_si128(differences, 3));
    sums = _mm_add_epi8(sums, _mm_slli_si128(sums, 6));
    const __m128i pixels = _mm_add_epi8(sums, carry);
    carry = _mm_add_epi8(carry, _mm_shuffle_epi8(sums, repeatFourth));
    // The restored bytes back into the strip buffer: 12 of them, as the next four's differences follow (and a
    // store of 16 that the next load overlapped would stall that load).
    _mm_storel_epi64(reinterpret_cast<__m128i*>(source + k), pixels);
    const uint32_t last = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(pixels, 8)));
    std::memcpy(source + k + 8, &last, 4);
    // The 4 bytes past the four pixels are written over by what follows in the row.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target + k), _mm_shuffle_epi8(pixels, redBlue));
  }
  red = source[k - 3];
  green = source[k - 2];
  blue = source[k - 1];
  return k;
}
#endif

// Both steps for 24-bit rows in one pass: restores the differenced bytes in the strip buffer (where a later,
// shorter strip leaves them standing) and writes the restored pixels into the band with red and blue exchanged.
void RestoreAndReversePixels(uint8_t* target, uint8_t* source, uint32_t rowBytes) {
  if (rowBytes < 3) return;  // not one whole pixel: nothing to restore and nothing to copy
  uint8_t red = source[0];
  uint8_t green = source[1];
  uint8_t blue = source[2];
  target[0] = blue;
  target[1] = green;
  target[2] = red;
  uint32_t k = 3;
#if defined(MORA_WIDE_PREDICTOR)
  if (__builtin_cpu_supports("ssse3")) k = RestoreAndReverseFourPixels(target, source, rowBytes, red, green, blue);
#endif
  for (; k + 2 < rowBytes; k += 3) {
    red = static_cast<uint8_t>(red + source[k]);
    green = static_cast<uint8_t>(green + source[k + 1]);
    blue = static_cast<uint8_t>(blue + source[k + 2]);
    source[k] = red;
    source[k + 1] = green;
    source[k + 2] = blue;
    target[k] = blue;
    target[k + 1] = green;
    target[k + 2] = red;
  }
  // A row of a partial pixel: its bytes are restored, not copied.
  for (; k < rowBytes; ++k) source[k] = static_cast<uint8_t>(source[k] + source[k - 3]);
}

}  // namespace

void PlaceStripRows(const ImportJob& job, uint8_t* strip, uint8_t* band, uint32_t rows, uint32_t stride) {
  const uint32_t rowBytes = job.rowBytes;
  const bool undoDifferencing = job.predictor == PredictorHorizontal;
  const uint32_t distance = job.samplesPerPixel;
  const bool reversePixels = job.bitsPerPixel == 24;
  for (uint32_t r = 0; r < rows; ++r) {
    uint8_t* source = strip + size_t{r} * rowBytes;
    uint8_t* target = band + size_t{rows - 1 - r} * stride;
    if (undoDifferencing && reversePixels && distance == 3) {
      RestoreAndReversePixels(target, source, rowBytes);
    } else if (undoDifferencing && !reversePixels && distance == 1) {
      RestoreAndCopyBytes(source, target, rowBytes);  // restored in the strip buffer too
    } else {
      if (undoDifferencing) UndoHorizontalDifferencing(source, rowBytes, distance);
      if (reversePixels) {
        CopyReversingPixels(target, source, rowBytes);
      } else {
        std::memcpy(target, source, rowBytes);
      }
    }
  }
}

}  // namespace mora
