/*
 * Turns metafile bytes into header fields and records while checking that they agree, and turns
 * the bitmap inside a record into header, colours and rows. ParseWmf takes the raw stream; one of
 * its records can then go to DecodeStretchDib or DecodeDibBitBlt, which read their own fixed
 * parameter words and leave the rest to DecodeDib. The remaining functions make test input, such
 * as palettes, bitmaps and placeable files, or fetch and play a metafile. No state is shared
 * between calls.
 */
#include "tests/support/wmf_reader.h"

#include <algorithm>
#include <cstring>

#include "tools/common/played_picture.h"
#include "tools/common/wmf_file.h"

namespace mora::test {
namespace {

constexpr size_t kPlaceableBytes = 22;
constexpr size_t kHeaderBytes = 18;

uint16_t WordAt(const uint8_t* at) {
  return uint16_t(at[0] | (at[1] << 8));
}
uint32_t DwordAt(const uint8_t* at) {
  return WordAt(at) | (uint32_t(WordAt(at + 2)) << 16);
}

void PutWord(std::vector<uint8_t>& out, uint16_t word) {
  out.push_back(uint8_t(word));
  out.push_back(uint8_t(word >> 8));
}

// Records that put a new object into the handle table.
bool CreatesObject(uint16_t function) {
  switch (function) {
    case kMetaCreatePalette:
    case 0x0142:  // META_DIBCREATEPATTERNBRUSH
    case 0x01F9:  // META_CREATEPATTERNBRUSH
    case 0x02FA:  // META_CREATEPENINDIRECT
    case 0x02FB:  // META_CREATEFONTINDIRECT
    case 0x02FC:  // META_CREATEBRUSHINDIRECT
    case 0x06FF:  // META_CREATEREGION
      return true;
    default:
      return false;
  }
}

// Records whose first parameter names a slot of the handle table.
bool UsesSlot(uint16_t function) {
  return function == kMetaSelectPalette || function == kMetaDeleteObject || function == 0x012D;  // META_SELECTOBJECT
}

// The packed DIB in the words of params from first on; its parts must fill them exactly.
bool DecodeDib(const std::vector<uint16_t>& params, size_t first, DibRecord& out) {
  if (params.size() < first) return false;
  std::vector<uint8_t> bytes;
  // Low byte first again, which restores the DIB's bytes as they stood in the stream.
  for (size_t i = first; i < params.size(); ++i) PutWord(bytes, params[i]);
  if (bytes.size() < sizeof(BITMAPINFOHEADER)) return false;
  std::memcpy(&out.header, bytes.data(), sizeof out.header);
  const BITMAPINFOHEADER& h = out.header;
  // biSize may exceed the basic header, as in later header versions, but must lie inside the data
  // because the colour table is found from it.
  if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biSize > bytes.size() || h.biWidth <= 0 || h.biPlanes != 1 ||
      h.biCompression != BI_RGB) {
    return false;
  }
  // Up to 8 bits, a count of 0 means the full table: 16 colours at 4 bits. Above 8 bits the count
  // stands as given, and 0 means no table.
  size_t colors = h.biClrUsed;
  if (h.biBitCount <= 8) {
    size_t full = size_t{1} << h.biBitCount;
    if (colors == 0 || colors > full) colors = full;
  }
  // Rows are padded to 32 bits: 9 pixels of 24 bits are 216 bits, (216 + 31) / 32 = 7 units, so 28
  // bytes.
  uint64_t stride = ((uint64_t(h.biWidth) * h.biBitCount + 31) / 32) * 4;
  // Widened before negating, because the lowest 32-bit height has no positive counterpart in 32
  // bits.
  uint64_t rows = h.biHeight < 0 ? uint64_t(-int64_t(h.biHeight)) : uint64_t(h.biHeight);
  uint64_t expected = uint64_t(h.biSize) + colors * 4 + stride * rows;
  // A record holds whole words: an odd-sized DIB would carry one byte of padding.
  if (expected != bytes.size() && expected + 1 != bytes.size()) return false;
  out.colors.resize(colors);
  if (colors != 0) std::memcpy(out.colors.data(), bytes.data() + h.biSize, colors * 4);
  // Ends at expected, not at the end of bytes, so a padding byte is left out.
  out.bits.assign(bytes.begin() + long(h.biSize + colors * 4), bytes.begin() + long(expected));
  return true;
}

}  // namespace

