// The row-codec strip driver and the compression dispatcher: strips written to a real file, decoded through the
// platform's file and heap calls, the bands taken by the band capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/checked_math.h"
#include "core/module.h"
#include "core/value_array.h"
#include "decode/codecs.h"
#include "decode/strip_producers.h"
#include "platform/portable/hooks.h"
#include "tests/support/band_capture.h"
#include "tests/support/fax_encoder.h"
#include "tests/support/lzw_encoder.h"
#include "tests/support/packbits_encoder.h"
#include "tests/support/temp_file.h"

#if defined(__SANITIZE_ADDRESS__)
// Fresh heap blocks come filled with 0xBE, however large, so that bytes the driver leaves unwritten show.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "max_malloc_fill_size=2000000:malloc_fill_byte=190";
}
#endif

namespace mora {
namespace {

using Bytes = std::vector<uint8_t>;
using platform::FailPoint;

constexpr uint32_t kWindowBytes = 50000;  // the driver's read window
constexpr uint8_t kNotDrawn = 0xCD;       // AssembleImage's fill for rows never handed over
constexpr uint8_t kGapByte = 0xEE;        // file bytes between and after the strips
constexpr uint32_t kPackBits = 32773;
constexpr uint32_t kCcitt = 2;
// A strip offset whose seek fails: the driver must never go there.
constexpr uint32_t kUnreachableOffset = 0x90000000u;

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bitsPerPixel = 8;
  uint32_t rowBytes = 0;
  Bytes rows;  // as stored in the file: height rows of rowBytes
  const uint8_t* Row(uint32_t r) const { return &rows[size_t{r} * rowBytes]; }
};

// Rows that mix repeated runs with literal stretches, different from row to row.
Image MakeImage(uint32_t width, uint32_t height, uint32_t bitsPerPixel, uint32_t seed = 1) {
  Image image{width, height, bitsPerPixel, (bitsPerPixel * width + 7) / 8, {}};
  image.rows.resize(size_t{image.rowBytes} * height);
  for (uint32_t r = 0; r < height; ++r) {
    for (uint32_t x = 0; x < image.rowBytes; ++x) {
      bool flat = (x / 16 + r + seed) % 3 == 0;
      image.rows[size_t{r} * image.rowBytes + x] =
          static_cast<uint8_t>(flat ? r * 5 + seed : x * 7 + r * 13 + seed * 29 + (x * r) % 5);
    }
  }
  return image;
}

struct EncodeOptions {
  bool literalOnly = false;  // PackBits
  test::FaxRowOptions fax;
};

// Each strip's bytes: the rows of rowsPerStrip image rows, coded one after the other.
std::vector<Bytes> EncodeStrips(const Image& image, uint32_t compression, uint32_t rowsPerStrip,
                                const EncodeOptions& options = {}) {
  std::vector<Bytes> strips;
  for (uint32_t r = 0; r < image.height; ++r) {
    if (r % rowsPerStrip == 0) strips.emplace_back();
    Bytes row = compression == kCcitt ? test::EncodeFaxRow(test::FaxRunsOfRow(image.Row(r), image.width), options.fax)
                                      : test::EncodePackBitsRow(image.Row(r), image.rowBytes, options.literalOnly);
    strips.back().insert(strips.back().end(), row.begin(), row.end());
  }
  return strips;
}

struct Strip {
  uint32_t offset;
  Bytes bytes;
};

// Strips laid one behind the other from offset on.
std::vector<Strip> BackToBack(const std::vector<Bytes>& strips, uint32_t offset = 8) {
  std::vector<Strip> out;
  for (const Bytes& bytes : strips) {
    out.push_back({offset, bytes});
    offset += static_cast<uint32_t>(bytes.size());
  }
  return out;
}

std::vector<uint32_t> OffsetsOf(const std::vector<Strip>& strips) {
  std::vector<uint32_t> offsets;
  for (const Strip& strip : strips) offsets.push_back(strip.offset);
  return offsets;
}

// The image as the bands must hold it: rows [0, rowsDrawn) in bitmap byte order, the rest never drawn.
Bytes ExpectedImage(const Image& image, uint32_t rowsDrawn) {
  Bytes expected(image.rows.size(), kNotDrawn);
  std::copy(image.rows.begin(), image.rows.begin() + size_t{rowsDrawn} * image.rowBytes, expected.begin());
  if (image.bitsPerPixel == 24) {
    for (size_t p = 0; p + 2 < size_t{rowsDrawn} * image.rowBytes; p += 3) std::swap(expected[p], expected[p + 2]);
  }
  return expected;
}

using test::BandShape;
using test::CapturedShapes;

// Bands of height H over rows [0, rows).
std::vector<BandShape> Bands(uint32_t rows, uint32_t height) {
  std::vector<BandShape> shapes;
  for (uint32_t top = 0; top < rows; top += height) shapes.push_back({top, std::min(height, rows - top)});
  return shapes;
}

class RowCodedStrips : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ResetCapturedBands();
    platform::ClearFailures();
    job_ = ImportJob{};
    job_.bandSink = test::CaptureBand;
    job_.file = INVALID_HANDLE_VALUE;
  }

  void TearDown() override {
    if (job_.file != INVALID_HANDLE_VALUE) CloseHandle(job_.file);
    job_.file = INVALID_HANDLE_VALUE;
    ReleaseValueArray(job_.stripOffsets);
    platform::ClearFailures();
    test::ResetCapturedBands();
    file_.reset();
  }

  // Starts the next case of a table within one test.
  void NextCase() {
    TearDown();
    SetUp();
  }

  // The strips at their offsets; the gaps hold kGapByte. fileSize, when given, cuts the file there.
  void WriteStrips(const std::vector<Strip>& strips, size_t fileSize = SIZE_MAX) {
    Bytes file;
    for (const Strip& strip : strips) {
      if (strip.offset == kUnreachableOffset) continue;
      if (file.size() < strip.offset + strip.bytes.size()) file.resize(strip.offset + strip.bytes.size(), kGapByte);
      std::copy(strip.bytes.begin(), strip.bytes.end(), file.begin() + strip.offset);
    }
    if (fileSize < file.size()) file.resize(fileSize);
    file_ = std::make_unique<test::TempFile>(file);
  }

  void Prepare(const Image& image, uint32_t compression, uint32_t rowsPerStrip,
               const std::vector<uint32_t>& offsets) {
    job_.compression = compression;
    job_.bitsPerPixel = image.bitsPerPixel;
    job_.imageWidth = image.width;
    job_.imageLength = image.height;
    job_.rowBytes = image.rowBytes;
    job_.rowsPerStrip = rowsPerStrip;
    job_.stripCount = static_cast<uint32_t>(offsets.size());
    job_.stripOffsets = AllocateValueArray(job_.stripCount);
    ASSERT_NE(job_.stripOffsets, nullptr);
    std::copy(offsets.begin(), offsets.end(), job_.stripOffsets);
    if (file_ != nullptr) {
      job_.file = CreateFileA(file_->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(job_.file, INVALID_HANDLE_VALUE);
    }
    platform::ClearFailures();  // count only the driver's own allocations
  }

  // Writes the image's strips back to back, prepares the job and decodes.
  Status DecodeImage(const Image& image, uint32_t compression, uint32_t rowsPerStrip,
                     const EncodeOptions& options = {}) {
    std::vector<Strip> strips = BackToBack(EncodeStrips(image, compression, rowsPerStrip, options));
    WriteStrips(strips);
    Prepare(image, compression, rowsPerStrip, OffsetsOf(strips));
    return DecodeRowCodedStrips(job_);
  }

  // The captured bands follow the hand-off contract: consecutive, bandBytes of whole padded rows whose
  // padding is 0, and together they draw exactly rowsDrawn rows of the image.
  void ExpectBandsHold(const Image& image, uint32_t rowsDrawn) {
    const uint32_t stride = RoundUpToFour(image.rowBytes);
    uint32_t nextTop = 0;
    for (const test::CapturedBand& band : test::CapturedBands()) {
      EXPECT_EQ(band.bandTop, nextTop);
      EXPECT_EQ(band.bandBytes, band.bandRows * stride);
      for (uint32_t i = 0; i < band.bandRows; ++i) {
        for (uint32_t x = image.rowBytes; x < stride; ++x) {
          ASSERT_EQ(band.bytes[size_t{i} * stride + x], 0) << "padding of band row " << i << " at " << band.bandTop;
        }
      }
      nextTop += band.bandRows;
    }
    EXPECT_EQ(nextTop, rowsDrawn);
    EXPECT_EQ(test::AssembleImage(image.height, image.rowBytes, stride), ExpectedImage(image, rowsDrawn));
  }

  ImportJob job_{};
  std::unique_ptr<test::TempFile> file_;
};

