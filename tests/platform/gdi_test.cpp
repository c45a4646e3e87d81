// Graphics objects and raster operations of the portable platform layer: device contexts and their
// capabilities, bitmaps, palettes, selection and deletion, failure injection; StretchDIBits into memory
// bitmaps (stretch modes, colour conversion, source rectangles, clipping), BitBlt, PatBlt and GetDIBits.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/portable/hooks.h"
#include "platform/win32.h"
#include "tests/support/wmf_reader.h"

namespace mora::test {
namespace {

using platform::FailPoint;

constexpr uint32_t kBlack = 0x000000, kWhite = 0xFFFFFF;
const std::vector<RGBQUAD> kBlackWhite = {Quad(0, 0, 0), Quad(255, 255, 255)};

HPALETTE StockPalette() {
  return static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE));
}

// The depth GetDIBits reports for a bitmap.
int DepthOf(HDC dc, HBITMAP bitmap) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  if (GetDIBits(dc, bitmap, 0, 0, nullptr, &info, DIB_RGB_COLORS) == 0) return 0;
  return info.bmiHeader.biBitCount;
}

// A memory context drawing on a bitmap of the given depth (1 through CreateBitmap, else compatible with a
// reference device of that depth), with an optional palette selected.
class Surface {
 public:
  Surface(int depth, int width, int height, HPALETTE palette = nullptr) : width_(width), height_(height) {
    screen_ = MoraCreateReferenceDC(96, 96, 1, depth);
    dc_ = CreateCompatibleDC(screen_);
    bitmap_ =
        depth == 1 ? CreateBitmap(width, height, 1, 1, nullptr) : CreateCompatibleBitmap(screen_, width, height);
    previous_ = SelectObject(dc_, bitmap_);
    if (palette != nullptr) SelectPalette(dc_, palette, TRUE);
  }
  ~Surface() {
    SelectPalette(dc_, StockPalette(), TRUE);
    SelectObject(dc_, previous_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
    DeleteDC(screen_);
  }
  HDC dc() const { return dc_; }
  HBITMAP bitmap() const { return bitmap_; }

  int Draw(const TestDib& dib, int x, int y, int w, int h, int xSrc, int ySrc, int srcW, int srcH) {
    return StretchDIBits(dc_, x, y, w, h, xSrc, ySrc, srcW, srcH, dib.bits.data(), dib.info(), DIB_RGB_COLORS,
                         SRCCOPY);
  }
  int Draw(const TestDib& dib, int x = 0, int y = 0) {
    return Draw(dib, x, y, dib.width, dib.rows, 0, 0, dib.width, dib.rows);
  }

  // The bitmap as 0xRRGGBB values, top row first, read as a DIB of 24 or 32 bits.
  std::vector<uint32_t> Read(int bits = 24) const {
    BITMAPINFO info{};
    info.bmiHeader =
        BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), width_, -height_, 1, WORD(bits), BI_RGB, 0, 0, 0, 0, 0};
    size_t stride = ((size_t(width_) * size_t(bits) + 31) / 32) * 4;
    std::vector<uint8_t> raw(stride * size_t(height_), 0xAA);
    EXPECT_EQ(GetDIBits(dc_, bitmap_, 0, UINT(height_), raw.data(), &info, DIB_RGB_COLORS), height_);
    std::vector<uint32_t> pixels;
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        const uint8_t* p = &raw[stride * size_t(y) + size_t(x) * size_t(bits / 8)];
        pixels.push_back(p[0] | (p[1] << 8) | (uint32_t(p[2]) << 16));
        if (bits == 32) {
          EXPECT_EQ(p[3], 0);
        }
      }
    }
    return pixels;
  }

 private:
  int width_, height_;
  HDC screen_ = nullptr, dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ previous_ = nullptr;
};

class Gdi : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ClearFailures();
    before_ = platform::GetLiveCounts();
  }
  void TearDown() override { platform::ClearFailures(); }
  platform::LiveCounts before_{};
};

