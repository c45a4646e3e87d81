// The band height of the uncompressed reader and the row-codec driver.
#pragma once

#include <cstdint>

#include "core/import_job.h"
#include "core/status.h"

namespace mora {

// Keeps one band's device bitmap within about this many bytes in the device-scaled mode.
constexpr uint32_t kDeviceBandBytes = 60000;

// The rows of one band: the smaller of imageLength and limitBytes / stride, capped in the device-scaled mode
// so that the band's device bitmap stays within kDeviceBandBytes. A height of 0 (a row longer than the limit,
// or a cap of 0) becomes 1: such images go out one row per band. StatusFault when the cap's divisor
// (zoomNum * deviceDpiY, modulo 2^32) is 0.
Status ComputeBandHeight(ImportJob& job, uint32_t limitBytes, uint32_t stride, uint32_t& height);

}  // namespace mora
