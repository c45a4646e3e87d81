#include "decode/lzw.h"

#include <algorithm>
#include <cstring>

namespace mora {
namespace {

constexpr uint32_t kFirstCodeBits = 9;
constexpr uint32_t kFirstWidthLimit = 1u << kFirstCodeBits;

// The length of ClearCode and EndOfInformation in the table: more than any strip can hold.
constexpr uint32_t kNotAString = 0xFFFFFFFFu;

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
[[gnu::noinline]] Status Fail(LzwFailure* failure, ReasonCode reason, uint32_t code, uint64_t bit) {
  if (failure != nullptr) *failure = LzwFailure{reason, code, bit};
  return StatusBadFile;
}

[[gnu::noinline]] Status FinishReading(CodeReader& reader, uint32_t width, uint32_t counter, LzwFailure* failure) {
  uint32_t code = 0;
  for (;;) {
    if (++counter == 1u << width) {
      // After 3837 codes past a ClearCode the table is full: only the end may follow.
      if (width == kLzwMaxCodeBits) return Fail(failure, ReasonLzwTableFull, code, reader.position);
      ++width;
    }
    code = Fetch(reader, width);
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

// How a strip's codes are read: as the rules above have them, or as the extended import reads them, with codes
// packed most significant bit first or, in old-style strips, least significant bit first.
enum class Reading { Strict, Extended, OldStyle };

// Past a full table the extended reading goes on adding entries no 12-bit code can name, as libtiff does, up
// to this next free entry (4095 + 1024); then only ClearCode or the end may follow.
constexpr uint32_t kExtendedTableEnd = (1u << kLzwMaxCodeBits) - 1 + 1024;

// An old-style code, least significant bit first; it counts only when all its bits lie in the strip, and the
// end of the strip reads as EndOfInformation.
[[gnu::noinline]] uint32_t FetchOldStyle(CodeReader& reader, uint32_t width) {
  if (reader.position + width > uint64_t{reader.byteCount} * 8) return EndOfInformation;
  const uint64_t at = reader.position >> 3;
  uint32_t window = 0;  // the 24 bits from the code's first byte on, the first byte lowest
  for (uint64_t k = 0; k < 3 && at + k < reader.byteCount; ++k) {
    window |= uint32_t{reader.input[at + k]} << (8 * k);
  }
  const uint32_t code = window >> (reader.position & 7) & ((1u << width) - 1);
  reader.position += width;
  return code;
}

template <Reading kReading>
inline uint32_t NextCode(CodeReader& reader, uint32_t width) {
  if constexpr (kReading == Reading::OldStyle) {
    return FetchOldStyle(reader, width);
  } else {
    return Fetch(reader, width);
  }
}

// The extended reading of a string that crosses the strip's limit: the part that fits is written, and decoding
// ends there.
inline Status WriteUpToLimit(uint8_t* target, const uint8_t* source, uint32_t count, uint32_t limit,
                             uint32_t& written) {
  if (count != 0) CopyString(target, source, count);
  written = limit;
  return StatusOk;
}

template <Reading kReading>
Status DecodeCodes(const uint8_t* input, uint32_t byteCount, LzwStringEntry* table, uint8_t* output, uint32_t limit,
                   uint32_t& written, LzwFailure* failure) {
  constexpr bool kStrict = kReading == Reading::Strict;
  written = 0;
  CodeReader reader = StartReading(input, byteCount);
  if (reader.wordBits == 0) return Fail(failure, ReasonLzwEmptyStrip, 0, 0);
  if (const uint32_t first = NextCode<kReading>(reader, kFirstCodeBits); first != ClearCode) {
    return Fail(failure, ReasonLzwNoClearCode, first, 0);
  }
  // Entries count their offsets from here: the literal bytes, then the output.
  const uint8_t* const base = output - kLzwLiteralBytes;
  for (;;) {
    // After a ClearCode: 9-bit codes, and only the single-byte strings are defined.
    uint32_t width = kFirstCodeBits;
    uint32_t code = NextCode<kReading>(reader, width);
    while (code == ClearCode) code = NextCode<kReading>(reader, width);
    if (code == EndOfInformation) return StatusOk;
    if (written >= limit) {
      // The extended reading stops at the limit and reads nothing further.
      if constexpr (!kStrict) return StatusOk;
      return FinishReading(reader, width, kFirstStringCode, failure);
    }
    // A string code here would build on entries not written since the ClearCode.
    if (code >= kFirstStringCode) return Fail(failure, ReasonLzwStringAfterClear, code, reader.position - width);
    output[written] = static_cast<uint8_t>(code);
    // The previous code's string, as the entry that the next code adds would name it without its last byte.
    LzwStringEntry previous{kLzwLiteralBytes + written, 1};
    ++written;
    uint32_t nextFree = kFirstStringCode;
    // The next free entry at which codes grow by one bit; old-style codes grow one entry later.
    uint32_t widening = kReading == Reading::OldStyle ? kFirstWidthLimit : kFirstWidthLimit - 1;

    for (;;) {
      code = NextCode<kReading>(reader, width);
      uint8_t* const target = output + written;
      uint32_t length = 0;
      if (code < nextFree) [[likely]] {
        // A literal, a string added since the ClearCode, or one of the two codes that are no strings.
        const LzwStringEntry entry = table[code];
        length = entry.length;
        if (length > limit - written) [[unlikely]] {
          if (code == ClearCode) break;
          if (code == EndOfInformation) return StatusOk;
          if constexpr (!kStrict) return WriteUpToLimit(target, base + entry.offset, limit - written, limit, written);
          // Decoding ends at the first string that would cross the strip's end; surplus data is ignored.
          return FinishReading(reader, width, nextFree + 1, failure);
        }
        CopyString(target, base + entry.offset, length);
      } else if (code == nextFree) {
        // The previous string followed by its own first byte; it ends right where the new string begins.
        length = previous.length + 1;
        const uint8_t* const source = base + previous.offset;
        if (length > limit - written) {
          if constexpr (!kStrict) return WriteUpToLimit(target, source, limit - written, limit, written);
          return FinishReading(reader, width, nextFree + 1, failure);
        }
        CopyString(target, source, previous.length);
        target[previous.length] = source[0];
      } else {
        if constexpr (!kStrict) {
          if (written == limit) return StatusOk;  // the extended reading would not have read this code
        }
        return Fail(failure, ReasonLzwCodeNotInTable, code, reader.position - width);
      }

      // The new entry is the previous string followed by this string's first byte, which lies right behind it.
      // Past a full table the extended reading's entries lie beyond every 12-bit code and are not kept.
      if (kStrict || nextFree < kLzwTableEntries)
        table[nextFree] = LzwStringEntry{previous.offset, previous.length + 1};
      previous = LzwStringEntry{kLzwLiteralBytes + written, length};
      written += length;
      if (++nextFree == widening) [[unlikely]] {
        if (width == kLzwMaxCodeBits) {
          // That was the 3838th code after a ClearCode: in its place only ClearCode or the end may stand,
          // since the next code would need 13 bits.
          if constexpr (kStrict) return Fail(failure, ReasonLzwTableFull, code, reader.position);
          // The extended reading goes on at 12 bits, and only once entry 5118 is added must a ClearCode or
          // the end come; unless decoding has reached the limit, when nothing more is read.
          if (widening != kExtendedTableEnd) {
            widening = kExtendedTableEnd;
            continue;
          }
          if (written == limit) return StatusOk;
          const uint64_t bit = reader.position;
          code = NextCode<kReading>(reader, width);
          if (code == ClearCode) break;
          if (code == EndOfInformation) return StatusOk;
          return Fail(failure, ReasonLzwTableFull, code, bit);
        }
        ++width;
        widening = kReading == Reading::OldStyle ? 2 * widening : 2 * widening + 1;
      }
    }
  }
}

// ---- Pieces. The window holds the strip's bytes from windowAt on; codes are read from it as from a whole strip,
// and the window moves on (keeping the bytes from the next code's first on) when a code would reach past it.

constexpr uint8_t kPhaseStart = 0;       // nothing read yet
constexpr uint8_t kPhaseAfterClear = 1;  // a ClearCode was read, or the strip's first code
constexpr uint8_t kPhaseCodes = 2;       // within the codes after a ClearCode
constexpr uint8_t kPhaseEnded = 3;

bool WindowReachesEnd(const LzwPieces& p) {
  return p.windowAt + p.filled >= p.byteCount;
}

void SetFastBits(LzwPieces& p) {
  p.fastBits = p.filled >= 8 ? (uint64_t{p.filled} - 7) * 8 : 0;
}

// Moves the window on to the byte that holds the next code's first bit and fills it up; false once the source
// fails (pieces.readFailed).
[[gnu::noinline]] bool MoveWindow(LzwPieces& p) {
  const auto kept = static_cast<uint32_t>(p.position >> 3);
  std::memmove(p.window, p.window + kept, p.filled - kept);
  p.filled -= kept;
  p.windowAt += kept;
  p.position -= uint64_t{kept} * 8;
  while (p.filled < p.windowBytes && !WindowReachesEnd(p)) {
    const uint64_t unread = p.byteCount - (p.windowAt + p.filled);
    const auto asked = static_cast<uint32_t>(std::min<uint64_t>(unread, p.windowBytes - p.filled));
    uint32_t delivered = 0;
    if (!p.source.read(p.source.context, p.window + p.filled, asked, delivered) || delivered > asked ||
        (p.counted && delivered < asked)) {
      p.readFailed = true;
      return false;
    }
    p.filled += delivered;
    if (delivered < asked) p.byteCount = static_cast<uint32_t>(p.windowAt + p.filled);  // the file ends here
  }
  SetFastBits(p);
  return true;
}

uint64_t AbsoluteBit(const LzwPieces& p) {
  return p.windowAt * 8 + p.position;
}

// As FetchNearEnd and Fetch, over the window.
[[gnu::noinline]] uint32_t FetchPieceNearEnd(LzwPieces& p, uint32_t width) {
  if (!WindowReachesEnd(p)) {
    if (!MoveWindow(p)) return EndOfInformation;
    if (p.position < p.fastBits) {
      const uint64_t window = __builtin_bswap64(Load64(p.window + (p.position >> 3)));
      const auto code = static_cast<uint32_t>(window << (p.position & 7) >> (64 - width));
      p.position += width;
      return code;
    }
    if (!WindowReachesEnd(p)) return EndOfInformation;  // a window of fewer than 8 bytes: not given
  }
  const uint64_t words = uint64_t{p.byteCount / 2} + (p.byteCount & 1u);
  if (AbsoluteBit(p) + width >= words * 16) return EndOfInformation;
  const uint64_t at = p.position >> 3;
  uint32_t window = 0;
  for (uint64_t k = 0; k < 3; ++k) window |= (at + k < p.filled ? uint32_t{p.window[at + k]} : 0u) << (16 - 8 * k);
  const uint32_t code = window >> (24 - (p.position & 7) - width) & ((1u << width) - 1);
  p.position += width;
  return code;
}

inline uint32_t FetchPiece(LzwPieces& p, uint32_t width) {
  if (p.position < p.fastBits) [[likely]] {
    const uint64_t window = __builtin_bswap64(Load64(p.window + (p.position >> 3)));
    const auto code = static_cast<uint32_t>(window << (p.position & 7) >> (64 - width));
    p.position += width;
    return code;
  }
  return FetchPieceNearEnd(p, width);
}

// As FetchOldStyle, over the window.
[[gnu::noinline]] uint32_t FetchPieceOldStyle(LzwPieces& p, uint32_t width) {
  if ((p.position >> 3) + 3 > p.filled && !WindowReachesEnd(p) && !MoveWindow(p)) return EndOfInformation;
  if (AbsoluteBit(p) + width > uint64_t{p.byteCount} * 8) return EndOfInformation;
  const uint64_t at = p.position >> 3;
  uint32_t window = 0;
  for (uint64_t k = 0; k < 3 && at + k < p.filled; ++k) window |= uint32_t{p.window[at + k]} << (8 * k);
  const uint32_t code = window >> (p.position & 7) & ((1u << width) - 1);
  p.position += width;
  return code;
}

template <Reading kReading>
inline uint32_t NextPieceCode(LzwPieces& p, uint32_t width) {
  if constexpr (kReading == Reading::OldStyle) {
    return FetchPieceOldStyle(p, width);
  } else {
    return FetchPiece(p, width);
  }
}

// After a ClearCode no entry names the region's bytes: those before keep are dropped when a cycle of history
// could otherwise outgrow the region, and those from keep on move to its start. A picture whose ClearCodes come
// less than the history apart so never has its history moved while an entry names it.
void DropNamedBytes(LzwPieces& p, uint32_t keep) {
  if (uint64_t{p.written - p.regionStart} + p.historyBytes + kLzwLongestString <= p.regionBytes) return;
  std::memmove(p.region, p.region + (keep - p.regionStart), p.written - keep);
  p.regionStart = keep;
}

// An entry whose stretch has left the region has the length of no string (the one test for room in the codes'
// loop finds it, as it finds ClearCode), and in place of its offset its last byte and its length.
constexpr uint32_t kDroppedLengthShift = 8;

// The region is full within a cycle: the bytes before keep and before the last half of the history are dropped,
// the others move to the region's start, and with them the previous string and every entry whose stretch
// they hold; the other entries are marked as dropped.
[[gnu::noinline]] void DropHistory(LzwPieces& p, uint32_t keep) {
  const uint32_t from = std::min(keep, p.written - p.historyBytes / 2);  // within the region: see DecodeLzwPiece
  const uint32_t dropped = from - p.regionStart;
  const uint32_t entries = std::min(p.nextFree, kLzwTableEntries);
  for (uint32_t code = kFirstStringCode; code < entries; ++code) {
    LzwStringEntry& entry = p.table[code];
    if (entry.length == kNotAString) continue;  // dropped before
    if (entry.offset >= kLzwLiteralBytes + dropped) {
      entry.offset -= dropped;
      continue;
    }
    const uint8_t last = p.region[entry.offset - kLzwLiteralBytes + entry.length - 1];
    entry = LzwStringEntry{last | entry.length << kDroppedLengthShift, kNotAString};
  }
  p.previous.offset -= dropped;
  std::memmove(p.region, p.region + dropped, p.written - from);
  p.regionStart = from;
}

// CopyString for the string that crosses the strip's limit, out of the codes' loop.
[[gnu::noinline]] void CopyLastString(uint8_t* target, const uint8_t* source, uint32_t count) {
  CopyString(target, source, count);
}

// Writes the string of code, an entry whose stretch has left the region, at out (behind every stretch of the
// table): its last bytes walking back from entry to prefix entry (LzwPieces::links) until one whose stretch is
// in the region, or a literal, gives the rest as one copy. Every entry walked is a prefix of the string and
// now names its stretch at out, so that using it again is a copy. Returns the string's length.
[[gnu::noinline]] uint32_t RebuildString(LzwStringEntry* table, const uint16_t* links, const uint8_t* base,
                                         uint32_t code, uint8_t* out) {
  const auto anchor = static_cast<uint32_t>(out - base);
  const uint32_t length = table[code].offset >> kDroppedLengthShift;
  for (;;) {
    const LzwStringEntry entry = table[code];
    if (entry.length != kNotAString) {
      std::memcpy(out, base + entry.offset, entry.length);
      return length;
    }
    const uint32_t entryLength = entry.offset >> kDroppedLengthShift;
    out[entryLength - 1] = static_cast<uint8_t>(entry.offset);
    table[code] = LzwStringEntry{anchor, entryLength};
    code = links[code];
  }
}

Status EndPieces(LzwPieces& p, Status status = StatusOk) {
  p.phase = kPhaseEnded;
  p.ended = true;
  return status;
}

Status FailPiece(LzwPieces& p, LzwFailure* failure, ReasonCode reason, uint32_t code, uint64_t bit) {
  if (p.readFailed) return EndPieces(p, StatusBadFile);
  return EndPieces(p, Fail(failure, reason, code, bit));
}

// DecodeCodes<kReading> for a reading other than the strict one, stopping once target bytes are written and
// going on from there at the next call.
template <Reading kReading>
Status DecodePieceCodes(LzwPieces& p, uint32_t keep, uint32_t target, LzwFailure* failure) {
  LzwStringEntry* const table = p.table;
  uint8_t* const base = p.region - kLzwLiteralBytes;
  uint16_t* const links = p.links;
  uint16_t* const linkAfter = links + 1;  // linkAfter[code]: the link of the entry after code
  const uint32_t limit = p.limit;
  // Strings begin before this many bytes of the region, so that the longest still fits.
  const uint32_t roomBytes = p.regionBytes - kLzwLongestString;
  for (;;) {
    if (p.phase == kPhaseAfterClear) {
      if (p.written >= target) return StatusOk;
      p.width = kFirstCodeBits;
      uint32_t code = NextPieceCode<kReading>(p, p.width);
      while (code == ClearCode) code = NextPieceCode<kReading>(p, p.width);
      if (code == EndOfInformation) return EndPieces(p, p.readFailed ? StatusBadFile : StatusOk);
      if (p.written >= limit) return EndPieces(p);
      if (code >= kFirstStringCode) {
        return FailPiece(p, failure, ReasonLzwStringAfterClear, code, AbsoluteBit(p) - p.width);
      }
      DropNamedBytes(p, keep);
      const uint32_t at = p.written - p.regionStart;
      p.region[at] = static_cast<uint8_t>(code);
      p.previous = LzwStringEntry{kLzwLiteralBytes + at, 1};
      p.links[kFirstStringCode] = static_cast<uint16_t>(code);
      ++p.written;
      p.nextFree = kFirstStringCode;
      p.widening = kReading == Reading::OldStyle ? kFirstWidthLimit : kFirstWidthLimit - 1;
      p.phase = kPhaseCodes;
    }

    uint32_t width = p.width;
    uint32_t nextFree = p.nextFree;
    uint32_t widening = p.widening;
    LzwStringEntry previous = p.previous;
    // The loop counts in region offsets: the next string goes to region[at], the strip's limit lies at limitAt,
    // and decoding stops at stopAt, the piece's target or the end of the region's room.
    uint32_t at = 0;
    uint32_t limitAt = 0;
    uint32_t stopAt = 0;
    const auto place = [&] {
      at = p.written - p.regionStart;
      limitAt = limit - p.regionStart;
      stopAt = target <= p.regionStart ? 0 : std::min(target - p.regionStart, roomBytes);
    };
    place();
    const auto save = [&] {
      p.width = width;
      p.nextFree = nextFree;
      p.widening = widening;
      p.previous = previous;
      p.written = p.regionStart + at;
    };
    for (;;) {
      if (at >= stopAt) [[unlikely]] {
        save();
        if (p.written >= target) return StatusOk;
        DropHistory(p, keep);
        previous = p.previous;
        place();
      }
      // A stored byte that cannot be read ends the codes as EndOfInformation would, with readFailed set.
      uint32_t code = NextPieceCode<kReading>(p, width);
      uint8_t* const out = base + kLzwLiteralBytes + at;
      uint32_t length = 0;
      if (code < nextFree) [[likely]] {
        const LzwStringEntry entry = table[code];
        length = entry.length;
        if (length > limitAt - at) [[unlikely]] {
          if (code == ClearCode) break;
          if (code == EndOfInformation) {
            save();
            return EndPieces(p, p.readFailed ? StatusBadFile : StatusOk);
          }
          if (length == kNotAString) {
            length = RebuildString(table, links, base, code, out);  // its stretch has left the region
          } else if (limitAt != at) {
            CopyLastString(out, base + entry.offset, limitAt - at);
          }
          if (length > limitAt - at) {
            save();
            p.written = limit;
            return EndPieces(p);
          }
        } else {
          CopyString(out, base + entry.offset, length);
        }
      } else if (code == nextFree) {
        length = previous.length + 1;
        const uint8_t* const source = base + previous.offset;
        if (length > limitAt - at) {
          save();
          if (limitAt != at) CopyLastString(out, source, limitAt - at);
          p.written = limit;
          return EndPieces(p);
        }
        CopyString(out, source, previous.length);
        out[previous.length] = source[0];
      } else {
        save();
        if (at == limitAt) return EndPieces(p);
        return FailPiece(p, failure, ReasonLzwCodeNotInTable, code, AbsoluteBit(p) - width);
      }

      // The entry after the new one will have this string as its prefix.
      if (nextFree < kLzwTableEntries) {
        table[nextFree] = LzwStringEntry{previous.offset, previous.length + 1};
        linkAfter[nextFree] = static_cast<uint16_t>(code);
      }
      previous = LzwStringEntry{kLzwLiteralBytes + at, length};
      at += length;
      if (++nextFree == widening) [[unlikely]] {
        if (width == kLzwMaxCodeBits) {
          if (widening != kExtendedTableEnd) {
            widening = kExtendedTableEnd;
            continue;
          }
          save();
          if (at == limitAt) return EndPieces(p);
          const uint64_t bit = AbsoluteBit(p);
          code = NextPieceCode<kReading>(p, width);
          if (code == ClearCode) break;
          if (code == EndOfInformation) return EndPieces(p, p.readFailed ? StatusBadFile : StatusOk);
          return FailPiece(p, failure, ReasonLzwTableFull, code, bit);
        }
        ++width;
        widening = kReading == Reading::OldStyle ? 2 * widening : 2 * widening + 1;
      }
    }
    // A ClearCode.
    save();
    p.phase = kPhaseAfterClear;
  }
}

}  // namespace

Status DecodeLzwStrip(const uint8_t* input, uint32_t byteCount, LzwStringEntry* table, uint8_t* output,
                      uint32_t limit, uint32_t& written, LzwFailure* failure) {
  return DecodeCodes<Reading::Strict>(input, byteCount, table, output, limit, written, failure);
}

Status DecodeLzwStripExtended(const uint8_t* input, uint32_t byteCount, LzwStringEntry* table, uint8_t* output,
                              uint32_t limit, uint32_t& written, LzwFailure* failure) {
  // Old-style codes begin with ClearCode least significant bit first: a 0 byte, then one whose lowest bit is
  // set. Codes packed the other way round never begin so, since their ClearCode begins with a 1 bit.
  if (byteCount >= 2 && input[0] == 0 && (input[1] & 1u) != 0) {
    return DecodeCodes<Reading::OldStyle>(input, byteCount, table, output, limit, written, failure);
  }
  return DecodeCodes<Reading::Extended>(input, byteCount, table, output, limit, written, failure);
}

void StartLzwPieces(LzwPieces& pieces, uint32_t byteCount, bool counted, uint32_t limit) {
  if (pieces.historyBytes == 0) pieces.historyBytes = kLzwHistoryBytes;
  pieces.written = 0;
  pieces.regionStart = 0;
  pieces.ended = false;
  pieces.readFailed = false;
  pieces.byteCount = byteCount;
  pieces.counted = counted;
  pieces.limit = limit;
  pieces.filled = 0;
  pieces.windowAt = 0;
  pieces.position = 0;
  pieces.fastBits = 0;
  pieces.phase = kPhaseStart;
  pieces.oldStyle = false;
}

Status DecodeLzwPiece(LzwPieces& pieces, uint32_t keep, uint32_t target, LzwFailure* failure) {
  if (pieces.phase == kPhaseEnded) return StatusOk;
  if (pieces.phase == kPhaseStart) {
    if (!MoveWindow(pieces)) return EndPieces(pieces, StatusBadFile);
    if (pieces.byteCount == 0) return FailPiece(pieces, failure, ReasonLzwEmptyStrip, 0, 0);
    // Old-style codes, as DecodeLzwStripExtended tells them.
    pieces.oldStyle = pieces.filled >= 2 && pieces.window[0] == 0 && (pieces.window[1] & 1u) != 0;
    const uint32_t first =
        pieces.oldStyle ? FetchPieceOldStyle(pieces, kFirstCodeBits) : FetchPiece(pieces, kFirstCodeBits);
    if (pieces.readFailed) return EndPieces(pieces, StatusBadFile);
    if (first != ClearCode) return FailPiece(pieces, failure, ReasonLzwNoClearCode, first, 0);
    pieces.phase = kPhaseAfterClear;
  }
  return pieces.oldStyle ? DecodePieceCodes<Reading::OldStyle>(pieces, keep, target, failure)
                         : DecodePieceCodes<Reading::Extended>(pieces, keep, target, failure);
}

}  // namespace mora