// Stops at the first failed check. out then holds whatever had been read so far, and error is
// written on failure alone.
bool ParseWmf(const uint8_t* data, size_t size, Wmf& out, std::string& error) {
  out = Wmf{};
  if (data == nullptr) {
    error = "no data";
    return false;
  }
  if (size >= 4 && DwordAt(data) == kPlaceableKey) {
    if (size < kPlaceableBytes) {
      error = "placeable header cut short";
      return false;
    }
    uint16_t checksum = 0;
    // The checksum is the XOR of the ten words at offsets 0 to 18, stored in the word at 20.
    for (size_t i = 0; i < 20; i += 2) checksum ^= WordAt(data + i);
    if (checksum != WordAt(data + 20)) {
      error = "placeable header checksum wrong";
      return false;
    }
    out.placeable = true;
    out.left = int16_t(WordAt(data + 6));
    out.top = int16_t(WordAt(data + 8));
    out.right = int16_t(WordAt(data + 10));
    out.bottom = int16_t(WordAt(data + 12));
    out.inch = WordAt(data + 14);
    // From here on size and byte positions count from the standard header, so the size check and
    // the error texts leave out these 22 bytes.
    data += kPlaceableBytes;
    size -= kPlaceableBytes;
  }
  if (size < kHeaderBytes) {
    error = "header cut short";
    return false;
  }
  out.type = WordAt(data);
  out.headerSize = WordAt(data + 2);
  out.version = WordAt(data + 4);
  out.sizeWords = DwordAt(data + 6);
  out.objects = WordAt(data + 10);
  out.maxRecordWords = DwordAt(data + 12);
  if ((out.type != 1 && out.type != 2) || out.headerSize != 9) {
    error = "not a metafile header";
    return false;
  }
  // The header counts 16-bit words. Doubling in 64 bits keeps a large count from wrapping round to
  // a matching size.
  if (uint64_t(out.sizeWords) * 2 != size) {
    error = "header size " + std::to_string(out.sizeWords) + " words, stream " + std::to_string(size) + " bytes";
    return false;
  }
  // One flag for each slot of the handle table, replaying which objects are alive as the records
  // go by.
  std::vector<bool> slots(out.objects, false);
  uint32_t largest = 0;
  size_t at = kHeaderBytes;
  while (true) {
    if (at + 6 > size) {
      error = "no META_EOF";
      return false;
    }
    WmfRecord record;
    record.sizeWords = DwordAt(data + at);
    record.function = WordAt(data + at + 4);
    // Three words are the size and the function alone. A size of 0 would never advance the loop,
    // and dividing the remaining bytes avoids overflow from doubling the size.
    if (record.sizeWords < 3 || record.sizeWords > (size - at) / 2) {
      error = "record at byte " + std::to_string(at) + " runs past the end";
      return false;
    }
    for (size_t i = 3; i < record.sizeWords; ++i) record.params.push_back(WordAt(data + at + 2 * i));
    largest = std::max(largest, record.sizeWords);
    at += size_t(record.sizeWords) * 2;
    if (CreatesObject(record.function)) {
      // A new object takes the lowest free slot, as in playback: with 0 and 1 in use, deleting 0
      // makes the next object 0 again.
      size_t slot = 0;
      while (slot < slots.size() && slots[slot]) ++slot;
      if (slot == slots.size()) {
        error = "more objects alive than the header's " + std::to_string(out.objects);
        return false;
      }
      slots[slot] = true;
    } else if (UsesSlot(record.function)) {
      if (record.params.empty() || record.params[0] >= slots.size() || !slots[record.params[0]]) {
        error = "record names an empty object slot";
        return false;
      }
      if (record.function == kMetaDeleteObject) slots[record.params[0]] = false;
    }
    bool eof = record.function == kMetaEof;
    out.records.push_back(std::move(record));
    if (eof) break;
  }
  // The loop is left normally on META_EOF alone, so records is not empty and its last element is
  // that record.
  if (out.records.back().sizeWords != 3) {
    error = "META_EOF of the wrong size";
    return false;
  }
  if (at != size) {
    error = "bytes after META_EOF";
    return false;
  }
  // META_EOF counts too, so a metafile holding nothing else must declare 3.
  if (largest != out.maxRecordWords) {
    error = "largest record " + std::to_string(largest) + " words, header says " + std::to_string(out.maxRecordWords);
    return false;
  }
  return true;
}

std::vector<uint8_t> MetafileBytes(HMETAFILE mf) {
  // The call without a buffer asks for the size. An empty result means that either call failed.
  UINT size = GetMetaFileBitsEx(mf, 0, nullptr);
  std::vector<uint8_t> bytes(size);
  if (size != 0 && GetMetaFileBitsEx(mf, size, bytes.data()) != size) bytes.clear();
  return bytes;
}

bool DecodeStretchDib(const WmfRecord& r, DibRecord& out) {
  if (r.function != kMetaStretchDib || r.params.size() < 11) return false;
  const std::vector<uint16_t>& p = r.params;
  // The parameters stand in the reverse order of the StretchDIBits arguments: the raster operation
  // first, low word leading, the destination x last, and the DIB from word 11.
  out.rop = p[0] | (uint32_t(p[1]) << 16);
  out.usage = p[2];
  out.srcHeight = int16_t(p[3]);
  out.srcWidth = int16_t(p[4]);
  out.ySrc = int16_t(p[5]);
  out.xSrc = int16_t(p[6]);
  out.dstHeight = int16_t(p[7]);
  out.dstWidth = int16_t(p[8]);
  out.yDst = int16_t(p[9]);
  out.xDst = int16_t(p[10]);
  return DecodeDib(p, 11, out);
}

