// The Deflate strip reader: strips decoded whole and strips streamed a band at a time give the same rows, with
// Predictor 2; streams that end early, corrupt streams and missing byte counts; a bomb's working memory; every
// allocation failing.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/checked_math.h"
#include "core/module.h"
#include "core/value_array.h"
#include "decode/predictor.h"
#include "decode/strip_producers.h"
#include "platform/portable/hooks.h"
#include "tests/support/band_capture.h"
#include "tests/support/temp_file.h"

namespace mora {
namespace {

using platform::FailPoint;

std::vector<uint8_t> Compress(const std::vector<uint8_t>& data, int level = 6) {
  uLongf bytes = compressBound(static_cast<uLong>(data.size()));
  std::vector<uint8_t> out(bytes);
  EXPECT_EQ(compress2(out.data(), &bytes, data.data(), static_cast<uLong>(data.size()), level), Z_OK);
  out.resize(bytes);
  return out;
}

// Rows of a picture with smooth areas and noise.
std::vector<uint8_t> PictureRows(uint32_t rowBytes, uint32_t rows, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size_t{rowBytes} * rows);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>((i % rowBytes) / 5 + (i / rowBytes) * 3 + (random() % 4 == 0 ? random() % 9 : 0));
  }
  return bytes;
}

// Predictor 2 applied: each sample stored as its difference to the one distance bytes before it in its row.
std::vector<uint8_t> Differenced(std::vector<uint8_t> bytes, uint32_t rowBytes, uint32_t distance) {
  for (size_t row = 0; row < bytes.size(); row += rowBytes) {
    for (uint32_t k = rowBytes; k-- > distance;) {
      bytes[row + k] = static_cast<uint8_t>(bytes[row + k] - bytes[row + k - distance]);
    }
  }
  return bytes;
}

// The image as a bitmap wants it: 24-bit pixels blue, green, red.
std::vector<uint8_t> AsBitmapRows(std::vector<uint8_t> bytes, uint32_t bitsPerPixel) {
  if (bitsPerPixel == 24) {
    for (size_t k = 0; k + 2 < bytes.size(); k += 3) std::swap(bytes[k], bytes[k + 2]);
  }
  return bytes;
}

struct Picture {
  uint32_t width, length, rowsPerStrip, bitsPerPixel;
  uint32_t predictor = 1;
};

class DeflateStrips : public ::testing::Test {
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
    ReleaseValueArray(job_.stripByteCounts);
    platform::ClearFailures();
    test::ResetCapturedBands();
    file_.reset();
  }
  void NextCase() {
    TearDown();
    SetUp();
  }

  // The strips one behind the other from offset 8; the job set up for them.
  void Prepare(const Picture& p, const std::vector<std::vector<uint8_t>>& strips, bool withCounts = true) {
    std::vector<uint8_t> file(8, 0);
    std::vector<uint32_t> offsets, counts;
    for (const auto& strip : strips) {
      offsets.push_back(static_cast<uint32_t>(file.size()));
      counts.push_back(static_cast<uint32_t>(strip.size()));
      file.insert(file.end(), strip.begin(), strip.end());
    }
    file_ = std::make_unique<test::TempFile>(file);
    job_.imageWidth = p.width;
    job_.imageLength = p.length;
    job_.rowsPerStrip = p.rowsPerStrip;
    job_.bitsPerPixel = p.bitsPerPixel;
    job_.samplesPerPixel = p.bitsPerPixel == 24 ? 3 : 1;
    job_.bitsPerSample = p.bitsPerPixel == 24 ? 8 : p.bitsPerPixel;
    job_.rowBytes = (p.width * p.bitsPerPixel + 7) / 8;
    job_.predictor = p.predictor;
    job_.compression = 8;
    job_.options = ExtendedImport;
    job_.stripCount = static_cast<uint32_t>(strips.size());
    job_.stripOffsets = AllocateValueArray(job_.stripCount);
    std::memcpy(job_.stripOffsets, offsets.data(), offsets.size() * sizeof(uint32_t));
    if (withCounts) {
      job_.stripByteCounts = AllocateValueArray(job_.stripCount);
      std::memcpy(job_.stripByteCounts, counts.data(), counts.size() * sizeof(uint32_t));
    }
    job_.file = CreateFileA(file_->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(job_.file, INVALID_HANDLE_VALUE);
    platform::ClearFailures();
  }

  // The image's stored rows cut into strips of rowsPerStrip rows, each compressed on its own.
  std::vector<std::vector<uint8_t>> Strips(const std::vector<uint8_t>& stored, const Picture& p, int level = 6) {
    const size_t rowBytes = (p.width * p.bitsPerPixel + 7) / 8;
    std::vector<std::vector<uint8_t>> strips;
    for (size_t row = 0; row < p.length; row += p.rowsPerStrip) {
      const size_t end = std::min<size_t>(p.length, row + p.rowsPerStrip);
      strips.push_back(Compress(std::vector<uint8_t>(stored.begin() + static_cast<ptrdiff_t>(row * rowBytes),
                                                     stored.begin() + static_cast<ptrdiff_t>(end * rowBytes)),
                                level));
    }
    return strips;
  }

  std::vector<uint8_t> Image() const {
    return test::AssembleImage(job_.imageLength, job_.rowBytes, RoundUpToFour(job_.rowBytes));
  }

  ImportJob job_{};
  std::unique_ptr<test::TempFile> file_;
};

