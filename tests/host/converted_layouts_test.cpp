// The extended import's converted layouts through ImportGR: strips in one plane or in planes, tiles (edge tiles
// cut, several rows of them, in planes), Predictor 2, 2- and 16-bit grey, alpha, CMYK, YCbCr, CIELab and
// Orientation 2 to 8, each file written with libtiff and its played picture held against libtiff's RGBA reader
// composited over white (turned upright for Orientation 5 to 8, which that reader does not turn): bilevel
// exactly, the rest within one level. Beside them, the refusals a converted layout gives, by their reasons.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/reason.h"
#include "core/status.h"
#include "host/filter_api.h"
#include "tests/support/converter_reference.h"
#include "tests/support/corpus.h"
#include "tests/support/temp_file.h"
#include "tests/support/wmf_reader.h"

namespace mora {
namespace {

using namespace mora::test;

struct Layout {
  const char* name;
  uint32_t width = 37;
  uint32_t length = 23;
  uint16_t bits = 8;
  uint16_t samples = 1;
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  uint16_t planar = PLANARCONFIG_CONTIG;
  std::vector<uint16_t> extra = {};
  uint32_t tileWidth = 0;  // 0: strips
  uint32_t tileLength = 0;
  uint32_t rowsPerStrip = 5;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t predictor = 1;
  uint16_t orientation = 1;
  uint16_t subsampleX = 1;  // YCbCr only
  uint16_t subsampleY = 1;
  bool bigEndian = false;
  uint16_t byteTag = 0;  // a field of one value rewritten as one BYTE, as some writers store it
  bool bilevel = false;
  bool floatingPoint = false;
};

// Rewrites the first directory's entry of tag, a single SHORT or LONG, as type BYTE: its value in the first byte
// of the value field, and bytes of no meaning in the other three (libtiff reads only the first).
void RewriteAsByte(const std::string& path, uint16_t tag) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_GE(bytes.size(), 8u);
  const bool big = bytes[0] == 'M';
  auto at = [&](size_t offset, size_t width) {
    uint32_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= uint32_t{bytes[offset + i]} << (8 * (big ? width - 1 - i : i));
    return v;
  };
  const size_t directory = at(4, 4);
  const uint32_t entries = at(directory, 2);
  bool found = false;
  for (uint32_t i = 0; i < entries && !found; ++i) {
    const size_t entry = directory + 2 + 12 * size_t{i};
    if (at(entry, 2) != tag) continue;
    ASSERT_EQ(at(entry + 4, 4), 1u) << "tag " << tag;
    const uint32_t value = at(entry + 8, at(entry + 2, 2) == TIFF_SHORT ? 2 : 4);
    ASSERT_LT(value, 256u) << "tag " << tag;
    bytes[entry + 2] = big ? 0 : TIFF_BYTE;
    bytes[entry + 3] = big ? TIFF_BYTE : 0;
    bytes[entry + 8] = static_cast<uint8_t>(value);
    bytes[entry + 9] = bytes[entry + 10] = bytes[entry + 11] = 0xA5;
    found = true;
  }
  ASSERT_TRUE(found) << path;
  file.clear();
  file.seekp(0);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(file.good()) << path;
}

// Writes the layout with libtiff: every strip or tile filled with the same pseudo-random bytes for a given
// layout, so that the samples are whatever its depth and photometric can hold.
void WriteWithLibtiff(const Layout& l, const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), l.bigEndian ? "wb" : "wl");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, l.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, l.length);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, l.samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, l.planar);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, l.compression);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, l.orientation);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, 96.0);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, 96.0);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  if (l.floatingPoint) TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  if (l.predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, l.predictor);
  if (!l.extra.empty()) {
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(l.extra.size()), l.extra.data());
  }
  if (l.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, l.subsampleX, l.subsampleY);
  if (l.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK);
  std::vector<uint16_t> map;
  if (l.photometric == PHOTOMETRIC_PALETTE) {
    const size_t entries = size_t{1} << l.bits;
    for (size_t i = 0; i < 3 * entries; ++i) map.push_back(static_cast<uint16_t>((i * 40503u + 7u) & 0xFFFF));
    TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + entries, map.data() + 2 * entries);
  }
  const bool tiled = l.tileWidth != 0;
  if (tiled) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, l.tileWidth);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, l.tileLength);
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, l.rowsPerStrip);
  }
  const tmsize_t size = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
  const uint32_t chunks = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  uint32_t seed = l.width * 131u + l.bits * 7u + l.photometric * 3u + l.samples;
  for (uint32_t c = 0; c < chunks; ++c) {
    std::vector<uint8_t> data(static_cast<size_t>(size));
    for (uint8_t& byte : data) {
      seed = seed * 1103515245u + 12345u;
      byte = static_cast<uint8_t>(seed >> 16);
    }
    // libtiff may swap or difference the buffer in place: it gets a copy.
    const tmsize_t written =
        tiled ? TIFFWriteEncodedTile(tif, c, data.data(), size) : TIFFWriteEncodedStrip(tif, c, data.data(), size);
    ASSERT_EQ(written, size) << l.name << " chunk " << c;
  }
  TIFFClose(tif);
  if (l.byteTag != 0) RewriteAsByte(path, l.byteTag);
}

