// The PackBits row decoder: worked rows, and the row decoder's contract (results, input offset, nothing written
// outside the row, nothing read past the input it was given).
#include <gtest/gtest.h>

#include <vector>

#include "decode/row_decoder.h"

namespace mora {
namespace {

constexpr uint32_t kGuardBytes = 16;
constexpr uint8_t kGuardFill = 0xA5;

using Bytes = std::vector<uint8_t>;

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Counting(uint32_t n) {
  Bytes out(n);
  for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 3 + 1);
  return out;
}

// One work block as the driver lays it out: guard, the output row, guard, then the input at the very end of
// the allocation, so that AddressSanitizer reports a read past it.
struct RowBench {
  Bytes block;
  uint32_t rowOffset = kGuardBytes;
  uint32_t rowBytes;
  uint32_t inputStart;

  RowBench(uint32_t rowLength, const Bytes& input)
      : rowBytes(rowLength), inputStart(kGuardBytes + rowLength + kGuardBytes) {
    block.assign(inputStart, kGuardFill);
    block.insert(block.end(), input.begin(), input.end());
  }
  Bytes Row() const { return {block.begin() + rowOffset, block.begin() + rowOffset + rowBytes}; }
  bool GuardsIntact() const {
    for (uint32_t i = 0; i < inputStart; ++i) {
      bool inRow = i >= rowOffset && i < rowOffset + rowBytes;
      if (!inRow && block[i] != kGuardFill) return false;
    }
    return true;
  }
};

struct PackBitsCase {
  const char* name;
  uint32_t rowLength;
  Bytes input;
  uint32_t withheld;  // bytes at the end of the input that are present but not available
  uint32_t result;
  uint32_t consumed;  // input bytes the row used, when it is complete
  Bytes row;          // the complete row
};

const PackBitsCase kPackBitsCases[] = {
    {"literal, repeat, no-op, literal",
     8,
     {0x02, 0x10, 0x20, 0x30, 0xFD, 0x55, 0x80, 0x00, 0x7F},
     0,
     8,
     9,
     {0x10, 0x20, 0x30, 0x55, 0x55, 0x55, 0x55, 0x7F}},
    {"the last run finds one byte left", 8, {0x02, 0x10, 0x20, 0x30, 0xFD, 0x55, 0x80, 0x00, 0x7F}, 1, 0, 0, {}},
    {"the input ends between runs", 8, {0x02, 0x10, 0x20, 0x30}, 0, 0, 0, {}},
    {"control 0: a literal of one byte", 1, {0x00, 0xAB}, 0, 1, 2, {0xAB}},
    {"control 127: a literal of 128 bytes", 128, Concat({0x7F}, Counting(128)), 0, 128, 129, Counting(128)},
    {"control 0xFF: the next byte twice", 2, {0xFF, 0x33}, 0, 2, 2, {0x33, 0x33}},
    {"control 0x81: the next byte 128 times", 128, {0x81, 0x44}, 0, 128, 2, Bytes(128, 0x44)},
    {"no-op bytes at the start and between runs",
     3,
     {0x80, 0x80, 0x00, 0x11, 0x80, 0xFF, 0x22},
     0,
     3,
     7,
     {0x11, 0x22, 0x22}},
    {"a repeated run past the row", 4, {0xFC, 0x00}, 0, kRowInvalid, 0, {}},
    {"a literal run past the row", 2, {0x02, 0x01, 0x02, 0x03}, 0, kRowInvalid, 0, {}},
    {"a literal run past the input and the row asks for input", 2, {0x05, 0x01, 0x02, 0x03}, 0, 0, 0, {}},
    {"a literal run past the available input", 4, {0x03, 0x01, 0x02, 0x03, 0x04}, 1, 0, 0, {}},
    {"nothing available", 4, {0xFD, 0x55}, 2, 0, 0, {}},
    {"one byte available", 4, {0xFD, 0x55}, 1, 0, 0, {}},
    {"bytes after the row are left for the next", 2, {0xFF, 0x66, 0x00, 0x77}, 0, 2, 2, {0x66, 0x66}},
};

TEST(PackBitsRow, WorkedRows) {
  for (const PackBitsCase& c : kPackBitsCases) {
    SCOPED_TRACE(c.name);
    RowBench bench(c.rowLength, c.input);
    const uint32_t available = static_cast<uint32_t>(c.input.size()) - c.withheld;
    uint32_t inputOffset = bench.inputStart;

    uint32_t result = DecodePackBitsRow(bench.block.data(), inputOffset, bench.rowOffset, available, c.rowLength);

    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(bench.GuardsIntact());
    if (c.result == c.rowLength) {
      EXPECT_EQ(inputOffset, bench.inputStart + c.consumed);
      EXPECT_EQ(bench.Row(), c.row);
    } else {
      EXPECT_EQ(inputOffset, bench.inputStart);
    }
    if (available < 2) {
      EXPECT_EQ(bench.Row(), Bytes(c.rowLength, kGuardFill)) << "nothing may be written";
    }
  }
}

TEST(PackBitsRow, TwoRowsInOneWindow) {
  const Bytes input = {0x01, 0x0A, 0x0B, 0xFE, 0x0C, 0x80, 0xFD, 0x0D, 0x00, 0x0E};
  RowBench bench(5, input);
  uint32_t inputOffset = bench.inputStart;
  uint32_t available = static_cast<uint32_t>(input.size());
  ASSERT_EQ(DecodePackBitsRow(bench.block.data(), inputOffset, bench.rowOffset, available, 5), 5u);
  EXPECT_EQ(bench.Row(), (Bytes{0x0A, 0x0B, 0x0C, 0x0C, 0x0C}));
  EXPECT_EQ(inputOffset, bench.inputStart + 5);  // the 0x80 after the row belongs to the next one
  available -= 5;
  ASSERT_EQ(DecodePackBitsRow(bench.block.data(), inputOffset, bench.rowOffset, available, 5), 5u);
  EXPECT_EQ(bench.Row(), (Bytes{0x0D, 0x0D, 0x0D, 0x0D, 0x0E}));
  EXPECT_EQ(inputOffset, bench.inputStart + input.size());
  EXPECT_TRUE(bench.GuardsIntact());
}

TEST(PackBitsRow, EveryTruncationAsksForMoreInput) {
  // A row cut short anywhere gives 0, keeps the input offset and reads nothing past what it was given.
  const Bytes full = Concat(Concat({0x80, 0x83, 0x21, 0x04}, Counting(5)), {0x80, 0xFF, 0x42, 0x00, 0x99});
  const uint32_t rowLength = 126 + 5 + 2 + 1;
  for (size_t cut = 0; cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    RowBench bench(rowLength, {full.begin(), full.begin() + cut});
    uint32_t inputOffset = bench.inputStart;
    EXPECT_EQ(
        DecodePackBitsRow(bench.block.data(), inputOffset, bench.rowOffset, static_cast<uint32_t>(cut), rowLength),
        0u);
    EXPECT_EQ(inputOffset, bench.inputStart);
    EXPECT_TRUE(bench.GuardsIntact());
  }
  RowBench bench(rowLength, full);
  uint32_t inputOffset = bench.inputStart;
  EXPECT_EQ(DecodePackBitsRow(bench.block.data(), inputOffset, bench.rowOffset, static_cast<uint32_t>(full.size()),
                              rowLength),
            rowLength);
}

}  // namespace
}  // namespace mora
