// A small TIFF LZW encoder for test fixtures.
//
// Besides ordinary strips it writes the odd streams a decoder must cope with: no EndOfInformation, ClearCodes
// in the middle of a strip or several in a row, a ClearCode exactly when the table fills, and hand-made code
// lists at the widths the decoder expects or at any chosen width.
#pragma once

#include <cstdint>
#include <vector>

namespace mora::test {

constexpr uint16_t kLzwClear = 256;
constexpr uint16_t kLzwEnd = 257;

// One code of a stream and the number of bits it is written with.
struct LzwCode {
  uint16_t value;
  uint8_t bits;
};

// The codes with the widths a TIFF LZW decoder reads them at: 9 bits after a ClearCode, one bit more after
// 254, 766 and 1790 further codes. Past 3837 codes the width stays at 12, so that streams which overrun the
// table can be written as well.
std::vector<LzwCode> WithScheduledWidths(const std::vector<uint16_t>& codes);

// The codes packed most significant bit first; the last byte is filled up with zero bits.
std::vector<uint8_t> PackLzwCodes(const std::vector<LzwCode>& codes);

// PackLzwCodes(WithScheduledWidths(codes)).
std::vector<uint8_t> PackScheduledCodes(const std::vector<uint16_t>& codes);

struct LzwEncodeOptions {
  bool endOfInformation = true;  // end the stream with EndOfInformation
  uint32_t clearAfter = 3837;    // codes after a ClearCode before the next one; 3837 is the most the table allows
  uint32_t clearRepeat = 1;      // ClearCodes written each time one is
};

// The codes of data as a TIFF LZW encoder writes them, ClearCode first.
std::vector<uint16_t> EncodeLzwCodes(const std::vector<uint8_t>& data, const LzwEncodeOptions& options = {});

// EncodeLzwCodes packed into bytes.
std::vector<uint8_t> EncodeLzw(const std::vector<uint8_t>& data, const LzwEncodeOptions& options = {});

// The codes of data from an encoder that, like some real ones, writes its ClearCode late: clearAfter codes
// after each ClearCode, past the point where the table is full. Past entry 4095 it adds no strings, so that
// every code fits in 12 bits. Pack them with PackScheduledCodes (new-style) or PackOldStyleLzwCodes.
std::vector<uint16_t> EncodeLzwCodesWithLateClears(const std::vector<uint8_t>& data, uint32_t clearAfter);

// Old-style codes packed as they were written before TIFF 5.0: least significant bit first, one bit wider once
// the next free entry reaches 512, 1024 and 2048; the last byte is filled up with zero bits.
std::vector<uint8_t> PackOldStyleLzwCodes(const std::vector<uint16_t>& codes);

}  // namespace mora::test
