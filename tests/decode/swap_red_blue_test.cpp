// The red/blue exchange of 24-bit rows: every length, start and alignment gives what the byte loop gives, and no
// byte past the row's whole pixels is read or written.
#include "output/swap_red_blue.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "decode/predictor.h"

namespace mora {
namespace {

// Lengths around every block edge, then a few long rows.
std::vector<uint32_t> PixelCounts() {
  std::vector<uint32_t> counts;
  for (uint32_t n = 0; n <= 70; ++n) counts.push_back(n);
  for (uint32_t n : {95u, 96u, 97u, 1000u, 4000u, 65537u}) counts.push_back(n);
  return counts;
}

constexpr size_t kOffsets = 17;  // every position within a 16-byte line, and one past

uint8_t PatternByte(size_t k, uint32_t salt) {
  return static_cast<uint8_t>(k * 29 + salt * 7 + (k >> 8) + 3);
}

std::vector<uint8_t> ByteLoop(const uint8_t* in, uint32_t pixels) {
  std::vector<uint8_t> out(in, in + size_t{pixels} * 3);
  for (size_t k = 0; k < out.size(); k += 3) std::swap(out[k], out[k + 2]);
  return out;
}

// The row ends exactly where its heap block does, so a read or write past it is an overflow the sanitizer sees.
TEST(SwapRedBlue, InPlaceEqualsTheByteLoop) {
  for (uint32_t pixels : PixelCounts()) {
    const size_t bytes = size_t{pixels} * 3;
    for (size_t offset = 0; offset < kOffsets; ++offset) {
      std::unique_ptr<uint8_t[]> block(new uint8_t[offset + bytes]);
      uint8_t* row = block.get() + offset;
      for (size_t k = 0; k < bytes; ++k) row[k] = PatternByte(k, pixels);
      const std::vector<uint8_t> expected = ByteLoop(row, pixels);
      SwapRedBlue(row, pixels);
      ASSERT_EQ(std::vector<uint8_t>(row, row + bytes), expected) << pixels << " pixels at offset " << offset;
    }
  }
}

TEST(CopySwappingRedBlue, EqualsTheByteLoopAtEveryAlignment) {
  for (uint32_t pixels : PixelCounts()) {
    const size_t bytes = size_t{pixels} * 3;
    for (size_t inOffset = 0; inOffset < kOffsets; inOffset += 3) {
      for (size_t outOffset = 0; outOffset < kOffsets; outOffset += 5) {
        std::unique_ptr<uint8_t[]> inBlock(new uint8_t[inOffset + bytes]);
        std::unique_ptr<uint8_t[]> outBlock(new uint8_t[outOffset + bytes]);
        uint8_t* in = inBlock.get() + inOffset;
        uint8_t* out = outBlock.get() + outOffset;
        for (size_t k = 0; k < bytes; ++k) in[k] = PatternByte(k, pixels);
        const std::vector<uint8_t> original(in, in + bytes);
        CopySwappingRedBlue(out, in, pixels);
        ASSERT_EQ(std::vector<uint8_t>(out, out + bytes), ByteLoop(original.data(), pixels))
            << pixels << " pixels from offset " << inOffset << " to " << outOffset;
        ASSERT_EQ(std::vector<uint8_t>(in, in + bytes), original) << "the source is left as it was";
      }
    }
  }
}

// A row of a partial pixel: the bytes after the whole pixels stay as they were, in place and in the copy.
TEST(SwapRedBlue, LeavesTheBytesAfterTheWholePixels) {
  constexpr uint8_t kUntouched = 0xA5;
  for (uint32_t pixels : PixelCounts()) {
    const size_t bytes = size_t{pixels} * 3;
    std::vector<uint8_t> row(bytes + 2, kUntouched);
    std::vector<uint8_t> out(bytes + 2, kUntouched);
    for (size_t k = 0; k < bytes; ++k) row[k] = PatternByte(k, pixels);
    const std::vector<uint8_t> expected = ByteLoop(row.data(), pixels);
    CopySwappingRedBlue(out.data(), row.data(), pixels);
    SwapRedBlue(row.data(), pixels);
    for (const std::vector<uint8_t>* result : {&row, &out}) {
      ASSERT_EQ(std::vector<uint8_t>(result->begin(), result->begin() + bytes), expected) << pixels << " pixels";
      EXPECT_EQ((*result)[bytes], kUntouched) << pixels << " pixels";
      EXPECT_EQ((*result)[bytes + 1], kUntouched) << pixels << " pixels";
    }
  }
}

// Predictor 2 undone in the copy: the same bytes as the strip readers' in-place undoing followed by the exchange,
// at every length and alignment, with the source left as it was and no byte past the row touched.
TEST(CopyRestoringSwappingRedBlue, EqualsUndoingThenExchanging) {
  for (uint32_t pixels : PixelCounts()) {
    const size_t bytes = size_t{pixels} * 3;
    for (size_t inOffset = 0; inOffset < kOffsets; inOffset += 4) {
      for (size_t outOffset = 0; outOffset < kOffsets; outOffset += 5) {
        std::unique_ptr<uint8_t[]> inBlock(new uint8_t[inOffset + bytes]);
        std::unique_ptr<uint8_t[]> outBlock(new uint8_t[outOffset + bytes]);
        uint8_t* in = inBlock.get() + inOffset;
        uint8_t* out = outBlock.get() + outOffset;
        for (size_t k = 0; k < bytes; ++k) in[k] = PatternByte(k * 7, pixels);
        const std::vector<uint8_t> original(in, in + bytes);
        std::vector<uint8_t> restored = original;
        UndoHorizontalDifferencing(restored.data(), static_cast<uint32_t>(bytes), 3);
        CopyRestoringSwappingRedBlue(out, in, pixels);
        ASSERT_EQ(std::vector<uint8_t>(out, out + bytes), ByteLoop(restored.data(), pixels))
            << pixels << " pixels from offset " << inOffset << " to " << outOffset;
        ASSERT_EQ(std::vector<uint8_t>(in, in + bytes), original) << "the source is left as it was";
      }
    }
  }
}

}  // namespace
}  // namespace mora
