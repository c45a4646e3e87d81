// The band output: what the metafile records in the direct and the device-scaled mode, the placement of
// device-scaled bands, the two device paths, the bit reversal, and the failures.
#include "output/band_output.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/portable/hooks.h"
#include "platform/win32.h"
#include "tests/support/wmf_reader.h"

namespace mora {
namespace {

using platform::FailPoint;
using Rgb = std::array<int, 3>;

std::vector<RGBQUAD> GreyTable(int entries) {
  std::vector<RGBQUAD> table;
  for (int i = 0; i < entries; ++i) {
    auto grey = static_cast<uint8_t>(255 * i / (entries - 1));
    table.push_back(test::Quad(grey, grey, grey));
  }
  return table;
}

// The colour of column x in row y (from the top) of a recorded bitmap.
Rgb PixelOf(const test::DibRecord& dib, int x, int y) {
  const int bits = dib.header.biBitCount;
  const int rows = dib.header.biHeight;
  const size_t stride = ((size_t(dib.header.biWidth) * bits + 31) / 32) * 4;
  const uint8_t* row = &dib.bits[stride * size_t(rows - 1 - y)];  // bottom-up
  if (bits == 24) return {row[3 * x + 2], row[3 * x + 1], row[3 * x]};
  uint32_t index = bits == 8   ? row[x]
                   : bits == 4 ? (row[x / 2] >> (x % 2 ? 0 : 4)) & 15
                               : (row[x / 8] >> (7 - x % 8)) & 1;
  const RGBQUAD& q = dib.colors.at(index);
  return {q.rgbRed, q.rgbGreen, q.rgbBlue};
}

struct Placement {
  int y;
  int height;
  bool operator==(const Placement&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Placement& p) {
  return out << "{" << p.y << ", " << p.height << "}";
}

class BandOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    job_ = ImportJob{};
    platform::ClearFailures();
    UseDevice(1, 32);
    job_.metaDC = CreateMetaFileA(nullptr);
    ASSERT_NE(job_.metaDC, nullptr);
  }

  void TearDown() override {
    if (job_.metaDC != nullptr) {
      HMETAFILE mf = CloseMetaFile(job_.metaDC);
      if (mf != nullptr) DeleteMetaFile(mf);
    }
    job_.metaDC = nullptr;
    if (job_.palette != nullptr) DeleteObject(job_.palette);
    job_.palette = nullptr;
    if (job_.refDC != nullptr) DeleteDC(job_.refDC);
    job_.refDC = nullptr;
    platform::ClearFailures();
  }

  void NextCase() {
    TearDown();
    SetUp();
  }

  void UseDevice(int planes, int bitsPerPixel) {
    if (job_.refDC != nullptr) DeleteDC(job_.refDC);
    job_.refDC = MoraCreateReferenceDC(96, 96, planes, bitsPerPixel);
    ASSERT_NE(job_.refDC, nullptr);
  }

  // The image whose bands go out: its header and colour table, and its rows as one buffer, bottom row first.
  void UseImage(int width, int rows, int bitsPerPixel, const std::vector<RGBQUAD>& colours,
                const std::function<uint32_t(int, int)>& pixel) {
    image_ = test::MakeDib(width, rows, bitsPerPixel, colours, pixel);
    job_.bitmapInfo = image_.info();
    job_.imageWidth = static_cast<uint32_t>(width);
    job_.imageLength = static_cast<uint32_t>(rows);
    stride_ = static_cast<uint32_t>(((width * bitsPerPixel + 31) / 32) * 4);
  }

  // The device-scaled geometry for a vertical scale of deviceDpi / fileDpi and a zoom of 1/1.
  void ScaleToDevice(uint32_t fileDpi, uint32_t deviceDpi, uint32_t scaledWidth, uint32_t depth) {
    job_.options = mora::ScaleToDevice;
    job_.yDpi = fileDpi;
    job_.deviceDpiY = deviceDpi;
    job_.zoomNum = 1;
    job_.zoomDen = 1;
    job_.scaledWidth = scaledWidth;
    job_.deviceBitDepth = depth;
  }