// libtiff's picture of the file, upright.
Picture Reference(const std::string& path, uint16_t orientation) {
  return Upright(ReadRgbaOverWhite(path, orientation), orientation);
}

struct Drawn {
  uint16_t status = 0;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

Drawn ImportAndPlay(const std::string& path) {
  Drawn drawn;
  ImportResult result = ImportFile(path, PrefExtendedImport);
  drawn.status = result.status;
  if (result.status != StatusOk) return drawn;
  drawn.width = static_cast<uint32_t>(result.picture.bounds.right);
  drawn.height = static_cast<uint32_t>(result.picture.bounds.bottom);
  drawn.rgb = PlayToRgb(result.picture.metafile, result.picture.bounds.right, result.picture.bounds.bottom);
  DeleteMetaFile(result.picture.metafile);
  return drawn;
}

// The largest channel difference, and where the first pixel that differs by more than allowed lies.
int LargestDifference(const Drawn& drawn, const Picture& want, int allowed, std::string& where) {
  int largest = 0;
  for (uint32_t y = 0; y < want.length; ++y) {
    for (uint32_t x = 0; x < want.width; ++x) {
      const uint8_t* got = &drawn.rgb[(size_t{y} * want.width + x) * 3];
      const Rgb expected = want.at(x, y);
      int d = 0;
      for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(int{got[c]} - expected[size_t(c)]));
      if (d > allowed && where.empty()) {
        where = "pixel " + std::to_string(x) + ", " + std::to_string(y) + ": got " + std::to_string(got[0]) + " " +
                std::to_string(got[1]) + " " + std::to_string(got[2]) + ", libtiff " + std::to_string(expected[0]) +
                " " + std::to_string(expected[1]) + " " + std::to_string(expected[2]);
      }
      largest = std::max(largest, d);
    }
  }
  return largest;
}

void ExpectDrawnAsLibtiffDraws(const Layout& l) {
  SCOPED_TRACE(l.name);
  TempFile file(std::vector<uint8_t>{});
  WriteWithLibtiff(l, file.path);
  const Picture want = Reference(file.path, l.orientation);
  ASSERT_FALSE(want.pixels.empty()) << "libtiff cannot read its own file";
  const Drawn drawn = ImportAndPlay(file.path);
  ASSERT_EQ(drawn.status, StatusOk);
  MoraReason notes{};
  ASSERT_EQ(MoraLastReason(&notes), 1);
  for (uint32_t i = 0; i < notes.warningCount; ++i) EXPECT_NE(notes.warnings[i].code, WarningChunkShort);
  ASSERT_EQ(drawn.width, want.width);
  ASSERT_EQ(drawn.height, want.length);
  std::string where;
  const int allowed = l.bilevel ? 0 : 1;
  EXPECT_LE(LargestDifference(drawn, want, allowed, where), allowed) << where;
}