TEST_F(RowCodedStrips, PackBitsAtEveryDepth) {
  struct Case {
    uint32_t width, height, bitsPerPixel, rowsPerStrip;
    uint32_t bandHeight;  // 50000 / stride, at most the image's height
  };
  const Case cases[] = {
      {1728, 231, 1, 231, 231},  // stride 216: one band
      {1728, 232, 1, 50, 231},   // a second band of one row
      {9, 40, 4, 7, 40},         // rowBytes 5, stride 8
      {9, 30, 8, 30, 30},        // rowBytes 9, stride 12
      {5000, 23, 8, 4, 10},      // stride 5000
      {1000, 40, 24, 6, 16},     // stride 3000: red and blue exchanged in bands of 16, 16 and 8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " at " << c.bitsPerPixel);
    Image image = MakeImage(c.width, c.height, c.bitsPerPixel);
    ASSERT_EQ(DecodeImage(image, kPackBits, c.rowsPerStrip), StatusOk);
    EXPECT_EQ(CapturedShapes(), Bands(c.height, c.bandHeight));
    ExpectBandsHold(image, c.height);
    EXPECT_EQ(platform::CallCount(FailPoint::HeapAlloc), 1u) << "one work block per image";
    NextCase();
  }
}

TEST_F(RowCodedStrips, WorkBlockSize) {
  // One block of the window and H rows of stride: a heap that holds exactly that much is enough, one byte
  // less is not.
  struct Case {
    uint32_t width, height, bitsPerPixel;
    uint32_t workBytes;
  };
  const Case cases[] = {
      {1728, 232, 1, 50000 + 231 * 216},  // 99896
      {1000, 20, 24, 50000 + 16 * 3000},
      {60000, 2, 8, 50000 + 1 * 60000},  // a row longer than the window: bands of one row
      {9, 3, 8, 50000 + 3 * 12},
  };
  for (const Case& c : cases) {
    for (uint32_t limit : {c.workBytes, c.workBytes - 1}) {
      SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " in a heap of " << limit);
      Image image = MakeImage(c.width, c.height, c.bitsPerPixel);
      std::vector<Strip> strips = BackToBack(EncodeStrips(image, kPackBits, c.height));
      WriteStrips(strips);
      Prepare(image, kPackBits, c.height, OffsetsOf(strips));
      HANDLE moduleHeap = g_heap;
      HANDLE limited = HeapCreate(0, 1, limit);
      ASSERT_NE(limited, nullptr);
      g_heap = limited;
      Status status = DecodeRowCodedStrips(job_);
      size_t blocksLeft = platform::HeapLiveBlocks(limited);
      g_heap = moduleHeap;
      HeapDestroy(limited);
      EXPECT_EQ(status, limit == c.workBytes ? StatusOk : StatusNoWorkMemory);
      EXPECT_EQ(blocksLeft, 0u);
      NextCase();
    }
  }
}

