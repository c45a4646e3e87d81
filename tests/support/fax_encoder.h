// A small CCITT T.4 Modified Huffman encoder for test fixtures: rows of alternating runs (white first) into
// bytes, every row starting on a byte boundary, as TIFF compression 2 stores them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mora::test {

struct FaxCode {
  uint32_t bits;    // the code, right-aligned; its top bit is sent first
  uint32_t length;  // bits in the code
};

// The T.4 code of one terminating run (0..63) or make-up run (64..2560, a multiple of 64) of one colour.
FaxCode FaxRunCode(bool black, uint32_t run);
constexpr FaxCode kFaxEndOfLine{1, 12};

// The code's bits as '0' and '1' characters, in the order they are sent.
std::string FaxCodeBits(FaxCode code);

struct FaxBitWriter {
  std::vector<uint8_t> bytes;
  uint32_t bitsInLastByte = 0;  // 0: the writer stands on a byte boundary

  void Put(FaxCode code);
  // "0110 1" style: spaces are ignored.
  void PutBits(const std::string& bits);
  // Fills the last byte up with 0 bits, or with 1 bits when ones is set.
  void AlignToByte(bool ones = false);
};

struct FaxRowOptions {
  // Longest make-up code to use; longer runs repeat it. 1728 keeps to the basic make-up codes.
  uint32_t largestMakeUp = 2560;
  // The row's last run is sent as an end-of-line code, which stands for the rest of the row.
  bool lastRunAsEndOfLine = false;
  // The unused bits of the row's last byte are 1s instead of 0s.
  bool padWithOnes = false;
};

// The codes of one run: make-up codes as needed, then one terminating code.
void PutFaxRun(FaxBitWriter& writer, bool black, uint32_t run, uint32_t largestMakeUp = 2560);

// One row of alternating runs, white first (a row that starts black begins with a white run of 0).
std::vector<uint8_t> EncodeFaxRow(const std::vector<uint32_t>& runs, const FaxRowOptions& options = {});

// Rows of packed pixels (1 = black, the first pixel in the top bit), rowBytes apart, one after the other.
std::vector<uint8_t> EncodeFaxRows(const uint8_t* rows, uint32_t rowCount, uint32_t width, uint32_t rowBytes,
                                   const FaxRowOptions& options = {});

// The runs of a packed row of width pixels, white first.
std::vector<uint32_t> FaxRunsOfRow(const uint8_t* row, uint32_t width);
// The packed row, (width + 7) / 8 bytes, that the runs draw.
std::vector<uint8_t> FaxRowOfRuns(const std::vector<uint32_t>& runs, uint32_t width);

// A bilevel image whose rows, between them, need every terminating and make-up code of both colours: runs of
// 0 to 63 pixels, every multiple of 64 up to 2560 with and without a remainder, runs longer than 2623 (which
// repeat the 2560 code), rows that start black, and runs that end on a byte boundary.
struct FaxImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t rowBytes = 0;      // (width + 7) / 8
  std::vector<uint8_t> rows;  // height rows of rowBytes, 1 = black
};
FaxImage MakeRunCoverageImage();

}  // namespace mora::test
