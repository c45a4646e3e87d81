// The two run-length code trees, built at compile time from the code lists of ITU-T T.4 (Tables 2 and 3, and
// the extended make-up codes of Table 3a/3b), and the lookup tables built from the trees. A list that leaves a
// bit sequence without a leaf, or holds a code that is the prefix of another, does not compile.
#include "decode/fax_trees.h"

#include <cstddef>
#include <iterator>
#include <string_view>

#include "decode/fax_table.h"

namespace mora {
namespace {

struct RunCode {
  std::string_view bits;  // the code's bits in the order they are read
  int32_t value;
};

// clang-format off
constexpr RunCode kWhiteCodes[] = {
    // Terminating codes.
    {"00110101", 0}, {"000111", 1}, {"0111", 2}, {"1000", 3}, {"1011", 4}, {"1100", 5}, {"1110", 6},
    {"1111", 7}, {"10011", 8}, {"10100", 9}, {"00111", 10}, {"01000", 11}, {"001000", 12}, {"000011", 13},
    {"110100", 14}, {"110101", 15}, {"101010", 16}, {"101011", 17}, {"0100111", 18}, {"0001100", 19},
    {"0001000", 20}, {"0010111", 21}, {"0000011", 22}, {"0000100", 23}, {"0101000", 24}, {"0101011", 25},
    {"0010011", 26}, {"0100100", 27}, {"0011000", 28}, {"00000010", 29}, {"00000011", 30}, {"00011010", 31},
    {"00011011", 32}, {"00010010", 33}, {"00010011", 34}, {"00010100", 35}, {"00010101", 36},
    {"00010110", 37}, {"00010111", 38}, {"00101000", 39}, {"00101001", 40}, {"00101010", 41},
    {"00101011", 42}, {"00101100", 43}, {"00101101", 44}, {"00000100", 45}, {"00000101", 46},
    {"00001010", 47}, {"00001011", 48}, {"01010010", 49}, {"01010011", 50}, {"01010100", 51},
    {"01010101", 52}, {"00100100", 53}, {"00100101", 54}, {"01011000", 55}, {"01011001", 56},
    {"01011010", 57}, {"01011011", 58}, {"01001010", 59}, {"01001011", 60}, {"00110010", 61},
    {"00110011", 62}, {"00110100", 63},
    // Make-up codes.
    {"11011", 64}, {"10010", 128}, {"010111", 192}, {"0110111", 256}, {"00110110", 320}, {"00110111", 384},
    {"01100100", 448}, {"01100101", 512}, {"01101000", 576}, {"01100111", 640}, {"011001100", 704},
    {"011001101", 768}, {"011010010", 832}, {"011010011", 896}, {"011010100", 960}, {"011010101", 1024},
    {"011010110", 1088}, {"011010111", 1152}, {"011011000", 1216}, {"011011001", 1280},
    {"011011010", 1344}, {"011011011", 1408}, {"010011000", 1472}, {"010011001", 1536},
    {"010011010", 1600}, {"011000", 1664}, {"010011011", 1728},
    // Extended make-up codes, shared by both colours.
    {"00000001000", 1792}, {"00000001100", 1856}, {"00000001101", 1920}, {"000000010010", 1984},
    {"000000010011", 2048}, {"000000010100", 2112}, {"000000010101", 2176}, {"000000010110", 2240},
    {"000000010111", 2304}, {"000000011100", 2368}, {"000000011101", 2432}, {"000000011110", 2496},
    {"000000011111", 2560},
    // Runs of zero bits that no code starts with; twelve zeros are no code in a white run.
    {"000000001", kCodeInvalid}, {"0000000001", kCodeInvalid}, {"00000000001", kCodeInvalid},
    {"000000000000", kCodeInvalid}, {"000000000001", kCodeEndOfLine},
};

constexpr RunCode kBlackCodes[] = {
    // Terminating codes.
    {"0000110111", 0}, {"010", 1}, {"11", 2}, {"10", 3}, {"011", 4}, {"0011", 5}, {"0010", 6},
    {"00011", 7}, {"000101", 8}, {"000100", 9}, {"0000100", 10}, {"0000101", 11}, {"0000111", 12},
    {"00000100", 13}, {"00000111", 14}, {"000011000", 15}, {"0000010111", 16}, {"0000011000", 17},
    {"0000001000", 18}, {"00001100111", 19}, {"00001101000", 20}, {"00001101100", 21},
    {"00000110111", 22}, {"00000101000", 23}, {"00000010111", 24}, {"00000011000", 25},
    {"000011001010", 26}, {"000011001011", 27}, {"000011001100", 28}, {"000011001101", 29},
    {"000001101000", 30}, {"000001101001", 31}, {"000001101010", 32}, {"000001101011", 33},
    {"000011010010", 34}, {"000011010011", 35}, {"000011010100", 36}, {"000011010101", 37},
    {"000011010110", 38}, {"000011010111", 39}, {"000001101100", 40}, {"000001101101", 41},
    {"000011011010", 42}, {"000011011011", 43}, {"000001010100", 44}, {"000001010101", 45},
    {"000001010110", 46}, {"000001010111", 47}, {"000001100100", 48}, {"000001100101", 49},
    {"000001010010", 50}, {"000001010011", 51}, {"000000100100", 52}, {"000000110111", 53},
    {"000000111000", 54}, {"000000100111", 55}, {"000000101000", 56}, {"000001011000", 57},
    {"000001011001", 58}, {"000000101011", 59}, {"000000101100", 60}, {"000001011010", 61},
    {"000001100110", 62}, {"000001100111", 63},
    // Make-up codes.
    {"0000001111", 64}, {"000011001000", 128}, {"000011001001", 192}, {"000001011011", 256},
    {"000000110011", 320}, {"000000110100", 384}, {"000000110101", 448}, {"0000001101100", 512},
    {"0000001101101", 576}, {"0000001001010", 640}, {"0000001001011", 704}, {"0000001001100", 768},
    {"0000001001101", 832}, {"0000001110010", 896}, {"0000001110011", 960}, {"0000001110100", 1024},
    {"0000001110101", 1088}, {"0000001110110", 1152}, {"0000001110111", 1216}, {"0000001010010", 1280},
    {"0000001010011", 1344}, {"0000001010100", 1408}, {"0000001010101", 1472}, {"0000001011010", 1536},
    {"0000001011011", 1600}, {"0000001100100", 1664}, {"0000001100101", 1728},
    // Extended make-up codes, shared by both colours.
    {"00000001000", 1792}, {"00000001100", 1856}, {"00000001101", 1920}, {"000000010010", 1984},
    {"000000010011", 2048}, {"000000010100", 2112}, {"000000010101", 2176}, {"000000010110", 2240},
    {"000000010111", 2304}, {"000000011100", 2368}, {"000000011101", 2432}, {"000000011110", 2496},
    {"000000011111", 2560},
    // Runs of zero bits that no code starts with; twelve zeros end the line in a black run.
    {"000000001", kCodeInvalid}, {"0000000001", kCodeInvalid}, {"00000000001", kCodeInvalid},
    {"000000000000", kCodeEndOfLine}, {"000000000001", kCodeEndOfLine},
};
// clang-format on

static_assert(std::size(kWhiteCodes) == kRunTreeLeaves && std::size(kBlackCodes) == kRunTreeLeaves);

// Lays the tree out in depth-first order, 0-subtree first, so that the 0-child of every inner node is the
// node that follows it. A throw makes the evaluation, and with it the build, fail.
struct TreeBuilder {
  const RunCode* codes;
  size_t codeCount;
  size_t maxDepth;
  std::array<CodeTreeNode, kRunTreeNodes> nodes{};
  uint32_t used = 0;