const uint16_t kAssociated[] = {EXTRASAMPLE_ASSOCALPHA};
const uint16_t kUnassociated[] = {EXTRASAMPLE_UNASSALPHA};

TEST(ConvertedLayouts, StripsInOneOrSeparatePlanesDrawAsLibtiffDraws) {
  const Layout kLayouts[] = {
      {.name = "bilevel in planes of one sample",
       .bits = 1,
       .planar = PLANARCONFIG_SEPARATE,
       .orientation = 2,
       .bilevel = true},
      {.name = "2-bit grey", .bits = 2},
      {.name = "2-bit grey, white is zero", .bits = 2, .photometric = PHOTOMETRIC_MINISWHITE},
      {.name = "16-bit grey", .bits = 16},
      {.name = "16-bit grey, big-endian", .bits = 16, .bigEndian = true},
      {.name = "2-bit palette", .bits = 2, .photometric = PHOTOMETRIC_PALETTE},
      {.name = "RGB in planes", .samples = 3, .photometric = PHOTOMETRIC_RGB, .planar = PLANARCONFIG_SEPARATE},
      {.name = "16-bit RGB in planes, big-endian",
       .bits = 16,
       .samples = 3,
       .photometric = PHOTOMETRIC_RGB,
       .planar = PLANARCONFIG_SEPARATE,
       .bigEndian = true},
      // (libtiff's grey reader of one plane leaves the alpha out; its reader of planes, as every reader of
      // colour, composites it.)
      {.name = "grey with unassociated alpha in planes",
       .samples = 2,
       .planar = PLANARCONFIG_SEPARATE,
       .extra = {kUnassociated[0]}},
      {.name = "RGBA, associated", .samples = 4, .photometric = PHOTOMETRIC_RGB, .extra = {kAssociated[0]}},
      {.name = "RGBA, unassociated, in planes",
       .samples = 4,
       .photometric = PHOTOMETRIC_RGB,
       .planar = PLANARCONFIG_SEPARATE,
       .extra = {kUnassociated[0]}},
      {.name = "CMYK", .samples = 4, .photometric = PHOTOMETRIC_SEPARATED},
      {.name = "CMYK in planes", .samples = 4, .photometric = PHOTOMETRIC_SEPARATED, .planar = PLANARCONFIG_SEPARATE},
      {.name = "YCbCr 2x2",
       .width = 36,
       .length = 24,
       .samples = 3,
       .photometric = PHOTOMETRIC_YCBCR,
       .rowsPerStrip = 6,
       .subsampleX = 2,
       .subsampleY = 2},
      {.name = "YCbCr 2x2 with cut blocks",
       .width = 37,
       .length = 23,
       .samples = 3,
       .photometric = PHOTOMETRIC_YCBCR,
       .rowsPerStrip = 4,
       .subsampleX = 2,
       .subsampleY = 2},
      {.name = "YCbCr 1x1 in planes",
       .samples = 3,
       .photometric = PHOTOMETRIC_YCBCR,
       .planar = PLANARCONFIG_SEPARATE},
      {.name = "CIELab", .samples = 3, .photometric = PHOTOMETRIC_CIELAB},
      {.name = "one strip", .bits = 16, .rowsPerStrip = 23},
  };
  for (const Layout& l : kLayouts) ExpectDrawnAsLibtiffDraws(l);
}

