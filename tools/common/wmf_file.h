// What a .wmf file holds around the metafile, written once for the tool, the Windows test host and the tests:
// the placeable header, the walk over the records, their listing, and a drawn surface's rows as RGB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace mora::wmf {

constexpr uint32_t kPlaceableKey = 0x9AC6CDD7u;
constexpr size_t kPlaceableHeaderBytes = 22;
constexpr size_t kMetafileHeaderBytes = 18;  // the standard header that the records follow
constexpr uint16_t kMetaEofFunction = 0x0000;

inline uint16_t WordAt(const uint8_t* at) {
  return static_cast<uint16_t>(at[0] | (at[1] << 8));
}
inline uint32_t DwordAt(const uint8_t* at) {
  return WordAt(at) | (uint32_t{WordAt(at + 2)} << 16);
}

// XOR of the ten words before the checksum word of a placeable header.
uint16_t PlaceableChecksum(const uint8_t* header);

// The 22-byte placeable header: key, no handle, the bounding box, units per inch, reserved, checksum.
std::vector<uint8_t> PlaceableHeader(const RECT& bounds, uint16_t inch);

// Calls visit(function, offset of the first parameter word, parameter words) for every record up to META_EOF;
// a damaged record (shorter than its own header, or running past the end) ends the walk.
template <typename Visit>
void ForEachRecord(std::span<const uint8_t> wmf, Visit visit) {
  if (wmf.size() < kMetafileHeaderBytes) return;
  size_t at = kMetafileHeaderBytes;
  while (at + 6 <= wmf.size()) {
    uint32_t sizeWords = DwordAt(&wmf[at]);
    uint16_t function = WordAt(&wmf[at + 4]);
    if (sizeWords < 3 || sizeWords > (wmf.size() - at) / 2) break;
    visit(function, at + 6, sizeWords - 3);
    if (function == kMetaEofFunction) break;
    at += size_t{sizeWords} * 2;
  }
}

// One line per record: the function number in hex, then the parameter words in hex.
std::string ListRecords(std::span<const uint8_t> wmf);

// A 24-bit surface's rows (blue, green, red, each row padded to four bytes) as RGB, top row first.
std::vector<uint8_t> RgbFromBgrRows(const uint8_t* bits, size_t stride, int width, int height, bool bottomUp);

}  // namespace mora::wmf
