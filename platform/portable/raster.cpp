// Raster operations on memory device contexts: StretchDIBits, BitBlt, PatBlt, GetDIBits; and the recording
// of the first two into a metafile context.
//
// A bitmap stores pixel values in the layout of a DIB of its depth, rows top-down: palette indices at 1, 4 and
// 8 bits, 5-5-5 colours at 16 bits, blue-green-red at 24 and 32 bits. Indices refer to the colours of
// SurfaceColors for the palette selected into the context that draws or reads them, as on a palette device.
//
// Stretching matches pixel centres, a tie going to the lower pixel. Enlarging a span of s pixels to d,
// destination pixel i shows source pixel floor(((2i+1)s - 1) / 2d). Shrinking, source pixel j falls in
// destination pixel floor(((2j+1)d - 1) / 2s), and each destination pixel has a block of source pixels:
// COLORONCOLOR keeps the block's last pixel (deleting the others), BLACKONWHITE the AND of their pixel values
// (black wins), WHITEONBLACK their OR (white wins), HALFTONE their average colour.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "platform/portable/checked_size.h"
#include "platform/portable/gdi_internal.h"
#include "platform/portable/internal.h"
#include "platform/win32.h"

namespace mora::platform::gdi {
namespace {

// A DIB beyond this is refused rather than read: as much as the largest bitmap this layer makes.
constexpr uint64_t kDibBytesLimit = uint64_t{1} << 30;
// Header sizes from BITMAPINFOHEADER (40) to BITMAPV5HEADER (124).
constexpr uint32_t kSmallestInfoHeader = 40;
constexpr uint32_t kLargestInfoHeader = 124;
// Colours that a true-colour DIB may carry as an optimisation table.
constexpr uint32_t kLargestOptionalTable = 256;

constexpr uint32_t kBlack = 0x000000;
constexpr uint32_t kWhite = 0xFFFFFF;

// The 16 colours of a 4-bit device: the default palette without its four reserved colours (8 to 11).
constexpr int kFourBitDefaultIndices[16] = {0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 16, 17, 18, 19};

uint32_t RgbOf(const RGBQUAD& q) {
  return (uint32_t(q.rgbRed) << 16) | (uint32_t(q.rgbGreen) << 8) | q.rgbBlue;
}
uint32_t RgbOf(const PALETTEENTRY& e) {
  return (uint32_t(e.peRed) << 16) | (uint32_t(e.peGreen) << 8) | e.peBlue;
}
RGBQUAD QuadOf(uint32_t rgb) {
  return RGBQUAD{uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16), 0};
}
uint32_t Red(uint32_t rgb) {
  return (rgb >> 16) & 0xFF;
}
uint32_t Green(uint32_t rgb) {
  return (rgb >> 8) & 0xFF;
}
uint32_t Blue(uint32_t rgb) {
  return rgb & 0xFF;
}

uint32_t RgbFrom555(uint32_t v) {
  uint32_t r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
  return (((r << 3) | (r >> 2)) << 16) | (((g << 3) | (g >> 2)) << 8) | ((b << 3) | (b >> 2));
}
uint32_t To555(uint32_t rgb) {
  return ((Red(rgb) >> 3) << 10) | ((Green(rgb) >> 3) << 5) | (Blue(rgb) >> 3);
}

uint32_t ReadValue(const uint8_t* row, int64_t x, int bitsPerPixel) {
  switch (bitsPerPixel) {
    case 1:
      return uint32_t(row[x >> 3] >> (7 - (x & 7))) & 1u;
    case 4:
      return (x & 1) ? (row[x >> 1] & 0x0Fu) : (row[x >> 1] >> 4);
    case 8:
      return row[x];
    case 16:
      return row[2 * x] | (uint32_t(row[2 * x + 1]) << 8);
    case 24:
      return row[3 * x] | (uint32_t(row[3 * x + 1]) << 8) | (uint32_t(row[3 * x + 2]) << 16);
    default:  // 32
      return row[4 * x] | (uint32_t(row[4 * x + 1]) << 8) | (uint32_t(row[4 * x + 2]) << 16);
  }
}

void WriteValue(uint8_t* row, int64_t x, int bitsPerPixel, uint32_t value) {
  switch (bitsPerPixel) {
    case 1: {
      uint8_t mask = uint8_t(0x80u >> (x & 7));
      row[x >> 3] = value ? uint8_t(row[x >> 3] | mask) : uint8_t(row[x >> 3] & ~mask);
      break;
    }
    case 4:
      row[x >> 1] = (x & 1) ? uint8_t((row[x >> 1] & 0xF0) | (value & 0x0F))
                            : uint8_t((row[x >> 1] & 0x0F) | ((value & 0x0F) << 4));
      break;
    case 8:
      row[x] = uint8_t(value);
      break;
    case 16:
      row[2 * x] = uint8_t(value);
      row[2 * x + 1] = uint8_t(value >> 8);
      break;
    case 24:
      row[3 * x] = uint8_t(value);
      row[3 * x + 1] = uint8_t(value >> 8);
      row[3 * x + 2] = uint8_t(value >> 16);
      break;
    default:  // 32: the fourth byte stays 0
      row[4 * x] = uint8_t(value);
      row[4 * x + 1] = uint8_t(value >> 8);
      row[4 * x + 2] = uint8_t(value >> 16);
      row[4 * x + 3] = 0;
      break;
  }
}

// Turns colours into the pixel values of one surface and back.
class SurfaceFormat {
 public:
  SurfaceFormat(int bitsPerPixel, const Palette* palette)
      : bitsPerPixel_(bitsPerPixel), colors_(SurfaceColors(bitsPerPixel, palette)) {
    for (const RGBQUAD& q : colors_) rgb_.push_back(RgbOf(q));
  }

