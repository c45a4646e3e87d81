// The Modified Huffman row decoder and its code trees: worked rows, the row decoder's contract (results,
// input offset, nothing touched outside the row or past the input), every code of both trees, and libtiff's
// compression 2 as the oracle.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "decode/fax_trees.h"
#include "decode/row_decoder.h"
#include "tests/support/fax_encoder.h"
#include "tests/support/temp_file.h"

namespace mora {
namespace {

using test::FaxBitWriter;
using test::FaxCodeBits;
using test::FaxRowOfRuns;
using test::FaxRunCode;

constexpr uint32_t kGuardBytes = 16;
constexpr uint8_t kGuardFill = 0xA5;

std::vector<uint8_t> BytesOfBits(const std::string& bits) {
  FaxBitWriter writer;
  writer.PutBits(bits);
  writer.AlignToByte();
  return writer.bytes;
}

// One work block as the driver lays it out: guard, the output row, guard, then the input at the very end of
// the allocation, so that AddressSanitizer reports a read past it.
struct RowBench {
  std::vector<uint8_t> block;
  uint32_t rowOffset = kGuardBytes;
  uint32_t rowBytes;
  uint32_t inputStart;

  RowBench(uint32_t rowLength, const std::vector<uint8_t>& input)
      : rowBytes((rowLength + 7) / 8), inputStart(kGuardBytes + rowBytes + kGuardBytes) {
    block.assign(inputStart, kGuardFill);
    block.insert(block.end(), input.begin(), input.end());
  }
  std::vector<uint8_t> Row() const { return {block.begin() + rowOffset, block.begin() + rowOffset + rowBytes}; }
  bool GuardsIntact() const {
    for (uint32_t i = 0; i < inputStart; ++i) {
      bool inRow = i >= rowOffset && i < rowOffset + rowBytes;
      if (!inRow && block[i] != kGuardFill) return false;
    }
    return true;
  }
};

struct FaxCase {
  const char* name;
  uint32_t rowLength;
  std::string bits;            // the input, padded with 0 bits to a whole byte
  uint32_t withheld;           // bytes at the end of the input that are present but not available
  uint32_t result;             // rowLength, 0, kRowInvalid or kRowOverrun
  uint32_t consumed;           // input bytes the row used, when it is complete
  std::vector<uint32_t> runs;  // the complete row, as runs white first
};

// Codes used below: white 0 = 00110101, 2 = 0111, 3 = 1000, 5 = 1100, 8 = 10011, 9 = 10100, make-up 128 =
// 10010, 1792 = 00000001000, 2560 = 000000011111; black 3 = 10, 6 = 0010, 7 = 00011, 10 = 0000100, 12 =
// 0000111, 16 = 0000010111, make-up 64 = 0000001111; EOL = 000000000001.
const FaxCase kFaxCases[] = {
    {"available 0 leaves the row untouched", 8, "10011", 1, 0, 0, {}},
    {"one white run over the row", 8, "10011", 0, 8, 1, {8}},
    {"white 0 then one black run: bits past the row stay 0", 12, "00110101 0000111", 0, 12, 2, {0, 12}},
    {"last code ends in the last available byte", 8, "0111 0010", 0, 8, 1, {2, 6}},
    {"last code needs one more byte than available", 12, "00110101 0000111", 1, 0, 0, {}},
    // Black 8 = 000101 is cut after 0001; read on with 0 bits it would be 000100, black 9, past the row.
    {"a code cut by the input's end is not completed with 0 bits", 13, "1100 0001 01", 1, 0, 0, {}},
    {"the same code whole", 13, "1100 0001 01", 0, 13, 2, {5, 8}},
    {"EOL as the first code gives a white row", 16, "000000000001 1111", 0, 16, 2, {16}},
    {"EOL in a black run makes the rest black", 16, "1000 000000000001", 0, 16, 2, {3, 13}},
    {"twelve zeros in a white run are invalid", 16, "000000000000", 0, kRowInvalid, 0, {}},
    {"twelve zeros in a black run end the line", 8, "0111 000000000000", 0, 8, 2, {2, 6}},
    {"eight zeros then 1 is invalid", 16, "000000001", 0, kRowInvalid, 0, {}},
    {"nine zeros then 1 is invalid", 16, "0000000001", 0, kRowInvalid, 0, {}},
    {"ten zeros then 1 is invalid in black too", 16, "1000 00000000001", 0, kRowInvalid, 0, {}},
    {"black run inside one byte", 8, "0111 10 1000", 0, 8, 2, {2, 3, 3}},
    {"black run from mid-byte to mid-byte", 24, "1100 0000100 10100", 0, 24, 2, {5, 10, 9}},
    {"black run ending on a byte boundary", 24, "10011 0000010111", 0, 24, 2, {8, 16}},
    {"white 2560 then 1792 then 5", 4357, "000000011111 00000001000 1100", 0, 4357, 4, {4357}},
    {"black 2560 + 2560 + 64 + 16",
     5200,
     "00110101 000000011111 000000011111 0000001111 0000010111",
     0,
     5200,
     7,
     {0, 5200}},
    {"a make-up code alone overruns", 100, "10010", 0, kRowOverrun, 0, {}},
    {"make-up codes fill the row, terminating 0 ends it", 128, "10010 00110101", 0, 128, 2, {128}},
    {"make-up codes fill the row, terminating 1 overruns", 128, "10010 000111", 0, kRowOverrun, 0, {}},
    {"terminating white run past the row", 5, "1110", 0, kRowOverrun, 0, {}},
    {"terminating black run past the row", 8, "0111 00011", 0, kRowOverrun, 0, {}},
    {"unread bits of the last byte are dropped", 8, "10011 111", 0, 8, 1, {8}},
};

TEST(FaxRow, WorkedRows) {
  for (const FaxCase& c : kFaxCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> input = BytesOfBits(c.bits);
    RowBench bench(c.rowLength, input);
    const uint32_t available = static_cast<uint32_t>(input.size()) - c.withheld;
    uint32_t inputOffset = bench.inputStart;

    uint32_t result = DecodeFaxRow(bench.block.data(), inputOffset, bench.rowOffset, available, c.rowLength);

    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(bench.GuardsIntact());
    if (c.result == c.rowLength) {
      EXPECT_EQ(inputOffset, bench.inputStart + c.consumed);
      EXPECT_EQ(bench.Row(), FaxRowOfRuns(c.runs, c.rowLength));
    } else {
      EXPECT_EQ(inputOffset, bench.inputStart);
    }
    if (available == 0) {
      EXPECT_EQ(bench.Row(), std::vector<uint8_t>(bench.rowBytes, kGuardFill));
    }
  }
}

TEST(FaxRow, SecondRowStartsOnTheNextByte) {
  // Row one ends inside its second byte; the 1 bits after its last code must not be read as row two's.
  test::FaxRowOptions ones;
  ones.padWithOnes = true;
  std::vector<uint8_t> input = test::EncodeFaxRow({3, 5, 4}, ones);
  std::vector<uint8_t> second = test::EncodeFaxRow({0, 2, 10}, ones);
  input.insert(input.end(), second.begin(), second.end());

  RowBench bench(12, input);
  uint32_t inputOffset = bench.inputStart;
  const uint32_t available = static_cast<uint32_t>(input.size());
  ASSERT_EQ(DecodeFaxRow(bench.block.data(), inputOffset, bench.rowOffset, available, 12), 12u);
  EXPECT_EQ(bench.Row(), FaxRowOfRuns({3, 5, 4}, 12));
  uint32_t used = inputOffset - bench.inputStart;
  ASSERT_LT(used, available);
  ASSERT_EQ(DecodeFaxRow(bench.block.data(), inputOffset, bench.rowOffset, available - used, 12), 12u);
  EXPECT_EQ(bench.Row(), FaxRowOfRuns({0, 2, 10}, 12));
  EXPECT_EQ(inputOffset, bench.inputStart + available);
  EXPECT_TRUE(bench.GuardsIntact());
}

TEST(FaxRow, RepeatedCallAfterShortInputRewritesTheRow) {
  // A call that ran out of input may have drawn part of the row; the next call clears it and starts over.
  std::vector<uint8_t> input = test::EncodeFaxRow({0, 20, 20});
  RowBench bench(40, input);
  uint32_t inputOffset = bench.inputStart;
  ASSERT_EQ(DecodeFaxRow(bench.block.data(), inputOffset, bench.rowOffset, 2, 40), 0u);
  ASSERT_EQ(inputOffset, bench.inputStart);
  ASSERT_EQ(DecodeFaxRow(bench.block.data(), inputOffset, bench.rowOffset, static_cast<uint32_t>(input.size()), 40),
            40u);
  EXPECT_EQ(bench.Row(), FaxRowOfRuns({0, 20, 20}, 40));
}

// Rows of many runs at widths around the 64-pixel words the decoder builds the row in: runs that end on every
// bit of a word, runs that fill words, end of line as the last code, and a row area left full of old bytes.
TEST(FaxRow, RandomRowsAtWordEdges) {
  std::mt19937 random(20240611);
  const uint32_t widths[] = {1, 7, 8, 9, 63, 64, 65, 127, 128, 129, 191, 192, 640, 1000, 5003};
  for (uint32_t width : widths) {
    for (int trial = 0; trial < 40; ++trial) {
      SCOPED_TRACE(testing::Message() << "width " << width << " trial " << trial);
      // Short runs most of the time, now and then one of up to a few words, or one over the rest of the row.
      std::vector<uint32_t> runs;
      uint32_t left = width;
      while (left > 0) {
        uint32_t pick = random() % 16;
        uint32_t run = pick < 10 ? random() % 9 : pick < 15 ? random() % 200 : left;
        if (runs.empty() && trial % 4 == 0) run = 0;  // a row that starts black
        run = std::min(run, left);
        runs.push_back(run);
        left -= run;
      }
      test::FaxRowOptions options;
      options.lastRunAsEndOfLine = trial % 5 == 1;
      options.padWithOnes = trial % 3 == 0;
      options.largestMakeUp = trial % 2 == 0 ? 1728 : 2560;
      std::vector<uint8_t> input = test::EncodeFaxRow(runs, options);

      RowBench bench(width, input);
      uint32_t inputOffset = bench.inputStart;
      ASSERT_EQ(
          DecodeFaxRow(bench.block.data(), inputOffset, bench.rowOffset, static_cast<uint32_t>(input.size()), width),
          width);
      EXPECT_EQ(inputOffset, bench.inputStart + input.size());
      EXPECT_EQ(bench.Row(), FaxRowOfRuns(runs, width));
      EXPECT_TRUE(bench.GuardsIntact());

      // Cut short anywhere, the same row asks for more input, whatever the missing bits would have been.
      if (trial % 8 == 0) {
        for (size_t cut = 1; cut < input.size(); ++cut) {
          RowBench shortBench(width, {input.begin(), input.begin() + cut});
          uint32_t shortOffset = shortBench.inputStart;
          EXPECT_EQ(DecodeFaxRow(shortBench.block.data(), shortOffset, shortBench.rowOffset,
                                 static_cast<uint32_t>(cut), width),
                    0u)
              << "cut " << cut;
          EXPECT_EQ(shortOffset, shortBench.inputStart);
          EXPECT_TRUE(shortBench.GuardsIntact());
        }
      }
    }
  }
}

TEST(FaxRow, EveryTruncationAsksForMoreInput) {
  // A row cut short anywhere gives 0 and keeps the input offset, and never reads past what it was given.
  std::vector<uint32_t> runs = {70, 1, 2623, 13, 63, 2700};
  uint32_t width = 0;
  for (uint32_t r : runs) width += r;
  std::vector<uint8_t> full = test::EncodeFaxRow(runs);
  for (size_t cut = 1; cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    RowBench bench(width, {full.begin(), full.begin() + cut});
    uint32_t inputOffset = bench.inputStart;
    EXPECT_EQ(DecodeFaxRow(bench.block.data(), inputOffset, bench.rowOffset, static_cast<uint32_t>(cut), width), 0u);
    EXPECT_EQ(inputOffset, bench.inputStart);
    EXPECT_TRUE(bench.GuardsIntact());
  }
}

// Walks the tree from the root along bits; the leaf's value, and the number of bits taken.
struct Walk {
  bool reachedLeaf;
  uint32_t bitsTaken;
  int32_t value;
};
Walk WalkTree(const std::array<CodeTreeNode, kRunTreeNodes>& tree, uint32_t bits, uint32_t bitCount) {
  uint32_t node = 0;
  for (uint32_t i = 0; i < bitCount; ++i) {
    bool one = ((bits >> (bitCount - 1 - i)) & 1u) != 0;
    node = one ? tree[node].oneChild : node + 1;
    if (node >= kRunTreeNodes) return {false, i + 1, 0};
    if (tree[node].isLeaf != 0) return {true, i + 1, tree[node].runValue};
  }
  return {false, bitCount, 0};
}

// Every leaf of the tree with the bits that lead to it.
void CollectLeaves(const std::array<CodeTreeNode, kRunTreeNodes>& tree, uint32_t node, const std::string& path,
                   std::map<std::string, int32_t>& leaves) {
  ASSERT_LT(node, kRunTreeNodes);
  if (tree[node].isLeaf != 0) {
    leaves[path] = tree[node].runValue;
    return;
  }
  ASSERT_LT(node + 1, kRunTreeNodes);
  CollectLeaves(tree, node + 1, path + "0", leaves);
  CollectLeaves(tree, tree[node].oneChild, path + "1", leaves);
}

TEST(FaxTrees, EveryBitSequenceReachesTheRightLeaf) {
  struct Colour {
    const char* name;
    const std::array<CodeTreeNode, kRunTreeNodes>& tree;
    bool black;
    uint32_t depth;
  };
  const Colour colours[] = {{"white", g_whiteRunTree, false, kWhiteTreeDepth},
                            {"black", g_blackRunTree, true, kBlackTreeDepth}};
  for (const Colour& colour : colours) {
    SCOPED_TRACE(colour.name);
    EXPECT_EQ(colour.tree[0].isLeaf, 0u);

    // Every sequence of 13 bits ends at a leaf within the tree's depth.
    for (uint32_t bits = 0; bits < (1u << 13); ++bits) {
      Walk walk = WalkTree(colour.tree, bits, 13);
      ASSERT_TRUE(walk.reachedLeaf) << "bits " << bits;
      ASSERT_LE(walk.bitsTaken, colour.depth) << "bits " << bits;
    }

    // The leaves are exactly the T.4 codes of the colour (as the test encoder sends them) and the runs of
    // zeros.
    std::map<std::string, int32_t> expected;
    for (uint32_t run = 0; run < 64; ++run) expected[FaxCodeBits(FaxRunCode(colour.black, run))] = int32_t(run);
    for (uint32_t run = 64; run <= 2560; run += 64) {
      expected[FaxCodeBits(FaxRunCode(colour.black, run))] = int32_t(run);
    }
    expected["000000001"] = kCodeInvalid;
    expected["0000000001"] = kCodeInvalid;
    expected["00000000001"] = kCodeInvalid;
    expected["000000000000"] = colour.black ? kCodeEndOfLine : kCodeInvalid;
    expected["000000000001"] = kCodeEndOfLine;

    std::map<std::string, int32_t> leaves;
    CollectLeaves(colour.tree, 0, "", leaves);
    EXPECT_EQ(leaves, expected);
  }
}

// libtiff as the oracle: it writes the coverage image with compression 2; its raw strip must be byte for byte
// what the test encoder makes, and DecodeFaxRow must turn that strip into libtiff's decoded rows.
TEST(FaxRow, MatchesLibtiffCompression2) {
  test::FaxImage image = test::MakeRunCoverageImage();
  ASSERT_GT(image.width, 2560u);

  test::TempFile file({});
  TIFF* out = TIFFOpen(file.c_str(), "w");
  ASSERT_NE(out, nullptr);
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_CCITTRLE);
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, image.height);
  for (uint32_t r = 0; r < image.height; ++r) {
    ASSERT_EQ(TIFFWriteScanline(out, &image.rows[size_t{r} * image.rowBytes], r, 0), 1);
  }
  TIFFClose(out);

