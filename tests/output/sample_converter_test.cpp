// The sample converter against libtiff's RGBA reader: each case writes a small picture of random samples with
// libtiff, reads it back with TIFFReadRGBAImageOriented composited over white, runs the converter on the same
// stored bytes and compares every pixel (bilevel exactly, everything else within 1 level per channel).
#include "output/sample_converter.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/converter_reference.h"
#include "tests/support/temp_file.h"

namespace mora {
namespace {

using test::BitmapPixel;
using test::ConvertedPicture;
using test::Picture;
using test::ReadRgbaOverWhite;
using test::Rgb;
using test::TempFile;
using test::Upright;

// How the reference picture is obtained.
enum class Oracle {
  Same,          // libtiff reads the file the converter's samples come from (always written chunky)
  Planar,        // libtiff reads the same samples written in separate planes: its chunky grey-with-alpha reader
                 // neither premultiplies nor, at 16 bits, composites
  Reduced8,      // libtiff cannot read the depth: it reads the samples reduced to 8 bits as (v + 128) / 257
  LabFromIcc,    // the converter reads ICC Lab (a and b offset by 128); libtiff reads the same colours as CIELab
  PaletteAsRgb,  // 16-bit palette: libtiff reads an 8-bit RGB file of the looked-up colours
};

// Fields from subX on have defaults, so a row of kCases may stop early: Rgb8 ends after planar and
// thereby means 1 x 1 subsampling, a little-endian file, orientation 1, a 24-bit bitmap and the
// file itself as reference. Initialisation is by position, so a new field belongs at the end or
// shifts the meaning of every longer row.
struct Case {
  const char* name;
  uint16_t photometric;
  uint16_t bits;
  uint16_t samples;
  uint16_t extra;  // extra samples; the first has extraKind, the rest are unspecified
  uint16_t extraKind;
  uint16_t planar;  // how the converter is given the samples
  uint16_t subX = 1;
  uint16_t subY = 1;
  // Byte order of the file libtiff writes, which is also told to the converter. The random samples
  // in memory stay in the machine's order in either case.
  bool bigEndian = false;
  uint16_t orientation = 1;
  // Bitmap depth the converter must choose. It also sets how strict the comparison is: 1 demands
  // exact pixels, anything else allows a difference of one level.
  uint32_t expectBits = 24;
  Oracle oracle = Oracle::Same;
  // Fills the colour map with values below 256 only, which libtiff recognises as a map of 8-bit
  // entries and uses without scaling down.
  bool eightBitColourMap = false;
  // Gives the file and the converter the same luma coefficients and reference black and white
  // instead of the defaults. Both sides must get them, or the pictures would differ for no fault
  // of the conversion.
  bool otherYCbCrFields = false;
};

// Neither 13 nor 7 is a multiple of 2, 4 or 8, so packed rows end inside a byte and subsampled
// blocks hang over the right and bottom edges. With 4 x 4 blocks the strip covers 16 x 8 pixels,
// of which 3 columns and 1 row are not part of the picture.
constexpr uint32_t kWidth = 13;
constexpr uint32_t kLength = 7;

// The same seed gives the same bytes again, so a failing case can be repeated. Each byte is the
// top 8 bits of one 32-bit draw.
std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(count);
  for (auto& b : bytes) b = static_cast<uint8_t>(random() >> 24);
  return bytes;
}

// Rows are padded to whole bytes: 13 one-bit pixels take (13 + 7) / 8 = 2 bytes, 13 pixels of
// three 16-bit samples take 78. It does not hold for subsampled YCbCr, whose rows are stored in
// blocks; YCbCrStripBytes covers those.
uint32_t StoredRowBytes(const Case& c) {
  return (kWidth * c.samples * c.bits + 7) / 8;
}

// A block holds subX * subY luma bytes followed by one Cb and one Cr, and blocks cut by the
// picture's edge are stored whole. For 4 x 2 subsampling that is 4 blocks across and 4 down, of 10
// bytes each: 160 bytes.
uint32_t YCbCrStripBytes(const Case& c) {
  const uint32_t blocks = (kWidth + c.subX - 1) / c.subX;
  const uint32_t blockRows = (kLength + c.subY - 1) / c.subY;
  return blocks * blockRows * (c.subX * c.subY + 2);
}

// The map holds all red values, then all green, then all blue, as the ColorMap tag does; entry i
// of channel k is at k * entries + i. Both WriteTiff and the palette reference rely on this order.
std::vector<uint16_t> RandomColourMap(uint32_t entries, bool eightBit, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint16_t> map(3 * size_t{entries});
  for (auto& v : map) v = static_cast<uint16_t>(eightBit ? random() % 256 : random() % 65536);
  return map;
}

// Writes one uncompressed strip with libtiff; data are in the machine's byte order (libtiff swaps 16-bit samples
// for a big-endian file, in the buffer it is given: hence the copy) unless raw.
void WriteTiff(const std::string& path, const Case& c, uint16_t photometric, uint16_t bits, uint16_t planar,
               std::vector<uint8_t> data, const std::vector<uint16_t>& colourMap, bool raw) {
  // The mode letter fixes the file's byte order: "b" for big-endian, "l" for little-endian,
  // whatever the machine's own order is.
  TIFF* tif = TIFFOpen(path.c_str(), c.bigEndian ? "wb" : "wl");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kLength);
  // Bits and samples per pixel must be set before the colour map and the extra samples: libtiff
  // reads 2^bits entries from each map pointer, and checks the number of extra samples against the
  // samples per pixel.
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  // The sample count comes from the Case, while photometric, depth and planar configuration are
  // arguments. A caller that writes another number of samples has to pass a changed copy of the
  // Case.
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, planar);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  // The whole picture is one strip, or one strip for each plane. That is why strip 0 holds all
  // chunky data and why the sample number can serve as strip number below.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kLength);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, c.orientation);
  // With no extra samples declared the tag is left out entirely, which is what
  // RgbFourthSampleWithoutExtraSamples needs: four samples and nothing that explains the fourth.
  if (c.extra > 0) {
    std::vector<uint16_t> kinds(c.extra, EXTRASAMPLE_UNSPECIFIED);
    kinds[0] = c.extraKind;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, c.extra, kinds.data());
  }
  if (photometric == PHOTOMETRIC_PALETTE) {
    const size_t n = colourMap.size() / 3;
    TIFFSetField(tif, TIFFTAG_COLORMAP, colourMap.data(), colourMap.data() + n, colourMap.data() + 2 * n);
  }
  if (photometric == PHOTOMETRIC_YCBCR) {
    TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, c.subX, c.subY);
    if (c.otherYCbCrFields) {
      float luma[3] = {0.2126F, 0.7152F, 0.0722F};
      // Pairs of black and white level for Y, Cb and Cr: luma 16 is black and 235 white, chroma
      // 128 is neutral and 240 full.
      float reference[6] = {16, 235, 128, 240, 128, 240};
      TIFFSetField(tif, TIFFTAG_YCBCRCOEFFICIENTS, luma);
      TIFFSetField(tif, TIFFTAG_REFERENCEBLACKWHITE, reference);
    }
  }
  if (planar == PLANARCONFIG_SEPARATE) {
    // For separate planes the data are the planes one after the other, all of equal size, so
    // dividing by the sample count gives the length of each.
    const size_t plane = data.size() / c.samples;
    for (uint16_t s = 0; s < c.samples; ++s) {
      std::vector<uint8_t> part(data.begin() + static_cast<ptrdiff_t>(s * plane),
                                data.begin() + static_cast<ptrdiff_t>((s + 1) * plane));
      ASSERT_GE(TIFFWriteEncodedStrip(tif, s, part.data(), static_cast<tmsize_t>(part.size())), 0);
    }
  } else if (raw) {
    // A raw write puts the bytes in the file as they are, without libtiff's encoding step, so the
    // YCbCr blocks land exactly as they were generated. They are 8-bit samples and need no byte
    // swap.
    ASSERT_GE(TIFFWriteRawStrip(tif, 0, data.data(), static_cast<tmsize_t>(data.size())), 0);
  } else {
    ASSERT_GE(TIFFWriteEncodedStrip(tif, 0, data.data(), static_cast<tmsize_t>(data.size())), 0);
  }
  // Closing writes the directory, so the file can be read back only after this call.
  TIFFClose(tif);
}

