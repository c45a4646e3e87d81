#include "tests/support/packbits_encoder.h"

namespace mora::test {

std::vector<uint8_t> EncodePackBitsRow(const uint8_t* row, uint32_t n, bool literalOnly) {
  std::vector<uint8_t> out;
  uint32_t i = 0;
  while (i < n) {
    uint32_t same = 1;
    while (!literalOnly && i + same < n && same < 128 && row[i + same] == row[i]) ++same;
    if (same >= 3) {
      out.push_back(static_cast<uint8_t>(1 - static_cast<int>(same)));
      out.push_back(row[i]);
      i += same;
      continue;
    }
    uint32_t start = i;
    while (i < n && i - start < 128) {
      if (!literalOnly && i + 2 < n && row[i] == row[i + 1] && row[i] == row[i + 2]) break;
      ++i;
    }
    out.push_back(static_cast<uint8_t>(i - start - 1));
    out.insert(out.end(), row + start, row + i);
  }
  return out;
}

}  // namespace mora::test
