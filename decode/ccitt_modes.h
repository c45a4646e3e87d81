// The mode codes of two-dimensional CCITT coding (T.4 two-dimensional rows and T.6): pass, horizontal, the
// seven vertical modes, the extension prefix, and seven zero bits, which begin an end of line or no code.
//
// The code tree is built at compile time from the code list (decode/ccitt_modes.cpp), and the lookup table
// from the tree: one lookup of the next kModeLookupBits input bits, the first bit read on top, gives the
// mode and the length of its code. Every mode code fits in kModeLookupBits bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace mora {

enum class FaxMode : uint8_t {
  Vertical,    // a1 lies delta pixels right of b1 (left for a negative delta)
  Pass,        // a0 moves to b2, the colour stays
  Horizontal,  // two runs, of a0's colour and then of the other, coded as one-dimensional runs
  Extension,   // 0000001 and three bits that name the extension (111: uncompressed mode)
  Zeros,       // seven zero bits: the start of an end of line, or no code at all
};

struct FaxModeEntry {
  FaxMode mode;
  int8_t delta;  // Vertical: a1 - b1, -3 to 3
  uint8_t bits;  // the code's length in bits
};

// The decoding tree: as the run-length trees (decode/fax_trees.h), node 0 is the root, a 0 bit leads to the
// node that follows, a 1 bit to oneChild. It is complete: every bit sequence reaches a leaf.
struct FaxModeNode {
  uint32_t isLeaf;
  uint32_t oneChild;
  FaxModeEntry leaf;  // bits: the leaf's depth
};

constexpr uint32_t kModeLookupBits = 7;
constexpr uint32_t kModeTreeLeaves = 11;
constexpr uint32_t kModeTreeNodes = 2 * kModeTreeLeaves - 1;

extern const std::array<FaxModeNode, kModeTreeNodes> g_modeTree;
extern const std::array<FaxModeEntry, size_t{1} << kModeLookupBits> g_modeTable;

}  // namespace mora
