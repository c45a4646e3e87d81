// The LZW strip decoder: code streams at their edges, the strip layout, the reads, the working memory, and
// images written by libtiff.
#include "decode/lzw.h"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/checked_math.h"
#include "core/module.h"
#include "core/value_array.h"
#include "decode/strip_producers.h"
#include "platform/portable/hooks.h"
#include "tests/support/band_capture.h"
#include "tests/support/lzw_encoder.h"
#include "tests/support/lzw_reference.h"
#include "tests/support/temp_file.h"

namespace mora {
namespace {

using platform::FailPoint;
using test::DecodeByReference;
using test::kLzwClear;
using test::kLzwEnd;
using test::LzwCode;
using test::ReferenceResult;

constexpr uint8_t kNotDrawn = 0xCD;  // AssembleImage's fill for rows never handed over
constexpr uint8_t kGapByte = 0xEE;   // file bytes between and after the strips

std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Rows of varied but compressible content.
std::vector<uint8_t> PatternRows(uint32_t rowBytes, uint32_t rows, uint32_t seed) {
  std::vector<uint8_t> bytes(size_t{rowBytes} * rows);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i / 3 + seed * 7) % 11 + seed);
  return bytes;
}

std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(count);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// One strip as it lies in the file.
struct StripData {
  uint32_t offset;
  std::vector<uint8_t> bytes;
};

// Strips laid one behind the other from offset 8 on.
std::vector<StripData> Contiguous(const std::vector<std::vector<uint8_t>>& strips) {
  std::vector<StripData> out;
  uint32_t offset = 8;
  for (const auto& bytes : strips) {
    out.push_back(StripData{offset, bytes});
    offset += static_cast<uint32_t>(bytes.size());
  }
  return out;
}

std::vector<uint32_t> ExactCounts(const std::vector<StripData>& strips) {
  std::vector<uint32_t> counts;
  for (const StripData& strip : strips) counts.push_back(static_cast<uint32_t>(strip.bytes.size()));
  return counts;
}

uint32_t* ValueArray(const std::vector<uint32_t>& values) {
  uint32_t* array = AllocateValueArray(static_cast<uint32_t>(values.size()));
  if (array != nullptr) std::memcpy(array, values.data(), values.size() * sizeof(uint32_t));
  return array;
}

struct Layout {
  uint32_t rowBytes;
  uint32_t imageLength;
  uint32_t rowsPerStrip;
  uint32_t bitsPerPixel = 8;
  uint32_t predictor = 1;
};

using test::BandShape;
using test::CapturedShapes;

