// The red/blue exchange of 24-bit rows: the file stores red, green, blue; a bitmap row wants blue, green, red.
// Also with Predictor 2 undone on the way, for 8-bit RGB rows stored as differences.
#pragma once

#include <cstdint>

namespace mora {

// Exchanges the first and third byte of each of the row's pixels in place. Touches exactly 3 * pixels bytes.
void SwapRedBlue(uint8_t* row, uint32_t pixels);

// Writes the pixels of in to out with the first and third byte of each exchanged; the two must not overlap.
// Reads and writes exactly 3 * pixels bytes.
void CopySwappingRedBlue(uint8_t* out, const uint8_t* in, uint32_t pixels);

// The same for a row of 8-bit RGB stored with Predictor 2: each byte of in but the first pixel's is the difference,
// modulo 256, to the same byte of the pixel before it. out receives the restored pixels, red and blue exchanged;
// in is left as it is. The two must not overlap. Reads and writes exactly 3 * pixels bytes.
void CopyRestoringSwappingRedBlue(uint8_t* out, const uint8_t* in, uint32_t pixels);

}  // namespace mora
