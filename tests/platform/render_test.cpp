// What a recorded metafile draws: our player, and an independent renderer reading the written .wmf file.
//
// The scene holds each kind of record the filter writes. Its expected picture is computed here from the
// scene's own definition, pixel by pixel, and both renderings must match it exactly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/portable/hooks.h"
#include "platform/portable/player.h"
#include "platform/win32.h"
#include "tests/support/wmf_reader.h"

namespace mora::test {
namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;
const char kConvert[] = "/usr/bin/convert";

uint32_t Rgb(const RGBQUAD& q) {
  return (uint32_t(q.rgbRed) << 16) | (uint32_t(q.rgbGreen) << 8) | q.rgbBlue;
}

// One picture, RGB values 0xRRGGBB, top row first.
struct Picture {
  std::vector<uint32_t> pixels = std::vector<uint32_t>(size_t(kWidth) * kHeight, 0xFFFFFF);
  uint32_t& At(int x, int y) { return pixels[size_t(y) * kWidth + size_t(x)]; }
};

Picture FromRgb(const std::vector<uint8_t>& rgb) {
  Picture p;
  if (rgb.size() != size_t(kWidth) * kHeight * 3) return p;
  for (size_t i = 0; i < p.pixels.size(); ++i) {
    p.pixels[i] = (uint32_t(rgb[3 * i]) << 16) | (uint32_t(rgb[3 * i + 1]) << 8) | rgb[3 * i + 2];
  }
  return p;
}

// Where two pictures first differ, for the failure message.
std::string FirstDifference(const Picture& a, const Picture& b) {
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint32_t pa = a.pixels[size_t(y) * kWidth + size_t(x)], pb = b.pixels[size_t(y) * kWidth + size_t(x)];
      if (pa != pb) {
        char text[96];
        std::snprintf(text, sizeof text, "pixel (%d, %d): %06X against %06X", x, y, pa, pb);
        return text;
      }
    }
  }
  return "";
}

std::vector<RGBQUAD> Ramp16() {
  std::vector<RGBQUAD> colors;
  for (int i = 0; i < 16; ++i) colors.push_back(Quad(uint8_t(i * 16), uint8_t(255 - i * 16), uint8_t(i * 5)));
  return colors;
}

std::vector<RGBQUAD> Ramp256() {
  std::vector<RGBQUAD> colors(256);
  for (int i = 0; i < 256; ++i) colors[size_t(i)] = Quad(uint8_t(i), uint8_t(i * 3), uint8_t(255 - i));
  return colors;
}

// The scene: a window origin and extent, COLORONCOLOR, a palette, bands of 1, 4, 8 and 24 bits (an odd
// width, a top-down DIB, a doubled stretch), and a block transfer of a memory bitmap. Every band is drawn
// from its whole DIB, as the filter draws them. The background band covers the whole frame, so a renderer that fits
// the drawing to its extent keeps the frame.
struct Scene {
  HMETAFILE metafile = nullptr;
  Picture expected;