// Writes strips into a temporary file, fills a zeroed ImportJob for them, and checks on the way out that the
// decoder gave back every block it took.
class LzwStrips : public ::testing::Test {
 protected:
  void SetUp() override {
    job_ = ImportJob{};
    job_.bandSink = test::CaptureBand;
    file_.reset();
    test::ResetCapturedBands();
    platform::ClearFailures();
    job_.file = INVALID_HANDLE_VALUE;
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

  // The strips at their offsets; the gaps, and the file up to minimumSize, hold kGapByte.
  void WriteStrips(const std::vector<StripData>& strips, uint32_t minimumSize = 0) {
    std::vector<uint8_t> file(minimumSize, kGapByte);
    for (const StripData& strip : strips) {
      if (file.size() < strip.offset + strip.bytes.size()) file.resize(strip.offset + strip.bytes.size(), kGapByte);
      std::copy(strip.bytes.begin(), strip.bytes.end(), file.begin() + strip.offset);
    }
    file_ = std::make_unique<test::TempFile>(file);
    fileSize_ = static_cast<uint32_t>(file.size());
  }

  void Prepare(const Layout& layout, const std::vector<uint32_t>& offsets,
               const std::optional<std::vector<uint32_t>>& counts) {
    job_.rowBytes = layout.rowBytes;
    job_.imageLength = layout.imageLength;
    job_.rowsPerStrip = layout.rowsPerStrip;
    job_.bitsPerPixel = layout.bitsPerPixel;
    job_.samplesPerPixel = layout.bitsPerPixel == 24 ? 3 : 1;
    job_.predictor = layout.predictor;
    job_.compression = 5;
    job_.stripCount = static_cast<uint32_t>(offsets.size());
    job_.stripOffsets = ValueArray(offsets);
    if (counts) job_.stripByteCounts = ValueArray(*counts);
    if (file_) {
      job_.file = CreateFileA(file_->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(job_.file, INVALID_HANDLE_VALUE);
    }
    platform::ClearFailures();  // count only the decoder's own allocations
  }

  // Starts the next case of a table within one test.
  void NextCase() {
    TearDown();
    SetUp();
  }

  // Writes the strips and prepares the job, with exact byte counts unless told otherwise.
  void PrepareStrips(const Layout& layout, const std::vector<StripData>& strips, bool withCounts = true) {
    WriteStrips(strips);
    std::vector<uint32_t> offsets;
    for (const StripData& strip : strips) offsets.push_back(strip.offset);
    Prepare(layout, offsets, withCounts ? std::optional(ExactCounts(strips)) : std::nullopt);
  }

  std::vector<uint8_t> Image() const {
    return test::AssembleImage(job_.imageLength, job_.rowBytes, RoundUpToFour(job_.rowBytes), kNotDrawn);
  }

  ImportJob job_{};
  std::unique_ptr<test::TempFile> file_;
  uint32_t fileSize_ = 0;
};

// Streams of one strip of one row: the edges of the code stream.
struct StreamCase {
  const char* name;
  std::vector<uint16_t> codes;  // packed at the widths the decoder reads them at
  size_t packedBytes;           // what the case relies on: the stream's length in bytes
  uint32_t rowBytes;
  Status status;
  std::string decoded;  // the row's first bytes on success; the rest stays 0
};

std::vector<uint16_t> Literals(const std::string& text) {
  return std::vector<uint16_t>(text.begin(), text.end());
}

std::vector<uint16_t> Join(std::initializer_list<std::vector<uint16_t>> parts) {
  std::vector<uint16_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST_F(LzwStrips, CodeStreamEdges) {
  const std::string fourteen = "abcdefghijklmn";
  const std::vector<StreamCase> cases = {
      // 16 codes of 9 bits: EndOfInformation ends exactly with the last 16-bit word.
      {"end at word end", Join({{kLzwClear}, Literals(fourteen), {kLzwEnd}}), 18, 14, StatusOk, fourteen},
      // 45 bits in three words: EndOfInformation ends inside the last word.
      {"end inside word", Join({{kLzwClear}, Literals("xyz"), {kLzwEnd}}), 6, 3, StatusOk, "xyz"},
      // No EndOfInformation, the last code ends with the last word: no bit follows it, so it is not expanded.
      {"no end, last code at word end", Join({{kLzwClear}, Literals(fourteen + "o")}), 18, 15, StatusOk, fourteen},
      // No EndOfInformation, padding bits follow the last code: it is expanded.
      {"no end, bits follow", Join({{kLzwClear}, Literals("pq")}), 4, 2, StatusOk, "pq"},
      {"odd byte count", Join({{kLzwClear}, Literals("rs"), {kLzwEnd}}), 5, 2, StatusOk, "rs"},
      // A code equal to the next free entry: the previous string and its own first byte.
      {"KwKwK", {kLzwClear, 'A', 258, 259, kLzwEnd}, 0, 6, StatusOk, "AAAAAA"},
      {"mid-strip clear redefines 258",
       {kLzwClear, 'a', 'b', 258, kLzwClear, 'c', 'd', 258, kLzwEnd},
       0,
       8,
       StatusOk,
       "ababcdcd"},
      {"repeated clears",
       {kLzwClear, kLzwClear, kLzwClear, 'x', kLzwClear, kLzwClear, 'y', kLzwEnd},
       0,
       2,
       StatusOk,
       "xy"},
      {"clear then end", {kLzwClear, kLzwEnd}, 0, 2, StatusOk, ""},
      {"string exactly fits", {kLzwClear, 'a', 'b', 258, kLzwEnd}, 0, 4, StatusOk, "abab"},
      // The string "ab" would cross the strip's end: it is dropped whole.
      {"more than the strip holds", {kLzwClear, 'a', 'b', 258, kLzwEnd}, 0, 3, StatusOk, "ab"},
      // Decoding stops before the code that does not fit; what follows is never looked at.
      {"surplus data ignored", {kLzwClear, 'a', 'b', 'c', 400, kLzwEnd}, 0, 2, StatusOk, "ab"},
      {"fewer bytes than expected", {kLzwClear, 'a', kLzwEnd}, 0, 4, StatusOk, "a"},
      {"code above next free entry", {kLzwClear, 'a', 259, kLzwEnd}, 0, 4, StatusBadFile, ""},
      {"string code first after clear", {kLzwClear, 258, kLzwEnd}, 0, 4, StatusBadFile, ""},
      // 258 was written before the ClearCode, and not since.
      {"stale entry after mid-strip clear",
       {kLzwClear, 'a', 'b', 258, kLzwClear, 258, kLzwEnd},
       0,
       8,
       StatusBadFile,
       ""},
      {"first code not a clear", {'a', kLzwEnd}, 0, 4, StatusBadFile, ""},
      {"empty strip", {}, 0, 4, StatusBadFile, ""},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> stream = test::PackScheduledCodes(c.codes);
    if (c.packedBytes != 0) {
      ASSERT_EQ(stream.size(), c.packedBytes);
    }
    NextCase();
    PrepareStrips({c.rowBytes, 1, 1}, {{8, stream}});
    ASSERT_EQ(DecodeLzwStrips(job_), c.status);
    if (c.status != StatusOk) {
      EXPECT_TRUE(test::CapturedBands().empty());
      continue;
    }
    std::vector<uint8_t> expected = Bytes(c.decoded);
    expected.resize(c.rowBytes, 0);  // the strip buffer starts zero-filled
    EXPECT_EQ(Image(), expected);
    EXPECT_EQ(CapturedShapes(), (std::vector<BandShape>{{0, 1}}));
  }
}

// After a ClearCode 3837 codes fill the table; the 3838th, at 12 bits, may only be ClearCode or the end.
TEST_F(LzwStrips, The3838thCodeAfterAClear) {
  std::vector<uint16_t> filling = {kLzwClear};
  std::string expected;
  for (uint32_t i = 0; i < 3837; ++i) {
    filling.push_back(static_cast<uint16_t>(i * 7 % 256));
    expected.push_back(static_cast<char>(i * 7 % 256));
  }
  struct Case {
    const char* name;
    std::vector<uint16_t> tail;
    Status status;
    std::string more;
  };
  const std::vector<Case> cases = {
      {"clear", {kLzwClear, 'z', kLzwEnd}, StatusOk, "z"},
      {"end", {kLzwEnd}, StatusOk, ""},
      {"a literal needs 13 bits", {'q', kLzwEnd}, StatusBadFile, ""},
      {"a string code needs 13 bits", {300, kLzwEnd}, StatusBadFile, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<test::LzwCode> codes = test::WithScheduledWidths(Join({filling, c.tail}));
    ASSERT_EQ(codes[3838].bits, 12);
    NextCase();
    PrepareStrips({3840, 1, 1}, {{8, test::PackLzwCodes(codes)}});
    ASSERT_EQ(DecodeLzwStrips(job_), c.status);
    if (c.status != StatusOk) continue;
    std::vector<uint8_t> row = Bytes(expected + c.more);
    row.resize(3840, 0);
    EXPECT_EQ(Image(), row);
  }
}

// Whole strips from the test encoder, over the width changes, the table's end and its clears.
TEST_F(LzwStrips, EncodedStripsDecodeToTheirRows) {
  std::vector<uint8_t> runs(6000);
  for (size_t i = 0; i < runs.size(); ++i) runs[i] = static_cast<uint8_t>(i / 1500);  // long runs: KwKwK codes
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    test::LzwEncodeOptions options;
  };
  const std::vector<Case> cases = {
      {"runs", runs, {}},
      // Random bytes take a code each: over 9000 codes, so the table fills and is cleared twice.
      {"table fills, cleared as the 3838th code", RandomBytes(12000, 1), {}},
      {"cleared as the 3837th code", RandomBytes(12000, 2), {true, 3836, 1}},
      {"cleared at 10-bit widths", RandomBytes(6000, 3), {true, 300, 1}},
      {"cleared three times over", RandomBytes(6000, 4), {true, 500, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase();
    PrepareStrips({1000, static_cast<uint32_t>(c.data.size() / 1000), 1000},
                  {{8, test::EncodeLzw(c.data, c.options)}});
    ASSERT_EQ(DecodeLzwStrips(job_), StatusOk);
    EXPECT_EQ(Image(), c.data);
  }
}

// Which bands the strips make, and which rows they draw.
TEST_F(LzwStrips, BandsFollowTheStrips) {
  constexpr uint32_t kRowBytes = 5;
  struct Case {
    const char* name;
    uint32_t imageLength;
    uint32_t rowsPerStrip;
    std::vector<uint32_t> rowsEncoded;  // rows of data in each strip
    std::vector<BandShape> bands;
  };
  const std::vector<Case> cases = {
      {"last strip shorter", 5, 2, {2, 2, 1}, {{0, 2}, {2, 2}, {4, 1}}},
      {"surplus strips as bands of 0 rows", 2, 1, {1, 1, 1, 1}, {{0, 1}, {1, 1}, {2, 0}, {2, 0}}},
      {"fewer strips than rows", 4, 1, {1, 1}, {{0, 1}, {1, 1}}},
      // RowsPerStrip above the image's length with several strips: no band reaches below the last row.
      {"rows per strip above image length", 3, 10, {3, 3, 3}, {{0, 3}, {3, 0}, {3, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> strips;
    std::vector<uint8_t> expected(size_t{c.imageLength} * kRowBytes, kNotDrawn);
    uint32_t row = 0;
    for (size_t s = 0; s < c.rowsEncoded.size(); ++s) {
      std::vector<uint8_t> rows = PatternRows(kRowBytes, c.rowsEncoded[s], static_cast<uint32_t>(s + 1));
      strips.push_back(test::EncodeLzw(rows));
      for (uint32_t r = 0; r < c.bands[s].bandRows; ++r, ++row) {
        std::copy_n(rows.begin() + r * kRowBytes, kRowBytes, expected.begin() + row * kRowBytes);
      }
    }
    NextCase();
    PrepareStrips({kRowBytes, c.imageLength, c.rowsPerStrip}, Contiguous(strips));
    ASSERT_EQ(DecodeLzwStrips(job_), StatusOk);
    EXPECT_EQ(CapturedShapes(), c.bands);
    for (const test::CapturedBand& band : test::CapturedBands()) {
      EXPECT_EQ(band.bandBytes, band.bandRows * RoundUpToFour(kRowBytes));
      const uint32_t stride = RoundUpToFour(kRowBytes);
      for (uint32_t r = 0; r < band.bandRows; ++r) {
        for (uint32_t k = kRowBytes; k < stride; ++k) EXPECT_EQ(band.bytes[r * stride + k], 0) << "row padding";
      }
    }
    EXPECT_EQ(Image(), expected);
  }
}

// The strip buffer is zero at the start and keeps the last strip's bytes where a strip's codes stop short.
TEST_F(LzwStrips, ShortStripsKeepWhatTheBufferHeld) {
  PrepareStrips({4, 3, 1}, Contiguous({test::EncodeLzw(Bytes("ab")), test::EncodeLzw(Bytes("wxyz")),
                                       test::EncodeLzw(Bytes("q"))}));
  ASSERT_EQ(DecodeLzwStrips(job_), StatusOk);
  EXPECT_EQ(Image(), Bytes(std::string("ab\0\0wxyzqxyz", 12)));
}

// Strips that yield their bytes exactly, fewer (cut short, or ended early with data after the end) or more,
// in any order: every strip buffer byte a strip does not reach keeps what the strip before left there, after
// the differencing was undone in it. The model decodes with the plain readings into one buffer.
TEST_F(LzwStrips, StripBufferKeepsWhatEachStripLeft) {
  struct Shape {
    const char* name;
    Layout layout;
  };
  const Shape kShapes[] = {
      {"8 bits", {37, 23, 3, 8, 1}},         {"8 bits, Predictor 2", {37, 23, 3, 8, 2}},
      {"24 bits", {30, 23, 3, 24, 1}},       {"24 bits, Predictor 2", {30, 23, 3, 24, 2}},
      {"one-row strips", {40, 12, 1, 8, 1}},
  };
  std::mt19937 random(4242);
  for (const Shape& shape : kShapes) {
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE(testing::Message() << shape.name << ", round " << round);
      const Layout& layout = shape.layout;
      const uint32_t stripBytes = layout.rowBytes * layout.rowsPerStrip;
      const uint32_t distance = layout.bitsPerPixel == 24 ? 3 : 1;
      std::vector<uint8_t> buffer(stripBytes, 0);
      std::vector<uint8_t> expected(size_t{layout.rowBytes} * layout.imageLength);
      std::vector<std::vector<uint8_t>> strips;
      const uint32_t stripCount = (layout.imageLength + layout.rowsPerStrip - 1) / layout.rowsPerStrip;
      for (uint32_t s = 0; s < stripCount; ++s) {
        const uint32_t rows = std::min(layout.rowsPerStrip, layout.imageLength - s * layout.rowsPerStrip);
        const uint32_t limit = rows * layout.rowBytes;
        // Random bytes, mostly literals, or runs, mostly long strings.
        std::vector<uint8_t> data = random() % 2 == 0 ? RandomBytes(stripBytes + 40, static_cast<uint32_t>(random()))
                                                      : PatternRows(stripBytes + 40, 1, random() % 5);
        std::vector<uint8_t> stream;
        switch (random() % 4) {
          case 0:  // exactly the strip
            data.resize(limit);
            stream = test::EncodeLzw(data);
            break;
          case 1:  // fewer bytes, ended
            data.resize(random() % (limit + 1));
            stream = test::EncodeLzw(data);
            break;
          case 2: {  // fewer bytes, ended, then data behind the end
            data.resize(random() % (limit + 1));
            stream = test::EncodeLzw(data);
            std::vector<uint8_t> behind = RandomBytes(20, static_cast<uint32_t>(random()));
            stream.insert(stream.end(), behind.begin(), behind.end());
            break;
          }
          default:  // more than the strip holds
            stream = test::EncodeLzw(data);
            break;
        }
        const ReferenceResult decoded = DecodeByReference(stream, buffer.data(), limit);
        ASSERT_EQ(decoded.status, StatusOk);
        for (uint32_t r = 0; r < rows; ++r) {
          uint8_t* row = buffer.data() + size_t{r} * layout.rowBytes;
          if (layout.predictor == 2) {
            for (uint32_t k = distance; k < layout.rowBytes; ++k)
              row[k] = static_cast<uint8_t>(row[k] + row[k - distance]);
          }
          uint8_t* target = expected.data() + (size_t{s} * layout.rowsPerStrip + r) * layout.rowBytes;
          std::copy_n(row, layout.rowBytes, target);
          if (distance == 3) {
            for (uint32_t k = 0; k + 2 < layout.rowBytes; k += 3) std::swap(target[k], target[k + 2]);
          }
        }
        strips.push_back(stream);
      }
      NextCase();
      PrepareStrips(layout, Contiguous(strips));
      ASSERT_EQ(DecodeLzwStrips(job_), StatusOk);
      ASSERT_EQ(Image(), expected);
    }
  }
}

// An odd strip's last word takes the byte behind the strip as its low byte. Without EndOfInformation a code
// can reach into it: that byte is 0, not what an earlier strip left in the input block.
TEST_F(LzwStrips, OddStripWithoutAnEndReadsZeroBehindIt) {
  const std::vector<uint8_t> first = test::EncodeLzw(Bytes("ABCD"));
  ASSERT_EQ(first.size(), 7u);
  ASSERT_NE(first[4] >> 3, 0) << "the first strip must leave bits that a code would pick up";
  // 36 bits in 5 bytes; the fetch at bit 36 takes 4 padding bits and 5 bits of the byte behind the strip.
  const std::vector<uint8_t> second = test::PackScheduledCodes({kLzwClear, 'x', 'y', 'z'});
  ASSERT_EQ(second.size(), 5u);
  PrepareStrips({4, 2, 1}, Contiguous({first, second}));
  ASSERT_EQ(DecodeLzwStrips(job_), StatusOk);
  EXPECT_EQ(Image(), Bytes(std::string("ABCDxyz\0", 8)));
}

TEST_F(LzwStrips, ErrorsInLaterStripsEndTheDecoding) {
  const std::vector<uint8_t> good = test::EncodeLzw(PatternRows(4, 1, 1));
  const std::vector<uint8_t> bad = test::PackScheduledCodes({'a', kLzwEnd});  // no ClearCode first
  struct Case {
    const char* name;
    uint32_t imageLength;
    std::vector<std::vector<uint8_t>> strips;
    unsigned failBand;  // OutputBand call that fails, 0 none
    Status status;
    size_t bandsRecorded;
  };
  const std::vector<Case> cases = {
      {"corrupt second strip", 3, {good, bad, good}, 0, StatusBadFile, 1},
      {"corrupt surplus strip", 1, {good, bad}, 0, StatusBadFile, 1},
      {"band output fails", 3, {good, good, good}, 2, StatusNoMemory, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase();
    PrepareStrips({4, c.imageLength, 1}, Contiguous(c.strips));
    if (c.failBand != 0) test::FailBandNth(c.failBand, c.status);
    EXPECT_EQ(DecodeLzwStrips(job_), c.status);
    EXPECT_EQ(test::CapturedBands().size(), c.bandsRecorded);
  }
}

// In the extended import a strip that expands to more than 2 MiB is decoded in pieces and goes out in bands of
// at most 512 KiB: the same picture as the classic import's whole strips, under Predictor 2 as well, with a
// strip that ends early filled with 0 bytes, and a damaged code in a late piece refused as the whole strip's.
TEST_F(LzwStrips, LargeStripsOfTheExtendedImportGoOutInPieces) {
  constexpr uint32_t kRowBytes = 3000;  // 1000 RGB pixels
  struct Case {
    const char* name;
    uint32_t imageLength;
    uint32_t rowsPerStrip;
    uint32_t predictor;
    uint32_t rowsEncoded;  // of each strip
    bool broken;           // a code not in the table among the last strip's last codes
  };
  const Case cases[] = {
      {"one strip", 1000, 1000, 1, 1000, false},
      {"one strip, Predictor 2", 1000, 1000, 2, 1000, false},
      {"three strips, the last shorter", 2000, 800, 1, 800, false},
      {"one strip whose codes end early", 1000, 1000, 1, 600, false},
      {"a damaged code in a late piece", 1000, 1000, 1, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> strips;
    for (uint32_t top = 0, s = 0; top < c.imageLength; top += c.rowsPerStrip, ++s) {
      const uint32_t rows = std::min({c.rowsPerStrip, c.imageLength - top, c.rowsEncoded});
      std::vector<uint16_t> codes = test::EncodeLzwCodes(PatternRows(kRowBytes, rows, s + 3));
      if (c.broken) codes.insert(codes.end() - 20, uint16_t{4090});
      strips.push_back(test::PackScheduledCodes(codes));
    }
    std::vector<uint8_t> images[2];
    std::vector<BandShape> shapes[2];
    Reason reasons[2] = {};
    Status statuses[2] = {};
    for (const bool extended : {false, true}) {
      NextCase();
      PrepareStrips({kRowBytes, c.imageLength, c.rowsPerStrip, 24, c.predictor}, Contiguous(strips));
      job_.options = extended ? uint32_t{ExtendedImport} : 0u;
      job_.bitsPerSample = 8;
      statuses[extended] = DecodeLzwStrips(job_);
      images[extended] = Image();
      shapes[extended] = CapturedShapes();
      reasons[extended] = job_.notes.reason;
    }
    ASSERT_EQ(statuses[1], statuses[0]);
    EXPECT_EQ(reasons[1].code, reasons[0].code);
    EXPECT_TRUE(std::equal(std::begin(reasons[1].values), std::end(reasons[1].values), reasons[0].values));
    if (c.broken) {
      EXPECT_EQ(statuses[1], StatusBadFile);
      EXPECT_EQ(reasons[1].code, ReasonLzwCodeNotInTable);
      EXPECT_GT(shapes[1].size(), 3u) << "the pieces before the damaged code went out";
      continue;
    }
    ASSERT_EQ(statuses[1], StatusOk);
    EXPECT_TRUE(images[1] == images[0]) << "the pieces draw another picture";
    // Bands of at most 512 KiB of rows, one after another.
    uint32_t next = 0;
    for (const BandShape& band : shapes[1]) {
      EXPECT_EQ(band.bandTop, next);
      EXPECT_LE(band.bandRows * RoundUpToFour(kRowBytes), 1u << 19);
      next += band.bandRows;
    }
    EXPECT_EQ(next, c.imageLength);
    EXPECT_GT(shapes[1].size(), shapes[0].size());
  }
}

// Without StripByteCounts every read asks for inputCapacity bytes; the last strip's read comes short at the
// end of the file. A StripByteCounts array shorter than the strip list gives counts only for its strips.
TEST_F(LzwStrips, StripsWithoutByteCounts) {
  constexpr uint32_t kRowBytes = 16;  // two rows per strip: inputCapacity 34
  std::vector<std::vector<uint8_t>> rows;
  std::vector<StripData> strips;
  for (uint32_t s = 0; s < 3; ++s) {
    rows.push_back(PatternRows(kRowBytes, 2, s));
    strips.push_back({8 + 40 * s, test::EncodeLzw(rows.back())});
    ASSERT_LE(strips.back().bytes.size(), 34u);
  }
  std::vector<uint8_t> expected;
  for (const auto& r : rows) expected.insert(expected.end(), r.begin(), r.end());

  const std::vector<std::optional<std::vector<uint32_t>>> countings = {
      std::nullopt, std::vector<uint32_t>{static_cast<uint32_t>(strips[0].bytes.size())}};
  for (const auto& counts : countings) {
    SCOPED_TRACE(counts ? "one count for three strips" : "no counts");
    NextCase();
    WriteStrips(strips);
    ASSERT_LT(fileSize_ - strips[2].offset, 34u);  // the last read comes short
    Prepare({kRowBytes, 6, 2}, {strips[0].offset, strips[1].offset, strips[2].offset}, counts);
    ASSERT_EQ(DecodeLzwStrips(job_), StatusOk);
    EXPECT_EQ(Image(), expected);
  }
}

// Without byte counts a strip is what one read of the input block delivers: a strip whose codes run past
// that read is decoded up to the cut, and the rest of its rows keep what the previous strip left there; in the
// extended import they are 0 bytes, as libtiff leaves them.
TEST_F(LzwStrips, StripsWithoutByteCountsEndAtTheCutOfTheRead) {
  constexpr uint32_t kRowBytes = 64;  // four rows per strip: inputCapacity 272
  constexpr uint32_t kStripBytes = 4 * kRowBytes;
  const std::vector<uint8_t> first = PatternRows(kRowBytes, 4, 1);
  const std::vector<uint8_t> noise = RandomBytes(kStripBytes, 11);
  const std::vector<uint8_t> last = PatternRows(kRowBytes, 4, 5);
  const std::vector<uint8_t> cut = test::EncodeLzw(noise);
  ASSERT_GT(cut.size(), 272u + 8u);  // its codes go on well past the read
  const std::vector<uint8_t> zeros(kStripBytes, 0);
  for (const bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "extended import" : "classic import");
    NextCase();
    PrepareStrips({kRowBytes, 12, 4}, Contiguous({test::EncodeLzw(first), cut, test::EncodeLzw(last)}),
                  /*withCounts=*/false);
    job_.options = extended ? uint32_t{ExtendedImport} : 0u;
    ASSERT_EQ(DecodeLzwStrips(job_), StatusOk);
    const std::vector<uint8_t> image = Image();
    ASSERT_EQ(image.size(), size_t{3} * kStripBytes);

    // The second strip: the noise as far as the codes read reach, then the first strip's bytes (or 0 bytes).
    size_t decoded = 0;
    while (decoded < kStripBytes && image[kStripBytes + decoded] == noise[decoded]) ++decoded;
    // 272 bytes hold at least 181 codes of at most 12 bits, each at least one byte of the strip.
    EXPECT_GE(decoded, 181u);
    EXPECT_LT(decoded, kStripBytes);
    const std::vector<uint8_t>& rest = extended ? zeros : first;
    for (size_t i = decoded; i < kStripBytes; ++i) {
      ASSERT_EQ(image[kStripBytes + i], rest[i]) << "byte " << i << " of the cut strip";
    }
    // The strips around it are whole.
    EXPECT_TRUE(std::equal(first.begin(), first.end(), image.begin()));
    EXPECT_TRUE(std::equal(last.begin(), last.end(), image.begin() + 2 * kStripBytes));
  }
}

// A strip larger than inputCapacity grows the input block once.
TEST_F(LzwStrips, StripLargerThanTheInputBlock) {
  constexpr uint32_t kRowBytes = 64;  // four rows per strip: inputCapacity 272
  std::vector<uint8_t> data = PatternRows(kRowBytes, 4, 1);
  std::vector<uint8_t> noise = RandomBytes(256, 7);
  data.insert(data.end(), noise.begin(), noise.end());
  std::vector<uint8_t> last = PatternRows(kRowBytes, 4, 3);
  data.insert(data.end(), last.begin(), last.end());
  std::vector<uint8_t> large = test::EncodeLzw(noise);
  ASSERT_GT(large.size(), 272u);
  PrepareStrips({kRowBytes, 12, 4},
                Contiguous({test::EncodeLzw(PatternRows(kRowBytes, 4, 1)), large, test::EncodeLzw(last)}));
  ASSERT_EQ(DecodeLzwStrips(job_), StatusOk);
  EXPECT_EQ(Image(), data);
  EXPECT_EQ(platform::CallCount(FailPoint::HeapAlloc), 5u);  // four blocks and one re-size
}

// Refused as the short read would be, and before the input block is grown for a count the file cannot hold.
TEST_F(LzwStrips, StripsTheFileCannotHold) {
  constexpr uint32_t kRowBytes = 64;  // one row per strip: inputCapacity 68
  const std::vector<uint8_t> good = test::EncodeLzw(PatternRows(kRowBytes, 1, 1));
  ASSERT_LE(good.size(), 68u);
  const uint32_t goodCount = static_cast<uint32_t>(good.size());
  const uint32_t second = 8 + goodCount;
  const uint32_t toTheEnd = goodCount + 200;  // the second strip, then gap bytes up to the end of the file
  struct Case {
    const char* name;
    std::vector<uint32_t> offsets;
    std::optional<std::vector<uint32_t>> counts;
  };
  const std::vector<Case> cases = {
      {"count one past the end", {8, second}, std::vector<uint32_t>{goodCount, toTheEnd + 1}},
      {"count near 2^32", {8, second}, std::vector<uint32_t>{goodCount, 0xFFFFFFF0u}},
      {"offset past the end", {8, second + 4096}, std::vector<uint32_t>{goodCount, 100}},
      {"count of 0", {8, second}, std::vector<uint32_t>{goodCount, 0}},
      {"offset beyond 32-bit seeks", {8, 0x80000000u}, std::nullopt},
      {"offset beyond 32-bit seeks, with a count", {8, 0x80000000u}, std::vector<uint32_t>{goodCount, 4}},
      {"offset 0xFFFFFFFF, the value of a failed seek", {8, 0xFFFFFFFFu}, std::nullopt},
      {"nothing to read at the end", {8, second + toTheEnd}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase();
    WriteStrips({{8, good}, {second, good}}, second + toTheEnd);
    Prepare({kRowBytes, 2, 1}, c.offsets, c.counts);
    EXPECT_EQ(DecodeLzwStrips(job_), StatusBadFile);
    EXPECT_EQ(test::CapturedBands().size(), 1u);
    EXPECT_EQ(platform::CallCount(FailPoint::HeapAlloc), 4u) << "the input block was re-sized";
  }
}

TEST_F(LzwStrips, StripsAFileOfTwoGigabytesCannotHold) {
  // Sparse files of 2 GiB and more, a few kB on disk: a byte count past the end is refused before the input
  // block is sized from it, whatever the file's size.
  constexpr uint32_t kRowBytes = 64;
  const std::vector<uint8_t> good = test::EncodeLzw(PatternRows(kRowBytes, 1, 1));
  const uint32_t goodCount = static_cast<uint32_t>(good.size());
  const uint32_t second = 8 + goodCount;
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  struct Case {
    const char* name;
    uint64_t fileBytes;
    uint32_t secondCount;
  };
  const Case kCases[] = {
      {"2 GiB and a little, a count of 2.25 GiB", 2 * kGiB + 4096, 0x90000000u},
      {"3 GiB and a little, a count of 3.75 GiB", 3 * kGiB + 4096, 0xF0000000u},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    NextCase();
    WriteStrips({{8, good}, {second, good}});
    if (truncate(file_->c_str(), off_t(c.fileBytes)) != 0) GTEST_SKIP() << "this file system makes no sparse file";
    Prepare({kRowBytes, 2, 1}, {8, second}, std::vector<uint32_t>{goodCount, c.secondCount});
    EXPECT_EQ(DecodeLzwStrips(job_), StatusBadFile);
    EXPECT_EQ(test::CapturedBands().size(), 1u);
    EXPECT_EQ(platform::CallCount(FailPoint::HeapAlloc), 4u) << "the input block was re-sized";
  }
}

TEST_F(LzwStrips, EveryHeapFailureIsNoMemory) {
  constexpr uint32_t kRowBytes = 64;
  std::vector<uint8_t> large = test::EncodeLzw(RandomBytes(256, 9));
  ASSERT_GT(large.size(), 272u);  // the second strip re-sizes the input block: the fifth heap call
  PrepareStrips({kRowBytes, 8, 4}, Contiguous({test::EncodeLzw(PatternRows(kRowBytes, 4, 1)), large}));
  for (unsigned n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    test::ResetCapturedBands();
    size_t before = platform::HeapLiveBlocks(g_heap);
    platform::ClearFailures();
    platform::FailNth(FailPoint::HeapAlloc, n);
    EXPECT_EQ(DecodeLzwStrips(job_), StatusNoMemory);
    EXPECT_EQ(platform::HeapLiveBlocks(g_heap), before);
    EXPECT_EQ(test::CapturedBands().size(), n == 5 ? 1u : 0u);
  }
}

// The extended import's strips in pieces obtain five blocks (the region, the rows, the band, the window, the
// table): each failing ends the import with StatusNoMemory and gives back the others.
TEST_F(LzwStrips, EveryHeapFailureInPiecesIsNoMemory) {
  constexpr uint32_t kRowBytes = 3000;
  PrepareStrips({kRowBytes, 1000, 1000}, {{8, test::EncodeLzw(PatternRows(kRowBytes, 1000, 4))}});
  job_.options = ExtendedImport;
  for (unsigned n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    test::ResetCapturedBands();
    const size_t before = platform::HeapLiveBlocks(g_heap);
    platform::ClearFailures();
    platform::FailNth(FailPoint::HeapAlloc, n);
    EXPECT_EQ(DecodeLzwStrips(job_), StatusNoMemory);
    EXPECT_EQ(job_.notes.reason.code, ReasonNoStripMemory);
    EXPECT_EQ(platform::HeapLiveBlocks(g_heap), before);
    EXPECT_TRUE(test::CapturedBands().empty());
  }
  platform::ClearFailures();
  test::ResetCapturedBands();
  EXPECT_EQ(DecodeLzwStrips(job_), StatusOk);
  EXPECT_GT(test::CapturedBands().size(), 1u);
}

// Refused before any block is obtained or any byte read (the job has no file).
TEST_F(LzwStrips, RefusedBeforeAnythingIsObtained) {
  struct Case {
    const char* name;
    Layout layout;
    Status status;
  };
  const std::vector<Case> cases = {
      {"Predictor 2 at 1 bit", {1, 8, 8, 1, 2}, StatusUnsupportedCompression},
      {"Predictor 2 at 4 bits", {4, 8, 8, 4, 2}, StatusUnsupportedCompression},
      {"strip bytes past 32 bits", {0x10000, 0x10000, 0x10000}, StatusNoMemory},
      {"band bytes past 32 bits", {0x3FFFFFFD, 4, 4}, StatusNoMemory},
      {"input block past 32 bits", {0x6000, 0x10000, 0x10000}, StatusNoMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase();
    Prepare(c.layout, {8}, std::vector<uint32_t>{4});
    EXPECT_EQ(DecodeLzwStrips(job_), c.status);
    EXPECT_EQ(platform::CallCount(FailPoint::HeapAlloc), 0u);
  }
}

// libtiff writes LZW images, with and without Predictor 2; its decoding of each strip is the reference.
TEST_F(LzwStrips, MatchesLibtiff) {
  struct Case {
    const char* name;
    uint32_t width, length, rowsPerStrip;
    uint16_t bitsPerSample, samplesPerPixel, predictor;
  };
  const std::vector<Case> cases = {
      {"8 bits, Predictor 2", 37, 21, 4, 8, 1, PREDICTOR_HORIZONTAL},
      {"24 bits, Predictor 2", 29, 19, 5, 8, 3, PREDICTOR_HORIZONTAL},
      {"8 bits, Predictor 2, one-byte rows", 1, 9, 4, 8, 1, PREDICTOR_HORIZONTAL},
      {"24 bits", 30, 10, 3, 8, 3, PREDICTOR_NONE},
      {"4 bits", 13, 12, 5, 4, 1, PREDICTOR_NONE},
      {"1 bit", 70, 33, 8, 1, 1, PREDICTOR_NONE},
      {"8 bits, large strips", 300, 200, 64, 8, 1, PREDICTOR_HORIZONTAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase();
    const uint32_t bitsPerPixel = uint32_t{c.bitsPerSample} * c.samplesPerPixel;
    const uint32_t rowBytes = (bitsPerPixel * c.width + 7) / 8;
    std::mt19937 random(c.width * 31 + c.length);
    std::vector<uint8_t> pixels(size_t{rowBytes} * c.length);
    for (size_t i = 0; i < pixels.size(); ++i) {
      pixels[i] = static_cast<uint8_t>(i % rowBytes * 3 + i / rowBytes * 5 + (random() % 4));  // smooth with noise
    }

    file_ = std::make_unique<test::TempFile>(std::vector<uint8_t>{});  // libtiff writes the image into it
    TIFF* out = TIFFOpen(file_->c_str(), "w");
    ASSERT_NE(out, nullptr);
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, c.width);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, c.length);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, c.bitsPerSample);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, c.samplesPerPixel);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, c.samplesPerPixel == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(out, TIFFTAG_PREDICTOR, c.predictor);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, c.rowsPerStrip);
    const uint32_t strips = (c.length + c.rowsPerStrip - 1) / c.rowsPerStrip;
    for (uint32_t s = 0; s < strips; ++s) {
      uint32_t rows = std::min(c.rowsPerStrip, c.length - s * c.rowsPerStrip);
      ASSERT_GE(TIFFWriteEncodedStrip(out, s, pixels.data() + size_t{s} * c.rowsPerStrip * rowBytes,
                                      tmsize_t{rows} * rowBytes),
                0);
    }
    TIFFClose(out);

    TIFF* in = TIFFOpen(file_->c_str(), "r");
    ASSERT_NE(in, nullptr);
    uint64_t* offsets = nullptr;
    uint64_t* counts = nullptr;
    ASSERT_TRUE(TIFFGetField(in, TIFFTAG_STRIPOFFSETS, &offsets));
    ASSERT_TRUE(TIFFGetField(in, TIFFTAG_STRIPBYTECOUNTS, &counts));
    std::vector<uint32_t> offsets32, counts32;
    std::vector<uint8_t> expected(pixels.size());
    for (uint32_t s = 0; s < strips; ++s) {
      offsets32.push_back(static_cast<uint32_t>(offsets[s]));
      counts32.push_back(static_cast<uint32_t>(counts[s]));
      ASSERT_GT(TIFFReadEncodedStrip(in, s, expected.data() + size_t{s} * c.rowsPerStrip * rowBytes, -1), 0);
    }
    TIFFClose(in);
    ASSERT_EQ(expected, pixels);
    if (bitsPerPixel == 24) {
      for (size_t i = 0; i < expected.size(); i += 3) std::swap(expected[i], expected[i + 2]);
    }

    Prepare({rowBytes, c.length, c.rowsPerStrip, bitsPerPixel, c.predictor}, offsets32, counts32);
    ASSERT_EQ(DecodeLzwStrips(job_), StatusOk);
    EXPECT_EQ(Image(), expected);
    EXPECT_EQ(test::CapturedBands().size(), strips);
  }
}

// The test encoder's streams are TIFF LZW as libtiff reads it.
TEST(LzwEncoder, LibtiffDecodesItsStrips) {
  struct Case {
    const char* name;
    test::LzwEncodeOptions options;
  };
  const std::vector<Case> cases = {
      {"table fills", {}}, {"libtiff's clear point", {true, 3836, 1}}, {"repeated clears", {true, 700, 2}}};
  std::vector<uint8_t> data = RandomBytes(10000, 5);
  for (size_t i = 0; i < 3000; ++i) data[i] = static_cast<uint8_t>(i / 700);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFile file({});
    TIFF* out = TIFFOpen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, 100u);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, 100u);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, 100u);
    std::vector<uint8_t> stream = test::EncodeLzw(data, c.options);
    ASSERT_GE(TIFFWriteRawStrip(out, 0, stream.data(), static_cast<tmsize_t>(stream.size())), 0);
    TIFFClose(out);

    TIFF* in = TIFFOpen(file.c_str(), "r");
    ASSERT_NE(in, nullptr);
    std::vector<uint8_t> decoded(data.size());
    EXPECT_EQ(TIFFReadEncodedStrip(in, 0, decoded.data(), -1), static_cast<tmsize_t>(data.size()));
    TIFFClose(in);
    EXPECT_EQ(decoded, data);
  }
}

// The table of one image: preset once, shared by every strip.
std::vector<LzwStringEntry> PresetTable() {
  std::vector<LzwStringEntry> table(kLzwTableEntries);
  PresetLzwStringTable(table.data());
  return table;
}

// Bytes the decoder may leave changed behind the last byte it decoded.
constexpr uint32_t kMayChangeBehind = 15;

uint8_t Filler(size_t k) {
  return static_cast<uint8_t>(k * 7 + 3);
}

// Decodes stream with DecodeLzwStrip from blocks of exactly the documented sizes (AddressSanitizer reports any
// access outside them) and compares with the plain readings: the status, the bytes decoded, and that nothing
// from 15 bytes behind them on changed, up to the end of the slack; the literal bytes in front stay as well.
void ExpectSameAsReference(const std::vector<uint8_t>& stream, uint32_t limit, LzwStringEntry* table) {
  const size_t room = size_t{limit} + kLzwOutputSlack;
  std::vector<uint8_t> expected(room);
  for (size_t k = 0; k < room; ++k) expected[k] = Filler(k);
  const ReferenceResult want = DecodeByReference(stream, expected.data(), limit);

  std::unique_ptr<uint8_t[]> input(new uint8_t[stream.size()]);
  std::copy(stream.begin(), stream.end(), input.get());
  std::unique_ptr<uint8_t[]> block(new uint8_t[kLzwLiteralBytes + room]);
  PresetLzwLiterals(block.get());
  uint8_t* const output = block.get() + kLzwLiteralBytes;
  for (size_t k = 0; k < room; ++k) output[k] = Filler(k);

  uint32_t written = 0xDEAD;
  const Status status =
      DecodeLzwStrip(input.get(), static_cast<uint32_t>(stream.size()), table, output, limit, written);
  ASSERT_EQ(status, want.status);
  for (uint32_t k = 0; k < kLzwLiteralBytes; ++k) ASSERT_EQ(block[k], k) << "literal byte changed";
  if (status != StatusOk) return;
  ASSERT_EQ(written, want.written);
  ASSERT_LE(written, limit);
  ASSERT_TRUE(std::equal(output, output + written, expected.begin())) << "decoded bytes differ";
  for (size_t k = size_t{written} + kMayChangeBehind; k < room; ++k) {
    ASSERT_EQ(output[k], Filler(k)) << "byte " << k << " changed, " << written << " decoded, limit " << limit;
  }
}

// Codes that look valid: literals, strings already in the table (the latest, which are the longest, more
// often), the next free entry itself (KwKwK), a few clears, and in corrupt streams now and then a code just
// above the next free entry.
struct CodeShape {
  const char* name;
  uint32_t literalPerMille;  // how often a code is a literal rather than a known string
  uint32_t clearPerMille;
  uint32_t codes;
  bool corrupt;
};

std::vector<uint16_t> ShapedCodes(const CodeShape& shape, std::mt19937& random) {
  std::vector<uint16_t> codes = {kLzwClear};
  uint32_t nextFree = 258;
  bool afterClear = true;
  for (uint32_t i = 0; i < shape.codes; ++i) {
    const uint32_t pick = random() % 1000;
    uint16_t code = 0;
    if (pick < shape.clearPerMille) {
      code = kLzwClear;
    } else if (afterClear || pick < shape.clearPerMille + shape.literalPerMille) {
      code = static_cast<uint16_t>(random() % 256);
    } else if (shape.corrupt && pick > 995) {
      code = static_cast<uint16_t>(nextFree + random() % 3);
    } else {
      uint32_t back = random() % 8 == 0 ? 0 : 1 + random() % std::min<uint32_t>(nextFree - 257, 64);
      code = static_cast<uint16_t>(nextFree - back < 258 ? random() % 256 : nextFree - back);
    }
    codes.push_back(code);
    if (code == kLzwClear) {
      nextFree = 258;
      afterClear = true;
    } else if (afterClear) {
      afterClear = false;
    } else {
      ++nextFree;
    }
  }
  return codes;
}

// The strip's bytes are the only ones read: a strip of odd length decodes as if a 0 byte followed it, whatever
// lies behind it in memory.
TEST(DecodeLzwStrip, OddStripReadsAZeroBehindItself) {
  auto table = PresetTable();
  struct Case {
    const char* name;
    std::vector<uint16_t> codes;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      // 36 bits in 5 bytes: the end lies inside the first byte.
      {"ended", {kLzwClear, 'r', 's', kLzwEnd}, "rs"},
      // 36 bits in 5 bytes, no end: the fetch at bit 36 takes 4 padding bits and 5 zero bits, code 0, and a bit
      // of the zero byte follows it.
      {"no end", {kLzwClear, 'x', 'y', 'z'}, std::string("xyz\0", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> stream = test::PackScheduledCodes(c.codes);
    ASSERT_EQ(stream.size() % 2, 1u);
    std::vector<uint8_t> even = stream;
    even.push_back(0);
    const std::vector<uint8_t>* const both[] = {&stream, &even};
    for (const std::vector<uint8_t>* bytes : both) {
      ExpectSameAsReference(*bytes, 8, table.data());
      std::unique_ptr<uint8_t[]> input(new uint8_t[bytes->size()]);  // exactly the strip: nothing behind it
      std::copy(bytes->begin(), bytes->end(), input.get());
      std::vector<uint8_t> block(kLzwLiteralBytes + 8 + kLzwOutputSlack, 0);
      PresetLzwLiterals(block.data());
      uint32_t written = 0;
      ASSERT_EQ(DecodeLzwStrip(input.get(), static_cast<uint32_t>(bytes->size()), table.data(),
                               block.data() + kLzwLiteralBytes, 8, written),
                StatusOk);
      EXPECT_EQ(std::string(block.begin() + kLzwLiteralBytes, block.begin() + kLzwLiteralBytes + written), c.decoded);
    }
  }
}

// 3837 codes after a ClearCode fill the table; the 3838th, read at 12 bits, may only be ClearCode or the end.
// Anything else is refused however early the expansion stops.
TEST(DecodeLzwStrip, FullTableIsRefusedWhereverDecodingStops) {
  auto table = PresetTable();
  for (uint32_t literals : {3837u, 3838u, 3839u}) {
    std::vector<uint16_t> codes = {kLzwClear};
    for (uint32_t i = 0; i < literals; ++i) codes.push_back(static_cast<uint16_t>(i % 256));
    codes.push_back(kLzwEnd);
    const std::vector<uint8_t> stream = test::PackScheduledCodes(codes);
    for (uint32_t limit : {literals + 10, literals, 3837u, 100u, 1u, 0u}) {
      SCOPED_TRACE(testing::Message() << literals << " literals, limit " << limit);
      std::vector<uint8_t> block(kLzwLiteralBytes + limit + kLzwOutputSlack);
      PresetLzwLiterals(block.data());
      uint32_t written = 0;
      EXPECT_EQ(DecodeLzwStrip(stream.data(), static_cast<uint32_t>(stream.size()), table.data(),
                               block.data() + kLzwLiteralBytes, limit, written),
                literals == 3837 ? StatusOk : StatusBadFile);
      ExpectSameAsReference(stream, limit, table.data());
    }
  }
}

// Seeded random bytes through exactly sized blocks: mostly refusals, at every point of a stream.
TEST(DecodeLzwStrip, RandomBytesAsThePlainReadings) {
  std::mt19937 random(20240611);
  auto table = PresetTable();
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> stream = RandomBytes(random() % 700, static_cast<uint32_t>(random()));
    if (!stream.empty() && round % 2 == 0) stream[0] = 0x80;  // a ClearCode first, more often than not
    if (stream.size() > 1 && round % 4 == 0) stream[1] &= 0x7F;
    ExpectSameAsReference(stream, random() % 9000, table.data());
    if (HasFatalFailure()) FAIL() << "round " << round;
  }
}

// Valid-looking code streams of every shape, with and without an end, packed at the widths they are read at,
// at limits below, at and above what they yield; the table is shared by all of them, as by the strips of an
// image.
TEST(DecodeLzwStrip, CodeStreamsAsThePlainReadings) {
  std::mt19937 random(5);
  auto table = PresetTable();
  const CodeShape kShapes[] = {
      {"mostly literals", 800, 2, 2000, false},
      {"mostly strings: long strings and KwKwK chains", 50, 1, 3000, false},
      {"frequent clears", 300, 40, 2000, false},
      {"up to a full table and past it", 100, 0, 3900, false},
      {"corrupt", 400, 5, 3000, true},
  };
  unsigned decoded = 0;
  for (const CodeShape& shape : kShapes) {
    for (int round = 0; round < 120; ++round) {
      std::vector<uint16_t> codes = ShapedCodes(shape, random);
      if (random() % 4 != 0) codes.push_back(kLzwEnd);
      const std::vector<uint8_t> stream = test::PackScheduledCodes(codes);
      std::vector<uint8_t> probe(size_t{1} << 18);
      const ReferenceResult full = DecodeByReference(stream, probe.data(), 1u << 18);
      // Limits at, just around and well below what the stream yields, and above it.
      const uint32_t yield = full.written;
      const uint32_t pick = random() % 5;
      const uint32_t limit = pick == 0   ? yield
                             : pick == 1 ? yield - std::min<uint32_t>(yield, 1 + random() % 40)
                             : pick == 2 ? yield + 1 + random() % 40
                             : pick == 3 ? random() % 20000
                                         : 1u << 18;
      SCOPED_TRACE(testing::Message() << shape.name << ", round " << round << ", limit " << limit);
      ExpectSameAsReference(stream, limit, table.data());
      if (HasFatalFailure()) return;
      decoded += full.status == StatusOk;
    }
  }
  EXPECT_GT(decoded, 300u);  // the streams did reach the expansion
}

// Strings of the lengths where the copies change their way (1, 16 and 17 bytes and the multiples of 16 around
// them), each at the end of a strip and just short of it, as a string of the table and as KwKwK.
TEST(DecodeLzwStrip, StringLengthsAroundTheCopyBlocks) {
  auto table = PresetTable();
  for (uint32_t length : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 49u, 64u, 65u, 200u}) {
    // "ab" and then a run of 'c': the run's codes are KwKwK up to the length asked for, whose string is then
    // named once more as a table entry.
    std::vector<uint16_t> codes = {kLzwClear, 'a', 'b', 'c'};
    uint32_t nextFree = 260;  // 258 "ab", 259 "bc"
    uint32_t runCode = 'c';
    for (uint32_t run = 1; run < length; ++run) {
      codes.push_back(static_cast<uint16_t>(nextFree));  // "c" x (run + 1), as KwKwK
      runCode = nextFree++;
    }
    codes.push_back(static_cast<uint16_t>(runCode));  // the longest run string again, from the table
    codes.push_back('a');
    codes.push_back(kLzwEnd);
    const std::vector<uint8_t> stream = test::PackScheduledCodes(codes);
    std::vector<uint8_t> probe(size_t{1} << 16);
    const ReferenceResult full = DecodeByReference(stream, probe.data(), 1u << 16);
    ASSERT_EQ(full.status, StatusOk);
    for (uint32_t limit = full.written > 2 * length + 2 ? full.written - 2 * length - 2 : 0;
         limit <= full.written + 2; ++limit) {
      SCOPED_TRACE(testing::Message() << "length " << length << ", limit " << limit);
      ExpectSameAsReference(stream, limit, table.data());
      if (HasFatalFailure()) return;
    }
  }
}

// Streams cut at every byte: the words end inside a code, right after one, or a byte into the next.
TEST(DecodeLzwStrip, StreamsCutAtEveryByte) {
  std::mt19937 random(91);
  auto table = PresetTable();
  // Codes around every width change: 254, 766 and 1790 codes after a ClearCode, and the clear that ends them.
  std::vector<uint16_t> codes = {kLzwClear};
  for (uint32_t i = 0; i < 3837; ++i) codes.push_back(static_cast<uint16_t>(random() % 256));
  codes.push_back(kLzwClear);
  for (uint32_t i = 0; i < 300; ++i) codes.push_back(static_cast<uint16_t>(random() % 256));
  const std::vector<uint8_t> whole = test::PackScheduledCodes(codes);
  std::vector<size_t> cuts;
  for (size_t cut = 1; cut < whole.size(); cut += 1 + random() % 23) cuts.push_back(cut);
  // Every byte around the codes where the width changes or the table is full.
  const std::vector<LzwCode> widths = test::WithScheduledWidths(codes);
  size_t bit = 0;
  for (size_t i = 0; i < widths.size(); ++i) {
    if (i == 254 || i == 255 || i == 766 || i == 767 || i == 1790 || i == 1791 || i == 3838 || i == 3839) {
      for (size_t cut = bit / 8; cut <= (bit + 24) / 8 && cut <= whole.size(); ++cut) cuts.push_back(cut);
    }
    bit += widths[i].bits;
  }
  for (size_t cut : cuts) {
    SCOPED_TRACE(testing::Message() << "cut at " << cut << " of " << whole.size());
    const std::vector<uint8_t> stream(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut));
    ExpectSameAsReference(stream, 5000, table.data());
    if (HasFatalFailure()) return;
  }
}

// Codes packed at widths other than the ones the decoder reads them at: streams it must refuse or stop on
// without touching anything outside its blocks.
TEST(DecodeLzwStrip, CodesAtUnexpectedWidths) {
  std::mt19937 random(77);
  auto table = PresetTable();
  for (int round = 0; round < 2000; ++round) {
    const size_t length = 1 + random() % 3000;
    const uint32_t range = round % 3 == 0 ? 4096 : 1 + random() % 600;
    std::vector<LzwCode> codes = {{kLzwClear, 9}};
    for (size_t i = 1; i < length; ++i) {
      uint16_t code = static_cast<uint16_t>(random() % range);
      codes.push_back({code == kLzwEnd ? kLzwClear : code, static_cast<uint8_t>(9 + random() % 4)});
    }
    codes.push_back({kLzwEnd, 12});
    ExpectSameAsReference(test::PackLzwCodes(codes), random() % 4000, table.data());
    if (HasFatalFailure()) FAIL() << "round " << round;
  }
}

// ---- The extended import's reading, held against libtiff's decoding of the same strip bytes.

// What libtiff makes of one strip: written raw into a one-row 8-bit grey image of stripBytes pixels and read
// back with TIFFReadEncodedStrip. shortOfData: libtiff refused the strip only because its codes ended before
// the strip was full (the codes themselves were valid).
struct LibtiffReading {
  bool ok = false;
  bool shortOfData = false;
  std::vector<uint8_t> bytes;
};

std::string g_libtiffError;

void KeepLibtiffError(const char*, const char* format, va_list arguments) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  g_libtiffError = text;
}

