// The driver for the schemes whose rows are coded one at a time and start on byte boundaries (PackBits and
// CCITT modified Huffman): the codec table names the row decoder.
#include <cstring>

#include "core/checked_math.h"
#include "core/file_position.h"
#include "core/module.h"
#include "core/reason.h"
#include "decode/band_height.h"
#include "decode/codecs.h"
#include "decode/row_decoder.h"
#include "decode/strip_producers.h"
#include "decode/swap_red_blue.h"
#include "output/band_output.h"  // bit reversal
#include "platform/win32.h"

namespace mora {
namespace {

// Compressed bytes are read through a window of this size; a band's rows take at most as many bytes, unless
// a single row is longer.
constexpr uint32_t kReadWindowBytes = 50000;

// Sets the file position to offset (unless the file already stands there) and reads up to a window of bytes
// of the strip. A short read is the end of the file, not an error.
Status FillWindow(ImportJob& job, uint32_t strip, uint8_t* window, uint32_t offset, bool seek, uint32_t& delivered,
                  bool reverseBits) {
  if (seek && !SeekTo(job.file, offset)) return RefuseStripSeek(job, strip, offset);
  DWORD got = 0;
  if (!ReadFile(job.file, window, kReadWindowBytes, &got, nullptr)) {
    return Refuse(job, ReasonStripReadFailed, strip, offset);
  }
  delivered = got;
  if (reverseBits) ReverseBitOrder(window, delivered);
  return StatusOk;
}

// Why a row decoder's result ended the strip: the row at rowOffset in the file could not be decoded.
Status RefuseRow(ImportJob& job, bool bilevelRows, uint32_t result, uint32_t strip, uint32_t row,
                 uint32_t rowOffset) {
  if (!bilevelRows) return Refuse(job, ReasonPackBitsRunPastRow, job.compression, strip, row, rowOffset);
  return Refuse(job, result == kRowOverrun ? ReasonFaxRunPastRow : ReasonFaxInvalidCode, job.compression, strip, row,
                rowOffset);
}

}  // namespace

Status DecodeRowCodedStrips(ImportJob& job) {
  const Codec* const codec = FindCodec(job);
  if (codec == nullptr || codec->decodeRow == nullptr) return Refuse(job, ReasonCompression, job.compression);
  const bool bilevelRows = codec->bilevelRows;
  // Fax rows are one bit per pixel.
  if (bilevelRows && job.bitsPerPixel != 1) {
    return Refuse(job, ReasonFaxNotBilevel, job.compression, job.bitsPerPixel);
  }

  const RowDecoder decodeRow = codec->decodeRow;
  const uint32_t rowLength = bilevelRows ? job.imageWidth : job.rowBytes;
  const uint32_t rowBytes = job.rowBytes;
  const uint32_t stride = RoundUpToFour(rowBytes);
  // The fax decoder writes (imageWidth + 7) / 8 bytes; a record whose rowBytes wrapped would give it a band
  // row too short for them.
  const uint64_t decodedRowBytes = bilevelRows ? (uint64_t{job.imageWidth} + 7) / 8 : uint64_t{rowBytes};
  if (stride == 0 || decodedRowBytes > stride) {
    return Refuse(job, ReasonRowSizeMismatch, job.imageWidth, job.bitsPerPixel, stride);
  }

  uint32_t bandHeight = 0;
  if (Status status = ComputeBandHeight(job, kReadWindowBytes, stride, bandHeight); status != StatusOk) {
    return status;
  }
  uint32_t bandAreaBytes = 0;
  uint32_t workBytes = 0;
  if (!MultiplyChecked(bandHeight, stride, bandAreaBytes) ||
      !AddChecked(kReadWindowBytes, bandAreaBytes, workBytes)) {
    return Refuse(job, ReasonNoWorkBlock, UINT32_MAX, bandHeight);
  }
  auto* const work = static_cast<uint8_t*>(HeapAlloc(g_heap, 0, workBytes));
  if (work == nullptr) return Refuse(job, ReasonNoWorkBlock, workBytes, bandHeight);
  // Cleared once, so that the padding at the end of every band row never carries old heap contents.
  std::memset(work + kReadWindowBytes, 0, bandAreaBytes);

  uint8_t* const bandArea = work + kReadWindowBytes;
  const uint32_t bandAreaTopRow = kReadWindowBytes + (bandHeight - 1) * stride;
  // File pixels are red, green, blue; bitmap pixels blue, green, red. Each row is exchanged as soon as it is
  // complete, while it is still in the cache, and exactly once: a row that needed more input is exchanged only
  // when it has been decoded again in full.
  const bool swapRedBlue = job.bitsPerPixel == 24;
  const uint32_t pixelsPerRow = rowBytes / 3;  // a 24-bit row holds whole pixels
  const bool reverseInput = job.reverseInputBits != 0;

  job.bandBytes = bandAreaBytes;
  job.bandBits = bandArea;
  job.bandRows = bandHeight;

  Status status = StatusOk;
  uint32_t windowPosition = 0;
  uint32_t windowEnd = 0;
  bool windowEndKnown = false;  // nothing read yet: the first strip always sets the file position
  uint32_t inputOffset = 0;
  uint32_t available = 0;
  uint32_t rowOffset = bandAreaTopRow;  // bands fill from the top row of the band area down
  uint32_t rowsToFill = bandHeight;
  uint32_t bandTop = 0;
  uint32_t rowsLeft = job.imageLength;

  for (uint32_t strip = 0; strip < job.stripCount && rowsLeft > 0 && status == StatusOk; ++strip) {
    uint32_t stripRowsLeft = job.rowsPerStrip;
    windowPosition = job.stripOffsets[strip];
    bool seek = !windowEndKnown || windowPosition != windowEnd;
    status = FillWindow(job, strip, work, windowPosition, seek, available, reverseInput);
    if (status != StatusOk) break;
    inputOffset = 0;
    windowEnd = windowPosition + available;
    windowEndKnown = true;

    while (rowsLeft > 0 && stripRowsLeft > 0) {
      const uint32_t rowStart = inputOffset;
      const uint32_t result = decodeRow(work, inputOffset, rowOffset, available, rowLength);
      if (result == rowLength) {
        if (swapRedBlue) SwapRedBlue(work + rowOffset, pixelsPerRow);
        available -= inputOffset - rowStart;
        rowOffset -= stride;
        if (--rowsToFill == 0) {
          job.bandTop = bandTop;
          status = job.bandSink(job);
          if (status != StatusOk) break;
          bandTop += bandHeight;
          rowsToFill = bandHeight;
          rowOffset = bandAreaTopRow;
        }
        --rowsLeft;
        --stripRowsLeft;
      } else if (result == 0) {
        // The window was filled from this row's first byte: the row can never fit, or the file has ended.
        if (inputOffset == 0) {
          status = Refuse(job, available < kReadWindowBytes ? ReasonRowEndsEarly : ReasonRowLongerThanWindow,
                          job.compression, strip, job.imageLength - rowsLeft, windowPosition);
          break;
        }
        // Refill from the row's first byte and decode the row again into the same place.
        windowPosition += inputOffset;
        status = FillWindow(job, strip, work, windowPosition, true, available, reverseInput);
        if (status != StatusOk) break;
        inputOffset = 0;
        windowEnd = windowPosition + available;
      } else {
        status = RefuseRow(job, bilevelRows, result, strip, job.imageLength - rowsLeft, windowPosition + inputOffset);
        break;
      }
    }
  }

  // Every row decoded, or every strip used: the rows of an unfinished band lie at the top of the band area.
  if (status == StatusOk && rowsToFill < bandHeight) {
    const uint32_t rows = bandHeight - rowsToFill;
    uint8_t* lowestRow = bandArea + size_t{rowsToFill} * stride;
    job.bandRows = rows;
    job.bandBits = lowestRow;
    job.bandBytes = rows * stride;
    job.bandTop = bandTop;
    status = job.bandSink(job);
  }

  HeapFree(g_heap, 0, work);
  return status;
}

}  // namespace mora
