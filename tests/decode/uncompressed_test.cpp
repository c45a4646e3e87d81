// The uncompressed strip reader: band heights, the strip layout, bottom-up rows, the 24-bit exchange, short
// and failing reads, the device-scaled cap and the working memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/checked_math.h"
#include "core/module.h"
#include "core/value_array.h"
#include "decode/strip_producers.h"
#include "platform/portable/hooks.h"
#include "tests/support/band_capture.h"

namespace mora {
namespace {

using platform::FailPoint;

constexpr uint8_t kGapByte = 0xEE;  // file bytes around the strips: reading them shows a wrong offset

using test::BandShape;
using test::CapturedShapes;

uint32_t RowBytesOf(uint32_t bitsPerPixel, uint32_t width) {
  return (bitsPerPixel * width + 7) / 8;
}

// Image rows as the file stores them: every byte depends on its row and column, so a row read from the wrong
// place, in the wrong order or at the wrong offset shows.
std::vector<uint8_t> FileRows(uint32_t rowBytes, uint32_t rows) {
  std::vector<uint8_t> bytes(size_t{rowBytes} * rows);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t k = 0; k < rowBytes; ++k)
      bytes[size_t{r} * rowBytes + k] = static_cast<uint8_t>(r * 7 + k * 13 + 1);
  }
  return bytes;
}

// What the bitmap rows must hold, top-down: the file's rows, with red and blue exchanged at 24 bits.
std::vector<uint8_t> ExpectedImage(std::vector<uint8_t> rows, uint32_t bitsPerPixel) {
  if (bitsPerPixel == 24) {
    for (size_t k = 0; k + 2 < rows.size(); k += 3) std::swap(rows[k], rows[k + 2]);
  }
  return rows;
}

std::string TempPath() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return ::testing::TempDir() + "mora_uncompressed_" + info->test_suite_name() + "_" + info->name() + "_" +
         std::to_string(getpid());
}

// An image cut into strips of rowsPerStrip rows, the strips laid into the file in reverse order with gaps
// between them, so that every strip's offset matters.
struct Image {
  uint32_t bitsPerPixel;
  uint32_t width;
  uint32_t length;
  uint32_t rowsPerStrip;
};

class UncompressedStrips : public ::testing::Test {
 protected:
  void SetUp() override {
    job_ = ImportJob{};
    job_.bandSink = test::CaptureBand;
    job_.file = INVALID_HANDLE_VALUE;
    test::ResetCapturedBands();
    platform::ClearFailures();
  }

  void TearDown() override {
    if (job_.file != INVALID_HANDLE_VALUE) CloseHandle(job_.file);
    job_.file = INVALID_HANDLE_VALUE;
    ReleaseValueArray(job_.stripOffsets);
    platform::ClearFailures();
    test::ResetCapturedBands();
    if (!path_.empty()) std::remove(path_.c_str());
    path_.clear();
  }

  void NextCase() {
    TearDown();
    SetUp();
  }

  // Writes the image's strips (the file cut short by `truncate` bytes from its end) and prepares the job.
  // stripCount may be lowered to leave strips out of the record.
  void Prepare(const Image& image, uint32_t truncate = 0, uint32_t keepStrips = UINT32_MAX) {
    const uint32_t rowBytes = RowBytesOf(image.bitsPerPixel, image.width);
    rows_ = FileRows(rowBytes, image.length);
    const uint32_t stripCount = (image.length + image.rowsPerStrip - 1) / image.rowsPerStrip;
    const size_t stripBytes = size_t{image.rowsPerStrip} * rowBytes;

    // The strips lie in reverse order, 5 gap bytes in front of each, except that the image's last strip ends
    // the file, so that a truncation cuts into it.
    std::vector<uint8_t> file(8, kGapByte);
    std::vector<uint32_t> offsets(stripCount);
    auto place = [&](uint32_t s) {
      file.insert(file.end(), 5, kGapByte);
      offsets[s] = static_cast<uint32_t>(file.size());
      const size_t begin = s * stripBytes;
      file.insert(file.end(), rows_.begin() + begin, rows_.begin() + std::min(rows_.size(), begin + stripBytes));
    };
    for (uint32_t s = stripCount - 1; s-- > 0;) place(s);
    place(stripCount - 1);
    file.resize(file.size() - truncate);

    path_ = TempPath();
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());

