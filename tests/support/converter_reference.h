// What the sample converter's tests compare: libtiff's RGBA reading of a file, composited over white, and the
// upright picture the converter's rows make.
#pragma once

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "output/sample_converter.h"

namespace mora::test {

using Rgb = std::array<int, 3>;

// A picture as the converter and libtiff see it.
struct Picture {
  uint32_t width = 0;
  uint32_t length = 0;
  std::vector<Rgb> pixels;  // top row first
  Rgb at(uint32_t x, uint32_t y) const { return pixels[size_t{y} * width + x]; }
};

// libtiff's picture of a directory, upright, composited over white: min(255, c + 255 - a) on its associated
// raster. No pixels when libtiff refuses it.
inline Picture ReadRgbaOverWhite(const std::string& path, uint16_t orientation, uint32_t directory = 0) {
  Picture p;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return p;
  if (directory != 0 && !TIFFSetDirectory(tif, static_cast<tdir_t>(directory))) {
    TIFFClose(tif);
    return p;
  }
  uint32_t w = 0;
  uint32_t h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  std::vector<uint32_t> raster(size_t{w} * h);
  // libtiff does not turn orientations 5 to 8; those are read as stored (see Upright).
  if (orientation >= 5) TIFFSetField(tif, TIFFTAG_ORIENTATION, 1);
  const int ok = TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 1);
  TIFFClose(tif);
  if (ok != 1) return p;
  p.width = w;
  p.length = h;
  for (uint32_t v : raster) {
    const int a = static_cast<int>(TIFFGetA(v));
    auto over = [a](uint32_t c) { return std::min(255, static_cast<int>(c) + 255 - a); };
    p.pixels.push_back({over(TIFFGetR(v)), over(TIFFGetG(v)), over(TIFFGetB(v))});
  }
  return p;
}

// The stored picture turned upright by orientation 5 to 8.
inline Picture Upright(const Picture& stored, uint16_t orientation) {
  if (orientation < 5) return stored;
  Picture p;
  p.width = stored.length;
  p.length = stored.width;
  for (uint32_t y = 0; y < p.length; ++y) {
    for (uint32_t x = 0; x < p.width; ++x) {
      const uint32_t column = orientation == 5 || orientation == 6 ? y : stored.width - 1 - y;
      const uint32_t row = orientation == 5 || orientation == 8 ? x : stored.length - 1 - x;
      p.pixels.push_back(stored.at(column, row));
    }
  }
  return p;
}

inline Rgb BitmapPixel(const SampleConverter& c, const uint8_t* row, uint32_t x) {
  uint32_t index = 0;
  switch (c.outputBits) {
    case 24:
      return {row[x * 3 + 2], row[x * 3 + 1], row[x * 3]};
    case 8:
      index = row[x];
      break;
    case 4:
      index = (row[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0x0F;
      break;
    default:
      index = (row[x / 8] >> (7 - x % 8)) & 1;
      break;
  }
  EXPECT_LT(index, c.colours);
  const ConvertedColour& e = c.table[index % 256];
  return {e.red, e.green, e.blue};
}

// Runs the converter the way a producer does and returns the upright picture, top row first.
inline Picture ConvertedPicture(const SampleConverter& c, const std::vector<std::vector<uint8_t>>& planes,
                                bool& tailsClear) {
  const size_t rowBytes = c.storedRowOutputBytes;
  std::vector<uint8_t> stored(rowBytes * c.storedLength + 1, 0xA5);
  std::vector<const uint8_t*> pointers;
  for (const auto& p : planes) pointers.push_back(p.data());
  std::vector<uint8_t> display;
  size_t displayRowBytes = rowBytes;
  if (c.transposes) {
    ConvertRows(c, pointers.data(), c.storedLength, stored.data(), static_cast<ptrdiff_t>(rowBytes));
    displayRowBytes = (size_t{c.outputBits} * c.displayWidth + 7) / 8;
    display.assign(displayRowBytes * c.displayLength + 1, 0xA5);
    for (uint32_t y = 0; y < c.displayLength; ++y) {
      TransposedRow(c, stored.data(), rowBytes, y, display.data() + y * displayRowBytes);
    }
  } else if (c.reversesRows) {
    ConvertRows(c, pointers.data(), c.storedLength, stored.data() + (c.storedLength - 1) * rowBytes,
                -static_cast<ptrdiff_t>(rowBytes));
    display = stored;
  } else {
    ConvertRows(c, pointers.data(), c.storedLength, stored.data(), static_cast<ptrdiff_t>(rowBytes));
    display = stored;
  }
  EXPECT_EQ(display.back(), 0xA5) << "written past the last row";
  Picture p;
  p.width = c.displayWidth;
  p.length = c.displayLength;
  tailsClear = true;
  for (uint32_t y = 0; y < p.length; ++y) {
    const uint8_t* row = display.data() + y * displayRowBytes;
    for (uint32_t x = 0; x < p.width; ++x) p.pixels.push_back(BitmapPixel(c, row, x));
    const uint32_t used = (p.width * c.outputBits) % 8;
    if (used != 0 && (row[displayRowBytes - 1] & (0xFF >> used)) != 0) tailsClear = false;
  }
  return p;
}

}  // namespace mora::test
