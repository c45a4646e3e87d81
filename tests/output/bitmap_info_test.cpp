// The bitmap header and its colour table in the true-colour, colour-map and grey cases, the logical palette
// on palette devices, and the failures.
#include "output/bitmap_info.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "core/module.h"
#include "core/value_array.h"
#include "output/sample_converter.h"
#include "platform/portable/hooks.h"
#include "platform/win32.h"
#include "tests/support/wmf_reader.h"

namespace mora {
namespace {

using platform::FailPoint;
using Rgb = std::array<int, 3>;

// Goes through AllocateValueArray because TearDown hands the array back through ReleaseValueArray.
// A failed allocation comes back as null, which a job reads as having no curve or map.
uint32_t* ValueArray(const std::vector<uint32_t>& values) {
  uint32_t* array = AllocateValueArray(static_cast<uint32_t>(values.size()));
  if (array != nullptr) std::memcpy(array, values.data(), values.size() * sizeof(uint32_t));
  return array;
}

// The expected greys, computed with truncating division: 4 bits give 255 * i / 15, steps of 17.
// Inversion subtracts the truncated value from 255. At least 2 entries are needed, since 1 would
// divide by zero.
std::vector<int> Ramp(int entries, bool inverted) {
  std::vector<int> greys;
  for (int i = 0; i < entries; ++i)
    greys.push_back(inverted ? 255 - 255 * i / (entries - 1) : 255 * i / (entries - 1));
  return greys;
}

// The entries of a logical palette, as a metafile records the palette when it is selected into it.
std::vector<Rgb> PaletteEntries(HPALETTE palette) {
  std::vector<Rgb> entries;
  // With a null name the metafile is recorded in memory.
  HDC meta = CreateMetaFileA(nullptr);
  EXPECT_NE(meta, nullptr);
  if (meta == nullptr) return entries;
  SelectPalette(meta, palette, TRUE);
  // Closing ends the recording and uses up the DC, so from here on only mf has to be deleted.
  HMETAFILE mf = CloseMetaFile(meta);
  EXPECT_NE(mf, nullptr);
  if (mf == nullptr) return entries;
  const std::vector<uint8_t> bytes = test::MetafileBytes(mf);
  DeleteMetaFile(mf);
  test::Wmf wmf;
  std::string error;
  EXPECT_TRUE(test::ParseWmf(bytes.data(), bytes.size(), wmf, error)) << error;
  for (const test::WmfRecord& r : wmf.records) {
    // Other records, such as the one that selects the palette, carry no entries and are passed
    // over.
    if (r.function != test::kMetaCreatePalette) continue;
    // palVersion, palNumEntries, then each entry as two words: red | green << 8, blue | flags << 8.
    EXPECT_EQ(r.params.at(0), 0x300);
    const size_t count = r.params.at(1);
    EXPECT_GE(r.params.size(), 2 + 2 * count);
    // The size check above doesn't stop the test, so the loop also checks the highest index it
    // reads, 3 + 2 * i; a truncated record then yields fewer entries instead of an access past its
    // end.
    for (size_t i = 0; i < count && 3 + 2 * i < r.params.size(); ++i) {
      const uint16_t redGreen = r.params[2 + 2 * i];
      const uint16_t blueFlags = r.params[3 + 2 * i];
      EXPECT_EQ(blueFlags >> 8, 0) << "flags of entry " << i;
      // Red sits in the low byte: a first word of 0x5F0F gives red 15 and green 95.
      entries.push_back({redGreen & 0xFF, redGreen >> 8, blueFlags & 0xFF});
    }
  }
  return entries;
}

// Each case starts from the same job: a 32-bit device, 640 by 480, BlackIsZero, no fax
// compression, and no depth set. Tests change only what they are about. BuildBitmapInfo leaves its
// results in the job, and the fixture frees them.
class BitmapInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Overwrites the pointers without freeing anything, so TearDown must have run on the previous
    // job.
    job_ = ImportJob{};
    UseDevice(1, 32);
    job_.imageWidth = 640;
    job_.imageLength = 480;
    job_.compression = 1;
    job_.grayResponseUnit = 2;
    job_.photometric = 1;
    platform::ClearFailures();
    // Counted last, so that blocks living before the call under test belong to the baseline.
    liveBlocks_ = platform::HeapLiveBlocks(g_heap);
  }