// Uncompressed strips of more than a megabyte are read in pieces of their rows: one strip for the picture, strips
// whose rows only one row divides, and a strip of YCbCr blocks cut at the picture's end.
TEST(ConvertedLayouts, LargeUncompressedStripsDrawAsLibtiffDraws) {
  const Layout kLayouts[] = {
      {.name = "16-bit RGBA in one strip",
       .width = 500,
       .length = 301,
       .bits = 16,
       .samples = 4,
       .photometric = PHOTOMETRIC_RGB,
       .extra = {kAssociated[0]},
       .rowsPerStrip = 301},
      {.name = "16-bit RGB in strips of 257 rows",
       .width = 700,
       .length = 600,
       .bits = 16,
       .samples = 3,
       .photometric = PHOTOMETRIC_RGB,
       .rowsPerStrip = 257,
       .orientation = 4},
      {.name = "YCbCr 2x2 in one strip",
       .width = 1000,
       .length = 1001,
       .samples = 3,
       .photometric = PHOTOMETRIC_YCBCR,
       .rowsPerStrip = 1001,
       .subsampleX = 2,
       .subsampleY = 2},
  };
  for (const Layout& l : kLayouts) ExpectDrawnAsLibtiffDraws(l);
}

TEST(ConvertedLayouts, TilesDrawAsLibtiffDraws) {
  const Layout kLayouts[] = {
      {.name = "grey tiles, edge tiles cut, three rows of them",
       .width = 37,
       .length = 40,
       .tileWidth = 16,
       .tileLength = 16},
      {.name = "one tile larger than the picture", .width = 9, .length = 5, .tileWidth = 16, .tileLength = 16},
      {.name = "bilevel tiles",
       .width = 50,
       .length = 33,
       .bits = 1,
       .tileWidth = 16,
       .tileLength = 16,
       .bilevel = true},
      {.name = "2-bit grey tiles", .bits = 2, .tileWidth = 16, .tileLength = 16},
      {.name = "RGB tiles", .samples = 3, .photometric = PHOTOMETRIC_RGB, .tileWidth = 16, .tileLength = 16},
      {.name = "RGB tiles in planes",
       .width = 40,
       .length = 35,
       .samples = 3,
       .photometric = PHOTOMETRIC_RGB,
       .planar = PLANARCONFIG_SEPARATE,
       .tileWidth = 16,
       .tileLength = 32},
      {.name = "16-bit RGBA tiles, big-endian",
       .bits = 16,
       .samples = 4,
       .photometric = PHOTOMETRIC_RGB,
       .extra = {kAssociated[0]},
       .tileWidth = 32,
       .tileLength = 16,
       .bigEndian = true},
      {.name = "palette tiles", .photometric = PHOTOMETRIC_PALETTE, .tileWidth = 16, .tileLength = 16},
      {.name = "CMYK tiles", .samples = 4, .photometric = PHOTOMETRIC_SEPARATED, .tileWidth = 16, .tileLength = 16},
      {.name = "YCbCr 2x2 tiles",
       .width = 37,
       .length = 23,
       .samples = 3,
       .photometric = PHOTOMETRIC_YCBCR,
       .tileWidth = 16,
       .tileLength = 16,
       .subsampleX = 2,
       .subsampleY = 2},
      {.name = "YCbCr 4x2 tiles",
       .width = 50,
       .length = 41,
       .samples = 3,
       .photometric = PHOTOMETRIC_YCBCR,
       .tileWidth = 32,
       .tileLength = 16,
       .subsampleX = 4,
       .subsampleY = 2},
      {.name = "CIELab tiles", .samples = 3, .photometric = PHOTOMETRIC_CIELAB, .tileWidth = 16, .tileLength = 16},
  };
  for (const Layout& l : kLayouts) ExpectDrawnAsLibtiffDraws(l);
}

