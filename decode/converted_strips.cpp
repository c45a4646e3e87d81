// The producer of converted layouts in strips: in one plane, or in one plane per sample, each strip of every plane
// read whole and its rows passed on to the row writer.
#include "core/reason.h"
#include "decode/converted_chunks.h"
#include "decode/converted_layout.h"
#include "output/sample_converter.h"

namespace mora {

Status ReadConvertedStrips(ImportJob& job) {
  ConvertedLayout layout{};
  if (Status status = PlanConvertedLayout(job, layout); status != StatusOk) return status;
  const SampleConverter& c = *job.converter;
  ConvertedWork work{};
  Status status = BeginConverted(job, layout, work);
  const uint8_t* planes[kPlanesDecoded] = {};
  for (uint32_t p = 0; p < work.planesRead; ++p) planes[p] = work.chunks + size_t{p} * layout.chunkBytes;
  for (uint32_t strip = 0; strip < layout.chunksDown && status == StatusOk; ++strip) {
    const uint32_t top = strip * layout.chunkRows;  // below the picture's length, which the plan divided
    const uint32_t rows = c.storedLength - top < layout.chunkRows ? c.storedLength - top : layout.chunkRows;
    // The last strip holds only the picture's rows.
    const uint32_t groups = rows / c.rowsPerGroup + (rows % c.rowsPerGroup != 0 ? 1u : 0u);
    for (uint32_t p = 0; p < work.planesRead && status == StatusOk; ++p) {
      status = ReadConvertedChunk(job, work.reader, layout, p * layout.chunksPerPlane + strip, groups,
                                  work.chunks + size_t{p} * layout.chunkBytes);
    }
    if (status == StatusOk) status = WriteConvertedRows(job, work.writer, planes, rows);
  }
  if (status == StatusOk) status = FinishConvertedRows(job, work.writer);
  EndConverted(work);
  return status;
}

}  // namespace mora
