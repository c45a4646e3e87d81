#include "core/import_job.h"

#include "core/module.h"
#include "core/value_array.h"

namespace mora {

void ReleaseJobResources(ImportJob& job) {
  ReleaseValueArray(job.stripByteCounts);
  ReleaseValueArray(job.stripOffsets);
  ReleaseValueArray(job.grayResponseCurve);
  ReleaseValueArray(job.colorMap);
  ReleaseValueArray(job.transferFunction);
  ReleaseValueArray(job.wholeStripOffsets);
  ReleaseValueArray(job.wholeStripByteCounts);
  if (job.converter != nullptr) {
    HeapFree(g_heap, 0, job.converter);
    job.converter = nullptr;
  }
  if (job.bitmapInfo != nullptr) {
    HeapFree(g_heap, 0, job.bitmapInfo);
    job.bitmapInfo = nullptr;
  }
  if (job.reducedBands != nullptr) {
    HeapFree(g_heap, 0, job.reducedBands);
    job.reducedBands = nullptr;
  }
  if (job.palette != nullptr) {
    DeleteObject(job.palette);
    job.palette = nullptr;
  }
}

}  // namespace mora