TEST_F(Gdi, ContextsAnswerTheirDevicesCapabilities) {
  HDC printer = MoraCreateReferenceDC(300, 600, 1, 1);
  HDC memory = CreateCompatibleDC(printer);
  HDC screen = CreateCompatibleDC(nullptr);
  HDC meta = CreateMetaFileA(nullptr);
  struct Case {
    HDC dc;
    int dpiX, dpiY, planes, bits;
    DWORD type;
  };
  const Case kCases[] = {{printer, 300, 600, 1, 1, OBJ_DC},
                         {memory, 300, 600, 1, 1, OBJ_MEMDC},
                         {screen, 96, 96, 1, 32, OBJ_DC},
                         {meta, 96, 96, 1, 32, OBJ_METADC}};
  for (const Case& c : kCases) {
    EXPECT_EQ(GetDeviceCaps(c.dc, LOGPIXELSX), c.dpiX);
    EXPECT_EQ(GetDeviceCaps(c.dc, LOGPIXELSY), c.dpiY);
    EXPECT_EQ(GetDeviceCaps(c.dc, PLANES), c.planes);
    EXPECT_EQ(GetDeviceCaps(c.dc, BITSPIXEL), c.bits);
    EXPECT_EQ(GetObjectType(c.dc), c.type);
  }
  EXPECT_EQ(platform::GetLiveCounts().deviceContexts, before_.deviceContexts + 4);
  EXPECT_TRUE(DeleteDC(meta));
  EXPECT_TRUE(DeleteDC(screen));
  EXPECT_TRUE(DeleteDC(memory));
  EXPECT_TRUE(DeleteDC(printer));
  // Deleted handles are refused, not followed.
  EXPECT_FALSE(DeleteDC(printer));
  EXPECT_EQ(GetDeviceCaps(printer, LOGPIXELSX), 0);
  EXPECT_EQ(GetObjectType(printer), 0u);
  EXPECT_EQ(CreateCompatibleDC(printer), nullptr);
}

TEST_F(Gdi, MemoryContextStartsMonochromeWithBlackOnWhiteAndTheDefaultPalette) {
  HDC screen = MoraCreateReferenceDC(96, 96, 1, 24);
  HDC memory = CreateCompatibleDC(screen);
  EXPECT_EQ(GetStretchBltMode(memory), BLACKONWHITE);
  EXPECT_EQ(SetStretchBltMode(memory, COLORONCOLOR), BLACKONWHITE);
  EXPECT_EQ(SetStretchBltMode(memory, 7), 0);  // not a mode
  EXPECT_EQ(GetStretchBltMode(memory), COLORONCOLOR);

  // A fresh memory context makes monochrome bitmaps; one holding a colour bitmap makes colour ones.
  HBITMAP mono = CreateCompatibleBitmap(memory, 4, 4);
  EXPECT_EQ(DepthOf(memory, mono), 1);
  HBITMAP colour = CreateCompatibleBitmap(screen, 4, 4);
  HGDIOBJ initial = SelectObject(memory, colour);
  ASSERT_NE(initial, nullptr);
  EXPECT_EQ(DepthOf(memory, static_cast<HBITMAP>(initial)), 1);
  HBITMAP second = CreateCompatibleBitmap(memory, 4, 4);
  EXPECT_EQ(DepthOf(memory, second), 24);
  EXPECT_EQ(SelectObject(memory, initial), colour);

  HPALETTE palette = MakePalette({{1, 2, 3, 0}});
  EXPECT_EQ(SelectPalette(memory, palette, TRUE), StockPalette());
  EXPECT_EQ(RealizePalette(memory), 1u);
  EXPECT_EQ(SelectPalette(memory, StockPalette(), TRUE), palette);
  EXPECT_EQ(GetObjectType(StockPalette()), DWORD(OBJ_PAL));
  EXPECT_TRUE(DeleteObject(StockPalette()));  // harmless, and the stock palette stays
  EXPECT_EQ(GetObjectType(StockPalette()), DWORD(OBJ_PAL));
  EXPECT_EQ(GetStockObject(0), nullptr);

  for (HGDIOBJ object : {HGDIOBJ(mono), HGDIOBJ(colour), HGDIOBJ(second), HGDIOBJ(palette)}) {
    EXPECT_TRUE(DeleteObject(object));
  }
  DeleteDC(memory);
  DeleteDC(screen);
}

TEST_F(Gdi, CompatibleBitmapsTakeTheDevicesDepth) {
  struct Case {
    int planes, bits, depth;
  };
  const Case kCases[] = {{1, 1, 1}, {1, 4, 4}, {4, 1, 4}, {1, 8, 8}, {1, 16, 16}, {1, 24, 24}, {1, 32, 32}};
  for (const Case& c : kCases) {
    HDC device = MoraCreateReferenceDC(96, 96, c.planes, c.bits);
    HBITMAP bitmap = CreateCompatibleBitmap(device, 5, 3);
    EXPECT_EQ(DepthOf(device, bitmap), c.depth) << c.planes << " x " << c.bits;
    DeleteObject(bitmap);
    DeleteDC(device);
  }
}

