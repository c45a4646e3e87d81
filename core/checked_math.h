// Size arithmetic that must not wrap. Wrapping arithmetic that the file format asks for is written out as
// plain uint32_t arithmetic where it is used, with a comment saying so.
#pragma once

#include <cstdint>

namespace mora {

// a * b into out; false (out untouched) when the product does not fit in 32 bits.
inline bool MultiplyChecked(uint32_t a, uint32_t b, uint32_t& out) {
  uint64_t product = uint64_t{a} * b;
  if (product > UINT32_MAX) return false;
  out = static_cast<uint32_t>(product);
  return true;
}

// a + b into out; false (out untouched) when the sum does not fit in 32 bits.
inline bool AddChecked(uint32_t a, uint32_t b, uint32_t& out) {
  uint64_t sum = uint64_t{a} + b;
  if (sum > UINT32_MAX) return false;
  out = static_cast<uint32_t>(sum);
  return true;
}

// The row length rounded up to a multiple of four bytes, as bitmap rows are; rowBytes comes from a validated
// record, whose rows are far below 2^32 - 3.
inline uint32_t RoundUpToFour(uint32_t bytes) {
  return (bytes + 3u) & ~3u;
}

}  // namespace mora
