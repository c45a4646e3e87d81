// The extended import's row writer: stored rows through the sample converter into upright bands.
#include "output/converted_rows.h"

#include <algorithm>
#include <cstring>

#include "core/checked_math.h"
#include "core/module.h"
#include "platform/win32.h"

namespace mora {
namespace {

// The converter reads at most four planes; the rest of a separate-plane picture's extra samples are not needed.
constexpr uint32_t kPlanesRead = 8;

bool HoldsWholePicture(const SampleConverter& c) {
  return c.transposes;
}

Status HandOn(ImportJob& job, uint8_t* bottomRow, uint32_t top, uint32_t rows, uint32_t stride) {
  job.bandBits = bottomRow;
  job.bandTop = top;
  job.bandRows = rows;
  job.bandBytes = rows * stride;  // within the blocks' checked sizes
  return job.bandSink(job);
}

// Orientation 1 and 2: the band that display row `row` falls in.
struct BandPlace {
  uint32_t top;
  uint32_t rows;
};

BandPlace BandOf(const ConvertedRowWriter& w, uint32_t row) {
  const uint32_t top = row - row % w.bandCapacity;
  return {top, std::min(w.bandCapacity, w.converter->storedLength - top)};
}

}  // namespace

bool StoredRowsComeBottomFirst(const ImportJob& job, const SampleConverter& converter) {
  return converter.reversesRows && job.reducedBands != nullptr;
}

Status BeginConvertedRows(ImportJob& job, const SampleConverter& converter, ConvertedRowWriter& writer) {
  writer = ConvertedRowWriter{};
  writer.converter = &converter;
  const SampleConverter& c = converter;
  writer.bottomFirst = StoredRowsComeBottomFirst(job, c);
  job.bandsBottomFirst = c.reversesRows && !writer.bottomFirst;
  // The display row's bytes rounded up to 4, computed as (bits + 31) / 32 * 4 so that no step can wrap.
  uint32_t displayBits = 0;
  if (!MultiplyChecked(c.outputBits, c.displayWidth, displayBits) || !AddChecked(displayBits, 31, displayBits)) {
    return StatusNoMemory;
  }
  writer.bandStride = displayBits / 32 * 4;
  // Whole groups in a band, as many as kConvertedBandBytes holds, and at least one.
  uint32_t capacity = std::max<uint32_t>(kConvertedBandBytes / writer.bandStride, 1);
  capacity = std::max(capacity - capacity % c.rowsPerGroup, c.rowsPerGroup);
  writer.bandCapacity = std::min(capacity, c.displayLength);

  uint32_t bandBytes = 0;
  if (!MultiplyChecked(writer.bandStride, writer.bandCapacity, bandBytes)) return StatusNoMemory;
  if (HoldsWholePicture(c)) {
    uint32_t storedBits = 0;
    uint32_t pictureBytes = 0;
    if (!MultiplyChecked(c.outputBits, c.storedWidth, storedBits) || !AddChecked(storedBits, 31, storedBits) ||
        !MultiplyChecked(storedBits / 32 * 4, c.storedLength, pictureBytes)) {
      return StatusNoMemory;
    }
    writer.pictureStride = storedBits / 32 * 4;
    // Zero-filled: rows a short file never delivers, and the bytes past each row's pixels.
    writer.picture = static_cast<uint8_t*>(HeapAlloc(g_heap, HEAP_ZERO_MEMORY, pictureBytes));
    if (writer.picture == nullptr) return StatusNoMemory;
  }
  // Orientation 3 and 4 of YCbCr blocks: one group's rows behind the band, converted there and then put in place,
  // as a group's rows may fall in two bands.
  if (c.reversesRows && c.rowsPerGroup > 1) {
    uint32_t groupBytes = 0;
    if (!MultiplyChecked(writer.bandStride, c.rowsPerGroup, groupBytes) ||
        !AddChecked(bandBytes, groupBytes, bandBytes)) {
      return StatusNoMemory;
    }
  }
  writer.band = static_cast<uint8_t*>(HeapAlloc(g_heap, HEAP_ZERO_MEMORY, bandBytes));
  return writer.band != nullptr ? StatusOk : StatusNoMemory;
}

namespace {

// Orientation 3 and 4 read top first: stored rows [first, first + rows) are display rows length - 1 - first down
// to length - first - rows, the next ones up from those written so far. Display row y lies band.rows - 1 - (y -
// band.top) rows into its bottom-up band, so the stored rows of a run within one band go upward in memory from
// there; the band is handed on once its top display row is written.
Status WriteReversedRowsTopFirst(ImportJob& job, ConvertedRowWriter& writer, const uint8_t* const* planes,
                                 uint32_t rows) {
  const SampleConverter& c = *writer.converter;
  const uint32_t length = c.storedLength;
  const uint32_t stride = writer.bandStride;
  const auto step = static_cast<ptrdiff_t>(stride);
  const uint32_t used = std::min(c.planes, kPlanesRead);
  const uint8_t* cursor[kPlanesRead] = {};
  for (uint32_t p = 0; p < used; ++p) cursor[p] = planes[p];
  const uint32_t k = c.rowsPerGroup;
  while (rows > 0) {
    if (k == 1) {
      // The rows from the display row next due up to the top of its band, or to the end of the call.
      const uint32_t y = length - 1 - writer.storedRowsDone;
      const BandPlace band = BandOf(writer, y);
      const uint32_t count = std::min(rows, y - band.top + 1);
      ConvertRows(c, cursor, count, writer.band + size_t{band.top + band.rows - 1 - y} * stride, step);
      for (uint32_t p = 0; p < used; ++p) cursor[p] += size_t{count} * c.inputGroupBytes;
      writer.storedRowsDone += count;
      rows -= count;
      if (y + 1 - count == band.top) {
        if (Status status = HandOn(job, writer.band, band.top, band.rows, stride); status != StatusOk) return status;
      }
      continue;
    }
    // A group's rows are converted together behind the band, then each put in its band (a group's rows may fall
    // in two bands).
    const uint32_t n = std::min(rows, k);
    uint8_t* const group = writer.band + size_t{writer.bandCapacity} * stride;
    ConvertRows(c, cursor, n, group, step);
    for (uint32_t p = 0; p < used; ++p) cursor[p] += c.inputGroupBytes;
    for (uint32_t j = 0; j < n; ++j) {
      const uint32_t y = length - 1 - writer.storedRowsDone;
      const BandPlace band = BandOf(writer, y);
      std::memcpy(writer.band + size_t{band.top + band.rows - 1 - y} * stride, group + size_t{j} * stride, stride);
      writer.storedRowsDone += 1;
      if (y == band.top) {
        if (Status status = HandOn(job, writer.band, band.top, band.rows, stride); status != StatusOk) return status;
      }
    }
    rows -= n;
  }
  return StatusOk;
}

// Orientation 3 and 4 read bottom first: stored rows [first, first + rows) are display rows length - first - rows to
// length - 1 - first, the next ones down from those written so far. Display row y lies band.rows - 1 - (y -
// band.top) rows into its bottom-up band, so the stored rows of a run within one band go upward in it.
Status WriteReversedRows(ImportJob& job, ConvertedRowWriter& writer, const uint8_t* const* planes, uint32_t first,
                         uint32_t rows) {
  const SampleConverter& c = *writer.converter;
  const uint32_t length = c.storedLength;
  const uint32_t stride = writer.bandStride;
  const auto step = static_cast<ptrdiff_t>(stride);
  const uint32_t used = std::min(c.planes, kPlanesRead);
  const uint8_t* cursor[kPlanesRead] = {};
  const uint32_t k = c.rowsPerGroup;
  // Groups last first; rows of one group are converted together (behind the band when they are several).
  uint32_t end = first + rows;
  while (end > first) {
    const uint32_t groupFirst = k == 1 ? first : first + (end - first - 1) / k * k;
    const uint32_t n = end - groupFirst;  // k == 1: every row left, cut below at band ends
    for (uint32_t p = 0; p < used; ++p) cursor[p] = planes[p] + size_t{(groupFirst - first) / k} * c.inputGroupBytes;
    if (k == 1) {
      // The rows from the display row next due down to the end of its band, or of the call.
      const uint32_t y = writer.storedRowsDone;
      const BandPlace band = BandOf(writer, y);
      const uint32_t count = std::min(n, band.top + band.rows - y);
      const uint32_t lowest = length - y - count;  // stored row of the run's lowest display row
      for (uint32_t p = 0; p < used; ++p) cursor[p] += size_t{lowest - groupFirst} * c.inputGroupBytes;
      ConvertRows(c, cursor, count, writer.band + size_t{band.rows - 1 - (y + count - 1 - band.top)} * stride, step);
      writer.storedRowsDone += count;
      end -= count;
      if (y + count == band.top + band.rows) {
        if (Status status = HandOn(job, writer.band, band.top, band.rows, stride); status != StatusOk) return status;
      }
      continue;
    }
    uint8_t* const group = writer.band + size_t{writer.bandCapacity} * stride;
    ConvertRows(c, cursor, n, group, step);
    for (uint32_t j = n; j-- > 0;) {  // the group's last stored row is its top display row
      const uint32_t y = writer.storedRowsDone;
      const BandPlace band = BandOf(writer, y);
      std::memcpy(writer.band + size_t{band.rows - 1 - (y - band.top)} * stride, group + size_t{j} * stride, stride);
      writer.storedRowsDone += 1;
      if (y + 1 == band.top + band.rows) {
        if (Status status = HandOn(job, writer.band, band.top, band.rows, stride); status != StatusOk) return status;
      }
    }
    end = groupFirst;
  }
  return StatusOk;
}

}  // namespace

Status WriteConvertedRows(ImportJob& job, ConvertedRowWriter& writer, const uint8_t* const* planes, uint32_t rows) {
  const SampleConverter& c = *writer.converter;
  const uint32_t length = c.storedLength;
  const uint32_t asked = rows;
  rows = std::min(rows, length - writer.storedRowsDone);
  if (c.reversesRows && !writer.bottomFirst) return WriteReversedRowsTopFirst(job, writer, planes, rows);
  if (c.reversesRows) {
    // Rows above the picture's first are the call's first ones: skipped, in whole groups.
    const uint8_t* taken[kPlanesRead] = {};
    const size_t skipped = size_t{(asked - rows) / c.rowsPerGroup} * c.inputGroupBytes;
    for (uint32_t p = 0; p < std::min(c.planes, kPlanesRead); ++p) taken[p] = planes[p] + skipped;
    return WriteReversedRows(job, writer, taken, length - writer.storedRowsDone - rows, rows);
  }
  const uint8_t* cursor[kPlanesRead] = {};
  const uint32_t used = std::min(c.planes, kPlanesRead);
  for (uint32_t p = 0; p < used; ++p) cursor[p] = planes[p];

  if (HoldsWholePicture(c)) {
    const size_t stride = writer.pictureStride;
    ConvertRows(c, cursor, rows, writer.picture + writer.storedRowsDone * stride, static_cast<ptrdiff_t>(stride));
    writer.storedRowsDone += rows;
    return StatusOk;
  }

  const uint32_t stride = writer.bandStride;
  while (rows > 0) {
    const uint32_t done = writer.storedRowsDone;
    const BandPlace band = BandOf(writer, done);
    const uint32_t inBand = done - band.top;
    const uint32_t n = std::min(rows, band.rows - inBand);
    // The band is bottom-up: its first display row is its last in memory.
    ConvertRows(c, cursor, n, writer.band + size_t{band.rows - 1 - inBand} * stride, -static_cast<ptrdiff_t>(stride));
    const size_t advance = size_t{n / c.rowsPerGroup} * c.inputGroupBytes;  // whole groups, but at the picture's end
    for (uint32_t p = 0; p < used; ++p) cursor[p] += advance;
    writer.storedRowsDone += n;
    rows -= n;
    if (inBand + n == band.rows) {
      if (Status status = HandOn(job, writer.band, band.top, band.rows, stride); status != StatusOk) return status;
    }
  }
  return StatusOk;
}

Status FinishConvertedRows(ImportJob& job, ConvertedRowWriter& writer) {
  const SampleConverter& c = *writer.converter;
  const uint32_t stride = writer.bandStride;
  if (c.transposes) {
    for (uint32_t top = 0; top < c.displayLength; top += writer.bandCapacity) {
      const uint32_t rows = std::min(writer.bandCapacity, c.displayLength - top);
      for (uint32_t j = 0; j < rows; ++j) {
        TransposedRow(c, writer.picture, writer.pictureStride, top + j, writer.band + size_t{rows - 1 - j} * stride);
      }
      if (Status status = HandOn(job, writer.band, top, rows, stride); status != StatusOk) return status;
    }
    return StatusOk;
  }
  // Rows that never came: the rest of the current band, and every band after it, as zero bytes.
  if (c.reversesRows && !writer.bottomFirst) {
    // Read top first: the display rows from the one next due up to the picture's top.
    while (writer.storedRowsDone < c.storedLength) {
      const uint32_t y = c.storedLength - 1 - writer.storedRowsDone;
      const BandPlace band = BandOf(writer, y);
      const uint32_t inBand = band.top + band.rows - 1 - y;  // memory rows of the band written so far
      std::memset(writer.band + size_t{inBand} * stride, 0, size_t{band.rows - inBand} * stride);
      writer.storedRowsDone += y - band.top + 1;
      if (Status status = HandOn(job, writer.band, band.top, band.rows, stride); status != StatusOk) return status;
    }
    return StatusOk;
  }
  while (writer.storedRowsDone < c.storedLength) {
    const BandPlace band = BandOf(writer, writer.storedRowsDone);
    const uint32_t inBand = writer.storedRowsDone - band.top;
    std::memset(writer.band, 0, size_t{band.rows - inBand} * stride);
    writer.storedRowsDone = band.top + band.rows;
    if (Status status = HandOn(job, writer.band, band.top, band.rows, stride); status != StatusOk) return status;
  }
  return StatusOk;
}

void EndConvertedRows(ConvertedRowWriter& writer) {
  if (writer.band != nullptr) HeapFree(g_heap, 0, writer.band);
  if (writer.picture != nullptr) HeapFree(g_heap, 0, writer.picture);
  writer.band = nullptr;
  writer.picture = nullptr;
}

}  // namespace mora
