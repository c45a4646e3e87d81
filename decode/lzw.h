// TIFF LZW (compression 5): the code unpacker and the string expander that DecodeLzwStrips runs on every strip.
//
// Codes are read most significant bit first, 9 to 12 bits wide. A strip begins with ClearCode; the table then
// holds the 256 single-byte strings, and every further code adds one string built from the previous code's
// string and the first byte of the current one.
#pragma once

#include <cstdint>

#include "host/status.h"

namespace mora {

constexpr uint16_t ClearCode = 256;
constexpr uint16_t EndOfInformation = 257;

// The first code that names a string added while decoding.
constexpr uint16_t kFirstStringCode = 258;
// 12-bit codes: the string table has this many entries.
constexpr uint32_t kLzwTableEntries = 4096;
constexpr uint32_t kLzwMaxCodeBits = 12;

// One string of the table. Every string added while a strip is expanded is a stretch of that strip's output
// written earlier (the previous code's string and the first byte of the string after it), so an entry names
// that stretch: a string is then one forward copy of known length, with no walk along a chain of prefixes.
struct LzwStringEntry {
  uint32_t offset;  // where, in the strip's output, the string was first written
  uint32_t length;  // bytes in the string
};

// Sets entries 0 to 255 to the single-byte strings (length 1; their byte is the code itself). The others are
// written while codes are expanded.
void PresetLzwStringTable(LzwStringEntry* table);

// Unpacks the codes of one strip of byteCount bytes from input into codes.
//
// The bytes are read as 16-bit words, each holding two input bytes with the earlier byte on top; input is
// only read. For an odd byteCount the byte at input[byteCount] is taken as the low byte of the last word, so
// input must hold byteCount rounded up to even bytes. codes must hold byteCount + 1 codes.
//
// StatusOk: the last code stored is EndOfInformation (stored in place of a code that the input ends inside of,
// or that no input bit follows). StatusBadFile: no input, or a code that would need 13 bits and is not
// EndOfInformation.
Status UnpackLzwCodes(uint8_t* input, uint16_t* codes, uint32_t byteCount);

// Expands a code array that ends in EndOfInformation into output, writing at most limit bytes.
//
// Stops with StatusOk at EndOfInformation or at the first string that would not fit within limit (nothing of
// that string is written). StatusBadFile: the first code is not ClearCode, the first code after a ClearCode
// is a string code, a code lies above the next free entry, or the table fills up. table must have
// kLzwTableEntries entries with 0 to 255 preset.
Status ExpandLzwCodes(LzwStringEntry* table, const uint16_t* codes, uint8_t* output, uint32_t limit);

}  // namespace mora
