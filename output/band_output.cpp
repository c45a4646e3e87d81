// Band output: records one band of bottom-up bitmap rows into the metafile, in either mode.
#include "output/band_output.h"

#include "platform/win32.h"

namespace mora {

// clang-format off
constexpr uint8_t g_bitReversalTable[256] = {
    0x00, 0x80, 0x40, 0xC0, 0x20, 0xA0, 0x60, 0xE0, 0x10, 0x90, 0x50, 0xD0, 0x30, 0xB0, 0x70, 0xF0,
    0x08, 0x88, 0x48, 0xC8, 0x28, 0xA8, 0x68, 0xE8, 0x18, 0x98, 0x58, 0xD8, 0x38, 0xB8, 0x78, 0xF8,
    0x04, 0x84, 0x44, 0xC4, 0x24, 0xA4, 0x64, 0xE4, 0x14, 0x94, 0x54, 0xD4, 0x34, 0xB4, 0x74, 0xF4,
    0x0C, 0x8C, 0x4C, 0xCC, 0x2C, 0xAC, 0x6C, 0xEC, 0x1C, 0x9C, 0x5C, 0xDC, 0x3C, 0xBC, 0x7C, 0xFC,
    0x02, 0x82, 0x42, 0xC2, 0x22, 0xA2, 0x62, 0xE2, 0x12, 0x92, 0x52, 0xD2, 0x32, 0xB2, 0x72, 0xF2,
    0x0A, 0x8A, 0x4A, 0xCA, 0x2A, 0xAA, 0x6A, 0xEA, 0x1A, 0x9A, 0x5A, 0xDA, 0x3A, 0xBA, 0x7A, 0xFA,
    0x06, 0x86, 0x46, 0xC6, 0x26, 0xA6, 0x66, 0xE6, 0x16, 0x96, 0x56, 0xD6, 0x36, 0xB6, 0x76, 0xF6,
    0x0E, 0x8E, 0x4E, 0xCE, 0x2E, 0xAE, 0x6E, 0xEE, 0x1E, 0x9E, 0x5E, 0xDE, 0x3E, 0xBE, 0x7E, 0xFE,
    0x01, 0x81, 0x41, 0xC1, 0x21, 0xA1, 0x61, 0xE1, 0x11, 0x91, 0x51, 0xD1, 0x31, 0xB1, 0x71, 0xF1,
    0x09, 0x89, 0x49, 0xC9, 0x29, 0xA9, 0x69, 0xE9, 0x19, 0x99, 0x59, 0xD9, 0x39, 0xB9, 0x79, 0xF9,
    0x05, 0x85, 0x45, 0xC5, 0x25, 0xA5, 0x65, 0xE5, 0x15, 0x95, 0x55, 0xD5, 0x35, 0xB5, 0x75, 0xF5,
    0x0D, 0x8D, 0x4D, 0xCD, 0x2D, 0xAD, 0x6D, 0xED, 0x1D, 0x9D, 0x5D, 0xDD, 0x3D, 0xBD, 0x7D, 0xFD,
    0x03, 0x83, 0x43, 0xC3, 0x23, 0xA3, 0x63, 0xE3, 0x13, 0x93, 0x53, 0xD3, 0x33, 0xB3, 0x73, 0xF3,
    0x0B, 0x8B, 0x4B, 0xCB, 0x2B, 0xAB, 0x6B, 0xEB, 0x1B, 0x9B, 0x5B, 0xDB, 0x3B, 0xBB, 0x7B, 0xFB,
    0x07, 0x87, 0x47, 0xC7, 0x27, 0xA7, 0x67, 0xE7, 0x17, 0x97, 0x57, 0xD7, 0x37, 0xB7, 0x77, 0xF7,
    0x0F, 0x8F, 0x4F, 0xCF, 0x2F, 0xAF, 0x6F, 0xEF, 0x1F, 0x9F, 0x5F, 0xDF, 0x3F, 0xBF, 0x7F, 0xFF,
};
// clang-format on

namespace {

constexpr uint8_t ReverseBits(uint32_t value) {
  uint32_t reversed = 0;
  for (int bit = 0; bit < 8; ++bit) reversed |= ((value >> bit) & 1u) << (7 - bit);
  return static_cast<uint8_t>(reversed);
}

constexpr bool TableReversesEveryByte() {
  for (uint32_t i = 0; i < 256; ++i) {
    if (g_bitReversalTable[i] != ReverseBits(i)) return false;
  }
  return true;
}
static_assert(TableReversesEveryByte(), "entry i must be i with its bits reversed");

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
  const uint32_t top = job.bandTop == 0 ? 0 : job.scaledBottom;
  uint32_t bottom = 0;
  if (!ScaledEdge(job, job.bandTop + job.bandRows, bottom)) return StatusFault;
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
  }
  if (bitmap != nullptr) DeleteObject(bitmap);
  if (memoryDC != nullptr) DeleteDC(memoryDC);
  return status;
}

}  // namespace

void ReverseBitOrder(uint8_t* bytes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) bytes[i] = g_bitReversalTable[bytes[i]];
}

Status OutputBand(ImportJob& job) {
  if (job.reverseBitOrder) ReverseBitOrder(job.bandBits, job.bandBytes);

  BITMAPINFOHEADER& header = job.bitmapInfo->bmiHeader;
  header.biHeight = static_cast<LONG>(job.bandRows);  // positive: the band's rows run bottom-up
  // Some metafile recorders store no pixels for a header without its image size; BI_RGB may carry it.
  header.biSizeImage = job.bandBytes;

  if (job.options & ScaleToDevice) return OutputScaledBand(job);

  const int width = static_cast<int>(job.imageWidth);
  const int rows = static_cast<int>(job.bandRows);
  StretchDIBits(job.metaDC, 0, static_cast<int>(job.bandTop), width, rows, 0, 0, width, rows, job.bandBits,
                job.bitmapInfo, DIB_RGB_COLORS, SRCCOPY);
  return StatusOk;
}

}  // namespace mora
