// The PackBits row decoder: worked rows, and the row decoder's contract (results, input offset, nothing written
// outside the row, nothing read past the input it was given).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "decode/row_decoder.h"

namespace mora {
namespace {

// Wider than any block the decoder moves at once, so that a block reaching past the row lands in a guard.
constexpr uint32_t kGuardBytes = 128;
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
// a heap block of exactly that size, so that AddressSanitizer reports a read past it.
struct RowBench {
  std::unique_ptr<uint8_t[]> storage;
  Bytes input;
  uint32_t rowOffset = kGuardBytes;
  uint32_t rowBytes;
  uint32_t inputStart;

  RowBench(uint32_t rowLength, const Bytes& in)
      : storage(new uint8_t[size_t{kGuardBytes} + rowLength + kGuardBytes + in.size()]),
        input(in),
        rowBytes(rowLength),
        inputStart(kGuardBytes + rowLength + kGuardBytes) {
    std::fill(storage.get(), storage.get() + inputStart, kGuardFill);
    std::copy(in.begin(), in.end(), storage.get() + inputStart);
  }
  uint8_t* data() { return storage.get(); }
  Bytes Row() const { return {storage.get() + rowOffset, storage.get() + rowOffset + rowBytes}; }
  // Nothing written outside the row: the guards keep their fill and the input its bytes.
  bool GuardsIntact() const {
    for (uint32_t i = 0; i < inputStart; ++i) {
      bool inRow = i >= rowOffset && i < rowOffset + rowBytes;
      if (!inRow && storage[i] != kGuardFill) return false;
    }
    return std::equal(input.begin(), input.end(), storage.get() + inputStart);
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

    uint32_t result = DecodePackBitsRow(bench.data(), inputOffset, bench.rowOffset, available, c.rowLength);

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
  ASSERT_EQ(DecodePackBitsRow(bench.data(), inputOffset, bench.rowOffset, available, 5), 5u);
  EXPECT_EQ(bench.Row(), (Bytes{0x0A, 0x0B, 0x0C, 0x0C, 0x0C}));
  EXPECT_EQ(inputOffset, bench.inputStart + 5);  // the 0x80 after the row belongs to the next one
  available -= 5;
  ASSERT_EQ(DecodePackBitsRow(bench.data(), inputOffset, bench.rowOffset, available, 5), 5u);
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
    EXPECT_EQ(DecodePackBitsRow(bench.data(), inputOffset, bench.rowOffset, static_cast<uint32_t>(cut), rowLength),
              0u);
    EXPECT_EQ(inputOffset, bench.inputStart);
    EXPECT_TRUE(bench.GuardsIntact());
  }
  RowBench bench(rowLength, full);
  uint32_t inputOffset = bench.inputStart;
  EXPECT_EQ(
      DecodePackBitsRow(bench.data(), inputOffset, bench.rowOffset, static_cast<uint32_t>(full.size()), rowLength),
      rowLength);
}

// A row built run by run: its coded bytes and the bytes it decodes to.
struct CodedRow {
  Bytes coded;
  Bytes row;

