// Deflate files (compressions 8 and 32946) in the extended import: the corpus's own, and copies made by real
// encoders (libtiff's tiffcp with and without Predictor 2, ImageMagick, Pillow) of pictures of every classic
// kind, each drawn as libtiff's RGBA reader draws it (bilevel exactly, grey and colour within 1 level). The
// classic import still refuses them with StatusUnsupportedCompression.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/status.h"
#include "host/filter_api.h"
#include "tests/support/corpus.h"
#include "tests/support/tool_runner.h"
#include "tests/support/wmf_reader.h"

namespace mora::test {
namespace {

namespace fs = std::filesystem;

// libtiff's RGBA reader, top row first, composited over white.
bool RgbaFromLibtiff(const std::string& path, uint32_t& width, uint32_t& height, std::vector<uint8_t>& rgb) {
  // The handlers are global to libtiff, so its messages stay silenced after this call; trouble
  // shows only in the return values.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return false;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  // Widening to size_t before multiplying keeps a product such as 65536 x 65536 from wrapping to 0
  // in 32 bits.
  std::vector<uint32_t> pixels(size_t{width} * height);
  // The orientation argument puts the top row first, where the plain TIFFReadRGBAImage starts at
  // the bottom. The final 0 lets libtiff go on after a decoding error instead of stopping at it.
  const bool read = TIFFReadRGBAImageOriented(tif, width, height, pixels.data(), ORIENTATION_TOPLEFT, 0) != 0;
  TIFFClose(tif);
  if (!read) return false;
  rgb.resize(pixels.size() * 3);
  for (size_t i = 0; i < pixels.size(); ++i) {
    const uint32_t p = pixels[i];
    const uint32_t alpha = TIFFGetA(p);
    const uint32_t channel[3] = {TIFFGetR(p), TIFFGetG(p), TIFFGetB(p)};
    // libtiff's raster holds colour already multiplied by alpha, so white only adds what alpha
    // leaves uncovered: channel 100 with alpha 128 becomes 100 + 127 = 227. An opaque pixel is
    // unchanged.
    for (int c = 0; c < 3; ++c) rgb[3 * i + c] = static_cast<uint8_t>(channel[c] + (255 - alpha));
  }
  return true;
}

// The largest difference of one channel between the extended import's picture and libtiff's, or a failure.
void ExpectDrawnAsLibtiff(const std::string& path, int tolerance) {
  SCOPED_TRACE(path);
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> expected;
  // A failed ASSERT leaves only this helper; the calling test goes on with its next file.
  ASSERT_TRUE(RgbaFromLibtiff(path, width, height, expected)) << "libtiff cannot read it";
  ImportResult result = ImportFile(path, PrefExtendedImport);
  ASSERT_EQ(result.status, StatusOk);
  const RECT& b = result.picture.bounds;
  EXPECT_EQ(uint32_t(b.right), width);
  EXPECT_EQ(uint32_t(b.bottom), height);
  std::vector<uint8_t> drawn = PlayToRgb(result.picture.metafile, b.right, b.bottom);
  // Deleted before the size check below, which may return early and would otherwise leak the
  // metafile.
  DeleteMetaFile(result.picture.metafile);
  ASSERT_EQ(drawn.size(), expected.size());
  int largest = 0;
  size_t where = 0;
  for (size_t k = 0; k < drawn.size(); ++k) {
    const int d = std::abs(int(drawn[k]) - int(expected[k]));
    // The strict comparison keeps the first pixel that shows the largest difference, and that is
    // the one reported.
    if (d > largest) {
      largest = d;
      where = k / 3;
    }
  }
  EXPECT_LE(largest, tolerance) << "at pixel " << where % width << " of row " << where / width;

  // Without the preference flag the same file goes through the classic import.
  ImportResult strict = ImportFile(path);
  EXPECT_EQ(strict.status, StatusUnsupportedCompression) << "the classic import must still refuse it";
  if (strict.status == StatusOk) DeleteMetaFile(strict.picture.metafile);
}

// An uncompressed picture of one classic kind, written by libtiff.
struct Kind {
  const char* name;
  uint16_t bits, samples, photometric;
  bool predictable;  // 8-bit samples: Predictor 2 applies
};

// Three of the six kinds have 8-bit samples and so also get a Predictor 2 copy; only the first is
// held to an exact match.
constexpr Kind kKinds[] = {
    {"bilevel", 1, 1, PHOTOMETRIC_MINISWHITE, false}, {"grey4", 4, 1, PHOTOMETRIC_MINISBLACK, false},
    {"palette4", 4, 1, PHOTOMETRIC_PALETTE, false},   {"grey8", 8, 1, PHOTOMETRIC_MINISBLACK, true},
    {"palette8", 8, 1, PHOTOMETRIC_PALETTE, true},    {"rgb", 8, 3, PHOTOMETRIC_RGB, true},
};

// Writes 203 x 77 pixels, sizes that leave loose ends: a bilevel row ends inside a byte, and
// strips of 10 rows make seven full strips and a last one of 7 rows.
void WriteSource(const fs::path& path, const Kind& kind) {
  constexpr uint32_t kWidth = 203, kHeight = 77;
  TIFF* out = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, kHeight);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, kind.bits);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, kind.samples);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, kind.photometric);
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, 10);
  TIFFSetField(out, TIFFTAG_XRESOLUTION, 72.0f);
  TIFFSetField(out, TIFFTAG_YRESOLUTION, 72.0f);
  TIFFSetField(out, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  std::vector<uint16_t> map[3];
  if (kind.photometric == PHOTOMETRIC_PALETTE) {
    const uint32_t n = 1u << kind.bits;
    for (int c = 0; c < 3; ++c) {
      map[c].resize(n);
      // Colour map entries are 16 bits wide, so indices are scaled to 0..65535. The multipliers
      // 37, 87 and 137 are odd and n is a power of two, so each channel is a different shuffle of
      // the full ramp: with n = 16, entry 1 gets 5 * 65535 / 15 = 21845 in red and 7 * 65535 / 15
      // = 30583 in green.
      for (uint32_t i = 0; i < n; ++i) map[c][i] = static_cast<uint16_t>(((i * (37 + 50 * c)) % n) * 65535 / (n - 1));
    }
    TIFFSetField(out, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
  }
  // Rounded up to whole bytes: 26 for bilevel, 102 for 4-bit samples, 609 for RGB.
  const size_t rowBytes = (size_t{kWidth} * kind.bits * kind.samples + 7) / 8;
  std::vector<uint8_t> row(rowBytes);
  for (uint32_t y = 0; y < kHeight; ++y) {
    // The pattern fills raw bytes whatever the depth, so one formula serves every kind. The last
    // term changes the pattern every 17 bytes and every 9 rows: k = 20, y = 10 gives 140 + 30 + 1
    // = 171.
    for (size_t k = 0; k < rowBytes; ++k) row[k] = static_cast<uint8_t>((k * 7 + y * 3 + (k / 17) * (y / 9)) & 0xFF);
    ASSERT_EQ(TIFFWriteScanline(out, row.data(), y, 0), 1);
  }
  // Closing flushes the last strip and writes the directory; the encoders cannot read the file
  // before that.
  TIFFClose(out);
}

TEST(DeflateFiles, CorpusFilesDrawnAsLibtiff) {
  const std::string dir = CorpusDir();
  std::vector<CatalogRow> rows = ReadCatalog(dir);
  if (rows.empty()) GTEST_SKIP() << "no corpus catalog in " << dir;
  int drawn = 0;
  for (const CatalogRow& row : rows) {
    if (row.compression != COMPRESSION_ADOBE_DEFLATE && row.compression != COMPRESSION_DEFLATE) continue;
    const std::string path = dir + "/" + row.file;
    ImportResult result = ImportFile(path, PrefExtendedImport);
    if (result.status != StatusOk) continue;  // other features (16-bit samples, tiles) come with their own rows
    // This import only finds out whether the file is admitted; the helper below imports it again
    // for itself.
    DeleteMetaFile(result.picture.metafile);
    ExpectDrawnAsLibtiff(path, 1);
    ++drawn;
  }
  // Refused files are skipped silently above, so without this floor the test would pass even if
  // every Deflate file were refused.
  EXPECT_GE(drawn, 8) << "the corpus holds at least eight Deflate files of the classic kinds";
}

TEST(DeflateFiles, EncoderCopiesDrawnAsLibtiff) {
  TempDir work;
  int made = 0;
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const fs::path source = work / (std::string(kind.name) + ".tif");
    WriteSource(source, kind);
    // One encoder run. The suffix becomes part of the target's name, and args lack the target path
    // until the loop below appends it.
    struct Copy {
      std::string suffix, program;
      std::vector<std::string> args;
    };
    // Every command takes its target as the last argument; for Python, argv[1] is the source and
    // argv[2] the target. The second tiffcp run also cuts the picture into strips of 3 rows, 26 of
    // them for 77 rows.
    std::vector<Copy> copies = {
        {"tiffcp-zip", "/usr/bin/tiffcp", {"-c", "zip", source.string()}},
        {"tiffcp-zip9", "/usr/bin/tiffcp", {"-c", "zip:p9", "-r", "3", source.string()}},
        {"magick-zip", "/usr/bin/convert", {source.string(), "-compress", "Zip"}},
        {"pillow-deflate",
         "/usr/bin/python3",
         {"-c",
          "import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2], "
          "compression='tiff_adobe_deflate')",
          source.string()}},
    };
    if (kind.predictable) copies.push_back({"tiffcp-zip-p2", "/usr/bin/tiffcp", {"-c", "zip:2", source.string()}});
    for (Copy& copy : copies) {
      const fs::path target = work / (std::string(kind.name) + "-" + copy.suffix + ".tif");
      copy.args.push_back(target.string());
      Ran ran = RunProgram(copy.program, copy.args);
      // Both signs are needed: an encoder may report success without leaving a file at the
      // expected path.
      if (ran.exitCode != 0 || !fs::exists(target)) {
        // Pillow writes no 4-bit files; every other encoder must make its copy.
        if (copy.suffix == "pillow-deflate" && kind.bits == 4) continue;
        ADD_FAILURE() << copy.program << " made no " << target << ": " << ran.err;
        continue;
      }
      ExpectDrawnAsLibtiff(target.string(), kind.samples == 1 && kind.bits == 1 ? 0 : 1);
      ++made;
    }
  }
  // Six kinds by four encoders make 24 copies; three predictor copies add to that and the two
  // 4-bit Pillow copies may be missing, which leaves 25, one above the floor.
  EXPECT_GE(made, 24);
}

}  // namespace
}  // namespace mora::test
