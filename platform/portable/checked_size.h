// Size arithmetic of the portable platform layer that must not wrap.
#pragma once

#include <cstdint>

namespace mora::platform {

// a * b into out; false (out untouched) when the product does not fit in 32 bits.
inline bool MultiplyChecked(uint32_t a, uint32_t b, uint32_t& out) {
  uint64_t product = uint64_t{a} * b;
  if (product > UINT32_MAX) return false;
  out = static_cast<uint32_t>(product);
  return true;
}

}  // namespace mora::platform
