#include "decode/lzw.h"

#include <algorithm>
#include <cstring>

#include "decode/strip_producers.h"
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

// The file stores red, green, blue; a bitmap row wants blue, green, red.
void CopyReversingPixels(uint8_t* target, const uint8_t* source, uint32_t rowBytes) {
  for (uint32_t k = 0; k + 2 < rowBytes; k += 3) {
    target[k] = source[k + 2];
    target[k + 1] = source[k + 1];
    target[k + 2] = source[k];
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
    if (undoDifferencing) UndoHorizontalDifferencing(source, rowBytes, distance);
    if (reversePixels) {
      CopyReversingPixels(target, source, rowBytes);
    } else {
      std::memcpy(target, source, rowBytes);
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
  for (uint32_t i = 0; i < 256; ++i) table[i] = LzwStringEntry{-1, 1, static_cast<uint8_t>(i)};
}

Status UnpackLzwCodes(uint8_t* input, uint16_t* codes, uint32_t byteCount) {
  const uint32_t wordCount = byteCount / 2 + (byteCount & 1u);

  // Each word becomes a big-endian value, the earlier byte on top, so that codes read from the words most
  // significant bit first.
  for (uint8_t *word = input, *end = input + size_t{wordCount} * 2; word != end; word += 2) {
    const uint16_t value = static_cast<uint16_t>(word[0] << 8 | word[1]);
    std::memcpy(word, &value, sizeof value);
  }
  if (wordCount == 0) return StatusBadFile;

  const uint8_t* words = input;
  uint32_t nextWord = 0;
  uint32_t bitBuffer = 0;     // the low bufferedBits bits are unread input; bits above them are stale
  uint32_t bufferedBits = 0;  // at most 11 left over + 16 loaded: always fits
  uint32_t width = kFirstCodeBits;
  uint32_t counter = kFirstStringCode;
  uint32_t widthLimit = kFirstWidthLimit;
  uint16_t* out = codes;
  for (;;) {
    while (bufferedBits < width && nextWord < wordCount) {
      uint16_t value = 0;
      std::memcpy(&value, words + size_t{nextWord} * 2, sizeof value);
      ++nextWord;
      bitBuffer = bitBuffer << 16 | value;
      bufferedBits += 16;
    }
    uint16_t code = 0;
    if (bufferedBits < width || (bufferedBits == width && nextWord == wordCount)) {
      // The input ends inside this code, or right after it: a code counts only when an input bit follows it.
      code = EndOfInformation;
    } else {
      bufferedBits -= width;
      code = static_cast<uint16_t>(bitBuffer >> bufferedBits & ((1u << width) - 1));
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
    uint8_t firstByte = static_cast<uint8_t>(code);
    output[written++] = firstByte;
    uint32_t previous = code;

    for (;;) {
      code = *in++;
      if (code == EndOfInformation) return StatusOk;
      if (code == ClearCode) break;

      uint32_t length = 0;
      if (code < nextFree) {
        length = table[code].length;
      } else if (code == nextFree) {
        length = table[previous].length + 1;  // the previous string followed by its own first byte
      } else {
        return StatusBadFile;
      }
      // Decoding ends at the first string that would cross the strip's end; surplus data is ignored.
      if (length > limit - written) return StatusOk;

      // The string is written from its end backwards along the prefix chain; its stored length says where
      // the end lies. Every entry below nextFree was written since the ClearCode on a chain of exactly its
      // length, so the walk stays inside the string.
      uint8_t* p = output + written + length;
      written += length;
      int32_t entry = static_cast<int32_t>(code);
      if (code == nextFree) {
        *--p = firstByte;
        entry = static_cast<int32_t>(previous);
      }
      do {
        *--p = table[entry].lastByte;
        entry = table[entry].prefix;
      } while (entry >= 0);
      firstByte = *p;

      table[nextFree] = LzwStringEntry{static_cast<int32_t>(previous), table[previous].length + 1, firstByte};
      if (++nextFree == kLzwTableEntries) return StatusBadFile;
      previous = code;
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
