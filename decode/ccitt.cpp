// CCITT T.4 and T.6 rows from the previous row's changes (decode/ccitt.h).
//
// A row is decoded into its list of changes first, and then drawn from the list: the two-dimensional codes
// are read against the reference row's list (b1 is the first change right of a0 that starts the colour
// opposite to a0's, b2 the change after it), and a one-dimensional row is the list of its run ends. Every
// list is followed by kEndMarkers copies of the width, so that the search for b1 and b2 stops at the row's
// end without a test of its own, and is preceded by a 0, which stands for the change before the first when
// a vertical-left code moves the search back by one.
//
// Mode codes are found with one lookup of 7 bits (decode/ccitt_modes.h); run-length codes with the Modified
// Huffman decoder's tables (decode/fax_table.h). Neither takes a code from the bits past the input: the bit
// reader gives 0 bits there, which every table sends to an end of line or to no code, and a code that used
// them shows as a negative bit count.
#include "decode/ccitt.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "decode/ccitt_modes.h"
#include "decode/fax_table.h"

namespace mora {
namespace {

constexpr uint64_t kAllOnes = ~uint64_t{0};
constexpr uint32_t kEndMarkers = 4;
// An end of line is at least 11 zeros and a 1; fill bits may add zeros in front.
constexpr uint64_t kEndOfLineZeros = 11;
// The longest code that a lookup decides on: a black make-up code (mode codes take at most 10 bits).
constexpr int64_t kLongestCode = 13;
// A row holds at most one change per pixel and one at its end, and one more where a horizontal code's second
// run is empty at the row's end; some slack takes the odd zero-length run. A row with more changes goes
// nowhere, and is a bad code.
constexpr uint64_t ChangesPerRow(uint32_t width) {
  return uint64_t{width} + 8;
}

// The next input bits at the top of bits, held of them taken from the input; the bits below are further
// input bits or 0. Bytes from next on are not yet loaded.
struct BitReader {
  const uint8_t* in;
  size_t size;
  size_t next;
  uint64_t bits;
  int64_t held;