  Scene() {
    HDC meta = CreateMetaFileA(nullptr);
    SetWindowOrgEx(meta, 0, 0, nullptr);
    SetWindowExtEx(meta, kWidth, kHeight, nullptr);
    SetStretchBltMode(meta, COLORONCOLOR);
    HPALETTE palette = MakePalette({{0, 0, 0, 0}, {255, 255, 255, 0}, {200, 30, 30, 0}});
    SelectPalette(meta, palette, TRUE);
    RealizePalette(meta);

    // 1 bit, the whole frame: a checkerboard of 4-pixel squares in dark blue and light yellow.
    std::vector<RGBQUAD> two = {Quad(20, 20, 120), Quad(250, 250, 200)};
    auto checker = [](int x, int y) { return uint32_t(((x / 4) + (y / 4)) & 1); };
    Draw(meta, MakeDib(kWidth, kHeight, 1, two, checker), 0, 0, two, checker);

    // 4 bits, 13 pixels wide: rows end in the middle of a byte.
    std::vector<RGBQUAD> sixteen = Ramp16();
    auto ramp = [](int x, int y) { return uint32_t((x + 3 * y) % 16); };
    Draw(meta, MakeDib(13, 5, 4, sixteen, ramp), 3, 2, sixteen, ramp);

    // 8 bits, a top-down DIB.
    std::vector<RGBQUAD> many = Ramp256();
    auto bytes = [](int x, int y) { return uint32_t(x * 40 + y * 9) & 0xFF; };
    Draw(meta, MakeDib(7, 4, 8, many, bytes, true), 20, 3, many, bytes);

    // 24 bits, 5 x 4 doubled to 10 x 8.
    auto colour = [](int x, int y) { return uint32_t(0x102030 * uint32_t(x + 1) + 0x0B0005 * uint32_t(y)); };
    TestDib truecolour = MakeDib(5, 4, 24, {}, colour);
    StretchDIBits(meta, 40, 4, 10, 8, 0, 0, 5, 4, truecolour.bits.data(), truecolour.info(), DIB_RGB_COLORS, SRCCOPY);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 10; ++x) expected.At(40 + x, 4 + y) = colour(x / 2, y / 2);
    }

    // A 24-bit memory bitmap, 11 x 7, copied whole to (30, 30).
    auto stripes = [](int x, int y) { return x % 3 == 0 ? 0xC08040u : (y % 2 ? 0x3060F0u : 0xF0F0F0u); };
    HDC screen = MoraCreateReferenceDC(96, 96, 1, 24);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, 11, 7);
    HGDIOBJ previous = SelectObject(memory, bitmap);
    TestDib source = MakeDib(11, 7, 24, {}, stripes);
    StretchDIBits(memory, 0, 0, 11, 7, 0, 0, 11, 7, source.bits.data(), source.info(), DIB_RGB_COLORS, SRCCOPY);
    BitBlt(meta, 30, 30, 11, 7, memory, 0, 0, SRCCOPY);
    for (int y = 0; y < 7; ++y) {
      for (int x = 0; x < 11; ++x) expected.At(30 + x, 30 + y) = stripes(x, y);
    }
    SelectObject(memory, previous);
    DeleteObject(bitmap);
    DeleteDC(memory);
    DeleteDC(screen);

    SelectPalette(meta, static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE)), TRUE);
    DeleteObject(palette);
    metafile = CloseMetaFile(meta);
  }
  ~Scene() { DeleteMetaFile(metafile); }

  // Records a band drawn unstretched from its whole DIB, and paints what it must show.
  void Draw(HDC meta, const TestDib& dib, int x, int y, const std::vector<RGBQUAD>& colors,
            const std::function<uint32_t(int, int)>& pixel) {
    StretchDIBits(meta, x, y, dib.width, dib.rows, 0, 0, dib.width, dib.rows, dib.bits.data(), dib.info(),
                  DIB_RGB_COLORS, SRCCOPY);
    for (int r = 0; r < dib.rows; ++r) {
      for (int c = 0; c < dib.width; ++c) expected.At(x + c, y + r) = Rgb(colors[pixel(c, r)]);
    }
  }
};

TEST(Render, PlayerDrawsTheRecordedScene) {
  Scene scene;
  ASSERT_NE(scene.metafile, nullptr);
  Picture drawn = FromRgb(PlayToRgb(scene.metafile, kWidth, kHeight));
  EXPECT_EQ(FirstDifference(drawn, scene.expected), "");
}