TEST_F(Gdi, ZeroSizedBitmapsAreOneMonochromePixel) {
  HDC device = MoraCreateReferenceDC(96, 96, 1, 32);
  const HBITMAP kMade[] = {CreateBitmap(0, 5, 1, 1, nullptr), CreateBitmap(5, 0, 1, 1, nullptr),
                           CreateCompatibleBitmap(device, 0, 5), CreateCompatibleBitmap(device, 5, 0)};
  for (HBITMAP bitmap : kMade) {
    ASSERT_NE(bitmap, nullptr);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    GetDIBits(device, bitmap, 0, 0, nullptr, &info, DIB_RGB_COLORS);
    EXPECT_EQ(info.bmiHeader.biWidth, 1);
    EXPECT_EQ(info.bmiHeader.biHeight, 1);
    EXPECT_EQ(info.bmiHeader.biBitCount, 1);
    EXPECT_TRUE(DeleteObject(bitmap));
  }
  EXPECT_EQ(CreateBitmap(-1, 5, 1, 1, nullptr), nullptr);
  EXPECT_EQ(CreateCompatibleBitmap(device, 5, -1), nullptr);
  EXPECT_EQ(CreateBitmap(4, 4, 1, 3, nullptr), nullptr);
  EXPECT_EQ(CreateBitmap(70000, 70000, 1, 32, nullptr), nullptr);  // beyond any picture
  DeleteDC(device);
}

TEST_F(Gdi, ABitmapIsHeldByOneCompatibleContextAtATime) {
  HDC screen = MoraCreateReferenceDC(96, 96, 1, 8);
  HDC other = MoraCreateReferenceDC(96, 96, 1, 24);
  HDC a = CreateCompatibleDC(screen);
  HDC b = CreateCompatibleDC(screen);
  HDC c = CreateCompatibleDC(other);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, 2, 2);
  HGDIOBJ initialA = SelectObject(a, bitmap);
  EXPECT_NE(initialA, nullptr);
  EXPECT_EQ(SelectObject(b, bitmap), nullptr);  // already held by a
  EXPECT_EQ(SelectObject(a, initialA), bitmap);
  EXPECT_EQ(SelectObject(c, bitmap), nullptr);  // an 8-bit bitmap on a 24-bit device
  HPALETTE palette = MakePalette({{1, 2, 3, 0}});
  EXPECT_EQ(SelectObject(a, palette), nullptr);  // palettes go through SelectPalette
  HDC meta = CreateMetaFileA(nullptr);
  EXPECT_EQ(SelectObject(meta, bitmap), nullptr);
  DeleteDC(meta);
  DeleteObject(palette);
  DeleteObject(bitmap);
  for (HDC dc : {a, b, c, screen, other}) DeleteDC(dc);
}

TEST_F(Gdi, DeletingASelectedObjectWaitsForItsContext) {
  HDC screen = MoraCreateReferenceDC(96, 96, 1, 24);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, 2, 2);
  HPALETTE palette = MakePalette({{1, 2, 3, 0}});
  HGDIOBJ initial = SelectObject(memory, bitmap);
  SelectPalette(memory, palette, TRUE);
  size_t live = platform::GetLiveCounts().gdiObjects;

  EXPECT_TRUE(DeleteObject(bitmap));
  EXPECT_TRUE(DeleteObject(palette));
  // Both stay usable by the context that holds them.
  EXPECT_EQ(GetObjectType(bitmap), DWORD(OBJ_BITMAP));
  EXPECT_EQ(platform::GetLiveCounts().gdiObjects, live);
  EXPECT_TRUE(PatBlt(memory, 0, 0, 2, 2, WHITENESS));

  EXPECT_EQ(SelectObject(memory, initial), bitmap);  // let go: freed now
  EXPECT_EQ(GetObjectType(bitmap), 0u);
  EXPECT_EQ(platform::GetLiveCounts().gdiObjects, live - 1);
  DeleteDC(memory);  // lets go of the palette
  EXPECT_EQ(GetObjectType(palette), 0u);
  EXPECT_FALSE(DeleteObject(palette));
  DeleteDC(screen);
}