  void TearDown() override {
    // The header and its colour table are one block of g_heap, owned by the job. It is null where
    // the build failed.
    if (job_.bitmapInfo != nullptr) HeapFree(g_heap, 0, job_.bitmapInfo);
    job_.bitmapInfo = nullptr;
    if (job_.palette != nullptr) DeleteObject(job_.palette);
    job_.palette = nullptr;
    // A test that sets no map or curve passes null to these two calls.
    ReleaseValueArray(job_.colorMap);
    ReleaseValueArray(job_.grayResponseCurve);
    platform::ClearFailures();
    if (job_.refDC != nullptr) DeleteDC(job_.refDC);
    job_.refDC = nullptr;
  }

  // Starts a fresh case inside one test. It also puts back the 32-bit device and clears the depth,
  // so UseDevice and the job's fields have to be set again after it, not before.
  void NextCase() {
    TearDown();
    SetUp();
  }

  // Replaces the DC made by SetUp. A failed ASSERT leaves only this function; the calling test
  // runs on.
  void UseDevice(int planes, int bitsPerPixel) {
    if (job_.refDC != nullptr) DeleteDC(job_.refDC);
    job_.refDC = MoraCreateReferenceDC(96, 96, planes, bitsPerPixel);
    ASSERT_NE(job_.refDC, nullptr);
  }

  // Arrays are made after SetUp counted the live blocks; TearDown releases them.
  void SetCurve(const std::vector<uint32_t>& curve) { job_.grayResponseCurve = ValueArray(curve); }
  void SetColourMap(const std::vector<uint32_t>& map) { job_.colorMap = ValueArray(map); }

  // The colour table as red, green, blue; every reserved byte must be 0.
  std::vector<Rgb> Colours() const {
    std::vector<Rgb> colours;
    // The count comes from the job's depth, not from the header, so bitsPerPixel must match the
    // built bitmap. The table itself is read without a null check: call this only after a
    // successful build.
    const uint32_t entries = job_.bitsPerPixel == 24 ? 0 : 1u << job_.bitsPerPixel;
    for (uint32_t i = 0; i < entries; ++i) {
      const RGBQUAD& q = job_.bitmapInfo->bmiColors[i];
      EXPECT_EQ(q.rgbReserved, 0) << "entry " << i;
      colours.push_back({q.rgbRed, q.rgbGreen, q.rgbBlue});
    }
    return colours;
  }

  // Checks that the three components of each entry agree, then keeps one of them.
  std::vector<int> Greys() const {
    std::vector<int> greys;
    for (const Rgb& c : Colours()) {
      EXPECT_TRUE(c[0] == c[1] && c[1] == c[2]) << "not grey: " << c[0] << " " << c[1] << " " << c[2];
      greys.push_back(c[0]);
    }
    return greys;
  }

  ImportJob job_{};
  size_t liveBlocks_ = 0;
};

TEST_F(BitmapInfoTest, Header) {
  for (uint32_t bits : {1u, 4u, 8u, 24u}) {
    SCOPED_TRACE(bits);
    job_.bitsPerPixel = bits;
    ASSERT_EQ(BuildBitmapInfo(job_), StatusOk);
    const BITMAPINFOHEADER& h = job_.bitmapInfo->bmiHeader;
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biWidth, 640);
    // A positive height means the rows are stored bottom-up.
    EXPECT_EQ(h.biHeight, 480);
    EXPECT_EQ(h.biPlanes, 1);
    EXPECT_EQ(h.biBitCount, bits);
    EXPECT_EQ(h.biCompression, static_cast<DWORD>(BI_RGB));
    // Zero is allowed here for an uncompressed BI_RGB bitmap.
    EXPECT_EQ(h.biSizeImage, 0u);
    EXPECT_EQ(h.biXPelsPerMeter, 0);
    EXPECT_EQ(h.biYPelsPerMeter, 0);
    EXPECT_EQ(h.biClrUsed, bits == 24 ? 0u : 1u << bits) << "the full table's size, stated";
    EXPECT_EQ(h.biClrImportant, 0u);
    // Only the header and the colour table stay: the palette block is gone.
    const size_t tableBytes = bits == 24 ? 0 : (size_t{1} << bits) * sizeof(RGBQUAD);
    EXPECT_EQ(platform::HeapLiveBlocks(g_heap), liveBlocks_ + 1);
    // Only a lower bound, as the heap total covers other live blocks too. For 8 bits it is 40 +
    // 256 * 4 = 1064 bytes.
    EXPECT_GE(platform::HeapLiveBytes(g_heap), sizeof(BITMAPINFOHEADER) + tableBytes);
    NextCase();
  }
}

