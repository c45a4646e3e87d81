// The sample converter of the extended import.
//
// What each photometric becomes, the smallest bitmap that keeps the picture as libtiff's RGBA reader draws it:
//   - grey without alpha: 1-bit stays 1-bit, 2- and 4-bit become 4-bit, 8- and 16-bit become 8-bit; the
//     samples are the bitmap's indices (16-bit: the high byte) and the colour table is the grey ramp, inverted
//     for WhiteIsZero (libtiff's x * 255 / (2^bits - 1));
//   - palette: 1-bit stays 1-bit, 2- and 4-bit become 4-bit, 8-bit stays 8-bit, with the ColorMap as colour
//     table; 16-bit becomes 24-bit. A ColorMap whose values all lie below 256 is taken as 8-bit values, as
//     libtiff takes it; otherwise each value's high byte;
//   - grey with alpha: 8-bit grey, composited;
//   - RGB, CMYK, YCbCr, CIELab: 24-bit.
// 16-bit colour and alpha samples are reduced as libtiff reduces them, (v + 128) / 257; 16-bit grey keeps its
// high byte, as libtiff's grey reader does.
//
// Alpha, over white. libtiff's RGBA raster holds associated (premultiplied) colour: unassociated samples are
// premultiplied as c' = (c * a + 127) / 255. Composited over white each channel is then min(255, c' + 255 - a).
// Alpha is the first extra sample when ExtraSamples[0] says associated or unassociated alpha, or when it says
// unspecified (or there is no ExtraSamples) and a colour picture has more than three samples (taken as
// associated, as libtiff does). CMYK's extra samples are not composited (libtiff ignores them). Where libtiff's
// own readers disagree with each other the converter keeps to its RGB rules: grey with unassociated alpha is
// premultiplied too (libtiff's contiguous grey reader leaves it as stored), grey with alpha among more than two
// samples or at 16 bits is composited (that reader ignores the alpha there), and WhiteIsZero grey in separate
// planes is inverted (libtiff's separate-plane reader draws it as BlackIsZero).
#include "output/sample_converter.h"

#include <cmath>
#include <cstring>

#include "core/tiff_codes.h"
#include "output/swap_red_blue.h"