// The renderer fits the drawing to the frame, so the frame and the bands' rectangles are checked here.
TEST(Render, SceneRecordsItsFrameAndBandRectangles) {
  Scene scene;
  std::vector<uint8_t> file = WithPlaceableHeader(MetafileBytes(scene.metafile), kWidth, kHeight, 72);
  Wmf wmf;
  std::string error;
  ASSERT_TRUE(ParseWmf(file.data(), file.size(), wmf, error)) << error;
  EXPECT_EQ((std::vector<int>{wmf.left, wmf.top, wmf.right, wmf.bottom, wmf.inch}),
            (std::vector<int>{0, 0, kWidth, kHeight, 72}));
  std::vector<uint16_t> functions;
  std::vector<std::vector<int>> rectangles;  // x, y, width, height, bits per pixel
  for (const WmfRecord& r : wmf.records) {
    functions.push_back(r.function);
    DibRecord dib;
    if (DecodeStretchDib(r, dib) || DecodeDibBitBlt(r, dib)) {
      rectangles.push_back({dib.xDst, dib.yDst, dib.dstWidth, dib.dstHeight, dib.header.biBitCount});
    }
  }
  EXPECT_EQ(functions, (std::vector<uint16_t>{kMetaSetWindowOrg, kMetaSetWindowExt, kMetaSetStretchBltMode,
                                              kMetaCreatePalette, kMetaSelectPalette, kMetaRealizePalette,
                                              kMetaStretchDib, kMetaStretchDib, kMetaStretchDib, kMetaStretchDib,
                                              kMetaDibBitBlt, kMetaCreatePalette, kMetaSelectPalette, kMetaEof}));
  EXPECT_EQ(
      rectangles,
      (std::vector<std::vector<int>>{
          {0, 0, kWidth, kHeight, 1}, {3, 2, 13, 5, 4}, {20, 3, 7, 4, 8}, {40, 4, 10, 8, 24}, {30, 30, 11, 7, 24}}));
  EXPECT_EQ(wmf.records[1].params, (std::vector<uint16_t>{kHeight, kWidth}));
  EXPECT_EQ(wmf.objects, 2);
}

// GDI counts a source rectangle's y from the bottom row of a bottom-up DIB and from the top row of a
// top-down one.
TEST(Render, PlayerTakesSourceRectanglesAsGdiCountsThem) {
  std::vector<RGBQUAD> sixteen = Ramp16(), many = Ramp256();
  auto ramp = [](int x, int y) { return uint32_t((x + 3 * y) % 16); };
  auto bytes = [](int x, int y) { return uint32_t(x * 40 + y * 9) & 0xFF; };
  TestDib bottomUp = MakeDib(13, 9, 4, sixteen, ramp);
  TestDib topDown = MakeDib(7, 6, 8, many, bytes, true);
  HDC meta = CreateMetaFileA(nullptr);
  StretchDIBits(meta, 1, 1, 6, 5, 2, 1, 6, 5, bottomUp.bits.data(), bottomUp.info(), DIB_RGB_COLORS, SRCCOPY);
  StretchDIBits(meta, 20, 1, 7, 4, 0, 1, 7, 4, topDown.bits.data(), topDown.info(), DIB_RGB_COLORS, SRCCOPY);
  HMETAFILE mf = CloseMetaFile(meta);
  Picture expected;
  for (int y = 0; y < 5; ++y) {
    // Source rows 1 to 5 counted from the bottom of 9 are rows 3 to 7 from the top.
    for (int x = 0; x < 6; ++x) expected.At(1 + x, 1 + y) = Rgb(sixteen[ramp(2 + x, 3 + y)]);
  }
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 7; ++x) expected.At(20 + x, 1 + y) = Rgb(many[bytes(x, 1 + y)]);
  }
  EXPECT_EQ(FirstDifference(FromRgb(PlayToRgb(mf, kWidth, kHeight)), expected), "");
  DeleteMetaFile(mf);
}

