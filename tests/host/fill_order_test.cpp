// FillOrder 2 in the strict import, end to end: the stored strips are decoded as they lie, and the bits of
// every decoded byte are then taken lowest first. A bilevel picture whose strips compress the bytes unreversed
// must therefore play as those bytes read lowest bit first, for every compression; an import that reversed
// the stored bytes before decoding would break the PackBits headers and the LZW codes instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/filter_api.h"
#include "tests/support/corpus.h"
#include "tests/support/lzw_encoder.h"
#include "tests/support/temp_file.h"
#include "tests/support/tiff_builder.h"
#include "tests/support/wmf_reader.h"

namespace mora {
namespace {

// PackBits of one literal run a row (a run never crosses a row): every header is a small count, which no
// longer reads as one reversed.
std::vector<uint8_t> PackBitsLiterals(const std::vector<uint8_t>& bytes, size_t rowBytes) {
  std::vector<uint8_t> out;
  for (size_t at = 0; at < bytes.size(); at += rowBytes) {
    out.push_back(static_cast<uint8_t>(rowBytes - 1));
    out.insert(out.end(), bytes.begin() + static_cast<ptrdiff_t>(at),
               bytes.begin() + static_cast<ptrdiff_t>(at + rowBytes));
  }
  return out;
}

TEST(FillOrderTwo, CompressedStripsAreDecodedThenReadLowestBitFirst) {
  constexpr uint32_t kWidth = 29, kHeight = 11, kRowBytes = (kWidth + 7) / 8;
  std::vector<uint8_t> bytes(size_t{kRowBytes} * kHeight);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 73 + 5);

  struct Case {
    const char* name;
    uint32_t compression;
    std::vector<uint8_t> strip;
  };
  const Case cases[] = {
      {"uncompressed", 1, bytes},
      {"PackBits", 32773, PackBitsLiterals(bytes, kRowBytes)},
      {"LZW", 5, test::EncodeLzw(bytes)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TiffBuilder tiff;
    tiff.Image({.width = kWidth, .length = kHeight, .compression = c.compression, .strips = {c.strip}})
        .Set(test::ShortEntry(TagFillOrder, 2))
        .SortByTag();
    test::TempFile file(tiff.Build());
    test::ImportResult result = test::ImportFile(file.c_str());
    ASSERT_EQ(result.status, 0);
    const std::vector<uint8_t> played = test::PlayToRgb(result.picture.metafile, kWidth, kHeight);
    DeleteMetaFile(result.picture.metafile);
    ASSERT_EQ(played.size(), size_t{kWidth} * kHeight * 3);
    size_t wrong = 0;
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        const bool white = ((bytes[size_t{y} * kRowBytes + x / 8] >> (x % 8)) & 1) != 0;  // BlackIsZero
        if (played[(size_t{y} * kWidth + x) * 3] != (white ? 255 : 0)) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0u) << "pixels that differ";
  }
}

}  // namespace
}  // namespace mora
