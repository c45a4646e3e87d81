// The red/blue exchange, with a 16-byte shuffle where the processor has one, chosen at run time. Both paths give
// the same bytes: the vector path only handles whole blocks of 16 pixels and leaves the rest to the byte loop.
// Also Predictor 2 undone on rows of one 8-bit sample a pixel, with SSE2 where it is.
#include "output/swap_red_blue.h"

#include <array>
#include <cstddef>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MORA_SWAP_RED_BLUE_SSSE3 1
#include <immintrin.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mora {
namespace {

constexpr size_t kBytesPerPixel = 3;

// The byte loop: the portable path, and the tail of the vector path.
void CopySwappingBytewise(uint8_t* out, const uint8_t* in, size_t bytes) {
  for (size_t k = 0; k < bytes; k += kBytesPerPixel) {
    const uint8_t red = in[k];
    out[k + 1] = in[k + 1];
    out[k] = in[k + 2];
    out[k + 2] = red;
  }
}

#if MORA_SWAP_RED_BLUE_SSSE3

// A block is 16 pixels: 48 bytes, three vectors that end on a pixel boundary, so no load or store crosses the
// block. Output byte k comes from input byte k + 2, k or k - 2 as k is the first, second or third byte of its
// pixel, which may lie in the neighbouring vector.
constexpr size_t kBlockBytes = 48;
constexpr size_t kVectorBytes = 16;
constexpr uint8_t kShuffleZero = 0x80;  // a shuffle index with its top bit set gives 0

// The shuffle that gathers, for output vector outVector, the bytes that lie in input vector inVector.
constexpr std::array<uint8_t, kVectorBytes> GatherMask(size_t outVector, size_t inVector) {
  std::array<uint8_t, kVectorBytes> mask{};
  for (size_t i = 0; i < kVectorBytes; ++i) {
    const size_t k = outVector * kVectorBytes + i;
    const size_t source = k + 2 - 2 * (k % kBytesPerPixel);
    const bool inside = source / kVectorBytes == inVector;
    mask[i] = inside ? static_cast<uint8_t>(source % kVectorBytes) : kShuffleZero;
  }
  return mask;
}

struct alignas(16) ShuffleMasks {
  std::array<uint8_t, kVectorBytes> a0 = GatherMask(0, 0), a1 = GatherMask(0, 1);
  std::array<uint8_t, kVectorBytes> b0 = GatherMask(1, 0), b1 = GatherMask(1, 1), b2 = GatherMask(1, 2);
  std::array<uint8_t, kVectorBytes> c1 = GatherMask(2, 1), c2 = GatherMask(2, 2);
};
constexpr ShuffleMasks kMasks{};

// Each mask starts on a 16-byte boundary, as the aligned loads below need.
static_assert(sizeof(ShuffleMasks) == 7 * kVectorBytes);

__attribute__((target("ssse3"))) inline __m128i Mask(const std::array<uint8_t, kVectorBytes>& mask) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(mask.data()));
}

// Exchanges whole blocks; returns how many bytes it handled. Each block is loaded whole before it is stored,
// so out may equal in.
__attribute__((target("ssse3"))) size_t CopySwappingBlocksSsse3(uint8_t* out, const uint8_t* in, size_t bytes) {
  const __m128i a0 = Mask(kMasks.a0), a1 = Mask(kMasks.a1);
  const __m128i b0 = Mask(kMasks.b0), b1 = Mask(kMasks.b1), b2 = Mask(kMasks.b2);
  const __m128i c1 = Mask(kMasks.c1), c2 = Mask(kMasks.c2);
  size_t k = 0;
  for (; bytes - k >= kBlockBytes; k += kBlockBytes) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k + kVectorBytes));
    const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k + 2 * kVectorBytes));
    const __m128i first = _mm_or_si128(_mm_shuffle_epi8(x, a0), _mm_shuffle_epi8(y, a1));
    const __m128i second =
        _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(x, b0), _mm_shuffle_epi8(y, b1)), _mm_shuffle_epi8(z, b2));
    const __m128i third = _mm_or_si128(_mm_shuffle_epi8(y, c1), _mm_shuffle_epi8(z, c2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), first);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k + kVectorBytes), second);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k + 2 * kVectorBytes), third);
  }
  return k;
}

