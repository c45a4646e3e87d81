// PackBits rows (TIFF compression 32773): runs of literal bytes and of one repeated byte, each behind a
// signed control byte; every row is coded on its own.
#include <cstring>

#include "decode/row_decoder.h"

namespace mora {
namespace {

// Runs of up to this many bytes, the common case, are moved as one block of this size when the row and the
// input both have room for it: the bytes beyond the run are written again by the runs that follow, and a row
// left unfinished is decoded again from its start.
constexpr uint32_t kShortRunBytes = 16;

inline void CopyShortRun(uint8_t* out, const uint8_t* in) {
  uint64_t head = 0;
  uint64_t tail = 0;
  std::memcpy(&head, in, sizeof head);
  std::memcpy(&tail, in + 8, sizeof tail);
  std::memcpy(out, &head, sizeof head);
  std::memcpy(out + 8, &tail, sizeof tail);
}

inline void FillShortRun(uint8_t* out, uint8_t value) {
  const uint64_t repeated = 0x0101010101010101u * value;
  std::memcpy(out, &repeated, sizeof repeated);
  std::memcpy(out + 8, &repeated, sizeof repeated);
}

}  // namespace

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
      if (count <= kShortRunBytes && remaining >= kShortRunBytes && left >= kShortRunBytes) {
        CopyShortRun(out, in);
      } else {
        std::memcpy(out, in, count);
      }
      in += count;
      left -= count;
      out += count;
      remaining -= count;
    } else if (control != -128) {  // -128 is a no-op byte
      uint32_t count = static_cast<uint32_t>(1 - control);
      if (count > remaining) return kRowInvalid;
      if (count <= kShortRunBytes && remaining >= kShortRunBytes) {
        FillShortRun(out, *in++);
      } else {
        std::memset(out, *in++, count);
      }
      --left;
      out += count;
      remaining -= count;
    }
  }
  inputOffset += available - left;
  return rowLength;
}

}  // namespace mora