TEST(ConvertedLayouts, CompressedChunksAndPredictorTwoDrawAsLibtiffDraws) {
  const Layout kLayouts[] = {
      {.name = "LZW RGB in planes, Predictor 2",
       .samples = 3,
       .photometric = PHOTOMETRIC_RGB,
       .planar = PLANARCONFIG_SEPARATE,
       .compression = COMPRESSION_LZW,
       .predictor = 2},
      {.name = "LZW 16-bit grey, Predictor 2", .bits = 16, .compression = COMPRESSION_LZW, .predictor = 2},
      {.name = "LZW 16-bit RGBA, Predictor 2, big-endian",
       .bits = 16,
       .samples = 4,
       .photometric = PHOTOMETRIC_RGB,
       .extra = {kUnassociated[0]},
       .compression = COMPRESSION_LZW,
       .predictor = 2,
       .bigEndian = true},
      {.name = "LZW tiles in planes, 16 bits, Predictor 2",
       .width = 40,
       .length = 35,
       .bits = 16,
       .samples = 3,
       .photometric = PHOTOMETRIC_RGB,
       .planar = PLANARCONFIG_SEPARATE,
       .tileWidth = 16,
       .tileLength = 16,
       .compression = COMPRESSION_LZW,
       .predictor = 2},
      {.name = "LZW CMYK tiles, Predictor 2",
       .samples = 4,
       .photometric = PHOTOMETRIC_SEPARATED,
       .tileWidth = 16,
       .tileLength = 16,
       .compression = COMPRESSION_LZW,
       .predictor = 2},
      {.name = "PackBits 2-bit grey tiles",
       .bits = 2,
       .tileWidth = 16,
       .tileLength = 16,
       .compression = COMPRESSION_PACKBITS},
      {.name = "PackBits YCbCr 2x2 tiles",
       .width = 37,
       .length = 23,
       .samples = 3,
       .photometric = PHOTOMETRIC_YCBCR,
       .tileWidth = 16,
       .tileLength = 16,
       .compression = COMPRESSION_PACKBITS,
       .subsampleX = 2,
       .subsampleY = 2},
      {.name = "PackBits bilevel, orientation 6",
       .bits = 1,
       .compression = COMPRESSION_PACKBITS,
       .orientation = 6,
       .bilevel = true},
      {.name = "Deflate 16-bit RGB tiles, Predictor 2",
       .bits = 16,
       .samples = 3,
       .photometric = PHOTOMETRIC_RGB,
       .tileWidth = 16,
       .tileLength = 16,
       .compression = COMPRESSION_ADOBE_DEFLATE,
       .predictor = 2},
      // (Whole strips only: libtiff's RGBA reader of planes draws the last, shorter Deflate strip of grey and
      // alpha unlike its own reading of the same samples uncompressed.)
      {.name = "Deflate grey and alpha in planes",
       .length = 20,
       .samples = 2,
       .photometric = PHOTOMETRIC_MINISBLACK,
       .planar = PLANARCONFIG_SEPARATE,
       .extra = {kAssociated[0]},
       .compression = COMPRESSION_DEFLATE},
      {.name = "T.4 bilevel tiles, orientation 3",
       .width = 40,
       .length = 21,
       .bits = 1,
       .tileWidth = 16,
       .tileLength = 16,
       .compression = COMPRESSION_CCITTFAX3,
       .orientation = 3,
       .bilevel = true},
      {.name = "T.6 bilevel in strips, orientation 8",
       .bits = 1,
       .compression = COMPRESSION_CCITTFAX4,
       .orientation = 8,
       .bilevel = true},
      {.name = "modified Huffman bilevel tiles",
       .width = 40,
       .length = 21,
       .bits = 1,
       .photometric = 0,
       .tileWidth = 16,
       .tileLength = 16,
       .compression = COMPRESSION_CCITTRLE,
       .bilevel = true},
  };
  for (const Layout& l : kLayouts) ExpectDrawnAsLibtiffDraws(l);
}

TEST(ConvertedLayouts, EveryOrientationIsDrawnUpright) {
  for (uint16_t orientation = 2; orientation <= 8; ++orientation) {
    const std::string name = "orientation " + std::to_string(orientation);
    ExpectDrawnAsLibtiffDraws(
        {.name = name.c_str(), .samples = 3, .photometric = PHOTOMETRIC_RGB, .orientation = orientation});
    const std::string tiles = name + ", bilevel tiles";
    ExpectDrawnAsLibtiffDraws({.name = tiles.c_str(),
                               .width = 40,
                               .length = 21,
                               .bits = 1,
                               .tileWidth = 16,
                               .tileLength = 16,
                               .orientation = orientation,
                               .bilevel = true});
    // One BYTE in a big-endian file: its value is the field's first byte, not the field read as a LONG.
    const std::string byte = name + ", one BYTE, big-endian";
    ExpectDrawnAsLibtiffDraws(
        {.name = byte.c_str(), .orientation = orientation, .bigEndian = true, .byteTag = TIFFTAG_ORIENTATION});
  }
}

