#include "decode/band_height.h"

#include <algorithm>

#include "core/reason.h"

namespace mora {

Status ComputeBandHeight(ImportJob& job, uint32_t limitBytes, uint32_t stride, uint32_t& height) {
  uint32_t rows = std::min(job.imageLength, limitBytes / stride);
  if (job.options & ScaleToDevice) {
    // Every product wraps modulo 2^32 on purpose: the cap is evaluated exactly as the band output's edges are.
    uint32_t divisor = job.zoomNum * job.deviceDpiY;
    if (divisor == 0 || job.scaledStride == 0) {
      return Refuse(job, ReasonBandCapDivisorZero, job.zoomNum, job.deviceDpiY);
    }
    uint32_t cap = (((kDeviceBandBytes / job.scaledStride) * job.zoomDen) * job.yDpi) / divisor;
    rows = std::min(rows, cap);
  }
  // A row longer than the limit, or a cap of 0, would never advance: such images go out one row per band.
  height = rows == 0 ? 1 : rows;
  return StatusOk;
}

}  // namespace mora