TEST_F(Gdi, InjectedFailuresReturnNull) {
  HDC screen = MoraCreateReferenceDC(96, 96, 1, 24);
  LOGPALETTE one{0x300, 1, {{1, 2, 3, 0}}};
  struct Case {
    FailPoint point;
    std::function<void*()> call;
  };
  const Case kCases[] = {
      {FailPoint::CreateCompatibleDC, [&] { return static_cast<void*>(CreateCompatibleDC(screen)); }},
      {FailPoint::CreateBitmap, [&] { return static_cast<void*>(CreateBitmap(8, 8, 1, 1, nullptr)); }},
      {FailPoint::CreateCompatibleBitmap, [&] { return static_cast<void*>(CreateCompatibleBitmap(screen, 8, 8)); }},
      {FailPoint::CreatePalette, [&] { return static_cast<void*>(CreatePalette(&one)); }},
      {FailPoint::CreateMetaFile, [&] { return static_cast<void*>(CreateMetaFileA(nullptr)); }},
  };
  for (const Case& c : kCases) {
    platform::LiveCounts before = platform::GetLiveCounts();
    platform::FailNth(c.point, 2);
    void* first = c.call();
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(c.call(), nullptr) << "point " << int(c.point);
    EXPECT_EQ(platform::CallCount(c.point), 2u);
    if (GetObjectType(first) == OBJ_MEMDC || GetObjectType(first) == OBJ_METADC) {
      DeleteDC(static_cast<HDC>(first));
    } else {
      DeleteObject(first);
    }
    platform::LiveCounts after = platform::GetLiveCounts();
    EXPECT_EQ(after.gdiObjects, before.gdiObjects);
    EXPECT_EQ(after.deviceContexts, before.deviceContexts);
    platform::ClearFailures();
  }
  DeleteDC(screen);
}

// Shrinking a 1-bit DIB of 4 x 4 to 2 x 2: each destination pixel stands for a 2 x 2 block.
TEST_F(Gdi, StretchModesDecideWhatShrinkingKeeps) {
  // Black at (1, 0) in the top-left block and at (2, 3) in the bottom-right one; white elsewhere.
  TestDib dib =
      MakeDib(4, 4, 1, kBlackWhite, [](int x, int y) { return (x == 1 && y == 0) || (x == 2 && y == 3) ? 0u : 1u; });
  struct Case {
    int mode;
    std::vector<uint32_t> pixels;
  };
  const Case kCases[] = {
      // COLORONCOLOR keeps each block's last column and its top row: (1, 0), (3, 0), (1, 2), (3, 2).
      {COLORONCOLOR, {kBlack, kWhite, kWhite, kWhite}},
      {BLACKONWHITE, {kBlack, kWhite, kWhite, kBlack}},
      {WHITEONBLACK, {kWhite, kWhite, kWhite, kWhite}},
  };
  for (int depth : {1, 24}) {
    for (const Case& c : kCases) {
      Surface surface(depth, 2, 2);
      SetStretchBltMode(surface.dc(), c.mode);
      EXPECT_EQ(surface.Draw(dib, 0, 0, 2, 2, 0, 0, 4, 4), 4);
      EXPECT_EQ(surface.Read(), c.pixels) << "mode " << c.mode << ", " << depth << " bits";
    }
  }
  // HALFTONE averages the block: one black pixel of four in a 2 x 1 shrink of grey levels.
  TestDib greys = MakeDib(2, 1, 24, {}, [](int x, int) { return x == 0 ? 0x000000u : 0xFEFEFEu; });
  Surface surface(24, 1, 1);
  SetStretchBltMode(surface.dc(), HALFTONE);
  surface.Draw(greys, 0, 0, 1, 1, 0, 0, 2, 1);
  EXPECT_EQ(surface.Read(), std::vector<uint32_t>{0x7F7F7F});
}

// Spans that do not divide: pixel centres are matched, a tie going to the lower pixel.
TEST_F(Gdi, UnevenStretchesMatchPixelCentres) {
  struct Case {
    int from, to;
    std::vector<uint32_t> picked;  // source pixel numbers, from 1
  };
  const Case kCases[] = {{7, 3, {2, 5, 7}},
                         {7, 2, {4, 7}},
                         {5, 3, {2, 3, 5}},
                         {9, 4, {2, 5, 7, 9}},
                         {3, 7, {1, 1, 2, 2, 2, 3, 3}},
                         {2, 5, {1, 1, 1, 2, 2}},
                         {4, 9, {1, 1, 2, 2, 2, 3, 3, 4, 4}},
                         {3, 8, {1, 1, 1, 2, 2, 3, 3, 3}}};
  for (const Case& c : kCases) {
    TestDib dib = MakeDib(c.from, 1, 24, {}, [](int x, int) { return uint32_t(x + 1); });
    Surface surface(32, c.to, 1);
    SetStretchBltMode(surface.dc(), COLORONCOLOR);
    surface.Draw(dib, 0, 0, c.to, 1, 0, 0, c.from, 1);
    EXPECT_EQ(surface.Read(32), c.picked) << c.from << " to " << c.to;
  }
}

