// CCITT T.4 (TIFF compression 3: one-dimensional, or two-dimensional rows each tagged 1D or 2D) and T.6
// (compression 4) row decoding.
//
// Rows are decoded as their changing elements: the pixel positions where the colour changes, the first
// from white to black. Each row is coded against the previous row's changes (the reference row); the first
// row of a strip is coded against an all-white row. The caller keeps both lists (FaxChanges) between calls
// and starts each strip with ResetFaxReference. The pixels are drawn from the changes a 64-pixel word at a
// time, 1 bits for black, the first pixel in the first byte's top bit, (width + 7) / 8 bytes per row with 0
// bits past the last pixel.
//
// Rows need not start on byte boundaries: the input is addressed by bit, the first bit in a byte's top bit.
// An end of line (eleven or more 0 bits, then a 1) may stand before any compression-3 row; compression 4
// has none.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mora {

enum class FaxCoding : uint8_t {
  OneDimensional,  // compression 3 without T4Options bit 0
  TwoDimensional,  // compression 3 with T4Options bit 0: a tag bit before each row, 1 for a 1D row
  Group4,          // compression 4
};

enum class FaxStop : uint8_t {
  RowsDone,      // every row asked for is decoded
  InputEnded,    // a row goes on past the input: refill from bitPosition, or the data end early
  BadCode,       // no code, an end of line inside a row, or a run past the row's end
  Uncompressed,  // the extension that enters uncompressed mode, which is not decoded
};

// The changes of the reference row and room for those of the row being decoded, each FaxChangesElements
// elements, owned by the caller; a completed row's list becomes the reference.
struct FaxChanges {
  uint32_t* reference;
  uint32_t* coding;
};

// Elements of each list for rows of width pixels (width at most kFaxLargestWidth): every change of a row
// and the end markers after them.
size_t FaxChangesElements(uint32_t width);
constexpr uint32_t kFaxLargestWidth = 1u << 30;

// Makes the reference an all-white row, as at the start of every strip.
void ResetFaxReference(FaxChanges& changes, uint32_t width);

struct FaxRowsResult {
  FaxStop stop;
  uint32_t rows;         // rows completed by this call
  uint64_t bitPosition;  // just past the last completed row (or where the call started)
  uint64_t badBit;       // BadCode, Uncompressed: where the offending code starts
};

// Decodes up to rowCount rows of width pixels from input (inputBytes bytes), starting at bit bitPosition,
// into firstRow, firstRow + rowStride, ... (rowStride may be negative). Reads no byte at or past input +
// inputBytes and writes only the rows' bytes. A row that cannot be completed leaves the reference as it was,
// so that a call with more input decodes it again.
FaxRowsResult DecodeFaxRows(FaxCoding coding, uint32_t width, const uint8_t* input, size_t inputBytes,
                            uint64_t bitPosition, FaxChanges& changes, uint8_t* firstRow, ptrdiff_t rowStride,
                            uint32_t rowCount);

}  // namespace mora