LibtiffReading ReadWithLibtiff(const std::vector<uint8_t>& stream, uint32_t stripBytes) {
  LibtiffReading reading;
  test::TempFile file({});
  TIFF* out = TIFFOpen(file.c_str(), "w");
  if (out == nullptr) return reading;
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, stripBytes);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, 1u);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, 1u);
  TIFFWriteRawStrip(out, 0, const_cast<uint8_t*>(stream.data()), static_cast<tmsize_t>(stream.size()));
  TIFFClose(out);
  const TIFFErrorHandler errors = TIFFSetErrorHandler(KeepLibtiffError);
  const TIFFErrorHandler warnings = TIFFSetWarningHandler(nullptr);  // "Old-style LZW codes, convert file"
  g_libtiffError.clear();
  TIFF* in = TIFFOpen(file.c_str(), "r");
  if (in != nullptr) {
    reading.bytes.assign(stripBytes, 0xA5);  // as ReadExtended fills its block: bytes never written show
    reading.ok = TIFFReadEncodedStrip(in, 0, reading.bytes.data(), -1) == static_cast<tmsize_t>(stripBytes);
    TIFFClose(in);
  }
  TIFFSetErrorHandler(errors);
  TIFFSetWarningHandler(warnings);
  reading.shortOfData = !reading.ok && (g_libtiffError.find("Not enough data") != std::string::npos ||
                                        g_libtiffError.find("not terminated with EOI") != std::string::npos);
  return reading;
}