// A two-colour DIB drawn on a monochrome bitmap: the colour nearer to white becomes white.
TEST_F(Gdi, TwoColourDibsKeepTheirPatternOnMonochrome) {
  struct Case {
    RGBQUAD zero, one;
    uint32_t zeroBecomes;
  };
  const Case kCases[] = {
      {Quad(20, 20, 120), Quad(250, 250, 200), kBlack}, {Quad(255, 255, 255), Quad(0, 0, 0), kWhite},
      {Quad(10, 10, 10), Quad(20, 20, 20), kBlack},     {Quad(250, 250, 250), Quad(200, 200, 200), kWhite},
      {Quad(0, 0, 0), Quad(127, 127, 127), kBlack},     {Quad(255, 255, 255), Quad(255, 255, 255), kWhite}};
  for (const Case& c : kCases) {
    TestDib dib = MakeDib(2, 1, 1, {c.zero, c.one}, [](int x, int) { return uint32_t(x); });
    Surface surface(1, 2, 1);
    surface.Draw(dib);
    EXPECT_EQ(surface.Read(), (std::vector<uint32_t>{c.zeroBecomes, c.zeroBecomes ^ kWhite}))
        << int(c.zero.rgbRed) << " and " << int(c.one.rgbRed);
  }
}

TEST_F(Gdi, EnlargingRepeatsPixelsInEveryMode) {
  TestDib dib = MakeDib(2, 1, 24, {}, [](int x, int) { return x == 0 ? 0x102030u : 0x405060u; });
  for (int mode : {COLORONCOLOR, BLACKONWHITE, WHITEONBLACK}) {
    Surface surface(32, 6, 2);
    SetStretchBltMode(surface.dc(), mode);
    surface.Draw(dib, 0, 0, 6, 2, 0, 0, 2, 1);
    std::vector<uint32_t> row = {0x102030, 0x102030, 0x102030, 0x405060, 0x405060, 0x405060};
    std::vector<uint32_t> both = row;
    both.insert(both.end(), row.begin(), row.end());
    EXPECT_EQ(surface.Read(32), both) << "mode " << mode;
  }
}

// An enlargement makes each block of repeated destination rows once and copies it down: the copies must be the
// rows a stretch of that one source row gives, and must leave alone every pixel outside the destination, even
// those sharing a byte with it on 1- and 4-bit bitmaps.
TEST_F(Gdi, EnlargedRowsEqualOneRowStretchesAndLeaveTheirNeighboursAlone) {
  constexpr int kWidth = 21, kHeight = 14;
  // Every background row differs from the one above, so a copy that reaches past the destination shows.
  TestDib background = MakeDib(kWidth, kHeight, 24, {}, [](int x, int y) {
    return ((x * 37 + y * 91) & 1) ? 0xFFFFFFu : uint32_t(0x010203 * (x + 7 * y + 1));
  });
  TestDib picture = MakeDib(
      5, 3, 24, {},
      [](int x, int y) { return (x + y) % 2 ? 0xFFFFFFu : uint32_t(0x203040 + 0x0B0907 * (x + 5 * y)); }, true);
  struct Case {
    int x, y, w, h;
  };
  // Byte-aligned and not, and one clipped by the bitmap's right and bottom edges.
  const Case kCases[] = {{0, 0, 16, 12}, {3, 1, 9, 9}, {5, 2, 10, 7}, {9, 4, 17, 15}};
  for (int depth : {1, 4, 8, 16, 24, 32}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << depth << " bits, " << c.w << "x" << c.h << " at " << c.x << "," << c.y);
      Surface whole(depth, kWidth, kHeight), byRows(depth, kWidth, kHeight);
      for (Surface* s : {&whole, &byRows}) {
        SetStretchBltMode(s->dc(), COLORONCOLOR);
        s->Draw(background);
      }
      whole.Draw(picture, c.x, c.y, c.w, c.h, 0, 0, picture.width, picture.rows);
      for (int j = 0; j < c.h; ++j) {
        const int sourceRow = ((2 * j + 1) * picture.rows - 1) / (2 * c.h);  // the row whose centre it holds
        byRows.Draw(picture, c.x, c.y + j, c.w, 1, 0, sourceRow, picture.width, 1);
      }
      EXPECT_EQ(whole.Read(32), byRows.Read(32));
    }
  }
}

