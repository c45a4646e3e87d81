// The metafile player: the records that this layer's recorder writes, drawn onto a device context.
//
// Window origin and extent, stretching mode and palettes change the target context's state, as GDI's player
// does; at the end the palette the context had is selected again and every object the metafile created is
// deleted. Records are bounds-checked against the metafile before anything in them is read.
#include "platform/portable/player.h"

#include <cstring>
#include <vector>

#include "platform/portable/gdi_internal.h"
#include "platform/win32.h"

namespace mora::platform {
namespace {

using gdi::DibLayout;

uint16_t WordAt(const uint8_t* at) {
  return uint16_t(at[0] | (at[1] << 8));
}
int Signed(uint16_t word) {
  return int16_t(word);
}

struct Record {
  uint16_t function;
  const uint8_t* params;  // the words after the function
  size_t paramWords;
  uint16_t Param(size_t i) const { return WordAt(params + 2 * i); }
};

// A packed DIB at words [first, end) of the record, copied to aligned storage: the header and colour table
// there, the bits left where they are (read bytewise).
struct PackedDib {
  std::vector<uint32_t> info;  // BITMAPINFO storage
  const uint8_t* bits = nullptr;
};

bool TakeDib(const Record& record, size_t firstWord, PackedDib& out) {
  if (record.paramWords < firstWord) return false;
  size_t bytes = (record.paramWords - firstWord) * 2;
  const uint8_t* at = record.params + firstWord * 2;
  if (bytes < sizeof(BITMAPINFOHEADER)) return false;
  BITMAPINFOHEADER header;
  std::memcpy(&header, at, sizeof header);
  DibLayout dib;
  if (!gdi::DescribeDib(header, dib)) return false;
  size_t infoBytes = dib.headerBytes + dib.colorCount * sizeof(RGBQUAD);
  if (infoBytes > bytes || dib.bitsBytes > bytes - infoBytes) return false;
  out.info.assign((infoBytes + 3) / 4, 0);
  std::memcpy(out.info.data(), at, infoBytes);
  out.bits = at + infoBytes;
  return true;
}

const BITMAPINFO* InfoOf(const PackedDib& dib) {
  return reinterpret_cast<const BITMAPINFO*>(dib.info.data());
}

class Player {
 public:
  Player(HDC dc, size_t objects) : dc_(dc), table_(objects, nullptr) {}

  ~Player() {
    for (HPALETTE palette : table_) {
      if (palette != nullptr) DeleteObject(palette);
    }
  }

  // true when the record was drawn or applied.
  bool Play(const Record& r) {
    switch (r.function) {
      case gdi::kMetaSetWindowOrg:
        return r.paramWords >= 2 && SetWindowOrgEx(dc_, Signed(r.Param(1)), Signed(r.Param(0)), nullptr);
      case gdi::kMetaSetWindowExt:
        return r.paramWords >= 2 && SetWindowExtEx(dc_, Signed(r.Param(1)), Signed(r.Param(0)), nullptr);
      case gdi::kMetaSetStretchBltMode:
        return r.paramWords >= 1 && SetStretchBltMode(dc_, r.Param(0)) != 0;
      case gdi::kMetaCreatePalette:
        return CreatePaletteRecord(r);
      case gdi::kMetaSelectPalette:
        if (r.paramWords < 1 || r.Param(0) >= table_.size() || table_[r.Param(0)] == nullptr) return false;
        return SelectPalette(dc_, table_[r.Param(0)], FALSE) != nullptr;
      case gdi::kMetaRealizePalette:
        RealizePalette(dc_);
        return true;
      case gdi::kMetaDeleteObject:
        if (r.paramWords < 1 || r.Param(0) >= table_.size() || table_[r.Param(0)] == nullptr) return false;
        DeleteObject(table_[r.Param(0)]);
        table_[r.Param(0)] = nullptr;
        return true;
      case gdi::kMetaStretchDib:
        return StretchDibRecord(r);
      case gdi::kMetaDibBitBlt:
        return DibBitBltRecord(r);
      default:
        return false;
    }
  }

