// A reference LZW decoder for tests: TIFF LZW decoded the plain way, to hold the strip codec against.
#pragma once

#include <cstdint>
#include <vector>

#include "core/status.h"

namespace mora::test {

struct ReferenceResult {
  Status status;
  uint32_t written;
};

// The two plain readings one after the other: every code first, then the expansion. A stream that needs 13-bit
// codes anywhere before its end is refused even when the expansion would have stopped before that code.
ReferenceResult DecodeByReference(const std::vector<uint8_t>& stream, uint8_t* output, uint32_t limit);

}  // namespace mora::test