  int bitsPerPixel() const { return bitsPerPixel_; }

  // The nearest colour the surface can hold (the first of equally near ones), by squared distance: for a
  // monochrome surface that is white exactly when red + green + blue > 382.
  uint32_t ValueOf(uint32_t rgb) {
    if (bitsPerPixel_ == 16) return To555(rgb);
    if (bitsPerPixel_ > 16) return rgb;
    if (rgb_.empty()) return 0;
    CacheEntry& slot = cache_[(rgb ^ (rgb >> 12)) & (kCacheSize - 1)];
    if (slot.valid && slot.rgb == rgb) return slot.value;
    uint32_t best = 0;
    uint32_t bestDistance = UINT32_MAX;
    for (size_t i = 0; i < rgb_.size(); ++i) {
      int dr = int(Red(rgb)) - int(Red(rgb_[i])), dg = int(Green(rgb)) - int(Green(rgb_[i])),
          db = int(Blue(rgb)) - int(Blue(rgb_[i]));
      uint32_t distance = uint32_t(dr * dr + dg * dg + db * db);
      if (distance < bestDistance) {
        bestDistance = distance;
        best = uint32_t(i);
      }
    }
    slot = CacheEntry{true, rgb, best};
    return best;
  }

  uint32_t RgbOfValue(uint32_t value) const {
    if (bitsPerPixel_ == 16) return RgbFrom555(value);
    if (bitsPerPixel_ > 16) return value & 0xFFFFFF;
    return value < rgb_.size() ? rgb_[value] : kBlack;
  }

  const std::vector<RGBQUAD>& colors() const { return colors_; }

 private:
  static constexpr size_t kCacheSize = 4096;
  struct CacheEntry {
    bool valid = false;
    uint32_t rgb = 0;
    uint32_t value = 0;
  };
  int bitsPerPixel_;
  std::vector<RGBQUAD> colors_;
  std::vector<uint32_t> rgb_;
  std::vector<CacheEntry> cache_ = std::vector<CacheEntry>(kCacheSize);
};

// Copies pixels [first, end) of a row from another row of the same depth, writing exactly the bits WriteValue
// would write for them: whole bytes at once, the pixels that share a byte with pixels outside one by one.
void CopyPixels(uint8_t* to, const uint8_t* from, int64_t first, int64_t end, int bitsPerPixel) {
  if (bitsPerPixel == 32) {  // the fourth byte of each pixel is never written
    for (int64_t x = first; x < end; ++x) WriteValue(to, x, 32, ReadValue(from, x, 32));
    return;
  }
  if (bitsPerPixel >= 8) {
    const size_t bytes = size_t(bitsPerPixel / 8);
    std::memcpy(to + size_t(first) * bytes, from + size_t(first) * bytes, size_t(end - first) * bytes);
    return;
  }
  const int64_t perByte = 8 / bitsPerPixel;
  int64_t x = first;
  for (; x < end && x % perByte != 0; ++x) WriteValue(to, x, bitsPerPixel, ReadValue(from, x, bitsPerPixel));
  const int64_t wholeEnd = end - end % perByte;
  if (wholeEnd > x) {
    std::memcpy(to + x / perByte, from + x / perByte, size_t((wholeEnd - x) / perByte));
    x = wholeEnd;
  }
  for (; x < end; ++x) WriteValue(to, x, bitsPerPixel, ReadValue(from, x, bitsPerPixel));
}

// The source pixels behind destination pixel i of a stretch from s pixels to d, first to last. Every value
// fits: i < d and s, d < 2^31.
void SourceBlock(int64_t i, int64_t s, int64_t d, int64_t& first, int64_t& last) {
  if (s <= d) {
    first = last = ((2 * i + 1) * s - 1) / (2 * d);
    return;
  }
  // The first source pixel whose centre lies in destination pixel i: the smallest j with
  // (2j+1)d - 1 >= 2si.
  auto firstOf = [s, d](int64_t k) -> int64_t { return k == 0 ? 0 : (2 * s * k + 1 - d + 2 * d - 1) / (2 * d); };
  first = firstOf(i);
  last = i + 1 < d ? firstOf(i + 1) - 1 : s - 1;
}

Bitmap* SurfaceOf(DeviceContext& dc) {
  return dc.kind == ObjectKind::MemoryDC ? dc.bitmap : nullptr;
}

// The stretch of a DIB into a memory context's bitmap, shared by the three ways of stretching: the source rows
// and their colours, the target, and each destination column's block of source pixels.
struct Stretch {
  const DibLayout& dib;
  const uint8_t* bits;
  Bitmap& target;
  SurfaceFormat format;
  std::vector<uint32_t> sourceColors;  // the DIB's colour table as RGB, 256 entries
  int64_t x0 = 0, y0 = 0;              // the destination rectangle's corner in the bitmap
  int64_t iBegin = 0, iEnd = 0, jBegin = 0, jEnd = 0;
  int64_t srcTop = 0;  // the source rectangle's top row, counted from the DIB's top row
  int srcH = 0, dstH = 0;
  // Each column's source block, once for all rows; -1 marks a block that reaches outside the DIB.
  std::vector<int64_t> colFirst, colLast;
  bool everyColumn = false;  // no column is marked

