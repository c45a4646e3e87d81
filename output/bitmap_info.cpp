// The bitmap header with its colour table, and the logical palette on palette devices.
#include "output/bitmap_info.h"

#include <cstddef>
#include <cstdint>

#include "core/module.h"
#include "core/reason.h"
#include "core/tiff_codes.h"
#include "core/value_array.h"
#include "output/sample_converter.h"
#include "platform/win32.h"

namespace mora {
namespace {

constexpr uint32_t kTrueColourBits = 24;

// A 24-bit image is shown on a palette device through a fixed palette of this many entries.
constexpr uint32_t kFixedPaletteEntries = 256;
constexpr uint32_t kFixedPaletteGreys = 20;  // entries 0 to 19
constexpr uint32_t kCubeLevels = 6;          // 0, 51, ..., 255 per component: entries 20 to 235
constexpr uint32_t kCubeStep = 51;

// The reference device counts as a palette device for depths 2 to 14 bits.
constexpr uint32_t kSmallestPaletteDepth = 2;
constexpr uint32_t kPaletteDepthSpan = 12;

constexpr WORD kPaletteVersion = 0x300;

// 2 * 10^unit is a multiple of 2^32 from this unit on, so the grey divisor wraps to 0.
constexpr uint32_t kFirstZeroDivisorUnit = 31;

struct Colour {
  uint8_t red;
  uint8_t green;
  uint8_t blue;
};

void SetEntry(BITMAPINFO* info, LOGPALETTE* palette, uint32_t i, Colour c) {
  if (info != nullptr) {
    RGBQUAD& q = info->bmiColors[i];
    q.rgbBlue = c.blue;
    q.rgbGreen = c.green;
    q.rgbRed = c.red;
  }
  PALETTEENTRY& p = palette->palPalEntry[i];
  p.peRed = c.red;
  p.peGreen = c.green;
  p.peBlue = c.blue;
}

// 20 greys, the 6 x 6 x 6 colour cube with blue changing fastest, then black up to entry 255.
void FillFixedPalette(LOGPALETTE* palette) {
  for (uint32_t k = 0; k < kFixedPaletteGreys; ++k) {
    auto grey = static_cast<uint8_t>(255 * k / (kFixedPaletteGreys - 1));
    SetEntry(nullptr, palette, k, {grey, grey, grey});
  }
  uint32_t entry = kFixedPaletteGreys;
  for (uint32_t i = 0; i < kCubeLevels; ++i) {
    for (uint32_t j = 0; j < kCubeLevels; ++j) {
      for (uint32_t k = 0; k < kCubeLevels; ++k) {
        SetEntry(nullptr, palette, entry++,
                 {static_cast<uint8_t>(kCubeStep * i), static_cast<uint8_t>(kCubeStep * j),
                  static_cast<uint8_t>(kCubeStep * k)});
      }
    }
  }
  // The remaining entries stay as the zero-filled block left them: black.
}

// The high byte of each 16-bit ColorMap value: all reds, then all greens, then all blues.
void FillFromColourMap(const uint32_t* map, uint32_t entries, BITMAPINFO* info, LOGPALETTE* palette) {
  for (uint32_t i = 0; i < entries; ++i) {
    SetEntry(info, palette, i,
             {static_cast<uint8_t>(map[i] >> 8), static_cast<uint8_t>(map[entries + i] >> 8),
              static_cast<uint8_t>(map[2 * entries + i] >> 8)});
  }
}

// The grey ramp. StatusFault when its divisor is 0.
Status FillGreyRamp(ImportJob& job, const uint32_t* curve, uint32_t entries, BITMAPINFO* info, LOGPALETTE* palette) {
  uint32_t divisor = 0;
  bool inverted = false;
  if (curve != nullptr) {
    // The curve counts in steps of 10^-unit; its full scale is taken as 2 * 10^unit, wrapping modulo 2^32
    // on purpose (so a unit of 31 or more gives 0).
    divisor = 2;
    for (uint32_t u = 0; u < job.grayResponseUnit && u < kFirstZeroDivisorUnit; ++u) divisor *= 10;
    if (job.grayResponseUnit >= kFirstZeroDivisorUnit) divisor = 0;
    inverted = job.photometric == PhotometricWhiteIsZero;
  } else {
    divisor = entries - 1;
    // The classic import draws fax rows' 1 bits black whatever the photometric value says; the extended one
    // reads them by the photometric value, as libtiff and the programs that write such files do.
    inverted = job.photometric == PhotometricWhiteIsZero ||
               (job.photometric == PhotometricBlackIsZero && job.compression == CompressionCcittRle &&
                !(job.options & ExtendedImport));
  }
  if (divisor == 0) return Refuse(job, ReasonGreyScaleZero, job.grayResponseUnit);

  for (uint32_t i = 0; i < entries; ++i) {
    // The product wraps modulo 2^32 on purpose, as the ramp has always been computed.
    uint32_t value = curve != nullptr ? curve[i] * 255u / divisor : 255u * i / divisor;
    // A curve value above its full scale would leave the byte range: it shows as full intensity.
    if (value > 255) value = 255;
    auto grey = static_cast<uint8_t>(inverted ? 255 - value : value);
    SetEntry(info, palette, i, {grey, grey, grey});
  }
  return StatusOk;
}

// An array too short for the image is left unused, as if the file had not given it: reading on would go past
// its end, and the plain ramp still shows the picture.
const uint32_t* UsableArray(const uint32_t* array, uint64_t needed) {
  return array != nullptr && ValueArrayCount(array) >= needed ? array : nullptr;
}

// The header, colour table and palette of a bitmap of width x length pixels of bitsPerPixel bits. fill writes
// the colour table's entries into the header (when it has one) and the palette.
template <typename Fill>
Status BuildInfo(ImportJob& job, uint32_t width, uint32_t length, uint32_t bitsPerPixel, Fill fill) {
  // The product is taken as a signed 32-bit depth; the unsigned form keeps a nonsense device from overflowing.
  const uint32_t planes = static_cast<uint32_t>(GetDeviceCaps(job.refDC, PLANES));
  const uint32_t depth = planes * static_cast<uint32_t>(GetDeviceCaps(job.refDC, BITSPIXEL));
  const bool paletteDevice = depth - kSmallestPaletteDepth <= kPaletteDepthSpan;

  if (bitsPerPixel != 1 && bitsPerPixel != 4 && bitsPerPixel != 8 && bitsPerPixel != kTrueColourBits) {
    // the structure reader lets no other depth through
    return Refuse(job, ReasonBitsPerPixel, job.bitsPerSample, job.samplesPerPixel, bitsPerPixel);
  }
  const uint32_t entries = bitsPerPixel == kTrueColourBits ? 0 : 1u << bitsPerPixel;

  const size_t infoBytes = sizeof(BITMAPINFOHEADER) + size_t{entries} * sizeof(RGBQUAD);
  auto* info = static_cast<BITMAPINFO*>(HeapAlloc(g_heap, HEAP_ZERO_MEMORY, infoBytes));
  if (info == nullptr) {
    job.bitmapInfo = nullptr;
    return Refuse(job, ReasonNoBitmapInfo, static_cast<uint32_t>(infoBytes));
  }
  BITMAPINFOHEADER& header = info->bmiHeader;
  header.biSize = sizeof(BITMAPINFOHEADER);
  header.biWidth = static_cast<LONG>(width);
  header.biHeight = static_cast<LONG>(length);  // positive: rows run bottom-up
  header.biPlanes = 1;
  header.biBitCount = static_cast<WORD>(bitsPerPixel);
  header.biCompression = BI_RGB;
  // The table's size is stated rather than left as 0 (which means the same): a metafile recorder that reads
  // 0 as "no table" would otherwise drop the colours.
  header.biClrUsed = entries;

  const uint32_t paletteEntries = entries == 0 ? kFixedPaletteEntries : entries;
  const size_t paletteBytes = offsetof(LOGPALETTE, palPalEntry) + size_t{paletteEntries} * sizeof(PALETTEENTRY);
  auto* palette = static_cast<LOGPALETTE*>(HeapAlloc(g_heap, HEAP_ZERO_MEMORY, paletteBytes));
  if (palette == nullptr) {
    HeapFree(g_heap, 0, info);
    job.bitmapInfo = nullptr;
    return Refuse(job, ReasonNoPaletteBlock, static_cast<uint32_t>(paletteBytes));
  }

  Status status = StatusOk;
  if (entries == 0) {
    if (paletteDevice) FillFixedPalette(palette);
  } else {
    status = fill(info, palette, entries);
  }

  if (status == StatusOk && paletteDevice) {
    palette->palVersion = kPaletteVersion;
    palette->palNumEntries = static_cast<WORD>(paletteEntries);
    // Without the palette object the import goes on: colours are then matched to the device's own.
    job.palette = CreatePalette(palette);
  }
  HeapFree(g_heap, 0, palette);

  if (status != StatusOk) {
    HeapFree(g_heap, 0, info);
    job.bitmapInfo = nullptr;
    return status;
  }
  job.bitmapInfo = info;
  return StatusOk;
}

}  // namespace

Status BuildBitmapInfo(ImportJob& job) {
  return BuildInfo(job, job.imageWidth, job.imageLength, job.bitsPerPixel,
                   [&job](BITMAPINFO* info, LOGPALETTE* palette, uint32_t entries) -> Status {
                     if (const uint32_t* map = UsableArray(job.colorMap, uint64_t{3} * entries); map != nullptr) {
                       FillFromColourMap(map, entries, info, palette);
                       return StatusOk;
                     }
                     return FillGreyRamp(job, UsableArray(job.grayResponseCurve, entries), entries, info, palette);
                   });
}

Status BuildConvertedBitmapInfo(ImportJob& job, const SampleConverter& converter) {
  return BuildInfo(job, converter.displayWidth, converter.displayLength, converter.outputBits,
                   [&converter](BITMAPINFO* info, LOGPALETTE* palette, uint32_t entries) -> Status {
                     // Entries past the converter's table (a 2-bit picture's 4-bit bitmap) stay black.
                     for (uint32_t i = 0; i < entries && i < converter.colours; ++i) {
                       const ConvertedColour& c = converter.table[i];
                       SetEntry(info, palette, i, {c.red, c.green, c.blue});
                     }
                     return StatusOk;
                   });
}

}  // namespace mora
