/*
 * Builds a placeable header, lists a metafile's records as hex text and repacks bitmap rows as
 * RGB. The functions share no state, and each returns its result by value. Header words are stored
 * low byte first, whatever the machine's own order.
 */
#include "tools/common/wmf_file.h"

#include <cstdio>

namespace mora::wmf {
namespace {

void PutWord(std::vector<uint8_t>& out, uint16_t word) {
  out.push_back(static_cast<uint8_t>(word));
  out.push_back(static_cast<uint8_t>(word >> 8));
}

}  // namespace

uint16_t PlaceableChecksum(const uint8_t* header) {
  uint16_t checksum = 0;
  // Stops at offset 18, so bytes 20 and 21 never affect the result.
  for (size_t i = 0; i < kPlaceableHeaderBytes - 2; i += 2) checksum ^= WordAt(header + i);
  return checksum;
}

std::vector<uint8_t> PlaceableHeader(const RECT& bounds, uint16_t inch) {
  std::vector<uint8_t> header;
  header.reserve(kPlaceableHeaderBytes);
  PutWord(header, static_cast<uint16_t>(kPlaceableKey));
  PutWord(header, static_cast<uint16_t>(kPlaceableKey >> 16));
  PutWord(header, 0);  // no metafile handle in a file
  // Each edge keeps its low 16 bits, so -1 is stored as ffff.
  PutWord(header, static_cast<uint16_t>(bounds.left));
  PutWord(header, static_cast<uint16_t>(bounds.top));
  PutWord(header, static_cast<uint16_t>(bounds.right));
  PutWord(header, static_cast<uint16_t>(bounds.bottom));
  PutWord(header, inch);
  PutWord(header, 0);
  PutWord(header, 0);
  PutWord(header, 0);  // the checksum's place
  // Computed last, because it covers every word pushed above.
  uint16_t checksum = PlaceableChecksum(header.data());
  header[kPlaceableHeaderBytes - 2] = static_cast<uint8_t>(checksum);
  header[kPlaceableHeaderBytes - 1] = static_cast<uint8_t>(checksum >> 8);
  return header;
}

std::string ListRecords(std::span<const uint8_t> wmf) {
  std::string text;
  char word[16];
  ForEachRecord(wmf, [&](uint16_t function, size_t p, uint32_t words) {
    std::snprintf(word, sizeof word, "%04x", function);
    text += word;
    for (uint32_t i = 0; i < words; ++i) {
      // ForEachRecord has already checked that the record lies inside wmf, so these reads stay in
      // range. A record without parameters lists its function number alone.
      std::snprintf(word, sizeof word, " %04x", WordAt(&wmf[p + 2 * i]));
      text += word;
    }
    text += '\n';
  });
  return text;
}

std::vector<uint8_t> RgbFromBgrRows(const uint8_t* bits, size_t stride, int width, int height, bool bottomUp) {
  std::vector<uint8_t> rgb;
  if (width <= 0 || height <= 0) return rgb;
  rgb.resize(size_t(width) * size_t(height) * 3);
  uint8_t* out = rgb.data();
  for (int y = 0; y < height; ++y) {
    // For a bottom-up surface of height 3, output row 0 comes from stored row 2. The stride skips
    // the padding, which the output does not have.
    const uint8_t* row = bits + stride * size_t(bottomUp ? height - 1 - y : y);
    for (int x = 0; x < width; ++x, out += 3) {
      out[0] = row[3 * x + 2];
      out[1] = row[3 * x + 1];
      out[2] = row[3 * x];
    }
  }
  return rgb;
}

}  // namespace mora::wmf
