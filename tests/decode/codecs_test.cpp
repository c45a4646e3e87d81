#include "decode/codecs.h"

#include <gtest/gtest.h>

#include <set>

#include "core/tiff_codes.h"
#include "decode/strip_producers.h"

namespace mora {
namespace {

// Every registered compression, and numbers around them that are none.
constexpr uint32_t kProbes[] = {0,     1,     2,     3,     4,     5,     6,         7,          8,     9,
                                10,    11,    32766, 32771, 32772, 32773, 32774,     32809,      32895, 32896,
                                32897, 32898, 32908, 32909, 32946, 32947, 34661,     34676,      34677, 34712,
                                34887, 34892, 34925, 50000, 50001, 52546, 65536 + 5, 0xFFFFFFFFu};

TEST(CodecTable, StrictImportAdmitsTheClassicCompressions) {
  std::set<uint32_t> admitted;
  for (uint32_t compression : kProbes) {
    if (FindCodec(compression, false) != nullptr) admitted.insert(compression);
  }
  EXPECT_EQ(admitted,
            (std::set<uint32_t>{CompressionNone, CompressionCcittRle, CompressionLzw, CompressionPackBits}));
}

TEST(CodecTable, ExtendedImportAdmitsEverythingTheStrictOneDoes) {
  for (uint32_t compression : kProbes) {
    if (FindCodec(compression, false) != nullptr) {
      EXPECT_EQ(FindCodec(compression, true), FindCodec(compression, false)) << compression;
    }
  }
}

TEST(CodecTable, RowsAreWholeAndDistinct) {
  std::set<uint32_t> seen;
  for (const Codec& codec : Codecs()) {
    SCOPED_TRACE(codec.compression);
    EXPECT_TRUE(seen.insert(codec.compression).second) << "two rows for one compression";
    EXPECT_NE(codec.readStrips, nullptr);
    EXPECT_NE(CompressionName(codec.compression), nullptr) << "a codec for an unregistered compression";
    // Only the row-coded driver reads a row decoder, and it needs one.
    EXPECT_EQ(codec.decodeRow != nullptr, codec.readStrips == DecodeRowCodedStrips);
    if (codec.bilevelRows) {
      EXPECT_NE(codec.decodeRow, nullptr);
    }
  }
}

}  // namespace
}  // namespace mora
