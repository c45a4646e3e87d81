/*
 * Draws a metafile into an off-screen bitmap through the portable player, then reads the bitmap
 * back and repacks it as RGB.
 */
#include "tools/common/played_picture.h"

#include "platform/portable/hooks.h"
#include "platform/portable/player.h"
#include "tools/common/wmf_file.h"

namespace mora::wmf {

std::vector<uint8_t> PlayToRgb(HMETAFILE metafile, int width, int height, std::vector<uint16_t>* undrawn) {
  if (width <= 0 || height <= 0) return {};
  HDC screen = MoraCreateReferenceDC(96, 96, 1, 24);
  HDC canvas = screen != nullptr ? CreateCompatibleDC(screen) : nullptr;
  // Made from screen, not canvas: a new memory context holds a monochrome bitmap, so one
  // compatible with it would have no colour.
  HBITMAP surface = canvas != nullptr ? CreateCompatibleBitmap(screen, width, height) : nullptr;
  if (surface == nullptr) {
    if (canvas != nullptr) DeleteDC(canvas);
    if (screen != nullptr) DeleteDC(screen);
    return {};
  }
  HGDIOBJ previous = SelectObject(canvas, surface);
  PatBlt(canvas, 0, 0, width, height, WHITENESS);
  mora::platform::PlayMetaFileReport(canvas, metafile, undrawn);
  // GetDIBits requires a bitmap that is not selected into a device context.
  SelectObject(canvas, previous);

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top row first
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  // Rows are padded to four bytes: a width of 5 takes 15 bytes and gives a stride of 16.
  size_t stride = (size_t(width) * 3 + 3) & ~size_t{3};
  std::vector<uint8_t> bits(stride * size_t(height));
  GetDIBits(canvas, surface, 0, static_cast<UINT>(height), bits.data(), &info, DIB_RGB_COLORS);
  DeleteObject(surface);
  DeleteDC(canvas);
  DeleteDC(screen);
  return RgbFromBgrRows(bits.data(), stride, width, height, false);
}

}  // namespace mora::wmf