// Small strips are decoded whole, strips past the window a band at a time: the rows are the same, with and
// without Predictor 2, and the bands cover the image in order.
TEST_F(DeflateStrips, WholeAndStreamedStripsGiveTheRows) {
  const Picture kCases[] = {
      {301, 40, 8, 24, 1},    {301, 40, 8, 24, 2},    {777, 33, 5, 8, 2},
      {500, 21, 21, 4, 1},    {1000, 17, 3, 1, 1},    {1500, 900, 900, 24, 2},
      {2000, 700, 350, 8, 1}, {40000, 30, 30, 24, 2}, {3000, 999, 1000, 8, 2},
  };
  for (const Picture& p : kCases) {
    SCOPED_TRACE(std::to_string(p.width) + " x " + std::to_string(p.length) + ", " + std::to_string(p.bitsPerPixel) +
                 " bits, " + std::to_string(p.rowsPerStrip) + " rows a strip, predictor " +
                 std::to_string(p.predictor));
    const uint32_t rowBytes = (p.width * p.bitsPerPixel + 7) / 8;
    const std::vector<uint8_t> image = PictureRows(rowBytes, p.length, p.width);
    const std::vector<uint8_t> stored = p.predictor == 2 ? Differenced(image, rowBytes, p.bitsPerPixel / 8) : image;
    Prepare(p, Strips(stored, p));
    ASSERT_EQ(DecodeDeflateStrips(job_), StatusOk);
    EXPECT_TRUE(Image() == AsBitmapRows(image, p.bitsPerPixel));
    uint32_t next = 0;
    for (const test::BandShape& band : test::CapturedShapes()) {
      EXPECT_EQ(band.bandTop, next);
      next += band.bandRows;
    }
    EXPECT_EQ(next, p.length);
    NextCase();
  }
}

// The rows of 24-bit pixels under Predictor 2, of every length up to a few groups of the wide path and its tail:
// each row goes into the band bottom row first with red and blue exchanged, restored in the strip buffer too
// (a later, shorter strip of another reader keeps those bytes), and nothing beyond the row is touched.
TEST(PlaceStripRows, RgbRowsOfEveryLengthUnderPredictor2) {
  std::mt19937 random(12);
  for (uint32_t width = 0; width <= 45; ++width) {
    SCOPED_TRACE("width " + std::to_string(width));
    constexpr uint32_t kRows = 3;
    const uint32_t rowBytes = width * 3;
    const uint32_t stride = RoundUpToFour(rowBytes) + 8;  // room past each row, which must stay as it is
    std::vector<uint8_t> image(size_t{rowBytes} * kRows);
    for (uint8_t& byte : image) byte = static_cast<uint8_t>(random());
    std::vector<uint8_t> strip = Differenced(image, rowBytes, 3);
    std::vector<uint8_t> band(size_t{stride} * kRows, 0xA5);
    ImportJob job{};
    job.rowBytes = rowBytes;
    job.predictor = 2;
    job.samplesPerPixel = 3;
    job.bitsPerPixel = 24;
    PlaceStripRows(job, strip.data(), band.data(), kRows, stride);
    EXPECT_TRUE(strip == image) << "restored in the strip buffer";
    const std::vector<uint8_t> bitmap = AsBitmapRows(image, 24);
    for (uint32_t r = 0; r < kRows; ++r) {
      const uint8_t* target = band.data() + size_t{kRows - 1 - r} * stride;
      EXPECT_TRUE(std::equal(target, target + rowBytes, bitmap.begin() + ptrdiff_t{r} * rowBytes)) << "row " << r;
      EXPECT_TRUE(std::all_of(target + rowBytes, target + stride, [](uint8_t b) { return b == 0xA5; }))
          << "row " << r;
    }
  }
}

