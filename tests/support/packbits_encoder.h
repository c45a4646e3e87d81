// A PackBits encoder for test fixtures.
#pragma once

#include <cstdint>
#include <vector>

namespace mora::test {

// PackBits as encoders write it: three or more equal bytes as a repeated run, the rest as literals; with
// literalOnly every byte goes into literals of up to 128 bytes.
std::vector<uint8_t> EncodePackBitsRow(const uint8_t* row, uint32_t n, bool literalOnly = false);

}  // namespace mora::test