  Stretch(const DibLayout& layout, const uint8_t* dibBits, Bitmap& bitmap, const Palette* palette)
      : dib(layout), bits(dibBits), target(bitmap), format(bitmap.bitsPerPixel, palette), sourceColors(256, kBlack) {}

  size_t Columns() const { return size_t(iEnd - iBegin); }
  uint32_t SourceRgb(const uint8_t* row, int64_t x) const {
    uint32_t v = ReadValue(row, x, dib.bitsPerPixel);
    if (dib.bitsPerPixel <= 8) return sourceColors[v];
    if (dib.bitsPerPixel == 16) return RgbFrom555(v);
    return v & 0xFFFFFF;
  }
  // Source rows counted from the DIB's top row, whatever its orientation.
  const uint8_t* SourceRow(int64_t fromTop) const {
    int64_t memoryRow = dib.topDown ? fromTop : dib.height - 1 - fromTop;
    return bits + size_t(memoryRow) * dib.stride;
  }
  uint8_t* TargetRow(int64_t j) { return &target.bits[size_t(y0 + j) * target.stride]; }
  void Write(uint8_t* out, size_t k, uint32_t value) {
    WriteValue(out, x0 + iBegin + int64_t(k), target.bitsPerPixel, value);
  }
};

// Walks the destination rows with their blocks of source rows, drawRow(j, rowFirst, rowLast) writing each. A
// destination row is made from its block of source rows alone: when every column has its source pixels and
// the row above came from the same block, this row is a copy of that one (an enlargement repeats rows).
// Without merging only the block's top row counts: rows are walked in a bottom-up DIB's memory order.
template <typename DrawRow>
void ForEachRow(Stretch& s, bool merging, DrawRow drawRow) {
  bool havePrevious = false;  // a row was written in this call, as row previousJ from source rows previousFirst..Last
  int64_t previousJ = 0, previousFirst = 0, previousLast = 0;
  for (int64_t j = s.jBegin; j < s.jEnd; ++j) {
    int64_t rowFirst, rowLast;
    SourceBlock(j, s.srcH, s.dstH, rowFirst, rowLast);
    rowFirst += s.srcTop;
    rowLast += s.srcTop;
    if (rowFirst < 0 || rowLast >= s.dib.height) continue;
    if (!merging) rowLast = rowFirst;
    if (s.everyColumn && havePrevious && previousJ == j - 1 && rowFirst == previousFirst && rowLast == previousLast) {
      CopyPixels(s.TargetRow(j), s.TargetRow(j - 1), s.x0 + s.iBegin, s.x0 + s.iEnd, s.target.bitsPerPixel);
      previousJ = j;
      continue;
    }
    havePrevious = true;
    previousJ = j;
    previousFirst = rowFirst;
    previousLast = rowLast;
    drawRow(j, rowFirst, rowLast);
  }
}

// COLORONCOLOR: each destination pixel shows one source pixel, its block's last column of its top row; the
// others are deleted.
void StretchDeleting(Stretch& s) {
  const size_t columns = s.Columns();
  ForEachRow(s, false, [&](int64_t j, int64_t row, int64_t) {
    const uint8_t* source = s.SourceRow(row);
    uint8_t* out = s.TargetRow(j);
    for (size_t k = 0; k < columns; ++k) {
      if (s.colFirst[k] >= 0) s.Write(out, k, s.format.ValueOf(s.SourceRgb(source, s.colLast[k])));
    }
  });
}

// BLACKONWHITE (and any other mode that is not one of the rest): the AND of the pixel values of a block, so
// that black wins; WHITEONBLACK: their OR, so that white wins.
void StretchCombining(Stretch& s, bool whiteWins) {
  const size_t columns = s.Columns();
  std::vector<uint32_t> merged(columns);
  std::vector<uint8_t> present(columns);
  ForEachRow(s, true, [&](int64_t j, int64_t rowFirst, int64_t rowLast) {
    std::fill(present.begin(), present.end(), 0);
    for (int64_t r = rowFirst; r <= rowLast; ++r) {
      const uint8_t* row = s.SourceRow(r);
      for (size_t k = 0; k < columns; ++k) {
        if (s.colFirst[k] < 0) continue;
        for (int64_t c = s.colFirst[k]; c <= s.colLast[k]; ++c) {
          uint32_t value = s.format.ValueOf(s.SourceRgb(row, c));
          if (!present[k]) {
            merged[k] = value;
          } else {
            merged[k] = whiteWins ? (merged[k] | value) : (merged[k] & value);
          }
          present[k] = 1;
        }
      }
    }
    uint8_t* out = s.TargetRow(j);
    for (size_t k = 0; k < columns; ++k) {
      if (present[k]) s.Write(out, k, merged[k]);
    }
  });
}

// HALFTONE: the average colour of a block.
void StretchAveraging(Stretch& s) {
  const size_t columns = s.Columns();
  // 64-bit: a block may be a whole DIB, 2^33 one-bit pixels, each adding up to 255.
  std::vector<uint64_t> sums(columns * 4);
  ForEachRow(s, true, [&](int64_t j, int64_t rowFirst, int64_t rowLast) {
    std::fill(sums.begin(), sums.end(), 0);
    for (int64_t r = rowFirst; r <= rowLast; ++r) {
      const uint8_t* row = s.SourceRow(r);
      for (size_t k = 0; k < columns; ++k) {
        if (s.colFirst[k] < 0) continue;
        for (int64_t c = s.colFirst[k]; c <= s.colLast[k]; ++c) {
          uint32_t rgb = s.SourceRgb(row, c);
          sums[4 * k] += Red(rgb);
          sums[4 * k + 1] += Green(rgb);
          sums[4 * k + 2] += Blue(rgb);
          sums[4 * k + 3] += 1;
        }
      }
    }
    uint8_t* out = s.TargetRow(j);
    for (size_t k = 0; k < columns; ++k) {
      uint64_t n = sums[4 * k + 3];
      if (n == 0) continue;
      s.Write(out, k,
              s.format.ValueOf(
                  uint32_t(((sums[4 * k] / n) << 16) | ((sums[4 * k + 1] / n) << 8) | (sums[4 * k + 2] / n))));
    }
  });
}

// The stretch of a DIB into a memory context's bitmap with the context's stretch mode. Source pixels outside
// the DIB and destination pixels outside the bitmap are left alone. Throws std::bad_alloc when its working
// memory cannot be had.
void DrawDib(DeviceContext& dc, int xDst, int yDst, int dstW, int dstH, int xSrc, int ySrc, int srcW, int srcH,
             const DibLayout& dib, const RGBQUAD* table, const uint8_t* bits) {
  Bitmap& target = *dc.bitmap;
  if (target.stock) return;  // the shared 1 x 1 bitmap of fresh contexts is never written
  if (ShouldFail(FailPoint::RasterMemory)) throw std::bad_alloc();

  Stretch s(dib, bits, target, dc.palette);
  for (size_t i = 0; i < dib.colorCount && i < s.sourceColors.size(); ++i) s.sourceColors[i] = RgbOf(table[i]);
  if (dib.bitsPerPixel == 1 && target.bitsPerPixel == 1) {
    // Two colours onto black and white: the one nearer to white (by squared distance) becomes white, entry 0
    // when they are equally near, so that a two-grey bitmap keeps its pattern.
    auto fromWhite = [](uint32_t rgb) {
      int r = 255 - int(Red(rgb)), g = 255 - int(Green(rgb)), b = 255 - int(Blue(rgb));
      return r * r + g * g + b * b;
    };
    bool zeroIsWhite = fromWhite(s.sourceColors[0]) <= fromWhite(s.sourceColors[1]);
    s.sourceColors[0] = zeroIsWhite ? kWhite : kBlack;
    s.sourceColors[1] = zeroIsWhite ? kBlack : kWhite;
  }
  s.srcTop = dib.topDown ? int64_t(ySrc) : int64_t(dib.height) - ySrc - srcH;
  s.srcH = srcH;
  s.dstH = dstH;
  s.x0 = int64_t(xDst) - dc.windowOrg.x;
  s.y0 = int64_t(yDst) - dc.windowOrg.y;
  s.iBegin = std::max<int64_t>(0, -s.x0);
  s.iEnd = std::min<int64_t>(dstW, target.width - s.x0);
  s.jBegin = std::max<int64_t>(0, -s.y0);
  s.jEnd = std::min<int64_t>(dstH, target.height - s.y0);
  if (s.iBegin >= s.iEnd || s.jBegin >= s.jEnd) return;

  const size_t columns = s.Columns();
  s.colFirst.resize(columns);
  s.colLast.resize(columns);
  for (size_t k = 0; k < columns; ++k) {
    SourceBlock(s.iBegin + int64_t(k), srcW, dstW, s.colFirst[k], s.colLast[k]);
    s.colFirst[k] += xSrc;
    s.colLast[k] += xSrc;
    if (s.colFirst[k] < 0 || s.colLast[k] >= dib.width) s.colFirst[k] = -1;
  }
  s.everyColumn = std::none_of(s.colFirst.begin(), s.colFirst.end(), [](int64_t c) { return c < 0; });

  switch (dc.stretchMode) {
    case COLORONCOLOR:
      StretchDeleting(s);
      break;
    case HALFTONE:
      StretchAveraging(s);
      break;
    default:
      StretchCombining(s, dc.stretchMode == WHITEONBLACK);
      break;
  }
}

bool Intersect(int64_t& x, int64_t& y, int64_t& width, int64_t& height, int64_t limitW, int64_t limitH,
               int64_t* shiftX = nullptr, int64_t* shiftY = nullptr) {
  int64_t left = std::max<int64_t>(x, 0), top = std::max<int64_t>(y, 0);
  int64_t right = std::min<int64_t>(x + width, limitW), bottom = std::min<int64_t>(y + height, limitH);
  if (shiftX != nullptr) *shiftX = left - x;
  if (shiftY != nullptr) *shiftY = top - y;
  x = left;
  y = top;
  width = right - left;
  height = bottom - top;
  return width > 0 && height > 0;
}

// BLACKNESS and WHITENESS: the surface's nearest colour to black or white.
bool Fill(DeviceContext& dc, int x, int y, int width, int height, DWORD rop) {
  Bitmap* target = SurfaceOf(dc);
  if (target == nullptr || (rop != BLACKNESS && rop != WHITENESS)) return false;
  int64_t left = int64_t(x) - dc.windowOrg.x, top = int64_t(y) - dc.windowOrg.y, w = width, h = height;
  if (w < 0) {
    left += w;
    w = -w;
  }
  if (h < 0) {
    top += h;
    h = -h;
  }
  if (target->stock || !Intersect(left, top, w, h, target->width, target->height)) return true;
  SurfaceFormat format(target->bitsPerPixel, dc.palette);
  uint32_t value = format.ValueOf(rop == BLACKNESS ? kBlack : kWhite);
  for (int64_t r = top; r < top + h; ++r) {
    uint8_t* row = &target->bits[size_t(r) * target->stride];
    for (int64_t c = left; c < left + w; ++c) WriteValue(row, c, target->bitsPerPixel, value);
  }
  return true;
}

// SRCCOPY between memory contexts. Monochrome and colour meet as GDI's default text and background colours
// make them: a monochrome 0 is black and 1 white; a colour becomes 1 only when it is white.
bool CopyBits(DeviceContext& dst, int x, int y, int width, int height, DeviceContext& src, int xSrc, int ySrc) {
  Bitmap* target = SurfaceOf(dst);
  Bitmap* source = SurfaceOf(src);
  if (target == nullptr || source == nullptr || width < 0 || height < 0) return false;
  int64_t sx = int64_t(xSrc) - src.windowOrg.x, sy = int64_t(ySrc) - src.windowOrg.y;
  int64_t dx = int64_t(x) - dst.windowOrg.x, dy = int64_t(y) - dst.windowOrg.y, w = width, h = height;
  int64_t shiftX, shiftY;
  if (!Intersect(sx, sy, w, h, source->width, source->height, &shiftX, &shiftY)) return true;
  dx += shiftX;
  dy += shiftY;
  if (!Intersect(dx, dy, w, h, target->width, target->height, &shiftX, &shiftY)) return true;
  sx += shiftX;
  sy += shiftY;
  if (target->stock) return true;

  SurfaceFormat from(source->bitsPerPixel, src.palette);
  SurfaceFormat to(target->bitsPerPixel, dst.palette);
  // Read the whole rectangle first: source and target may be the same bitmap.
  std::vector<uint32_t> values(size_t(w) * size_t(h));
  for (int64_t r = 0; r < h; ++r) {
    const uint8_t* row = &source->bits[size_t(sy + r) * source->stride];
    for (int64_t c = 0; c < w; ++c) {
      uint32_t v = ReadValue(row, sx + c, source->bitsPerPixel);
      if (source->bitsPerPixel == target->bitsPerPixel && source->bitsPerPixel > 8) {
        values[size_t(r * w + c)] = v;
      } else if (target->bitsPerPixel == 1 && source->bitsPerPixel != 1) {
        values[size_t(r * w + c)] = from.RgbOfValue(v) == kWhite ? 1 : 0;
      } else if (source->bitsPerPixel == 1) {
        values[size_t(r * w + c)] = target->bitsPerPixel == 1 ? v : to.ValueOf(v ? kWhite : kBlack);
      } else {
        values[size_t(r * w + c)] = to.ValueOf(from.RgbOfValue(v));
      }
    }
  }
  for (int64_t r = 0; r < h; ++r) {
    uint8_t* row = &target->bits[size_t(dy + r) * target->stride];
    for (int64_t c = 0; c < w; ++c) WriteValue(row, dx + c, target->bitsPerPixel, values[size_t(r * w + c)]);
  }
  return true;
}

// The metafile record of a StretchDIBits call: the call's parameters, then the packed DIB with exactly the
// bits of its rows.
int RecordStretchDib(DeviceContext& dc, int xDst, int yDst, int dstW, int dstH, int xSrc, int ySrc, int srcW,
                     int srcH, const BITMAPINFO* info, const DibLayout& dib, const void* bits, UINT usage,
                     DWORD rop) {
  if (bits == nullptr && dib.bitsBytes != 0) return 0;
  size_t infoBytes = dib.headerBytes + dib.colorCount * sizeof(RGBQUAD);
  const uint16_t params[11] = {uint16_t(rop), uint16_t(rop >> 16), uint16_t(usage), Word(srcH),
                               Word(srcW),    Word(ySrc),          Word(xSrc),      Word(dstH),
                               Word(dstW),    Word(yDst),          Word(xDst)};
  // The header, colour table and bits go straight into the record: a band is copied once.
  uint8_t* packed = RecordWithTailInPlace(dc, kMetaStretchDib, params, 11, infoBytes + dib.bitsBytes);
  if (packed == nullptr) return 0;
  std::memcpy(packed, info, infoBytes);
  if (dib.bitsBytes != 0) CopyIntoRecord(dc, packed + infoBytes, bits, dib.bitsBytes);
  return srcH;
}

// The metafile record of a BitBlt from a memory context: the source rectangle as a DIB, at source (0, 0) in
// it. A transfer of no width or height is recorded as GDI records it, with the whole source bitmap; it draws
// nothing when played.
BOOL RecordDibBitBlt(DeviceContext& dc, int x, int y, int width, int height, DeviceContext& src, int xSrc, int ySrc,
                     DWORD rop) {
  Bitmap* source = SurfaceOf(src);
  if (source == nullptr || rop != SRCCOPY || width < 0 || height < 0) return FALSE;
  if (source->incomplete) {
    MarkRecordingLost(dc);  // the picture would lack what the failed drawing left out
    return FALSE;
  }
  if (width == 0 || height == 0) {
    const uint16_t params[8] = {uint16_t(rop), uint16_t(rop >> 16), Word(ySrc), Word(xSrc),
                                Word(height),  Word(width),         Word(y),    Word(x)};
    uint8_t* packed =
        RecordWithTailInPlace(dc, kMetaDibBitBlt, params, 8, PackedDibBytes(*source, source->width, source->height));
    if (packed == nullptr) return FALSE;
    ExportPackedDib(*source, src.palette, 0, 0, source->width, source->height, packed);
    return TRUE;
  }
  int64_t sx = int64_t(xSrc) - src.windowOrg.x, sy = int64_t(ySrc) - src.windowOrg.y, w = width, h = height;
  int64_t shiftX, shiftY;
  // Only what lies inside the source bitmap is copied; a rectangle wholly outside it records nothing.
  if (!Intersect(sx, sy, w, h, source->width, source->height, &shiftX, &shiftY)) return TRUE;
  const uint16_t params[8] = {uint16_t(rop),         uint16_t(rop >> 16),  0, 0, Word(int(h)), Word(int(w)),
                              Word(int(y + shiftY)), Word(int(x + shiftX))};
  uint8_t* packed = RecordWithTailInPlace(dc, kMetaDibBitBlt, params, 8, PackedDibBytes(*source, int(w), int(h)));
  if (packed == nullptr) return FALSE;
  ExportPackedDib(*source, src.palette, int(sx), int(sy), int(w), int(h), packed);
  return TRUE;
}

}  // namespace

