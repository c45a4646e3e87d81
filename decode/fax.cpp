// CCITT Group 3 one-dimensional Modified Huffman rows (TIFF compression 2): every row starts on a byte
// boundary with a white run, and white and black runs alternate until the row is full. Terminating and most
// make-up codes are found with one lookup of 9 (white) or 12 (black) bits (decode/fax_table.h); the longest
// make-up codes, end of line and invalid codes go through the full 13-bit table. Both give the same leaf as a
// walk of the code trees.
//
// The row is built 64 pixels at a time in a word whose top bit is the word's first pixel. Every byte of the
// row is stored, whole words at a time, and none is read, so the row needs no clearing first.
#include <cstddef>
#include <cstring>

#include "decode/fax_table.h"
#include "decode/row_decoder.h"

namespace mora {
namespace {

constexpr uint64_t kAllOnes = ~uint64_t{0};
constexpr uint64_t kWhiteFill = 0;
constexpr uint64_t kBlackFill = kAllOnes;

// The state of one row's decoding, in locals of DecodeFaxRow.
//
// The bit reader: the next input bits at the top of bits, held of them taken from the input. The bits below
// those are either further input bits or 0 past the input's end, so a lookup may always look at the top 13
// bits. A code longer than held is a code that the input ends inside: held goes below 0 and stays there.
//
// The row writer: word holds the pixels of the 64-pixel word at out, those before position as they are to be
// stored and the rest in the colour of the run that starts at position. A run's end flips the word's bits from its
// end on.
//
// ahead holds the 8 bytes from in on, first byte on top, whenever 8 or more are left: loaded as soon as in is
// known, so that the next refill does not wait for the load.
struct FaxRowState {
  const uint8_t* in;
  const uint8_t* end;
  uint64_t bits;
  int64_t held;
  uint64_t ahead;
  uint8_t* out;
  uint64_t word;
  uint64_t position;
};

inline uint64_t LoadAhead(const uint8_t* in) {
  uint64_t next = 0;
  std::memcpy(&next, in, sizeof next);
  return __builtin_bswap64(next);
}

// Brings held up to at least 56 bits while 8 input bytes remain, else loads what is left byte by byte.
inline void Refill(FaxRowState& s) {
  if (s.end - s.in >= 8) {
    // The bytes counted are those whose bits now all lie in the reader. The bits of the next byte below them
    // are loaded again, unchanged, by the next refill.
    s.bits |= s.ahead >> s.held;
    s.in += (63 - s.held) >> 3;
    s.held |= 56;
    if (s.end - s.in >= 8) s.ahead = LoadAhead(s.in);
  } else {
    for (; s.held <= 56 && s.in < s.end; s.held += 8) s.bits |= uint64_t{*s.in++} << (56 - s.held);
  }
}

inline void StoreWord(uint8_t* out, uint64_t word) {
  const uint64_t bytes = __builtin_bswap64(word);  // the first pixel in the first byte's top bit
  std::memcpy(out, &bytes, sizeof bytes);
}

// Moves the row writer to pixel to, the end of a run of colour fill that began at position: the words the
// run finishes are stored, and the word that holds pixel to gets the run's colour up to it.
inline void AdvanceTo(FaxRowState& s, uint64_t to, uint64_t fill) {
  const uint64_t toWord = to >> 6;
  if (toWord != s.position >> 6) {
    StoreWord(s.out, s.word);
    uint8_t* const last = s.out + (toWord - (s.position >> 6)) * 8;
    for (s.out += 8; s.out < last; s.out += 8) StoreWord(s.out, fill);
    s.word = fill;
  }
  s.position = to;
}

// Ends a run at pixel to: the next run, of the other colour, starts there.
inline void EndRun(FaxRowState& s, uint64_t to, uint64_t fill) {
  AdvanceTo(s, to, fill);
  s.word ^= kAllOnes >> (to & 63);
}

// EndRun for a word with at least two more whole words of the row after it, without a branch for the common
// runs: the word and the two words after it are stored whether the run reaches them or not (a word that the
// run does not finish is stored again later), and only a run longer than that loops.
inline void EndRunWithRoom(FaxRowState& s, uint64_t to, uint64_t fill) {
  const uint64_t fromWord = s.position >> 6;
  const uint64_t toWord = to >> 6;
  StoreWord(s.out, s.word);
  StoreWord(s.out + 8, fill);
  StoreWord(s.out + 16, fill);
  uint8_t* const last = s.out + (toWord - fromWord) * 8;
  for (uint8_t* out = s.out + 24; out < last; out += 8) StoreWord(out, fill);
  s.out = last;
  s.word = toWord != fromWord ? fill : s.word;
  s.word ^= kAllOnes >> (to & 63);
  s.position = to;
}

// Ends the row's last run at its last pixel and stores the row's last bytes, with 0 bits past its end.
inline void EndRow(FaxRowState& s, uint32_t rowLength, uint64_t fill) {
  AdvanceTo(s, rowLength, fill);
  const uint32_t tailPixels = rowLength & 63;
  if (tailPixels != 0) {
    const uint64_t bytes = __builtin_bswap64(s.word & ~(kAllOnes >> tailPixels));
    std::memcpy(s.out, &bytes, (tailPixels + 7) / 8);
  }
}

constexpr uint64_t kInputEnded = ~uint64_t{0};
constexpr uint64_t kInvalidCode = ~uint64_t{0} - 1;
constexpr uint64_t kOverrun = ~uint64_t{0} - 2;

// The rest of a run from a code that the fast table does not hold: any number of make-up codes and a
// terminating code, or end of line, through the full table. Returns the rest's length, at most remaining, or
// kInputEnded, kInvalidCode or kOverrun.
uint64_t DecodeLongRun(FaxRowState& s, const FaxCodeTable& table, uint64_t remaining) {
  uint64_t run = 0;
  for (;;) {
    if (s.held < static_cast<int64_t>(kFaxLookupBits)) Refill(s);
    const FaxTableEntry code = LookUpFaxCode(table, static_cast<uint32_t>(s.bits >> (64 - kFaxLookupBits)));
    s.held -= code.bits;
    if (s.held < 0) return kInputEnded;  // the code goes on past the input
    s.bits <<= code.bits;
    const int32_t value = code.runValue;
    if (value >= 0) {
      run += static_cast<uint32_t>(value);
      if (run > remaining) return kOverrun;
      if (value < 64) return run;  // a terminating code
    } else if (value == kCodeEndOfLine) {
      return remaining;  // replaces whatever make-up codes had added
    } else {
      return kInvalidCode;
    }
  }
}

}  // namespace

uint32_t DecodeFaxRow(uint8_t* buffer, uint32_t& inputOffset, uint32_t rowOffset, uint32_t available,
                      uint32_t rowLength) {
  if (available == 0) return 0;

  const uint8_t* const start = buffer + inputOffset;
  FaxRowState s{start, start + available, 0, 0, available >= 8 ? LoadAhead(start) : 0, buffer + rowOffset, 0, 0};

  // A run that ends below this pixel ends in a word with two more whole words of the row after it, the room
  // that EndRunWithRoom needs; the runs that end at or past it take the careful way, the row's end among them.
  const uint64_t rowWords = (uint64_t{rowLength} + 7) / 8 / 8;
  const uint64_t roomyEnd = rowWords > 2 ? (rowWords - 2) * 64 : 0;

  // The run that starts at the current position: the pixel where it ends, or one of the results for a row
  // that cannot be completed, which lie above any pixel. The test for the input's end is left to the end of
  // the row and to those results (below).
  auto decodeRun = [&](const auto& fastTable, uint32_t fastBits, const FaxCodeTable& table) -> uint64_t {
    FaxFastEntry entry = fastTable[s.bits >> (64 - fastBits)];
    if (entry.leaf < kFaxFirstMakeUpLeaf) {
      s.held -= entry.bits;
      s.bits <<= entry.bits;
      return s.position + entry.leaf;
    }
    // Make-up codes until a terminating code, each tested against the row's end.
    const uint64_t remaining = rowLength - s.position;
    uint64_t run = 0;
    while (entry.leaf != kFaxSlowLeaf) {
      s.held -= entry.bits;
      s.bits <<= entry.bits;
      run += entry.leaf < kFaxFirstMakeUpLeaf ? entry.leaf : FaxMakeUpRun(entry.leaf);
      if (run > remaining) return kOverrun;
      if (entry.leaf < kFaxFirstMakeUpLeaf) return s.position + run;
      if (s.held < static_cast<int64_t>(fastBits)) Refill(s);
      entry = fastTable[s.bits >> (64 - fastBits)];
    }
    const uint64_t rest = DecodeLongRun(s, table, remaining - run);
    return rest >= kOverrun ? rest : s.position + run + rest;
  };

  uint64_t to = 0;
  uint64_t fill = kWhiteFill;
  for (;;) {
    // Holds 56 bits or more now unless the input is nearly used up: a white and a black terminating code.
    Refill(s);
    to = decodeRun(g_whiteFastTable, kFaxWhiteFastBits, g_whiteRunTable);
    if (to < roomyEnd) {
      EndRunWithRoom(s, to, kWhiteFill);
    } else {
      if (to >= rowLength) break;
      EndRun(s, to, kWhiteFill);
    }
    if (s.held < static_cast<int64_t>(kFaxBlackFastBits)) Refill(s);
    to = decodeRun(g_blackFastTable, kFaxBlackFastBits, g_blackRunTable);
    if (to < roomyEnd) {
      EndRunWithRoom(s, to, kBlackFill);
    } else {
      if (to >= rowLength) {
        fill = kBlackFill;
        break;
      }
      EndRun(s, to, kBlackFill);
    }
  }

  // A code that took more bits than the input holds was decoded from the 0 bits past its end (held went
  // below 0, and stays there, as no input is left to load); it and whatever followed it are of no account.
  // Bytes it made the writer store lie within the row all the same.
  if (s.held < 0 || to == kInputEnded) return 0;
  if (to == kInvalidCode) return kRowInvalid;
  if (to != rowLength) return kRowOverrun;
  EndRow(s, rowLength, fill);

  // The unread bits of the last byte are dropped: the next row starts on the next byte.
  const uint64_t usedBits = static_cast<uint64_t>(s.in - start) * 8 - static_cast<uint64_t>(s.held);
  inputOffset += static_cast<uint32_t>((usedBits + 7) / 8);
  return rowLength;
}

}  // namespace mora
