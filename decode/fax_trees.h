// The decoding trees of the CCITT Modified Huffman run-length codes, one per colour.
//
// A walk starts at the root (node 0, always an inner node) and takes one input bit per step: a 1 bit goes to
// oneChild, a 0 bit to the node that follows. Both trees are complete: every bit sequence reaches a leaf,
// within kWhiteTreeDepth bits in the white tree and kBlackTreeDepth bits in the black tree.
#pragma once

#include <array>
#include <cstdint>

namespace mora {

struct CodeTreeNode {
  uint32_t isLeaf;    // 0 for an inner node, 1 for a leaf
  uint32_t oneChild;  // inner node: index, in the same tree, of the child reached by a 1 bit
  int32_t runValue;   // leaf: 0..63 terminating run, 64..2560 make-up run, or kCodeInvalid / kCodeEndOfLine
};

// Leaf values that are not run lengths.
constexpr int32_t kCodeInvalid = -2;    // no such code: the row's data are invalid
constexpr int32_t kCodeEndOfLine = -3;  // end of line: the run takes every pixel left in the row

// Longest codes: 12 bits for white (EOL), 13 bits for black (its longest make-up codes).
constexpr uint32_t kWhiteTreeDepth = 12;
constexpr uint32_t kBlackTreeDepth = 13;

// Each tree has 109 leaves: 64 terminating codes, 27 make-up codes of its colour, 13 extended make-up codes
// and 5 leaves for the runs of zero bits. A complete binary tree of L leaves has 2L - 1 nodes.
constexpr uint32_t kRunTreeLeaves = 109;
constexpr uint32_t kRunTreeNodes = 2 * kRunTreeLeaves - 1;

extern const std::array<CodeTreeNode, kRunTreeNodes> g_whiteRunTree;
extern const std::array<CodeTreeNode, kRunTreeNodes> g_blackRunTree;

}  // namespace mora