 private:
  bool CreatePaletteRecord(const Record& r) {
    if (r.paramWords < 2) return false;
    size_t count = r.Param(1);
    if (count == 0 || r.paramWords < 2 + 2 * count) return false;
    size_t slot = 0;
    while (slot < table_.size() && table_[slot] != nullptr) ++slot;
    if (slot == table_.size()) return false;  // more objects than the header declares
    std::vector<uint8_t> storage(sizeof(LOGPALETTE) + count * sizeof(PALETTEENTRY));
    LOGPALETTE* logPalette = reinterpret_cast<LOGPALETTE*>(storage.data());
    logPalette->palVersion = r.Param(0);
    logPalette->palNumEntries = uint16_t(count);
    std::memcpy(logPalette->palPalEntry, r.params + 4, count * sizeof(PALETTEENTRY));
    table_[slot] = CreatePalette(logPalette);
    return table_[slot] != nullptr;
  }

  bool StretchDibRecord(const Record& r) {
    PackedDib dib;
    if (r.paramWords < 11 || !TakeDib(r, 11, dib)) return false;
    uint32_t rop = r.Param(0) | (uint32_t(r.Param(1)) << 16);
    int srcHeight = Signed(r.Param(3)), srcWidth = Signed(r.Param(4));
    int drawn = StretchDIBits(dc_, Signed(r.Param(10)), Signed(r.Param(9)), Signed(r.Param(8)), Signed(r.Param(7)),
                              Signed(r.Param(6)), Signed(r.Param(5)), srcWidth, srcHeight, dib.bits, InfoOf(dib),
                              r.Param(2), rop);
    // An empty source rectangle has nothing to draw.
    return drawn != 0 || srcHeight == 0 || srcWidth == 0 || r.Param(7) == 0 || r.Param(8) == 0 ||
           InfoOf(dib)->bmiHeader.biHeight == 0;
  }

  bool DibBitBltRecord(const Record& r) {
    // The form without a bitmap (9 parameter words) copies from the target itself: not drawn here.
    PackedDib dib;
    if (r.paramWords <= 9 || !TakeDib(r, 8, dib)) return false;
    uint32_t rop = r.Param(0) | (uint32_t(r.Param(1)) << 16);
    int height = Signed(r.Param(4)), width = Signed(r.Param(5));
    int drawn = StretchDIBits(dc_, Signed(r.Param(7)), Signed(r.Param(6)), width, height, Signed(r.Param(3)),
                              Signed(r.Param(2)), width, height, dib.bits, InfoOf(dib), DIB_RGB_COLORS, rop);
    return drawn != 0 || height == 0 || width == 0;
  }

  HDC dc_;
  std::vector<HPALETTE> table_;
};

}  // namespace

bool PlayMetaFileReport(HDC dc, HMETAFILE metafile, std::vector<uint16_t>* undrawnFunctions) {
  gdi::Metafile* found = gdi::FindMetafile(metafile);
  gdi::DeviceContext* context = gdi::FindDeviceContext(dc);
  if (found == nullptr || context == nullptr) return false;
  const uint8_t* bytes = found->bytes.data;
  size_t size = found->bytes.size;
  if (size < gdi::kMetaHeaderBytes) return false;
  size_t headerBytes = size_t(WordAt(&bytes[2])) * 2;
  if (headerBytes < gdi::kMetaHeaderBytes || headerBytes > size) return false;
  size_t objects = WordAt(&bytes[10]);

  HPALETTE previousPalette = reinterpret_cast<HPALETTE>(context->palette);
  bool allDrawn = true;
  bool ended = false;
  {
    Player player(dc, objects);
    size_t at = headerBytes;
    while (at + 6 <= size) {
      uint32_t sizeWords = WordAt(&bytes[at]) | (uint32_t(WordAt(&bytes[at + 2])) << 16);
      if (sizeWords < 3 || sizeWords > (size - at) / 2) break;  // the record runs past the end
      Record record{WordAt(&bytes[at + 4]), &bytes[at + 6], size_t(sizeWords) - 3};
      if (record.function == gdi::kMetaEof) {
        ended = true;
        break;
      }
      if (!player.Play(record)) {
        allDrawn = false;
        if (undrawnFunctions != nullptr) undrawnFunctions->push_back(record.function);
      }
      at += size_t(sizeWords) * 2;
    }
    SelectPalette(dc, previousPalette, FALSE);
  }
  return allDrawn && ended;
}

}  // namespace mora::platform

extern "C" BOOL WINAPI PlayMetaFile(HDC dc, HMETAFILE metafile) {
  return mora::platform::PlayMetaFileReport(dc, metafile, nullptr) ? TRUE : FALSE;
}
