// Pictures larger than a metafile's 32767 units in the extended import: reduced by a whole factor to block
// averages in the colours of the bitmap's table, with the units per inch that keep their physical size; the
// strict import of the same files still refuses them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/reason.h"
#include "core/status.h"
#include "host/filter_api.h"
#include "platform/portable/hooks.h"
#include "platform/win32.h"
#include "tests/support/corpus.h"
#include "tests/support/temp_file.h"
#include "tests/support/tiff_builder.h"
#include "tests/support/wmf_reader.h"

namespace mora {
namespace {

using namespace mora::test;

enum class Kind { Grey, Grey4, Bilevel, Rgb, Palette };

struct Source {
  Kind kind;
  uint32_t width, length;
  uint32_t xDpi = 300, yDpi = 300;
  bool fillOrder2 = false;
  uint16_t orientation = 1;  // 1, or 3 and 4: drawn bottom first, 3 also mirrored
};

// The palette picture's colour of index i.
uint32_t PaletteColour(uint32_t i) {
  return ((i * 37) % 256) << 16 | ((255 - i) << 8) | ((i * i) % 256);
}

// The source's value at a pixel: a grey level, a bit, an index or 0xRRGGBB. Thin lines and gradients, so
// that a block average that drops or shifts a pixel shows.
uint32_t Value(const Source& s, uint32_t x, uint32_t y) {
  switch (s.kind) {
    case Kind::Grey:
      return (x * 7 + y * 31 + x / 97) % 256;
    case Kind::Grey4:
      return (x * 5 + y * 3 + x / 11) % 16;
    case Kind::Bilevel:
      return (x % 13 == 0 || y % 5 == 0 || (x + y) % 7 == 0) ? 0 : 1;  // black lines on white
    case Kind::Palette:
      return (x / 3 + y * 11) % 256;
    case Kind::Rgb:
      return ((x * 3) % 256) << 16 | ((y * 50 + x / 200) % 256) << 8 | ((x ^ y) % 256);
  }
  return 0;
}

// The colour the file means at a stored pixel, 0xRRGGBB.
uint32_t Colour(const Source& s, uint32_t x, uint32_t y) {
  const uint32_t v = Value(s, x, y);
  switch (s.kind) {
    case Kind::Grey:
      return v * 0x010101u;
    case Kind::Grey4:
      return v * 17 * 0x010101u;  // the ramp of 16 levels
    case Kind::Bilevel:
      return v ? 0xFFFFFFu : 0;  // BlackIsZero
    case Kind::Palette:
      return PaletteColour(v);
    case Kind::Rgb:
      return v;
  }
  return 0;
}

std::vector<uint8_t> Build(const Source& s) {
  const uint32_t bits = s.kind == Kind::Bilevel ? 1 : s.kind == Kind::Grey4 ? 4 : 8;
  const uint32_t samples = s.kind == Kind::Rgb ? 3 : 1;
  const uint32_t rowBytes = RowBytes(s.width, bits * samples);
  std::vector<uint8_t> strip(size_t{rowBytes} * s.length, 0);
  for (uint32_t y = 0; y < s.length; ++y) {
    uint8_t* row = &strip[size_t{y} * rowBytes];
    for (uint32_t x = 0; x < s.width; ++x) {
      const uint32_t v = Value(s, x, y);
      if (bits == 1) {
        row[x / 8] = static_cast<uint8_t>(row[x / 8] | v << (s.fillOrder2 ? x % 8 : 7 - x % 8));
      } else if (bits == 4) {
        row[x / 2] = static_cast<uint8_t>(row[x / 2] | v << (x % 2 == 0 ? 4 : 0));
      } else if (samples == 3) {
        row[size_t{x} * 3] = static_cast<uint8_t>(v >> 16);
        row[size_t{x} * 3 + 1] = static_cast<uint8_t>(v >> 8);
        row[size_t{x} * 3 + 2] = static_cast<uint8_t>(v);
      } else {
        row[x] = static_cast<uint8_t>(v);
      }
    }
  }
  TiffBuilder tiff;
  TiffDirectory& d = tiff.Image({.width = s.width,
                                 .length = s.length,
                                 .bitsPerSample = bits,
                                 .samplesPerPixel = samples,
                                 .photometric = s.kind == Kind::Rgb       ? 2u
                                                : s.kind == Kind::Palette ? 3u
                                                                          : 1u,
                                 .strips = {strip},
                                 .xResNum = s.xDpi,
                                 .yResNum = s.yDpi});
  if (s.kind == Kind::Palette) {
    std::vector<uint32_t> map(768);
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t c = PaletteColour(i);
      map[i] = (c >> 16) * 257;
      map[256 + i] = (c >> 8 & 0xFF) * 257;
      map[512 + i] = (c & 0xFF) * 257;
    }
    d.Add(ShortEntry(TagColorMap, map));
  }
  if (s.fillOrder2) d.Add(ShortEntry(TagFillOrder, 2));
  if (s.orientation != 1) d.Add(ShortEntry(TagOrientation, s.orientation));
  d.SortByTag();
  return tiff.Build();
}

// The reduced picture a careful reader expects: blocks of factorX x factorY source pixels (fewer at the right
// and bottom edges), each channel's mean rounded to the nearest level. RGB, top row first.
std::vector<uint8_t> BlockAverages(const Source& s, uint32_t factorX, uint32_t factorY, uint32_t& width,
                                   uint32_t& length) {
  width = (s.width + factorX - 1) / factorX;
  length = (s.length + factorY - 1) / factorY;
  std::vector<uint8_t> rgb(size_t{width} * length * 3);
  for (uint32_t by = 0; by < length; ++by) {
    for (uint32_t bx = 0; bx < width; ++bx) {
      uint64_t sums[3] = {0, 0, 0}, n = 0;
      for (uint32_t y = by * factorY; y < std::min(s.length, (by + 1) * factorY); ++y) {
        for (uint32_t x = bx * factorX; x < std::min(s.width, (bx + 1) * factorX); ++x, ++n) {
          // Display pixel (x, y) in the stored picture.
          const uint32_t c =
              Colour(s, s.orientation == 3 ? s.width - 1 - x : x, s.orientation == 1 ? y : s.length - 1 - y);
          sums[0] += c >> 16;
          sums[1] += c >> 8 & 0xFF;
          sums[2] += c & 0xFF;
        }
      }
      for (int c = 0; c < 3; ++c)
        rgb[(size_t{by} * width + bx) * 3 + c] = static_cast<uint8_t>((sums[c] + n / 2) / n);
    }
  }
  return rgb;
}

struct Imported {
  uint16_t status = 0;
  RECT bounds{};
  uint32_t unitsPerInch = 0;
  HMETAFILE metafile = nullptr;  // the caller deletes it
  MoraReason reason{};
};

Imported Import(const std::vector<uint8_t>& bytes, uint8_t flags, uint16_t zoom = 1) {
  TempFile file(bytes);
  const ImportResult import = ImportFile(file.c_str(), flags, zoom);
  Imported result;
  MoraLastReason(&result.reason);
  result.status = import.status;
  if (import.status == StatusOk) {
    result.bounds = import.picture.bounds;
    result.unitsPerInch = import.picture.unitsPerInch;
    result.metafile = import.picture.metafile;
  }
  return result;
}

// The reduced bitmap as the metafile's stretch records carry it, RGB top row first, after checking that the
// records lie one under the other, each across the whole picture, and fill its height. The grey ones carry a
// grey ramp; empty when a record is not what it should be.
std::vector<uint8_t> RecordedBitmap(HMETAFILE metafile, const RECT& bounds, uint32_t width, uint32_t length) {
  const std::vector<uint8_t> bytes = MetafileBytes(metafile);
  Wmf wmf;
  std::string error;
  if (!ParseWmf(bytes.data(), bytes.size(), wmf, error)) {
    ADD_FAILURE() << error;
    return {};
  }
  std::vector<uint8_t> rgb;
  int32_t nextTop = 0;
  for (const WmfRecord& record : wmf.records) {
    if (record.function != kMetaStretchDib) continue;
    DibRecord dib;
    if (!DecodeStretchDib(record, dib)) return {};
    EXPECT_EQ(dib.xDst, 0);
    EXPECT_EQ(dib.yDst, nextTop);
    EXPECT_EQ(dib.dstWidth, bounds.right);
    EXPECT_EQ(dib.srcWidth, int32_t(width));
    EXPECT_EQ(dib.header.biWidth, int32_t(width));
    nextTop += dib.dstHeight;
    const uint32_t bytesPerPixel = dib.header.biBitCount / 8u;
    if (bytesPerPixel == 1) {
      EXPECT_EQ(dib.colors.size(), 256u);
      for (size_t i = 0; i < dib.colors.size(); ++i) EXPECT_EQ(dib.colors[i].rgbRed, i);
    }
    const size_t stride = (size_t{width} * bytesPerPixel + 3) & ~size_t{3};
    for (int32_t row = dib.header.biHeight - 1; row >= 0; --row) {  // bottom-up
      const uint8_t* p = &dib.bits[size_t(row) * stride];
      for (uint32_t x = 0; x < width; ++x, p += bytesPerPixel) {
        if (bytesPerPixel == 1) {
          rgb.insert(rgb.end(), {p[0], p[0], p[0]});
        } else {
          rgb.insert(rgb.end(), {p[2], p[1], p[0]});
        }
      }
    }
  }
  EXPECT_EQ(nextTop, bounds.bottom);
  EXPECT_EQ(rgb.size(), size_t{width} * length * 3);
  return rgb;
}

size_t FirstDifference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    if (got[i] != want[i]) return i / 3;
  }
  return got.size() == want.size() ? SIZE_MAX : std::min(got.size(), want.size()) / 3;
}

