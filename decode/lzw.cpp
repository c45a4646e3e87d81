#include "decode/lzw.h"

#include <algorithm>
#include <cstring>

#include "core/checked_math.h"
#include "core/module.h"
#include "core/value_array.h"
#include "decode/strip_producers.h"
#include "decode/swap_red_blue.h"
#include "platform/win32.h"

namespace mora {
namespace {

constexpr uint32_t kFirstCodeBits = 9;
constexpr uint32_t kFirstWidthLimit = 1u << kFirstCodeBits;

// The length of ClearCode and EndOfInformation in the table: more than any strip can hold.
constexpr uint32_t kNotAString = 0xFFFFFFFFu;

// A file position is set with a 32-bit distance and no high part, which reaches only offsets below 2^31.
constexpr uint32_t kLargestFileOffset = 0x7FFFFFFFu;

// LZW can make a strip larger than its raw rows; the input area keeps a sixteenth to spare for that.
constexpr uint32_t kInputSpareDivisor = 16;

// The largest input area this decoder takes: one for which three times its size and two bytes still fit in
// 32 bits, the room that a code array behind the strip's bytes would take. Larger strips are refused with
// StatusNoMemory.
bool InputCapacityWithinLimit(uint32_t capacity) {
  uint32_t tripled = 0;
  uint32_t bytes = 0;
  return MultiplyChecked(capacity, 3, tripled) && AddChecked(tripled, 2, bytes);
}

// A strip's output area in the strip block: the literal bytes, the strip's bytes and the slack behind them.
bool StripLaneBytes(uint32_t stripBytes, uint32_t& bytes) {
  return AddChecked(stripBytes, kLzwLiteralBytes + kLzwOutputSlack, bytes);
}

// The working blocks, obtained once per image. The strip block holds one lane, or two when the image has
// more than one strip: strips are then decoded into the lanes in turn, so that the bytes a short strip's
// codes do not reach can be taken from the lane of the strip before it (the copies may have overwritten a few
// of them).
struct LzwWorkBlocks {
  uint8_t* input;
  uint8_t* strips;
  uint8_t* band;
  LzwStringEntry* table;
  uint32_t inputCapacity;
  uint32_t laneBytes;
  uint32_t lanes;
};

uint8_t* LaneOutput(const LzwWorkBlocks& blocks, uint32_t lane) {
  return blocks.strips + size_t{lane} * blocks.laneBytes + kLzwLiteralBytes;
}

// Makes room for a strip of count bytes, with a sixteenth to spare so that a run of growing strips does not
// re-size the block every time.
Status GrowInputBlock(LzwWorkBlocks& blocks, uint32_t count) {
  uint32_t spare = 0;
  uint32_t roundedUp = 0;
  if (!AddChecked(count, count / kInputSpareDivisor, spare) || !AddChecked(count, 1, roundedUp)) {
    return StatusNoMemory;
  }
  uint32_t capacity = std::max(spare & ~1u, roundedUp & ~1u);
  if (!InputCapacityWithinLimit(capacity)) return StatusNoMemory;
  void* grown = HeapReAlloc(g_heap, 0, blocks.input, capacity);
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
void PlaceStripRows(const ImportJob& job, uint8_t* strip, uint8_t* band, uint32_t rows, uint32_t stride) {
  const uint32_t rowBytes = job.rowBytes;
  const bool undoDifferencing = job.predictor == 2;
  const uint32_t distance = job.samplesPerPixel;
  const bool reversePixels = job.bitsPerPixel == 24;
  for (uint32_t r = 0; r < rows; ++r) {
    uint8_t* source = strip + size_t{r} * rowBytes;
    uint8_t* target = band + size_t{rows - 1 - r} * stride;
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
  for (uint32_t lane = 0; lane < blocks.lanes; ++lane) PresetLzwLiterals(LaneOutput(blocks, lane) - kLzwLiteralBytes);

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

    // The strip buffer as the previous strip left it: the other lane (or, for the first strip, the zero-filled
    // block); this strip's lane becomes the strip buffer.
    uint8_t* const strip = LaneOutput(blocks, index % blocks.lanes);
    const uint8_t* const before = LaneOutput(blocks, (index + 1) % blocks.lanes);
    uint32_t written = 0;
    Status status = DecodeLzwStrip(blocks.input, bytesRead, blocks.table, strip, stripBytes, written);
    if (status != StatusOk) return status;
    if (written < stripBytes) {
      // A strip that yields fewer bytes than it should keeps the previous strip's bytes from there on.
      if (blocks.lanes == 1) {
        std::memset(strip + written, 0, stripBytes - written);  // only one strip, decoded over zero bytes
      } else {
        std::memcpy(strip + written, before + written, stripBytes - written);
      }
    }

    PlaceStripRows(job, strip, blocks.band, stripRows, stride);
    job.bandTop = rowsDone;
    status = job.bandSink(job);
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
  for (uint32_t i = 0; i < 256; ++i) table[i] = LzwStringEntry{i, 1};
  table[ClearCode] = LzwStringEntry{0, kNotAString};
  table[EndOfInformation] = LzwStringEntry{0, kNotAString};
}

void PresetLzwLiterals(uint8_t* literals) {
  for (uint32_t i = 0; i < kLzwLiteralBytes; ++i) literals[i] = static_cast<uint8_t>(i);
}

namespace {

inline uint64_t Load64(const uint8_t* bytes) {
  uint64_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// Reads the codes of one strip from its bytes. The strip is read as 16-bit words, the earlier byte on top; the
// low byte of an odd strip's last word is 0.
struct CodeReader {
  const uint8_t* input;
  uint32_t byteCount;
  uint64_t wordBits;  // bits in the words; a code counts only when at least one of them follows it
  uint64_t fastBits;  // a code that starts before this bit is read with one 8-byte load of strip bytes
  uint64_t position;  // bits taken as codes so far
};

CodeReader StartReading(const uint8_t* input, uint32_t byteCount) {
  const uint64_t words = uint64_t{byteCount / 2} + (byteCount & 1u);
  return CodeReader{input, byteCount, words * 16, byteCount >= 8 ? (uint64_t{byteCount} - 7) * 8 : 0, 0};
}

// The last few bytes of the strip, one at a time; EndOfInformation once the words end inside the code or right
// after it.
[[gnu::noinline]] uint32_t FetchNearEnd(CodeReader& reader, uint32_t width) {
  if (reader.position + width >= reader.wordBits) return EndOfInformation;
  const uint64_t at = reader.position >> 3;
  uint32_t window = 0;  // the 24 bits from the code's first byte on; at most 7 + 12 of them are needed
  for (uint64_t k = 0; k < 3; ++k) {
    window |= (at + k < reader.byteCount ? uint32_t{reader.input[at + k]} : 0u) << (16 - 8 * k);
  }
  const uint32_t code = window >> (24 - (reader.position & 7) - width) & ((1u << width) - 1);
  reader.position += width;
  return code;
}

inline uint32_t Fetch(CodeReader& reader, uint32_t width) {
  if (reader.position < reader.fastBits) [[likely]] {
    const uint64_t window = __builtin_bswap64(Load64(reader.input + (reader.position >> 3)));
    const auto code = static_cast<uint32_t>(window << (reader.position & 7) >> (64 - width));
    reader.position += width;
    return code;
  }
  return FetchNearEnd(reader, width);
}

// Decoding stopped at the strip's limit with a code that was neither ClearCode nor EndOfInformation; counter
// is the code counter before it (one ahead of the next free entry). The codes after it are read on as far as
// the end, only to refuse a stream that would need 13-bit codes, as if every code had been read first.
[[gnu::noinline]] Status FinishReading(CodeReader& reader, uint32_t width, uint32_t counter) {
  for (;;) {
    if (++counter == 1u << width) {
      // After 3837 codes past a ClearCode the table is full: only the end may follow.
      if (width == kLzwMaxCodeBits) return StatusBadFile;
      ++width;
    }
    uint32_t code = Fetch(reader, width);
    while (code == ClearCode) {
      width = kFirstCodeBits;
      counter = kFirstStringCode;
      code = Fetch(reader, width);
    }
    if (code == EndOfInformation) return StatusOk;
  }
}

// Copies a string of count bytes that ends at or before target. Strings of up to 16 bytes, nearly all of them,
// move as one 16-byte block: the bytes past the string's end are left holding whatever followed the source,
// inside the output's slack when the string ends near the limit, and are written again by the strings that
// follow. Longer strings end exactly at their end.
inline void CopyString(uint8_t* target, const uint8_t* source, uint32_t count) {
  uint8_t block[16];
  if (count <= sizeof block) [[likely]] {
    std::memcpy(block, source, sizeof block);
    std::memcpy(target, block, sizeof block);
    return;
  }
  uint32_t copied = 0;
  for (; copied + sizeof block < count; copied += sizeof block) {
    std::memcpy(block, source + copied, sizeof block);
    std::memcpy(target + copied, block, sizeof block);
  }
  std::memcpy(block, source + count - sizeof block, sizeof block);
  std::memcpy(target + count - sizeof block, block, sizeof block);
}

}  // namespace

Status DecodeLzwStrip(const uint8_t* input, uint32_t byteCount, LzwStringEntry* table, uint8_t* output,
                      uint32_t limit, uint32_t& written) {
  written = 0;
  CodeReader reader = StartReading(input, byteCount);
  if (reader.wordBits == 0) return StatusBadFile;
  if (Fetch(reader, kFirstCodeBits) != ClearCode) return StatusBadFile;
  // Entries count their offsets from here: the literal bytes, then the output.
  const uint8_t* const base = output - kLzwLiteralBytes;
  for (;;) {
    // After a ClearCode: 9-bit codes, and only the single-byte strings are defined.
    uint32_t width = kFirstCodeBits;
    uint32_t code = Fetch(reader, width);
    while (code == ClearCode) code = Fetch(reader, width);
    if (code == EndOfInformation) return StatusOk;
    if (written >= limit) return FinishReading(reader, width, kFirstStringCode);
    // A string code here would build on entries not written since the ClearCode.
    if (code >= kFirstStringCode) return StatusBadFile;
    output[written] = static_cast<uint8_t>(code);
    // The previous code's string, as the entry that the next code adds would name it without its last byte.
    LzwStringEntry previous{kLzwLiteralBytes + written, 1};
    ++written;
    uint32_t nextFree = kFirstStringCode;
    uint32_t widening = kFirstWidthLimit - 1;  // the next free entry at which codes grow by one bit

    for (;;) {
      code = Fetch(reader, width);
      uint8_t* const target = output + written;
      uint32_t length = 0;
      if (code < nextFree) [[likely]] {
        // A literal, a string added since the ClearCode, or one of the two codes that are no strings.
        const LzwStringEntry entry = table[code];
        length = entry.length;
        if (length > limit - written) [[unlikely]] {
          if (code == ClearCode) break;
          if (code == EndOfInformation) return StatusOk;
          // Decoding ends at the first string that would cross the strip's end; surplus data is ignored.
          return FinishReading(reader, width, nextFree + 1);
        }
        CopyString(target, base + entry.offset, length);
      } else if (code == nextFree) {
        // The previous string followed by its own first byte; it ends right where the new string begins.
        length = previous.length + 1;
        if (length > limit - written) return FinishReading(reader, width, nextFree + 1);
        const uint8_t* const source = base + previous.offset;
        CopyString(target, source, previous.length);
        target[previous.length] = source[0];
      } else {
        return StatusBadFile;
      }

      // The new entry is the previous string followed by this string's first byte, which lies right behind it.
      table[nextFree] = LzwStringEntry{previous.offset, previous.length + 1};
      previous = LzwStringEntry{kLzwLiteralBytes + written, length};
      written += length;
      if (++nextFree == widening) [[unlikely]] {
        // That was the 3838th code after a ClearCode: in its place only ClearCode or the end may stand,
        // since the next code would need 13 bits.
        if (width == kLzwMaxCodeBits) return StatusBadFile;
        ++width;
        widening = 2 * widening + 1;
      }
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
  uint32_t laneBytes = 0;
  uint32_t stripBlockBytes = 0;
  // Two lanes when a strip can follow another: see LzwWorkBlocks.
  const uint32_t lanes = job.stripCount > 1 ? 2 : 1;
  // Blocks beyond 32-bit sizes are beyond this decoder: refuse them before anything is sized from them.
  if (!MultiplyChecked(job.rowBytes, firstStripRows, stripBytes) ||
      !MultiplyChecked(stride, firstStripRows, bandBytes) ||
      !AddChecked(stripBytes, stripBytes / kInputSpareDivisor, spare) || !InputCapacityWithinLimit(spare & ~1u) ||
      !StripLaneBytes(stripBytes, laneBytes) || !MultiplyChecked(laneBytes, lanes, stripBlockBytes)) {
    return StatusNoMemory;
  }

  LzwWorkBlocks blocks{};
  blocks.inputCapacity = spare & ~1u;
  blocks.laneBytes = laneBytes;
  blocks.lanes = lanes;
  Status status = StatusNoMemory;
  blocks.input = static_cast<uint8_t*>(HeapAlloc(g_heap, 0, blocks.inputCapacity));
  // Zero-filled, so that bytes the first strip's codes do not reach are 0.
  if (blocks.input != nullptr) {
    blocks.strips = static_cast<uint8_t*>(HeapAlloc(g_heap, HEAP_ZERO_MEMORY, stripBlockBytes));
  }
  // Zero-filled: the bytes of a row beyond rowBytes are never written.
  if (blocks.strips != nullptr) blocks.band = static_cast<uint8_t*>(HeapAlloc(g_heap, HEAP_ZERO_MEMORY, bandBytes));
  if (blocks.band != nullptr) {
    blocks.table =
        static_cast<LzwStringEntry*>(HeapAlloc(g_heap, 0, size_t{kLzwTableEntries} * sizeof(LzwStringEntry)));
  }
  if (blocks.table != nullptr) status = DecodeStrips(job, blocks, firstStripRows, stride);

  if (blocks.table != nullptr) HeapFree(g_heap, 0, blocks.table);
  if (blocks.band != nullptr) HeapFree(g_heap, 0, blocks.band);
  if (blocks.strips != nullptr) HeapFree(g_heap, 0, blocks.strips);
  if (blocks.input != nullptr) HeapFree(g_heap, 0, blocks.input);
  return status;
}

}  // namespace mora