TEST_F(Gdi, ColoursBecomeWhatTheBitmapCanHold) {
  const uint32_t kColours[] = {0x000000, 0xFFFFFF, 0x808080, 0x7F7F80, 0xC81E1E, 0x1010F0, 0xFFFF00, 0x123456};
  TestDib dib = MakeDib(8, 1, 24, {}, [&](int x, int) { return kColours[x]; });
  HPALETTE palette = MakePalette({{0, 0, 0, 0}, {255, 255, 255, 0}, {200, 30, 30, 0}, {0, 0, 255, 0}});
  HPALETTE large = MakePalette(std::vector<PALETTEENTRY>(17, PALETTEENTRY{200, 30, 30, 0}));
  struct Case {
    const char* name;
    int depth;
    HPALETTE palette;
    std::vector<uint32_t> expected;
  };
  const Case kCases[] = {
      // Monochrome: white exactly when red + green + blue exceed 382.
      {"1 bit", 1, nullptr, {kBlack, kWhite, kWhite, kBlack, kBlack, kBlack, kWhite, kBlack}},
      // The nearest entry of the selected palette.
      // The greys and yellow lie nearer the palette's red (200, 30, 30) than its black or white.
      {"8 bits, own palette",
       8,
       palette,
       {kBlack, kWhite, 0xC81E1E, 0xC81E1E, 0xC81E1E, 0x0000FF, 0xC81E1E, 0x000000}},
      {"4 bits, own palette",
       4,
       palette,
       {kBlack, kWhite, 0xC81E1E, 0xC81E1E, 0xC81E1E, 0x0000FF, 0xC81E1E, 0x000000}},
      // Without one, the default palette's 20 colours; a 4-bit surface has the 16 of a 4-bit device.
      {"8 bits, default palette",
       8,
       nullptr,
       {kBlack, kWhite, 0x808080, 0x808080, 0xFF0000, 0x0000FF, 0xFFFF00, 0x000080}},
      {"4 bits, default palette",
       4,
       nullptr,
       {kBlack, kWhite, 0x808080, 0x808080, 0xFF0000, 0x0000FF, 0xFFFF00, 0x000080}},
      // More colours than 4 bits index: the device's 16 fixed colours, as with the default palette.
      {"4 bits, 17-colour palette",
       4,
       large,
       {kBlack, kWhite, 0x808080, 0x808080, 0xFF0000, 0x0000FF, 0xFFFF00, 0x000080}},
      {"16 bits", 16, nullptr, {kBlack, kWhite, 0x848484, 0x7B7B84, 0xCE1818, 0x1010F7, 0xFFFF00, 0x103152}},
      {"24 bits", 24, nullptr, {kColours, kColours + 8}},
      {"32 bits", 32, nullptr, {kColours, kColours + 8}},
  };
  for (const Case& c : kCases) {
    Surface surface(c.depth, 8, 1, c.palette);
    SetStretchBltMode(surface.dc(), COLORONCOLOR);
    surface.Draw(dib);
    EXPECT_EQ(surface.Read(24), c.expected) << c.name;
    EXPECT_EQ(surface.Read(32), c.expected) << c.name;
  }
  DeleteObject(palette);
  DeleteObject(large);
}

TEST_F(Gdi, IndexedDibsDrawTheirColourTables) {
  std::vector<RGBQUAD> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(Quad(uint8_t(i * 17), 0, uint8_t(255 - i * 17)));
  std::vector<RGBQUAD> three = {Quad(9, 9, 9), Quad(200, 100, 0), Quad(0, 100, 200)};  // biClrUsed 3
  struct Case {
    int bits;
    std::vector<RGBQUAD> colors;
    bool topDown;
  };
  const Case kCases[] = {{1, kBlackWhite, false}, {4, sixteen, true}, {8, three, false}};
  for (const Case& c : kCases) {
    auto pixel = [&](int x, int y) { return uint32_t((x * 5 + y) % c.colors.size()); };
    TestDib dib = MakeDib(11, 3, c.bits, c.colors, pixel, c.topDown);
    Surface surface(24, 11, 3);
    surface.Draw(dib);
    std::vector<uint32_t> expected;
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 11; ++x) {
        const RGBQUAD& q = c.colors[pixel(x, y)];
        expected.push_back((uint32_t(q.rgbRed) << 16) | (q.rgbGreen << 8) | q.rgbBlue);
      }
    }
    EXPECT_EQ(surface.Read(), expected) << c.bits << " bits";
  }
}

TEST_F(Gdi, SourceRectangleCountsFromTheBottomOfABottomUpDib) {
  // Rows from the top: 0 red, 1 green, 2 blue, 3 white.
  constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF;
  const uint32_t kRows[] = {kRed, kGreen, kBlue, kWhite};
  struct Case {
    int ySrc, srcHeight;
    std::vector<uint32_t> bottomUp, topDown;  // the two destination rows
  };
  const Case kCases[] = {{0, 2, {kBlue, kWhite}, {kRed, kGreen}},
                         {1, 1, {kBlue, kBlue}, {kGreen, kGreen}},
                         {2, 2, {kRed, kGreen}, {kBlue, kWhite}}};
  for (const Case& c : kCases) {
    for (bool topDown : {false, true}) {
      TestDib dib = MakeDib(
          1, 4, 24, {}, [&](int, int y) { return kRows[y]; }, topDown);
      Surface surface(24, 1, 2);
      surface.Draw(dib, 0, 0, 1, 2, 0, c.ySrc, 1, c.srcHeight);
      EXPECT_EQ(surface.Read(), topDown ? c.topDown : c.bottomUp)
          << "y " << c.ySrc << (topDown ? ", top-down" : ", bottom-up");
    }
  }
}