TEST(ReducedPicture, LargerThanAMetafileIsDrawnAsBlockAveragesAtItsPhysicalSize) {
  struct Case {
    const char* name;
    Source source;
    uint8_t flags;
    uint16_t zoom;
    int width, height;  // the bounds
    uint32_t unitsPerInch;
    uint32_t factorX, factorY;
    bool stretched;  // a resolution that is not square: the records are checked, not the played picture
  };
  const uint8_t x = PrefExtendedImport;
  const Case kCases[] = {
      {"grey 40000 x 3", {Kind::Grey, 40000, 3}, x, 1, 20000, 2, 150, 2, 2, false},
      {"bilevel 33000 x 40", {Kind::Bilevel, 33000, 40}, x, 1, 16500, 20, 150, 2, 2, false},
      {"4-bit grey 33001 x 3", {Kind::Grey4, 33001, 3}, x, 1, 16501, 2, 150, 2, 2, false},
      {"bilevel, FillOrder 2", {Kind::Bilevel, 33000, 40, 300, 300, true}, x, 1, 16500, 20, 150, 2, 2, false},
      {"RGB 35001 x 5 at 200 dpi", {Kind::Rgb, 35001, 5, 200, 200}, x, 1, 17501, 3, 100, 2, 2, false},
      {"palette 34000 x 4 at 72 dpi", {Kind::Palette, 34000, 4, 72, 72}, x, 1, 17000, 2, 36, 2, 2, false},
      // A resolution of 0 or 1 dot per inch is none: the units per inch stay what the file says.
      {"grey at 1 dpi", {Kind::Grey, 40000, 3, 1, 1}, x, 1, 20000, 2, 1, 2, 2, false},
      {"grey at 0 dpi", {Kind::Grey, 40000, 3, 0, 0}, x, 1, 20000, 2, 0, 2, 2, false},
      {"tall grey 4 x 70000", {Kind::Grey, 4, 70000}, x, 1, 2, 23334, 100, 3, 3, false},
      // Drawn bottom first: the strip is read bottom first, as the reduction takes its bands top first.
      {"RGB 35001 x 5, orientation 3", {Kind::Rgb, 35001, 5, 200, 200, false, 3}, x, 1, 17501, 3, 100, 2, 2, false},
      {"tall grey 4 x 70000, orientation 4",
       {Kind::Grey, 4, 70000, 300, 300, false, 4},
       x,
       1,
       2,
       23334,
       100,
       3,
       3,
       false},
      // 12000 pixels at 100 dpi are 36000 units at 300: the columns are only stretched less, none averaged.
      {"100 x 300 dpi", {Kind::Grey, 12000, 4, 100, 300}, x, 1, 18000, 2, 150, 1, 2, true},
      // 10 rows at 98 dpi are 21 at 204: halved to 11, which the 10 rows stretch to.
      {"fax 204 x 98 dpi", {Kind::Bilevel, 40000, 10, 204, 98}, x, 1, 20000, 11, 102, 2, 1, true},
      // The device-scaled picture (38400 x 3 device pixels) fails; the direct retry reduces.
      {"device-scaled, zoom 3", {Kind::Grey, 40000, 3}, x | PrefScaleToDevice, 3, 20000, 2, 150, 2, 2, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = Build(c.source);
    Imported got = Import(bytes, c.flags, c.zoom);
    ASSERT_EQ(got.status, StatusOk) << got.reason.refusal.message;
    EXPECT_EQ(got.bounds.right, c.width);
    EXPECT_EQ(got.bounds.bottom, c.height);
    EXPECT_EQ(got.unitsPerInch, c.unitsPerInch);
    ASSERT_GE(got.reason.warningCount, 1u);
    EXPECT_EQ(got.reason.warnings[0].code, WarningPictureReduced) << got.reason.warnings[0].message;

    uint32_t width = 0, length = 0;
    const std::vector<uint8_t> want = BlockAverages(c.source, c.factorX, c.factorY, width, length);
    const std::vector<uint8_t> recorded = RecordedBitmap(got.metafile, got.bounds, width, length);
    EXPECT_EQ(FirstDifference(recorded, want), SIZE_MAX);
    if (!c.stretched) {
      EXPECT_EQ(FirstDifference(PlayToRgb(got.metafile, c.width, c.height), want), SIZE_MAX);
    }
    DeleteMetaFile(got.metafile);

    // What a host that sets only the classic bits gets: the refusal it always got (after the direct retry, in
    // the device-scaled mode), unless the picture fits at the image's own pixels; an orientation other than 1
    // is refused before the size is looked at.
    Imported strict = Import(bytes, static_cast<uint8_t>(c.flags & ~PrefExtendedImport), c.zoom);
    if (c.source.orientation != 1) {
      EXPECT_EQ(strict.status, StatusBadFile);
      EXPECT_EQ(strict.reason.refusal.code, ReasonOrientation);
    } else if (c.source.width > 32767 || c.source.length > 32767) {
      EXPECT_EQ(strict.status, StatusUnsupportedFormat);
      EXPECT_EQ(strict.reason.refusal.code, ReasonPictureTooLarge);
    } else {
      EXPECT_EQ(strict.status, StatusOk);
      EXPECT_EQ(strict.bounds.right, int(c.source.width));
    }
    if (strict.status == StatusOk) DeleteMetaFile(strict.metafile);
  }
}

TEST(ReducedPicture, ThatNoSumsCanHoldIsRefused) {
  // 4294967280 x 1048576 pixels: each reduced pixel would average 131076 x 131076 of them.
  TiffBuilder tiff;
  tiff.Image({.width = 0xFFFFFFF0u, .length = 1u << 20, .strips = {{0}}});
  Imported got = Import(tiff.Build(), PrefExtendedImport);
  EXPECT_EQ(got.status, StatusUnsupportedFormat);
  EXPECT_EQ(got.reason.refusal.code, ReasonReductionTooLarge) << got.reason.refusal.message;
  EXPECT_EQ(got.reason.refusal.values[2], 131076u);
}

TEST(ReducedPicture, EveryAllocationThatFailsEndsTheImportWithoutALeak) {
  const std::vector<uint8_t> bytes = Build({Kind::Grey, 40000, 3});
  platform::ClearFailures();
  Imported whole = Import(bytes, PrefExtendedImport);
  ASSERT_EQ(whole.status, StatusOk);
  DeleteMetaFile(whole.metafile);
  const unsigned calls = platform::CallCount(platform::FailPoint::HeapAlloc);
  bool reductionRefused = false;
  for (unsigned n = 1; n <= calls; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    platform::ClearFailures();
    platform::FailNth(platform::FailPoint::HeapAlloc, n);
    const platform::LiveCounts before = platform::GetLiveCounts();
    Imported got = Import(bytes, PrefExtendedImport);
    if (got.status == StatusOk) DeleteMetaFile(got.metafile);
    EXPECT_NE(got.status, StatusFault);
    reductionRefused = reductionRefused || got.reason.refusal.code == ReasonNoReductionMemory;
    const platform::LiveCounts after = platform::GetLiveCounts();
    EXPECT_EQ(after.heapBlocks, before.heapBlocks);
    EXPECT_EQ(after.gdiObjects, before.gdiObjects);
  }
  platform::ClearFailures();
  EXPECT_TRUE(reductionRefused);
}

}  // namespace
}  // namespace mora
