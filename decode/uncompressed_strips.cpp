// The uncompressed strip reader: bands of rows read straight from the strips and handed over bottom-up.
#include <algorithm>
#include <cstring>

#include "core/checked_math.h"
#include "core/file_position.h"
#include "core/module.h"
#include "core/reason.h"
#include "core/value_array.h"
#include "decode/band_height.h"
#include "decode/strip_producers.h"
#include "decode/swap_red_blue.h"
#include "platform/win32.h"

namespace mora {
namespace {

// A band's bitmap rows take at most this many bytes, unless a single row is longer.
constexpr uint32_t kBandBytesLimit = 32000;

constexpr uint32_t kTrueColourBits = 24;
constexpr uint32_t kBytesPerTrueColourPixel = 3;

struct Buffers {
  uint8_t* read;  // the band's rows as stored, top row first, rowBytes apart
  uint8_t* band;  // the band handed over: rows stride apart, bottom row first
};

void ReleaseBuffers(Buffers& buffers) {
  if (buffers.band != nullptr) HeapFree(g_heap, 0, buffers.band);
  if (buffers.read != nullptr) HeapFree(g_heap, 0, buffers.read);
  buffers = {};
}

// A strip the file ends inside: its offset and the bytes of the image's rows it holds, against the file's size.
Status RefuseShortStrip(ImportJob& job, uint32_t strip) {
  const uint64_t firstRow = uint64_t{strip} * job.rowsPerStrip;
  const uint64_t rows =
      std::min<uint64_t>(job.rowsPerStrip, job.imageLength - std::min<uint64_t>(firstRow, job.imageLength));
  const uint64_t bytes = std::min<uint64_t>(rows * job.rowBytes, UINT32_MAX);
  return Refuse(job, ReasonStripPastEnd, strip, job.stripOffsets[strip], static_cast<uint32_t>(bytes),
                SetFilePointer(job.file, 0, nullptr, FILE_END));
}

// Reads image rows [top, top + rows) into the read buffer: one seek and one read for each strip they touch.
Status ReadBandRows(ImportJob& job, uint32_t stripLimit, uint32_t top, uint32_t rows, uint8_t* target) {
  const uint32_t rowBytes = job.rowBytes;
  const uint32_t rowsPerStrip = job.rowsPerStrip;
  const uint32_t end = top + rows;  // the band ends inside the image, so this does not wrap
  uint32_t strip = top / rowsPerStrip;
  // Kept in 64 bits: with a huge rowsPerStrip the strip's end lies beyond 2^32 rows.
  uint64_t stripEnd = (uint64_t{strip} + 1) * rowsPerStrip;
  uint32_t row = top;
  for (;;) {
    // the strips hold fewer rows than the image
    if (strip >= stripLimit) return Refuse(job, ReasonTooFewStrips, row, strip, stripLimit);
    const uint64_t offset = uint64_t{job.stripOffsets[strip]} + uint64_t{row % rowsPerStrip} * rowBytes;
    const uint32_t chunkStrip = strip;
    uint32_t chunkEnd = end;
    if (end > stripEnd) {
      chunkEnd = static_cast<uint32_t>(stripEnd);
      ++strip;
      stripEnd += rowsPerStrip;
    }
    // Data beyond any position that can be set cannot be in the file.
    if (!SeekTo(job.file, offset)) return RefuseStripSeek(job, chunkStrip, offset);

    const uint32_t count = (chunkEnd - row) * rowBytes;  // within the read buffer's H * rowBytes
    DWORD delivered = 0;
    if (!ReadFile(job.file, target, count, &delivered, nullptr)) delivered = 0;
    if (delivered < count) {
      // A file that ends inside the image's last rows still gives a picture; anything shorter is broken.
      if (chunkEnd != job.imageLength) return RefuseShortStrip(job, chunkStrip);
      // What the file did not deliver shows as 0, never as what an earlier band left in the buffer.
      std::memset(target + delivered, 0, count - delivered);
    }
    target += count;
    if (chunkEnd >= end) return StatusOk;
    row = chunkEnd;
  }
}

// Band row i receives read row rows - 1 - i, so the band's top image row is its last row in memory. File
// pixels of 24 bits are red, green, blue; bitmap pixels blue, green, red.
void PlaceBandRows(const uint8_t* read, uint8_t* band, uint32_t rows, uint32_t rowBytes, uint32_t stride,
                   bool trueColour) {
  // A 24-bit row holds whole pixels; should one not, its last bytes are copied as they are, never beyond it.
  const uint32_t pixelBytes = trueColour ? rowBytes / kBytesPerTrueColourPixel * kBytesPerTrueColourPixel : 0;
  for (uint32_t i = 0; i < rows; ++i) {
    const uint8_t* source = read + size_t{rows - 1 - i} * rowBytes;
    uint8_t* target = band + size_t{i} * stride;
    CopySwappingRedBlue(target, source, pixelBytes / kBytesPerTrueColourPixel);
    std::memcpy(target + pixelBytes, source + pixelBytes, rowBytes - pixelBytes);
  }
}

}  // namespace

Status ReadUncompressedStrips(ImportJob& job) {
  const uint32_t rowBytes = job.rowBytes;
  const uint32_t stride = RoundUpToFour(rowBytes);
  // a validated record has neither
  if (stride == 0 || job.rowsPerStrip == 0) {
    return Refuse(job, ReasonRowSizeMismatch, job.imageWidth, job.bitsPerPixel, stride);
  }

  uint32_t bandHeight = 0;
  if (Status status = ComputeBandHeight(job, kBandBytesLimit, stride, bandHeight); status != StatusOk) {
    return status;
  }
  // With the band height above both fit easily; a block beyond 32 bits could never be obtained anyway.
  uint32_t readBytes = 0;
  uint32_t bandBytes = 0;
  if (!MultiplyChecked(bandHeight, rowBytes, readBytes) || !MultiplyChecked(bandHeight, stride, bandBytes)) {
    return Refuse(job, ReasonNoBandMemory, UINT32_MAX, bandHeight);
  }

  Buffers buffers{};
  buffers.read = static_cast<uint8_t*>(HeapAlloc(g_heap, 0, readBytes));
  if (buffers.read == nullptr) return Refuse(job, ReasonNoBandMemory, readBytes, bandHeight);
  // Cleared once: the padding at the end of every band row stays 0 for every band.
  buffers.band = static_cast<uint8_t*>(HeapAlloc(g_heap, HEAP_ZERO_MEMORY, bandBytes));
  if (buffers.band == nullptr) {
    ReleaseBuffers(buffers);
    return Refuse(job, ReasonNoBandMemory, bandBytes, bandHeight);
  }

  const uint32_t stripLimit = std::min(job.stripCount, ValueArrayCount(job.stripOffsets));
  const bool trueColour = job.bitsPerPixel == kTrueColourBits;
  job.bandBits = buffers.band;  // every band's rows start at the beginning of the band buffer
  job.bandRows = bandHeight;
  job.bandBytes = bandBytes;

  for (uint32_t nextRow = 0; nextRow < job.imageLength; nextRow += job.bandRows) {
    if (job.bandRows > job.imageLength - nextRow) {  // the last band
      job.bandRows = job.imageLength - nextRow;
      job.bandBytes = job.bandRows * stride;
    }
    if (Status status = ReadBandRows(job, stripLimit, nextRow, job.bandRows, buffers.read); status != StatusOk) {
      ReleaseBuffers(buffers);
      return status;
    }
    PlaceBandRows(buffers.read, buffers.band, job.bandRows, rowBytes, stride, trueColour);
    job.bandTop = nextRow;
    if (Status status = job.bandSink(job); status != StatusOk) {
      ReleaseBuffers(buffers);
      return status;
    }
  }
  ReleaseBuffers(buffers);
  return StatusOk;
}

}  // namespace mora