// Any field of one value stored as one BYTE is read from the field's first byte, in either byte order, whatever
// the other three bytes hold, as libtiff reads it.
TEST(ConvertedLayouts, FieldsOfOneByteAreReadFromTheirFirstByte) {
  const uint16_t kTags[] = {TIFFTAG_COMPRESSION,  TIFFTAG_PHOTOMETRIC,  TIFFTAG_SAMPLESPERPIXEL,
                            TIFFTAG_ROWSPERSTRIP, TIFFTAG_PLANARCONFIG, TIFFTAG_BITSPERSAMPLE};
  for (const uint16_t tag : kTags) {
    for (const bool big : {true, false}) {
      const std::string name = "tag " + std::to_string(tag) + " as one BYTE" + (big ? ", big-endian" : "");
      // 16-bit grey (the converter's layout) in strips of 5 rows; its BitsPerSample of one value.
      ExpectDrawnAsLibtiffDraws({.name = name.c_str(), .bits = 16, .bigEndian = big, .byteTag = tag});
    }
  }
}

// A turned picture's bounds and units per inch are the upright picture's: its width and length change places, and
// so do its resolutions, in the direct mode (stretched to square units) and the device-scaled one.
TEST(ConvertedLayouts, TurnedPicturesTakeTheUprightGeometry) {
  TempFile file(std::vector<uint8_t>{});
  WriteWithLibtiff({.name = "30 x 20, orientation 6", .width = 30, .length = 20, .orientation = 6}, file.path);
  TIFF* tif = TIFFOpen(file.c_str(), "r+");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, 200.0);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, 100.0);
  TIFFRewriteDirectory(tif);
  TIFFClose(tif);
  struct Case {
    uint8_t flags;
    uint16_t zoomNum, zoomDen;
    LONG right, bottom;
    uint32_t unitsPerInch;
  };
  // Upright: 20 x 30 pixels at 100 x 200 dpi. Direct: the width stretched to 200 dpi. Device-scaled on a 96 dpi
  // device: 20 * 96 / 100 x 30 * 96 / 200, and twice that at zoom 2.
  const Case kCases[] = {
      {PrefExtendedImport, 1, 1, 40, 30, 200},
      {PrefExtendedImport | PrefScaleToDevice, 1, 1, 19, 14, 96},
      {PrefExtendedImport | PrefScaleToDevice, 2, 1, 38, 28, 96},
  };
  for (const Case& c : kCases) {
    ImportResult result = ImportFile(file.path, c.flags, c.zoomNum, c.zoomDen);
    ASSERT_EQ(result.status, StatusOk) << int{c.flags};
    EXPECT_EQ(result.picture.bounds.right, c.right) << int{c.flags} << " zoom " << c.zoomNum;
    EXPECT_EQ(result.picture.bounds.bottom, c.bottom) << int{c.flags} << " zoom " << c.zoomNum;
    EXPECT_EQ(result.picture.unitsPerInch, c.unitsPerInch) << int{c.flags};
    if ((c.flags & PrefScaleToDevice) == 0) {
      // Each upright pixel is two units wide.
      const Picture want = Reference(file.path, 6);
      const std::vector<uint8_t> rgb = PlayToRgb(result.picture.metafile, 40, 30);
      for (uint32_t y = 0; y < 30; ++y) {
        for (uint32_t x = 0; x < 40; ++x) {
          ASSERT_LE(std::abs(int{rgb[(size_t{y} * 40 + x) * 3]} - want.at(x / 2, y)[0]), 1) << x << ", " << y;
        }
      }
    }
    DeleteMetaFile(result.picture.metafile);
  }
}