namespace mora {
namespace {

enum : uint32_t {
  AlphaNone = 0,
  AlphaAssociated = 1,
  AlphaUnassociated = 2,
};

enum : uint32_t {
  KindIndexCopy,    // 1-, 4- or 8-bit samples that are the bitmap's indices as they stand
  KindIndexPick,    // 8-bit indices out of several samples per pixel
  KindIndex2To4,    // 2-bit samples spread to 4-bit indices
  KindIndex16,      // the high byte of 16-bit grey samples
  KindPalette16,    // 16-bit palette indices looked up into 24-bit colour
  KindGreyAlpha,    // grey with alpha, composited into 8-bit grey
  KindRgb,          // RGB, with or without alpha
  KindCmyk,         // CMYK
  KindYCbCr,        // YCbCr without subsampling
  KindYCbCrBlocks,  // subsampled YCbCr
  KindLab,          // CIELab, ICC Lab
};

constexpr uint32_t kLabTableRange = 1500;  // the steps of libtiff's luminance-to-display tables

// libtiff's sRGB display: the XYZ-to-RGB matrix, luminance of black and of white, gamma.
constexpr float kDisplayMatrix[3][3] = {
    {3.2410F, -1.5374F, -0.4986F}, {-0.9692F, 1.8760F, 0.0416F}, {0.0556F, -0.2040F, 1.0570F}};
constexpr float kDisplayBlack = 1.0F;
constexpr float kDisplayWhite = 100.0F;
constexpr double kDisplayGamma = 2.4;

// CIE D50, the white point a file without WhitePoint has.
constexpr float kD50X = 96.4250F;
constexpr float kD50Y = 100.0F;
constexpr float kD50Z = 82.4680F;

// YCbCr tables in 16-bit fixed point; chroma and luma are clamped to 32 times their range, as libtiff does.
constexpr int kFixedShift = 16;
constexpr int32_t kFixedHalf = 1 << (kFixedShift - 1);
constexpr float kCodeLimit = 128.0F * 32;

uint8_t ClampToByte(int32_t v) {
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Associated colour over white.
uint8_t OverWhite(uint32_t colour, uint32_t alpha) {
  const uint32_t v = colour + 255 - alpha;
  return static_cast<uint8_t>(v > 255 ? 255 : v);
}

uint32_t Premultiply(uint32_t colour, uint32_t alpha) {
  return (colour * alpha + 127) / 255;
}

// Sample loaders: Colour gives the sample reduced to 8 bits as libtiff reduces colour, High the grey reduction.
struct Load8 {
  static constexpr uint32_t kBytes = 1;
  static uint32_t Raw(const uint8_t* p) { return p[0]; }
  static uint32_t Colour(const uint8_t* p) { return p[0]; }
  static uint32_t High(const uint8_t* p) { return p[0]; }
};
struct Load16Little {
  static constexpr uint32_t kBytes = 2;
  static uint32_t Raw(const uint8_t* p) { return p[0] | uint32_t{p[1]} << 8; }
  static uint32_t Colour(const uint8_t* p) { return (Raw(p) + 128) / 257; }
  static uint32_t High(const uint8_t* p) { return p[1]; }
};
struct Load16Big {
  static constexpr uint32_t kBytes = 2;
  static uint32_t Raw(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }
  static uint32_t Colour(const uint8_t* p) { return (Raw(p) + 128) / 257; }
  static uint32_t High(const uint8_t* p) { return p[0]; }
};

// Where sample s of a row's pixels lies: base[s] + x * step.
struct Channels {
  const uint8_t* base[5];
  size_t step;
};

Channels RowChannels(const SampleConverter& c, const uint8_t* const* rows, uint32_t used, uint32_t bytes) {
  Channels ch{};
  if (c.planes == 1) {
    for (uint32_t s = 0; s < used; ++s) ch.base[s] = rows[0] + size_t{s} * bytes;
    ch.step = size_t{c.samplesPerPixel} * bytes;
  } else {
    for (uint32_t s = 0; s < used; ++s) ch.base[s] = rows[s];
    ch.step = bytes;
  }
  return ch;
}

void PutBgr(uint8_t* out, uint32_t red, uint32_t green, uint32_t blue) {
  out[0] = static_cast<uint8_t>(blue);
  out[1] = static_cast<uint8_t>(green);
  out[2] = static_cast<uint8_t>(red);
}

template <typename Load>
void GreyAlphaRow(const SampleConverter& c, const uint8_t* const* rows, uint32_t width, uint8_t* out) {
  const Channels ch = RowChannels(c, rows, 2, Load::kBytes);
  const uint8_t* grey = ch.base[0];
  const uint8_t* alpha = ch.base[1];
  const size_t step = ch.step;
  const bool unassociated = c.alpha == AlphaUnassociated;
  for (uint32_t x = 0; x < width; ++x) {
    const uint32_t a = Load::Colour(alpha + x * step);
    uint32_t g = c.greyMap[Load::High(grey + x * step)];
    if (unassociated) g = Premultiply(g, a);
    out[x] = OverWhite(g, a);
  }
}

// kAlpha: AlphaNone, AlphaAssociated or AlphaUnassociated, so that each loop is straight.
template <typename Load, uint32_t kAlpha>
void RgbRow(const SampleConverter& c, const uint8_t* const* rows, uint32_t width, uint8_t* out) {
  const Channels ch = RowChannels(c, rows, kAlpha != AlphaNone ? 4 : 3, Load::kBytes);
  const uint8_t* red = ch.base[0];
  const uint8_t* green = ch.base[1];
  const uint8_t* blue = ch.base[2];
  const uint8_t* alpha = ch.base[3];
  const size_t step = ch.step;
  if constexpr (Load::kBytes == 1 && kAlpha == AlphaNone) {
    // Chunky 8-bit RGB is the stored row with red and blue exchanged (and its differences summed, when left).
    if (step == 3) {
      c.inputDifferenced ? CopyRestoringSwappingRedBlue(out, red, width) : CopySwappingRedBlue(out, red, width);
      return;
    }
  }
  for (uint32_t x = 0; x < width; ++x) {
    const size_t at = x * step;
    uint32_t r = Load::Colour(red + at);
    uint32_t g = Load::Colour(green + at);
    uint32_t b = Load::Colour(blue + at);
    if constexpr (kAlpha != AlphaNone) {
      const uint32_t a = Load::Colour(alpha + at);
      if constexpr (kAlpha == AlphaUnassociated) {
        r = Premultiply(r, a);
        g = Premultiply(g, a);
        b = Premultiply(b, a);
      }
      r = OverWhite(r, a);
      g = OverWhite(g, a);
      b = OverWhite(b, a);
    }
    PutBgr(out + size_t{x} * 3, r, g, b);
  }
}

template <typename Load>
void RgbRowOf(const SampleConverter& c, const uint8_t* const* rows, uint32_t width, uint8_t* out) {
  switch (c.alpha) {
    case AlphaAssociated:
      RgbRow<Load, AlphaAssociated>(c, rows, width, out);
      break;
    case AlphaUnassociated:
      RgbRow<Load, AlphaUnassociated>(c, rows, width, out);
      break;
    default:
      RgbRow<Load, AlphaNone>(c, rows, width, out);
      break;
  }
}

// libtiff's CMYK: r = (255 - K) * (255 - C) / 255, and so on.
template <typename Load>
void CmykRow(const SampleConverter& c, const uint8_t* const* rows, uint32_t width, uint8_t* out) {
  const Channels ch = RowChannels(c, rows, 4, Load::kBytes);
  const size_t step = ch.step;
  for (uint32_t x = 0; x < width; ++x) {
    const size_t at = x * step;
    const uint32_t k = 255 - Load::Colour(ch.base[3] + at);
    PutBgr(out + size_t{x} * 3, k * (255 - Load::Colour(ch.base[0] + at)) / 255,
           k * (255 - Load::Colour(ch.base[1] + at)) / 255, k * (255 - Load::Colour(ch.base[2] + at)) / 255);
  }
}

template <typename Load>
void Palette16Row(const SampleConverter& c, const uint8_t* const* rows, uint32_t width, uint8_t* out) {
  const uint32_t* map = c.colorMap;
  const uint32_t shift = c.colorMapShift;
  const uint8_t* index = rows[0];
  for (uint32_t x = 0; x < width; ++x) {
    const uint32_t i = Load::Raw(index + size_t{x} * 2);
    PutBgr(out + size_t{x} * 3, (map[i] >> shift) & 0xFF, (map[65536 + i] >> shift) & 0xFF,
           (map[131072 + i] >> shift) & 0xFF);
  }
}

void YCbCrPixel(const SampleConverter& c, uint32_t y, uint32_t cb, uint32_t cr, uint8_t* out) {
  const int32_t luma = c.lumaTable[y];
  out[2] = ClampToByte(luma + c.crRed[cr]);
  out[1] = ClampToByte(luma + ((c.cbGreen[cb] + c.crGreen[cr]) >> kFixedShift));
  out[0] = ClampToByte(luma + c.cbBlue[cb]);
}

void YCbCrRow(const SampleConverter& c, const uint8_t* const* rows, uint32_t width, uint8_t* out) {
  const Channels ch = RowChannels(c, rows, 3, 1);
  for (uint32_t x = 0; x < width; ++x) {
    const size_t at = x * ch.step;
    YCbCrPixel(c, ch.base[0][at], ch.base[1][at], ch.base[2][at], out + size_t{x} * 3);
  }
}

// One row of blocks into rows rows (rows <= subsampleY): every pixel of a block takes the block's chroma, as
// libtiff's reader draws it (it neither filters nor heeds YCbCrPositioning).
void YCbCrBlockRow(const SampleConverter& c, const uint8_t* blocks, uint32_t width, uint32_t rows, uint8_t* out,
                   ptrdiff_t outStep) {
  const uint32_t sx = c.subsampleX;
  const uint32_t sy = c.subsampleY;
  const uint32_t lumaPerBlock = sx * sy;
  for (uint32_t x0 = 0; x0 < width; x0 += sx, blocks += lumaPerBlock + 2) {
    const uint32_t cb = blocks[lumaPerBlock];
    const uint32_t cr = blocks[lumaPerBlock + 1];
    const uint32_t columns = width - x0 < sx ? width - x0 : sx;
    for (uint32_t j = 0; j < rows; ++j) {
      uint8_t* target = out + outStep * static_cast<ptrdiff_t>(j) + size_t{x0} * 3;
      for (uint32_t i = 0; i < columns; ++i) YCbCrPixel(c, blocks[j * sx + i], cb, cr, target + size_t{i} * 3);
    }
  }
}

// libtiff's CIELab to XYZ to display RGB (TIFFCIELabToXYZ, TIFFXYZToRGB with its sRGB display), step for step
// in single precision so that the table steps fall where libtiff's fall.
void LabPixel(const SampleConverter& c, float L, float aScaled, float bScaled, uint8_t* out) {
  float X = 0;
  float Y = 0;
  float Z = 0;
  float cby = 0;
  if (L < 8.856F) {
    Y = (L * c.labWhite[1]) / 903.292F;
    cby = 7.787F * (Y / c.labWhite[1]) + 16.0F / 116.0F;
  } else {
    cby = (L + 16.0F) / 116.0F;
    Y = c.labWhite[1] * cby * cby * cby;
  }
  float tmp = aScaled + cby;
  X = tmp < 0.2069F ? c.labWhite[0] * (tmp - 0.13793F) / 7.787F : c.labWhite[0] * tmp * tmp * tmp;
  tmp = cby - bScaled;
  Z = tmp < 0.2069F ? c.labWhite[2] * (tmp - 0.13793F) / 7.787F : c.labWhite[2] * tmp * tmp * tmp;

  const float step = (kDisplayWhite - kDisplayBlack) / static_cast<float>(kLabTableRange);
  uint8_t rgb[3];
  for (int k = 0; k < 3; ++k) {
    float v = kDisplayMatrix[k][0] * X + kDisplayMatrix[k][1] * Y + kDisplayMatrix[k][2] * Z;
    if (!(v >= kDisplayBlack)) v = kDisplayBlack;
    if (v > kDisplayWhite) v = kDisplayWhite;
    auto i = static_cast<uint32_t>((v - kDisplayBlack) / step);
    if (i > kLabTableRange) i = kLabTableRange;
    auto value = static_cast<uint32_t>(c.labGamma[i] + 0.5F);
    rgb[k] = static_cast<uint8_t>(value > 255 ? 255 : value);
  }
  out[0] = rgb[2];
  out[1] = rgb[1];
  out[2] = rgb[0];
}

template <typename Load>
void LabRow(const SampleConverter& c, const uint8_t* const* rows, uint32_t width, uint8_t* out) {
  const Channels ch = RowChannels(c, rows, 3, Load::kBytes);
  const int32_t offset = static_cast<int32_t>(c.labOffset);
  for (uint32_t x = 0; x < width; ++x) {
    const size_t at = x * ch.step;
    const uint32_t l = Load::Raw(ch.base[0] + at);
    const uint32_t a = Load::Raw(ch.base[1] + at);
    const uint32_t b = Load::Raw(ch.base[2] + at);
    if constexpr (Load::kBytes == 1) {
      // a and b are signed bytes (CIELab) or bytes offset by 128 (ICC Lab).
      const int32_t as = offset != 0 ? static_cast<int32_t>(a) - offset : static_cast<int8_t>(a);
      const int32_t bs = offset != 0 ? static_cast<int32_t>(b) - offset : static_cast<int8_t>(b);
      LabPixel(c, static_cast<float>(l) * 100.0F / 255.0F, static_cast<float>(as) / 500.0F,
               static_cast<float>(bs) / 200.0F, out + size_t{x} * 3);
    } else {
      const int32_t as = offset != 0 ? static_cast<int32_t>(a) - offset * 256 : static_cast<int16_t>(a);
      const int32_t bs = offset != 0 ? static_cast<int32_t>(b) - offset * 256 : static_cast<int16_t>(b);
      LabPixel(c, static_cast<float>(l) * 100.0F / 65535.0F, static_cast<float>(as) / 256.0F / 500.0F,
               static_cast<float>(bs) / 256.0F / 200.0F, out + size_t{x} * 3);
    }
  }
}

void PickRow(const SampleConverter& c, const uint8_t* const* rows, uint32_t width, uint8_t* out) {
  const Channels ch = RowChannels(c, rows, 1, 1);
  for (uint32_t x = 0; x < width; ++x) out[x] = ch.base[0][x * ch.step];
}

template <typename Load>
void Index16Row(const SampleConverter& c, const uint8_t* const* rows, uint32_t width, uint8_t* out) {
  const Channels ch = RowChannels(c, rows, 1, 2);
  for (uint32_t x = 0; x < width; ++x) out[x] = static_cast<uint8_t>(Load::High(ch.base[0] + x * ch.step));
}

// Four 2-bit pixels of a byte become two bytes of 4-bit pixels.
void Index2To4Row(const uint8_t* row, uint32_t width, uint8_t* out) {
  const uint32_t outBytes = (width + 1) / 2;
  for (uint32_t k = 0; k < outBytes; ++k) {
    const uint32_t byte = row[k / 2];
    const uint32_t pair = (k & 1) != 0 ? byte & 0x0F : byte >> 4;  // two 2-bit pixels
    out[k] = static_cast<uint8_t>((pair >> 2) << 4 | (pair & 3));
  }
}

// The pixels of 1- and 4-bit rows, most significant first.
uint32_t GetPixel(const uint8_t* row, uint32_t x, uint32_t bits) {
  switch (bits) {
    case 1:
      return (uint32_t{row[x >> 3]} >> (7 - (x & 7))) & 1u;
    case 4:
      return (uint32_t{row[x >> 1]} >> ((x & 1) != 0 ? 0 : 4)) & 0x0Fu;
    default:
      return row[x];
  }
}

void SetPixel(uint8_t* row, uint32_t x, uint32_t bits, uint32_t value) {
  switch (bits) {
    case 1: {
      const auto mask = static_cast<uint8_t>(0x80u >> (x & 7));
      row[x >> 3] = static_cast<uint8_t>(value != 0 ? row[x >> 3] | mask : row[x >> 3] & ~mask);
      break;
    }
    case 4: {
      const uint32_t shift = (x & 1) != 0 ? 0 : 4;
      row[x >> 1] = static_cast<uint8_t>((row[x >> 1] & ~(0x0Fu << shift)) | (value << shift));
      break;
    }
    default:
      row[x] = static_cast<uint8_t>(value);
  }
}

void ClearTailBits(uint8_t* row, uint32_t width, uint32_t bits) {
  const uint32_t used = (width * bits) & 7;  // bits of the last byte that hold pixels
  if (bits < 8 && used != 0) row[(width * bits) >> 3] &= static_cast<uint8_t>(0xFF00u >> used);
}

void MirrorRow(uint8_t* row, uint32_t width, uint32_t bits) {
  if (width < 2) return;
  if (bits == 24) {
    for (uint32_t l = 0, r = width - 1; l < r; ++l, --r) {
      for (uint32_t k = 0; k < 3; ++k) {
        const uint8_t t = row[l * 3 + k];
        row[l * 3 + k] = row[r * 3 + k];
        row[r * 3 + k] = t;
      }
    }
    return;
  }
  for (uint32_t l = 0, r = width - 1; l < r; ++l, --r) {
    const uint32_t left = GetPixel(row, l, bits);
    SetPixel(row, l, bits, GetPixel(row, r, bits));
    SetPixel(row, r, bits, left);
  }
}

// One stored row of any kind but the subsampled one.
void ConvertOneRow(const SampleConverter& c, const uint8_t* const* rows, uint32_t width, uint8_t* out) {
  const bool sixteen = c.bitsPerSample == 16;
  const bool big = c.bigEndian != 0;
  switch (c.kind) {
    case KindIndexCopy:
      if (c.inputDifferenced) {
        CopyRestoringBytes(out, rows[0], width);  // 8-bit samples, one a pixel: SetInputDifferenced
        break;
      }
      std::memcpy(out, rows[0], (size_t{c.outputBits} * width + 7) / 8);
      ClearTailBits(out, width, c.outputBits);
      break;
    case KindIndexPick:
      PickRow(c, rows, width, out);
      break;
    case KindIndex2To4:
      Index2To4Row(rows[0], width, out);
      ClearTailBits(out, width, c.outputBits);
      break;
    case KindIndex16:
      big ? Index16Row<Load16Big>(c, rows, width, out) : Index16Row<Load16Little>(c, rows, width, out);
      break;
    case KindPalette16:
      big ? Palette16Row<Load16Big>(c, rows, width, out) : Palette16Row<Load16Little>(c, rows, width, out);
      break;
    case KindGreyAlpha:
      if (!sixteen) {
        GreyAlphaRow<Load8>(c, rows, width, out);
      } else {
        big ? GreyAlphaRow<Load16Big>(c, rows, width, out) : GreyAlphaRow<Load16Little>(c, rows, width, out);
      }
      break;
    case KindRgb:
      if (!sixteen) {
        RgbRowOf<Load8>(c, rows, width, out);
      } else {
        big ? RgbRowOf<Load16Big>(c, rows, width, out) : RgbRowOf<Load16Little>(c, rows, width, out);
      }
      break;
    case KindCmyk:
      if (!sixteen) {
        CmykRow<Load8>(c, rows, width, out);
      } else {
        big ? CmykRow<Load16Big>(c, rows, width, out) : CmykRow<Load16Little>(c, rows, width, out);
      }
      break;
    case KindYCbCr:
      YCbCrRow(c, rows, width, out);
      break;
    case KindLab:
      if (!sixteen) {
        LabRow<Load8>(c, rows, width, out);
      } else {
        big ? LabRow<Load16Big>(c, rows, width, out) : LabRow<Load16Little>(c, rows, width, out);
      }
      break;
    default:
      break;
  }
}

bool IsDepth(uint32_t bits, bool eightOrSixteenOnly) {
  if (bits == 8 || bits == 16) return true;
  return !eightOrSixteenOnly && (bits == 1 || bits == 2 || bits == 4);
}

// Cr, Cb and Y tables as TIFFYCbCrToRGBInit builds them.
float CodeToValue(int32_t code, float black, float white, float range) {
  const float span = white != black ? white - black : 1.0F;
  return static_cast<float>(code - static_cast<int32_t>(black)) * range / span;
}

int32_t ClampedCode(float v) {
  if (v < -kCodeLimit) v = -kCodeLimit;
  if (v > kCodeLimit) v = kCodeLimit;
  return static_cast<int32_t>(v);
}

int32_t Fixed(float v) {
  if (!(v >= 0.0F)) v = 0.0F;
  if (v > 2.0F) v = 2.0F;
  return static_cast<int32_t>(static_cast<double>(v) * (1L << kFixedShift) + 0.5);
}

bool ReferenceInRange(float f) {
  return f > static_cast<float>(-0x7FFFFFFF + 128) && f < static_cast<float>(0x7FFFFFFF);
}

SampleLayoutProblem PrepareYCbCr(const SampleFormat& f, SampleConverter& c) {
  const float red = f.lumaCoefficients[0];
  const float green = f.lumaCoefficients[1];
  const float blue = f.lumaCoefficients[2];
  if (std::isnan(red) || std::isnan(green) || std::isnan(blue) || green == 0.0F) return SampleLayoutCoefficients;
  for (float v : f.referenceBlackWhite) {
    if (!ReferenceInRange(v)) return SampleLayoutCoefficients;
  }
  const float f1 = 2 - 2 * red;
  const int32_t d1 = Fixed(f1);
  const int32_t d2 = -Fixed(red * f1 / green);
  const float f3 = 2 - 2 * blue;
  const int32_t d3 = Fixed(f3);
  const int32_t d4 = -Fixed(blue * f3 / green);
  const float* rbw = f.referenceBlackWhite;
  for (int32_t i = 0; i < 256; ++i) {
    const int32_t x = i - 128;
    const int32_t cr = ClampedCode(CodeToValue(x, rbw[4] - 128.0F, rbw[5] - 128.0F, 127));
    const int32_t cb = ClampedCode(CodeToValue(x, rbw[2] - 128.0F, rbw[3] - 128.0F, 127));
    c.crRed[i] = (d1 * cr + kFixedHalf) >> kFixedShift;
    c.cbBlue[i] = (d3 * cb + kFixedHalf) >> kFixedShift;
    c.crGreen[i] = d2 * cr;
    c.cbGreen[i] = d4 * cb + kFixedHalf;
    c.lumaTable[i] = ClampedCode(CodeToValue(i, rbw[0], rbw[1], 255));
  }
  return SampleLayoutOk;
}

void PrepareLab(const SampleFormat& f, SampleConverter& c) {
  c.labWhite[1] = 100.0F;
  c.labWhite[0] = f.whitePoint[0] / f.whitePoint[1] * c.labWhite[1];
  c.labWhite[2] = (1.0F - f.whitePoint[0] - f.whitePoint[1]) / f.whitePoint[1] * c.labWhite[1];
  for (uint32_t i = 0; i <= kLabTableRange; ++i) {
    c.labGamma[i] =
        255.0F * static_cast<float>(std::pow(static_cast<double>(i) / kLabTableRange, 1.0 / kDisplayGamma));
  }
}

// The grey ramp of a depth (16 bits: of the high byte), inverted for WhiteIsZero.
void FillGreyMap(SampleConverter& c, uint32_t bits, bool whiteIsZero) {
  const uint32_t range = bits >= 8 ? 255 : (1u << bits) - 1;
  for (uint32_t x = 0; x <= range; ++x) {
    c.greyMap[x] = static_cast<uint8_t>((whiteIsZero ? range - x : x) * 255 / range);
  }
}

}  // namespace

void SetDefaultSampleFormat(SampleFormat& format, uint32_t photometric) {
  format = SampleFormat{};
  format.photometric = photometric;
  format.planarConfiguration = 1;
  format.orientation = 1;
  format.inkSet = 1;
  format.subsampleX = 2;
  format.subsampleY = 2;
  format.lumaCoefficients[0] = 0.299F;
  format.lumaCoefficients[1] = 0.587F;
  format.lumaCoefficients[2] = 0.114F;
  const float chromaBlack = photometric == PhotometricYCbCr ? 128.0F : 0.0F;
  const float reference[6] = {0.0F, 255.0F, chromaBlack, 255.0F, chromaBlack, 255.0F};
  for (int i = 0; i < 6; ++i) format.referenceBlackWhite[i] = reference[i];
  format.whitePoint[0] = kD50X / (kD50X + kD50Y + kD50Z);
  format.whitePoint[1] = kD50Y / (kD50X + kD50Y + kD50Z);
}

const char* SampleLayoutProblemField(SampleLayoutProblem problem) {
  switch (problem) {
    case SampleLayoutOk:
      return "";
    case SampleLayoutBitsPerSample:
      return "BitsPerSample";
    case SampleLayoutSamplesPerPixel:
      return "SamplesPerPixel";
    case SampleLayoutPhotometric:
      return "PhotometricInterpretation";
    case SampleLayoutPlanarConfiguration:
      return "PlanarConfiguration";
    case SampleLayoutOrientation:
      return "Orientation";
    case SampleLayoutInkSet:
      return "InkSet";
    case SampleLayoutSubsampling:
      return "YCbCrSubSampling";
    case SampleLayoutCoefficients:
      return "YCbCrCoefficients";
    case SampleLayoutWhitePoint:
      return "WhitePoint";
    case SampleLayoutColorMap:
      return "ColorMap";
    case SampleLayoutSize:
      return "ImageWidth";
  }
  return "";
}

SampleLayoutProblem PrepareSampleConverter(const SampleFormat& f, SampleConverter& c) {
  c = SampleConverter{};
  const uint32_t bits = f.bitsPerSample;
  const uint32_t spp = f.samplesPerPixel;
  if (f.width == 0 || f.length == 0) return SampleLayoutSize;
  if (!IsDepth(bits, false)) return SampleLayoutBitsPerSample;
  if (spp == 0 || f.extraSamples > spp) return SampleLayoutSamplesPerPixel;
  if (f.orientation < 1 || f.orientation > 8) return SampleLayoutOrientation;
  if (f.planarConfiguration != 1 && f.planarConfiguration != 2) return SampleLayoutPlanarConfiguration;

  c.storedWidth = f.width;
  c.storedLength = f.length;
  c.orientation = f.orientation;
  c.bitsPerSample = bits;
  c.samplesPerPixel = spp;
  c.bigEndian = f.bigEndian != 0 ? 1 : 0;
  c.planes = f.planarConfiguration == 2 ? spp : 1;
  c.rowsPerGroup = 1;
  c.transposes = f.orientation >= 5;
  c.reversesRows = f.orientation == 3 || f.orientation == 4;
  c.mirrorsRows = f.orientation == 2 || f.orientation == 3;
  c.displayWidth = c.transposes ? f.length : f.width;
  c.displayLength = c.transposes ? f.width : f.length;

  // Samples beyond the photometric's colours that ExtraSamples does not describe are taken as unspecified extra
  // samples, as libtiff takes them.
  uint32_t extraSamples = f.extraSamples;
  uint32_t firstExtra = f.firstExtraSample;
  const uint32_t colourSamples = f.photometric <= PhotometricBlackIsZero || f.photometric == PhotometricPalette ? 1
                                 : f.photometric == PhotometricSeparated                                        ? 4
                                                                                                                : 3;
  if (extraSamples == 0 && spp > colourSamples) {
    extraSamples = spp - colourSamples;
    firstExtra = ExtraUnspecified;
  }

  // Alpha as libtiff finds it: the first extra sample, when it says so (or, for colour, says nothing and there are
  // more than three samples: grey's unspecified extra samples are data bands, which libtiff's grey reader ignores).
  const bool colour = colourSamples > 1;
  uint32_t alpha = AlphaNone;
  if (extraSamples >= 1) {
    if (firstExtra == ExtraAssociatedAlpha || (firstExtra == ExtraUnspecified && colour && spp > 3)) {
      alpha = AlphaAssociated;
    } else if (firstExtra == ExtraUnassociatedAlpha) {
      alpha = AlphaUnassociated;
    }
  }

  SampleLayoutProblem problem = SampleLayoutOk;
  switch (f.photometric) {
    case PhotometricWhiteIsZero:
    case PhotometricBlackIsZero: {
      if (spp > 1 && bits < 8) return SampleLayoutBitsPerSample;
      FillGreyMap(c, bits, f.photometric == PhotometricWhiteIsZero);
      if (alpha != AlphaNone && spp >= 2) {
        c.kind = KindGreyAlpha;
        c.alpha = alpha;
        c.outputBits = 8;
        c.colours = 256;
        for (uint32_t i = 0; i < 256; ++i) {
          const auto v = static_cast<uint8_t>(i);
          c.table[i] = {v, v, v};
        }
        break;
      }
      c.outputBits = bits == 1 ? 1 : bits <= 4 ? 4 : 8;
      c.colours = 1u << c.outputBits;
      const uint32_t levels = bits >= 8 ? 256 : 1u << bits;
      for (uint32_t i = 0; i < levels; ++i) c.table[i] = {c.greyMap[i], c.greyMap[i], c.greyMap[i]};
      c.kind = bits == 16               ? KindIndex16
               : bits == 2              ? KindIndex2To4
               : (bits == 8 && spp > 1) ? KindIndexPick
                                        : KindIndexCopy;
      break;
    }
    case PhotometricPalette: {
      if (spp != 1) return SampleLayoutSamplesPerPixel;
      const uint32_t entries = 1u << bits;
      if (f.colorMap == nullptr || f.colorMapCount / 3 < entries) return SampleLayoutColorMap;
      c.colorMap = f.colorMap;
      c.colorMapShift = 0;
      for (uint32_t i = 0; i < 3 * entries; ++i) {
        if (f.colorMap[i] >= 256) c.colorMapShift = 8;
      }
      if (bits == 16) {
        c.kind = KindPalette16;
        c.outputBits = 24;
        break;
      }
      c.outputBits = bits == 1 ? 1 : bits <= 4 ? 4 : 8;
      c.colours = 1u << c.outputBits;
      for (uint32_t i = 0; i < entries; ++i) {
        c.table[i] = {static_cast<uint8_t>((f.colorMap[i] >> c.colorMapShift) & 0xFF),
                      static_cast<uint8_t>((f.colorMap[entries + i] >> c.colorMapShift) & 0xFF),
                      static_cast<uint8_t>((f.colorMap[2 * entries + i] >> c.colorMapShift) & 0xFF)};
      }
      c.kind = bits == 2 ? KindIndex2To4 : KindIndexCopy;
      break;
    }
    case PhotometricRgb:
      if (!IsDepth(bits, true)) return SampleLayoutBitsPerSample;
      if (spp - extraSamples < 3) return SampleLayoutSamplesPerPixel;
      c.kind = KindRgb;
      c.alpha = spp >= 4 ? alpha : AlphaNone;
      c.outputBits = 24;
      break;
    case PhotometricSeparated:
      if (f.inkSet != 1) return SampleLayoutInkSet;
      if (!IsDepth(bits, true)) return SampleLayoutBitsPerSample;
      if (spp < 4) return SampleLayoutSamplesPerPixel;
      c.kind = KindCmyk;
      c.outputBits = 24;
      break;
    case PhotometricYCbCr: {
      if (bits != 8) return SampleLayoutBitsPerSample;
      if (spp != 3) return SampleLayoutSamplesPerPixel;
      const uint32_t sx = f.subsampleX;
      const uint32_t sy = f.subsampleY;
      const bool known = (sx == 1 && (sy == 1 || sy == 2)) || (sx == 2 && (sy == 1 || sy == 2)) ||
                         (sx == 4 && (sy == 1 || sy == 2 || sy == 4));
      if (!known) return SampleLayoutSubsampling;
      problem = PrepareYCbCr(f, c);
      if (problem != SampleLayoutOk) return problem;
      c.outputBits = 24;
      if (sx == 1 && sy == 1) {
        c.kind = KindYCbCr;
        break;
      }
      if (c.planes != 1) return SampleLayoutPlanarConfiguration;
      c.kind = KindYCbCrBlocks;
      c.subsampleX = sx;
      c.subsampleY = sy;
      c.rowsPerGroup = sy;
      break;
    }
    case PhotometricCieLab:
    case PhotometricIccLab:
      if (!IsDepth(bits, true)) return SampleLayoutBitsPerSample;
      if (spp != 3) return SampleLayoutSamplesPerPixel;
      if (!(f.whitePoint[1] != 0.0F)) return SampleLayoutWhitePoint;
      PrepareLab(f, c);
      c.kind = KindLab;
      c.labOffset = f.photometric == PhotometricIccLab ? 128 : 0;
      c.outputBits = 24;
      break;
    default:
      return SampleLayoutPhotometric;
  }

  // Sizes: every row and group must fit 32-bit sizes.
  const uint64_t outputRow = (uint64_t{c.outputBits} * f.width + 7) / 8;
  uint64_t group = 0;
  if (c.kind == KindYCbCrBlocks) {
    group = (uint64_t{f.width} + c.subsampleX - 1) / c.subsampleX * (c.subsampleX * c.subsampleY + 2);
  } else {
    const uint64_t perPlane = c.planes == 1 ? spp : 1;
    group = (uint64_t{f.width} * perPlane * bits + 7) / 8;
  }
  const uint64_t transposedRow = (uint64_t{c.outputBits} * c.displayWidth + 7) / 8;
  if (outputRow > 0xFFFFFFFFu || group > 0xFFFFFFFFu || transposedRow > 0xFFFFFFFFu) return SampleLayoutSize;
  c.storedRowOutputBytes = static_cast<uint32_t>(outputRow);
  c.inputGroupBytes = static_cast<uint32_t>(group);
  c.columnWidth = f.width;
  return SampleLayoutOk;
}

void ConvertRows(const SampleConverter& c, const uint8_t* const* planes, uint32_t rows, uint8_t* out,
                 ptrdiff_t outStep) {
  const uint8_t* current[5] = {};
  const uint32_t used = c.planes < 5 ? c.planes : 5;  // ConvertOneRow reads no more than 4 planes
  for (uint32_t p = 0; p < used; ++p) current[p] = planes[p];
  const size_t groupBytes = c.inputGroupBytes;
  // A row's columns: one, or the tiles across the picture, each converted where its pixels lie in the row.
  const uint32_t columnWidth = c.columnWidth != 0 && c.columnWidth < c.storedWidth ? c.columnWidth : c.storedWidth;
  const size_t columnOutputBytes = size_t{c.outputBits} * columnWidth / 8;  // whole bytes: SetInputColumns
  const uint8_t* column[5] = {};

  if (c.kind == KindYCbCrBlocks) {
    for (uint32_t done = 0; done < rows; done += c.rowsPerGroup) {
      const uint32_t groupRows = rows - done < c.rowsPerGroup ? rows - done : c.rowsPerGroup;
      uint8_t* target = out + outStep * static_cast<ptrdiff_t>(done);
      for (uint32_t x = 0, k = 0; x < c.storedWidth; x += columnWidth, ++k) {
        const uint32_t width = c.storedWidth - x < columnWidth ? c.storedWidth - x : columnWidth;
        YCbCrBlockRow(c, current[0] + size_t{k} * c.columnBytes, width, groupRows, target + k * columnOutputBytes,
                      outStep);
      }
      if (c.mirrorsRows) {
        for (uint32_t j = 0; j < groupRows; ++j) {
          MirrorRow(target + outStep * static_cast<ptrdiff_t>(j), c.storedWidth, c.outputBits);
        }
      }
      current[0] += groupBytes;
    }
    return;
  }
  for (uint32_t r = 0; r < rows; ++r) {
    uint8_t* target = out + outStep * static_cast<ptrdiff_t>(r);
    if (columnWidth == c.storedWidth) {
      ConvertOneRow(c, current, c.storedWidth, target);
    } else {
      for (uint32_t x = 0, k = 0; x < c.storedWidth; x += columnWidth, ++k) {
        for (uint32_t p = 0; p < used; ++p) column[p] = current[p] + size_t{k} * c.columnBytes;
        const uint32_t width = c.storedWidth - x < columnWidth ? c.storedWidth - x : columnWidth;
        ConvertOneRow(c, column, width, target + k * columnOutputBytes);
      }
    }
    if (c.mirrorsRows) MirrorRow(target, c.storedWidth, c.outputBits);
    for (uint32_t p = 0; p < used; ++p) current[p] += groupBytes;
  }
}

bool SetInputDifferenced(SampleConverter& c, bool differenced) {
  const bool chunkyRgb =
      c.kind == KindRgb && c.bitsPerSample == 8 && c.planes == 1 && c.samplesPerPixel == 3 && c.alpha == AlphaNone;
  const bool eightBitIndices = c.kind == KindIndexCopy && c.bitsPerSample == 8 && c.samplesPerPixel == 1;
  if (differenced && !chunkyRgb && !eightBitIndices) return false;
  c.inputDifferenced = differenced;
  return true;
}

bool SetInputColumns(SampleConverter& c, uint32_t columnWidth, uint32_t groupBytes, uint32_t columnBytes) {
  // Columns as wide as the row are the whole row, wherever its pixels end.
  const bool split = columnWidth < c.storedWidth;
  if (columnWidth == 0 || (split && (uint64_t{c.outputBits} * columnWidth) % 8 != 0)) return false;
  c.columnWidth = columnWidth;
  c.columnBytes = columnBytes;
  c.inputGroupBytes = groupBytes;
  return true;
}

void TransposedRow(const SampleConverter& c, const uint8_t* picture, size_t pictureStride, uint32_t displayRow,
                   uint8_t* out) {
  const uint32_t width = c.displayWidth;  // the stored length
  const uint32_t bits = c.outputBits;
  // Orientation 5 and 6 have stored column 0 at the top, 7 and 8 at the bottom; 5 and 8 have stored row 0 at
  // the left, 6 and 7 at the right.
  const uint32_t column = c.orientation == 5 || c.orientation == 6 ? displayRow : c.storedWidth - 1 - displayRow;
  const bool rowZeroLeft = c.orientation == 5 || c.orientation == 8;
  if (bits < 8) std::memset(out, 0, (size_t{bits} * width + 7) / 8);
  for (uint32_t x = 0; x < width; ++x) {
    const uint32_t r = rowZeroLeft ? x : width - 1 - x;
    const uint8_t* row = picture + r * pictureStride;
    if (bits == 24) {
      std::memcpy(out + size_t{x} * 3, row + size_t{column} * 3, 3);
    } else if (bits == 8) {
      out[x] = row[column];
    } else {
      SetPixel(out, x, bits, GetPixel(row, column, bits));
    }
  }
}

}  // namespace mora