// A metafile made word by word: (function, parameters) records, META_EOF added.
HMETAFILE Handmade(const std::vector<std::pair<uint16_t, std::vector<uint16_t>>>& records, uint16_t objects) {
  std::vector<uint16_t> words = {1, 9, 0x0300, 0, 0, objects, 3, 0, 0};
  uint32_t largest = 3;
  for (const auto& [function, params] : records) {
    uint32_t size = uint32_t(3 + params.size());
    largest = std::max(largest, size);
    words.insert(words.end(), {uint16_t(size), uint16_t(size >> 16), function});
    words.insert(words.end(), params.begin(), params.end());
  }
  words.insert(words.end(), {3, 0, 0});
  words[3] = uint16_t(words.size());
  words[4] = uint16_t(words.size() >> 16);
  words[6] = uint16_t(largest);
  words[7] = uint16_t(largest >> 16);
  std::vector<uint8_t> bytes;
  for (uint16_t w : words) bytes.insert(bytes.end(), {uint8_t(w), uint8_t(w >> 8)});
  return SetMetaFileBitsEx(UINT(bytes.size()), bytes.data());
}

// The parameter words of META_STRETCHDIB for an unstretched DIB at (x, y).
std::vector<uint16_t> StretchDibParams(const TestDib& dib, int x, int y, int dstW, int dstH) {
  std::vector<uint16_t> p = {
      uint16_t(SRCCOPY), uint16_t(SRCCOPY >> 16), DIB_RGB_COLORS, uint16_t(dib.rows), uint16_t(dib.width), 0, 0,
      uint16_t(dstH),    uint16_t(dstW),          uint16_t(y),    uint16_t(x)};
  const uint8_t* info = reinterpret_cast<const uint8_t*>(dib.info());
  std::vector<uint8_t> packed(info, info + dib.infoStorage.size() * 4);
  packed.insert(packed.end(), dib.bits.begin(), dib.bits.end());
  for (size_t i = 0; i + 1 < packed.size(); i += 2) p.push_back(uint16_t(packed[i] | (packed[i + 1] << 8)));
  return p;
}

TEST(Player, WindowOriginShiftsTheDrawingAndTheExtentDoesNot) {
  std::vector<RGBQUAD> two = {Quad(0, 0, 0), Quad(255, 255, 255)};
  TestDib black = MakeDib(2, 2, 1, two, [](int, int) { return 0u; });
  HMETAFILE mf = Handmade({{kMetaSetWindowOrg, {3, 5}},  // y 3, x 5
                           {kMetaSetWindowExt, {1000, 1000}},
                           {kMetaStretchDib, StretchDibParams(black, 10, 10, 2, 2)}},
                          0);
  ASSERT_NE(mf, nullptr);
  Picture expected;
  for (int y = 7; y < 9; ++y) {
    for (int x = 5; x < 7; ++x) expected.At(x, y) = 0;
  }
  EXPECT_EQ(FirstDifference(FromRgb(PlayToRgb(mf, kWidth, kHeight)), expected), "");
  DeleteMetaFile(mf);
}

TEST(Player, StretchesWithTheModeTheMetafileSets) {
  // A 1-bit DIB of 4 x 1 with one black pixel among white, shrunk to 2 x 1.
  std::vector<RGBQUAD> two = {Quad(0, 0, 0), Quad(255, 255, 255)};
  TestDib dib = MakeDib(4, 1, 1, two, [](int x, int) { return x == 0 ? 0u : 1u; });
  struct Case {
    uint16_t mode;
    uint32_t left;
  };
  // COLORONCOLOR keeps source column 1 (white); BLACKONWHITE keeps the black of column 0.
  const Case kCases[] = {{COLORONCOLOR, 0xFFFFFF}, {BLACKONWHITE, 0x000000}, {WHITEONBLACK, 0xFFFFFF}};
  for (const Case& c : kCases) {
    HMETAFILE mf =
        Handmade({{kMetaSetStretchBltMode, {c.mode}}, {kMetaStretchDib, StretchDibParams(dib, 0, 0, 2, 1)}}, 0);
    Picture drawn = FromRgb(PlayToRgb(mf, kWidth, kHeight));
    EXPECT_EQ(drawn.At(0, 0), c.left) << "mode " << c.mode;
    EXPECT_EQ(drawn.At(1, 0), 0xFFFFFFu) << "mode " << c.mode;
    DeleteMetaFile(mf);
  }
}

