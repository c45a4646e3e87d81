// The Deflate strip reader (compressions 8 and 32946, extended import): each strip is one zlib stream, decoded
// into rows that go out in bands, with Predictor 2 undone while the rows go into the band.
//
// Working memory stays within a few windows whatever the strips declare: a strip whose decoded rows and stored
// bytes each fit in kDeflateWindowBytes is read and decoded whole (libdeflate where the build has it, the fastest
// way); a larger one is decoded by zlib a band at a time from input read a window at a time. A Deflate bomb (a
// small strip that expands to the largest picture) therefore costs its metafile and no more.
#include <algorithm>
#include <cstring>

#include "core/checked_math.h"
#include "core/file_position.h"
#include "core/module.h"
#include "core/reason.h"
#include "core/value_array.h"
#include "decode/band_height.h"
#include "decode/deflate.h"
#include "decode/predictor.h"
#include "decode/strip_producers.h"
#include "output/band_output.h"  // bit reversal
#include "platform/win32.h"

namespace mora {
namespace {

// Decoded rows, and stored bytes, are handled in windows of about this size.
constexpr uint32_t kDeflateWindowBytes = 1u << 20;

struct DeflateWork {
  uint8_t* input;  // stored bytes: a whole strip, or one window of a large one
  uint8_t* rows;   // decoded rows, top row first, rowBytes apart
  uint8_t* band;   // the band handed over: rows stride apart, bottom row first
  uint32_t inputBytes;
  uint32_t rowsCapacity;  // rows that fit in rows
  DeflateStream stream;
};

// The reason for a strip whose decoding stopped with status: where in its stored and decoded bytes, and why.
Status RefuseStripData(ImportJob& job, uint32_t strip, const DeflateStop& stop, Status status) {
  if (status == StatusNoWorkMemory) return Refuse(job, ReasonDeflateNoMemory);
  return Refuse(job, ReasonDeflateStripData, strip, stop.inputOffset, stop.outputOffset, stop.fault);
}

// The file's size bounds every strip's stored bytes (a strip without a byte count takes what it leaves); a size
// the seek cannot tell is left to the reads.
uint64_t FileSizeOrUnknown(HANDLE file) {
  uint64_t size = 0;
  return FileSizeOf(file, size) ? size : UINT64_MAX;
}

uint32_t Clamped(uint64_t value) {
  return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

// Hands rows decoded rows (top row first, at work.rows) to the sink in bands of at most bandRows rows.
Status SendRows(ImportJob& job, DeflateWork& work, uint32_t rows, uint32_t bandRows, uint32_t stride,
                uint32_t& rowsDone) {
  for (uint32_t first = 0; first < rows; first += bandRows) {
    const uint32_t count = std::min(bandRows, rows - first);
    PlaceStripRows(job, work.rows + size_t{first} * job.rowBytes, work.band, count, stride);
    job.bandBits = work.band;
    job.bandRows = count;
    job.bandBytes = count * stride;
    job.bandTop = rowsDone;
    if (Status status = job.bandSink(job); status != StatusOk) return status;
    rowsDone += count;
  }
  return StatusOk;
}

// A strip too large to be taken at once: zlib over input windows read in turn, a band of rows at a time.
Status StreamStrip(ImportJob& job, DeflateWork& work, uint32_t strip, uint32_t storedBytes, uint32_t stripRows,
                   uint32_t bandRows, uint32_t stride, uint32_t& rowsDone) {
  const uint32_t offset = job.stripOffsets[strip];
  RestartDeflateStream(work.stream);
  DeflateStop stop;
  uint32_t unread = storedBytes;  // stored bytes still in the file
  uint32_t available = 0;         // stored bytes read and not yet taken by zlib
  uint32_t inputAt = 0;
  uint32_t rowsLeft = stripRows;
  bool ended = false;
  while (rowsLeft > 0) {
    const uint32_t rows = std::min(rowsLeft, bandRows);
    const uint32_t room = rows * job.rowBytes;
    uint32_t filled = 0;
    while (filled < room) {
      if (available == 0 && unread > 0) {
        DWORD got = 0;
        const uint32_t want = std::min(unread, work.inputBytes);
        if (!ReadFile(job.file, work.input, want, &got, nullptr) || got < want) {
          return Refuse(job, ReasonStripReadFailed, strip, Clamped(uint64_t{offset} + (storedBytes - unread)));
        }
        if (job.reverseInputBits) ReverseBitOrder(work.input, want);  // FillOrder 2: stored bit-reversed
        unread -= want;
        available = want;
        inputAt = 0;
      }
      uint32_t consumed = 0;
      uint32_t written = 0;
      Status status = InflateSome(work.stream, work.input + inputAt, available, consumed, work.rows + filled,
                                  room - filled, written, ended, stop);
      if (status != StatusOk) return RefuseStripData(job, strip, stop, status);
      inputAt += consumed;
      available -= consumed;
      filled += written;
      if (filled < room && (ended || (available == 0 && unread == 0))) {
        // The stream ends, or the strip's bytes end inside it, before the strip's rows are complete.
        stop.fault = ended ? InflateStreamEndsEarly : InflateDataEndInStream;
        stop.inputOffset = storedBytes - unread - available;
        stop.outputOffset = (stripRows - rowsLeft) * job.rowBytes + filled;
        return RefuseStripData(job, strip, stop, StatusBadFile);
      }
    }
    if (Status status = SendRows(job, work, rows, rows, stride, rowsDone); status != StatusOk) return status;
    rowsLeft -= rows;
  }
  return StatusOk;
}

Status DecodeStrips(ImportJob& job, DeflateWork& work, uint32_t firstStripRows, uint32_t bandRows, uint32_t stride) {
  const uint32_t byteCountsKnown = ValueArrayCount(job.stripByteCounts);
  // A strip's stored bytes are checked against the file's size before they are read; a strip without a byte
  // count is whatever the file holds from its offset on (the stream's end says where it stops).
  const uint64_t fileSize = FileSizeOrUnknown(job.file);
  uint32_t rowsLeft = job.imageLength;
  uint32_t rowsDone = 0;
  uint32_t stripRows = firstStripRows;
  for (uint32_t index = 0; index < job.stripCount && rowsLeft > 0; ++index) {
    stripRows = std::min(stripRows, rowsLeft);
    const uint32_t offset = job.stripOffsets[index];
    uint32_t storedBytes = 0;
    if (index < byteCountsKnown) {
      storedBytes = job.stripByteCounts[index];
      // Refused before anything is read, so that a count the file cannot hold is never waited for.
      if (offset > fileSize || storedBytes > fileSize - offset) {
        return Refuse(job, ReasonStripPastEnd, index, offset, storedBytes, Clamped(fileSize));
      }
    } else {
      if (offset > fileSize) return Refuse(job, ReasonStripPastEnd, index, offset, 0, Clamped(fileSize));
      storedBytes = Clamped(fileSize - offset);
    }
    if (!SeekTo(job.file, offset)) return RefuseStripSeek(job, index, offset);
    const uint32_t stripBytes = stripRows * job.rowBytes;  // at most the first strip's, checked when sized
    if (stripRows <= work.rowsCapacity && storedBytes <= work.inputBytes) {
      DWORD got = 0;
      if (!ReadFile(job.file, work.input, storedBytes, &got, nullptr) || got < storedBytes) {
        return Refuse(job, ReasonStripReadFailed, index, offset);
      }
      if (job.reverseInputBits) ReverseBitOrder(work.input, storedBytes);
      uint32_t written = 0;
      DeflateStop stop;
      Status status = DecodeDeflateStrip(work.input, storedBytes, work.rows, stripBytes, written, stop);
      if (status != StatusOk) return RefuseStripData(job, index, stop, status);
      if (written < stripBytes) {
        stop.fault = InflateStreamEndsEarly;
        return RefuseStripData(job, index, stop, StatusBadFile);
      }
      if (Status sent = SendRows(job, work, stripRows, bandRows, stride, rowsDone); sent != StatusOk) return sent;
    } else {
      Status status = StreamStrip(job, work, index, storedBytes, stripRows, bandRows, stride, rowsDone);
      if (status != StatusOk) return status;
    }
    rowsLeft -= stripRows;
  }
  return StatusOk;
}

}  // namespace

Status DecodeDeflateStrips(ImportJob& job) {
  if (Status status = CheckPredictor(job); status != StatusOk) return status;
  const uint32_t firstStripRows = std::min(job.rowsPerStrip, job.imageLength);
  const uint32_t stride = RoundUpToFour(job.rowBytes);
  // a validated record has neither
  if (stride == 0 || firstStripRows == 0) {
    return Refuse(job, ReasonRowSizeMismatch, job.imageWidth, job.bitsPerPixel, stride);
  }

  uint32_t bandRows = 0;
  if (Status status = ComputeBandHeight(job, kDeflateWindowBytes, stride, bandRows); status != StatusOk) {
    return status;
  }
  // The rows block holds a whole strip when it fits in a window (so that it can be decoded at once), or else
  // one band.
  uint32_t stripBytes = 0;
  const bool wholeStrips =
      MultiplyChecked(job.rowBytes, firstStripRows, stripBytes) && stripBytes <= kDeflateWindowBytes;
  const uint32_t rowsCapacity = wholeStrips ? firstStripRows : std::min(bandRows, firstStripRows);
  bandRows = std::min(bandRows, rowsCapacity);
  uint32_t rowsBlockBytes = 0;
  uint32_t bandBytes = 0;
  if (!MultiplyChecked(job.rowBytes, rowsCapacity, rowsBlockBytes) || !MultiplyChecked(stride, bandRows, bandBytes)) {
    return Refuse(job, ReasonNoWorkBlock, UINT32_MAX, bandRows);
  }

  DeflateWork work{};
  work.inputBytes = kDeflateWindowBytes;
  work.rowsCapacity = rowsCapacity;
  Status status = StatusOk;
  DeflateStop stop;
  work.input = static_cast<uint8_t*>(HeapAlloc(g_heap, 0, work.inputBytes));
  if (work.input != nullptr) work.rows = static_cast<uint8_t*>(HeapAlloc(g_heap, 0, rowsBlockBytes));
  // Zero-filled: the bytes of a row beyond rowBytes are never written.
  if (work.rows != nullptr) work.band = static_cast<uint8_t*>(HeapAlloc(g_heap, HEAP_ZERO_MEMORY, bandBytes));
  if (work.band == nullptr) {
    const uint32_t missing = work.input == nullptr  ? work.inputBytes
                             : work.rows == nullptr ? rowsBlockBytes
                                                    : bandBytes;
    status = Refuse(job, ReasonNoWorkBlock, missing, bandRows);
  } else if (OpenDeflateStream(work.stream, stop) != StatusOk) {
    status = Refuse(job, ReasonDeflateNoMemory);
  } else {
    status = DecodeStrips(job, work, firstStripRows, bandRows, stride);
  }

  CloseDeflateStream(work.stream);
  if (work.band != nullptr) HeapFree(g_heap, 0, work.band);
  if (work.rows != nullptr) HeapFree(g_heap, 0, work.rows);
  if (work.input != nullptr) HeapFree(g_heap, 0, work.input);
  return status;
}

}  // namespace mora
