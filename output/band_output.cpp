// Band output: records one band of bottom-up bitmap rows into the metafile, in either mode.
#include "output/band_output.h"

#include "core/reason.h"
#include "platform/win32.h"

namespace mora {

namespace {

// Device rows from the picture's top to the bottom of image row `rows` (exclusive), in the vertical scale of
// the device-scaled mode. Every product wraps modulo 2^32 on purpose: the picture height is computed with the
// same products, so the last band's bottom edge meets the picture's extent exactly.
bool ScaledEdge(const ImportJob& job, uint32_t rows, uint32_t& edge) {
  const uint32_t divisor = job.zoomDen * job.yDpi;
  if (divisor == 0) return false;
  edge = (rows * job.zoomNum * job.deviceDpiY) / divisor;
  return true;
}

// Stretches the band into a bitmap of the reference device's size and records that bitmap.
Status OutputScaledBand(ImportJob& job) {
  uint32_t top = job.bandTop == 0 ? 0 : job.scaledBottom;
  // Bands that come bottom band first start at their own top's edge, as the band above them will end there.
  if (job.bandsBottomFirst && !ScaledEdge(job, job.bandTop, top)) {
    return Refuse(job, ReasonBandEdgeDivisorZero, job.zoomDen, job.yDpi);
  }
  uint32_t bottom = 0;
  if (!ScaledEdge(job, job.bandTop + job.bandRows, bottom)) {
    return Refuse(job, ReasonBandEdgeDivisorZero, job.zoomDen, job.yDpi);
  }
  // Stored before anything can fail, so the next band starts where this one ends.
  job.scaledBottom = bottom;
  const int height = static_cast<int>(bottom - top);  // not tested: a band may be 0 device rows high
  const int width = static_cast<int>(job.scaledWidth);
  const bool monochrome = job.deviceBitDepth == 1;

  // Both objects are asked for before either is tested, so a failure of one still releases the other.
  HDC memoryDC = CreateCompatibleDC(job.refDC);
  HBITMAP bitmap =
      monochrome ? CreateBitmap(width, height, 1, 1, nullptr) : CreateCompatibleBitmap(job.refDC, width, height);
  Status status = StatusNoMemory;
  if (memoryDC != nullptr && bitmap != nullptr) {
    HGDIOBJ previousBitmap = SelectObject(memoryDC, bitmap);
    HPALETTE previousPalette = nullptr;
    if (!monochrome) {
      if (job.palette != nullptr) {
        previousPalette = SelectPalette(memoryDC, job.palette, TRUE);
        RealizePalette(memoryDC);
      }
      SetStretchBltMode(memoryDC, COLORONCOLOR);
    }
    StretchDIBits(memoryDC, 0, 0, width, height, 0, 0, static_cast<int>(job.imageWidth),
                  static_cast<int>(job.bandRows), job.bandBits, job.bitmapInfo, DIB_RGB_COLORS, SRCCOPY);
    BitBlt(job.metaDC, 0, static_cast<int>(top), width, height, memoryDC, 0, 0, SRCCOPY);
    if (previousPalette != nullptr) {
      SelectPalette(memoryDC, previousPalette, TRUE);
      RealizePalette(memoryDC);
    }
    SelectObject(memoryDC, previousBitmap);
    status = StatusOk;
  } else {
    status = Refuse(job, ReasonNoBandDevice, job.scaledWidth, bottom - top, job.bandTop);
  }
  if (bitmap != nullptr) DeleteObject(bitmap);
  if (memoryDC != nullptr) DeleteDC(memoryDC);
  return status;
}

}  // namespace

Status OutputBand(ImportJob& job) {
  if (job.reverseBitOrder) ReverseBitOrder(job.bandBits, job.bandBytes);

  BITMAPINFOHEADER& header = job.bitmapInfo->bmiHeader;
  header.biHeight = static_cast<LONG>(job.bandRows);  // positive: the band's rows run bottom-up
  // Some metafile recorders store no pixels for a header without its image size; BI_RGB may carry it.
  header.biSizeImage = job.bandBytes;

  if (job.options & ScaleToDevice) return OutputScaledBand(job);

  const int width = static_cast<int>(job.imageWidth);
  const int rows = static_cast<int>(job.bandRows);
  if (job.directHeight != 0) {
    // Stretched to square units: the band's edges in the picture, from the image rows above them, so that the
    // bands meet without a gap.
    const uint64_t length = job.imageLength;
    const auto top = static_cast<int>(uint64_t{job.bandTop} * job.directHeight / length);
    const auto bottom = static_cast<int>((uint64_t{job.bandTop} + job.bandRows) * job.directHeight / length);
    StretchDIBits(job.metaDC, 0, top, static_cast<int>(job.directWidth), bottom - top, 0, 0, width, rows,
                  job.bandBits, job.bitmapInfo, DIB_RGB_COLORS, SRCCOPY);
    return StatusOk;
  }
  StretchDIBits(job.metaDC, 0, static_cast<int>(job.bandTop), width, rows, 0, 0, width, rows, job.bandBits,
                job.bitmapInfo, DIB_RGB_COLORS, SRCCOPY);
  return StatusOk;
}

}  // namespace mora