// On an 8-bit surface the metafile's palette decides which indices the pixels get.
TEST(Player, AnIndexedTargetDrawsWithTheMetafilesPalette) {
  TestDib dib = MakeDib(2, 1, 24, {}, [](int x, int) { return x == 0 ? 0x00BE28u : 0xFFFFFFu; });
  std::vector<uint16_t> palette = {0x0300, 2, 10 | (200 << 8), 30, 250 | (250 << 8), 250};
  struct Case {
    const char* name;
    std::vector<std::pair<uint16_t, std::vector<uint16_t>>> records;
    std::vector<uint8_t> indices;
  };
  const Case kCases[] = {
      {"with the metafile's palette",
       {{kMetaCreatePalette, palette},
        {kMetaSelectPalette, {0}},
        {kMetaRealizePalette, {}},
        {kMetaStretchDib, StretchDibParams(dib, 0, 0, 2, 1)}},
       {0, 1}},
      // Without one, the default palette: dark green (index 2) and white (19).
      {"with the default palette", {{kMetaStretchDib, StretchDibParams(dib, 0, 0, 2, 1)}}, {2, 19}},
  };
  for (const Case& c : kCases) {
    HMETAFILE mf = Handmade(c.records, 1);
    HDC screen = MoraCreateReferenceDC(96, 96, 1, 8);
    HDC canvas = CreateCompatibleDC(screen);
    HBITMAP surface = CreateCompatibleBitmap(screen, 2, 1);
    HGDIOBJ previous = SelectObject(canvas, surface);
    SetStretchBltMode(canvas, COLORONCOLOR);
    EXPECT_TRUE(PlayMetaFile(canvas, mf)) << c.name;
    std::vector<uint32_t> storage((sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD)) / 4);
    BITMAPINFO* info = reinterpret_cast<BITMAPINFO*>(storage.data());
    info->bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), 2, 1, 1, 8, BI_RGB, 0, 0, 0, 0, 0};
    std::vector<uint8_t> raw(4);
    EXPECT_EQ(GetDIBits(canvas, surface, 0, 1, raw.data(), info, DIB_RGB_COLORS), 1);
    EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.begin() + 2), c.indices) << c.name;
    SelectObject(canvas, previous);
    DeleteObject(surface);
    DeleteDC(canvas);
    DeleteDC(screen);
    DeleteMetaFile(mf);
  }
}

TEST(Player, ReportsWhatItDoesNotDraw) {
  std::vector<uint16_t> palette = {0x0300, 1, 0x00FF, 0x0000};
  struct Case {
    const char* name;
    std::vector<std::pair<uint16_t, std::vector<uint16_t>>> records;
    uint16_t objects;
    std::vector<uint16_t> undrawn;
  };
  const Case kCases[] = {
      {"palettes created, selected, deleted",
       {{kMetaCreatePalette, palette},
        {kMetaSelectPalette, {0}},
        {kMetaRealizePalette, {}},
        {kMetaDeleteObject, {0}},
        {kMetaCreatePalette, palette}},
       1,
       {}},
      {"an unknown record among known ones",
       {{0x0103 /* META_SETMAPMODE */, {8}}, {kMetaRealizePalette, {}}},
       0,
       {0x0103}},
      {"a palette beyond the declared objects", {{kMetaCreatePalette, palette}}, 0, {kMetaCreatePalette}},
      {"an empty slot selected", {{kMetaSelectPalette, {0}}}, 1, {kMetaSelectPalette}},
      {"a bitmap record without its DIB",
       {{kMetaStretchDib, {0xCC, 0x20, 0, 1, 1, 0, 0, 1, 1, 0, 0}}},
       0,
       {kMetaStretchDib}},
  };
  for (const Case& c : kCases) {
    HMETAFILE mf = Handmade(c.records, c.objects);
    ASSERT_NE(mf, nullptr) << c.name;
    HDC screen = MoraCreateReferenceDC(96, 96, 1, 8);
    HDC canvas = CreateCompatibleDC(screen);
    HPALETTE own = static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE));
    std::vector<uint16_t> undrawn;
    EXPECT_EQ(platform::PlayMetaFileReport(canvas, mf, &undrawn), c.undrawn.empty()) << c.name;
    EXPECT_EQ(undrawn, c.undrawn) << c.name;
    EXPECT_EQ(PlayMetaFile(canvas, mf), c.undrawn.empty() ? TRUE : FALSE) << c.name;
    // The context gets its own palette back (what the metafile created is gone: the leak check after each test).
    EXPECT_EQ(SelectPalette(canvas, own, TRUE), own) << c.name;
    DeleteDC(canvas);
    DeleteDC(screen);
    DeleteMetaFile(mf);
  }
}

