// The red/blue exchange of 24-bit rows: the file stores red, green, blue; a bitmap row wants blue, green, red.
// Also with Predictor 2 undone on the way, for 8-bit RGB rows stored as differences, and Predictor 2 undone on
// rows of one 8-bit sample a pixel: the row copies the strip readers and the sample converter share.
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

// Predictor 2 undone on a row of 8-bit samples, one a pixel, as it is copied: each byte of in but the first is its
// difference, modulo 256, to the byte before it; out receives the restored bytes, in is left as it is. The two
// must not overlap. Reads and writes exactly count bytes.
void CopyRestoringBytes(uint8_t* out, const uint8_t* in, uint32_t count);

// The same, restoring row in place and writing the restored bytes to copy as well (which must not overlap it).
void RestoreAndCopyBytes(uint8_t* row, uint8_t* copy, uint32_t count);

}  // namespace mora