// The stored bytes of strip 0 as they lie in the file (the converter's input: file byte order).
std::vector<uint8_t> RawStrip(const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  EXPECT_NE(tif, nullptr);
  // EXPECT does not leave the function, so the null handle is caught here; the empty result then
  // fails the caller's size check.
  if (tif == nullptr) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(TIFFRawStripSize(tif, 0)));
  // A raw read does no byte swapping: 16-bit samples of a big-endian file arrive high byte first
  // even on a little-endian machine, which is the order the converter is told to expect.
  TIFFReadRawStrip(tif, 0, bytes.data(), static_cast<tmsize_t>(bytes.size()));
  TIFFClose(tif);
  return bytes;
}

// Separates chunky 8- or 16-bit samples into one plane per sample.
std::vector<std::vector<uint8_t>> SplitPlanes(const std::vector<uint8_t>& chunky, uint32_t samples, uint32_t bytes) {
  // Samples are dealt out in turn with their byte order unchanged: with 2 samples of 2 bytes,
  // bytes 0 and 1 go to plane 0 and bytes 2 and 3 to plane 1. The bytes argument must be at least
  // 1, since the loop advances by samples * bytes; depths below 8 bits would give 0. An incomplete
  // pixel at the end is dropped.
  std::vector<std::vector<uint8_t>> planes(samples);
  for (size_t at = 0; at + samples * bytes <= chunky.size(); at += samples * bytes) {
    for (uint32_t s = 0; s < samples; ++s) {
      for (uint32_t k = 0; k < bytes; ++k) planes[s].push_back(chunky[at + s * bytes + k]);
    }
  }
  return planes;
}

// Reads the sample low byte first and rounds to the nearest 8-bit level, where one level is 257
// steps: 128 gives 256 / 257 = 0, 129 gives 1, and 65535 gives 65663 / 257 = 255, so the result
// fits a byte.
uint8_t Reduce16(const uint8_t* p) {
  return static_cast<uint8_t>(((uint32_t{p[0]} | uint32_t{p[1]} << 8) + 128) / 257);
}

// After planar the columns go on with subX, subY, big-endian, orientation, expected bitmap depth,
// reference, 8-bit colour map and other YCbCr fields. A row whose bitmap is not 24 bits deep must
// spell them out as far as the depth. Samples of 2 bits are expected in a 4-bit bitmap, and a
// 16-bit palette in a 24-bit one.
const Case kCases[] = {
    // photometric, bits, samples, extra, extra kind, planar
    {"Bilevel", 1, 1, 1, 0, 0, 1, 1, 1, false, 1, 1},
    {"BilevelWhiteIsZeroMirrored", 0, 1, 1, 0, 0, 1, 1, 1, false, 2, 1},
    {"BilevelUpsideDown", 1, 1, 1, 0, 0, 1, 1, 1, false, 3, 1},
    {"BilevelTurned", 0, 1, 1, 0, 0, 1, 1, 1, false, 6, 1},
    {"Grey2", 1, 2, 1, 0, 0, 1, 1, 1, false, 1, 4},
    {"Grey2WhiteIsZeroFlipped", 0, 2, 1, 0, 0, 1, 1, 1, false, 4, 4},
    {"Grey4Turned", 1, 4, 1, 0, 0, 1, 1, 1, false, 5, 4},
    {"Grey8WhiteIsZero", 0, 8, 1, 0, 0, 1, 1, 1, false, 1, 8},
    {"Grey8WithUnusedExtraPlanar", 1, 8, 2, 1, EXTRASAMPLE_UNSPECIFIED, 2, 1, 1, false, 1, 8},
    {"GreyWithThreeDataBands", 1, 8, 4, 3, EXTRASAMPLE_UNSPECIFIED, 1, 1, 1, false, 1, 8},
    {"Grey16BigEndian", 1, 16, 1, 0, 0, 1, 1, 1, true, 1, 8},
    {"Grey16WhiteIsZeroTurned", 0, 16, 1, 0, 0, 1, 1, 1, false, 7, 8},
    {"GreyAssociatedAlpha", 1, 8, 2, 1, EXTRASAMPLE_ASSOCALPHA, 1, 1, 1, false, 1, 8},
    {"GreyUnassociatedAlpha", 1, 8, 2, 1, EXTRASAMPLE_UNASSALPHA, 1, 1, 1, false, 1, 8, Oracle::Planar},
    {"GreyUnassociatedAlpha16Planar", 1, 16, 2, 1, EXTRASAMPLE_UNASSALPHA, 2, 1, 1, true, 1, 8, Oracle::Planar},
    {"Palette1", 3, 1, 1, 0, 0, 1, 1, 1, false, 1, 1},
    {"Palette2Mirrored", 3, 2, 1, 0, 0, 1, 1, 1, false, 2, 4},
    {"Palette4", 3, 4, 1, 0, 0, 1, 1, 1, false, 1, 4},
    {"Palette8EightBitMap", 3, 8, 1, 0, 0, 1, 1, 1, false, 1, 8, Oracle::Same, true},
    {"Palette8Turned", 3, 8, 1, 0, 0, 1, 1, 1, false, 8, 8},
    {"Palette16", 3, 16, 1, 0, 0, 1, 1, 1, true, 1, 24, Oracle::PaletteAsRgb},
    {"Rgb8", 2, 8, 3, 0, 0, 1},
    {"Rgb8Planar", 2, 8, 3, 0, 0, 2},
    {"Rgb16BigEndianPlanar", 2, 16, 3, 0, 0, 2, 1, 1, true},
    {"Rgb16UpsideDownMirrored", 2, 16, 3, 0, 0, 1, 1, 1, false, 3},
    {"RgbAssociatedAlpha", 2, 8, 4, 1, EXTRASAMPLE_ASSOCALPHA, 1},
    {"RgbUnassociatedAlphaPlanar", 2, 8, 4, 1, EXTRASAMPLE_UNASSALPHA, 2},
    {"RgbUnspecifiedExtraIsAlpha", 2, 8, 4, 1, EXTRASAMPLE_UNSPECIFIED, 1},
    {"RgbFourthSampleWithoutExtraSamples", 2, 8, 4, 0, 0, 1},
    {"RgbUnassociatedAlpha16", 2, 16, 4, 1, EXTRASAMPLE_UNASSALPHA, 1, 1, 1, true},
    {"RgbAlphaAndMoreExtras", 2, 8, 6, 3, EXTRASAMPLE_ASSOCALPHA, 2},
    {"RgbAlphaTurned", 2, 8, 4, 1, EXTRASAMPLE_UNASSALPHA, 1, 1, 1, false, 5},
    {"Cmyk", 5, 8, 4, 0, 0, 1},
    {"CmykPlanar", 5, 8, 4, 0, 0, 2},
    {"CmykWithExtraIgnored", 5, 8, 5, 1, EXTRASAMPLE_ASSOCALPHA, 1},
    {"Cmyk16", 5, 16, 4, 0, 0, 1, 1, 1, true, 1, 24, Oracle::Reduced8},
    {"YCbCr11", 6, 8, 3, 0, 0, 1, 1, 1},
    {"YCbCr11Planar", 6, 8, 3, 0, 0, 2, 1, 1},
    {"YCbCr21", 6, 8, 3, 0, 0, 1, 2, 1},
    {"YCbCr22", 6, 8, 3, 0, 0, 1, 2, 2},
    {"YCbCr22Mirrored", 6, 8, 3, 0, 0, 1, 2, 2, false, 2},
    {"YCbCr41", 6, 8, 3, 0, 0, 1, 4, 1},
    {"YCbCr42UpsideDown", 6, 8, 3, 0, 0, 1, 4, 2, false, 3},
    {"YCbCr44", 6, 8, 3, 0, 0, 1, 4, 4},
    {"YCbCr12Turned", 6, 8, 3, 0, 0, 1, 1, 2, false, 6},
    {"YCbCr22StudioRange", 6, 8, 3, 0, 0, 1, 2, 2, false, 1, 24, Oracle::Same, false, true},
    {"CieLab", 8, 8, 3, 0, 0, 1},
    {"CieLabPlanar", 8, 8, 3, 0, 0, 2},
    {"CieLab16BigEndian", 8, 16, 3, 0, 0, 1, 1, 1, true},
    {"IccLab", 9, 8, 3, 0, 0, 1, 1, 1, false, 1, 24, Oracle::LabFromIcc},
};