bool DescribeDib(const BITMAPINFOHEADER& header, DibLayout& out, bool* tooLarge) {
  if (header.biSize < kSmallestInfoHeader || header.biSize > kLargestInfoHeader) return false;
  if (header.biPlanes != 1 || header.biCompression != BI_RGB || header.biWidth <= 0) return false;
  int bpp = header.biBitCount;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return false;
  if (header.biHeight == INT32_MIN) return false;
  uint32_t colors = header.biClrUsed;
  if (bpp <= 8) {
    uint32_t full = 1u << bpp;
    colors = (colors == 0 || colors > full) ? full : colors;
  } else if (colors > kLargestOptionalTable) {
    return false;
  }
  // A row of at most 2^31 pixels of 32 bits: its byte count fits in 64 bits, and in 32 once under the limit.
  uint64_t stride = ((uint64_t(header.biWidth) * uint64_t(bpp) + 31) / 32) * 4;
  uint32_t rows = header.biHeight < 0 ? uint32_t(-int64_t(header.biHeight)) : uint32_t(header.biHeight);
  uint32_t bytes = 0;
  if (stride > kDibBytesLimit || !MultiplyChecked(uint32_t(stride), rows, bytes) || bytes > kDibBytesLimit) {
    if (tooLarge != nullptr) *tooLarge = true;
    return false;
  }
  out.width = header.biWidth;
  out.height = int(rows);
  out.topDown = header.biHeight < 0;
  out.bitsPerPixel = bpp;
  out.headerBytes = header.biSize;
  out.colorCount = colors;
  out.stride = size_t(stride);
  out.bitsBytes = bytes;
  return true;
}