// A picture whose first strip ends early: what decoded is drawn, the rest as zero samples, with a warning.
TEST(ConvertedLayouts, AStripCutShortIsDrawnWithAWarning) {
  TempFile file(std::vector<uint8_t>{});
  // One strip of four rows of eight 16-bit samples whose data hold one row.
  TIFF* tif = TIFFOpen(file.c_str(), "wl");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 8);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 4);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4);
  std::vector<uint8_t> row(16);
  for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i * 37 + 11);
  ASSERT_EQ(TIFFWriteRawStrip(tif, 0, row.data(), 16), 16);
  TIFFClose(tif);

  ImportResult result = ImportFile(file.path, PrefExtendedImport);
  ASSERT_EQ(result.status, StatusOk);
  std::vector<uint8_t> rgb = PlayToRgb(result.picture.metafile, 8, 4);
  DeleteMetaFile(result.picture.metafile);
  const Picture full = Reference(file.path, 1);  // libtiff reads the same short strip
  for (uint32_t x = 0; x < 8; ++x) {
    EXPECT_EQ(rgb[x * 3], full.at(x, 0)[0]) << x;  // the row that decoded
    EXPECT_EQ(rgb[(3 * 8 + x) * 3], 0) << x;       // a row that did not: zero samples, black
  }
  MoraReason notes{};
  ASSERT_EQ(MoraLastReason(&notes), 1);
  bool warned = false;
  for (uint32_t i = 0; i < notes.warningCount; ++i) {
    warned = warned || (notes.warnings[i].code == WarningChunkShort && notes.warnings[i].values[1] == 16 &&
                        notes.warnings[i].values[2] == 64);
  }
  EXPECT_TRUE(warned);
}

// What a converted layout refuses, by its reason.
TEST(ConvertedLayouts, RefusalsNameTheirFeature) {
  struct Case {
    Layout layout;
    ReasonCode reason;
  };
  const Case kCases[] = {
      {{.name = "12-bit grey", .bits = 12}, ReasonLayoutNotDrawn},
      {{.name = "ITU Lab", .samples = 3, .photometric = PHOTOMETRIC_ITULAB}, ReasonLayoutNotDrawn},
      // A palette picture's extra sample, of any kind: libtiff's RGBA reader drops it, other readers take it as
      // alpha or refuse the file, so it stays refused.
      {{.name = "palette with alpha", .samples = 2, .photometric = PHOTOMETRIC_PALETTE, .extra = {kAssociated[0]}},
       ReasonLayoutNotDrawn},
      {{.name = "palette with unassociated alpha",
        .samples = 2,
        .photometric = PHOTOMETRIC_PALETTE,
        .extra = {kUnassociated[0]}},
       ReasonLayoutNotDrawn},
      {{.name = "palette with an unspecified extra sample",
        .samples = 2,
        .photometric = PHOTOMETRIC_PALETTE,
        .extra = {EXTRASAMPLE_UNSPECIFIED}},
       ReasonLayoutNotDrawn},
      {{.name = "YCbCr 2x2 in planes",
        .width = 36,
        .length = 24,
        .samples = 3,
        .photometric = PHOTOMETRIC_YCBCR,
        .planar = PLANARCONFIG_SEPARATE,
        .rowsPerStrip = 6,
        .subsampleX = 2,
        .subsampleY = 2},
       ReasonLayoutNotDrawn},
      {{.name = "floating point in tiles", .bits = 32, .tileWidth = 16, .tileLength = 16, .floatingPoint = true},
       ReasonExtendedSampleFormat},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.layout.name);
    TempFile file(std::vector<uint8_t>{});
    WriteWithLibtiff(c.layout, file.path);
    ImportResult result = ImportFile(file.path, PrefExtendedImport);
    EXPECT_NE(result.status, StatusOk);
    if (result.status == StatusOk) DeleteMetaFile(result.picture.metafile);
    MoraReason notes{};
    ASSERT_EQ(MoraLastReason(&notes), 1);
    EXPECT_EQ(notes.refusal.code, c.reason) << notes.refusal.message;
  }
}

}  // namespace
}  // namespace mora