TEST_F(RowCodedStrips, CcittRowsWithEveryCode) {
  // Make-up codes up to 2560 and beyond, rows that start black, black runs ending on byte boundaries; rows
  // 5200 pixels wide (stride 652) in strips of 7 rows, with the unused bits of each row's last byte set.
  test::FaxImage fax = test::MakeRunCoverageImage();
  Image image{fax.width, fax.height, 1, fax.rowBytes, fax.rows};
  EncodeOptions options;
  options.fax.padWithOnes = true;
  ASSERT_EQ(DecodeImage(image, kCcitt, 7, options), StatusOk);
  EXPECT_EQ(CapturedShapes(), Bands(image.height, 50000 / 652));
  ExpectBandsHold(image, image.height);
}

TEST_F(RowCodedStrips, CcittImageAcrossTheWindow) {
  // 1728 pixels of busy rows: about 97 KB of codes in one strip, so a row crosses the window's end and the
  // window is filled again from it; 232 rows at stride 216 give bands of 231 and 1.
  Image image = MakeImage(1728, 232, 1, 3);
  ASSERT_GT(EncodeStrips(image, kCcitt, 232)[0].size(), kWindowBytes);
  ASSERT_EQ(DecodeImage(image, kCcitt, 232), StatusOk);
  EXPECT_EQ(CapturedShapes(), (std::vector<BandShape>{{0, 231}, {231, 1}}));
  ExpectBandsHold(image, 232);
}