std::vector<RGBQUAD> SurfaceColors(int bitsPerPixel, const Palette* palette) {
  std::vector<RGBQUAD> colors;
  if (palette == nullptr) palette = DefaultPalette();
  const std::vector<PALETTEENTRY>& entries = palette->entries;
  if (bitsPerPixel == 1) {
    colors = {QuadOf(kBlack), QuadOf(kWhite)};
  } else if (bitsPerPixel == 4) {
    // A 4-bit surface holds a palette of up to 16 colours as it is; the default palette, or a larger one, on
    // the 16 fixed colours of a 4-bit device.
    if (palette->stock || entries.size() > 16) {
      const std::vector<PALETTEENTRY>& base = DefaultPalette()->entries;
      for (int index : kFourBitDefaultIndices) colors.push_back(QuadOf(RgbOf(base[size_t(index)])));
    } else {
      for (const PALETTEENTRY& e : entries) colors.push_back(QuadOf(RgbOf(e)));
    }
  } else if (bitsPerPixel == 8) {
    for (size_t i = 0; i < entries.size() && i < 256; ++i) colors.push_back(QuadOf(RgbOf(entries[i])));
  }
  return colors;
}

namespace {
int PackedDibDepth(const Bitmap& bitmap) {
  return bitmap.bitsPerPixel <= 8 ? bitmap.bitsPerPixel : 24;
}
size_t PackedDibStride(int width, int bpp) {
  return ((size_t(width) * size_t(bpp) + 31) / 32) * 4;
}
size_t PackedDibTableEntries(int bpp) {
  return bpp <= 8 ? (size_t{1} << bpp) : 0;
}
}  // namespace

