// The reference LZW decoder: the two plain readings of a TIFF LZW strip, bit by bit and along prefix chains.
#include "tests/support/lzw_reference.h"

#include <cstddef>

#include "decode/lzw.h"
#include "tests/support/lzw_encoder.h"

namespace mora::test {
namespace {

// The unpacking written the plain way: one bit at a time from the 16-bit words.
Status UnpackBitByBit(const std::vector<uint8_t>& bytes, std::vector<uint16_t>& codes) {
  const size_t wordBits = (bytes.size() + 1) / 2 * 16;
  if (wordBits == 0) return StatusBadFile;
  auto bit = [&](size_t i) { return i / 8 < bytes.size() ? (bytes[i / 8] >> (7 - i % 8)) & 1 : 0; };
  size_t position = 0;
  uint32_t width = 9, counter = 258, widthLimit = 512;
  for (;;) {
    uint16_t code = kLzwEnd;
    if (position + width < wordBits) {  // a code counts only when an input bit follows it
      code = 0;
      for (uint32_t k = 0; k < width; ++k) code = static_cast<uint16_t>(code << 1 | bit(position++));
    }
    codes.push_back(code);
    if (code == kLzwClear) {
      width = 9, counter = 258, widthLimit = 512;
      continue;
    }
    if (++counter == widthLimit) {
      if (width == 12) return code == kLzwEnd ? StatusOk : StatusBadFile;
      ++width;
      widthLimit <<= 1;
    }
    if (code == kLzwEnd) return StatusOk;
  }
}

// The expansion written the plain way: each string from its end backwards along a chain of prefixes, from a
// code array that ends in EndOfInformation. The decoder copies strings forward from where they were first
// written instead; both must write the same bytes and stop at the same code.
Status ExpandByPrefixChain(const std::vector<uint16_t>& codes, uint8_t* output, uint32_t limit, uint32_t& written) {
  struct Entry {
    int32_t prefix;
    uint32_t length;
    uint8_t lastByte;
  };
  std::vector<Entry> table(kLzwTableEntries);
  for (uint32_t i = 0; i < 256; ++i) table[i] = Entry{-1, 1, static_cast<uint8_t>(i)};
  if (codes[0] != kLzwClear) return StatusBadFile;
  size_t at = 1;
  written = 0;
  for (;;) {
    uint32_t nextFree = 258;
    uint32_t code = codes[at++];
    while (code == kLzwClear) code = codes[at++];
    if (code == kLzwEnd || written >= limit) return StatusOk;
    if (code >= 258) return StatusBadFile;
    uint8_t firstByte = static_cast<uint8_t>(code);
    output[written++] = firstByte;
    uint32_t previous = code;
    for (;;) {
      code = codes[at++];
      if (code == kLzwEnd) return StatusOk;
      if (code == kLzwClear) break;
      if (code > nextFree) return StatusBadFile;
      const uint32_t length = code < nextFree ? table[code].length : table[previous].length + 1;
      if (length > limit - written) return StatusOk;
      uint8_t* p = output + written + length;
      written += length;
      int32_t entry = static_cast<int32_t>(code);
      if (code == nextFree) {
        *--p = firstByte;
        entry = static_cast<int32_t>(previous);
      }
      for (; entry >= 0; entry = table[entry].prefix) *--p = table[entry].lastByte;
      firstByte = *p;
      table[nextFree] = Entry{static_cast<int32_t>(previous), table[previous].length + 1, firstByte};
      if (++nextFree == kLzwTableEntries) return StatusBadFile;
      previous = code;
    }
  }
}

}  // namespace

// The two plain readings one after the other: every code first, then the expansion. A stream that needs 13-bit
// codes anywhere before its end is refused even when the expansion would have stopped before that code.
ReferenceResult DecodeByReference(const std::vector<uint8_t>& stream, uint8_t* output, uint32_t limit) {
  std::vector<uint16_t> codes;
  if (UnpackBitByBit(stream, codes) != StatusOk) return {StatusBadFile, 0};
  uint32_t written = 0;
  const Status status = ExpandByPrefixChain(codes, output, limit, written);
  return {status, written};
}

}  // namespace mora::test