TEST(Player, StopsAtARecordThatRunsPastTheEnd) {
  std::vector<uint8_t> bytes = {1, 0, 9,  0, 0, 3, 15,   0, 0, 0, 0, 0, 50, 0, 0, 0,
                                0, 0, 50, 0, 0, 0, 0x35, 0, 3, 0, 0, 0, 0,  0};  // a record of 50 words in 6 bytes
  HMETAFILE mf = SetMetaFileBitsEx(UINT(bytes.size()), bytes.data());
  ASSERT_NE(mf, nullptr);
  HDC screen = MoraCreateReferenceDC(96, 96, 1, 24);
  HDC canvas = CreateCompatibleDC(screen);
  EXPECT_FALSE(PlayMetaFile(canvas, mf));
  EXPECT_FALSE(PlayMetaFile(canvas, nullptr));
  DeleteDC(canvas);
  DeleteDC(screen);
  DeleteMetaFile(mf);
}

// Reads a binary PPM (P6, maxval 255) as written by the renderer.
bool ReadPpm(const std::string& path, int& width, int& height, std::vector<uint8_t>& rgb) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  in >> magic >> width >> height >> maxval;
  in.get();
  if (!in || magic != "P6" || maxval != 255 || width <= 0 || height <= 0) return false;
  rgb.resize(size_t(width) * size_t(height) * 3);
  in.read(reinterpret_cast<char*>(rgb.data()), std::streamsize(rgb.size()));
  return bool(in);
}

TEST(Render, IndependentRendererDrawsTheWrittenFile) {
  if (access(kConvert, X_OK) != 0) GTEST_SKIP() << kConvert << " is not installed";
  Scene scene;
  ASSERT_NE(scene.metafile, nullptr);
  // One unit per pixel at 72 dots per inch.
  std::vector<uint8_t> file = WithPlaceableHeader(MetafileBytes(scene.metafile), kWidth, kHeight, 72);
  Wmf wmf;
  std::string error;
  ASSERT_TRUE(ParseWmf(file.data(), file.size(), wmf, error)) << error;
  EXPECT_EQ(wmf.right, kWidth);
  EXPECT_EQ(wmf.bottom, kHeight);

  char folder[] = "/tmp/mora-render-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string wmfPath = std::string(folder) + "/scene.wmf", ppmPath = std::string(folder) + "/scene.ppm";
  {
    std::ofstream out(wmfPath, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  }
  std::string command = std::string(kConvert) + " -density 72 -filter point " + wmfPath + " -depth 8 PPM:" + ppmPath +
                        " 2>" + folder + "/stderr.txt";
  int status = std::system(command.c_str());
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  bool read = status == 0 && ReadPpm(ppmPath, width, height, rgb);
  std::remove(wmfPath.c_str());
  std::remove(ppmPath.c_str());
  std::remove((std::string(folder) + "/stderr.txt").c_str());
  rmdir(folder);
  ASSERT_TRUE(read) << command << " exited with " << status;
  ASSERT_EQ(width, kWidth);
  ASSERT_EQ(height, kHeight);
  EXPECT_EQ(FirstDifference(FromRgb(rgb), scene.expected), "");
}

}  // namespace
}  // namespace mora::test