// Without byte counts a strip is whatever the file holds from its offset: its stream's end says where it stops.
TEST_F(DeflateStrips, StripsWithoutByteCounts) {
  const Picture p{640, 50, 20, 8, 2};
  const std::vector<uint8_t> image = PictureRows(640, 50, 3);
  Prepare(p, Strips(Differenced(image, 640, 1), p), false);
  ASSERT_EQ(DecodeDeflateStrips(job_), StatusOk);
  EXPECT_TRUE(Image() == image);
}

// Every way a strip's data can fail ends the import with a status and a reason that says which strip, where in
// its stored and decoded bytes, and why.
TEST_F(DeflateStrips, BadStripsAreRefusedWithWhere) {
  const Picture p{1200, 30, 10, 8, 1};
  const std::vector<uint8_t> image = PictureRows(1200, 30, 4);
  // A large picture, so that the same faults are met on the streamed path.
  const Picture large{3000, 900, 450, 8, 1};
  const std::vector<uint8_t> largeImage = PictureRows(3000, 900, 5);
  constexpr uint32_t kSomewhere = UINT32_MAX;  // a decoded byte inside the strip, not known exactly
  struct Case {
    const char* name;
    bool large;
    uint32_t strip;
    std::function<void(std::vector<uint8_t>&)> damage;
    InflateFault fault;
    uint32_t decoded;
  };
  const Case kCases[] = {
      {"a stream that ends early", false, 1,
       [](std::vector<uint8_t>& s) { s = Compress(std::vector<uint8_t>(5000, 9)); }, InflateStreamEndsEarly, 5000},
      {"data cut inside the stream", false, 2, [](std::vector<uint8_t>& s) { s.resize(s.size() / 2); },
       InflateDataEndInStream, kSomewhere},
      {"a damaged block", false, 0, [](std::vector<uint8_t>& s) { s[2] = 0xFF; }, InflateBlockType, 0},
      {"a damaged check", false, 1, [](std::vector<uint8_t>& s) { s.back() ^= 1; }, InflateDataCheck, 12000},
      {"no data", false, 2, [](std::vector<uint8_t>& s) { s.clear(); }, InflateNoData, 0},
      {"a streamed strip cut", true, 1, [](std::vector<uint8_t>& s) { s.resize(s.size() - 100); },
       InflateDataEndInStream, kSomewhere},
      {"a streamed strip's damaged block", true, 0, [](std::vector<uint8_t>& s) { s[2] = 0xFF; }, InflateBlockType,
       0},
      {"a streamed stream that ends early", true, 1,
       [](std::vector<uint8_t>& s) { s = Compress(std::vector<uint8_t>(3000 * 400, 1)); }, InflateStreamEndsEarly,
       3000 * 400},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Picture& picture = c.large ? large : p;
    std::vector<std::vector<uint8_t>> strips = Strips(c.large ? largeImage : image, picture);
    c.damage(strips[c.strip]);
    Prepare(picture, strips);
    EXPECT_EQ(DecodeDeflateStrips(job_), StatusBadFile);
    const Reason& reason = job_.notes.reason;
    EXPECT_EQ(reason.code, ReasonDeflateStripData);
    EXPECT_EQ(reason.values[0], c.strip);
    EXPECT_LE(reason.values[1], strips[c.strip].size());
    if (c.fault == InflateStreamEndsEarly || c.fault == InflateDataCheck) {
      EXPECT_EQ(reason.values[1], strips[c.strip].size()) << "the whole stream was read";
    }
    if (c.decoded == kSomewhere) {
      EXPECT_GT(reason.values[2], 0u);
      EXPECT_LT(reason.values[2], picture.rowsPerStrip * job_.rowBytes);
    } else {
      EXPECT_EQ(reason.values[2], c.decoded);
    }
    EXPECT_EQ(reason.values[3], c.fault);
    // Strips before the bad one were handed over in full, nothing of it or after it.
    uint32_t rows = 0;
    for (const test::BandShape& band : test::CapturedShapes()) rows += band.bandRows;
    EXPECT_GE(rows, c.strip * picture.rowsPerStrip);
    EXPECT_LT(rows, (c.strip + 1) * picture.rowsPerStrip);
    NextCase();
  }
}