    job_.bitsPerPixel = image.bitsPerPixel;
    job_.imageWidth = image.width;
    job_.imageLength = image.length;
    job_.rowBytes = rowBytes;
    job_.rowsPerStrip = image.rowsPerStrip;
    job_.compression = 1;
    job_.stripCount = std::min(stripCount, keepStrips);
    job_.stripOffsets = AllocateValueArray(job_.stripCount);
    ASSERT_NE(job_.stripOffsets, nullptr);
    std::memcpy(job_.stripOffsets, offsets.data(), job_.stripCount * sizeof(uint32_t));
    job_.file = CreateFileA(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(job_.file, INVALID_HANDLE_VALUE);
    platform::ClearFailures();  // count only the reader's own allocations
  }

  uint32_t Stride() const { return RoundUpToFour(job_.rowBytes); }

  // Every captured band: bandBytes matches its rows, and the padding past rowBytes of every row is 0.
  void ExpectWellFormedBands() {
    const uint32_t stride = Stride();
    for (const test::CapturedBand& band : test::CapturedBands()) {
      EXPECT_EQ(band.bandBytes, band.bandRows * stride) << "band at " << band.bandTop;
      for (uint32_t i = 0; i < band.bandRows; ++i) {
        for (uint32_t k = job_.rowBytes; k < stride; ++k) {
          ASSERT_EQ(band.bytes[size_t{i} * stride + k], 0) << "padding of band " << band.bandTop << " row " << i;
        }
      }
    }
  }

  std::vector<uint8_t> Assembled() const { return test::AssembleImage(job_.imageLength, job_.rowBytes, Stride()); }

  ImportJob job_{};
  std::string path_;
  std::vector<uint8_t> rows_;
};

std::vector<BandShape> EvenBands(uint32_t length, uint32_t height) {
  std::vector<BandShape> bands;
  for (uint32_t top = 0; top < length; top += height) bands.push_back({top, std::min(height, length - top)});
  return bands;
}