struct ExtendedReading {
  Status status = StatusOk;
  uint32_t written = 0;
  LzwFailure failure{};
  std::vector<uint8_t> bytes;
};

// DecodeLzwStripExtended from blocks of exactly the documented sizes.
ExtendedReading ReadExtended(const std::vector<uint8_t>& stream, uint32_t limit, LzwStringEntry* table) {
  ExtendedReading reading;
  std::unique_ptr<uint8_t[]> input(new uint8_t[std::max<size_t>(stream.size(), 1)]);
  std::copy(stream.begin(), stream.end(), input.get());
  std::vector<uint8_t> block(kLzwLiteralBytes + limit + kLzwOutputSlack, 0xA5);
  PresetLzwLiterals(block.data());
  reading.status = DecodeLzwStripExtended(input.get(), static_cast<uint32_t>(stream.size()), table,
                                          block.data() + kLzwLiteralBytes, limit, reading.written, &reading.failure);
  reading.bytes.assign(block.begin() + kLzwLiteralBytes, block.begin() + kLzwLiteralBytes + reading.written);
  return reading;
}

// The extended reading does what libtiff does with the same bytes: the same bytes where libtiff reads the strip
// whole, the same bytes as far as the codes go where only data are missing, and a refusal where libtiff finds
// the codes broken.
void ExpectAsLibtiffReads(const std::vector<uint8_t>& stream, uint32_t limit, LzwStringEntry* table) {
  const LibtiffReading want = ReadWithLibtiff(stream, limit);
  const ExtendedReading got = ReadExtended(stream, limit, table);
  if (want.ok) {
    ASSERT_EQ(got.status, StatusOk) << "libtiff reads the strip whole";
    ASSERT_EQ(got.written, limit);
    ASSERT_TRUE(got.bytes == want.bytes) << "decoded bytes differ";
  } else if (want.shortOfData) {
    ASSERT_EQ(got.status, StatusOk) << "libtiff: " << g_libtiffError;
    ASSERT_LT(got.written, limit);
    ASSERT_TRUE(std::equal(got.bytes.begin(), got.bytes.end(), want.bytes.begin())) << "decoded bytes differ";
  } else {
    ASSERT_EQ(got.status, StatusBadFile) << "libtiff: " << g_libtiffError;
  }
}