// Both sizes are those of a rectangle inside a bitmap that exists, so they cannot wrap.
size_t PackedDibBytes(const Bitmap& bitmap, int width, int height) {
  int bpp = PackedDibDepth(bitmap);
  return sizeof(BITMAPINFOHEADER) + PackedDibTableEntries(bpp) * sizeof(RGBQUAD) +
         PackedDibStride(width, bpp) * size_t(height);
}

void ExportPackedDib(const Bitmap& bitmap, const Palette* palette, int x, int y, int width, int height,
                     uint8_t* out) {
  int bpp = PackedDibDepth(bitmap);
  size_t tableEntries = PackedDibTableEntries(bpp);
  size_t stride = PackedDibStride(width, bpp);
  size_t bitsBytes = stride * size_t(height);
  BITMAPINFOHEADER header{};
  header.biSize = sizeof(BITMAPINFOHEADER);
  header.biWidth = width;
  header.biHeight = height;  // bottom-up
  header.biPlanes = 1;
  header.biBitCount = WORD(bpp);
  header.biCompression = BI_RGB;
  header.biSizeImage = DWORD(bitsBytes);
  std::memcpy(out, &header, sizeof header);
  SurfaceFormat format(bitmap.bitsPerPixel, palette);
  const std::vector<RGBQUAD>& colors = format.colors();
  uint8_t* table = out + sizeof header;
  // Entries the surface has no colour for stay black, as do the rows' padding bytes; the pixel writes below
  // merge into the bytes of 1- and 4-bit rows, so those start at 0 too.
  std::memset(table, 0, tableEntries * sizeof(RGBQUAD) + bitsBytes);
  for (size_t i = 0; i < tableEntries && i < colors.size(); ++i) {
    std::memcpy(table + i * sizeof(RGBQUAD), &colors[i], sizeof(RGBQUAD));
  }
  uint8_t* bits = table + tableEntries * sizeof(RGBQUAD);
  const int depth = bitmap.bitsPerPixel;
  // Rows of whole bytes are moved as bytes: indexed rows that start on a byte, 24-bit rows, and 32-bit rows
  // without their fourth bytes; other rows pixel by pixel.
  const bool indexedBytes = depth <= 8 && (size_t(x) * size_t(depth)) % 8 == 0;
  const size_t indexedRowBytes = (size_t(width) * size_t(bpp) + 7) / 8;
  const unsigned lastBits = unsigned((size_t(width) * size_t(bpp)) % 8);
  for (int r = 0; r < height; ++r) {
    const uint8_t* source = &bitmap.bits[size_t(y + r) * bitmap.stride];
    uint8_t* row = bits + size_t(height - 1 - r) * stride;
    if (indexedBytes) {
      std::memcpy(row, source + size_t(x) * size_t(depth) / 8, indexedRowBytes);
      // the pixels past the rectangle in its last byte are padding, which stays 0
      if (lastBits != 0) row[indexedRowBytes - 1] &= uint8_t(0xFFu << (8 - lastBits));
    } else if (depth == 24) {
      std::memcpy(row, source + size_t(x) * 3, size_t(width) * 3);
    } else if (depth == 32) {
      const uint8_t* from = source + size_t(x) * 4;
      for (int c = 0; c < width; ++c, from += 4, row += 3) {
        row[0] = from[0];
        row[1] = from[1];
        row[2] = from[2];
      }
    } else {
      for (int c = 0; c < width; ++c) {
        uint32_t v = ReadValue(source, x + c, depth);
        WriteValue(row, c, bpp, bpp <= 8 ? v : format.RgbOfValue(v));
      }
    }
  }
}

}  // namespace mora::platform::gdi

