// The two-dimensional mode table against its code tree: every 7-bit sequence reaches the same mode after the
// same number of bits, and the codes are those of T.4 Table 4.
#include "decode/ccitt_modes.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <string>
#include <tuple>

namespace mora {
namespace {

void CollectLeaves(uint32_t node, const std::string& path, std::map<std::string, FaxModeEntry>& leaves) {
  ASSERT_LT(node, kModeTreeNodes);
  if (g_modeTree[node].isLeaf != 0) {
    leaves[path] = g_modeTree[node].leaf;
    return;
  }
  CollectLeaves(node + 1, path + "0", leaves);
  CollectLeaves(g_modeTree[node].oneChild, path + "1", leaves);
}

TEST(FaxModeTable, SameLeafAsTheTreeForEveryBitSequence) {
  for (uint32_t sequence = 0; sequence < (1u << kModeLookupBits); ++sequence) {
    uint32_t node = 0;
    uint32_t depth = 0;
    while (g_modeTree[node].isLeaf == 0) {
      ASSERT_LT(depth, kModeLookupBits) << "no leaf for sequence " << sequence;
      ++depth;
      node = ((sequence >> (kModeLookupBits - depth)) & 1u) != 0 ? g_modeTree[node].oneChild : node + 1;
      ASSERT_LT(node, kModeTreeNodes);
    }
    const FaxModeEntry looked = g_modeTable[sequence];
    EXPECT_EQ(looked.mode, g_modeTree[node].leaf.mode) << sequence;
    EXPECT_EQ(looked.delta, g_modeTree[node].leaf.delta) << sequence;
    EXPECT_EQ(looked.bits, depth) << sequence;
  }
}

TEST(FaxModeTree, LeavesAreTheModeCodes) {
  std::map<std::string, FaxModeEntry> leaves;
  CollectLeaves(0, "", leaves);
  struct Expected {
    const char* bits;
    FaxMode mode;
    int delta;
  };
  const Expected kCodes[] = {
      {"1", FaxMode::Vertical, 0},        {"011", FaxMode::Vertical, 1},  {"000011", FaxMode::Vertical, 2},
      {"0000011", FaxMode::Vertical, 3},  {"010", FaxMode::Vertical, -1}, {"000010", FaxMode::Vertical, -2},
      {"0000010", FaxMode::Vertical, -3}, {"0001", FaxMode::Pass, 0},     {"001", FaxMode::Horizontal, 0},
      {"0000001", FaxMode::Extension, 0}, {"0000000", FaxMode::Zeros, 0},
  };
  ASSERT_EQ(leaves.size(), std::size(kCodes));
  for (const Expected& code : kCodes) {
    SCOPED_TRACE(code.bits);
    ASSERT_TRUE(leaves.count(code.bits));
    const FaxModeEntry leaf = leaves[code.bits];
    EXPECT_EQ(leaf.mode, code.mode);
    if (code.mode == FaxMode::Vertical) {
      EXPECT_EQ(leaf.delta, code.delta);
    }
    EXPECT_EQ(leaf.bits, std::string(code.bits).size());
  }
}

}  // namespace
}  // namespace mora
