// The horizontal predictor, and the placing of a decoded strip's rows into a band.
#include "decode/predictor.h"

#include <cstring>

#include "core/reason.h"
#include "core/tiff_codes.h"
#include "decode/swap_red_blue.h"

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

void UndoHorizontalDifferencing(uint8_t* row, uint32_t rowBytes, uint32_t distance) {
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

// Both steps for rows of one sample per pixel in one pass: restored in the strip buffer and copied to the band.
void RestoreAndCopy(uint8_t* target, uint8_t* source, uint32_t rowBytes) {
  if (rowBytes == 0) return;
  uint8_t sum = source[0];
  target[0] = sum;
  for (uint32_t k = 1; k < rowBytes; ++k) {
    sum = static_cast<uint8_t>(sum + source[k]);
    source[k] = sum;
    target[k] = sum;
  }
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
      RestoreAndCopy(target, source, rowBytes);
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