using namespace mora::platform::gdi;

namespace {

// The operations' own failures when their working memory runs out: no C++ exception leaves this layer. A
// recording that lost a record, or a bitmap that lost a drawing, says so, so that no picture is handed out
// without what failed.
template <typename Operation, typename Result>
Result FailingWithoutMemory(DeviceContext* context, Result failure, Operation operation) {
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    if (context != nullptr && context->kind == ObjectKind::MetafileDC) MarkRecordingLost(*context);
    if (context != nullptr && context->kind == ObjectKind::MemoryDC && context->bitmap != nullptr &&
        !context->bitmap->stock) {
      context->bitmap->incomplete = true;
    }
    return failure;
  }
}

int StretchDibBits(DeviceContext* context, int xDest, int yDest, int destWidth, int destHeight, int xSrc, int ySrc,
                   int srcWidth, int srcHeight, const void* bits, const BITMAPINFO* info, UINT usage, DWORD rop) {
  if (context == nullptr || info == nullptr || usage != DIB_RGB_COLORS) return 0;
  BITMAPINFOHEADER header;
  std::memcpy(&header, info, sizeof header);
  DibLayout dib;
  bool tooLarge = false;
  if (!DescribeDib(header, dib, &tooLarge)) {
    // A band too large for the recording must not vanish from a picture then handed out as complete.
    if (tooLarge && context->kind == ObjectKind::MetafileDC) MarkRecordingLost(*context);
    return 0;
  }
  if (context->kind == ObjectKind::MetafileDC) {
    return RecordStretchDib(*context, xDest, yDest, destWidth, destHeight, xSrc, ySrc, srcWidth, srcHeight, info, dib,
                            bits, usage, rop);
  }
  if (context->kind != ObjectKind::MemoryDC || rop != SRCCOPY || bits == nullptr) return 0;
  // Mirrored (negative) rectangles are not drawn; empty ones draw nothing.
  if (destWidth <= 0 || destHeight <= 0 || srcWidth <= 0 || srcHeight <= 0 || dib.height == 0) return 0;
  std::vector<RGBQUAD> table(dib.colorCount);
  if (!table.empty()) {
    std::memcpy(table.data(), reinterpret_cast<const uint8_t*>(info) + dib.headerBytes,
                table.size() * sizeof(RGBQUAD));
  }
  DrawDib(*context, xDest, yDest, destWidth, destHeight, xSrc, ySrc, srcWidth, srcHeight, dib, table.data(),
          static_cast<const uint8_t*>(bits));
  return srcHeight;
}