// Pixels that make many codes: short runs of few values with noise, so strings repeat but stay short.
std::vector<uint8_t> BusyPixels(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i / 5 % 7 * 20 + random() % 3);
  return bytes;
}

// Codes after a ClearCode: 3837 fill the table as the rules have it; libtiff reads on to 4862 (entry 5118), in
// new-style and old-style strips alike, and then wants a ClearCode. The strict reading refuses the 3838th.
TEST(DecodeLzwStripExtended, CodesPastAFullTableAsLibtiffReadsThem) {
  auto table = PresetTable();
  const std::vector<uint8_t> pixels = BusyPixels(60000, 3);
  struct Case {
    uint32_t clearAfter;
    bool extendedReads;
  };
  const Case cases[] = {{3837, true}, {3838, true}, {3900, true}, {4862, true}, {4863, false}, {9000, false}};
  for (const Case& c : cases) {
    const std::vector<uint16_t> codes = test::EncodeLzwCodesWithLateClears(pixels, c.clearAfter);
    ASSERT_GT(codes.size(), 2 * size_t{c.clearAfter} < 12000 ? 2 * size_t{c.clearAfter} : 12000u);
    for (const bool oldStyle : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.clearAfter << " codes after each ClearCode"
                                      << (oldStyle ? ", old-style" : ""));
      const std::vector<uint8_t> stream =
          oldStyle ? test::PackOldStyleLzwCodes(codes) : test::PackScheduledCodes(codes);
      const uint32_t limit = static_cast<uint32_t>(pixels.size());
      ExpectAsLibtiffReads(stream, limit, table.data());
      if (!c.extendedReads) {
        // Decoding that ends with the last code a full table allows never reads the code that would be refused.
        std::vector<uint16_t> allowed(codes.begin(), codes.begin() + 4863);
        allowed.push_back(kLzwEnd);
        const ExtendedReading upTo = ReadExtended(
            oldStyle ? test::PackOldStyleLzwCodes(allowed) : test::PackScheduledCodes(allowed), limit, table.data());
        ASSERT_EQ(upTo.status, StatusOk);
        ExpectAsLibtiffReads(stream, upTo.written, table.data());
        EXPECT_EQ(ReadExtended(stream, upTo.written, table.data()).status, StatusOk);
        EXPECT_EQ(ReadExtended(stream, upTo.written + 1, table.data()).status, StatusBadFile);
      }
      const ExtendedReading got = ReadExtended(stream, limit, table.data());
      if (c.extendedReads) {
        ASSERT_EQ(got.status, StatusOk);
        EXPECT_TRUE(got.bytes == pixels);
      } else {
        ASSERT_EQ(got.status, StatusBadFile);
        EXPECT_EQ(got.failure.reason, ReasonLzwTableFull);
      }
      if (!oldStyle) {
        std::vector<uint8_t> block(kLzwLiteralBytes + limit + kLzwOutputSlack);
        PresetLzwLiterals(block.data());
        uint32_t written = 0;
        LzwFailure failure{};
        const Status strict = DecodeLzwStrip(stream.data(), static_cast<uint32_t>(stream.size()), table.data(),
                                             block.data() + kLzwLiteralBytes, limit, written, &failure);
        EXPECT_EQ(strict, c.clearAfter <= 3837 ? StatusOk : StatusBadFile);
        if (strict != StatusOk) {
          EXPECT_EQ(failure.reason, ReasonLzwTableFull);
        }
      }
    }
  }
}