  TIFF* in = TIFFOpen(file.c_str(), "r");
  ASSERT_NE(in, nullptr);
  tmsize_t rawSize = static_cast<tmsize_t>(TIFFRawStripSize(in, 0));
  std::vector<uint8_t> raw(static_cast<size_t>(rawSize));
  ASSERT_EQ(TIFFReadRawStrip(in, 0, raw.data(), rawSize), rawSize);
  std::vector<uint8_t> decoded(static_cast<size_t>(TIFFStripSize(in)));
  ASSERT_GT(TIFFReadEncodedStrip(in, 0, decoded.data(), static_cast<tmsize_t>(decoded.size())), 0);
  TIFFClose(in);

  ASSERT_EQ(decoded, image.rows) << "libtiff does not read back what it wrote";
  EXPECT_EQ(raw, test::EncodeFaxRows(image.rows.data(), image.height, image.width, image.rowBytes));

  // Decode libtiff's bytes row by row, as the driver does from one window.
  std::vector<uint8_t> block(image.rowBytes + raw.size());
  std::copy(raw.begin(), raw.end(), block.begin() + image.rowBytes);
  uint32_t inputOffset = image.rowBytes;
  for (uint32_t r = 0; r < image.height; ++r) {
    SCOPED_TRACE(r);
    uint32_t available = static_cast<uint32_t>(block.size()) - inputOffset;
    ASSERT_EQ(DecodeFaxRow(block.data(), inputOffset, 0, available, image.width), image.width);
    ASSERT_TRUE(
        std::equal(block.begin(), block.begin() + image.rowBytes, decoded.begin() + size_t{r} * image.rowBytes));
  }
  EXPECT_EQ(inputOffset, block.size());
}