  CodedRow& Literal(uint32_t n, uint32_t salt = 0) {  // 1 to 128 bytes
    coded.push_back(static_cast<uint8_t>(n - 1));
    for (uint32_t i = 0; i < n; ++i) {
      const auto value = static_cast<uint8_t>((row.size() + i) * 7 + salt * 13 + 5);
      coded.push_back(value);
      row.push_back(value);
    }
    return *this;
  }
  CodedRow& Repeat(uint32_t n, uint8_t value) {  // 2 to 128 bytes
    coded.push_back(static_cast<uint8_t>(257 - n));
    coded.push_back(value);
    row.insert(row.end(), n, value);
    return *this;
  }
  CodedRow& NoOp() {
    coded.push_back(0x80);
    return *this;
  }
  // n bytes in runs of up to 128, literal and repeated by turns.
  CodedRow& Filler(uint32_t n) {
    for (bool literal = true; n > 0; literal = !literal) {
      const uint32_t run = std::min(n, literal ? 128u : 40u);
      if (run < 2) literal = true;  // a repeated run needs two bytes
      literal ? Literal(run, n) : Repeat(run, static_cast<uint8_t>(n));
      n -= run;
    }
    return *this;
  }
};

// The lengths around the decoder's block and step sizes, and the shortest and longest runs.
constexpr uint32_t kRunLengths[] = {1, 2, 3, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128};

TEST(PackBitsRow, EveryRunLengthAtTheStartMiddleAndEndOfTheRow) {
  // Each run between lead bytes and trail bytes, so that it falls in the bulk of the row, near its end or at
  // its very end, and its input near or at the end of what is available.
  for (bool literal : {true, false}) {
    for (uint32_t length : kRunLengths) {
      if (!literal && length < 2) continue;
      for (uint32_t lead : {0u, 1u, 17u, 100u, 128u, 200u}) {
        for (uint32_t trail : {0u, 1u, 31u, 32u, 33u, 128u, 129u}) {
          SCOPED_TRACE(testing::Message()
                       << (literal ? "literal " : "repeat ") << length << " after " << lead << ", before " << trail);
          CodedRow row;
          row.Filler(lead);
          literal ? row.Literal(length, 9) : row.Repeat(length, 0x3C);
          row.Filler(trail);
          const auto rowLength = static_cast<uint32_t>(row.row.size());
          const auto coded = static_cast<uint32_t>(row.coded.size());
          // The row's input ends at the end of the block, then with more input after it.
          for (const Bytes& input : {row.coded, Concat(row.coded, {0x00, 0x11, 0x22})}) {
            RowBench bench(rowLength, input);
            uint32_t inputOffset = bench.inputStart;
            ASSERT_EQ(DecodePackBitsRow(bench.data(), inputOffset, bench.rowOffset,
                                        static_cast<uint32_t>(input.size()), rowLength),
                      rowLength);
            EXPECT_EQ(inputOffset, bench.inputStart + coded);
            EXPECT_EQ(bench.Row(), row.row);
            EXPECT_TRUE(bench.GuardsIntact());
          }
        }
      }
    }
  }
}

TEST(PackBitsRow, EveryCutOfALongRowAsksForMoreInput) {
  // A row long enough that most of it is decoded with room to spare, cut at every byte: 0 and the input
  // offset kept, nothing read past the cut (it is the end of the block) and nothing written outside the row.
  CodedRow row;
  row.Literal(128).Repeat(128, 0x01).NoOp().Literal(33).Repeat(2, 0x02).Literal(1).Literal(128).NoOp().NoOp();
  row.Repeat(17, 0x03).Literal(127).Literal(16).Repeat(33, 0x04).Literal(32).Repeat(3, 0x05).Literal(128);
  const auto rowLength = static_cast<uint32_t>(row.row.size());
  const auto coded = static_cast<uint32_t>(row.coded.size());
  for (uint32_t cut = 0; cut < coded; ++cut) {
    SCOPED_TRACE(cut);
    RowBench bench(rowLength, {row.coded.begin(), row.coded.begin() + cut});
    uint32_t inputOffset = bench.inputStart;
    EXPECT_EQ(DecodePackBitsRow(bench.data(), inputOffset, bench.rowOffset, cut, rowLength), 0u);
    EXPECT_EQ(inputOffset, bench.inputStart);
    EXPECT_TRUE(bench.GuardsIntact());
  }
  RowBench bench(rowLength, row.coded);
  uint32_t inputOffset = bench.inputStart;
  ASSERT_EQ(DecodePackBitsRow(bench.data(), inputOffset, bench.rowOffset, coded, rowLength), rowLength);
  EXPECT_EQ(bench.Row(), row.row);
  EXPECT_EQ(inputOffset, bench.inputStart + coded);
}

TEST(PackBitsRow, LastRunPastTheEndOfALongRow) {
  // After 300 bytes decoded, the last run is one byte too long for the row: invalid; a literal run that is
  // also longer than the input left asks for input instead.
  for (uint32_t length : kRunLengths) {
    if (length < 2) continue;
    for (bool literal : {true, false}) {
      SCOPED_TRACE(testing::Message() << (literal ? "literal " : "repeat ") << length);
      CodedRow row;
      row.Filler(300);
      literal ? row.Literal(length) : row.Repeat(length, 0x77);
      const auto rowLength = static_cast<uint32_t>(row.row.size()) - 1;
      RowBench bench(rowLength, Concat(row.coded, Bytes(200, 0x00)));  // input to spare: the row decides
      uint32_t inputOffset = bench.inputStart;
      EXPECT_EQ(DecodePackBitsRow(bench.data(), inputOffset, bench.rowOffset,
                                  static_cast<uint32_t>(bench.input.size()), rowLength),
                kRowInvalid);
      EXPECT_EQ(inputOffset, bench.inputStart);
      EXPECT_TRUE(bench.GuardsIntact());
      if (literal) {
        RowBench cut(rowLength, {row.coded.begin(), row.coded.end() - 1});  // the literal's last byte missing
        inputOffset = cut.inputStart;
        EXPECT_EQ(DecodePackBitsRow(cut.data(), inputOffset, cut.rowOffset, static_cast<uint32_t>(cut.input.size()),
                                    rowLength),
                  0u);
        EXPECT_EQ(inputOffset, cut.inputStart);
        EXPECT_TRUE(cut.GuardsIntact());
      }
    }
  }
}

// The decoding rules one byte at a time: the oracle for rows of any content.
struct RulesResult {
  uint32_t result = 0;
  uint32_t consumed = 0;
  Bytes row;
};
RulesResult DecodeByTheRules(const Bytes& input, uint32_t available, uint32_t rowLength) {
  RulesResult out;
  uint32_t pos = 0;
  uint32_t left = available;
  while (out.row.size() < rowLength) {
    const uint32_t remaining = rowLength - static_cast<uint32_t>(out.row.size());
    if (left < 2) return {};
    const auto n = static_cast<int8_t>(input[pos++]);
    --left;
    if (n >= 0) {
      const uint32_t k = static_cast<uint32_t>(n) + 1;
      if (k > left) return {};
      if (k > remaining) return {kRowInvalid, 0, {}};
      out.row.insert(out.row.end(), input.begin() + pos, input.begin() + pos + k);
      pos += k;
      left -= k;
    } else if (n != -128) {
      const uint32_t k = static_cast<uint32_t>(1 - n);
      if (k > remaining) return {kRowInvalid, 0, {}};
      out.row.insert(out.row.end(), k, input[pos++]);
      --left;
    }
  }
  out.result = rowLength;
  out.consumed = pos;
  return out;
}

TEST(PackBitsRow, AgreesWithTheRulesOnRandomRows) {
  // Random runs of every kind and length (no-ops included) for rows of 1 to 700 bytes, the input cut
  // anywhere or not at all, the last run often too long for the row.
  uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&state](uint32_t bound) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<uint32_t>((state >> 33) % bound);
  };
  uint32_t complete = 0, invalid = 0, short_ = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    SCOPED_TRACE(trial);
    const uint32_t rowLength = 1 + next(700);
    Bytes input;
    const bool fitTheRow = next(3) != 0;  // otherwise the last run is usually too long for the row
    for (uint32_t produced = 0; produced < rowLength;) {
      const uint32_t pick = next(10);
      const uint32_t remaining = rowLength - produced;
      if (pick == 0) {
        input.push_back(0x80);
      } else if (pick < 5 || (fitTheRow && remaining < 2)) {
        uint32_t k = 1 + (next(2) ? next(128) : next(20));
        if (fitTheRow) k = std::min(k, remaining);
        input.push_back(static_cast<uint8_t>(k - 1));
        for (uint32_t i = 0; i < k; ++i) input.push_back(static_cast<uint8_t>(next(256)));
        produced += k;
      } else {
        uint32_t k = 2 + (next(2) ? next(127) : next(10));
        if (fitTheRow) k = std::min(k, remaining);
        input.push_back(static_cast<uint8_t>(257 - k));
        input.push_back(static_cast<uint8_t>(next(256)));
        produced += k;
      }
    }
    for (uint32_t extra = next(4) == 0 ? next(200) : 0; extra > 0; --extra) {
      input.push_back(static_cast<uint8_t>(next(256)));  // the next row's bytes
    }
    const auto size = static_cast<uint32_t>(input.size());
    const uint32_t available = next(3) == 0 ? next(size + 1) : size;
    input.resize(available);  // the block ends where the input does
    const RulesResult expected = DecodeByTheRules(input, available, rowLength);
    RowBench bench(rowLength, input);
    uint32_t inputOffset = bench.inputStart;
    ASSERT_EQ(DecodePackBitsRow(bench.data(), inputOffset, bench.rowOffset, available, rowLength), expected.result);
    ASSERT_TRUE(bench.GuardsIntact());
    if (expected.result == rowLength) {
      ++complete;
      ASSERT_EQ(inputOffset, bench.inputStart + expected.consumed);
      ASSERT_EQ(bench.Row(), expected.row);
    } else {
      ++(expected.result == 0 ? short_ : invalid);
      ASSERT_EQ(inputOffset, bench.inputStart);
    }
  }
  // Every outcome is well represented.
  EXPECT_GT(complete, 400u);
  EXPECT_GT(invalid, 400u);
  EXPECT_GT(short_, 400u);
}

}  // namespace
}  // namespace mora
