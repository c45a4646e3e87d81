// PackBits rows (TIFF compression 32773): runs of literal bytes and of one repeated byte, each behind a
// signed control byte; every row is coded on its own.
//
// Most runs are moved in whole blocks of 32 bytes, the last block of a run reaching past its end: the bytes
// beyond the run lie inside the row and are written again by the runs that follow (a row is complete only when
// its runs have produced every byte in order), and a row left unfinished is decoded again from its start. Runs
// too close to the end of the row or of the input for that are moved byte-exact.
#include <cstddef>
#include <cstring>

#include "decode/row_decoder.h"

namespace mora {
namespace {

// 16-byte blocks: what every x86-64 processor moves with one load and one store, written portably so that the
// compiler chooses the instructions; two of them make the 32-byte step of a run.
struct Block {
  uint64_t low;
  uint64_t high;
};
constexpr size_t kBlockBytes = sizeof(Block);
constexpr size_t kStepBytes = 2 * kBlockBytes;

// A run produces at most this many bytes from at most this many bytes of input after its control byte.
constexpr size_t kLongestRun = 128;
static_assert(kLongestRun % kStepBytes == 0);

inline Block LoadBlock(const uint8_t* in) {
  Block block;
  std::memcpy(&block, in, sizeof block);
  return block;
}

inline void StoreBlock(uint8_t* out, Block block) {
  std::memcpy(out, &block, sizeof block);
}

inline Block RepeatedBlock(uint8_t value) {
  const uint64_t repeated = 0x0101010101010101u * value;
  return {repeated, repeated};
}

// The bytes a run of count bytes (1 to kLongestRun) touches when it is moved in steps.
inline size_t StepSpan(size_t count) {
  return (count + kStepBytes - 1) & ~(kStepBytes - 1);
}

// Copies StepSpan(count) bytes: count of them are the run's; the step loop runs only for runs above one step.
inline void CopyRunInSteps(uint8_t* out, const uint8_t* in, size_t count) {
  StoreBlock(out, LoadBlock(in));
  StoreBlock(out + kBlockBytes, LoadBlock(in + kBlockBytes));
  for (size_t k = kStepBytes; k < count; k += kStepBytes) {
    StoreBlock(out + k, LoadBlock(in + k));
    StoreBlock(out + k + kBlockBytes, LoadBlock(in + k + kBlockBytes));
  }
}

// Writes StepSpan(count) bytes of value.
inline void FillRunInSteps(uint8_t* out, uint8_t value, size_t count) {
  const Block block = RepeatedBlock(value);
  StoreBlock(out, block);
  StoreBlock(out + kBlockBytes, block);
  for (size_t k = kStepBytes; k < count; k += kStepBytes) {
    StoreBlock(out + k, block);
    StoreBlock(out + k + kBlockBytes, block);
  }
}

// Copies exactly count bytes (1 to kLongestRun), reading and writing nothing beyond them: overlapping moves
// of 16, 8, 4 or single bytes, the last one ending at the run's end.
inline void CopyRunExactly(uint8_t* out, const uint8_t* in, size_t count) {
  if (count >= kBlockBytes) {
    for (size_t k = 0; k + kBlockBytes < count; k += kBlockBytes) StoreBlock(out + k, LoadBlock(in + k));
    StoreBlock(out + count - kBlockBytes, LoadBlock(in + count - kBlockBytes));
  } else if (count >= 8) {
    uint64_t head, tail;
    std::memcpy(&head, in, 8);
    std::memcpy(&tail, in + count - 8, 8);
    std::memcpy(out, &head, 8);
    std::memcpy(out + count - 8, &tail, 8);
  } else if (count >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, in, 4);
    std::memcpy(&tail, in + count - 4, 4);
    std::memcpy(out, &head, 4);
    std::memcpy(out + count - 4, &tail, 4);
  } else {
    // 1 to 3 bytes: the first, the middle and the last (some of them the same byte).
    const uint8_t first = in[0], middle = in[count / 2], last = in[count - 1];
    out[0] = first;
    out[count / 2] = middle;
    out[count - 1] = last;
  }
}

// Writes exactly count bytes (2 to kLongestRun) of value, the same way.
inline void FillRunExactly(uint8_t* out, uint8_t value, size_t count) {
  const Block block = RepeatedBlock(value);
  if (count >= kBlockBytes) {
    for (size_t k = 0; k + kBlockBytes < count; k += kBlockBytes) StoreBlock(out + k, block);
    StoreBlock(out + count - kBlockBytes, block);
  } else if (count >= 8) {
    std::memcpy(out, &block.low, 8);
    std::memcpy(out + count - 8, &block.low, 8);
  } else if (count >= 4) {
    const uint32_t word = static_cast<uint32_t>(block.low);
    std::memcpy(out, &word, 4);
    std::memcpy(out + count - 4, &word, 4);
  } else {
    // 2 or 3 bytes.
    out[0] = value;
    out[1] = value;
    out[count - 1] = value;
  }
}

}  // namespace

uint32_t DecodePackBitsRow(uint8_t* buffer, uint32_t& inputOffset, uint32_t rowOffset, uint32_t available,
                           uint32_t rowLength) {
  const uint8_t* in = buffer + inputOffset;
  const uint8_t* const inEnd = in + available;
  uint8_t* out = buffer + rowOffset;
  uint8_t* const outEnd = out + rowLength;

  // The bulk of the row. A run takes its control byte and at most kLongestRun bytes of input and gives at
  // most kLongestRun bytes, all of it moved in steps that stay within kLongestRun: with this much room in the
  // row and in the input, no run can fail a test or reach outside either.
  while (static_cast<size_t>(outEnd - out) >= kLongestRun && static_cast<size_t>(inEnd - in) > kLongestRun) {
    const int32_t control = static_cast<int8_t>(in[0]);
    if (control >= 0) {
      const size_t count = static_cast<size_t>(control) + 1;
      CopyRunInSteps(out, in + 1, count);
      in += count + 1;
      out += count;
    } else if (control != -128) {  // -128 is a no-op byte
      const size_t count = static_cast<size_t>(1 - control);
      FillRunInSteps(out, in[1], count);
      in += 2;
      out += count;
    } else {
      ++in;
    }
  }

  // The end of the row or of the input: every run is tested, then moved in steps where both have room.
  uint32_t left = static_cast<uint32_t>(inEnd - in);
  uint32_t remaining = static_cast<uint32_t>(outEnd - out);
  while (remaining > 0) {
    if (left < 2) return 0;  // a run needs its control byte and at least one more
    const int32_t control = static_cast<int8_t>(*in++);
    --left;
    if (control >= 0) {
      const uint32_t count = static_cast<uint32_t>(control) + 1;
      // Short input is tested first: a run cut off by the window's end may be complete once refilled.
      if (count > left) return 0;
      if (count > remaining) return kRowInvalid;
      const size_t span = StepSpan(count);
      if (span <= remaining && span <= left) {
        CopyRunInSteps(out, in, count);
      } else {
        CopyRunExactly(out, in, count);
      }
      in += count;
      left -= count;
      out += count;
      remaining -= count;
    } else if (control != -128) {
      const uint32_t count = static_cast<uint32_t>(1 - control);
      if (count > remaining) return kRowInvalid;
      if (StepSpan(count) <= remaining) {
        FillRunInSteps(out, *in, count);
      } else {
        FillRunExactly(out, *in, count);
      }
      ++in;
      --left;
      out += count;
      remaining -= count;
    }
  }
  inputOffset += available - left;
  return rowLength;
}

}  // namespace mora
