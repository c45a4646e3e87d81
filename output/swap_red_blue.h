// The red/blue exchange of 24-bit rows: the file stores red, green, blue; a bitmap row wants blue, green, red.
#pragma once

#include <cstdint>

namespace mora {

// Exchanges the first and third byte of each of the row's pixels in place. Touches exactly 3 * pixels bytes.
void SwapRedBlue(uint8_t* row, uint32_t pixels);

// Writes the pixels of in to out with the first and third byte of each exchanged; the two must not overlap.
// Reads and writes exactly 3 * pixels bytes.
void CopySwappingRedBlue(uint8_t* out, const uint8_t* in, uint32_t pixels);

}  // namespace mora
