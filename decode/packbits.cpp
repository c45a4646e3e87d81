// PackBits rows (TIFF compression 32773): runs of literal bytes and of one repeated byte, each behind a
// signed control byte; every row is coded on its own.
#include <cstring>

#include "decode/row_decoder.h"

namespace mora {

uint32_t DecodePackBitsRow(uint8_t* buffer, uint32_t& inputOffset, uint32_t rowOffset, uint32_t available,
                           uint32_t rowLength) {
  const uint8_t* in = buffer + inputOffset;
  uint8_t* out = buffer + rowOffset;
  uint32_t left = available;
  uint32_t remaining = rowLength;

  while (remaining > 0) {
    if (left < 2) return 0;  // a run needs its control byte and at least one more
    int32_t control = static_cast<int8_t>(*in++);
    --left;
    if (control >= 0) {
      uint32_t count = static_cast<uint32_t>(control) + 1;
      // Short input is tested first: a run cut off by the window's end may be complete once refilled.
      if (count > left) return 0;
      if (count > remaining) return kRowInvalid;
      std::memcpy(out, in, count);
      in += count;
      left -= count;
      out += count;
      remaining -= count;
    } else if (control != -128) {  // -128 is a no-op byte
      uint32_t count = static_cast<uint32_t>(1 - control);
      if (count > remaining) return kRowInvalid;
      std::memset(out, *in++, count);
      --left;
      out += count;
      remaining -= count;
    }
  }
  inputOffset += available - left;
  return rowLength;
}

}  // namespace mora