class SampleConverterAgainstLibtiff : public ::testing::TestWithParam<Case> {};

// The converter is given the bytes read back from the file, not those generated, so both sides
// start from the same stored data. The reference comes from that file or, where libtiff cannot
// serve directly, from a second file holding the same colours in a form it reads. Both pictures
// are brought upright before they are compared.
TEST_P(SampleConverterAgainstLibtiff, DrawsWhatLibtiffDraws) {
  const Case& c = GetParam();
  // Seeding by name gives each case samples of its own that do not depend on its place in the
  // table; renaming a case changes them.
  const uint32_t seed = static_cast<uint32_t>(std::hash<std::string>{}(c.name));
  const bool ycbcr = c.photometric == PHOTOMETRIC_YCBCR;
  // Only true subsampling packs samples in blocks. YCbCr at 1 x 1 is stored like any chunky
  // three-sample picture and takes the ordinary sizes and the ordinary write.
  const bool subsampled = ycbcr && (c.subX != 1 || c.subY != 1);
  std::vector<uint8_t> samples = RandomBytes(subsampled ? YCbCrStripBytes(c) : StoredRowBytes(c) * kLength, seed);
  // Bits past the picture in each row's last byte are padding: keep them 0, as writers do.
  if (c.bits < 8) {
    // The mask keeps the used high bits of the last byte: 13 one-bit pixels leave 5 in use, and
    // the low byte of 0xFF00 >> 5 is 0xF8. When the row fills its last byte, used is 0 and the
    // same mask would be 0x00 and wipe real samples, hence the test in the loop.
    const uint32_t used = (kWidth * c.samples * c.bits) % 8;
    for (uint32_t y = 0; used != 0 && y < kLength; ++y) {
      samples[(y + 1) * StoredRowBytes(c) - 1] &= static_cast<uint8_t>(0xFF00u >> used);
    }
  }
  // Random a and b would put nearly every Lab colour out of the display's gamut: keep them moderate.
  if (c.photometric == PHOTOMETRIC_CIELAB || c.photometric == 9) {
    const size_t bytes = c.bits / 8;
    // Walks bytes, not samples. At 16 bits, bytes 0 and 1 are L and stay random, and of bytes 2
    // and 3, the sample a, only byte 3 is changed; the low byte stays random as it hardly moves
    // the colour.
    for (size_t k = 0; k < samples.size(); ++k) {
      // The sample's top byte (the machine's order: last), of a and b.
      if ((k / bytes) % 3 == 0 || k % bytes != bytes - 1) continue;
      // Maps the byte to -30 to 30. For example 200 % 61 - 30 = -13, stored as 243 (two's
      // complement) for CIELab and as 115 (offset by 128) for ICC Lab.
      const int chroma = samples[k] % 61 - 30;
      samples[k] = static_cast<uint8_t>(c.photometric == 9 ? chroma + 128 : chroma & 0xFF);
    }
  }
  const std::vector<uint16_t> colourMap = c.photometric == PHOTOMETRIC_PALETTE
                                              ? RandomColourMap(1u << c.bits, c.eightBitColourMap, seed)
                                              : std::vector<uint16_t>{};

  TempFile file({});
  // The converter's file is chunky even when the case is planar; its planes are cut from the
  // stored bytes further down.
  WriteTiff(file.path, c, c.photometric, c.bits, PLANARCONFIG_CONTIG, samples, colourMap, subsampled);
  const std::vector<uint8_t> stored = RawStrip(file.path);
  // Later steps index the stored bytes by sizes derived from the generated ones, so a different
  // length has to stop the test here.
  ASSERT_EQ(stored.size(), samples.size());

  // The reference.
  TempFile reference({});
  std::string oraclePath = file.path;
  switch (c.oracle) {
    case Oracle::Same:
      break;
    case Oracle::Planar: {
      // The planes are cut from the samples in machine order rather than from the stored bytes,
      // because libtiff swaps them itself when the reference file is big-endian.
      std::vector<uint8_t> planar;
      for (const auto& plane : SplitPlanes(samples, c.samples, c.bits / 8))
        planar.insert(planar.end(), plane.begin(), plane.end());
      WriteTiff(reference.path, c, c.photometric, c.bits, PLANARCONFIG_SEPARATE, planar, colourMap, false);
      oraclePath = reference.path;
      break;
    }
    case Oracle::Reduced8: {
      std::vector<uint8_t> reduced;
      // Two bytes make one sample. The generated samples are used, not the stored ones, since
      // Reduce16 expects the low byte first and this case's file is big-endian.
      for (size_t k = 0; k + 1 < samples.size(); k += 2) reduced.push_back(Reduce16(&samples[k]));
      Case eight = c;
      eight.bigEndian = false;
      WriteTiff(reference.path, eight, c.photometric, 8, PLANARCONFIG_CONTIG, reduced, colourMap, false);
      oraclePath = reference.path;
      break;
    }
    case Oracle::LabFromIcc: {
      // The converter reads the stored bytes as ICC Lab; libtiff reads them as CIELab with a and b moved by 128.
      std::vector<uint8_t> cie = samples;
      // Flipping the top bit turns an offset of 128 into two's complement: 115 (0x73), which is
      // -13 with the offset, becomes 243 (0xF3), which is -13 as a signed byte. Every third byte,
      // starting with the first, is L and is the same in both forms.
      for (size_t k = 0; k < cie.size(); ++k) {
        if (k % 3 != 0) cie[k] = static_cast<uint8_t>(cie[k] ^ 0x80);
      }
      WriteTiff(reference.path, c, PHOTOMETRIC_CIELAB, 8, PLANARCONFIG_CONTIG, cie, colourMap, false);
      oraclePath = reference.path;
      break;
    }
    case Oracle::PaletteAsRgb: {
      std::vector<uint8_t> rgb;
      for (size_t k = 0; k + 1 < samples.size(); k += 2) {
        // The index is put together from the machine-order sample, and each channel's value then
        // lies 65536 entries after the previous channel's. The reference keeps the value's top
        // byte, so 0x12FF becomes 0x12; a converter that rounds instead stays within the tolerance
        // of one level.
        const uint32_t i = uint32_t{samples[k]} | uint32_t{samples[k + 1]} << 8;
        for (int channel = 0; channel < 3; ++channel)
          rgb.push_back(static_cast<uint8_t>(colourMap[channel * 65536 + i] >> 8));
      }
      Case three = c;
      // WriteTiff takes the sample count from the Case, so the one-sample palette case has to be
      // turned into a three-sample one before the RGB file is written.
      three.samples = 3;
      three.bigEndian = false;
      WriteTiff(reference.path, three, PHOTOMETRIC_RGB, 8, PLANARCONFIG_CONTIG, rgb, {}, false);
      oraclePath = reference.path;
      break;
    }
  }
  const Picture expected = Upright(ReadRgbaOverWhite(oraclePath, c.orientation), c.orientation);
  ASSERT_FALSE(expected.pixels.empty());

  // The converter.
  SampleFormat format;
  // The defaults for the photometric interpretation go in first, so that the case's own values set
  // after them are the ones that count.
  SetDefaultSampleFormat(format, c.photometric == 9 ? 9u : c.photometric);
  format.width = kWidth;
  format.length = kLength;
  format.bitsPerSample = c.bits;
  format.samplesPerPixel = c.samples;
  format.planarConfiguration = c.planar;
  format.extraSamples = c.extra;
  format.firstExtraSample = c.extraKind;
  format.bigEndian = c.bigEndian ? 1 : 0;
  format.orientation = c.orientation;
  format.subsampleX = c.subX;
  format.subsampleY = c.subY;
  if (c.otherYCbCrFields) {
    const float luma[3] = {0.2126F, 0.7152F, 0.0722F};
    const float reference6[6] = {16, 235, 128, 240, 128, 240};
    for (int i = 0; i < 3; ++i) format.lumaCoefficients[i] = luma[i];
    for (int i = 0; i < 6; ++i) format.referenceBlackWhite[i] = reference6[i];
  }
  // The format wants 32-bit map values, so the 16-bit ones are widened into a copy. The format
  // holds only a pointer to it; the vector lives to the end of the test, past the last conversion.
  std::vector<uint32_t> map(colourMap.begin(), colourMap.end());
  format.colorMap = map.empty() ? nullptr : map.data();
  format.colorMapCount = static_cast<uint32_t>(map.size());

  SampleConverter converter;
  ASSERT_EQ(PrepareSampleConverter(format, converter), SampleLayoutOk);
  EXPECT_EQ(converter.outputBits, c.expectBits);
  std::vector<std::vector<uint8_t>> planes;
  // The split works on stored bytes, so each plane keeps the file's byte order and
  // format.bigEndian stays true for it.
  if (c.planar == 2) {
    planes = SplitPlanes(stored, c.samples, c.bits / 8);
  } else {
    planes.push_back(stored);
  }
  ASSERT_EQ(planes.size(), converter.planes);
  // The strip must be exactly the groups the converter expects to read, with a short last group
  // counted whole: 7 rows at two rows to a group make 4 groups. A mismatch would mean reading past
  // the strip or misplacing rows.
  EXPECT_EQ(planes[0].size(),
            size_t{converter.inputGroupBytes} * ((kLength + converter.rowsPerGroup - 1) / converter.rowsPerGroup));
  // Starts as false so that the check after the conversion passes only if the helper has really
  // reported clear row tails.
  bool tailsClear = false;
  const Picture actual = ConvertedPicture(converter, planes, tailsClear);
  EXPECT_TRUE(tailsClear);

  ASSERT_EQ(actual.width, expected.width);
  ASSERT_EQ(actual.length, expected.length);
  const int tolerance = c.expectBits == 1 ? 0 : 1;
  int wrong = 0;
  for (uint32_t y = 0; y < actual.length; ++y) {
    for (uint32_t x = 0; x < actual.width; ++x) {
      const Rgb a = actual.at(x, y);
      const Rgb e = expected.at(x, y);
      for (int k = 0; k < 3; ++k) {
        // The count goes up only for a channel that is off by more than the tolerance, because &&
        // evaluates its right side only then. The first five are reported in detail, the rest are
        // just counted, which keeps a wholly wrong picture from flooding the log.
        if (std::abs(a[k] - e[k]) > tolerance && wrong++ < 5) {
          ADD_FAILURE() << "pixel " << x << "," << y << " channel " << k << ": " << a[k] << ", libtiff " << e[k];
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

// The case name becomes the test name, so it may contain only letters, digits and underscores and
// must not occur twice in the table.
INSTANTIATE_TEST_SUITE_P(Layouts, SampleConverterAgainstLibtiff, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The eight orientations of a 3 x 2 picture whose pixels are the grey levels 0 to 5 (row-major as stored),
// drawn upright: the display rows, top first.
TEST(SampleConverterOrientation, EveryOrientationUpright) {
  struct Expected {
    uint16_t orientation;
    std::vector<std::vector<int>> rows;
  };
  // Read a row as the display shows it. In orientation 6 the first display row is 3, 0: the stored
  // left column read from the bottom up. Orientations 5 to 8 swap the sides, so the 3 x 2 picture
  // gets three rows of two pixels.
  const Expected kExpected[] = {
      {1, {{0, 1, 2}, {3, 4, 5}}},   {2, {{2, 1, 0}, {5, 4, 3}}},   {3, {{5, 4, 3}, {2, 1, 0}}},
      {4, {{3, 4, 5}, {0, 1, 2}}},   {5, {{0, 3}, {1, 4}, {2, 5}}}, {6, {{3, 0}, {4, 1}, {5, 2}}},
      {7, {{5, 2}, {4, 1}, {3, 0}}}, {8, {{2, 5}, {1, 4}, {0, 3}}},
  };
  for (const auto& e : kExpected) {
    // At 8 bits a turn moves whole bytes, at 4 bits it has to pick pixels out of half bytes and
    // pack them again.
    for (uint32_t bits : {8u, 4u}) {
      SCOPED_TRACE("orientation " + std::to_string(e.orientation) + " at " + std::to_string(bits) + " bits");
      SampleFormat format;
      SetDefaultSampleFormat(format, 1);
      format.width = 3;
      format.length = 2;
      format.bitsPerSample = bits;
      format.samplesPerPixel = 1;
      format.orientation = e.orientation;
      SampleConverter c;
      ASSERT_EQ(PrepareSampleConverter(format, c), SampleLayoutOk);
      // At 4 bits each row of three pixels takes two bytes and ends with an unused half byte:
      // 0x01, 0x20 is the row 0, 1, 2 and 0x34, 0x50 the row 3, 4, 5.
      const std::vector<uint8_t> stored =
          bits == 8 ? std::vector<uint8_t>{0, 1, 2, 3, 4, 5} : std::vector<uint8_t>{0x01, 0x20, 0x34, 0x50};
      bool tailsClear = false;
      const Picture p = ConvertedPicture(c, {stored}, tailsClear);
      EXPECT_TRUE(tailsClear);
      ASSERT_EQ(p.length, e.rows.size());
      for (uint32_t y = 0; y < p.length; ++y) {
        ASSERT_EQ(p.width, e.rows[y].size());
        for (uint32_t x = 0; x < p.width; ++x) {
          // Level v of a 3- or 15-step ramp.
          const int level = bits == 8 ? e.rows[y][x] : e.rows[y][x] * 17;
          // A 4-bit level v stands for v * 255 / 15 = 17 * v, so 5 must show as 85. The picture is
          // grey, so one channel is enough.
          EXPECT_EQ(p.at(x, y)[0], level) << "at " << x << "," << y;
        }
      }
    }
  }
}

// Layouts the converter cannot draw, each with the field that says why.
TEST(SampleConverterLayout, RefusesWithTheField) {
  struct Refusal {
    const char* name;
    uint32_t photometric;
    uint32_t bits;
    uint32_t samples;
    uint32_t extra;
    uint32_t planar;
    uint32_t subX;
    uint32_t subY;
    SampleLayoutProblem problem;
  };
  // The values after the name follow the struct's order: photometric, bits, samples, extra
  // samples, planar configuration, subsampling across and down, then the problem expected. Where
  // several fields could be blamed, as with the third RGB sample declared as extra, the row also
  // fixes which one is reported.
  const Refusal kRefusals[] = {
      {"depth 3", 1, 3, 1, 0, 1, 1, 1, SampleLayoutBitsPerSample},
      {"grey and alpha at 4 bits", 1, 4, 2, 1, 1, 1, 1, SampleLayoutBitsPerSample},
      {"RGB at 4 bits", 2, 4, 3, 0, 1, 1, 1, SampleLayoutBitsPerSample},
      {"RGB of two samples", 2, 8, 2, 0, 1, 1, 1, SampleLayoutSamplesPerPixel},
      {"RGB whose third sample is extra", 2, 8, 3, 1, 1, 1, 1, SampleLayoutSamplesPerPixel},
      {"more extra samples than samples", 1, 8, 1, 2, 1, 1, 1, SampleLayoutSamplesPerPixel},
      {"palette with alpha", 3, 8, 2, 1, 1, 1, 1, SampleLayoutSamplesPerPixel},
      {"CMYK of three samples", 5, 8, 3, 0, 1, 1, 1, SampleLayoutSamplesPerPixel},
      {"transparency mask", 4, 1, 1, 0, 1, 1, 1, SampleLayoutPhotometric},
      {"ITU Lab", 10, 8, 3, 0, 1, 1, 1, SampleLayoutPhotometric},
      {"YCbCr at 16 bits", 6, 16, 3, 0, 1, 1, 1, SampleLayoutBitsPerSample},
      {"YCbCr with alpha", 6, 8, 4, 1, 1, 1, 1, SampleLayoutSamplesPerPixel},
      {"YCbCr 3 x 1", 6, 8, 3, 0, 1, 3, 1, SampleLayoutSubsampling},
      {"YCbCr 2 x 4", 6, 8, 3, 0, 1, 2, 4, SampleLayoutSubsampling},
      {"subsampled YCbCr in planes", 6, 8, 3, 0, 2, 2, 2, SampleLayoutPlanarConfiguration},
      {"planar configuration 3", 2, 8, 3, 0, 3, 1, 1, SampleLayoutPlanarConfiguration},
      {"Lab with alpha", 8, 8, 4, 1, 1, 1, 1, SampleLayoutSamplesPerPixel},
  };
  for (const auto& r : kRefusals) {
    SampleFormat format;
    SetDefaultSampleFormat(format, r.photometric);
    format.width = 5;
    format.length = 3;
    format.bitsPerSample = r.bits;
    format.samplesPerPixel = r.samples;
    format.extraSamples = r.extra;
    // Every row carries 2, unassociated alpha, even those without extra samples; so wherever a row
    // does declare one, its first extra sample is an alpha channel.
    format.firstExtraSample = 2;
    format.planarConfiguration = r.planar;
    format.subsampleX = r.subX;
    format.subsampleY = r.subY;
    SampleConverter c;
    // EXPECT rather than ASSERT, so that one wrong answer does not hide the others; the row's name
    // says which layout it was.
    EXPECT_EQ(PrepareSampleConverter(format, c), r.problem) << r.name;
  }

  // Fields with values no picture can be drawn with.
  SampleFormat format;
  SetDefaultSampleFormat(format, 6);
  format.width = 5;
  format.length = 3;
  format.bitsPerSample = 8;
  format.samplesPerPixel = 3;
  SampleConverter c;
  // From here on one format is reused and one field is spoilt at a time. Each bad value has to be
  // replaced before the next check, or two fields would be wrong at once and the answer would
  // depend on the order in which the converter looks.
  format.lumaCoefficients[1] = 0.0F;
  EXPECT_EQ(PrepareSampleConverter(format, c), SampleLayoutCoefficients);
  SetDefaultSampleFormat(format, 8);
  format.width = 5;
  format.length = 3;
  format.bitsPerSample = 8;
  format.samplesPerPixel = 3;
  format.whitePoint[1] = 0.0F;
  EXPECT_EQ(PrepareSampleConverter(format, c), SampleLayoutWhitePoint);
  // Puts a usable white point back, so that the orientation is the only field left to refuse. 9 is
  // the first value past the eight orientations.
  format.whitePoint[1] = 0.33F;
  format.orientation = 9;
  EXPECT_EQ(PrepareSampleConverter(format, c), SampleLayoutOrientation);
  format.orientation = 1;
  format.width = 0;
  EXPECT_EQ(PrepareSampleConverter(format, c), SampleLayoutSize);
  // 24-bit rows of more than 2^32 bytes.
  format.width = 0x60000000u;
  // 0x60000000 pixels of 3 bytes are 4,831,838,208 bytes, more than 32 bits can count. The width
  // alone still fits its field, so the refusal has to come from the row size.
  EXPECT_EQ(PrepareSampleConverter(format, c), SampleLayoutSize);

  // A ColorMap shorter than 3 * 2^bits values.
  SetDefaultSampleFormat(format, 3);
  format.width = 5;
  format.length = 3;
  format.bitsPerSample = 4;
  format.samplesPerPixel = 1;
  std::vector<uint32_t> map(48, 0);
  format.colorMap = map.data();
  // At 4 bits a map needs 3 * 16 = 48 values. The vector really has 48 and only the stated count
  // is one short, so the count is what decides; 48 is then accepted as the exact limit.
  format.colorMapCount = 47;
  EXPECT_EQ(PrepareSampleConverter(format, c), SampleLayoutColorMap);
  format.colorMapCount = 48;
  EXPECT_EQ(PrepareSampleConverter(format, c), SampleLayoutOk);
  EXPECT_STREQ(SampleLayoutProblemField(SampleLayoutColorMap), "ColorMap");
}

// A format of the sweeps' layouts.
struct SmallLayout {
  uint32_t photometric, bits, samples, extra, extraKind, planar, subX, subY;
};

// Odd widths are declared big-endian and even ones little-endian, so a sweep over widths covers
// both orders without another loop. The format points into the caller's map, which must therefore
// outlive its use; an empty map will do for layouts other than palette.
SampleFormat FormatOf(const SmallLayout& l, uint32_t width, uint32_t length, uint32_t orientation,
                      const std::vector<uint32_t>& map) {
  SampleFormat f;
  SetDefaultSampleFormat(f, l.photometric);
  f.width = width;
  f.length = length;
  f.bitsPerSample = l.bits;
  f.samplesPerPixel = l.samples;
  f.extraSamples = l.extra;
  f.firstExtraSample = l.extraKind;
  f.planarConfiguration = l.planar;
  f.subsampleX = l.subX;
  f.subsampleY = l.subY;
  f.orientation = orientation;
  f.bigEndian = width % 2;
  f.colorMap = map.data();
  f.colorMapCount = static_cast<uint32_t>(map.size());
  return f;
}

// Every layout at every small size and orientation, with input and output buffers of exactly the size the
// converter states (so that AddressSanitizer sees any byte read or written beyond them): each orientation's
// picture must be the stored picture turned, pixel for pixel, whatever the packing of its rows.
TEST(SampleConverterSweep, EveryOrientationOfEverySmallPicture) {
  // The columns follow SmallLayout: photometric, bits, samples, extra samples, kind of the first,
  // planar configuration, subsampling across and down. No reference picture is needed here, since
  // each orientation is held against orientation 1 of the same samples.
  const SmallLayout kLayouts[] = {
      {1, 1, 1, 0, 0, 1, 1, 1},  {0, 2, 1, 0, 0, 1, 1, 1}, {1, 4, 1, 0, 0, 1, 1, 1},  {1, 8, 2, 1, 2, 2, 1, 1},
      {1, 16, 1, 0, 0, 1, 1, 1}, {3, 2, 1, 0, 0, 1, 1, 1}, {3, 16, 1, 0, 0, 1, 1, 1}, {2, 16, 4, 1, 1, 2, 1, 1},
      {5, 8, 4, 0, 0, 1, 1, 1},  {6, 8, 3, 0, 0, 1, 4, 2}, {6, 8, 3, 0, 0, 1, 1, 2},  {8, 8, 3, 0, 0, 1, 1, 1},
  };
  std::mt19937 random(7);
  std::vector<uint32_t> map(3 * 65536);
  for (auto& v : map) v = random() % 65536;
  for (const SmallLayout& l : kLayouts) {
    for (uint32_t width = 1; width <= 9; ++width) {
      for (uint32_t length = 1; length <= 5; ++length) {
        SCOPED_TRACE("photometric " + std::to_string(l.photometric) + ", " + std::to_string(l.bits) + " bits, " +
                     std::to_string(width) + " x " + std::to_string(length));
        std::vector<std::vector<uint8_t>> planes;
        // Indexed by the orientation itself, 1 to 8; element 0 stays unused.
        Picture upright[9];
        for (uint32_t orientation = 1; orientation <= 8; ++orientation) {
          const SampleFormat f = FormatOf(l, width, length, orientation, map);
          SampleConverter c;
          ASSERT_EQ(PrepareSampleConverter(f, c), SampleLayoutOk);
          // Filled in the first round only, since the sizes come from the prepared converter. All
          // later orientations must draw the same stored bytes, or comparing them with orientation
          // 1 would mean nothing.
          if (planes.empty()) {
            const size_t groups = (length + c.rowsPerGroup - 1) / c.rowsPerGroup;
            for (uint32_t p = 0; p < c.planes; ++p) {
              planes.emplace_back(groups * c.inputGroupBytes);
              // Every bit is random, including the padding bits past the picture's width. The
              // converter has to keep those out of its output, which the padding check further
              // down relies on.
              for (auto& b : planes.back()) b = static_cast<uint8_t>(random() >> 24);
            }
          }
          // Exact blocks, each on its own, for every row of the output.
          std::vector<std::vector<uint8_t>> rows(length, std::vector<uint8_t>(c.storedRowOutputBytes));
          std::vector<const uint8_t*> pointers;
          for (const auto& p : planes) pointers.push_back(p.data());
          // Pointers to the current group in each plane. They are moved on here after each call,
          // by inputGroupBytes, in step with the output row.
          const uint8_t* cursor[8] = {};
          for (size_t p = 0; p < pointers.size(); ++p) cursor[p] = pointers[p];
          for (uint32_t r = 0; r < length; r += c.rowsPerGroup) {
            // The last group may be short: 5 rows at two to a group come as 2, 2 and 1. Its stored
            // bytes are still a whole group, so only the row count shrinks.
            const uint32_t n = std::min(c.rowsPerGroup, length - r);
            if (n > 1) {
              // A group of several rows (subsampled YCbCr) is converted into one block, then copied out.
              std::vector<uint8_t> block(size_t{n} * c.storedRowOutputBytes);
              ConvertRows(c, cursor, n, block.data(), static_cast<ptrdiff_t>(c.storedRowOutputBytes));
              for (uint32_t j = 0; j < n; ++j) {
                std::copy_n(block.begin() + static_cast<ptrdiff_t>(j * c.storedRowOutputBytes),
                            c.storedRowOutputBytes, rows[r + j].begin());
              }
            } else {
              // With a single row there is no next one to step to, so the stride can be 0.
              ConvertRows(c, cursor, 1, rows[r].data(), 0);
            }
            for (size_t p = 0; p < pointers.size(); ++p) cursor[p] += c.inputGroupBytes;
          }
          Picture picture;
          // A turned picture needs all stored rows before its first display row can be made, so
          // the rows are joined end to end and TransposedRow gathers one display row at a time,
          // with the length of a stored row as the distance between them.
          if (c.transposes) {
            std::vector<uint8_t> whole;
            for (const auto& row : rows) whole.insert(whole.end(), row.begin(), row.end());
            picture.width = c.displayWidth;
            picture.length = c.displayLength;
            for (uint32_t y = 0; y < c.displayLength; ++y) {
              // Just the bytes the pixels need, without the padding to 4 bytes a bitmap row would
              // have: 5 pixels at 4 bits are 20 bits, so 3 bytes. Anything written for padding
              // would be caught.
              std::vector<uint8_t> out((size_t{c.outputBits} * c.displayWidth + 7) / 8);
              TransposedRow(c, whole.data(), c.storedRowOutputBytes, y, out.data());
              for (uint32_t x = 0; x < c.displayWidth; ++x) picture.pixels.push_back(BitmapPixel(c, out.data(), x));
            }
          } else {
            picture.width = width;
            picture.length = length;
            for (uint32_t y = 0; y < length; ++y) {
              // Rows 3 and 4 put stored row r at display row length - 1 - r.
              const auto& row = rows[c.reversesRows ? length - 1 - y : y];
              for (uint32_t x = 0; x < width; ++x) picture.pixels.push_back(BitmapPixel(c, row.data(), x));
              // Number of bits in use in the last byte, or 0 when it is full and there is nothing
              // to check. At width 9 and 4 bits, 36 % 8 = 4, so the low half, 0xFF >> 4 = 0x0F,
              // must be zero although the stored padding was random.
              const uint32_t used = (width * c.outputBits) % 8;
              if (used != 0) {
                EXPECT_EQ(row.back() & (0xFF >> used), 0) << "padding bits of row " << y;
              }
            }
          }
          upright[orientation] = picture;
        }
        // Orientation 1 is the stored picture; the others are it turned.
        const Picture& stored = upright[1];
        for (uint32_t o = 2; o <= 8; ++o) {
          const Picture& p = upright[o];
          ASSERT_EQ(p.width, o >= 5 ? length : width) << "orientation " << o;
          for (uint32_t y = 0; y < p.length; ++y) {
            for (uint32_t x = 0; x < p.width; ++x) {
              uint32_t column = x;
              uint32_t row = y;
              // Goes backwards, from a display position to the stored pixel it must show. For a 3
              // x 2 picture in orientation 6, display (0, 0) comes from column 0, row 2 - 1 - 0 =
              // 1. The default branch is orientation 8, where display (0, 0) comes from column 2,
              // row 0.
              switch (o) {
                case 2:
                  column = width - 1 - x;
                  break;
                case 3:
                  column = width - 1 - x, row = length - 1 - y;
                  break;
                case 4:
                  row = length - 1 - y;
                  break;
                case 5:
                  column = y, row = x;
                  break;
                case 6:
                  column = y, row = length - 1 - x;
                  break;
                case 7:
                  column = width - 1 - y, row = length - 1 - x;
                  break;
                default:
                  column = width - 1 - y, row = x;
                  break;
              }
              ASSERT_EQ(p.at(x, y), stored.at(column, row)) << "orientation " << o << " at " << x << "," << y;
            }
          }
        }
      }
    }
  }
}

// Tiles kept apart (SetInputColumns): every row converted from columns of a tile's width must be the row
// converted whole, for every kind of sample, at widths that end inside a column and on its edge, mirrored or
// not; the bytes of the last tile past the picture's width are noise that must not show.
TEST(SampleConverterColumns, RowsFromTilesKeptApartAreTheWholeRows) {
  const SmallLayout kLayouts[] = {
      {1, 1, 1, 0, 0, 1, 1, 1}, {0, 2, 1, 0, 0, 1, 1, 1},  {1, 4, 1, 0, 0, 1, 1, 1},  {1, 8, 1, 0, 0, 1, 1, 1},
      {1, 8, 2, 1, 2, 2, 1, 1}, {1, 8, 2, 1, 1, 1, 1, 1},  {1, 16, 1, 0, 0, 1, 1, 1}, {3, 2, 1, 0, 0, 1, 1, 1},
      {3, 8, 1, 0, 0, 1, 1, 1}, {3, 16, 1, 0, 0, 1, 1, 1}, {2, 8, 3, 0, 0, 1, 1, 1},  {2, 8, 3, 0, 0, 2, 1, 1},
      {2, 8, 4, 1, 2, 1, 1, 1}, {2, 16, 4, 1, 1, 2, 1, 1}, {5, 8, 4, 0, 0, 1, 1, 1},  {6, 8, 3, 0, 0, 1, 4, 2},
      {6, 8, 3, 0, 0, 1, 1, 2}, {6, 8, 3, 0, 0, 1, 1, 1},  {8, 8, 3, 0, 0, 1, 1, 1},
  };
  std::mt19937 random(11);
  std::vector<uint32_t> map(3 * 65536);
  for (auto& v : map) v = random() % 65536;
  constexpr uint32_t kLength = 5;
  for (const SmallLayout& l : kLayouts) {
    // Both tile widths are multiples of 16, so each column begins on a whole byte of the bitmap
    // even at 1 bit a pixel and on a whole YCbCr block at 4 pixels a block.
    for (uint32_t tileWidth : {16u, 32u}) {
      for (uint32_t width : {1u, 15u, 16u, 17u, 40u, 48u, 70u}) {
        for (uint32_t orientation : {1u, 2u, 3u}) {
          SCOPED_TRACE("photometric " + std::to_string(l.photometric) + ", " + std::to_string(l.bits) + " bits, " +
                       std::to_string(l.samples) + " samples, planar " + std::to_string(l.planar) + ", width " +
                       std::to_string(width) + ", tiles " + std::to_string(tileWidth) + ", orientation " +
                       std::to_string(orientation));
          SampleConverter c;
          ASSERT_EQ(PrepareSampleConverter(FormatOf(l, width, kLength, orientation, map), c), SampleLayoutOk);
          // Prepared only to learn how many bytes one group of a tile's rows takes, as if the tile
          // were a picture of its own: 16 pixels give 2 bytes at 1 bit and 40 bytes for 4 x 2
          // YCbCr. It converts nothing, so its byte order does not matter.
          SampleConverter tile;
          ASSERT_EQ(PrepareSampleConverter(FormatOf(l, tileWidth, kLength, 1, map), tile), SampleLayoutOk);
          const uint32_t groups = (kLength + c.rowsPerGroup - 1) / c.rowsPerGroup;
          const uint32_t rowBytes = c.inputGroupBytes;
          const uint32_t tileRowBytes = tile.inputGroupBytes;
          // Rounded up, so the last tile may reach past the picture: width 40 takes three tiles of
          // 16, width 48 also three, width 17 two.
          const uint32_t across = (width + tileWidth - 1) / tileWidth;
          const uint32_t tileBytes = tileRowBytes * groups;
          // Whole rows of random samples, and the same samples cut into tiles.
          std::vector<std::vector<uint8_t>> whole;
          std::vector<std::vector<uint8_t>> apart;
          for (uint32_t p = 0; p < c.planes; ++p) {
            whole.emplace_back(size_t{rowBytes} * groups);
            for (auto& b : whole.back()) b = static_cast<uint8_t>(random() >> 24);
            apart.emplace_back(size_t{tileBytes} * across);
            // Noise goes in first and the real samples are copied over it, so whatever the copy
            // leaves alone, the part of the last tile beyond the width, stays noise.
            for (auto& b : apart.back()) b = static_cast<uint8_t>(random() >> 24);
            for (uint32_t k = 0; k < across; ++k) {
              const uint32_t offset = k * tileRowBytes;
              // The last tile gets only what is left of the row. For 8-bit RGB at width 40 in
              // tiles of 16, rows are 120 bytes and tile rows 48, so tile 2 starts at byte 96 and
              // takes 24.
              const uint32_t bytes = std::min(tileRowBytes, rowBytes - offset);
              for (uint32_t g = 0; g < groups; ++g) {
                // The source runs row by row across the picture, the target tile by tile, each
                // with all its rows together. The same sample therefore lies at g * rowBytes +
                // offset in one and k * tileBytes + g * tileRowBytes in the other.
                std::copy_n(whole.back().begin() + g * rowBytes + offset, bytes,
                            apart.back().begin() + k * tileBytes + g * tileRowBytes);
              }
            }
          }
          const uint32_t outBytes = c.storedRowOutputBytes;
          std::vector<const uint8_t*> wholePlanes;
          std::vector<const uint8_t*> apartPlanes;
          for (uint32_t p = 0; p < c.planes; ++p) {
            wholePlanes.push_back(whole[p].data());
            apartPlanes.push_back(apart[p].data());
          }
          // The two output buffers start with different bytes, 0xA5 here and 0x5A below, so a byte
          // that neither conversion writes shows up as a difference.
          std::vector<uint8_t> expected(size_t{outBytes} * kLength, 0xA5);
          ConvertRows(c, wholePlanes.data(), kLength, expected.data(), static_cast<ptrdiff_t>(outBytes));
          // The arguments are a column's width in pixels, the bytes from one group of rows to the
          // next within it, and the bytes from one column to the next. The whole rows were
          // converted before this call, as it changes how the converter reads its input.
          ASSERT_TRUE(SetInputColumns(c, tileWidth, tileRowBytes, tileBytes));
          std::vector<uint8_t> got(size_t{outBytes} * kLength, 0x5A);
          ConvertRows(c, apartPlanes.data(), kLength, got.data(), static_cast<ptrdiff_t>(outBytes));
          EXPECT_EQ(got, expected);
          // Given back whole rows, the converter reads them again.
          ASSERT_TRUE(SetInputColumns(c, width, rowBytes, 0));
          // Wiped again so that the right answer left by the tile conversion cannot stand in for
          // the one about to be made.
          std::fill(got.begin(), got.end(), 0x5A);
          ConvertRows(c, wholePlanes.data(), kLength, got.data(), static_cast<ptrdiff_t>(outBytes));
          EXPECT_EQ(got, expected);
        }
      }
    }
  }
}

// Columns whose bitmap pixels would start inside a byte are refused: 4-bit output in columns of an odd width.
TEST(SampleConverterColumns, RefusesColumnsThatCutABitmapByte) {
  std::vector<uint32_t> map;
  SampleConverter c;
  ASSERT_EQ(PrepareSampleConverter(FormatOf({1, 4, 1, 0, 0, 1, 1, 1}, 9, 2, 1, map), c), SampleLayoutOk);
  const uint32_t groupBytes = c.inputGroupBytes;
  // Three pixels of 4 bits are 12 bits, so the second column would begin in the middle of a byte.
  // The next call is refused for a column width of 0.
  EXPECT_FALSE(SetInputColumns(c, 3, 2, 4));
  EXPECT_FALSE(SetInputColumns(c, 0, 2, 4));
  // A refused call must leave the converter as it was, so that it can go on reading whole rows.
  EXPECT_EQ(c.inputGroupBytes, groupBytes);
  // Four pixels of 4 bits fill 2 bytes exactly, so each column begins on a byte. The call after it
  // has an odd width, 9, but there is just one column and no later one to begin anywhere.
  EXPECT_TRUE(SetInputColumns(c, 4, 2, 4));
  EXPECT_TRUE(SetInputColumns(c, 9, groupBytes, 0));  // the whole row, whatever its width
}

// Chunky 8-bit RGB takes the red/blue exchange; the same samples in separate planes take the general loop. At
// every width around the exchange's 16-pixel blocks, and long rows, the two must agree.
TEST(SampleConverterColumns, ChunkyEightBitRgbAsTheGeneralLoop) {
  std::mt19937 random(5);
  std::vector<uint32_t> map;
  std::vector<uint32_t> widths;
  // Widths 1 to 70 pass four whole blocks with every possible remainder. The long rows end
  // differently too: 1000 is 62 blocks and 8 pixels, 4001 is 250 blocks and 1.
  for (uint32_t w = 1; w <= 70; ++w) widths.push_back(w);
  widths.push_back(1000);
  widths.push_back(4001);
  for (uint32_t width : widths) {
    SCOPED_TRACE("width " + std::to_string(width));
    SampleConverter chunky;
    SampleConverter planar;
    ASSERT_EQ(PrepareSampleConverter(FormatOf({2, 8, 3, 0, 0, 1, 1, 1}, width, 1, 1, map), chunky), SampleLayoutOk);
    ASSERT_EQ(PrepareSampleConverter(FormatOf({2, 8, 3, 0, 0, 2, 1, 1}, width, 1, 1, map), planar), SampleLayoutOk);
    std::vector<uint8_t> pixels(size_t{width} * 3);
    for (auto& b : pixels) b = static_cast<uint8_t>(random() >> 24);
    std::vector<std::vector<uint8_t>> planes(3, std::vector<uint8_t>(width));
    for (uint32_t x = 0; x < width; ++x) {
      // Both converters get the same picture: sample s of pixel x is byte 3 * x + s of the chunky
      // row and byte x of plane s.
      for (uint32_t s = 0; s < 3; ++s) planes[s][x] = pixels[size_t{x} * 3 + s];
    }
    const uint8_t* chunkyPlanes[1] = {pixels.data()};
    const uint8_t* planarPlanes[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
    // Exact sizes, so that AddressSanitizer sees a byte past the row.
    std::vector<uint8_t> fromChunky(chunky.storedRowOutputBytes);
    std::vector<uint8_t> fromPlanes(planar.storedRowOutputBytes);
    ConvertRows(chunky, chunkyPlanes, 1, fromChunky.data(), 0);
    ConvertRows(planar, planarPlanes, 1, fromPlanes.data(), 0);
    EXPECT_EQ(fromChunky, fromPlanes);
  }
}

// Predictor 2 left to the converter: only chunky 8-bit RGB without alpha, and 8-bit grey and palette of one
// sample, take it. Their rows, whole or from tiles kept apart (each tile's row differenced from its own first
// pixel), must be what the rows undone first give, at widths inside and past the vector loops' 16 bytes.
TEST(SampleConverterColumns, DifferencedRowsAsTheRowsUndoneFirst) {
  std::vector<uint32_t> map(3 * 256);
  // 37 is odd, so the 256 entries of a channel are all different and a wrongly summed index shows
  // as a wrong colour. All values are below 256, as in a map of 8-bit entries.
  for (uint32_t i = 0; i < map.size(); ++i) map[i] = (i * 37) % 256;
  // In turn: RGB in planes, RGB with alpha, 16-bit RGB, 16-bit grey, 4-bit grey, grey with alpha,
  // grey with an undeclared second sample, CMYK and YCbCr.
  const SmallLayout kRefused[] = {{2, 8, 3, 0, 0, 2, 1, 1},  {2, 8, 4, 1, 2, 1, 1, 1}, {2, 16, 3, 0, 0, 1, 1, 1},
                                  {1, 16, 1, 0, 0, 1, 1, 1}, {1, 4, 1, 0, 0, 1, 1, 1}, {1, 8, 2, 1, 1, 1, 1, 1},
                                  {1, 8, 2, 0, 0, 1, 1, 1},  {5, 8, 4, 0, 0, 1, 1, 1}, {6, 8, 3, 0, 0, 1, 1, 1}};
  for (const SmallLayout& l : kRefused) {
    SampleConverter c;
    ASSERT_EQ(PrepareSampleConverter(FormatOf(l, 20, 2, 1, map), c), SampleLayoutOk);
    EXPECT_FALSE(SetInputDifferenced(c, true)) << "photometric " << l.photometric << ", " << l.bits << " bits";
    // Being refused also means the flag stays off; otherwise the converter would sum up samples
    // that were never differenced.
    EXPECT_FALSE(c.inputDifferenced);
  }
  const SmallLayout kTaken[] = {
      {2, 8, 3, 0, 0, 1, 1, 1}, {1, 8, 1, 0, 0, 1, 1, 1}, {0, 8, 1, 0, 0, 1, 1, 1}, {3, 8, 1, 0, 0, 1, 1, 1}};
  std::mt19937 random(3);
  constexpr uint32_t kLength = 3;
  for (const SmallLayout& l : kTaken) {
    for (uint32_t tileWidth : {16u, 48u, 0u}) {  // 0: whole rows
      for (uint32_t width : {1u, 5u, 16u, 17u, 21u, 47u, 48u, 100u}) {
        for (uint32_t orientation : {1u, 2u}) {
          SCOPED_TRACE("photometric " + std::to_string(l.photometric) + ", width " + std::to_string(width) +
                       ", tiles " + std::to_string(tileWidth) + ", orientation " + std::to_string(orientation));
          SampleConverter c;
          ASSERT_EQ(PrepareSampleConverter(FormatOf(l, width, kLength, orientation, map), c), SampleLayoutOk);
          // Whole rows are treated as a single column as wide as the picture, so the same code
          // serves both and across comes out as 1.
          const uint32_t columnWidth = tileWidth != 0 ? tileWidth : width;
          const uint32_t across = (width + columnWidth - 1) / columnWidth;
          // At 8 bits a pixel is as many bytes as it has samples, so the same sample of the
          // previous pixel lies 3 bytes back for RGB and 1 byte back for grey and palette.
          const uint32_t distance = l.samples;
          const uint32_t rowBytes = columnWidth * distance;
          const uint32_t tileBytes = rowBytes * kLength;
          // Random bytes will do as differences, because sums are taken modulo 256 and every byte
          // sequence is therefore a valid differenced row.
          std::vector<uint8_t> differenced(size_t{tileBytes} * across);
          for (auto& b : differenced) b = static_cast<uint8_t>(random() >> 24);
          // Undone as the producers undo it: each tile row from its own first pixel.
          std::vector<uint8_t> undone = differenced;
          // Counts the rows of all tiles, kLength for each, and restarts the sum at each of them.
          // The first pixel is left as stored, and going upwards means the byte added is already
          // undone: 200, 100 becomes 200, 44.
          for (size_t row = 0; row < undone.size() / rowBytes; ++row) {
            uint8_t* bytes = undone.data() + row * rowBytes;
            for (uint32_t k = distance; k < rowBytes; ++k)
              bytes[k] = static_cast<uint8_t>(bytes[k] + bytes[k - distance]);
          }
          ASSERT_TRUE(SetInputColumns(c, columnWidth, rowBytes, tileBytes));
          const uint32_t outBytes = c.storedRowOutputBytes;
          const uint8_t* undonePlanes[1] = {undone.data()};
          std::vector<uint8_t> expected(size_t{outBytes} * kLength);
          // The expected rows are made while the converter still reads plain samples, so this has
          // to come before the differencing is switched on.
          ConvertRows(c, undonePlanes, kLength, expected.data(), static_cast<ptrdiff_t>(outBytes));
          ASSERT_TRUE(SetInputDifferenced(c, true));
          const uint8_t* differencedPlanes[1] = {differenced.data()};
          std::vector<uint8_t> got(size_t{outBytes} * kLength);
          ConvertRows(c, differencedPlanes, kLength, got.data(), static_cast<ptrdiff_t>(outBytes));
          EXPECT_EQ(got, expected);
          // Switched off again, the same converter must read plain samples as before, with the
          // columns still as they were set.
          ASSERT_TRUE(SetInputDifferenced(c, false));
          ConvertRows(c, undonePlanes, kLength, got.data(), static_cast<ptrdiff_t>(outBytes));
          EXPECT_EQ(got, expected);
        }
      }
    }
  }
}

}  // namespace
}  // namespace mora