// A string that crosses the strip's end is written up to it, and whatever follows is not read, not even codes
// the rules would refuse; old-style strips are told from their first two bytes.
TEST(DecodeLzwStripExtended, StripEndsAsLibtiffEndsThem) {
  auto table = PresetTable();
  const std::vector<uint8_t> pixels = BusyPixels(5000, 9);
  const std::vector<uint16_t> codes = test::EncodeLzwCodesWithLateClears(pixels, 3837);
  for (const bool oldStyle : {false, true}) {
    // Past the end of the data: a code one above the next free entry, not in the table.
    std::vector<uint16_t> broken = codes;
    const auto notInTable = static_cast<uint16_t>(258 + codes.size() - 3 + 1);
    broken.insert(broken.end() - 1, {notInTable, notInTable});
    const std::vector<uint16_t>* const lists[] = {&codes, &broken};
    for (const std::vector<uint16_t>* list : lists) {
      const std::vector<uint8_t> stream =
          oldStyle ? test::PackOldStyleLzwCodes(*list) : test::PackScheduledCodes(*list);
      ASSERT_EQ(stream[0] == 0 && (stream[1] & 1) != 0, oldStyle);
      for (uint32_t limit : {1u, 2u, 17u, 1000u, 4095u, 4999u, 5000u, 5003u}) {
        SCOPED_TRACE(testing::Message() << (oldStyle ? "old-style, " : "") << (list == &broken ? "broken, " : "")
                                        << "limit " << limit);
        ExpectAsLibtiffReads(stream, limit, table.data());
        if (HasFatalFailure()) return;
        const ExtendedReading got = ReadExtended(stream, limit, table.data());
        if (limit <= pixels.size()) {
          EXPECT_EQ(got.status, StatusOk);
          EXPECT_TRUE(std::equal(got.bytes.begin(), got.bytes.end(), pixels.begin()));
          EXPECT_EQ(got.written, limit);
        }
      }
    }
  }
}