TEST(FaxEncoder, CoverageImageNeedsEveryCode) {
  // The oracle test above proves the codes only for the runs the image holds: check that it holds them all.
  test::FaxImage image = test::MakeRunCoverageImage();
  std::map<std::pair<bool, uint32_t>, int> used;
  bool startsBlack = false, byteAlignedBlackEnd = false;
  for (uint32_t r = 0; r < image.height; ++r) {
    std::vector<uint32_t> runs = test::FaxRunsOfRow(&image.rows[size_t{r} * image.rowBytes], image.width);
    startsBlack |= runs[0] == 0;
    uint32_t x = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
      bool black = i % 2 == 1;
      uint32_t run = runs[i];
      x += run;
      if (black && x % 8 == 0 && x < image.width) byteAlignedBlackEnd = true;
      while (run >= 2624) {
        ++used[{black, 2560}];
        run -= 2560;
      }
      if (run >= 64) ++used[{black, run & ~63u}];
      ++used[{black, run & 63u}];
    }
  }
  for (bool black : {false, true}) {
    for (uint32_t run = 0; run < 64; ++run) EXPECT_TRUE(used.count({black, run})) << black << " " << run;
    for (uint32_t run = 64; run <= 2560; run += 64) EXPECT_TRUE(used.count({black, run})) << black << " " << run;
  }
  EXPECT_TRUE(startsBlack);
  EXPECT_TRUE(byteAlignedBlackEnd);
}

}  // namespace
}  // namespace mora