TEST_F(UncompressedStrips, BandsAndContent) {
  struct Case {
    const char* name;
    Image image;
    std::vector<BandShape> bands;
  };
  const std::vector<Case> cases = {
      {"8-bit 100 x 50 in one strip: one band", {8, 100, 50, 50}, {{0, 50}}},
      {"24-bit 1000 wide: bands of 10", {24, 1000, 25, 25}, {{0, 10}, {10, 10}, {20, 5}}},
      {"rows of exactly 32000 bytes: one band", {8, 100, 320, 320}, {{0, 320}}},
      {"321 rows: a band of one row follows", {8, 100, 321, 321}, {{0, 320}, {320, 1}}},
      {"1-bit 9 wide: two bytes of padding", {1, 9, 5, 5}, {{0, 5}}},
      {"4-bit 5 wide: odd row length", {4, 5, 7, 3}, {{0, 7}}},
      {"8 rows per strip, bands of 10 across strips", {8, 3200, 20, 8}, {{0, 10}, {10, 10}}},
      {"24-bit, 3 rows per strip, bands of 10", {24, 1000, 23, 3}, EvenBands(23, 10)},
      {"rows longer than 32000 bytes: one row per band", {8, 32004, 3, 2}, {{0, 1}, {1, 1}, {2, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare(c.image);
    ASSERT_EQ(ReadUncompressedStrips(job_), StatusOk);
    EXPECT_EQ(CapturedShapes(), c.bands);
    ExpectWellFormedBands();
    EXPECT_EQ(Assembled(), ExpectedImage(rows_, c.image.bitsPerPixel));
    NextCase();
  }
}

// Every band's rows start at the beginning of the band buffer, the last band's too.
TEST_F(UncompressedStrips, BandsShareOneBufferStart) {
  Prepare({8, 100, 321, 321});
  ASSERT_EQ(ReadUncompressedStrips(job_), StatusOk);
  ASSERT_EQ(test::CapturedBands().size(), 2u);
  const std::vector<uint8_t>& last = test::CapturedBands()[1].bytes;
  ASSERT_EQ(last.size(), 100u);
  EXPECT_TRUE(std::equal(last.begin(), last.end(), rows_.begin() + 320 * 100));
}

TEST_F(UncompressedStrips, ShortFinalReadIsAcceptedAndZeroFilled) {
  // Bands of 10 rows of 3200 bytes in one strip: the last band's read buffer held band 1's rows before.
  const uint32_t missing = 3200 + 100;  // the whole last row and the end of the row above it
  Prepare({8, 3200, 25, 25}, missing);
  ASSERT_EQ(ReadUncompressedStrips(job_), StatusOk);
  EXPECT_EQ(CapturedShapes(), (std::vector<BandShape>{{0, 10}, {10, 10}, {20, 5}}));
  std::vector<uint8_t> expected = rows_;
  std::fill(expected.end() - missing, expected.end(), 0);
  EXPECT_EQ(Assembled(), expected);
}

TEST_F(UncompressedStrips, ShortEarlierReadIsRefused) {
  // 8 rows per strip, bands of 10 rows: band 1 reads rows 10 to 15 from strip 1, then rows 16 to 19 from
  // strip 2, which ends the file and is cut inside row 19. That chunk does not end the image (24 rows).
  Prepare({8, 3200, 24, 8}, 4 * 3200 + 1);
  EXPECT_EQ(ReadUncompressedStrips(job_), StatusBadFile);
  EXPECT_EQ(CapturedShapes(), (std::vector<BandShape>{{0, 10}})) << "the failing band is not handed over";
}

TEST_F(UncompressedStrips, TooFewStrips) {
  // Two strips of 8 rows for 20 rows: band 0 (rows 0 to 9) is recorded, band 1 reaches row 16 and fails.
  Prepare({8, 3200, 20, 8}, 0, 2);
  EXPECT_EQ(ReadUncompressedStrips(job_), StatusBadFile);
  EXPECT_EQ(CapturedShapes(), (std::vector<BandShape>{{0, 10}}));
}

TEST_F(UncompressedStrips, UnreachableOffsetsAreRefused) {
  // 0xFFFFFFFF is also what a failed seek returns, so it must not pass for a seek that arrived.
  for (uint32_t offset : {0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(offset);
    Prepare({8, 16, 4, 4});
    job_.stripOffsets[0] = offset;
    EXPECT_EQ(ReadUncompressedStrips(job_), StatusBadFile);
    EXPECT_TRUE(test::CapturedBands().empty());
    NextCase();
  }
}

TEST_F(UncompressedStrips, DeviceScaledCap) {
  // 2000 pixels at 8 bits, 72 dpi, on a 96-dpi 24-bit device at 1/1: scaledStride 8000, so the cap is
  // (60000 / 8000) * 72 / 96 = 5 rows instead of 32000 / 2000 = 16.
  Prepare({8, 2000, 12, 12});
  job_.options = ScaleToDevice;
  job_.zoomNum = 1;
  job_.zoomDen = 1;
  job_.yDpi = 72;
  job_.deviceDpiY = 96;
  job_.scaledWidth = 2666;
  job_.scaledStride = 8000;
  ASSERT_EQ(ReadUncompressedStrips(job_), StatusOk);
  EXPECT_EQ(CapturedShapes(), (std::vector<BandShape>{{0, 5}, {5, 5}, {10, 2}}));
  EXPECT_EQ(Assembled(), rows_);
}

TEST_F(UncompressedStrips, ZeroCapDivisorIsAFault) {
  Prepare({8, 2000, 12, 12});
  job_.options = ScaleToDevice;
  job_.zoomNum = 0;
  job_.zoomDen = 1;
  job_.yDpi = 72;
  job_.deviceDpiY = 96;
  job_.scaledStride = 8000;
  EXPECT_EQ(ReadUncompressedStrips(job_), StatusFault);
  EXPECT_EQ(platform::CallCount(FailPoint::HeapAlloc), 0u) << "nothing is obtained before the cap";
  EXPECT_TRUE(test::CapturedBands().empty());
}

TEST_F(UncompressedStrips, BandOutputFailureStops) {
  Prepare({24, 1000, 25, 25});
  test::FailBandNth(2, StatusNoMemory);
  EXPECT_EQ(ReadUncompressedStrips(job_), StatusNoMemory);
  EXPECT_EQ(CapturedShapes(), (std::vector<BandShape>{{0, 10}}));
}

TEST_F(UncompressedStrips, AllocationFailures) {
  Prepare({8, 100, 50, 50});
  ASSERT_EQ(ReadUncompressedStrips(job_), StatusOk);
  const unsigned allocations = platform::CallCount(FailPoint::HeapAlloc);
  ASSERT_EQ(allocations, 2u) << "a read buffer and a band buffer";
  for (unsigned n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    NextCase();
    Prepare({8, 100, 50, 50});
    platform::FailNth(FailPoint::HeapAlloc, n);
    EXPECT_EQ(ReadUncompressedStrips(job_), StatusNoMemory);
    EXPECT_TRUE(test::CapturedBands().empty());
  }
}

}  // namespace
}  // namespace mora
