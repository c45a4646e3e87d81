// The form shared by the row decoders of the row-codec driver.
//
// A row decoder decodes one whole row from its first compressed byte at buffer + inputOffset into the row at
// buffer + rowOffset. It reads no byte at or past buffer + inputOffset + available and writes no byte outside
// the row. It keeps no state between calls.
//
// Result: rowLength when the row is complete (inputOffset then points just past the row's input); 0 when the
// input ended first (inputOffset unchanged: the caller refills and calls again); any other value when the data
// are invalid (inputOffset unchanged).
#pragma once

#include <cstdint>

namespace mora {

using RowDecoder = uint32_t (*)(uint8_t* buffer, uint32_t& inputOffset, uint32_t rowOffset, uint32_t available,
                                uint32_t rowLength);

constexpr uint32_t kRowInvalid = 4294967295u;  // invalid data, or (PackBits) a run past the row's end
constexpr uint32_t kRowOverrun = 4294967294u;  // (CCITT) a run past the row's end

// PackBits; rowLength in bytes.
uint32_t DecodePackBitsRow(uint8_t* buffer, uint32_t& inputOffset, uint32_t rowOffset, uint32_t available,
                           uint32_t rowLength);

// CCITT Group 3 one-dimensional Modified Huffman; rowLength in pixels. Black pixels are 1 bits.
uint32_t DecodeFaxRow(uint8_t* buffer, uint32_t& inputOffset, uint32_t rowOffset, uint32_t available,
                      uint32_t rowLength);

}  // namespace mora