  constexpr bool HasPrefix(std::string_view bits, std::string_view prefix) const {
    return bits.size() >= prefix.size() && bits.substr(0, prefix.size()) == prefix;
  }

  // path holds the bits that lead to the node being built; depth of them are in use.
  constexpr void Build(char* path, size_t depth) {
    std::string_view prefix(path, depth);
    const RunCode* exact = nullptr;
    bool longer = false;
    for (size_t i = 0; i < codeCount; ++i) {
      if (codes[i].bits == prefix) {
        if (exact != nullptr) throw "a code is listed twice";
        exact = &codes[i];
      } else if (HasPrefix(codes[i].bits, prefix)) {
        longer = true;
      }
    }
    if (used == kRunTreeNodes) throw "more nodes than a complete tree of the listed leaves has";
    uint32_t index = used++;
    if (exact != nullptr) {
      if (longer) throw "a code is the prefix of another";
      nodes[index] = CodeTreeNode{1, 0, exact->value};
      return;
    }
    if (!longer || depth == maxDepth) throw "a bit sequence reaches no leaf";
    nodes[index] = CodeTreeNode{0, 0, 0};
    path[depth] = '0';
    Build(path, depth + 1);
    nodes[index].oneChild = used;
    path[depth] = '1';
    Build(path, depth + 1);
  }
};

template <size_t N>
constexpr std::array<CodeTreeNode, kRunTreeNodes> BuildRunTree(const RunCode (&codes)[N], size_t maxDepth) {
  TreeBuilder builder{codes, N, maxDepth};
  char path[16] = {};
  builder.Build(path, 0);
  if (builder.used != kRunTreeNodes) throw "fewer nodes than a complete tree of the listed leaves has";
  return builder.nodes;
}

constexpr std::array<CodeTreeNode, kRunTreeNodes> kWhiteRunTree = BuildRunTree(kWhiteCodes, kWhiteTreeDepth);
constexpr std::array<CodeTreeNode, kRunTreeNodes> kBlackRunTree = BuildRunTree(kBlackCodes, kBlackTreeDepth);

struct TreeLeaf {
  int32_t value;
  uint32_t depth;  // bits of the code
};

// The leaf that the bit-at-a-time walk reaches along bits, kFaxLookupBits wide with the first bit on top.
constexpr TreeLeaf WalkTree(const std::array<CodeTreeNode, kRunTreeNodes>& tree, uint32_t bits) {
  uint32_t node = 0;
  for (uint32_t depth = 1; depth <= kFaxLookupBits; ++depth) {
    node = ((bits >> (kFaxLookupBits - depth)) & 1u) != 0 ? tree[node].oneChild : node + 1;
    if (tree[node].isLeaf != 0) return TreeLeaf{tree[node].runValue, depth};
  }
  throw "a bit sequence reaches no leaf within the lookup's bits";
}

// A root entry holds every leaf reached within kFaxRootBits bits, whatever bits follow; the other root
// entries each get a second-level table over the remaining bits.
constexpr FaxCodeTable BuildCodeTable(const std::array<CodeTreeNode, kRunTreeNodes>& tree) {
  FaxCodeTable table{};
  uint32_t used = 0;
  for (uint32_t prefix = 0; prefix < (1u << kFaxRootBits); ++prefix) {
    TreeLeaf leaf = WalkTree(tree, prefix << kFaxSecondBits);
    if (leaf.depth <= kFaxRootBits) {
      table.root[prefix] = FaxTableEntry{static_cast<int16_t>(leaf.value), static_cast<uint8_t>(leaf.depth)};
      continue;
    }
    if (used == kFaxSecondTables) throw "more second-level tables than kFaxSecondTables";
    table.root[prefix] = FaxTableEntry{static_cast<int16_t>(used), 0};
    for (uint32_t rest = 0; rest < (1u << kFaxSecondBits); ++rest) {
      TreeLeaf longer = WalkTree(tree, prefix << kFaxSecondBits | rest);
      table.second[used << kFaxSecondBits | rest] =
          FaxTableEntry{static_cast<int16_t>(longer.value), static_cast<uint8_t>(longer.depth)};
    }
    ++used;
  }
  return table;
}

// An entry for every sequence of fastBits bits: the terminating or make-up code that the walk reaches within
// them, or the slow entry.
template <uint32_t fastBits>
constexpr std::array<FaxFastEntry, size_t{1} << fastBits> BuildFastTable(
    const std::array<CodeTreeNode, kRunTreeNodes>& tree) {
  static_assert(fastBits <= kFaxLookupBits);
  std::array<FaxFastEntry, size_t{1} << fastBits> table{};
  for (uint32_t prefix = 0; prefix < (1u << fastBits); ++prefix) {
    TreeLeaf leaf = WalkTree(tree, prefix << (kFaxLookupBits - fastBits));
    table[prefix] = FaxFastEntry{kFaxSlowLeaf, 0};
    if (leaf.depth > fastBits || leaf.value < 0) continue;
    const int32_t code = leaf.value < 64 ? leaf.value : 63 + leaf.value / 64;
    if (code >= kFaxSlowLeaf ||
        (leaf.value >= 64 && FaxMakeUpRun(static_cast<uint8_t>(code)) != uint32_t(leaf.value))) {
      throw "a make-up run that the fast entry cannot hold";
    }
    table[prefix] = FaxFastEntry{static_cast<uint8_t>(code), static_cast<uint8_t>(leaf.depth)};
  }
  return table;
}

}  // namespace

constinit const std::array<CodeTreeNode, kRunTreeNodes> g_whiteRunTree = kWhiteRunTree;
constinit const std::array<CodeTreeNode, kRunTreeNodes> g_blackRunTree = kBlackRunTree;
constinit const FaxCodeTable g_whiteRunTable = BuildCodeTable(kWhiteRunTree);
constinit const FaxCodeTable g_blackRunTable = BuildCodeTable(kBlackRunTree);

constinit const std::array<FaxFastEntry, size_t{1} << kFaxWhiteFastBits> g_whiteFastTable =
    BuildFastTable<kFaxWhiteFastBits>(kWhiteRunTree);
constinit const std::array<FaxFastEntry, size_t{1} << kFaxBlackFastBits> g_blackFastTable =
    BuildFastTable<kFaxBlackFastBits>(kBlackRunTree);

}  // namespace mora