  uint64_t Position() const { return static_cast<uint64_t>(static_cast<int64_t>(next) * 8 - held); }
  void Skip(uint32_t count) {
    bits <<= count;
    held -= count;
  }
  // A code decided now may have been decided on bits past the input.
  bool NearEnd() const { return next == size && held < kLongestCode; }
};

// Brings held up to at least 56 bits while 8 input bytes remain, else loads what is left byte by byte. held
// goes below 0 only once the input is used up, and then no refill loads again.
inline void Refill(BitReader& r) {
  if (r.size - r.next >= 8) {
    uint64_t word = 0;
    std::memcpy(&word, r.in + r.next, sizeof word);
    r.bits |= __builtin_bswap64(word) >> r.held;
    r.next += static_cast<size_t>((63 - r.held) >> 3);
    r.held |= 56;
  } else {
    for (; r.held <= 56 && r.next < r.size; r.held += 8) r.bits |= uint64_t{r.in[r.next++]} << (56 - r.held);
  }
}

constexpr int64_t kBadRun = -1;

// One run of a colour: make-up codes and a terminating code. kBadRun, with nothing taken, for an end of line
// or no code.
template <bool black>
inline int64_t DecodeRun(BitReader& r) {
  int64_t run = 0;
  for (;;) {
    if (r.held < kLongestCode) Refill(r);
    FaxFastEntry fast;
    if constexpr (black) {
      fast = g_blackFastTable[r.bits >> (64 - kFaxBlackFastBits)];
    } else {
      fast = g_whiteFastTable[r.bits >> (64 - kFaxWhiteFastBits)];
    }
    uint32_t value;
    uint32_t length;
    if (fast.leaf != kFaxSlowLeaf) {
      value = fast.leaf < kFaxFirstMakeUpLeaf ? fast.leaf : FaxMakeUpRun(fast.leaf);
      length = fast.bits;
    } else {
      const FaxTableEntry entry = LookUpFaxCode(black ? g_blackRunTable : g_whiteRunTable,
                                                static_cast<uint32_t>(r.bits >> (64 - kFaxLookupBits)));
      if (entry.runValue < 0) return kBadRun;
      value = static_cast<uint32_t>(entry.runValue);
      length = entry.bits;
    }
    r.Skip(length);
    run += value;
    if (value < 64) return run;
    if (run > int64_t{kFaxLargestWidth}) return kBadRun;  // make-up codes that no row can hold
  }
}

// The changes of one one-dimensional row, from out on. The row ends when its runs reach the width.
FaxStop DecodeOneDimensionalRow(BitReader& r, int64_t width, uint32_t*& out, const uint32_t* limit,
                                uint64_t& badBit) {
  int64_t a0 = 0;
  for (;;) {
    if (out > limit) break;
    int64_t run = DecodeRun<false>(r);
    if (run == kBadRun || (a0 += run) > width) break;
    *out++ = static_cast<uint32_t>(a0);
    if (a0 == width) return FaxStop::RowsDone;
    run = DecodeRun<true>(r);
    if (run == kBadRun || (a0 += run) > width) break;
    *out++ = static_cast<uint32_t>(a0);
    if (a0 == width) return FaxStop::RowsDone;
  }
  badBit = r.Position();
  return FaxStop::BadCode;
}

// The changes of one two-dimensional row against the reference list ref (its element before the first
// change is 0, and end markers follow the last).
FaxStop DecodeTwoDimensionalRow(BitReader& r, int64_t width, const uint32_t* ref, uint32_t*& out,
                                const uint32_t* limit, uint64_t& badBit) {
  // a0 for the search of b1: before the first code it lies left of the row, so that a change at pixel 0 is
  // b1. start is the pixel where a0's run starts, and the least that a1 may be.
  int64_t a0 = -1;
  int64_t start = 0;
  bool black = false;
  const uint32_t* b = ref;  // b1 once the search has run; its index is even for a white a0
  for (;;) {
    if (out > limit) break;
    if (r.held < kLongestCode) Refill(r);
    // Most codes of a page are V0, the single bit 1, and most of them come in strings: each string is taken
    // in one loop, from the count of its leading 1 bits, without a lookup per code.
    if (static_cast<int64_t>(r.bits) < 0 && r.held > 0) {
      const int64_t ones = std::min<int64_t>(std::countl_one(r.bits), r.held);
      uint32_t used = 0;
      do {
        while (int64_t{*b} <= a0) b += 2;
        const int64_t a1 = *b;  // right of a0, and never past the width
        *out++ = static_cast<uint32_t>(a1);
        a0 = start = a1;
        black = !black;
        ++b;
        ++used;
        if (a1 == width) {
          r.Skip(used);
          return FaxStop::RowsDone;
        }
      } while (used < ones && out <= limit);
      r.Skip(used);
      continue;
    }
    const FaxModeEntry code = g_modeTable[r.bits >> (64 - kModeLookupBits)];
    if (code.mode == FaxMode::Vertical) {
      while (int64_t{*b} <= a0) b += 2;
      const int64_t a1 = int64_t{*b} + code.delta;
      if (a1 < start || a1 > width) break;
      r.Skip(code.bits);
      *out++ = static_cast<uint32_t>(a1);
      a0 = start = a1;
      black = !black;
      // The next b1 starts the other colour: the change after b1, or before it when a1 lies left of b1.
      b += code.delta < 0 ? -1 : 1;
      if (a1 == width) return FaxStop::RowsDone;
    } else if (code.mode == FaxMode::Pass) {
      while (int64_t{*b} <= a0) b += 2;
      r.Skip(code.bits);
      a0 = start = b[1];
      b += 2;
      if (a0 == width) return FaxStop::RowsDone;
    } else if (code.mode == FaxMode::Horizontal) {
      r.Skip(code.bits);
      const int64_t first = black ? DecodeRun<true>(r) : DecodeRun<false>(r);
      if (first == kBadRun || start + first > width) break;
      const int64_t a1 = start + first;
      const int64_t second = black ? DecodeRun<false>(r) : DecodeRun<true>(r);
      if (second == kBadRun || a1 + second > width) break;
      const int64_t a2 = a1 + second;
      out[0] = static_cast<uint32_t>(a1);
      out[1] = static_cast<uint32_t>(a2);
      out += 2;
      a0 = start = a2;
      if (a2 == width) return FaxStop::RowsDone;
    } else if (code.mode == FaxMode::Extension) {
      badBit = r.Position();
      // The three bits after the prefix name the extension; 111 enters uncompressed mode.
      return ((r.bits >> (64 - kModeLookupBits - 3)) & 7u) == 7u ? FaxStop::Uncompressed : FaxStop::BadCode;
    } else {
      break;  // an end of line inside the row, or no code
    }
  }
  badBit = r.Position();
  return FaxStop::BadCode;
}

enum class EndOfLine : uint8_t { Taken, None, InputEnded };

// Takes an end of line, with any fill zeros before it, if one stands at the reader; leaves the reader as it
// was when none does.
EndOfLine TakeEndOfLine(BitReader& r) {
  const BitReader before = r;
  uint64_t zeros = 0;
  for (;;) {
    Refill(r);
    if (r.held <= 0) return EndOfLine::InputEnded;
    const uint64_t heldBits = r.held >= 64 ? r.bits : r.bits & ~(kAllOnes >> r.held);
    if (heldBits == 0) {
      // All zeros: drop them (the bits below are loaded again or are 0).
      zeros += static_cast<uint64_t>(r.held);
      r.bits = 0;
      r.held = 0;
      continue;
    }
    const uint32_t leading = static_cast<uint32_t>(std::countl_zero(heldBits));
    if (zeros + leading < kEndOfLineZeros) {
      r = before;
      return EndOfLine::None;
    }
    r.Skip(leading);
    r.Skip(1);
    return EndOfLine::Taken;
  }
}

inline void StoreWord(uint8_t* out, uint64_t word) {
  const uint64_t bytes = __builtin_bswap64(word);  // the first pixel in the first byte's top bit
  std::memcpy(out, &bytes, sizeof bytes);
}

// Stores whole words of one colour from word index from up to to: the long runs of a page, white above all,
// go through memset.
inline void FillWords(uint8_t* row, uint32_t from, uint32_t to, uint64_t fill) {
  constexpr uint32_t kWordsForMemset = 4;
  if (to - from >= kWordsForMemset) {
    std::memset(row + size_t{from} * 8, static_cast<int>(fill & 0xFF), size_t{to - from} * 8);
    return;
  }
  for (; from < to; ++from) StoreWord(row + size_t{from} * 8, fill);
}

// Draws the row from its changes, 64 pixels at a time: word holds the pixels of the word at index at, those
// from the last change on in the colour that change started, fill that colour for whole words.
void DrawRow(uint8_t* row, const uint32_t* change, const uint32_t* end, uint32_t width) {
  const uint32_t wholeWords = width >> 6;
  uint64_t word = 0;
  uint64_t fill = 0;
  uint32_t at = 0;
  for (; change < end; ++change) {
    const uint32_t position = *change;
    const uint32_t toWord = position >> 6;  // at most wholeWords, as no change lies past the width
    if (toWord != at) {
      StoreWord(row + size_t{at} * 8, word);
      FillWords(row, at + 1, toWord, fill);
      at = toWord;
      word = fill;
    }
    word ^= kAllOnes >> (position & 63);
    fill = ~fill;
  }
  if (at < wholeWords) {
    StoreWord(row + size_t{at} * 8, word);
    FillWords(row, at + 1, wholeWords, fill);
    word = fill;
  }
  const uint32_t tailPixels = width & 63;
  if (tailPixels != 0) {
    const uint64_t bytes = __builtin_bswap64(word & ~(kAllOnes >> tailPixels));
    std::memcpy(row + size_t{wholeWords} * 8, &bytes, (tailPixels + 7) / 8);
  }
}

}  // namespace

size_t FaxChangesElements(uint32_t width) {
  return static_cast<size_t>(1 + ChangesPerRow(width) + kEndMarkers);
}

void ResetFaxReference(FaxChanges& changes, uint32_t width) {
  changes.reference[0] = 0;
  for (uint32_t i = 1; i <= kEndMarkers; ++i) changes.reference[i] = width;
}

FaxRowsResult DecodeFaxRows(FaxCoding coding, uint32_t width, const uint8_t* input, size_t inputBytes,
                            uint64_t bitPosition, FaxChanges& changes, uint8_t* firstRow, ptrdiff_t rowStride,
                            uint32_t rowCount) {
  FaxRowsResult result{FaxStop::RowsDone, 0, bitPosition, 0};
  if (width == 0 || width > kFaxLargestWidth) {
    result.stop = FaxStop::BadCode;
    result.badBit = bitPosition;
    return result;
  }
  if (bitPosition >= uint64_t{inputBytes} * 8) {
    if (rowCount != 0) result.stop = FaxStop::InputEnded;
    return result;
  }

  BitReader r{input, inputBytes, static_cast<size_t>(bitPosition >> 3), 0, 0};
  Refill(r);
  r.Skip(static_cast<uint32_t>(bitPosition & 7));

  const int64_t rowWidth = width;
  uint8_t* row = firstRow;
  for (; result.rows < rowCount; ++result.rows) {
    const BitReader rowStart = r;
    bool oneDimensional = coding == FaxCoding::OneDimensional;
    FaxStop stop = FaxStop::InputEnded;
    bool inputLeft = true;
    if (coding != FaxCoding::Group4) {
      inputLeft = TakeEndOfLine(r) != EndOfLine::InputEnded;
      if (inputLeft && coding == FaxCoding::TwoDimensional) {
        if (r.held < 1) Refill(r);
        oneDimensional = (r.bits >> 63) != 0;
        r.Skip(1);  // held below 0 when the input ended before the tag bit
      }
    }
    uint32_t* const first = changes.coding + 1;
    uint32_t* out = first;
    const uint32_t* const limit = first + ChangesPerRow(width) - 2;
    uint64_t badBit = 0;
    if (inputLeft && r.held >= 0) {
      stop = oneDimensional ? DecodeOneDimensionalRow(r, rowWidth, out, limit, badBit)
                            : DecodeTwoDimensionalRow(r, rowWidth, changes.reference + 1, out, limit, badBit);
    }
    // A row that used bits past the input, or whose bad code may be one that the input cuts, needs more.
    if (!inputLeft || r.held < 0 || (stop != FaxStop::RowsDone && r.NearEnd())) stop = FaxStop::InputEnded;
    if (stop != FaxStop::RowsDone) {
      result.stop = stop;
      result.badBit = badBit;
      result.bitPosition = rowStart.Position();
      return result;
    }
    changes.coding[0] = 0;
    for (uint32_t i = 0; i < kEndMarkers; ++i) out[i] = width;
    DrawRow(row, first, out, width);
    uint32_t* const done = changes.coding;
    changes.coding = changes.reference;
    changes.reference = done;
    row += rowStride;
    result.bitPosition = r.Position();
  }
  return result;
}

}  // namespace mora