bool DecodeDibBitBlt(const WmfRecord& r, DibRecord& out) {
  // Without a bitmap the record has 9 parameter words.
  if (r.function != kMetaDibBitBlt || r.params.size() <= 9) return false;
  const std::vector<uint16_t>& p = r.params;
  out.rop = p[0] | (uint32_t(p[1]) << 16);
  out.usage = DIB_RGB_COLORS;
  out.ySrc = int16_t(p[2]);
  out.xSrc = int16_t(p[3]);
  out.srcHeight = out.dstHeight = int16_t(p[4]);
  out.srcWidth = out.dstWidth = int16_t(p[5]);
  out.yDst = int16_t(p[6]);
  out.xDst = int16_t(p[7]);
  // The DIB starts at word 8 rather than 11, since this record has no usage word and one height
  // and width serve both source and destination.
  return DecodeDib(p, 8, out);
}

std::vector<uint8_t> PlayToRgb(HMETAFILE mf, int width, int height) {
  return wmf::PlayToRgb(mf, width, height);
}

std::vector<uint8_t> WithPlaceableHeader(const std::vector<uint8_t>& wmf, int16_t width, int16_t height,
                                         uint16_t inch) {
  std::vector<uint8_t> out = wmf::PlaceableHeader(RECT{0, 0, width, height}, inch);
  out.insert(out.end(), wmf.begin(), wmf.end());
  return out;
}

HPALETTE MakePalette(const std::vector<PALETTEENTRY>& entries) {
  // LOGPALETTE already includes one entry, so this leaves one to spare and holds the whole struct
  // even when entries is empty.
  std::vector<uint8_t> storage(sizeof(LOGPALETTE) + entries.size() * sizeof(PALETTEENTRY));
  LOGPALETTE* lp = reinterpret_cast<LOGPALETTE*>(storage.data());
  lp->palVersion = 0x300;
  lp->palNumEntries = WORD(entries.size());
  std::memcpy(lp->palPalEntry, entries.data(), entries.size() * sizeof(PALETTEENTRY));
  return CreatePalette(lp);
}

TestDib MakeDib(int width, int rows, int bitsPerPixel, const std::vector<RGBQUAD>& colors,
                const std::function<uint32_t(int x, int y)>& pixel, bool topDown) {
  TestDib dib;
  dib.width = width;
  dib.rows = rows;
  // Counted in 32-bit words, which gives the header its alignment: 40 bytes and two colours make
  // 48 bytes, 12 words.
  dib.infoStorage.assign((sizeof(BITMAPINFOHEADER) + colors.size() * sizeof(RGBQUAD) + 3) / 4, 0);
  BITMAPINFOHEADER& h = dib.info()->bmiHeader;
  h.biSize = sizeof(BITMAPINFOHEADER);
  h.biWidth = width;
  h.biHeight = topDown ? -rows : rows;
  h.biPlanes = 1;
  h.biBitCount = WORD(bitsPerPixel);
  h.biCompression = BI_RGB;
  // A full table is written as 0, which means the same: 2 colours at 1 bit give 0, but 3 colours
  // at 4 bits give 3.
  h.biClrUsed = bitsPerPixel <= 8 && colors.size() == (size_t{1} << bitsPerPixel) ? 0 : DWORD(colors.size());
  if (!colors.empty()) std::memcpy(dib.info()->bmiColors, colors.data(), colors.size() * sizeof(RGBQUAD));
  size_t stride = ((size_t(width) * size_t(bitsPerPixel) + 31) / 32) * 4;
  dib.bits.assign(stride * size_t(rows), 0);
  for (int y = 0; y < rows; ++y) {
    // Bottom-up storage puts the top row last: with 4 rows, y = 0 goes to stored row 3.
    uint8_t* row = &dib.bits[stride * size_t(topDown ? y : rows - 1 - y)];
    for (int x = 0; x < width; ++x) {
      uint32_t v = pixel(x, y);
      switch (bitsPerPixel) {
        case 1:
          // The leftmost pixel is the highest bit: x = 9 sets 0x40 in byte 1. The OR relies on the
          // bits starting at zero.
          if (v & 1) row[x / 8] |= uint8_t(0x80 >> (x % 8));
          break;
        case 4:
          // An even column takes the high half of its byte, so x = 3 lands in the low half of byte
          // 1.
          row[x / 2] |= uint8_t((v & 15) << ((x % 2) ? 0 : 4));
          break;
        case 8:
          row[x] = uint8_t(v);
          break;
        case 16:
          row[2 * x] = uint8_t(v);
          row[2 * x + 1] = uint8_t(v >> 8);
          break;
        default:  // 24 and 32: blue, green, red
          // 0x112233 is stored as 33 22 11. At 32 bits the fourth byte stays zero.
          for (int k = 0; k < 3; ++k) row[size_t(x) * size_t(bitsPerPixel / 8) + size_t(k)] = uint8_t(v >> (8 * k));
          break;
      }
    }
  }
  return dib;
}

}  // namespace mora::test
