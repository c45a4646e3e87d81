// The extended import's row writer: takes the file's stored rows, converts them with the sample converter and
// hands bands of upright bitmap rows to job.bandSink, so that a producer of a converted layout only decodes its
// strips (or rows of tiles) and passes their rows on.
//
//   ConvertedRowWriter writer{};
//   Status status = BeginConvertedRows(job, converter, writer);          // the bitmap header is built already
//   for each strip, top first (StoredRowsComeBottomFirst: bottom first): // planes: one pointer per plane,
//     decode it; undo Predictor 2 (UndoPredictorRow);                    // each at the strip's first group
//     if (status == StatusOk) status = WriteConvertedRows(job, writer, planes, rowsInStrip);
//   if (status == StatusOk) status = FinishConvertedRows(job, writer);
//   EndConvertedRows(writer);                                             // always
//
// Rows may come in calls of any size, each call's rows in stored order; for subsampled YCbCr every call holds
// whole groups, but for the one that ends at the picture's last row. The calls come top first, each with the
// stored rows below the last, and the bands go to the sink top band first, but for orientation 3 and 4
// (reversesRows), whose last stored row is drawn first: their bands go to the sink bottom band first (each
// band still whole and in place; job.bandsBottomFirst says so to the band output), so that a strip too large to
// be held can be decoded top first in pieces. A reduced picture's reduction takes its bands top first: there
// orientation 3 and 4 have their calls come bottom first, each with the stored rows just above those written
// so far (the first ending at the picture's last row).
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
  bool bottomFirst;         // the calls come bottom first (see StoredRowsComeBottomFirst)
};

// Whether the producer passes the stored rows bottom first: orientation 3 and 4 of a reduced picture.
bool StoredRowsComeBottomFirst(const ImportJob& job, const SampleConverter& converter);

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