TEST_F(Gdi, DrawingIsClippedToTheBitmapAndTheSource) {
  TestDib dib = MakeDib(4, 4, 24, {}, [](int x, int y) { return uint32_t(0x010101 * (x + 4 * y + 1)); });
  Surface surface(24, 3, 3);
  PatBlt(surface.dc(), 0, 0, 3, 3, WHITENESS);
  SetWindowOrgEx(surface.dc(), 2, 1, nullptr);  // logical (2, 1) is the bitmap's (0, 0)
  // Destination (0, 0) to (3, 3) logical: device (-2, -1) to (1, 2); the source rectangle reaches past the
  // DIB's right edge at column 4.
  surface.Draw(dib, 0, 0, 4, 4, 1, 0, 4, 4);
  // Bitmap column 0 shows source column 3; column 1 would need the missing column 4; column 2 lies past the
  // destination rectangle.
  std::vector<uint32_t> expected = {0x080808, kWhite, kWhite, 0x0C0C0C, kWhite, kWhite, 0x101010, kWhite, kWhite};
  EXPECT_EQ(surface.Read(), expected);
  EXPECT_EQ(surface.Draw(dib, 0, 0, -4, 4, 0, 0, 4, 4), 0);  // mirrored: not drawn
  TestDib empty = MakeDib(4, 0, 24, {}, [](int, int) { return 0u; });
  EXPECT_EQ(surface.Draw(empty), 0);
  EXPECT_EQ(surface.Read(), expected);
}

// Headers this layer does not take are refused before a byte of the bits is read, on both kinds of context.
TEST_F(Gdi, UnusableDibHeadersAreRefused) {
  struct Case {
    const char* name;
    BITMAPINFOHEADER header;
  };
  const Case kCases[] = {
      {"core header", {12, 4, 4, 1, 8, BI_RGB, 0, 0, 0, 0, 0}},
      {"bit fields", {40, 4, 4, 1, 16, BI_BITFIELDS, 0, 0, 0, 0, 0}},
      {"2 bits", {40, 4, 4, 1, 2, BI_RGB, 0, 0, 0, 0, 0}},
      {"2 planes", {40, 4, 4, 2, 8, BI_RGB, 0, 0, 0, 0, 0}},
      {"no width", {40, 0, 4, 1, 8, BI_RGB, 0, 0, 0, 0, 0}},
      {"height -2^31", {40, 4, INT32_MIN, 1, 8, BI_RGB, 0, 0, 0, 0, 0}},
      {"table larger than a true-colour DIB may carry", {40, 4, 4, 1, 24, BI_RGB, 0, 0, 0, 257, 0}},
  };
  uint8_t bits[64] = {};
  Surface surface(24, 4, 4);
  HDC meta = CreateMetaFileA(nullptr);
  for (const Case& c : kCases) {
    std::vector<uint32_t> storage(512, 0);
    std::memcpy(storage.data(), &c.header, sizeof c.header);
    const BITMAPINFO* info = reinterpret_cast<const BITMAPINFO*>(storage.data());
    EXPECT_EQ(StretchDIBits(surface.dc(), 0, 0, 4, 4, 0, 0, 4, 4, bits, info, DIB_RGB_COLORS, SRCCOPY), 0) << c.name;
    EXPECT_EQ(StretchDIBits(meta, 0, 0, 4, 4, 0, 0, 4, 4, bits, info, DIB_RGB_COLORS, SRCCOPY), 0) << c.name;
  }
  HMETAFILE mf = CloseMetaFile(meta);
  EXPECT_EQ(GetMetaFileBitsEx(mf, 0, nullptr), 18u + 6);  // nothing but META_EOF
  DeleteMetaFile(mf);
  // Bits beyond any picture are not drawn either; on a metafile context such a band fails the recording.
  const BITMAPINFOHEADER huge{40, 0x7FFFFFFF, 0x7FFFFFFF, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  EXPECT_EQ(StretchDIBits(surface.dc(), 0, 0, 4, 4, 0, 0, 4, 4, bits, reinterpret_cast<const BITMAPINFO*>(&huge),
                          DIB_RGB_COLORS, SRCCOPY),
            0);
}

TEST_F(Gdi, GetDibitsReadsScanLinesInEitherOrder) {
  TestDib dib = MakeDib(2, 4, 24, {}, [](int x, int y) { return uint32_t(0x100000 * (y + 1) + x); });
  Surface surface(24, 2, 4);
  surface.Draw(dib);
  for (int bits : {24, 32}) {
    for (bool topDown : {false, true}) {
      BITMAPINFO info{};
      info.bmiHeader =
          BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), 2, topDown ? -4 : 4, 1, WORD(bits), BI_RGB, 0, 0, 0, 0, 0};
      std::vector<uint8_t> raw(8 * 4, 0);
      // Scan lines 1 and 2: from the bottom of a bottom-up DIB, from the top of a top-down one.
      ASSERT_EQ(GetDIBits(surface.dc(), surface.bitmap(), 1, 2, raw.data(), &info, DIB_RGB_COLORS), 2);
      // The first row written: image row 2 from the top (scan 1 from the bottom), or image row 1.
      uint32_t red = topDown ? 0x20 : 0x30;
      EXPECT_EQ(raw[2], red) << bits << (topDown ? " top-down" : " bottom-up");
      EXPECT_EQ(raw[bits / 8], 1);  // pixel 1's blue
    }
  }
  BITMAPINFO paletted{};
  paletted.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), 2, 4, 1, 8, BI_RGB, 0, 0, 0, 0, 0};
  std::vector<uint8_t> raw(16);
  EXPECT_EQ(GetDIBits(surface.dc(), surface.bitmap(), 0, 4, raw.data(), &paletted, DIB_RGB_COLORS), 0);
}