// Seeded code streams of every shape, new-style and old-style, through exactly sized blocks and against
// libtiff: literals, strings, KwKwK, clears, codes above the next free entry, and runs past a full table.
TEST(DecodeLzwStripExtended, CodeStreamsAsLibtiffReadsThem) {
  std::mt19937 random(1605);
  auto table = PresetTable();
  const CodeShape kShapes[] = {
      {"mostly literals", 800, 2, 2000, false},  {"mostly strings", 50, 1, 3000, false},
      {"frequent clears", 300, 40, 2000, false}, {"past a full table", 100, 0, 4900, false},
      {"corrupt", 400, 5, 3000, true},
  };
  for (const CodeShape& shape : kShapes) {
    for (int round = 0; round < 24; ++round) {
      std::vector<uint16_t> codes = ShapedCodes(shape, random);
      for (uint16_t& code : codes) {
        if (code >= kLzwTableEntries) code = static_cast<uint16_t>(code & 0xFF);
      }
      const bool oldStyle = round % 2 == 1;
      // Old-style strips without an end as well: their last code counts only when all its bits are there.
      if (!oldStyle || round % 4 == 1) codes.push_back(kLzwEnd);
      const std::vector<uint8_t> stream =
          oldStyle ? test::PackOldStyleLzwCodes(codes) : test::PackScheduledCodes(codes);
      std::vector<uint8_t> probe(size_t{1} << 18);
      const ReferenceResult full = DecodeByReference(stream, probe.data(), 1u << 18);
      const uint32_t limit =
          full.status == StatusOk && round % 3 != 0 ? full.written - full.written / 7 : 1 + random() % 20000;
      SCOPED_TRACE(testing::Message() << shape.name << ", round " << round << ", limit " << limit);
      ExpectAsLibtiffReads(stream, limit, table.data());
      if (HasFatalFailure()) return;
    }
  }
}

// ---- Strips decoded in pieces (DecodeLzwPiece): the same bytes, count, status and reason as the extended
// reading of the whole strip, wherever the pieces and the windows of stored bytes cut the codes and strings.

// A strip's stored bytes as DecodeLzwPiece reads them: from memory, failing from byte failAt on.
struct MemorySource {
  const std::vector<uint8_t>* bytes;
  size_t at = 0;
  size_t failAt = SIZE_MAX;
};

bool ReadFromMemory(void* context, uint8_t* target, uint32_t count, uint32_t& delivered) {
  auto& source = *static_cast<MemorySource*>(context);
  if (source.at + count > source.failAt) return false;
  delivered = static_cast<uint32_t>(std::min<size_t>(count, source.bytes->size() - source.at));
  std::copy_n(source.bytes->begin() + static_cast<ptrdiff_t>(source.at), delivered, target);
  source.at += delivered;
  return true;
}

struct PieceReading {
  Status status = StatusOk;
  LzwFailure failure{};
  bool readFailed = false;
  std::vector<uint8_t> bytes;  // every byte taken out, piece by piece
};

struct PieceCut {
  uint32_t windowBytes;       // stored bytes read at a time
  uint32_t step;              // decoded bytes taken out at a time
  uint32_t historyBytes = 0;  // the history the region keeps: 0 for kLzwHistoryBytes
};

// Decodes stream in pieces through a region of the least size the pieces allow (so that it drops history as
// often as it can), taking the bytes of each piece out as the strip reader does. byteCount: the strip's stored
// bytes when not counted (the source ends first); counted strips take the stream's size.
PieceReading ReadInPieces(const std::vector<uint8_t>& stream, uint32_t limit, LzwStringEntry* table,
                          const PieceCut& cut, size_t failAt = SIZE_MAX, std::optional<uint32_t> byteCount = {}) {
  const uint32_t regionBytes =
      (cut.historyBytes != 0 ? cut.historyBytes : kLzwHistoryBytes) + cut.step + 2 * kLzwLongestString;
  std::vector<uint8_t> region(kLzwLiteralBytes + regionBytes + kLzwOutputSlack, 0xA5);
  PresetLzwLiterals(region.data());
  std::vector<uint8_t> window(cut.windowBytes);
  std::vector<uint16_t> links(kLzwLinkBytes / sizeof(uint16_t), 0xA5A5);
  MemorySource source{&stream, 0, failAt};
  LzwPieces pieces{};
  pieces.table = table;
  pieces.links = links.data();
  pieces.region = region.data() + kLzwLiteralBytes;
  pieces.regionBytes = regionBytes;
  pieces.historyBytes = cut.historyBytes;
  pieces.window = window.data();
  pieces.windowBytes = cut.windowBytes;
  pieces.source = LzwByteSource{ReadFromMemory, &source};
  StartLzwPieces(pieces, byteCount.value_or(static_cast<uint32_t>(stream.size())), !byteCount, limit);
  PieceReading reading;
  for (uint32_t keep = 0; keep < limit;) {
    const uint32_t target = limit - keep < cut.step ? limit : keep + cut.step;
    while (reading.status == StatusOk && !pieces.ended && pieces.written < target) {
      reading.status = DecodeLzwPiece(pieces, keep, target, &reading.failure);
    }
    if (reading.status != StatusOk) break;
    const uint32_t end = std::min(pieces.written, target);
    const uint8_t* const at = pieces.region + (keep - pieces.regionStart);
    reading.bytes.insert(reading.bytes.end(), at, at + (end - keep));
    if (end < target) break;  // the strip ended short
    keep = target;
  }
  reading.readFailed = pieces.readFailed;
  return reading;
}