TEST_F(RowCodedStrips, RowsMeetingTheWindowsEnd) {
  // Literal-only PackBits: rows of 992 bytes code into exactly 1000, so row 49 ends on the window's last
  // byte; rows of 1000 bytes code into 1008, so row 49 runs past it and is read again.
  for (uint32_t rowBytes : {992u, 1000u}) {
    SCOPED_TRACE(rowBytes);
    Image image = MakeImage(rowBytes, 120, 8, 5);
    EncodeOptions literal;
    literal.literalOnly = true;
    const uint32_t coded = static_cast<uint32_t>(test::EncodePackBitsRow(image.Row(0), rowBytes, true).size());
    ASSERT_EQ(coded, rowBytes == 992 ? 1000u : 1008u);
    ASSERT_EQ(DecodeImage(image, kPackBits, 120, literal), StatusOk);
    ExpectBandsHold(image, 120);
    NextCase();
  }
}

TEST_F(RowCodedStrips, RgbRowsAcrossTheWindowAreExchangedOnce) {
  // 24-bit rows whose strips are longer than the window: rows cut by the window's end are decoded again after
  // the refill, and each row's red and blue are exchanged exactly once, in full bands and in the unfinished
  // last band; rows of 3003 bytes end on a partial pixel's worth of padding.
  struct Case {
    uint32_t width, height, rowsPerStrip;
    bool literalOnly;
    uint32_t bandHeight;  // 50000 / stride
  };
  const Case cases[] = {
      {1000, 50, 50, true, 16},   // 3024 coded bytes a row: row 16 crosses the first window's end
      {1000, 50, 50, false, 16},  // mixed runs
      {1001, 37, 37, false, 16},  // stride 3004
      {333, 120, 60, true, 50},   // rowBytes 999 in rows of 1000
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << (c.literalOnly ? ", literal only" : ""));
    Image image = MakeImage(c.width, c.height, 24, 4);
    EncodeOptions options;
    options.literalOnly = c.literalOnly;
    ASSERT_GT(EncodeStrips(image, kPackBits, c.rowsPerStrip, options)[0].size(), kWindowBytes);
    ASSERT_EQ(DecodeImage(image, kPackBits, c.rowsPerStrip, options), StatusOk);
    EXPECT_EQ(CapturedShapes(), Bands(c.height, c.bandHeight));
    ExpectBandsHold(image, c.height);
    NextCase();
  }
}

