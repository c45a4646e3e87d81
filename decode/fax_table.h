// Lookup tables for the CCITT Modified Huffman run-length codes, one per colour, built at compile time (in
// decode/fax_trees.cpp) from the decoding trees, so that every bit sequence gives the same leaf as the walk.
//
// A lookup takes the next kFaxLookupBits input bits, the first bit read on top. The top kFaxRootBits of them
// index the root table; a code longer than that is found in a second-level table of 2^kFaxSecondBits entries
// indexed by the remaining bits. Both trees reach a leaf within kFaxLookupBits bits, so one lookup always ends
// at a leaf: its run value and the length of its code, the number of bits the code takes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "decode/fax_trees.h"

namespace mora {

constexpr uint32_t kFaxLookupBits = kBlackTreeDepth;  // the deepest leaf of either tree
constexpr uint32_t kFaxRootBits = 9;                  // every terminating code of a white run fits
constexpr uint32_t kFaxSecondBits = kFaxLookupBits - kFaxRootBits;
static_assert(kWhiteTreeDepth <= kFaxLookupBits);

// Room for the codes longer than kFaxRootBits: the white tree needs 3 second-level tables, the black tree 14
// (the table's builder refuses to compile with too few).
constexpr uint32_t kFaxSecondTables = 14;

struct FaxTableEntry {
  int16_t runValue;  // a leaf's value (decode/fax_trees.h); in a root entry of bits 0, the second-level table
  uint8_t bits;      // the code's length in bits, 1 to kFaxLookupBits; 0: look in the second-level table
};

struct FaxCodeTable {
  std::array<FaxTableEntry, size_t{1} << kFaxRootBits> root;
  std::array<FaxTableEntry, size_t{kFaxSecondTables} << kFaxSecondBits> second;
};

extern const FaxCodeTable g_whiteRunTable;
extern const FaxCodeTable g_blackRunTable;

// Terminating and make-up codes with one lookup of fewer bits, for the row decoder's common cases. An entry
// holds the leaf and the code's length when the leaf reached within the entry's bits is a terminating or
// make-up code; any other entry (end of line, an invalid code, or a code longer than the lookup) is a slow
// entry, for which the decoder looks the code up in the full table above.
//
// Every terminating and make-up code of a white run fits in 9 bits, all but the extended make-up codes; a
// black run's terminating codes take up to 12 bits, and so do its make-up codes up to 448 and the extended
// make-up codes.
constexpr uint32_t kFaxWhiteFastBits = 9;
constexpr uint32_t kFaxBlackFastBits = 12;

// A leaf in one byte: a terminating run 0 to 63 as it is, a make-up run m as 63 + m / 64 (64 to 103).
struct FaxFastEntry {
  uint8_t leaf;  // kFaxSlowLeaf: look in the full table
  uint8_t bits;  // the code's length in bits; 0 in a slow entry
};
constexpr uint8_t kFaxSlowLeaf = 0xFF;
constexpr uint8_t kFaxFirstMakeUpLeaf = 64;
constexpr uint32_t FaxMakeUpRun(uint8_t leaf) {
  return (uint32_t{leaf} - 63) * 64;
}

extern const std::array<FaxFastEntry, size_t{1} << kFaxWhiteFastBits> g_whiteFastTable;
extern const std::array<FaxFastEntry, size_t{1} << kFaxBlackFastBits> g_blackFastTable;

// The leaf that the code at the top of nextBits (kFaxLookupBits bits, the first bit read on top) reaches.
inline FaxTableEntry LookUpFaxCode(const FaxCodeTable& table, uint32_t nextBits) {
  FaxTableEntry entry = table.root[nextBits >> kFaxSecondBits];
  if (entry.bits == 0) {
    entry = table.second[(static_cast<uint32_t>(entry.runValue) << kFaxSecondBits) |
                         (nextBits & ((1u << kFaxSecondBits) - 1))];
  }
  return entry;
}

}  // namespace mora
