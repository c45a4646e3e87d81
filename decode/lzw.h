// TIFF LZW (compression 5): the strip decoder that DecodeLzwStrips runs on every strip, and the extended
// import's reading of the same codes as libtiff reads them.
//
// Codes are read most significant bit first, 9 to 12 bits wide. A strip begins with ClearCode; the table then
// holds the 256 single-byte strings, and every further code adds one string built from the previous code's
// string and the first byte of the current one.
#pragma once

#include <cstdint>

#include "core/reason.h"
#include "core/status.h"

namespace mora {

constexpr uint16_t ClearCode = 256;
constexpr uint16_t EndOfInformation = 257;

// The first code that names a string added while decoding.
constexpr uint16_t kFirstStringCode = 258;
// 12-bit codes: the string table has this many entries.
constexpr uint32_t kLzwTableEntries = 4096;
constexpr uint32_t kLzwMaxCodeBits = 12;

// The output of DecodeLzwStrip lies in a block with room on both sides: in front of it the 256 byte values
// (PresetLzwLiterals), from which the single-byte strings are copied like any other string, and behind its
// limit room for the whole 16-byte copies that short strings are written with.
constexpr uint32_t kLzwLiteralBytes = 256;
constexpr uint32_t kLzwOutputSlack = 16;

// One string of the table. Every string added while a strip is expanded is a stretch of that strip's output
// written earlier (the previous code's string and the first byte of the string after it), so an entry names
// that stretch: a string is then one forward copy of known length, with no walk along a chain of prefixes.
// Offsets count from the start of the literal bytes in front of the output; ClearCode and EndOfInformation
// have a length no strip can take, so that the one test for room also finds them.
struct LzwStringEntry {
  uint32_t offset;  // where the string lies: a literal byte, or where in the strip's output it was first written
  uint32_t length;  // bytes in the string
};

// Sets entries 0 to 257: the single-byte strings, and the two codes that are no strings. The others are
// written while codes are expanded.
void PresetLzwStringTable(LzwStringEntry* table);

// Writes the kLzwLiteralBytes byte values 0 to 255 that a strip's output must have in front of it.
void PresetLzwLiterals(uint8_t* literals);

// Decodes one strip of byteCount bytes from input into output, writing at most limit bytes; written receives
// the number of bytes decoded.
//
// The bytes are read as 16-bit words, each holding two input bytes with the earlier byte on top; for an odd
// byteCount the last word takes 0 as its low byte. A code counts only when at least one input bit follows it;
// the words ending inside a code or right after it end the strip as EndOfInformation would. Only input[0] to
// input[byteCount - 1] are read.
//
// output must have PresetLzwLiterals in the kLzwLiteralBytes in front of it and limit + kLzwOutputSlack bytes
// of room behind it, limit + kLzwLiteralBytes + kLzwOutputSlack must fit in 32 bits, and table must have
// kLzwTableEntries entries with PresetLzwStringTable applied. Besides the decoded bytes only the 15 bytes from
// output[written] on may change (they hold whatever the last copies left there); nothing further is touched.
//
// StatusOk: decoding stopped at EndOfInformation or at the first string that would not fit within limit
// (nothing of that string is counted), and the codes up to the end are valid 9- to 12-bit codes.
// StatusBadFile: no input; the first code is not ClearCode; the first code after a ClearCode is a string code
// (within limit); a code lies above the next free entry; or a code that would need 13 bits is not
// EndOfInformation (wherever decoding stopped).
//
// failure, when given, receives on StatusBadFile which rule the codes broke (ReasonLzwEmptyStrip,
// ReasonLzwNoClearCode, ReasonLzwStringAfterClear, ReasonLzwCodeNotInTable, ReasonLzwTableFull), the code and
// the bit of the strip at which it starts (for ReasonLzwTableFull: where the code that would need 13 bits
// starts).
struct LzwFailure {
  ReasonCode reason;
  uint32_t code;
  uint64_t bit;
};
Status DecodeLzwStrip(const uint8_t* input, uint32_t byteCount, LzwStringEntry* table, uint8_t* output,
                      uint32_t limit, uint32_t& written, LzwFailure* failure = nullptr);

// The extended import's reading of a strip: as DecodeLzwStrip, with the same blocks and the same reasons,
// except where libtiff reads what those rules refuse or reads it otherwise:
// - Where the table is full (the 3838th code after a ClearCode) codes go on at 12 bits, each adding an entry,
//   those past 4095 being entries no code can name, up to entry 5118 (the 4862nd code); only then must
//   ClearCode or EndOfInformation follow (ReasonLzwTableFull, at the bit where the code that is neither starts).
// - Decoding ends once limit bytes are written, and nothing behind that is read; a string that crosses the
//   limit is written up to it, so that written is limit.
// - A strip whose first two bytes are 0 and an odd byte holds old-style codes, as written before TIFF 5.0:
//   packed least significant bit first, growing by one bit when the next free entry reaches 512, 1024 and 2048
//   (one code later than the others), and the table going on to 5118 entries past its 4096th as above. A code
//   counts only when all its bits lie in the strip; the strip's end reads as EndOfInformation.
Status DecodeLzwStripExtended(const uint8_t* input, uint32_t byteCount, LzwStringEntry* table, uint8_t* output,
                              uint32_t limit, uint32_t& written, LzwFailure* failure = nullptr);

// ---- A strip decoded in pieces, for strips too large to be expanded (or read) at once: the extended reading
// (DecodeLzwStripExtended), with its bytes, its count and its reasons, from stored bytes read a window at a
// time, into an output region that holds a bounded history of the output and what the caller has not yet taken.
//
// Every string of the table is a stretch of the output written since the last ClearCode, and codes between two
// ClearCodes can name up to 7.4 MB of it (a strip of one colour), or go on for longer past a full table. The
// region keeps only the last historyBytes (kLzwHistoryBytes) or so: when it fills up between two ClearCodes, the
// entries whose stretch it drops keep only their last byte and a link to their prefix entry (LzwPieces::links), and a
// code naming one writes its string from the end, walking the links back to an entry still in the region or to a
// literal; the entries walked then name that fresh copy. Pictures whose ClearCodes come less than
// kLzwHistoryBytes apart, nearly all of them, never drop an entry's stretch.
constexpr uint32_t kLzwLongestString = kLzwTableEntries - kFirstStringCode + 2;
constexpr uint32_t kLzwHistoryBytes = 1u << 20;
// The least history a decoder may be given (LzwPieces::historyBytes), where many run side by side: pictures whose
// ClearCodes come further apart then rebuild more strings from their links.
constexpr uint32_t kLzwLeastHistoryBytes = 1u << 14;
constexpr uint32_t kLzwLinkBytes = (kLzwTableEntries + 1) * sizeof(uint16_t);

// Reads the strip's next stored bytes: up to count of them into target, delivered receiving how many (fewer only
// at the end of the file); false when the file cannot be read.
struct LzwByteSource {
  bool (*read)(void* context, uint8_t* target, uint32_t count, uint32_t& delivered);
  void* context;
};

// The blocks, set by the caller before StartLzwPieces, and the progress of one strip. The region has
// PresetLzwLiterals in the kLzwLiteralBytes in front of it and regionBytes + kLzwOutputSlack bytes behind;
// regionBytes must be at least historyBytes + 2 * kLzwLongestString plus the most bytes any call of
// DecodeLzwPiece is asked for (target - keep). The window takes the stored bytes, at least 64 of them.
struct LzwPieces {
  LzwStringEntry* table;  // kLzwTableEntries entries
  uint16_t* links;        // kLzwLinkBytes, the decoder's own: each entry's prefix entry
  uint8_t* region;
  uint32_t regionBytes;
  uint32_t historyBytes;  // the history the region keeps: kLzwLeastHistoryBytes or more; 0 for kLzwHistoryBytes
  uint8_t* window;
  uint32_t windowBytes;
  LzwByteSource source;