TEST_F(RowCodedStrips, WindowEndFollowsTheRefill) {
  // Strip 0's rows (2 bytes coded as 2) run from offset 0 past the first window, so row 25000 is read again
  // from offset 50000. Strip 1 starts at 50000 too, where the first window ended but the refill did not:
  // the file must be set there again.
  Image image = MakeImage(2, 30010, 8);
  for (uint32_t r = 0; r < image.height; ++r) {
    image.rows[size_t{r} * 2] = image.rows[size_t{r} * 2 + 1] = static_cast<uint8_t>(r % 251);
  }
  Bytes strip0;
  for (uint32_t r = 0; r < 30000; ++r) {
    strip0.push_back(0xFF);  // a repeated run of 2
    strip0.push_back(static_cast<uint8_t>(r % 251));
  }
  // Strip 1 (rows 30000 to 30009) reads ten rows from offset 50000: strip 0's rows 25000 to 25009.
  for (uint32_t r = 30000; r < 30010; ++r) {
    image.rows[size_t{r} * 2] = image.rows[size_t{r} * 2 + 1] = static_cast<uint8_t>((r - 5000) % 251);
  }
  WriteStrips({{0, strip0}});
  Prepare(image, kPackBits, 30000, {0, 50000});
  ASSERT_EQ(DecodeRowCodedStrips(job_), StatusOk);
  ExpectBandsHold(image, image.height);
}

TEST_F(RowCodedStrips, StripLayouts) {
  // Strips back to back (each begins where the last read ended), in reverse order in the file, with gaps,
  // and two strips sharing their bytes.
  Image image = MakeImage(300, 20, 8, 7);
  std::vector<Bytes> coded = EncodeStrips(image, kPackBits, 6);  // strips of 6, 6, 6 and 2 rows
  ASSERT_EQ(coded.size(), 4u);

  std::vector<Strip> backToBack = BackToBack(coded);
  std::vector<Strip> reversed;
  uint32_t offset = 100;
  for (size_t i = coded.size(); i-- > 0;) {
    reversed.insert(reversed.begin(), Strip{offset, coded[i]});
    offset += static_cast<uint32_t>(coded[i].size()) + 13;
  }
  std::vector<Strip> gaps;
  offset = 0;
  for (const Bytes& bytes : coded) {
    gaps.push_back({offset, bytes});
    offset += static_cast<uint32_t>(bytes.size()) + 1;
  }
  for (const auto& layout : {backToBack, reversed, gaps}) {
    WriteStrips(layout);
    Prepare(image, kPackBits, 6, OffsetsOf(layout));
    ASSERT_EQ(DecodeRowCodedStrips(job_), StatusOk);
    ExpectBandsHold(image, 20);
    NextCase();
  }

  // Rows 0 to 5 drawn twice: strips 0 and 1 both point at the first strip's bytes.
  Image twice = image;
  std::copy(image.rows.begin(), image.rows.begin() + 6 * 300, twice.rows.begin() + 6 * 300);
  twice.height = 12;
  twice.rows.resize(12 * 300);
  WriteStrips({{40, coded[0]}});
  Prepare(twice, kPackBits, 6, {40, 40});
  ASSERT_EQ(DecodeRowCodedStrips(job_), StatusOk);
  ExpectBandsHold(twice, 12);
}

TEST_F(RowCodedStrips, StripsStartingWhereTheLastReadEnded) {
  // Strips of 50 literal-only rows of 992 bytes code into exactly one window each: every strip after the
  // first begins where the last read ended, and is read without setting the file position.
  Image image = MakeImage(992, 160, 8, 11);
  EncodeOptions literal;
  literal.literalOnly = true;
  std::vector<Bytes> coded = EncodeStrips(image, kPackBits, 50, literal);
  ASSERT_EQ(coded[0].size(), kWindowBytes);
  ASSERT_EQ(DecodeImage(image, kPackBits, 50, literal), StatusOk);
  ExpectBandsHold(image, 160);
}

TEST_F(RowCodedStrips, SurplusStripsAreNotRead) {
  Image image = MakeImage(100, 10, 8);
  std::vector<Strip> strips = BackToBack(EncodeStrips(image, kPackBits, 5));
  strips.push_back({kUnreachableOffset, {}});
  WriteStrips(strips);
  Prepare(image, kPackBits, 5, OffsetsOf(strips));
  ASSERT_EQ(DecodeRowCodedStrips(job_), StatusOk);
  ExpectBandsHold(image, 10);
}

