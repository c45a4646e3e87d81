#include "tests/support/fax_encoder.h"

#include <stdexcept>
#include <string_view>

namespace mora::test {
namespace {

// ITU-T T.4 Tables 2 and 3: terminating codes by run length, then make-up codes for 64, 128, ..., 1728.
// clang-format off
constexpr std::string_view kWhiteTerminating[64] = {
    "00110101", "000111", "0111", "1000", "1011", "1100", "1110", "1111",
    "10011", "10100", "00111", "01000", "001000", "000011", "110100", "110101",
    "101010", "101011", "0100111", "0001100", "0001000", "0010111", "0000011", "0000100",
    "0101000", "0101011", "0010011", "0100100", "0011000", "00000010", "00000011", "00011010",
    "00011011", "00010010", "00010011", "00010100", "00010101", "00010110", "00010111", "00101000",
    "00101001", "00101010", "00101011", "00101100", "00101101", "00000100", "00000101", "00001010",
    "00001011", "01010010", "01010011", "01010100", "01010101", "00100100", "00100101", "01011000",
    "01011001", "01011010", "01011011", "01001010", "01001011", "00110010", "00110011", "00110100",
};
constexpr std::string_view kWhiteMakeUp[27] = {
    "11011", "10010", "010111", "0110111", "00110110", "00110111", "01100100", "01100101",
    "01101000", "01100111", "011001100", "011001101", "011010010", "011010011", "011010100", "011010101",
    "011010110", "011010111", "011011000", "011011001", "011011010", "011011011", "010011000", "010011001",
    "010011010", "011000", "010011011",
};
constexpr std::string_view kBlackTerminating[64] = {
    "0000110111", "010", "11", "10", "011", "0011", "0010", "00011",
    "000101", "000100", "0000100", "0000101", "0000111", "00000100", "00000111", "000011000",
    "0000010111", "0000011000", "0000001000", "00001100111", "00001101000", "00001101100", "00000110111", "00000101000",
    "00000010111", "00000011000", "000011001010", "000011001011", "000011001100", "000011001101", "000001101000", "000001101001",
    "000001101010", "000001101011", "000011010010", "000011010011", "000011010100", "000011010101", "000011010110", "000011010111",
    "000001101100", "000001101101", "000011011010", "000011011011", "000001010100", "000001010101", "000001010110", "000001010111",
    "000001100100", "000001100101", "000001010010", "000001010011", "000000100100", "000000110111", "000000111000", "000000100111",
    "000000101000", "000001011000", "000001011001", "000000101011", "000000101100", "000001011010", "000001100110", "000001100111",
};
constexpr std::string_view kBlackMakeUp[27] = {
    "0000001111", "000011001000", "000011001001", "000001011011", "000000110011", "000000110100", "000000110101",
    "0000001101100", "0000001101101", "0000001001010", "0000001001011", "0000001001100", "0000001001101",
    "0000001110010", "0000001110011", "0000001110100", "0000001110101", "0000001110110", "0000001110111",
    "0000001010010", "0000001010011", "0000001010100", "0000001010101", "0000001011010", "0000001011011",
    "0000001100100", "0000001100101",
};
// Extended make-up codes 1792, 1856, ..., 2560, the same for both colours.
constexpr std::string_view kExtendedMakeUp[13] = {
    "00000001000", "00000001100", "00000001101", "000000010010", "000000010011", "000000010100", "000000010101",
    "000000010110", "000000010111", "000000011100", "000000011101", "000000011110", "000000011111",
};
// clang-format on

FaxCode CodeOf(std::string_view bits) {
  FaxCode code{0, static_cast<uint32_t>(bits.size())};
  for (char c : bits) code.bits = (code.bits << 1) | (c == '1' ? 1u : 0u);
  return code;
}

}  // namespace

FaxCode FaxRunCode(bool black, uint32_t run) {
  if (run < 64) return CodeOf(black ? kBlackTerminating[run] : kWhiteTerminating[run]);
  if (run % 64 != 0 || run > 2560) throw std::invalid_argument("no T.4 code for this run");
  if (run <= 1728) return CodeOf(black ? kBlackMakeUp[run / 64 - 1] : kWhiteMakeUp[run / 64 - 1]);
  return CodeOf(kExtendedMakeUp[run / 64 - 28]);
}

std::string FaxCodeBits(FaxCode code) {
  std::string bits;
  for (uint32_t i = code.length; i > 0; --i) bits += ((code.bits >> (i - 1)) & 1u) != 0 ? '1' : '0';
  return bits;
}

void FaxBitWriter::Put(FaxCode code) {
  for (uint32_t i = code.length; i > 0; --i) {
    if (bitsInLastByte == 0) bytes.push_back(0);
    if (((code.bits >> (i - 1)) & 1u) != 0) bytes.back() |= static_cast<uint8_t>(0x80u >> bitsInLastByte);
    bitsInLastByte = (bitsInLastByte + 1) % 8;
  }
}

void FaxBitWriter::PutBits(const std::string& bits) {
  for (char c : bits) {
    if (c == '0' || c == '1') Put(FaxCode{c == '1' ? 1u : 0u, 1});
  }
}

void FaxBitWriter::AlignToByte(bool ones) {
  if (bitsInLastByte == 0) return;
  if (ones) bytes.back() |= static_cast<uint8_t>(0xFFu >> bitsInLastByte);
  bitsInLastByte = 0;
}

void PutFaxRun(FaxBitWriter& writer, bool black, uint32_t run, uint32_t largestMakeUp) {
  while (run >= largestMakeUp + 64) {
    writer.Put(FaxRunCode(black, largestMakeUp));
    run -= largestMakeUp;
  }
  if (run >= 64) writer.Put(FaxRunCode(black, run & ~63u));
  writer.Put(FaxRunCode(black, run & 63u));
}

std::vector<uint8_t> EncodeFaxRow(const std::vector<uint32_t>& runs, const FaxRowOptions& options) {
  FaxBitWriter writer;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (options.lastRunAsEndOfLine && i + 1 == runs.size()) {
      writer.Put(kFaxEndOfLine);
    } else {
      PutFaxRun(writer, i % 2 == 1, runs[i], options.largestMakeUp);
    }
  }
  writer.AlignToByte(options.padWithOnes);
  return writer.bytes;
}