  // Progress, read by the caller: the strip's bytes decoded so far (output offsets count from the strip's first
  // decoded byte), the offset at region[0], and whether the strip has ended (no more bytes will come).
  uint32_t written;
  uint32_t regionStart;
  bool ended;
  bool readFailed;  // ended because the source could not read: no reason is given for it

  // The decoder's own state.
  uint32_t byteCount;  // stored bytes of the strip (fewer when the file ends first and counted is false)
  bool counted;
  uint32_t limit;
  uint32_t filled;    // stored bytes in the window
  uint64_t windowAt;  // the strip's byte at window[0]
  uint64_t position;  // bits of the window taken as codes
  uint64_t fastBits;  // a code that starts before this bit of the window is read with one 8-byte load
  uint8_t phase;
  bool oldStyle;
  uint32_t width;
  uint32_t nextFree;
  uint32_t widening;
  LzwStringEntry previous;
};

// Starts a strip of byteCount stored bytes (counted: the file must hold them all; otherwise the strip is as many
// of them as the file holds) that decodes to at most limit bytes, with the file standing at its first byte.
void StartLzwPieces(LzwPieces& pieces, uint32_t byteCount, bool counted, uint32_t limit);

// Decodes on until at least target bytes of the strip are written (a string may go past it), or the strip ends
// (pieces.ended). Bytes from keep on (keep at most written) stay in the region, at region + (offset -
// regionStart), until the next call. The status and failure are DecodeLzwStripExtended's for the same strip,
// found at the piece that holds the code; a strip that cannot be read ends with StatusBadFile and readFailed.
Status DecodeLzwPiece(LzwPieces& pieces, uint32_t keep, uint32_t target, LzwFailure* failure = nullptr);

}  // namespace mora