void ExpectPiecesAsWhole(const std::vector<uint8_t>& stream, uint32_t limit, LzwStringEntry* table,
                         const PieceCut& cut) {
  SCOPED_TRACE(testing::Message() << "window " << cut.windowBytes << ", pieces of " << cut.step << ", limit " << limit
                                  << ", history " << cut.historyBytes);
  const ExtendedReading whole = ReadExtended(stream, limit, table);
  const PieceReading pieces = ReadInPieces(stream, limit, table, cut);
  ASSERT_EQ(pieces.status, whole.status);
  EXPECT_FALSE(pieces.readFailed);
  if (whole.status == StatusOk) {
    ASSERT_EQ(pieces.bytes.size(), whole.written);
    ASSERT_TRUE(pieces.bytes == whole.bytes) << "decoded bytes differ";
  } else {
    EXPECT_EQ(pieces.failure.reason, whole.failure.reason);
    EXPECT_EQ(pieces.failure.code, whole.failure.code);
    EXPECT_EQ(pieces.failure.bit, whole.failure.bit);
  }
}

// Short strings with many ClearCodes, codes past a full table, old-style codes, and strings thousands of bytes
// long (one colour: every piece boundary but a few falls inside a string); streams cut short, broken late, and
// limits inside strings.
TEST(DecodeLzwPiece, PiecesAsTheWholeStrip) {
  auto table = PresetTable();
  const std::vector<uint8_t> busy = BusyPixels(60000, 5);
  const std::vector<uint16_t> busyCodes = test::EncodeLzwCodesWithLateClears(busy, 3837);
  const std::vector<uint16_t> lateCodes = test::EncodeLzwCodesWithLateClears(busy, 4862);
  std::vector<uint16_t> broken = busyCodes;  // a code above the next free entry, near the end
  broken.insert(broken.end() - 40, uint16_t{4000});
  const std::vector<uint16_t> overfull = test::EncodeLzwCodesWithLateClears(busy, 4863);  // refused past 5118
  // One colour over more than one cycle of the table: strings of up to 3838 bytes, 7.4 MB between ClearCodes.
  const std::vector<uint8_t> flat(8'000'000, 0x3C);
  const std::vector<uint8_t> flatStream = test::EncodeLzw(flat);
  std::vector<uint8_t> flatCut(flatStream.begin(),
                               flatStream.begin() + static_cast<ptrdiff_t>(flatStream.size() * 5 / 6));

  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    uint32_t limit;
    bool small;  // also taken out a byte at a time
  };
  const auto busyLimit = static_cast<uint32_t>(busy.size());
  std::vector<Case> cases = {
      {"short strings", test::PackScheduledCodes(busyCodes), busyLimit, true},
      {"old-style", test::PackOldStyleLzwCodes(busyCodes), busyLimit, true},
      {"past a full table", test::PackScheduledCodes(lateCodes), busyLimit, true},
      {"past a full table, old-style", test::PackOldStyleLzwCodes(lateCodes), busyLimit, true},
      {"a code not in the table near the end", test::PackScheduledCodes(broken), busyLimit, true},
      {"a full table past entry 5118", test::PackScheduledCodes(overfull), busyLimit, true},
      {"limit below the data", test::PackScheduledCodes(busyCodes), busyLimit - 777, true},
      {"one colour", flatStream, static_cast<uint32_t>(flat.size()), false},
      {"one colour, limit inside a string", flatStream, 7'654'321, false},
      {"one colour, cut short", flatCut, static_cast<uint32_t>(flat.size()), false},
      {"one colour past a full table", test::PackScheduledCodes(test::EncodeLzwCodesWithLateClears(flat, 4862)),
       static_cast<uint32_t>(flat.size()), false},
  };
  {
    std::vector<uint8_t> cut = test::PackScheduledCodes(busyCodes);
    cut.resize(cut.size() * 2 / 3 + 1);
    cases.push_back({"short strings, cut short", cut, busyLimit, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const PieceCut cut : {PieceCut{64, 4096}, PieceCut{4099, 1000}, PieceCut{4099, 1u << 20},
                               PieceCut{1u << 16, 7}, PieceCut{97, 1}}) {
      if (!c.small && cut.step < 1000) continue;
      ExpectPiecesAsWhole(c.stream, c.limit, table.data(), cut);
      if (HasFatalFailure()) return;
    }
  }
}

// A few byte values in turn, with a random byte now and then: the encoder's strings grow to thousands of bytes
// of every phase of the pattern, and after each random byte it goes on with the longest string of the table
// that matches, often one added long before.
std::vector<uint8_t> PatternWithNoise(size_t count, const std::vector<uint8_t>& pattern, size_t noiseEvery) {
  std::mt19937 random(17);
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = pattern[i % pattern.size()];
  for (size_t i = noiseEvery / 2; i < count; i += noiseEvery / 2 + random() % noiseEvery) {
    bytes[i] = static_cast<uint8_t>(random());
  }
  return bytes;
}

// The index of the code that begins cycle (0 for the first ClearCode).
size_t ClearCodeIndex(const std::vector<uint16_t>& codes, uint32_t cycle) {
  size_t at = 0;
  for (uint32_t seen = 0; at < codes.size(); ++at) {
    if (codes[at] == kLzwClear && seen++ == cycle) break;
  }
  return at;
}

// Between two ClearCodes the region keeps only about kLzwHistoryBytes: strings whose stretches it dropped are
// rebuilt from the links, with the same bytes, count and failures as the whole strip, in new-style and
// old-style codes, however the pieces cut them.
TEST(DecodeLzwPiece, StringsRebuiltAfterTheHistoryIsDropped) {
  auto table = PresetTable();
  // Three phases: about 2.5 MB until the table is full, another 1.3 MB of codes past it up to entry 5118.
  const std::vector<uint8_t> varied = PatternWithNoise(12'000'000, {0x11, 0x5A, 0xE7}, 200'000);
  const std::vector<uint16_t> variedCodes = test::EncodeLzwCodesWithLateClears(varied, 4862);
  const auto variedBytes = static_cast<uint32_t>(varied.size());
  // The third cycle broken late, megabytes after its ClearCode: a code above the next free entry (3830 codes
  // in, entry 4087 next), and the cycle going on past entry 5118 instead of its ClearCode.
  const size_t third = ClearCodeIndex(variedCodes, 2);
  ASSERT_LT(third + 4863, variedCodes.size());
  std::vector<uint16_t> notInTable = variedCodes;
  notInTable[third + 3830] = 4090;
  std::vector<uint16_t> overfull = variedCodes;
  ASSERT_EQ(overfull[third + 4863], kLzwClear);
  overfull[third + 4863] = 0x5A;
  // One colour past a full table: strings of 3838 bytes, 11.3 MB between ClearCodes.
  const std::vector<uint8_t> flat(16'000'000, 0xC3);
  const std::vector<uint16_t> flatCodes = test::EncodeLzwCodesWithLateClears(flat, 4862);
  const auto flatBytes = static_cast<uint32_t>(flat.size());
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    uint32_t limit;
  };
  const Case cases[] = {
      {"long strings", test::PackScheduledCodes(variedCodes), variedBytes},
      {"long strings, old-style", test::PackOldStyleLzwCodes(variedCodes), variedBytes},
      {"long strings, limit late in a cycle", test::PackScheduledCodes(variedCodes), variedBytes - 654'321},
      {"a code not in the table late in a cycle", test::PackScheduledCodes(notInTable), variedBytes},
      {"past entry 5118 late in a cycle", test::PackScheduledCodes(overfull), variedBytes},
      {"past entry 5118 late in a cycle, old-style", test::PackOldStyleLzwCodes(overfull), variedBytes},
      {"one colour past a full table", test::PackScheduledCodes(flatCodes), flatBytes},
      {"one colour past a full table, old-style", test::PackOldStyleLzwCodes(flatCodes), flatBytes},
      {"one colour past entry 5118", test::PackScheduledCodes(test::EncodeLzwCodesWithLateClears(flat, 4863)),
       flatBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The default history, and the least that decoders side by side are given.
    for (const PieceCut cut :
         {PieceCut{4099, 1000}, PieceCut{64, 65536}, PieceCut{1u << 16, 1u << 20},
          PieceCut{4099, 1000, kLzwLeastHistoryBytes}, PieceCut{64, 20000, kLzwLeastHistoryBytes}}) {
      ExpectPiecesAsWhole(c.stream, c.limit, table.data(), cut);
      if (HasFatalFailure()) return;
    }
  }
}

// A stored byte that cannot be read ends the strip with StatusBadFile however late it lies; a strip whose file
// ends before its stored bytes (no byte count) is decoded as far as the file goes.
TEST(DecodeLzwPiece, ReadsThatFailOrEndEarly) {
  auto table = PresetTable();
  const std::vector<uint8_t> busy = BusyPixels(60000, 8);
  const std::vector<uint8_t> stream = test::EncodeLzw(busy);
  const auto limit = static_cast<uint32_t>(busy.size());
  for (const size_t failAt : {size_t{0}, size_t{100}, stream.size() - 3}) {
    SCOPED_TRACE(testing::Message() << "reads fail from byte " << failAt);
    const PieceReading got = ReadInPieces(stream, limit, table.data(), {256, 4096}, failAt);
    EXPECT_EQ(got.status, StatusBadFile);
    EXPECT_TRUE(got.readFailed);
    EXPECT_LT(got.bytes.size(), busy.size());
  }
  for (const size_t fileBytes : {stream.size(), stream.size() / 2 + 1}) {
    SCOPED_TRACE(testing::Message() << "the file ends after " << fileBytes << " bytes");
    const std::vector<uint8_t> held(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(fileBytes));
    const ExtendedReading whole = ReadExtended(held, limit, table.data());
    const PieceReading got = ReadInPieces(held, limit, table.data(), {256, 4096}, SIZE_MAX, limit * 2);
    ASSERT_EQ(got.status, whole.status);
    EXPECT_FALSE(got.readFailed);
    EXPECT_TRUE(got.bytes == whole.bytes);
  }
}

}  // namespace
}  // namespace mora