std::vector<uint8_t> EncodeFaxRows(const uint8_t* rows, uint32_t rowCount, uint32_t width, uint32_t rowBytes,
                                   const FaxRowOptions& options) {
  std::vector<uint8_t> out;
  for (uint32_t r = 0; r < rowCount; ++r) {
    std::vector<uint8_t> row = EncodeFaxRow(FaxRunsOfRow(rows + size_t{r} * rowBytes, width), options);
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

std::vector<uint32_t> FaxRunsOfRow(const uint8_t* row, uint32_t width) {
  std::vector<uint32_t> runs;
  bool black = false;
  uint32_t run = 0;
  for (uint32_t x = 0; x < width; ++x) {
    bool pixel = ((row[x / 8] >> (7 - x % 8)) & 1u) != 0;
    if (pixel != black) {
      runs.push_back(run);
      run = 0;
      black = pixel;
    }
    ++run;
  }
  runs.push_back(run);
  return runs;
}

std::vector<uint8_t> FaxRowOfRuns(const std::vector<uint32_t>& runs, uint32_t width) {
  std::vector<uint8_t> row((size_t{width} + 7) / 8, 0);
  uint32_t x = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    for (uint32_t n = 0; n < runs[i] && x < width; ++n, ++x) {
      if (i % 2 == 1) row[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
    }
  }
  return row;
}

FaxImage MakeRunCoverageImage() {
  // Each colour takes its runs from this list in turn (black from the other end), until both have used
  // every entry twice (cut runs at row ends would otherwise leave gaps); a run that does not fit in the row
  // is cut to what is left of it.
  std::vector<uint32_t> lengths;
  for (uint32_t r = 1; r < 64; ++r) lengths.push_back(r);
  for (uint32_t k = 1; k <= 40; ++k) {
    lengths.push_back(64 * k);
    lengths.push_back(64 * k + (k * 7) % 64);
  }
  for (uint32_t r : {2623u, 2624u, 2625u, 5120u, 5185u}) lengths.push_back(r);

  FaxImage image;
  image.width = 5200;
  image.rowBytes = (image.width + 7) / 8;
  size_t white = 0, black = 0;
  const size_t n = lengths.size();
  while (white < 2 * n || black < 2 * n) {
    std::vector<uint32_t> runs;
    uint32_t left = image.width;
    if (image.height % 3 == 1) runs.push_back(0);  // this row starts black
    while (left > 0) {
      bool isBlack = runs.size() % 2 == 1;
      uint32_t run = isBlack ? lengths[n - 1 - black++ % n] : lengths[white++ % n];
      if (run > left) run = left;
      runs.push_back(run);
      left -= run;
    }
    std::vector<uint8_t> row = FaxRowOfRuns(runs, image.width);
    image.rows.insert(image.rows.end(), row.begin(), row.end());
    ++image.height;
  }
  return image;
}

}  // namespace mora::test
