#include "decode/lzw.h"

#include <algorithm>
#include <cstring>

#include "decode/strip_producers.h"
#include "decode/swap_red_blue.h"
#include "host/checked_math.h"
#include "host/module.h"
#include "output/band_output.h"
#include "platform/win32.h"
#include "tiff/value_array.h"

namespace mora {
namespace {

constexpr uint32_t kFirstCodeBits = 9;
constexpr uint32_t kFirstWidthLimit = 1u << kFirstCodeBits;

// A file position is set with a 32-bit distance and no high part, which reaches only offsets below 2^31.
constexpr uint32_t kLargestFileOffset = 0x7FFFFFFFu;

// LZW can make a strip larger than its raw rows; the input area keeps a sixteenth to spare for that.
constexpr uint32_t kInputSpareDivisor = 16;

// The input block holds the input area of capacity bytes and, behind it, the code array of capacity + 1 codes
// (a strip of n bytes never yields more than n + 1 codes, each being at least 9 bits wide).
bool InputBlockBytes(uint32_t capacity, uint32_t& bytes) {
  uint32_t tripled = 0;
  return MultiplyChecked(capacity, 3, tripled) && AddChecked(tripled, 2, bytes);
}

uint16_t* CodeArray(uint8_t* input, uint32_t capacity) {
  return reinterpret_cast<uint16_t*>(input + capacity);
}

// The four working blocks, obtained once per image.
struct LzwWorkBlocks {
  uint8_t* input;
  uint8_t* strip;
  uint8_t* band;
  LzwStringEntry* table;
  uint32_t inputCapacity;
};

// Makes room for a strip of count bytes, with a sixteenth to spare so that a run of growing strips does not
// re-size the block every time.
Status GrowInputBlock(LzwWorkBlocks& blocks, uint32_t count) {
  uint32_t spare = 0;
  uint32_t roundedUp = 0;
  if (!AddChecked(count, count / kInputSpareDivisor, spare) || !AddChecked(count, 1, roundedUp)) {
    return StatusNoMemory;
  }
  uint32_t capacity = std::max(spare & ~1u, roundedUp & ~1u);
  uint32_t bytes = 0;
  if (!InputBlockBytes(capacity, bytes)) return StatusNoMemory;
  void* grown = HeapReAlloc(g_heap, 0, blocks.input, bytes);
  if (grown == nullptr) return StatusNoMemory;  // the old block stays valid and is released by the caller
  blocks.input = static_cast<uint8_t*>(grown);
  blocks.inputCapacity = capacity;
  return StatusOk;
}

// Predictor 2: each byte was stored as its difference to the same sample one pixel to the left.
void UndoHorizontalDifferencing(uint8_t* row, uint32_t rowBytes, uint32_t distance) {
  for (uint32_t k = distance; k < rowBytes; ++k) row[k] = static_cast<uint8_t>(row[k] + row[k - distance]);
}

// The file stores red, green, blue; a bitmap row wants blue, green, red. Only whole pixels are written.
void CopyReversingPixels(uint8_t* target, const uint8_t* source, uint32_t rowBytes) {
  CopySwappingRedBlue(target, source, rowBytes / 3);
}

// Both steps for 24-bit rows in one pass: restores the differenced bytes in the strip buffer (where a later,
// shorter strip leaves them standing) and writes the restored pixels into the band with red and blue exchanged.
void RestoreAndReversePixels(uint8_t* target, uint8_t* source, uint32_t rowBytes) {
  if (rowBytes < 3) return;  // not one whole pixel: nothing to restore and nothing to copy
  uint8_t red = source[0];
  uint8_t green = source[1];
  uint8_t blue = source[2];
  target[0] = blue;
  target[1] = green;
  target[2] = red;
  uint32_t k = 3;
  for (; k + 2 < rowBytes; k += 3) {
    red = static_cast<uint8_t>(red + source[k]);
    green = static_cast<uint8_t>(green + source[k + 1]);
    blue = static_cast<uint8_t>(blue + source[k + 2]);
    source[k] = red;
    source[k + 1] = green;
    source[k + 2] = blue;
    target[k] = blue;
    target[k + 1] = green;
    target[k + 2] = red;
  }
  // A row of a partial pixel: its bytes are restored, not copied.
  for (; k < rowBytes; ++k) source[k] = static_cast<uint8_t>(source[k] + source[k - 3]);
}

// Both steps for rows of one sample per pixel in one pass: restored in the strip buffer and copied to the band.
void RestoreAndCopy(uint8_t* target, uint8_t* source, uint32_t rowBytes) {
  if (rowBytes == 0) return;
  uint8_t sum = source[0];
  target[0] = sum;
  for (uint32_t k = 1; k < rowBytes; ++k) {
    sum = static_cast<uint8_t>(sum + source[k]);
    source[k] = sum;
    target[k] = sum;
  }
}

// The strip's rows, top row first in the strip buffer, go into the band bottom row first.
void PlaceStripRows(const ImportJob& job, const LzwWorkBlocks& blocks, uint32_t rows, uint32_t stride) {
  const uint32_t rowBytes = job.rowBytes;
  const bool undoDifferencing = job.predictor == 2;
  const uint32_t distance = job.samplesPerPixel;
  const bool reversePixels = job.bitsPerPixel == 24;
  for (uint32_t r = 0; r < rows; ++r) {
    uint8_t* source = blocks.strip + size_t{r} * rowBytes;
    uint8_t* target = blocks.band + size_t{rows - 1 - r} * stride;
    if (undoDifferencing && reversePixels && distance == 3) {
      RestoreAndReversePixels(target, source, rowBytes);
    } else if (undoDifferencing && !reversePixels && distance == 1) {
      RestoreAndCopy(target, source, rowBytes);
    } else {
      if (undoDifferencing) UndoHorizontalDifferencing(source, rowBytes, distance);
      if (reversePixels) {
        CopyReversingPixels(target, source, rowBytes);
      } else {
        std::memcpy(target, source, rowBytes);
      }
    }
  }
}

Status DecodeStrips(ImportJob& job, LzwWorkBlocks& blocks, uint32_t firstStripRows, uint32_t stride) {
  PresetLzwStringTable(blocks.table);

  uint32_t stripRows = firstStripRows;
  uint32_t stripBytes = job.rowBytes * stripRows;  // both checked when the blocks were sized
  job.bandBits = blocks.band;
  job.bandRows = stripRows;
  job.bandBytes = stride * stripRows;
  uint32_t rowsRemaining = job.imageLength;
  uint32_t rowsDone = 0;
  bool haveReadEnd = false;
  uint32_t readEnd = 0;

  // A StripByteCounts array read before StripOffsets may be shorter than the strip list: the strips beyond
  // it are read as if the file gave no byte counts.
  const uint32_t byteCountsKnown = ValueArrayCount(job.stripByteCounts);
  // A byte count is checked against the file's size before any memory is sized from it. A file of 4 GiB or
  // more reports no 32-bit size (INVALID_SET_FILE_POINTER, the largest value): then only the reads check.
  // The position this leaves does not matter: the first strip always seeks.
  uint32_t fileSize = 0;
  if (byteCountsKnown != 0) fileSize = SetFilePointer(job.file, 0, nullptr, FILE_END);

  for (uint32_t index = 0; index < job.stripCount; ++index) {
    const uint32_t offset = job.stripOffsets[index];
    if (!haveReadEnd || offset != readEnd) {
      // Also keeps an offset of 0xFFFFFFFF from passing for INVALID_SET_FILE_POINTER.
      if (offset > kLargestFileOffset) return StatusBadFile;
      if (SetFilePointer(job.file, static_cast<LONG>(offset), nullptr, FILE_BEGIN) != offset) return StatusBadFile;
    }

    DWORD bytesRead = 0;
    if (index < byteCountsKnown) {
      const uint32_t count = job.stripByteCounts[index];
      // The read would come short: refuse before the input block is grown for a count the file cannot hold.
      if (offset > fileSize || count > fileSize - offset) return StatusBadFile;
      if (count > blocks.inputCapacity) {
        Status grown = GrowInputBlock(blocks, count);
        if (grown != StatusOk) return grown;
      }
      if (!ReadFile(job.file, blocks.input, count, &bytesRead, nullptr) || bytesRead < count) return StatusBadFile;
    } else {
      // Without a byte count the strip is whatever one read of inputCapacity bytes delivers.
      if (!ReadFile(job.file, blocks.input, blocks.inputCapacity, &bytesRead, nullptr)) return StatusBadFile;
    }
    haveReadEnd = true;
    readEnd = offset + bytesRead;  // below 2^32: the seek above reached offset within a 32-bit file position

    // An odd strip's last word takes the byte behind it as its low byte; make that byte 0 rather than
    // whatever the block held, so that a strip without EndOfInformation decodes the same every time.
    // bytesRead is at most the even inputCapacity, so an odd count leaves that byte inside the input area.
    if (bytesRead & 1u) blocks.input[bytesRead] = 0;

    uint16_t* codes = CodeArray(blocks.input, blocks.inputCapacity);
    Status status = UnpackLzwCodes(blocks.input, codes, bytesRead);
    if (status != StatusOk) return status;
    status = ExpandLzwCodes(blocks.table, codes, blocks.strip, stripBytes);
    if (status != StatusOk) return status;

    PlaceStripRows(job, blocks, stripRows, stride);
    job.bandTop = rowsDone;
    status = OutputBand(job);
    if (status != StatusOk) return status;

    rowsRemaining -= stripRows;
    rowsDone += stripRows;
    if (rowsRemaining < stripRows) {
      // The last, shorter strip; after it every surplus strip goes over as a band of 0 rows.
      stripRows = rowsRemaining;
      job.bandRows = stripRows;
      stripBytes = job.rowBytes * stripRows;
      job.bandBytes = stride * stripRows;
    }
  }
  return StatusOk;
}

}  // namespace

void PresetLzwStringTable(LzwStringEntry* table) {
  for (uint32_t i = 0; i < 256; ++i) table[i] = LzwStringEntry{0, 1};
}

Status UnpackLzwCodes(uint8_t* input, uint16_t* codes, uint32_t byteCount) {
  const uint32_t wordCount = byteCount / 2 + (byteCount & 1u);
  if (wordCount == 0) return StatusBadFile;

  // The words, read most significant bit first, hold this many bits; a code counts only when at least one
  // of them follows it.
  const uint64_t wordBits = uint64_t{wordCount} * 16;
  const size_t wordBytes = size_t{wordCount} * 2;
  // Codes that start before this bit can be read with one 32-bit load inside the words.
  const uint64_t wholeLoadBits = wordBytes >= 4 ? (uint64_t{wordBytes} - 3) * 8 : 0;
  const uint8_t* const words = input;

  uint64_t position = 0;  // bits of the words taken as codes so far
  uint32_t width = kFirstCodeBits;
  uint32_t counter = kFirstStringCode;
  uint32_t widthLimit = kFirstWidthLimit;
  uint16_t* out = codes;
  for (;;) {
    // A stretch of codes of this width, read with whole loads from inside the words and none of them the code
    // after which the width grows: of these only ClearCode and EndOfInformation need a second look.
    if (position < wholeLoadBits && counter + 1 < widthLimit) {
      const uint64_t fitting = (wholeLoadBits - 1 - position) / width + 1;
      const uint32_t stretch = static_cast<uint32_t>(std::min<uint64_t>(fitting, widthLimit - counter - 1));
      const uint32_t mask = (1u << width) - 1;
      const uint32_t shift = 32 - width;
      uint32_t taken = 0;
      uint16_t code = 0;
      for (; taken < stretch; ++taken) {
        uint32_t window = 0;
        std::memcpy(&window, words + (position >> 3), sizeof window);
        code = static_cast<uint16_t>(__builtin_bswap32(window) >> (shift - (position & 7)) & mask);
        position += width;
        out[taken] = code;
        if (static_cast<uint16_t>(code - ClearCode) <= EndOfInformation - ClearCode) break;
      }
      if (taken < stretch) {
        out += taken + 1;
        if (code == EndOfInformation) return StatusOk;
        width = kFirstCodeBits;  // ClearCode
        counter = kFirstStringCode;
        widthLimit = kFirstWidthLimit;
        continue;
      }
      out += stretch;
      counter += stretch;
    }

    uint16_t code = EndOfInformation;  // the input ends inside this code, or right after it
    if (position + width < wordBits) {
      const size_t at = static_cast<size_t>(position >> 3);
      uint32_t window = 0;  // the 32 bits from the code's first byte on, the earliest on top
      if (position < wholeLoadBits) {
        std::memcpy(&window, words + at, sizeof window);
        window = __builtin_bswap32(window);
      } else {
        for (size_t k = 0; k < 4; ++k) window |= (at + k < wordBytes ? uint32_t{words[at + k]} : 0u) << (24 - 8 * k);
      }
      // At most 7 + 12 bits are needed from the window.
      code = static_cast<uint16_t>(window >> (32 - (position & 7) - width) & ((1u << width) - 1));
      position += width;
    }
    *out++ = code;

    if (code == ClearCode) {
      width = kFirstCodeBits;
      counter = kFirstStringCode;
      widthLimit = kFirstWidthLimit;
      continue;
    }
    if (++counter == widthLimit) {
      // After 3837 codes past a ClearCode the table is full: only the end may follow.
      if (width == kLzwMaxCodeBits) return code == EndOfInformation ? StatusOk : StatusBadFile;
      ++width;
      widthLimit <<= 1;
    }
    if (code == EndOfInformation) return StatusOk;
  }
}

namespace {

// Copies count bytes from source to target; the source ends at or before the target's start, so the two never
// overlap. Short strings, the common case, are copied with a few loads and stores and never beyond their end.
inline void CopyString(uint8_t* target, const uint8_t* source, uint32_t count) {
  if (count <= 8) {
    if (count >= 4) {
      uint32_t head = 0;
      uint32_t tail = 0;
      std::memcpy(&head, source, 4);
      std::memcpy(&tail, source + count - 4, 4);
      std::memcpy(target, &head, 4);
      std::memcpy(target + count - 4, &tail, 4);
    } else {
      target[0] = source[0];
      if (count > 1) {
        target[1] = source[1];
        target[count - 1] = source[count - 1];
      }
    }
  } else if (count <= 16) {
    uint64_t head = 0;
    uint64_t tail = 0;
    std::memcpy(&head, source, 8);
    std::memcpy(&tail, source + count - 8, 8);
    std::memcpy(target, &head, 8);
    std::memcpy(target + count - 8, &tail, 8);
  } else {
    std::memcpy(target, source, count);
  }
}

}  // namespace

Status ExpandLzwCodes(LzwStringEntry* table, const uint16_t* codes, uint8_t* output, uint32_t limit) {
  if (codes[0] != ClearCode) return StatusBadFile;
  const uint16_t* in = codes + 1;
  uint32_t written = 0;
  for (;;) {
    // After a ClearCode: only the single-byte strings are defined.
    uint32_t nextFree = kFirstStringCode;
    uint32_t code = *in++;
    while (code == ClearCode) code = *in++;
    if (code == EndOfInformation) return StatusOk;
    if (written >= limit) return StatusOk;
    // A string code here would build on entries not written since the ClearCode.
    if (code >= kFirstStringCode) return StatusBadFile;
    // The previous code's string: where it was written and its length.
    uint32_t previousOffset = written;
    uint32_t previousLength = 1;
    output[written++] = static_cast<uint8_t>(code);

    for (;;) {
      code = *in++;
      if (code == EndOfInformation) return StatusOk;
      if (code == ClearCode) break;

      uint8_t* const target = output + written;
      uint32_t length = 1;
      if (code < 256) {
        // Decoding ends at the first string that would cross the strip's end; surplus data is ignored.
        if (written >= limit) return StatusOk;
        *target = static_cast<uint8_t>(code);
      } else if (code < nextFree) {
        // Every entry below nextFree was added since the ClearCode, from bytes of this strip already written.
        length = table[code].length;
        if (length > limit - written) return StatusOk;
        CopyString(target, output + table[code].offset, length);
      } else if (code == nextFree) {
        // The previous string followed by its own first byte; it ends right where the new string begins.
        length = previousLength + 1;
        if (length > limit - written) return StatusOk;
        CopyString(target, output + previousOffset, previousLength);
        target[previousLength] = output[previousOffset];
      } else {
        return StatusBadFile;
      }

      // The new string is the previous one followed by this string's first byte, which lies right behind it.
      table[nextFree] = LzwStringEntry{previousOffset, previousLength + 1};
      if (++nextFree == kLzwTableEntries) return StatusBadFile;
      previousOffset = written;
      previousLength = length;
      written += length;
    }
  }
}

Status DecodeLzwStrips(ImportJob& job) {
  // Horizontal differencing is defined here on whole bytes: 8-bit samples, or the three of a 24-bit pixel.
  if (job.predictor == 2 && job.samplesPerPixel == 1 && job.bitsPerPixel != 8) return StatusUnsupportedCompression;

  // A strip never holds more rows than the image, even when RowsPerStrip says more.
  const uint32_t firstStripRows = std::min(job.rowsPerStrip, job.imageLength);
  const uint32_t stride = RoundUpToFour(job.rowBytes);
  uint32_t stripBytes = 0;
  uint32_t bandBytes = 0;
  uint32_t spare = 0;
  uint32_t inputBytes = 0;
  // Blocks beyond 32-bit sizes are beyond this decoder: refuse them before anything is sized from them.
  if (!MultiplyChecked(job.rowBytes, firstStripRows, stripBytes) ||
      !MultiplyChecked(stride, firstStripRows, bandBytes) ||
      !AddChecked(stripBytes, stripBytes / kInputSpareDivisor, spare) || !InputBlockBytes(spare & ~1u, inputBytes)) {
    return StatusNoMemory;
  }

  LzwWorkBlocks blocks{};
  blocks.inputCapacity = spare & ~1u;
  Status status = StatusNoMemory;
  blocks.input = static_cast<uint8_t*>(HeapAlloc(g_heap, 0, inputBytes));
  // Zero-filled, so that bytes the first strip's codes do not reach are 0.
  if (blocks.input != nullptr) blocks.strip = static_cast<uint8_t*>(HeapAlloc(g_heap, HEAP_ZERO_MEMORY, stripBytes));
  // Zero-filled: the bytes of a row beyond rowBytes are never written.
  if (blocks.strip != nullptr) blocks.band = static_cast<uint8_t*>(HeapAlloc(g_heap, HEAP_ZERO_MEMORY, bandBytes));
  if (blocks.band != nullptr) {
    blocks.table =
        static_cast<LzwStringEntry*>(HeapAlloc(g_heap, 0, size_t{kLzwTableEntries} * sizeof(LzwStringEntry)));
  }
  if (blocks.table != nullptr) status = DecodeStrips(job, blocks, firstStripRows, stride);

  if (blocks.table != nullptr) HeapFree(g_heap, 0, blocks.table);
  if (blocks.band != nullptr) HeapFree(g_heap, 0, blocks.band);
  if (blocks.strip != nullptr) HeapFree(g_heap, 0, blocks.strip);
  if (blocks.input != nullptr) HeapFree(g_heap, 0, blocks.input);
  return status;
}

}  // namespace mora