bool HasSsse3() {
  static const bool has = [] {
    __builtin_cpu_init();  // may run before the library's constructors have
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return has;
}

// Predictor 2 undone four pixels at a time from in + 3 on, while 16 bytes remain to be read and written: the
// differences summed within the four by two shifted adds, the running pixel (carry, repeated in bytes 0 to 11)
// added to all four, and the four pixels' own sum added to the carry for the next four, so that the chain from
// one group to the next is a single add; a shuffle exchanges red and blue on the way out. The 4 bytes written
// past the four pixels are written again by what follows. Returns the bytes done; last receives the last pixel
// restored (red, green, blue as stored).
__attribute__((target("ssse3"))) size_t CopyRestoringFourPixelsSsse3(uint8_t* out, const uint8_t* in, size_t bytes,
                                                                     uint8_t* last) {
  size_t k = kBytesPerPixel;
  if (bytes < k + kVectorBytes) return k;
  const __m128i repeatFourth = _mm_setr_epi8(9, 10, 11, 9, 10, 11, 9, 10, 11, 9, 10, 11, -1, -1, -1, -1);
  const __m128i redBlue = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, -1, -1, -1, -1);
  const int first = static_cast<int>(uint32_t{last[0]} | uint32_t{last[1]} << 8 | uint32_t{last[2]} << 16);
  __m128i carry = _mm_shuffle_epi8(_mm_slli_si128(_mm_cvtsi32_si128(first), 9), repeatFourth);
  __m128i pixels = carry;
  for (; k + kVectorBytes <= bytes; k += 4 * kBytesPerPixel) {
    const __m128i differences = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k));
    __m128i sums = _mm_add_epi8(differences, _mm_slli_si128(differences, 3));
    sums = _mm_add_epi8(sums, _mm_slli_si128(sums, 6));
    pixels = _mm_add_epi8(sums, carry);
    carry = _mm_add_epi8(carry, _mm_shuffle_epi8(sums, repeatFourth));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_shuffle_epi8(pixels, redBlue));
  }
  const auto fourth = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(pixels, 9)));
  last[0] = static_cast<uint8_t>(fourth);
  last[1] = static_cast<uint8_t>(fourth >> 8);
  last[2] = static_cast<uint8_t>(fourth >> 16);
  return k;
}

#endif

void Exchange(uint8_t* out, const uint8_t* in, uint32_t pixels) {
  const size_t bytes = size_t{pixels} * kBytesPerPixel;
  size_t done = 0;
#if MORA_SWAP_RED_BLUE_SSSE3
  if (HasSsse3()) done = CopySwappingBlocksSsse3(out, in, bytes);
#endif
  CopySwappingBytewise(out + done, in + done, bytes - done);
}

// Predictor 2 undone on count bytes of one sample a pixel: out, and also where kAlso, receive the running sums of
// in modulo 256 (also may be in itself). Sixteen bytes at a time where SSE2 is (every x86-64 processor): their
// running sums by four shifted adds, and the last sum before them added to all.
template <bool kAlso>
void RestoreBytes(uint8_t* out, uint8_t* also, const uint8_t* in, uint32_t count) {
  uint32_t k = 0;
  uint8_t sum = 0;
#if defined(__SSE2__)
  __m128i carry = _mm_setzero_si128();  // the last sum, in every byte
  for (; k + 16 <= count; k += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k));
    x = _mm_add_epi8(x, _mm_slli_si128(x, 1));
    x = _mm_add_epi8(x, _mm_slli_si128(x, 2));
    x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
    x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
    x = _mm_add_epi8(x, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), x);
    if constexpr (kAlso) _mm_storeu_si128(reinterpret_cast<__m128i*>(also + k), x);
    const __m128i top = _mm_srli_si128(x, 15);
    carry = _mm_shuffle_epi32(_mm_shufflelo_epi16(_mm_unpacklo_epi8(top, top), 0), 0);
  }
  sum = static_cast<uint8_t>(_mm_cvtsi128_si32(carry));
#endif
  for (; k < count; ++k) {
    sum = static_cast<uint8_t>(sum + in[k]);
    out[k] = sum;
    if constexpr (kAlso) also[k] = sum;
  }
}

}  // namespace

void CopyRestoringBytes(uint8_t* out, const uint8_t* in, uint32_t count) {
  RestoreBytes<false>(out, nullptr, in, count);
}

void RestoreAndCopyBytes(uint8_t* row, uint8_t* copy, uint32_t count) {
  RestoreBytes<true>(copy, row, row, count);
}

void CopyRestoringSwappingRedBlue(uint8_t* out, const uint8_t* in, uint32_t pixels) {
  const size_t bytes = size_t{pixels} * kBytesPerPixel;
  if (bytes == 0) return;
  uint8_t last[kBytesPerPixel] = {in[0], in[1], in[2]};
  out[0] = last[2];
  out[1] = last[1];
  out[2] = last[0];
  size_t k = kBytesPerPixel;
#if MORA_SWAP_RED_BLUE_SSSE3
  if (HasSsse3()) k = CopyRestoringFourPixelsSsse3(out, in, bytes, last);
#endif
  for (; k < bytes; k += kBytesPerPixel) {
    for (size_t s = 0; s < kBytesPerPixel; ++s) last[s] = static_cast<uint8_t>(last[s] + in[k + s]);
    out[k] = last[2];
    out[k + 1] = last[1];
    out[k + 2] = last[0];
  }
}

void SwapRedBlue(uint8_t* row, uint32_t pixels) {
  Exchange(row, row, pixels);
}

void CopySwappingRedBlue(uint8_t* out, const uint8_t* in, uint32_t pixels) {
  Exchange(out, in, pixels);
}

}  // namespace mora