TEST_F(RowCodedStrips, TooFewStripsDrawWhatTheyHold) {
  // Two strips of 4 rows for an image of 12: one unfinished band of 8 rows, from the lowest filled row of the
  // band area; the rest is never drawn.
  Image image = MakeImage(100, 12, 8);
  std::vector<Bytes> coded = EncodeStrips(image, kPackBits, 4);
  coded.resize(2);
  std::vector<Strip> strips = BackToBack(coded);
  WriteStrips(strips);
  Prepare(image, kPackBits, 4, OffsetsOf(strips));
  ASSERT_EQ(DecodeRowCodedStrips(job_), StatusOk);
  EXPECT_EQ(CapturedShapes(), (std::vector<BandShape>{{0, 8}}));
  ExpectBandsHold(image, 8);
}

TEST_F(RowCodedStrips, FileEndingInsideARow) {
  // Rows of 10000 bytes make bands of 5. Cutting the file inside row 7 loses band 1 and keeps band 0; cutting
  // it inside the last row loses the last band: a compressed row must be whole.
  Image image = MakeImage(10000, 12, 8, 9);
  std::vector<Bytes> coded = EncodeStrips(image, kPackBits, 1);
  std::vector<Strip> strips = BackToBack(coded);
  struct Case {
    uint32_t row;  // the row the file ends in, one byte short of its end
    std::vector<BandShape> recorded;
  };
  for (const Case& c : {Case{7, {{0, 5}}}, Case{11, {{0, 5}, {5, 5}}}}) {
    SCOPED_TRACE(c.row);
    const Strip& cut = strips[c.row];
    WriteStrips(strips, cut.offset + cut.bytes.size() - 1);
    Prepare(image, kPackBits, 1, OffsetsOf(strips));
    EXPECT_EQ(DecodeRowCodedStrips(job_), StatusBadFile);
    EXPECT_EQ(CapturedShapes(), c.recorded);
    NextCase();
  }
}

TEST_F(RowCodedStrips, RowLongerThanTheWindow) {
  // Row 0 codes into a few bytes, row 1 (literal only) into 50391 bytes: the window cannot hold it even when
  // filled from its first byte. Bands are one row high (stride 50000), so row 0 is recorded.
  Image image = MakeImage(50000, 2, 8);
  std::fill(image.rows.begin(), image.rows.begin() + 50000, uint8_t{7});
  Bytes strip = test::EncodePackBitsRow(image.Row(0), 50000);
  Bytes second = test::EncodePackBitsRow(image.Row(1), 50000, true);
  ASSERT_GT(second.size(), kWindowBytes);
  strip.insert(strip.end(), second.begin(), second.end());
  WriteStrips({{8, strip}});
  Prepare(image, kPackBits, 2, {8});
  EXPECT_EQ(DecodeRowCodedStrips(job_), StatusBadFile);
  EXPECT_EQ(CapturedShapes(), (std::vector<BandShape>{{0, 1}}));
}