TEST_F(Gdi, BitBltConvertsBetweenMonochromeAndColour) {
  TestDib dib = MakeDib(4, 1, 24, {}, [](int x, int) {
    return x == 0 ? kWhite : x == 1 ? 0xFEFEFEu : x == 2 ? kBlack : 0xFF0000u;
  });
  Surface colour(24, 4, 1), mono(1, 4, 1), back(24, 4, 1);
  colour.Draw(dib);
  // Colour to monochrome: only white becomes white.
  EXPECT_TRUE(BitBlt(mono.dc(), 0, 0, 4, 1, colour.dc(), 0, 0, SRCCOPY));
  EXPECT_EQ(mono.Read(), (std::vector<uint32_t>{kWhite, kBlack, kBlack, kBlack}));
  EXPECT_TRUE(BitBlt(back.dc(), 1, 0, 4, 1, mono.dc(), 0, 0, SRCCOPY));  // clipped at the right edge
  EXPECT_EQ(back.Read(), (std::vector<uint32_t>{kBlack, kWhite, kBlack, kBlack}));
  EXPECT_TRUE(BitBlt(back.dc(), 0, 0, 2, 1, colour.dc(), 2, 0, SRCCOPY));
  EXPECT_EQ(back.Read(), (std::vector<uint32_t>{kBlack, 0xFF0000, kBlack, kBlack}));
  EXPECT_FALSE(BitBlt(back.dc(), 0, 0, 2, 1, colour.dc(), 0, 0, 0x00EE0086 /* SRCPAINT */));
}

TEST_F(Gdi, PatBltFillsWithTheNearestBlackAndWhite) {
  HPALETTE palette = MakePalette({{10, 10, 10, 0}, {250, 250, 250, 0}, {255, 0, 0, 0}});
  for (int depth : {1, 8, 24}) {
    Surface surface(depth, 3, 2, depth == 8 ? palette : nullptr);
    EXPECT_TRUE(PatBlt(surface.dc(), 0, 0, 3, 2, WHITENESS));
    EXPECT_TRUE(PatBlt(surface.dc(), 2, 2, -2, -1, BLACKNESS));  // a rectangle given from its far corner
    uint32_t black = depth == 8 ? 0x0A0A0A : kBlack, white = depth == 8 ? 0xFAFAFA : kWhite;
    EXPECT_EQ(surface.Read(), (std::vector<uint32_t>{white, white, white, black, black, white})) << depth;
  }
  DeleteObject(palette);
}

TEST_F(Gdi, ThreadsDrawAndShareAPaletteSafely) {
  HPALETTE shared = MakePalette({{0, 0, 0, 0}, {255, 255, 255, 0}, {0, 128, 0, 0}});
  constexpr int kThreads = 8;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, shared, &failures] {
      TestDib dib = MakeDib(16, 4, 24, {}, [t](int x, int) { return x % 2 ? 0x00FF00u : uint32_t(t) * 0x101010u; });
      for (int i = 0; i < 40; ++i) {
        Surface surface(8, 16, 4, shared);
        SetStretchBltMode(surface.dc(), COLORONCOLOR);
        surface.Draw(dib);
        if (surface.Read()[1] != 0x008000) ++failures[size_t(t)];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[size_t(t)], 0) << "thread " << t;
  DeleteObject(shared);
}

}  // namespace
}  // namespace mora::test
