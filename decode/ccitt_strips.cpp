// The strip producer of CCITT T.4 (compression 3) and T.6 (compression 4) pictures: the strips are read through a
// window, their rows decoded by DecodeFaxRows (decode/ccitt.h) straight into the band area, bottom-up, and the
// bands handed to the job's band sink.
//
// A row need not start on a byte boundary, so the window is refilled from the byte that holds the first bit of
// the row that ran past it, and the row is decoded again. The window holds at least 8 bits per pixel of a row,
// more than any encoder spends on one. A strip's bytes end at its byte count where the file gives one.
#include <cstring>

#include "core/checked_math.h"
#include "core/file_position.h"
#include "core/module.h"
#include "core/reason.h"
#include "core/tiff_codes.h"
#include "decode/band_height.h"
#include "decode/ccitt.h"
#include "decode/strip_producers.h"
#include "output/band_output.h"  // bit reversal
#include "platform/win32.h"

namespace mora {
namespace {

// The least window; a band's rows take at most as many bytes, as in the other row-coded schemes.
constexpr uint32_t kFaxWindowBytes = 50000;
// Room in the window beyond 8 bits per pixel, for end-of-line codes and fill.
constexpr uint32_t kFaxWindowSlack = 4096;

// T4Options and T6Options bit 1: uncompressed mode, which this filter does not decode.
constexpr uint32_t kFaxUncompressedOption = 1u << 1;
constexpr uint32_t kFaxTwoDimensionalOption = 1u << 0;

// Where a strip failed, for the refusal's reason.
struct FaxFailure {
  uint32_t strip;
  uint32_t row;  // image row
  uint64_t bit;  // from the strip's first bit
  FaxStop stop;
};

// A row whose codes stopped making sense: its strip, its image row and the bit where they stopped.
Status RefuseFaxRow(ImportJob& job, const FaxFailure& failure, ReasonCode reason) {
  const uint32_t bit = failure.bit > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(failure.bit);
  return Refuse(job, reason, job.compression, failure.strip, failure.row, bit);
}

}  // namespace

Status DecodeFaxStrips(ImportJob& job) {
  FaxCoding coding;
  if (job.compression == CompressionCcittFax3) {
    coding = (job.faxOptions & kFaxTwoDimensionalOption) != 0 ? FaxCoding::TwoDimensional : FaxCoding::OneDimensional;
  } else if (job.compression == CompressionCcittFax4) {
    coding = FaxCoding::Group4;
  } else {
    return Refuse(job, ReasonCompression, job.compression);
  }
  if ((job.faxOptions & kFaxUncompressedOption) != 0) {
    return Refuse(job, ReasonFaxUncompressedOption, job.compression, job.faxOptions);
  }
  if (job.bitsPerPixel != 1) return Refuse(job, ReasonFaxNotBilevel, job.compression, job.bitsPerPixel);
  // Bits reversed after decoding would reverse the codes' pixels, not the codes.
  if (job.reverseBitOrder != 0) return Refuse(job, ReasonFaxFillOrder, job.compression);

  const uint32_t width = job.imageWidth;
  if (width == 0 || width > kFaxLargestWidth) return Refuse(job, ReasonFaxTooWide, width, kFaxLargestWidth);
  const uint32_t stride = RoundUpToFour(job.rowBytes);
  if (stride == 0 || (uint64_t{width} + 7) / 8 > stride) {
    return Refuse(job, ReasonRowSizeMismatch, width, job.bitsPerPixel, stride);
  }

  uint32_t windowBytes = 0;
  if (!AddChecked(width, kFaxWindowSlack, windowBytes)) return Refuse(job, ReasonNoWorkBlock, UINT32_MAX, 0);
  if (windowBytes < kFaxWindowBytes) windowBytes = kFaxWindowBytes;
  windowBytes = RoundUpToFour(windowBytes);
  uint32_t bandHeight = 0;
  if (Status status = ComputeBandHeight(job, kFaxWindowBytes, stride, bandHeight); status != StatusOk) return status;
  const uint64_t listBytes = uint64_t{FaxChangesElements(width)} * sizeof(uint32_t);
  uint32_t bandAreaBytes = 0;
  uint32_t workBytes = 0;
  if (!MultiplyChecked(bandHeight, stride, bandAreaBytes) || !AddChecked(windowBytes, bandAreaBytes, workBytes) ||
      listBytes * 2 > 0xFFFFFFFFu - workBytes) {
    return Refuse(job, ReasonNoWorkBlock, UINT32_MAX, bandHeight);
  }
  workBytes += static_cast<uint32_t>(listBytes * 2);
  auto* const work = static_cast<uint8_t*>(HeapAlloc(g_heap, 0, workBytes));
  if (work == nullptr) return Refuse(job, ReasonNoWorkBlock, workBytes, bandHeight);

  // The change lists first (the block is aligned for them), then the window, then the band area, cleared once
  // so that the padding at the end of every band row never carries old heap contents.
  FaxChanges changes{reinterpret_cast<uint32_t*>(work), reinterpret_cast<uint32_t*>(work + listBytes)};
  uint8_t* const window = work + listBytes * 2;
  uint8_t* const bandArea = window + windowBytes;
  std::memset(bandArea, 0, bandAreaBytes);
  uint8_t* const bandAreaTopRow = bandArea + size_t{bandHeight - 1} * stride;
  const ptrdiff_t rowStep = -static_cast<ptrdiff_t>(stride);
  const HANDLE file = job.file;

  job.bandBytes = bandAreaBytes;
  job.bandBits = bandArea;
  job.bandRows = bandHeight;

  Status status = StatusOk;
  FaxFailure failure{};
  uint32_t fileAt = 0;
  bool fileAtKnown = false;       // nothing read yet: the first strip always sets the file position
  uint8_t* row = bandAreaTopRow;  // bands fill from the top row of the band area down
  uint32_t rowsToFill = bandHeight;
  uint32_t bandTop = 0;
  uint32_t rowsLeft = job.imageLength;

  for (uint32_t strip = 0; strip < job.stripCount && rowsLeft > 0 && status == StatusOk; ++strip) {
    uint32_t stripRowsLeft = job.rowsPerStrip < rowsLeft ? job.rowsPerStrip : rowsLeft;
    const uint32_t stripOffset = job.stripOffsets[strip];
    const uint32_t stripBytes = job.stripByteCounts != nullptr ? job.stripByteCounts[strip] : 0xFFFFFFFFu;
    uint32_t windowOffset = 0;  // of the window's first byte, from the strip's first
    uint64_t bitPosition = 0;   // in the window
    ResetFaxReference(changes, width);

    while (stripRowsLeft > 0) {
      // The window, from windowOffset on: up to windowBytes of the strip's bytes; a short read is the end of
      // the file.
      if (stripOffset > kLargestFileOffset || windowOffset > kLargestFileOffset - stripOffset) {
        status = RefuseStripSeek(job, strip, uint64_t{stripOffset} + windowOffset);
        break;
      }
      const uint32_t readAt = stripOffset + windowOffset;
      if (!fileAtKnown || readAt != fileAt) {
        if (!SeekTo(file, readAt)) {
          status = RefuseStripSeek(job, strip, readAt);
          break;
        }
      }
      const uint32_t stripBytesLeft = stripBytes - windowOffset;
      const uint32_t asked = stripBytesLeft < windowBytes ? stripBytesLeft : windowBytes;
      DWORD delivered = 0;
      if (!ReadFile(file, window, asked, &delivered, nullptr)) {
        status = Refuse(job, ReasonStripReadFailed, strip, readAt);
        break;
      }
      fileAt = readAt + delivered;
      fileAtKnown = true;
      if (job.reverseInputBits) ReverseBitOrder(window, delivered);  // FillOrder 2: codes stored bit-reversed

      FaxRowsResult result{FaxStop::RowsDone, 0, bitPosition, 0};
      while (stripRowsLeft > 0) {
        const uint32_t rows = stripRowsLeft < rowsToFill ? stripRowsLeft : rowsToFill;
        result = DecodeFaxRows(coding, width, window, delivered, bitPosition, changes, row, rowStep, rows);
        bitPosition = result.bitPosition;
        row += rowStep * static_cast<ptrdiff_t>(result.rows);
        rowsToFill -= result.rows;
        stripRowsLeft -= result.rows;
        rowsLeft -= result.rows;
        if (rowsToFill == 0) {
          job.bandTop = bandTop;
          status = job.bandSink(job);
          if (status != StatusOk) break;
          bandTop += bandHeight;
          rowsToFill = bandHeight;
          row = bandAreaTopRow;
        }
        if (result.stop != FaxStop::RowsDone) break;
      }
      if (status != StatusOk || result.stop == FaxStop::RowsDone) continue;

      // The row that stopped: its bit from the strip's first, and its image row.
      failure =
          FaxFailure{strip, job.imageLength - rowsLeft, uint64_t{windowOffset} * 8 + result.badBit, result.stop};
      if (result.stop != FaxStop::InputEnded) {
        status = RefuseFaxRow(job, failure,
                              result.stop == FaxStop::Uncompressed ? ReasonFaxUncompressedRow : ReasonFaxBadCode);
        break;
      }
      // More input: refill from the byte that holds the row's first bit, unless the strip or the file has
      // ended, or the window already starts there (the row is longer than any window).
      failure.bit = uint64_t{windowOffset} * 8 + bitPosition;
      const uint32_t skipped = static_cast<uint32_t>(bitPosition >> 3);
      if (delivered < windowBytes || skipped == 0) {
        status =
            RefuseFaxRow(job, failure, delivered < windowBytes ? ReasonFaxDataEnd : ReasonFaxRowLongerThanWindow);
        break;
      }
      windowOffset += skipped;
      bitPosition &= 7;
    }
  }

  // Every row decoded, or every strip used: the rows of an unfinished band lie at the top of the band area.
  if (status == StatusOk && rowsToFill < bandHeight) {
    const uint32_t rows = bandHeight - rowsToFill;
    job.bandRows = rows;
    job.bandBits = bandArea + size_t{rowsToFill} * stride;
    job.bandBytes = rows * stride;
    job.bandTop = bandTop;
    status = job.bandSink(job);
  }

  HeapFree(g_heap, 0, work);
  return status;
}

}  // namespace mora