TEST_F(RowCodedStrips, InvalidRowInTheSecondBand) {
  // The first row of the second band is corrupt; the first band stays recorded.
  struct Case {
    const char* name;
    uint32_t compression;
    Bytes badRow;
  };
  test::FaxBitWriter invalidCode;
  invalidCode.PutBits("000000001");  // no code starts with eight zeros
  invalidCode.AlignToByte();
  test::FaxBitWriter overrun;
  test::PutFaxRun(overrun, false, 2560);  // 2560 white pixels in a row of 1728
  overrun.AlignToByte();
  const Case cases[] = {
      {"PackBits run past the row", kPackBits, {0x81, 0x00, 0x81, 0x00}},
      {"CCITT invalid code", kCcitt, invalidCode.bytes},
      {"CCITT run past the row", kCcitt, overrun.bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 1-bit rows of 1728 pixels, rowBytes 216: bands of 231 rows.
    Image image = MakeImage(1728, 240, 1, 2);
    std::vector<Bytes> coded = EncodeStrips(image, c.compression, 231);
    coded[1] = c.badRow;
    std::vector<Strip> strips = BackToBack(coded);
    WriteStrips(strips);
    Prepare(image, c.compression, 231, OffsetsOf(strips));
    EXPECT_EQ(DecodeRowCodedStrips(job_), StatusBadFile);
    EXPECT_EQ(CapturedShapes(), (std::vector<BandShape>{{0, 231}}));
    NextCase();
  }
}

TEST_F(RowCodedStrips, RecordsRefusedBeforeAnythingIsObtained) {
  struct Case {
    const char* name;
    uint32_t compression, bitsPerPixel, width, rowBytes;
  };
  const Case cases[] = {
      {"CCITT rows at 8 bits per pixel", kCcitt, 8, 100, 100},
      // (width + 7) / 8 wrapped to 0: no band row could hold the fax decoder's row.
      {"CCITT width whose row size wrapped", kCcitt, 1, 0xFFFFFFFFu, 0},
      {"PackBits rows of 0 bytes", kPackBits, 8, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image = MakeImage(100, 4, 8);
    Prepare(image, c.compression, 4, {8});
    job_.bitsPerPixel = c.bitsPerPixel;
    job_.imageWidth = c.width;
    job_.rowBytes = c.rowBytes;
    EXPECT_EQ(DecodeRowCodedStrips(job_), StatusBadFile);
    EXPECT_EQ(platform::CallCount(FailPoint::HeapAlloc), 0u) << "nothing may be obtained";
    EXPECT_TRUE(test::CapturedBands().empty());
    NextCase();
  }
}

TEST_F(RowCodedStrips, SeekThatCannotBeMade) {
  // Offsets of 2^31 and above cannot be reached; 0xFFFFFFFF is the value a failed seek returns and must not
  // pass for a seek that reached it. The bytes at the file's start would decode if they were read.
  Image image = MakeImage(100, 4, 8);
  for (uint32_t offset : {0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(offset);
    WriteStrips({{0, EncodeStrips(image, kPackBits, 4)[0]}});
    Prepare(image, kPackBits, 4, {offset});
    EXPECT_EQ(DecodeRowCodedStrips(job_), StatusBadFile);
    EXPECT_TRUE(test::CapturedBands().empty());
    NextCase();
  }
}

TEST_F(RowCodedStrips, BandOutputFailureStopsTheImage) {
  Image image = MakeImage(5000, 35, 8);  // bands of 10
  test::FailBandNth(2, StatusNoMemory);
  EXPECT_EQ(DecodeImage(image, kPackBits, 35), StatusNoMemory);
  EXPECT_EQ(CapturedShapes(), (std::vector<BandShape>{{0, 10}}));
  NextCase();

  // The unfinished last band's failure is returned as well.
  test::FailBandNth(4, StatusNoMemory);
  EXPECT_EQ(DecodeImage(image, kPackBits, 35), StatusNoMemory);
  EXPECT_EQ(CapturedShapes(), Bands(30, 10));
}

TEST_F(RowCodedStrips, EveryAllocationFailure) {
  Image image = MakeImage(700, 30, 8);
  for (unsigned n = 1;; ++n) {
    SCOPED_TRACE(n);
    std::vector<Strip> strips = BackToBack(EncodeStrips(image, kPackBits, 10));
    WriteStrips(strips);
    Prepare(image, kPackBits, 10, OffsetsOf(strips));
    platform::FailNth(FailPoint::HeapAlloc, n);
    Status status = DecodeRowCodedStrips(job_);
    if (platform::CallCount(FailPoint::HeapAlloc) < n) {
      EXPECT_EQ(status, StatusOk);
      EXPECT_GT(n, 1u);
      break;
    }
    EXPECT_EQ(status, StatusNoWorkMemory);
    EXPECT_TRUE(test::CapturedBands().empty());
    NextCase();
  }
}

TEST_F(RowCodedStrips, DeviceScaledBandHeight) {
  // An image of 2000-byte rows at 72 dots per inch, for a device bitmap of 8000-byte rows at 96.
  const Image image = MakeImage(2000, 23, 8);
  struct Case {
    const char* what;
    uint32_t zoomNum;
    uint32_t deviceDpiY;
    Status status;
    uint32_t bandHeight;  // image rows per band; none when nothing is decoded
  };
  const Case kCases[] = {
      {"60000 / 8000 = 7 device rows per band: 7 * 72 / 96 = 5 image rows instead of 50000 / 2000 = 25", 1, 96,
       StatusOk, 5},
      {"a cap of 0 (a large enlargement) still goes out row by row", 8, 96, StatusOk, 1},
      {"zoomNum * deviceDpiY wrapping to 0: the cap cannot be computed, and nothing is obtained", 0x10000, 0x10000,
       StatusFault, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    NextCase();
    job_.options = ScaleToDevice;
    job_.scaledStride = 8000;
    job_.zoomNum = c.zoomNum;
    job_.zoomDen = 1;
    job_.yDpi = 72;
    job_.deviceDpiY = c.deviceDpiY;
    ASSERT_EQ(DecodeImage(image, kPackBits, 23), c.status);
    if (c.status == StatusOk) {
      EXPECT_EQ(CapturedShapes(), Bands(23, c.bandHeight));
      ExpectBandsHold(image, 23);
    } else {
      EXPECT_EQ(platform::CallCount(FailPoint::HeapAlloc), 0u);
      EXPECT_TRUE(test::CapturedBands().empty());
    }
  }
}

TEST_F(RowCodedStrips, PaddingNeverCarriesOldHeapContents) {
  // rowBytes 9 in rows of 12: the three padding bytes of every band row, in full bands and in the unfinished
  // last band, must be 0 whatever the heap held before.
  Image image = MakeImage(9, 50000 / 12 + 3, 8);
  void* dirty = HeapAlloc(g_heap, 0, kWindowBytes + 50000);
  ASSERT_NE(dirty, nullptr);
  std::memset(dirty, 0xBE, kWindowBytes + 50000);
  HeapFree(g_heap, 0, dirty);
  ASSERT_EQ(DecodeImage(image, kPackBits, image.height), StatusOk);
  EXPECT_EQ(CapturedShapes(), Bands(image.height, 50000 / 12));
  ExpectBandsHold(image, image.height);
}

TEST(CompressedStrips, DispatchByCompression) {
  // A compression without a codec in this import is refused unread.
  for (uint32_t compression : {0u, 3u, 4u, 6u, 7u, 32771u, 32946u}) {
    ImportJob job{};
    job.compression = compression;
    job.file = INVALID_HANDLE_VALUE;
    EXPECT_EQ(ReadImageStrips(job), StatusUnsupportedCompression) << compression;
  }
}

TEST_F(RowCodedStrips, DispatcherRunsEachProducer) {
  Image image = MakeImage(64, 8, 8);
  for (uint32_t compression : {kPackBits, kCcitt, 5u}) {
    SCOPED_TRACE(compression);
    Image used = compression == kCcitt ? MakeImage(64, 8, 1) : image;
    Bytes strip = compression == 5u ? test::EncodeLzw(used.rows) : EncodeStrips(used, compression, 8)[0];
    WriteStrips({{8, strip}});
    Prepare(used, compression, 8, {8});
    job_.samplesPerPixel = 1;
    job_.predictor = 1;
    uint32_t* counts = AllocateValueArray(1);
    ASSERT_NE(counts, nullptr);
    counts[0] = static_cast<uint32_t>(strip.size());
    job_.stripByteCounts = counts;
    EXPECT_EQ(ReadImageStrips(job_), StatusOk);
    EXPECT_EQ(test::AssembleImage(used.height, used.rowBytes, RoundUpToFour(used.rowBytes)), used.rows);
    ReleaseValueArray(job_.stripByteCounts);
    NextCase();
  }
}

}  // namespace
}  // namespace mora