// A byte count the file cannot hold is refused before the strip is read, naming the strip and the file's size.
TEST_F(DeflateStrips, StripPastTheEndOfTheFile) {
  const Picture p{1200, 30, 10, 8, 1};
  std::vector<std::vector<uint8_t>> strips = Strips(PictureRows(1200, 30, 4), p);
  Prepare(p, strips);
  job_.stripByteCounts[2] += 1;
  EXPECT_EQ(DecodeDeflateStrips(job_), StatusBadFile);
  const Reason& reason = job_.notes.reason;
  EXPECT_EQ(reason.code, ReasonStripPastEnd);
  EXPECT_EQ(reason.values[0], 2u);
  EXPECT_EQ(reason.values[1], job_.stripOffsets[2]);
  EXPECT_EQ(reason.values[3], job_.stripOffsets[2] + strips[2].size());
  char text[kReasonTextBytes];
  FormatReason(reason, text, sizeof text);
  EXPECT_EQ(std::string(text), "strip 2 (offset " + std::to_string(reason.values[1]) + ", " +
                                   std::to_string(strips[2].size() + 1) + " bytes) ends past the end of the file (" +
                                   std::to_string(reason.values[3]) + " bytes)");
}

// Predictor 2 is undone on whole bytes only: on 1- and 4-bit samples it is refused, as libtiff refuses it.
TEST_F(DeflateStrips, PredictorBelowEightBitsIsRefused) {
  for (uint32_t bits : {1u, 4u}) {
    const Picture p{64, 4, 4, bits, 2};
    Prepare(p, Strips(std::vector<uint8_t>(64 * 4, 0), p));
    EXPECT_EQ(DecodeDeflateStrips(job_), StatusUnsupportedCompression) << bits;
    NextCase();
  }
}

// The largest live working memory while bands go out.
size_t g_peakWorkingBytes = 0;
size_t g_workingBytesBefore = 0;
uint64_t g_rowsSeen = 0;
Status MeasureBand(ImportJob& job) {
  g_peakWorkingBytes = std::max(g_peakWorkingBytes, platform::HeapLiveBytes(g_heap) - g_workingBytesBefore);
  g_rowsSeen += job.bandRows;
  return StatusOk;
}

// A bomb: about 300 KB that declare and hold a 16000 x 16000 grey picture in one strip (256 MB). Every row goes
// out, and the working memory stays a few windows, not the strip.
TEST_F(DeflateStrips, BombKeepsWorkingMemoryBounded) {
  const Picture p{16000, 16000, 16000, 8, 1};
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, 9), Z_OK);
  std::vector<uint8_t> zeros(16000 * 100, 0), bomb(1 << 20);
  for (uint32_t chunk = 0; chunk < 160; ++chunk) {
    z.next_in = zeros.data();
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = bomb.data() + z.total_out;
    z.avail_out = static_cast<uInt>(bomb.size() - z.total_out);
    ASSERT_NE(deflate(&z, chunk == 159 ? Z_FINISH : Z_NO_FLUSH), Z_STREAM_ERROR);
    ASSERT_EQ(z.avail_in, 0u);
  }
  bomb.resize(z.total_out);
  deflateEnd(&z);
  Prepare(p, {bomb});
  job_.bandSink = MeasureBand;
  g_peakWorkingBytes = 0;
  g_rowsSeen = 0;
  g_workingBytesBefore = platform::HeapLiveBytes(g_heap);
  ASSERT_EQ(DecodeDeflateStrips(job_), StatusOk);
  EXPECT_EQ(g_rowsSeen, 16000u);
  EXPECT_LE(g_peakWorkingBytes, size_t{4} << 20) << "the strip is 256 MB";
}

// Each of the reader's allocations may fail: the import ends with StatusNoWorkMemory and gives everything back.
TEST_F(DeflateStrips, EveryAllocationMayFail) {
  for (const Picture& p : {Picture{300, 20, 10, 24, 2}, Picture{3000, 900, 900, 8, 1}}) {
    const uint32_t rowBytes = (p.width * p.bitsPerPixel + 7) / 8;
    const std::vector<uint8_t> stored = PictureRows(rowBytes, p.length, 6);
    Prepare(p, Strips(stored, p));
    ASSERT_EQ(DecodeDeflateStrips(job_), StatusOk);
    const unsigned allocations = platform::CallCount(FailPoint::HeapAlloc);
    ASSERT_GE(allocations, 4u);
    for (unsigned n = 1; n <= allocations; ++n) {
      NextCase();
      Prepare(p, Strips(stored, p));
      platform::FailNth(FailPoint::HeapAlloc, n);
      EXPECT_EQ(DecodeDeflateStrips(job_), StatusNoWorkMemory) << "allocation " << n << " of " << allocations;
      const ReasonCode code = job_.notes.reason.code;
      EXPECT_TRUE(code == ReasonNoWorkBlock || code == ReasonDeflateNoMemory) << code;
    }
    NextCase();
  }
}

}  // namespace
}  // namespace mora
