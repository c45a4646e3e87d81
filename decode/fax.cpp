// CCITT Group 3 one-dimensional Modified Huffman rows (TIFF compression 2): every row starts on a byte
// boundary with a white run, and white and black runs alternate until the row is full. Codes are found with one
// lookup of the next 13 bits (decode/fax_table.h), which gives the same leaf as a walk of the code trees.
#include <cstddef>
#include <cstring>

#include "decode/fax_table.h"
#include "decode/row_decoder.h"

namespace mora {
namespace {

// Sets count whole bytes to 0xFF with a few stores that never pass the last of them; most black runs are
// short, and a library call for each would cost more than the run.
inline void FillBlackBytes(uint8_t* out, uint32_t count) {
  constexpr uint64_t kBlack = ~uint64_t{0};
  if (count >= 8) {
    uint8_t* const last = out + count - 8;  // the run's last 8 bytes, which the loop may have partly set
    for (; out < last; out += 8) std::memcpy(out, &kBlack, 8);
    std::memcpy(last, &kBlack, 8);
  } else if (count >= 4) {
    std::memcpy(out, &kBlack, 4);
    std::memcpy(out + count - 4, &kBlack, 4);
  } else if (count != 0) {
    out[0] = 0xFF;
    out[count / 2] = 0xFF;
    out[count - 1] = 0xFF;
  }
}

// Sets the n pixels from pixel position on to black (1 bits, the first pixel in a byte's top bit).
void SetBlackRun(uint8_t* row, uint32_t position, uint32_t n) {
  uint8_t* out = row + position / 8;
  uint32_t bit = position % 8;
  if (bit != 0) {
    uint32_t rest = 8 - bit;
    if (n <= rest) {
      *out |= static_cast<uint8_t>((0xFFu >> bit) & ~(0xFFu >> (bit + n)));
      return;
    }
    *out++ |= static_cast<uint8_t>(0xFFu >> bit);
    n -= rest;
  }
  FillBlackBytes(out, n / 8);
  out += n / 8;
  if (n % 8 != 0) *out |= static_cast<uint8_t>(0xFFu << (8 - n % 8));
}

}  // namespace

uint32_t DecodeFaxRow(uint8_t* buffer, uint32_t& inputOffset, uint32_t rowOffset, uint32_t available,
                      uint32_t rowLength) {
  if (available == 0) return 0;

  uint8_t* const row = buffer + rowOffset;
  // Computed without wrapping, so that a row of nearly 2^32 pixels is not taken for a short one.
  std::memset(row, 0, size_t{rowLength} / 8 + (rowLength % 8 != 0));

  // The bit reader: the next input bits at the top of bits, held of them valid. Past the input's end it holds
  // 0 bits; a code that takes any of those is a code that the input ends inside.
  const uint8_t* in = buffer + inputOffset;
  const uint8_t* const end = in + available;
  const uint64_t availableBits = uint64_t{available} * 8;
  uint64_t bits = 0;
  uint32_t held = 0;
  uint64_t used = 0;  // bits taken by the codes so far
  uint32_t remaining = rowLength;
  uint32_t position = 0;
  bool black = false;

  for (;;) {
    const FaxCodeTable& table = black ? g_blackRunTable : g_whiteRunTable;
    uint32_t run = 0;
    for (;;) {  // one code per pass: make-up codes repeat, a terminating code or EOL ends the run
      if (held < kFaxLookupBits) {
        if (end - in >= 8) {
          // Eight bytes at once; the bytes counted are those whose bits now all lie in the reader.
          uint64_t next = 0;
          std::memcpy(&next, in, sizeof next);
          bits |= __builtin_bswap64(next) >> held;
          in += (63 - held) >> 3;
          held |= 56;
        } else {
          for (; held <= 56; held += 8) bits |= uint64_t{in < end ? *in++ : uint8_t{0}} << (56 - held);
        }
      }
      const FaxTableEntry code = LookUpFaxCode(table, static_cast<uint32_t>(bits >> (64 - kFaxLookupBits)));
      if (used + code.bits > availableBits) return 0;  // the row goes on past the input
      used += code.bits;
      bits <<= code.bits;
      held -= code.bits;

      const int32_t value = code.runValue;
      if (value >= 0) {
        // run <= remaining holds here, so the test cannot wrap.
        if (static_cast<uint32_t>(value) > remaining - run) return kRowOverrun;
        run += static_cast<uint32_t>(value);
        if (value < 64) break;  // a terminating code
      } else if (value == kCodeEndOfLine) {
        run = remaining;  // replaces whatever make-up codes had added
        break;
      } else {
        return kRowInvalid;
      }
    }

    // A run of 0 (the white code that lets a row start black) changes nothing.
    if (black && run != 0) SetBlackRun(row, position, run);
    position += run;
    remaining -= run;
    if (remaining == 0) {
      // The unread bits of the last byte are dropped: the next row starts on the next byte.
      inputOffset += static_cast<uint32_t>((used + 7) / 8);
      return rowLength;
    }
    black = !black;
  }
}

}  // namespace mora
