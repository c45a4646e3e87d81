// The two-dimensional mode codes of ITU-T T.4 (Table 4) and T.6, their code tree and their lookup table, all
// built at compile time. A list that leaves a bit sequence without a leaf, or holds a code that is the prefix
// of another, does not compile.
#include "decode/ccitt_modes.h"

#include <iterator>
#include <string_view>

namespace mora {
namespace {

struct ModeCode {
  std::string_view bits;  // in the order they are read
  FaxModeEntry entry;     // its bits are filled in from the code
};

constexpr ModeCode kModeCodes[] = {
    {"1", {FaxMode::Vertical, 0, 0}},        {"011", {FaxMode::Vertical, 1, 0}},
    {"000011", {FaxMode::Vertical, 2, 0}},   {"0000011", {FaxMode::Vertical, 3, 0}},
    {"010", {FaxMode::Vertical, -1, 0}},     {"000010", {FaxMode::Vertical, -2, 0}},
    {"0000010", {FaxMode::Vertical, -3, 0}}, {"0001", {FaxMode::Pass, 0, 0}},
    {"001", {FaxMode::Horizontal, 0, 0}},    {"0000001", {FaxMode::Extension, 0, 0}},
    {"0000000", {FaxMode::Zeros, 0, 0}},
};
static_assert(std::size(kModeCodes) == kModeTreeLeaves);

// Lays the tree out depth first, 0-subtree first. A throw makes the evaluation, and with it the build, fail.
struct ModeTreeBuilder {
  std::array<FaxModeNode, kModeTreeNodes> nodes{};
  uint32_t used = 0;

  constexpr void Build(char* path, size_t depth) {
    const std::string_view prefix(path, depth);
    const ModeCode* exact = nullptr;
    bool longer = false;
    for (const ModeCode& code : kModeCodes) {
      if (code.bits == prefix) {
        if (exact != nullptr) throw "a code is listed twice";
        exact = &code;
      } else if (code.bits.size() > depth && code.bits.substr(0, depth) == prefix) {
        longer = true;
      }
    }
    if (used == kModeTreeNodes) throw "more nodes than a complete tree of the listed leaves has";
    const uint32_t index = used++;
    if (exact != nullptr) {
      if (longer) throw "a code is the prefix of another";
      FaxModeEntry leaf = exact->entry;
      leaf.bits = static_cast<uint8_t>(depth);
      nodes[index] = FaxModeNode{1, 0, leaf};
      return;
    }
    if (!longer || depth == kModeLookupBits) throw "a bit sequence reaches no leaf";
    nodes[index] = FaxModeNode{0, 0, {}};
    path[depth] = '0';
    Build(path, depth + 1);
    nodes[index].oneChild = used;
    path[depth] = '1';
    Build(path, depth + 1);
  }
};

constexpr std::array<FaxModeNode, kModeTreeNodes> BuildModeTree() {
  ModeTreeBuilder builder;
  char path[kModeLookupBits + 1] = {};
  builder.Build(path, 0);
  if (builder.used != kModeTreeNodes) throw "fewer nodes than a complete tree of the listed leaves has";
  return builder.nodes;
}

constexpr std::array<FaxModeNode, kModeTreeNodes> kModeTree = BuildModeTree();

// Every sequence of kModeLookupBits bits gets the leaf that the bit-at-a-time walk of the tree reaches.
constexpr std::array<FaxModeEntry, size_t{1} << kModeLookupBits> BuildModeTable() {
  std::array<FaxModeEntry, size_t{1} << kModeLookupBits> table{};
  for (uint32_t sequence = 0; sequence < (1u << kModeLookupBits); ++sequence) {
    uint32_t node = 0;
    for (uint32_t depth = 1;; ++depth) {
      if (depth > kModeLookupBits) throw "a bit sequence reaches no leaf within the lookup's bits";
      node = ((sequence >> (kModeLookupBits - depth)) & 1u) != 0 ? kModeTree[node].oneChild : node + 1;
      if (kModeTree[node].isLeaf != 0) {
        table[sequence] = kModeTree[node].leaf;
        break;
      }
    }
  }
  return table;
}

}  // namespace

constinit const std::array<FaxModeNode, kModeTreeNodes> g_modeTree = kModeTree;
constinit const std::array<FaxModeEntry, size_t{1} << kModeLookupBits> g_modeTable = BuildModeTable();

}  // namespace mora