// Without a curve, WhiteIsZero inverts the ramp, and so does fax compression with BlackIsZero; the
// two together still invert once. With a curve of sufficient length, compression has no effect and
// only WhiteIsZero inverts.
TEST_F(BitmapInfoTest, GreyRamps) {
  struct Case {
    const char* name;
    uint32_t bits;
    uint32_t photometric;
    uint32_t compression;
    // No value means that the job gets no curve at all.
    std::optional<std::vector<uint32_t>> curve;
    uint32_t unit;
    std::vector<int> greys;
  };
  // The curve cases follow 255 * value / (2 * 10^unit) in 32 bits, clamped to 255. Unit 2 has full
  // scale 200, so 100 gives 127 and 400 gives 510, clamped to 255. For unit 30 the divisor wraps
  // to 2^31 and 255 * 0xFFFFFFFF wraps to 4294967041, which leaves 1.
  const std::vector<Case> cases = {
      {"1-bit WhiteIsZero", 1, 0, 1, {}, 2, {255, 0}},
      {"1-bit BlackIsZero", 1, 1, 1, {}, 2, {0, 255}},
      {"1-bit BlackIsZero fax: 1 bits are black", 1, 1, 2, {}, 2, {255, 0}},
      {"1-bit WhiteIsZero fax", 1, 0, 2, {}, 2, {255, 0}},
      {"4-bit BlackIsZero: steps of 17", 4, 1, 1, {}, 2, Ramp(16, false)},
      {"8-bit WhiteIsZero: 255 down to 0", 8, 0, 1, {}, 2, Ramp(256, true)},
      {"8-bit palette colour without a map: plain ramp", 8, 3, 1, {}, 2, Ramp(256, false)},
      {"curve, BlackIsZero", 1, 1, 1, std::vector<uint32_t>{0, 200}, 2, {0, 255}},
      {"curve, WhiteIsZero", 1, 0, 1, std::vector<uint32_t>{0, 200}, 2, {255, 0}},
      {"curve value of half scale", 1, 1, 1, std::vector<uint32_t>{100, 200}, 2, {127, 255}},
      {"curve with fax compression: not inverted", 1, 1, 2, std::vector<uint32_t>{0, 200}, 2, {0, 255}},
      {"curve unit 0: full scale 2", 1, 1, 1, std::vector<uint32_t>{1, 2}, 0, {127, 255}},
      {"curve above full scale is clamped", 1, 1, 1, std::vector<uint32_t>{0, 400}, 2, {0, 255}},
      {"clamped, then inverted", 1, 0, 1, std::vector<uint32_t>{0, 400}, 2, {255, 0}},
      {"curve unit 30: divisor wraps to 2^31", 1, 1, 1, std::vector<uint32_t>{0, 0xFFFFFFFF}, 30, {0, 1}},
      // One value for two pixel values: the curve is left unused, and the plain fax ramp is inverted.
      {"curve too short: plain ramp", 1, 1, 2, std::vector<uint32_t>{0}, 2, {255, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    job_.bitsPerPixel = c.bits;
    job_.photometric = c.photometric;
    job_.compression = c.compression;
    job_.grayResponseUnit = c.unit;
    if (c.curve) SetCurve(*c.curve);
    ASSERT_EQ(BuildBitmapInfo(job_), StatusOk);
    EXPECT_EQ(Greys(), c.greys);
    NextCase();
  }
}

// 2 * 10^31 is a multiple of 2^32, so from unit 31 on the 32-bit divisor is 0. The build must
// report this as a status and leave nothing in the job.
TEST_F(BitmapInfoTest, ZeroGreyDivisorIsAFault) {
  for (uint32_t unit : {31u, 32u, 1000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(unit);
    job_.bitsPerPixel = 8;
    job_.grayResponseUnit = unit;
    UseDevice(1, 8);  // a palette device: no palette is made on the failing path either
    // One value for each of the 256 pixel values: a shorter curve would be left unused and the
    // division never reached.
    SetCurve(std::vector<uint32_t>(256, 7));
    EXPECT_EQ(BuildBitmapInfo(job_), StatusFault);
    EXPECT_EQ(job_.bitmapInfo, nullptr);
    EXPECT_EQ(job_.palette, nullptr);
    NextCase();
  }
}

// The map holds all reds, then all greens, then all blues, 256 of each, and the high byte of each
// 16-bit value is taken: 32768 gives 128. Photometric is still 1 here, so the map is used without
// the image being declared palette colour.
TEST_F(BitmapInfoTest, ColourMap) {
  job_.bitsPerPixel = 8;
  std::vector<uint32_t> map(3 * 256);
  map[0] = 65535;     // red of value 0
  map[256] = 32768;   // green of value 0
  map[512] = 255;     // blue of value 0: its high byte is 0
  map[255] = 0x1200;  // value 255
  map[256 + 255] = 0x3456;
  map[512 + 255] = 0xABCD;
  SetColourMap(map);
  SetCurve(std::vector<uint32_t>(256, 100));  // the map wins over the curve and the ramp
  ASSERT_EQ(BuildBitmapInfo(job_), StatusOk);
  const std::vector<Rgb> colours = Colours();
  EXPECT_EQ(colours[0], (Rgb{255, 128, 0}));
  EXPECT_EQ(colours[255], (Rgb{0x12, 0x34, 0xAB}));
  // The map's zeros make this black; the plain ramp would give 1 and the curve 127.
  EXPECT_EQ(colours[1], (Rgb{0, 0, 0}));
}

TEST_F(BitmapInfoTest, ColourMapOfFourBits) {
  job_.bitsPerPixel = 4;
  job_.photometric = 3;
  std::vector<uint32_t> map(3 * 16);
  // Each component runs differently, so swapped or shifted planes would show: entry 1 is 16, 254,
  // 1.
  for (uint32_t i = 0; i < 16; ++i) {
    map[i] = (i * 16) << 8;
    map[16 + i] = (255 - i) << 8;
    map[32 + i] = i << 8;
  }
  SetColourMap(map);
  ASSERT_EQ(BuildBitmapInfo(job_), StatusOk);
  const std::vector<Rgb> colours = Colours();
  ASSERT_EQ(colours.size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(colours[i], (Rgb{i * 16, 255 - i, i})) << i;
}

TEST_F(BitmapInfoTest, ShortColourMapFallsBackToTheRamp) {
  job_.bitsPerPixel = 4;
  job_.photometric = 1;
  // One value short of the 48 needed. Had it been read, its 0xFF00 values would show as 255.
  SetColourMap(std::vector<uint32_t>(3 * 16 - 1, 0xFF00));
  ASSERT_EQ(BuildBitmapInfo(job_), StatusOk);
  EXPECT_EQ(Greys(), Ramp(16, false));
}

TEST_F(BitmapInfoTest, TrueColourHasNoTable) {
  job_.bitsPerPixel = 24;
  SetColourMap(std::vector<uint32_t>(3, 0xFF00));  // not read
  ASSERT_EQ(BuildBitmapInfo(job_), StatusOk);
  EXPECT_EQ(job_.bitmapInfo->bmiHeader.biBitCount, 24);
  EXPECT_EQ(job_.palette, nullptr) << "a 32-bit device has no palette";
}

// A logical palette exactly for device depths 2 to 14, PLANES times BITSPIXEL.
TEST_F(BitmapInfoTest, PaletteOnlyOnPaletteDevices) {
  struct Case {
    int planes;
    int bits;
    uint32_t imageBits;
    bool palette;
  };
  // The product decides, not either factor: 4 planes of 1 bit get a palette, 3 planes of 8 bits
  // make 24 and get none. The image's depth plays no part, so a 24-bit image on an 8-bit device
  // has one as well.
  const std::vector<Case> cases = {
      {1, 1, 8, false},   {1, 2, 1, true},  {1, 4, 4, true},   {4, 1, 8, true},   {1, 8, 8, true},
      {2, 7, 8, true},    {1, 14, 8, true}, {1, 15, 8, false}, {1, 16, 8, false}, {1, 24, 24, false},
      {1, 32, 24, false}, {1, 8, 24, true}, {0, 8, 8, false},  {3, 8, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.planes << " x " << c.bits << " for " << c.imageBits << " bits");
    UseDevice(c.planes, c.bits);
    job_.bitsPerPixel = c.imageBits;
    ASSERT_EQ(BuildBitmapInfo(job_), StatusOk);
    EXPECT_EQ(job_.palette != nullptr, c.palette);
    if (c.imageBits == 8) {
      EXPECT_EQ(Greys(), Ramp(256, false)) << "the table is filled on every device";
    }
    NextCase();
  }
}

TEST_F(BitmapInfoTest, PaletteHoldsTheColourTable) {
  UseDevice(1, 8);
  job_.bitsPerPixel = 8;
  // An inverted ramp, so that a palette simply counting upwards would not match.
  job_.photometric = 0;
  ASSERT_EQ(BuildBitmapInfo(job_), StatusOk);
  ASSERT_NE(job_.palette, nullptr);
  EXPECT_EQ(PaletteEntries(job_.palette), Colours());
  NextCase();

  UseDevice(1, 4);
  job_.bitsPerPixel = 4;
  std::vector<uint32_t> map(3 * 16);
  // Green starts at index 16 and blue at 32, so entry 3 is 3 * 5, 19 * 5 and 35 * 5. The largest
  // value, 47 * 5 = 235, still fits a byte.
  for (uint32_t i = 0; i < map.size(); ++i) map[i] = (i * 5) << 8;
  SetColourMap(map);
  ASSERT_EQ(BuildBitmapInfo(job_), StatusOk);
  ASSERT_NE(job_.palette, nullptr);
  const std::vector<Rgb> colours = Colours();
  EXPECT_EQ(colours[3], (Rgb{15, 95, 175}));
  EXPECT_EQ(PaletteEntries(job_.palette), colours);
}

// A 24-bit image has no table to copy, so its palette is fixed: 20 greys, a cube of 6 * 6 * 6
// colours from entry 20, and black from entry 236 on.
TEST_F(BitmapInfoTest, FixedPaletteForTrueColour) {
  UseDevice(1, 8);
  job_.bitsPerPixel = 24;
  ASSERT_EQ(BuildBitmapInfo(job_), StatusOk);
  ASSERT_NE(job_.palette, nullptr);
  const std::vector<Rgb> entries = PaletteEntries(job_.palette);
  ASSERT_EQ(entries.size(), 256u);
  // 255 * k / 19, truncated: k = 3 gives 40.
  const int greys[20] = {0, 13, 26, 40, 53, 67, 80, 93, 107, 120, 134, 147, 161, 174, 187, 201, 214, 228, 241, 255};
  for (int k = 0; k < 20; ++k) EXPECT_EQ(entries[k], (Rgb{greys[k], greys[k], greys[k]})) << k;
  // Blue varies fastest: one step of blue, green or red moves the index by 1, 6 or 36.
  EXPECT_EQ(entries[21], (Rgb{0, 0, 51}));
  EXPECT_EQ(entries[26], (Rgb{0, 51, 0}));
  EXPECT_EQ(entries[56], (Rgb{51, 0, 0}));
  EXPECT_EQ(entries[235], (Rgb{255, 255, 255}));
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      for (int k = 0; k < 6; ++k) EXPECT_EQ(entries[20 + 36 * i + 6 * j + k], (Rgb{51 * i, 51 * j, 51 * k}));
    }
  }
  for (int e = 236; e < 256; ++e) EXPECT_EQ(entries[e], (Rgb{0, 0, 0})) << e;
}

// The palette is optional: without it the build still succeeds and the colour table is complete.
TEST_F(BitmapInfoTest, PaletteCreationFailureIsIgnored) {
  UseDevice(1, 8);
  job_.bitsPerPixel = 8;
  platform::FailNth(FailPoint::CreatePalette, 1);
  ASSERT_EQ(BuildBitmapInfo(job_), StatusOk);
  // Shows that the creation was attempted, so the null palette comes from the failure and not from
  // the device's depth.
  EXPECT_EQ(platform::CallCount(FailPoint::CreatePalette), 1u);
  EXPECT_EQ(job_.palette, nullptr);
  ASSERT_NE(job_.bitmapInfo, nullptr);
  EXPECT_EQ(Greys(), Ramp(256, false));
}

// The build allocates twice on this path. Whichever allocation fails, the job must end up with
// neither result, and palette creation must not be reached.
TEST_F(BitmapInfoTest, AllocationFailures) {
  for (unsigned n : {1u, 2u}) {
    SCOPED_TRACE(n);
    UseDevice(1, 8);
    job_.bitsPerPixel = 8;
    platform::FailNth(FailPoint::HeapAlloc, n);
    EXPECT_EQ(BuildBitmapInfo(job_), StatusNoMemory);
    EXPECT_EQ(job_.bitmapInfo, nullptr);
    EXPECT_EQ(job_.palette, nullptr);
    EXPECT_EQ(platform::CallCount(FailPoint::CreatePalette), 0u);
    NextCase();
  }
}

// The converter's bitmap: its upright size, its depth and its table, with entries past the table black; on a
// palette device the palette holds the same colours.
TEST_F(BitmapInfoTest, ConvertedBitmap) {
  struct Case {
    uint32_t photometric;
    uint32_t bits;
    uint32_t samples;
    uint32_t orientation;
    uint32_t expectBits;
    std::vector<int> greys;  // the whole table, or none for 24 bits
  };
  // Samples of 2 bits go into a 4-bit bitmap: their four greys, 85 apart, fill the first entries
  // and the other 12 are black. Orientations 5 to 8 exchange width and height.
  const Case kCases[] = {
      {0, 1, 1, 1, 1, {255, 0}},
      {1, 2, 1, 6, 4, {0, 85, 170, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {2, 8, 3, 5, 24, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.photometric);
    // Placed first because the loop body ends without freeing; the last case is left to the
    // fixture's own TearDown.
    NextCase();
    UseDevice(1, 8);
    SampleFormat format;
    // The defaults go in first, and the case's own values then replace some of them.
    SetDefaultSampleFormat(format, c.photometric);
    format.width = 30;
    format.length = 20;
    format.bitsPerSample = c.bits;
    format.samplesPerPixel = c.samples;
    format.orientation = c.orientation;
    SampleConverter converter;
    ASSERT_EQ(PrepareSampleConverter(format, converter), SampleLayoutOk);
    ASSERT_EQ(BuildConvertedBitmapInfo(job_, converter), StatusOk);
    const BITMAPINFOHEADER& header = job_.bitmapInfo->bmiHeader;
    const bool turned = c.orientation >= 5;
    EXPECT_EQ(header.biWidth, turned ? 20 : 30);
    EXPECT_EQ(header.biHeight, turned ? 30 : 20);
    EXPECT_EQ(header.biBitCount, c.expectBits);
    EXPECT_EQ(header.biClrUsed, c.greys.size());
    // Colours takes the table's size from the job, so the converted depth is entered here before
    // Greys is called.
    job_.bitsPerPixel = c.expectBits;
    EXPECT_EQ(Greys(), c.greys);
    ASSERT_NE(job_.palette, nullptr);
    const std::vector<Rgb> entries = PaletteEntries(job_.palette);
    // The 24-bit case has no table, and its palette is of the fixed size of 256 entries.
    ASSERT_EQ(entries.size(), c.greys.empty() ? 256u : c.greys.size());
    for (size_t i = 0; i < c.greys.size(); ++i) EXPECT_EQ(entries[i], (Rgb{c.greys[i], c.greys[i], c.greys[i]}));
  }
}

}  // namespace
}  // namespace mora
