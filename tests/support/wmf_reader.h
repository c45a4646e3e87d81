// Reading Windows metafiles in tests: the header and records, the bitmaps in the bitmap records, the picture
// the platform's player draws, and the placeable header that files on disk carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace mora::test {

constexpr uint16_t kMetaEof = 0x0000;
constexpr uint16_t kMetaRealizePalette = 0x0035;
constexpr uint16_t kMetaCreatePalette = 0x00F7;
constexpr uint16_t kMetaSetStretchBltMode = 0x0107;
constexpr uint16_t kMetaDeleteObject = 0x01F0;
constexpr uint16_t kMetaSetWindowOrg = 0x020B;
constexpr uint16_t kMetaSetWindowExt = 0x020C;
constexpr uint16_t kMetaSelectPalette = 0x0234;
constexpr uint16_t kMetaDibBitBlt = 0x0940;
constexpr uint16_t kMetaStretchDib = 0x0F43;

constexpr uint32_t kPlaceableKey = 0x9AC6CDD7u;

struct WmfRecord {
  uint32_t sizeWords = 0;
  uint16_t function = 0;
  std::vector<uint16_t> params;  // the words after rdFunction
};

struct Wmf {
  bool placeable = false;
  int16_t left = 0, top = 0, right = 0, bottom = 0;
  uint16_t inch = 0;
  uint16_t type = 0, headerSize = 0, version = 0;
  uint32_t sizeWords = 0;
  uint16_t objects = 0;
  uint32_t maxRecordWords = 0;
  std::vector<WmfRecord> records;  // META_EOF included, last
};

// Parses a metafile, with or without a placeable header. Checks that the header's size is the stream's,
// that every record lies inside it, that the largest record is the one the header names, that no more
// objects are alive at once than the header declares, and that the stream ends with META_EOF. false with the
// reason in error otherwise.
bool ParseWmf(const uint8_t* data, size_t size, Wmf& out, std::string& error);

// The metafile's bytes, through GetMetaFileBitsEx.
std::vector<uint8_t> MetafileBytes(HMETAFILE mf);

struct DibRecord {
  int32_t xDst = 0, yDst = 0, dstWidth = 0, dstHeight = 0, xSrc = 0, ySrc = 0, srcWidth = 0, srcHeight = 0;
  uint32_t rop = 0;
  uint16_t usage = 0;
  BITMAPINFOHEADER header{};
  std::vector<RGBQUAD> colors;
  std::vector<uint8_t> bits;  // exactly the rows of |biHeight|
};

// META_STRETCHDIB. false when the record is another one, or its DIB does not fill it exactly.
bool DecodeStretchDib(const WmfRecord& r, DibRecord& out);
// META_DIBBITBLT with its bitmap (destination size = source size, usage DIB_RGB_COLORS).
bool DecodeDibBitBlt(const WmfRecord& r, DibRecord& out);

// The picture the portable player draws on a white 24-bit surface of width x height: RGB, top row first.
std::vector<uint8_t> PlayToRgb(HMETAFILE mf, int width, int height);

// The 22-byte placeable header (key, bounds 0, 0, width, height, inch, checksum) followed by wmf.
std::vector<uint8_t> WithPlaceableHeader(const std::vector<uint8_t>& wmf, int16_t width, int16_t height,
                                         uint16_t inch);

// A device-independent bitmap made in a test, to draw or record: header and colour table in aligned
// storage, the bits apart.
struct TestDib {
  std::vector<uint32_t> infoStorage;
  std::vector<uint8_t> bits;
  int width = 0, rows = 0;
  BITMAPINFO* info() { return reinterpret_cast<BITMAPINFO*>(infoStorage.data()); }
  const BITMAPINFO* info() const { return reinterpret_cast<const BITMAPINFO*>(infoStorage.data()); }
};

// A BI_RGB DIB of 1, 4, 8, 16, 24 or 32 bits. pixel(x, y) is the value of column x in row y counted from the
// top: a colour index, or 0xRRGGBB at 24 and 32 bits. Bottom-up (positive biHeight) unless topDown.
TestDib MakeDib(int width, int rows, int bitsPerPixel, const std::vector<RGBQUAD>& colors,
                const std::function<uint32_t(int x, int y)>& pixel, bool topDown = false);

inline RGBQUAD Quad(uint8_t red, uint8_t green, uint8_t blue) {
  return RGBQUAD{blue, green, red, 0};
}

// A logical palette of these entries, as a host or a test creates one.
HPALETTE MakePalette(const std::vector<PALETTEENTRY>& entries);

}  // namespace mora::test
