// The extended import's row writer: takes the file's stored rows, converts them with the sample converter and
// hands bands of upright bitmap rows to job.bandSink, top band first, so that a producer of a converted layout
// only decodes its strips (or rows of tiles) and passes their rows on.
//
//   ConvertedRowWriter writer{};
//   Status status = BeginConvertedRows(job, converter, writer);          // the bitmap header is built already
//   for each strip, top first (converter.reversesRows: bottom first):    // planes: one pointer per plane,
//     decode it; undo Predictor 2 (UndoPredictorRow);                    // each at the strip's first group
//     if (status == StatusOk) status = WriteConvertedRows(job, writer, planes, rowsInStrip);
//   if (status == StatusOk) status = FinishConvertedRows(job, writer);
//   EndConvertedRows(writer);                                             // always
//
// Rows may come in calls of any size, each call's rows in stored order; for subsampled YCbCr every call holds
// whole groups, but for the one that ends at the picture's last row. Orientation 1, 2 and 5 to 8: the calls come
// top first, each with the stored rows below the last. Orientation 3 and 4 (reversesRows), whose last stored row
// is drawn first: the calls come bottom first, each with the stored rows just above those written so far (the
// first ending at the picture's last row).
//
// Memory. Orientation 1 to 4 stream: one band of at most kConvertedBandBytes (or one group of rows, if more;
// orientation 3 and 4 of YCbCr blocks one group more). Orientation 5 to 8 hold the whole converted picture
// (stored rows of storedRowOutputBytes, rounded up to 4: at most 3 bytes a pixel), since the rows they draw are
// the stored columns, and hand it on through one band.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/import_job.h"
#include "core/status.h"
#include "output/sample_converter.h"

namespace mora {

// A band's size: big enough that a picture takes few records, small against the metafile it goes into.
constexpr uint32_t kConvertedBandBytes = 256 * 1024;

struct ConvertedRowWriter {
  const SampleConverter* converter;
  uint8_t* band;     // module-heap block of bandCapacity rows of bandStride bytes
  uint8_t* picture;  // orientation 3 to 8: module-heap block of storedLength rows of pictureStride bytes
  size_t pictureStride;
  uint32_t bandStride;      // display row bytes rounded up to 4
  uint32_t bandCapacity;    // rows of a full band (the last may have fewer)
  uint32_t storedRowsDone;  // stored rows written so far
};

// Sizes and obtains the blocks. StatusNoMemory when they cannot be had (or would not fit 32-bit sizes).
Status BeginConvertedRows(ImportJob& job, const SampleConverter& converter, ConvertedRowWriter& writer);

// Converts rows more stored rows (planes[p] at each plane's first byte of them; consecutive groups
// converter.inputGroupBytes apart) and hands on every band they complete. Rows past the picture's length (for
// orientation 3 and 4, above its first row) are ignored.
Status WriteConvertedRows(ImportJob& job, ConvertedRowWriter& writer, const uint8_t* const* planes, uint32_t rows);

// Hands on what is left: the last band, or for orientation 3 to 8 the whole picture. Stored rows that never came
// (a short file) are drawn as the zero-filled rows they are.
Status FinishConvertedRows(ImportJob& job, ConvertedRowWriter& writer);

// Releases the blocks; safe to call more than once and on a writer that Begin could not complete.
void EndConvertedRows(ConvertedRowWriter& writer);

}  // namespace mora
