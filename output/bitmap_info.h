// The bitmap header with its colour table, and the logical palette on palette devices.
#pragma once

#include "core/import_job.h"
#include "core/status.h"

namespace mora {

// Builds job.bitmapInfo (and job.palette on a palette device) from the validated TIFF fields.
Status BuildBitmapInfo(ImportJob& job);

struct SampleConverter;

// The extended import's: the header and colour table of the converter's bitmap (its displayWidth x
// displayLength pixels of outputBits bits), and job.palette on a palette device.
Status BuildConvertedBitmapInfo(ImportJob& job, const SampleConverter& converter);

}  // namespace mora