BOOL Blt(DeviceContext* target, int x, int y, int width, int height, HDC source, int xSrc, int ySrc, DWORD rop) {
  if (rop == BLACKNESS || rop == WHITENESS) {
    return target->kind == ObjectKind::MemoryDC && Fill(*target, x, y, width, height, rop) ? TRUE : FALSE;
  }
  DeviceContext* from = FindDeviceContext(source);
  if (from == nullptr || rop != SRCCOPY) return FALSE;
  if (target->kind == ObjectKind::MetafileDC)
    return RecordDibBitBlt(*target, x, y, width, height, *from, xSrc, ySrc, rop);
  if (target->kind != ObjectKind::MemoryDC) return FALSE;
  return CopyBits(*target, x, y, width, height, *from, xSrc, ySrc) ? TRUE : FALSE;
}

}  // namespace

extern "C" {

int WINAPI StretchDIBits(HDC dc, int xDest, int yDest, int destWidth, int destHeight, int xSrc, int ySrc,
                         int srcWidth, int srcHeight, const void* bits, const BITMAPINFO* info, UINT usage,
                         DWORD rop) {
  DeviceContext* context = FindDeviceContext(dc);
  return FailingWithoutMemory(context, 0, [&] {
    return StretchDibBits(context, xDest, yDest, destWidth, destHeight, xSrc, ySrc, srcWidth, srcHeight, bits, info,
                          usage, rop);
  });
}

BOOL WINAPI BitBlt(HDC dc, int x, int y, int width, int height, HDC source, int xSrc, int ySrc, DWORD rop) {
  DeviceContext* target = FindDeviceContext(dc);
  if (target == nullptr) return FALSE;
  return FailingWithoutMemory(target, BOOL{FALSE},
                              [&] { return Blt(target, x, y, width, height, source, xSrc, ySrc, rop); });
}

BOOL WINAPI PatBlt(HDC dc, int x, int y, int width, int height, DWORD rop) {
  DeviceContext* target = FindDeviceContext(dc);
  if (target == nullptr) return FALSE;
  return FailingWithoutMemory(target, BOOL{FALSE},
                              [&] { return Fill(*target, x, y, width, height, rop) ? TRUE : FALSE; });
}

// GetDIBits without the guard for its working memory.
static int GetDibBitsOf(HDC dc, HBITMAP bitmap, UINT startScan, UINT scanLines, LPVOID bits, LPBITMAPINFO info,
                        UINT usage) {
  DeviceContext* context = FindDeviceContext(dc);
  Bitmap* source = FindBitmap(bitmap);
  if (context == nullptr || source == nullptr || info == nullptr || usage != DIB_RGB_COLORS) return 0;
  BITMAPINFOHEADER& header = info->bmiHeader;
  if (header.biSize < kSmallestInfoHeader) return 0;
  if (header.biBitCount == 0) {
    // Asked for the bitmap's own format.
    header.biWidth = source->width;
    header.biHeight = source->height;
    header.biPlanes = 1;
    header.biBitCount = WORD(source->bitsPerPixel);
    header.biCompression = BI_RGB;
    header.biSizeImage = DWORD(source->stride * size_t(source->height));
    return source->height;
  }
  int bpp = header.biBitCount;
  // True colour from any bitmap; palette indices only from a bitmap of that very depth.
  if (bpp != 24 && bpp != 32 && bpp != source->bitsPerPixel) return 0;
  header.biCompression = BI_RGB;
  header.biPlanes = 1;
  DibLayout dib;
  if (!DescribeDib(header, dib)) return 0;
  header.biSizeImage = DWORD(dib.bitsBytes);
  SurfaceFormat format(source->bitsPerPixel, context->palette);
  if (bpp <= 8) {
    const std::vector<RGBQUAD>& colors = format.colors();
    for (size_t i = 0; i < (size_t{1} << bpp); ++i) {
      info->bmiColors[i] = i < colors.size() ? colors[i] : RGBQUAD{0, 0, 0, 0};
    }
  }
  uint64_t first = startScan, end = std::min<uint64_t>(uint64_t(startScan) + scanLines, uint64_t(source->height));
  end = std::min<uint64_t>(end, uint64_t(dib.height));
  if (first >= end) return 0;
  if (bits == nullptr) return int(end - first);
  uint8_t* out = static_cast<uint8_t*>(bits);
  for (uint64_t k = 0; k < end - first; ++k) {
    // Scan lines count from the bottom of a bottom-up DIB and from the top of a top-down one.
    uint64_t scan = first + k;
    size_t bitmapRow = dib.topDown ? size_t(scan) : size_t(source->height - 1 - int(scan));
    const uint8_t* row = &source->bits[bitmapRow * source->stride];
    uint8_t* target = out + size_t(k) * dib.stride;
    std::memset(target, 0, dib.stride);
    int columns = std::min(dib.width, source->width);
    for (int c = 0; c < columns; ++c) {
      uint32_t v = ReadValue(row, c, source->bitsPerPixel);
      WriteValue(target, c, bpp, bpp <= 8 ? v : format.RgbOfValue(v));
    }
  }
  return int(end - first);
}

int WINAPI GetDIBits(HDC dc, HBITMAP bitmap, UINT startScan, UINT scanLines, LPVOID bits, LPBITMAPINFO info,
                     UINT usage) {
  // Reading draws nothing: a failure leaves no bitmap incomplete.
  return FailingWithoutMemory(static_cast<DeviceContext*>(nullptr), 0,
                              [&] { return GetDibBitsOf(dc, bitmap, startScan, scanLines, bits, info, usage); });
}

}  // extern "C"
