// The lookup tables against the decoding trees: every sequence of kFaxLookupBits bits (and with it every
// shorter one, as the prefix of those that continue it) reaches the same leaf after the same number of bits.
#include "decode/fax_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "decode/fax_trees.h"

namespace mora {
namespace {

struct Leaf {
  int32_t value;
  uint32_t bits;
};

// The bit-at-a-time walk along the top bits of a kFaxLookupBits-bit sequence; bits 0 when no leaf is reached.
Leaf WalkTree(const CodeTreeNode* tree, uint32_t sequence) {
  uint32_t node = 0;
  for (uint32_t depth = 1; depth <= kFaxLookupBits; ++depth) {
    node = ((sequence >> (kFaxLookupBits - depth)) & 1u) != 0 ? tree[node].oneChild : node + 1;
    if (tree[node].isLeaf != 0) return Leaf{tree[node].runValue, depth};
  }
  return Leaf{0, 0};
}

struct Case {
  const char* colour;
  const CodeTreeNode* tree;
  const FaxCodeTable* table;
  uint32_t deepestLeaf;
};

const Case kCases[] = {
    {"white", g_whiteRunTree.data(), &g_whiteRunTable, kWhiteTreeDepth},
    {"black", g_blackRunTree.data(), &g_blackRunTable, kBlackTreeDepth},
};

TEST(FaxCodeTable, SameLeafAsTheTreeForEveryBitSequence) {
  for (const Case& c : kCases) {
    uint32_t deepest = 0;
    for (uint32_t sequence = 0; sequence < (1u << kFaxLookupBits); ++sequence) {
      const Leaf walked = WalkTree(c.tree, sequence);
      ASSERT_NE(walked.bits, 0u) << c.colour << " tree: no leaf for sequence " << sequence;
      const FaxTableEntry looked = LookUpFaxCode(*c.table, sequence);
      ASSERT_EQ(looked.runValue, walked.value) << c.colour << " sequence " << sequence;
      ASSERT_EQ(looked.bits, walked.bits) << c.colour << " sequence " << sequence;
      deepest = std::max(deepest, walked.bits);
    }
    EXPECT_EQ(deepest, c.deepestLeaf) << c.colour;
  }
}

// The fast tables: an entry names exactly the terminating or make-up code that the walk reaches within the
// entry's bits, and every other sequence (end of line, invalid and longer codes) is slow.
template <size_t N>
void ExpectFastTableFollowsTheTree(const char* colour, const CodeTreeNode* tree,
                                   const std::array<FaxFastEntry, N>& table, uint32_t fastBits,
                                   int32_t largestMakeUp) {
  ASSERT_EQ(N, size_t{1} << fastBits);
  std::map<int32_t, uint32_t> seen;  // run: code length
  for (uint32_t sequence = 0; sequence < (1u << kFaxLookupBits); ++sequence) {
    const Leaf walked = WalkTree(tree, sequence);
    const FaxFastEntry entry = table[sequence >> (kFaxLookupBits - fastBits)];
    if (walked.bits <= fastBits && walked.value >= 0) {
      const int32_t run = entry.leaf < kFaxFirstMakeUpLeaf ? entry.leaf : int32_t(FaxMakeUpRun(entry.leaf));
      ASSERT_NE(entry.leaf, kFaxSlowLeaf) << colour << " sequence " << sequence;
      ASSERT_EQ(run, walked.value) << colour << " sequence " << sequence;
      ASSERT_EQ(entry.bits, walked.bits) << colour << " sequence " << sequence;
      seen[run] = walked.bits;
    } else {
      ASSERT_EQ(entry.leaf, kFaxSlowLeaf) << colour << " sequence " << sequence;
    }
  }
  // The decoder relies on these tables for speed only, but they are sized to hold every terminating code and
  // the make-up codes up to largestMakeUp.
  for (int32_t run = 0; run < 64; ++run) EXPECT_TRUE(seen.count(run)) << colour << " terminating code " << run;
  for (int32_t run = 64; run <= largestMakeUp; run += 64) {
    EXPECT_TRUE(seen.count(run)) << colour << " make-up code " << run;
  }
}

TEST(FaxFastTable, SameCodeAsTheTreeForEveryBitSequence) {
  ExpectFastTableFollowsTheTree("white", g_whiteRunTree.data(), g_whiteFastTable, kFaxWhiteFastBits, 1728);
  ExpectFastTableFollowsTheTree("black", g_blackRunTree.data(), g_blackFastTable, kFaxBlackFastBits, 448);
}

// Leaves that the row decoder tells apart by value, at the lengths T.4 gives their codes.
TEST(FaxCodeTable, KnownCodes) {
  struct Code {
    const FaxCodeTable* table;
    uint32_t bits;
    uint32_t length;
    int32_t value;
  };
  const Code kCodes[] = {
      {&g_whiteRunTable, 0b00110101, 8, 0},
      {&g_whiteRunTable, 0b0111, 4, 2},
      {&g_whiteRunTable, 0b010011011, 9, 1728},
      {&g_whiteRunTable, 0b000000011111, 12, 2560},
      {&g_whiteRunTable, 0b000000000000, 12, kCodeInvalid},
      {&g_whiteRunTable, 0b000000000001, 12, kCodeEndOfLine},
      {&g_blackRunTable, 0b11, 2, 2},
      {&g_blackRunTable, 0b0000110111, 10, 0},
      {&g_blackRunTable, 0b0000001100101, 13, 1728},
      {&g_blackRunTable, 0b000000000000, 12, kCodeEndOfLine},
      {&g_blackRunTable, 0b000000001, 9, kCodeInvalid},
  };
  for (const Code& code : kCodes) {
    const FaxTableEntry entry = LookUpFaxCode(*code.table, code.bits << (kFaxLookupBits - code.length));
    EXPECT_EQ(entry.runValue, code.value) << "code of " << code.length << " bits";
    EXPECT_EQ(entry.bits, code.length) << "code of value " << code.value;
  }
}

}  // namespace
}  // namespace mora