  // Hands over rows [top, top + rows) of the image, taken from the bottom of its buffer as a producer would.
  Status Band(uint32_t top, uint32_t rows) {
    job_.bandTop = top;
    job_.bandRows = rows;
    job_.bandBytes = rows * stride_;
    const size_t below = size_t(job_.imageLength - top - rows) * stride_;
    job_.bandBits = image_.bits.data() + below;
    return OutputBand(job_);
  }

  // Ends the recording and returns its records without META_EOF.
  std::vector<test::WmfRecord> Records() {
    HMETAFILE mf = CloseMetaFile(job_.metaDC);
    job_.metaDC = nullptr;
    EXPECT_NE(mf, nullptr);
    if (mf == nullptr) return {};
    const std::vector<uint8_t> bytes = test::MetafileBytes(mf);
    DeleteMetaFile(mf);
    test::Wmf wmf;
    std::string error;
    EXPECT_TRUE(test::ParseWmf(bytes.data(), bytes.size(), wmf, error)) << error;
    if (!wmf.records.empty()) wmf.records.pop_back();
    return wmf.records;
  }

  // The block transfers recorded; every record must be one.
  std::vector<test::DibRecord> Transfers() {
    std::vector<test::DibRecord> transfers;
    for (const test::WmfRecord& r : Records()) {
      test::DibRecord dib;
      EXPECT_TRUE(test::DecodeDibBitBlt(r, dib)) << "record 0x" << std::hex << r.function;
      transfers.push_back(dib);
    }
    return transfers;
  }

  ImportJob job_{};
  test::TestDib image_;
  uint32_t stride_ = 0;
};

TEST_F(BandOutputTest, DirectModeRecordsOneStretchBlit) {
  UseImage(640, 150, 8, GreyTable(256), [](int x, int y) { return uint32_t(x + y); });
  ASSERT_EQ(Band(100, 50), StatusOk);
  EXPECT_EQ(job_.bitmapInfo->bmiHeader.biHeight, 50);
  EXPECT_EQ(job_.bitmapInfo->bmiHeader.biSizeImage, 50u * 640);

  const std::vector<test::WmfRecord> records = Records();
  ASSERT_EQ(records.size(), 1u);
  test::DibRecord dib;
  ASSERT_TRUE(test::DecodeStretchDib(records[0], dib));
  EXPECT_EQ((std::array{dib.xDst, dib.yDst, dib.dstWidth, dib.dstHeight}), (std::array{0, 100, 640, 50}));
  EXPECT_EQ((std::array{dib.xSrc, dib.ySrc, dib.srcWidth, dib.srcHeight}), (std::array{0, 0, 640, 50}));
  EXPECT_EQ(dib.rop, static_cast<uint32_t>(SRCCOPY));
  EXPECT_EQ(dib.usage, DIB_RGB_COLORS);
  EXPECT_EQ(dib.header.biHeight, 50);
  EXPECT_EQ(dib.header.biWidth, 640);
  ASSERT_EQ(dib.colors.size(), 256u);
  EXPECT_EQ(dib.colors[200].rgbGreen, 200);
  // Rows 100 to 149 of the image, bottom row first.
  const std::vector<uint8_t> expected(image_.bits.begin(), image_.bits.begin() + 50 * 640);
  EXPECT_EQ(dib.bits, expected);
}

TEST_F(BandOutputTest, DirectModeBandOfNoRows) {
  UseImage(16, 8, 8, GreyTable(256), [](int, int) { return 7u; });
  ASSERT_EQ(Band(8, 0), StatusOk);
  const std::vector<test::WmfRecord> records = Records();
  ASSERT_EQ(records.size(), 1u);
  test::DibRecord dib;
  ASSERT_TRUE(test::DecodeStretchDib(records[0], dib));
  EXPECT_EQ((std::array{dib.yDst, dib.dstHeight, dib.srcHeight, dib.dstWidth}), (std::array{8, 0, 0, 16}));
}

TEST_F(BandOutputTest, ReverseBitOrder) {
  struct Case {
    uint8_t in;
    uint8_t out;
  };
  for (Case c : {Case{0x01, 0x80}, {0x03, 0xC0}, {0x12, 0x48}, {0x00, 0x00}, {0xFF, 0xFF}, {0xF0, 0x0F}}) {
    uint8_t byte = c.in;
    ReverseBitOrder(&byte, 1);
    EXPECT_EQ(byte, c.out) << int(c.in);
    EXPECT_EQ(g_bitReversalTable[c.in], c.out);
  }
  uint8_t untouched = 0x01;
  ReverseBitOrder(&untouched, 0);
  EXPECT_EQ(untouched, 0x01);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(g_bitReversalTable[g_bitReversalTable[i]], i) << "an involution";
}

// FillOrder 2: every byte of the band is reversed in place before it is recorded, and no byte beyond it.
TEST_F(BandOutputTest, FillOrderTwoReversesExactlyTheBand) {
  for (bool scaled : {false, true}) {
    SCOPED_TRACE(scaled ? "device-scaled" : "direct");
    UseImage(32, 3, 1, GreyTable(2), [](int, int) { return 0u; });
    const uint8_t rows[8] = {0x01, 0x03, 0x12, 0x00, 0x80, 0xC0, 0x48, 0xFF};
    std::memcpy(image_.bits.data(), rows, sizeof rows);  // rows 2 and 1; row 0 stays outside the band
    image_.bits[8] = 0x01;
    job_.reverseBitOrder = 1;
    if (scaled) {
      ScaleToDevice(96, 96, 32, 1);
      job_.scaledBottom = 1;  // the band above ended at device row 1
    }
    ASSERT_EQ(Band(1, 2), StatusOk);
    const std::vector<uint8_t> reversed = {0x80, 0xC0, 0x48, 0x00, 0x01, 0x03, 0x12, 0xFF};
    EXPECT_EQ(std::vector<uint8_t>(image_.bits.begin(), image_.bits.begin() + 8), reversed);
    EXPECT_EQ(image_.bits[8], 0x01) << "the row above the band is not the band's";
    const std::vector<test::WmfRecord> records = Records();
    ASSERT_EQ(records.size(), 1u);
    test::DibRecord dib;
    if (!scaled) {
      ASSERT_TRUE(test::DecodeStretchDib(records[0], dib));
      EXPECT_EQ(dib.bits, reversed);
    } else {
      // Through a monochrome bitmap: the first pixels of the bottom row are 1 0 0 0 0 0 0 0 (0x01 reversed).
      ASSERT_TRUE(test::DecodeDibBitBlt(records[0], dib));
      EXPECT_EQ(PixelOf(dib, 0, 1), (Rgb{255, 255, 255}));
      EXPECT_EQ(PixelOf(dib, 7, 1), (Rgb{0, 0, 0}));
    }
    NextCase();
  }
}

// Each band's edges are computed from its absolute image rows; bandTop 0 always starts at device row 0.
TEST_F(BandOutputTest, DeviceScaledPlacement) {
  struct BandCall {
    uint32_t top;
    uint32_t rows;
  };
  struct Case {
    const char* name;
    uint32_t fileDpi;
    uint32_t deviceDpi;
    uint32_t scaledBottomBefore;
    std::vector<BandCall> bands;
    std::vector<uint32_t> bottoms;     // scaledBottom after each band
    std::vector<Placement> transfers;  // every band's transfer, those of height 0 included
    bool bottomFirst = false;          // the bands come bottom band first (job.bandsBottomFirst)
  };
  std::vector<BandCall> sixteens;
  std::vector<uint32_t> sixteenBottoms;
  std::vector<Placement> sixteenPlacements;
  for (uint32_t k = 0; k < 9; ++k) {
    sixteens.push_back({16 * k, 16});
    sixteenBottoms.push_back(16 * (k + 1) * 96 / 300);
    sixteenPlacements.push_back(k < 8 ? Placement{int(5 * k), 5} : Placement{40, 6});
  }
  const std::vector<Case> cases = {
      {"200 to 100 dpi, bands of 3", 200, 100, 0, {{0, 3}, {3, 3}, {6, 3}}, {1, 3, 4}, {{0, 1}, {1, 2}, {3, 1}}},
      {"300 to 96 dpi, bands of 16", 300, 96, 0, sixteens, sixteenBottoms, sixteenPlacements},
      {"600 to 72 dpi, bands of 4",
       600,
       72,
       0,
       {{0, 4}, {4, 4}, {8, 4}, {12, 4}},
       {0, 0, 1, 1},
       {{0, 0}, {0, 0}, {0, 1}, {1, 0}}},
      {"bandTop 0 restarts at row 0", 200, 100, 77, {{0, 4}}, {2}, {{0, 2}}},
      {"a band of no rows at the bottom edge",
       200,
       100,
       0,
       {{0, 6}, {6, 0}, {6, 2}},
       {3, 3, 4},
       {{0, 3}, {3, 0}, {3, 1}}},
      // The same places as top first, each band from its own top's edge.
      {"200 to 100 dpi, bands of 3 bottom first",
       200,
       100,
       0,
       {{6, 3}, {3, 3}, {0, 3}},
       {4, 3, 1},
       {{3, 1}, {1, 2}, {0, 1}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseImage(8, 144, 8, GreyTable(256), [](int x, int y) { return uint32_t(x * 30 + y); });
    ScaleToDevice(c.fileDpi, c.deviceDpi, 8, 24);
    job_.scaledBottom = c.scaledBottomBefore;
    job_.bandsBottomFirst = c.bottomFirst;
    std::vector<uint32_t> bottoms;
    for (const BandCall& b : c.bands) {
      ASSERT_EQ(Band(b.top, b.rows), StatusOk);
      bottoms.push_back(job_.scaledBottom);
    }
    EXPECT_EQ(bottoms, c.bottoms);
    std::vector<Placement> placements;
    for (const test::DibRecord& dib : Transfers()) {
      EXPECT_EQ(dib.xDst, 0);
      EXPECT_EQ(dib.dstWidth, 8);
      EXPECT_EQ((std::array{dib.xSrc, dib.ySrc}), (std::array{0, 0}));
      EXPECT_EQ(dib.rop, static_cast<uint32_t>(SRCCOPY));
      placements.push_back({dib.yDst, dib.dstHeight});
    }
    EXPECT_EQ(placements, c.transfers);
    NextCase();
  }
}

// Rows alternating white and black, shrunk to half their height. The memory bitmap of the monochrome path
// keeps the stretch mode it was made with, which keeps black when shrinking; the colour path sets
// COLORONCOLOR, which keeps one row of each pair, so the two phases of the pattern come out differently.
TEST_F(BandOutputTest, StretchModeOfEachPath) {
  struct Case {
    const char* name;
    int planes;
    int deviceBits;
    uint32_t depth;
    int imageBits;
  };
  for (const Case& c : {Case{"monochrome path", 1, 32, 1, 1}, Case{"colour path", 1, 32, 24, 8}}) {
    SCOPED_TRACE(c.name);
    std::vector<Rgb> firstRows;
    for (int phase = 0; phase < 2; ++phase) {
      UseDevice(c.planes, c.deviceBits);
      const int white = c.imageBits == 1 ? 1 : 255;
      UseImage(8, 4, c.imageBits, GreyTable(1 << c.imageBits),
               [&](int, int y) { return uint32_t((y + phase) % 2 == 0 ? white : 0); });
      ScaleToDevice(200, 100, 8, c.depth);
      ASSERT_EQ(Band(0, 4), StatusOk);
      const std::vector<test::DibRecord> transfers = Transfers();
      ASSERT_EQ(transfers.size(), 1u);
      ASSERT_EQ(transfers[0].dstHeight, 2);
      EXPECT_EQ(transfers[0].header.biBitCount, c.depth == 1 ? 1 : 24);
      EXPECT_EQ(PixelOf(transfers[0], 3, 0), PixelOf(transfers[0], 3, 1)) << "both device rows alike";
      firstRows.push_back(PixelOf(transfers[0], 3, 0));
      NextCase();
    }
    if (c.depth == 1) {
      EXPECT_EQ(firstRows[0], (Rgb{0, 0, 0}));
      EXPECT_EQ(firstRows[1], (Rgb{0, 0, 0}));
    } else {
      EXPECT_NE(firstRows[0], firstRows[1]) << "rows deleted, not combined";
    }
  }
}

// On a palette device the colour path draws through the image's palette: the recorded bitmap's colours are
// the palette's, not the default palette's 20 colours.
TEST_F(BandOutputTest, ColourPathUsesThePalette) {
  UseDevice(1, 8);
  std::vector<uint32_t> storage((sizeof(LOGPALETTE) + 256 * sizeof(PALETTEENTRY)) / 4 + 1);
  auto* logPalette = reinterpret_cast<LOGPALETTE*>(storage.data());
  logPalette->palVersion = 0x300;
  logPalette->palNumEntries = 256;
  for (int i = 0; i < 256; ++i) logPalette->palPalEntry[i] = {uint8_t(i), uint8_t(i), uint8_t(i), 0};
  job_.palette = CreatePalette(logPalette);
  ASSERT_NE(job_.palette, nullptr);
  UseImage(8, 2, 8, GreyTable(256), [](int x, int) { return uint32_t(100 + x); });
  ScaleToDevice(96, 96, 8, 8);
  ASSERT_EQ(Band(0, 2), StatusOk);
  const std::vector<test::DibRecord> transfers = Transfers();
  ASSERT_EQ(transfers.size(), 1u);
  ASSERT_EQ(transfers[0].header.biBitCount, 8);
  for (int x = 0; x < 8; ++x) EXPECT_EQ(PixelOf(transfers[0], x, 0), (Rgb{100 + x, 100 + x, 100 + x})) << x;
}

TEST_F(BandOutputTest, DeviceObjectFailures) {
  struct Case {
    const char* name;
    uint32_t depth;
    FailPoint fail;
    FailPoint other;  // asked for as well, before either result is tested
  };
  const std::vector<Case> cases = {
      {"colour path, no memory DC", 24, FailPoint::CreateCompatibleDC, FailPoint::CreateCompatibleBitmap},
      {"colour path, no bitmap", 24, FailPoint::CreateCompatibleBitmap, FailPoint::CreateCompatibleDC},
      {"monochrome path, no memory DC", 1, FailPoint::CreateCompatibleDC, FailPoint::CreateBitmap},
      {"monochrome path, no bitmap", 1, FailPoint::CreateBitmap, FailPoint::CreateCompatibleDC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseImage(8, 6, 8, GreyTable(256), [](int, int) { return 9u; });
    ScaleToDevice(200, 100, 8, c.depth);
    job_.scaledBottom = 1;
    platform::ClearFailures();
    platform::FailNth(c.fail, 1);
    EXPECT_EQ(Band(3, 3), StatusNoMemory);
    EXPECT_EQ(platform::CallCount(c.fail), 1u);
    EXPECT_EQ(platform::CallCount(c.other), 1u);
    EXPECT_EQ(job_.scaledBottom, 3u) << "the bottom edge is stored before anything can fail";
    EXPECT_TRUE(Records().empty()) << "nothing is recorded for the band";
    NextCase();
  }
}

TEST_F(BandOutputTest, ZeroScaleDivisorIsAFault) {
  UseImage(8, 4, 8, GreyTable(256), [](int, int) { return 1u; });
  ScaleToDevice(0, 96, 8, 24);
  platform::ClearFailures();
  EXPECT_EQ(Band(0, 4), StatusFault);
  EXPECT_EQ(platform::CallCount(FailPoint::CreateCompatibleDC), 0u);
  EXPECT_TRUE(Records().empty());
}

}  // namespace
}  // namespace mora
