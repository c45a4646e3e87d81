// Group 3 and Group 4 files from real encoders through ImportGR: the extended import draws exactly what libtiff's
// RGBA reader draws (both photometric values, both fill orders, one strip or many, the 1D, 2D and Group 4
// codings with and without fill bits), and the strict import refuses them as before. The files are written at
// test time by libtiff's tiffcp, Pillow, ImageMagick and Ghostscript from pictures made here; an encoder that
// is not installed is reported and left out.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/status.h"
#include "platform/portable/hooks.h"
#include "tests/support/corpus.h"
#include "tests/support/temp_file.h"
#include "tests/support/tiff_builder.h"
#include "tests/support/wmf_reader.h"

namespace mora::test {
namespace {

namespace fs = std::filesystem;

// A black and white picture, packed the way a PBM file and a min-is-white TIFF store it: the
// leftmost pixel is the top bit of a byte, and a row starts on a new byte. MakePage fills it, and
// both writers below take the rows as they are unless the photometric value asks for inverted
// bits.
struct Bilevel {
  uint32_t width;
  uint32_t height;
  std::vector<uint8_t> rows;  // 1 = black, (width + 7) / 8 bytes a row
};

// Blocks, strokes and noise of a scanned page: long runs, short runs, runs at both row ends.
Bilevel MakePage(uint32_t width, uint32_t height, uint32_t seed, int dotsPerRow = 3) {
  Bilevel page{width, height, std::vector<uint8_t>(size_t{(width + 7) / 8} * height, 0)};
  // A fixed seed and plain remainders give the same picture on every run, so a failing pixel can
  // be found again. Adding or moving a call to random() changes everything drawn after it.
  std::mt19937 random(seed);
  auto set = [&](uint32_t x, uint32_t y) {
    // Pixel 10 of a row lies in byte 1, under the mask 0x80 >> 2 = 0x20. OR lets blocks and dots
    // overlap without erasing each other.
    page.rows[size_t{y} * ((width + 7) / 8) + x / 8] |= uint8_t(0x80u >> (x % 8));
  };
  for (int block = 0; block < 12; ++block) {
    const uint32_t x0 = static_cast<uint32_t>(random() % width), y0 = static_cast<uint32_t>(random() % height);
    // The inner + 1 keeps the remainder defined on narrow pages: width 1 gives random() % 1, so a
    // block one pixel wide. Width 1001 gives blocks of 1 to 334 pixels.
    const uint32_t w = 1 + static_cast<uint32_t>(random() % (width / 3 + 1));
    const uint32_t h = 1 + static_cast<uint32_t>(random() % (height / 4 + 1));
    // A block may start near an edge and reach past it, so it is clipped here; set() itself checks
    // no range.
    for (uint32_t y = y0; y < std::min(height, y0 + h); ++y) {
      for (uint32_t x = x0; x < std::min(width, x0 + w); ++x) set(x, y);
    }
  }
  for (uint32_t y = 0; y < height; ++y) {
    // Rows 0, 35, 70 and so on get both end pixels. On a page one pixel wide the two are the same
    // pixel.
    if (y % 7 == 0) set(0, y);
    if (y % 5 == 0) set(width - 1, y);
    // Dots may fall on each other or on a block, so dotsPerRow is an upper limit on the new black
    // pixels.
    for (int dot = 0; dot < dotsPerRow; ++dot) set(static_cast<uint32_t>(random() % width), y);
  }
  return page;
}

// The picture as an uncompressed TIFF (written by libtiff) and as a PBM file.
void WriteUncompressed(const Bilevel& page, const std::string& path, uint16_t photometric) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
  // The source is a single strip; the -r option of the later tiffcp commands cuts the page into
  // other strip sizes.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, page.height);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, 200.0f);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, 200.0f);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  const uint32_t rowBytes = (page.width + 7) / 8;
  for (uint32_t y = 0; y < page.height; ++y) {
    // The row is copied because the inversion below works in place, while the same page is written
    // again with the other photometric value.
    std::vector<uint8_t> row(page.rows.begin() + size_t{y} * rowBytes, page.rows.begin() + size_t{y + 1} * rowBytes);
    if (photometric == PHOTOMETRIC_MINISBLACK) {
      // With black as 0 the stored bits are the complement, so both files show the same picture.
      // The padding bits flip too: a one-pixel row 0x80 becomes 0x7F, and readers ignore the bits
      // beyond the width.
      for (uint8_t& b : row) b = static_cast<uint8_t>(~b);
    }
    ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
  }
  // Closing writes the directory; until then tiffcp could not read the file.
  TIFFClose(tif);
}

// Binary PBM also uses 1 for black, the top bit first and byte-aligned rows, so the bytes go out
// unchanged after the header. Binary mode keeps bytes that look like line ends from being
// translated.
void WritePbm(const Bilevel& page, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P4\n" << page.width << " " << page.height << "\n";
  out.write(reinterpret_cast<const char*>(page.rows.data()), static_cast<std::streamsize>(page.rows.size()));
}

// What libtiff's RGBA reader draws, upright, as RGB.
bool LibtiffRgb(const std::string& path, uint32_t& width, uint32_t& height, std::vector<uint8_t>& rgb) {
  // The handler is process-wide, so warnings stay silent after this function returns.
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return false;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  std::vector<uint32_t> raster(size_t{width} * height);
  // The orientation is given because libtiff's plain RGBA call puts the bottom row first, and the
  // result is compared with a top-down picture. The final 0 tells libtiff to carry on after a
  // decoding error.
  const int ok = TIFFReadRGBAImageOriented(tif, width, height, raster.data(), ORIENTATION_TOPLEFT, 0);
  TIFFClose(tif);
  rgb.resize(raster.size() * 3);
  for (size_t i = 0; i < raster.size(); ++i) {
    // The macros take the channels out of the packed word whatever the machine's byte order; alpha
    // is dropped.
    rgb[3 * i] = static_cast<uint8_t>(TIFFGetR(raster[i]));
    rgb[3 * i + 1] = static_cast<uint8_t>(TIFFGetG(raster[i]));
    rgb[3 * i + 2] = static_cast<uint8_t>(TIFFGetB(raster[i]));
  }
  return ok != 0;
}

// Asks the shell to look the program up without running it. The name goes into the command
// unquoted, so it must be a plain program name.
bool Have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A file that passed the checks in Make, kept with its expected strict status until the test
// compares it.
struct Made {
  std::string path;
  Status strictStatus;  // what the strict import says, as it always has
};

// The compression of the first directory, as libtiff reads it.
uint16_t CompressionOf(const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  // No TIFF compression has the value 0, so a file that cannot be opened fails the check in Make.
  if (tif == nullptr) return 0;
  uint16_t compression = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFClose(tif);
  return compression;
}

// The file imported both ways: refused by the strict import, drawn by the extended import exactly as libtiff's
// RGBA reader draws it, with nothing left behind.
void ExpectDrawnAsLibtiffDraws(const std::string& path, Status strictStatus) {
  SCOPED_TRACE(path);
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> expected;
  ASSERT_TRUE(LibtiffRgb(path, width, height, expected));

  // Taken after libtiff has finished, so the two counts enclose only the imports and the playback.
  const platform::LiveCounts before = platform::GetLiveCounts();
  // The strict picture is never deleted here: a refused import must leave nothing to free, and the
  // counts at the end cover it.
  ImportResult strict = ImportFile(path);
  EXPECT_EQ(strict.status, strictStatus);
  ImportResult result = ImportFile(path, PrefExtendedImport);
  ASSERT_EQ(result.status, StatusOk);
  const RECT& b = result.picture.bounds;
  EXPECT_EQ(uint32_t(b.right - b.left), width);
  EXPECT_EQ(uint32_t(b.bottom - b.top), height);
  const std::vector<uint8_t> drawn = PlayToRgb(result.picture.metafile, b.right, b.bottom);
  // Freed before the next ASSERT, which can leave the function early.
  DeleteMetaFile(result.picture.metafile);
  // The sizes must agree first, because the mismatch call below reads as many bytes from expected
  // as drawn holds.
  ASSERT_EQ(drawn.size(), expected.size());
  const auto mismatch = std::mismatch(drawn.begin(), drawn.end(), expected.begin());
  // Three bytes make a pixel: on a page 1001 wide, byte offset 3006 is pixel 1002, which is row 1,
  // column 1.
  EXPECT_TRUE(mismatch.first == drawn.end()) << "first differing pixel " << (mismatch.first - drawn.begin()) / 3;
  const platform::LiveCounts after = platform::GetLiveCounts();
  EXPECT_EQ(after.heapBlocks, before.heapBlocks);
  EXPECT_EQ(after.openFiles, before.openFiles);
}

class FaxImport : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    folder = fs::path(testing::TempDir()) / ("fax-import-" + std::to_string(::getpid()));
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }

  // Gives the full path for use inside this process. Commands passed to Make use bare names
  // instead, since they run in the folder.
  std::string In(const std::string& name) const { return (folder / name).string(); }

  // Runs the command (in the folder); the file it writes must be Group 3 or Group 4.
  void Make(const std::string& command, const std::string& name, Status strictStatus = StatusUnsupportedCompression) {
    // The cd affects only the child shell. The command's output is discarded, so a failure shows
    // the command itself.
    const std::string full = "cd '" + folder.string() + "' && " + command + " >/dev/null 2>&1";
    // A failed ASSERT leaves only Make: the test is marked failed, the file is not added to made,
    // and the test goes on with the next one.
    ASSERT_EQ(std::system(full.c_str()), 0) << command;
    // An encoder may succeed and still write another compression, which would leave the fax
    // decoder untested.
    const uint16_t compression = CompressionOf(In(name));
    ASSERT_TRUE(compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4)
        << name << " has compression " << compression;
    made.push_back({In(name), strictStatus});
  }

  fs::path folder;
  // Filled by Make. GoogleTest builds a new fixture for each test, so the list starts empty.
  std::vector<Made> made;
};

TEST_F(FaxImport, RealEncoderFilesDrawAsLibtiffDraws) {
  // Width 1001 leaves one pixel in the last byte, 64 fills its bytes exactly, and 1 is the
  // narrowest page. Width 5000 leaves room for runs above 2623 (make-up code 2560 plus terminating
  // code 63), which need more than one make-up code.
  const Bilevel pages[] = {MakePage(1001, 150, 1), MakePage(64, 40, 2), MakePage(1, 9, 3), MakePage(5000, 30, 4)};
  for (size_t p = 0; p < std::size(pages); ++p) {
    const std::string n = std::to_string(p);
    WriteUncompressed(pages[p], In("white" + n + ".tif"), PHOTOMETRIC_MINISWHITE);
    WriteUncompressed(pages[p], In("black" + n + ".tif"), PHOTOMETRIC_MINISBLACK);
    WritePbm(pages[p], In("page" + n + ".pbm"));
    for (const char* source : {"white", "black"}) {
      const std::string s = source + n;
      Make("tiffcp -c g3:1d " + s + ".tif " + s + "-g3-1d.tif", s + "-g3-1d.tif");
      Make("tiffcp -c g3:2d " + s + ".tif " + s + "-g3-2d.tif", s + "-g3-2d.tif");
      // The fill option pads with zero bits so that end-of-line codes finish on a byte boundary.
      // Seven rows a strip cut the 150-row page into 22 strips, the last with 3 rows.
      Make("tiffcp -c g3:2d:fill -r 7 " + s + ".tif " + s + "-g3-2d-fill.tif", s + "-g3-2d-fill.tif");
      Make("tiffcp -c g3:1d:fill -r 16 " + s + ".tif " + s + "-g3-1d-fill.tif", s + "-g3-1d-fill.tif");
      Make("tiffcp -c g4 " + s + ".tif " + s + "-g4.tif", s + "-g4.tif");
      // Each Group 4 strip starts again from an all-white reference row, so short strips test that
      // reset: 150 rows give 30 strips.
      Make("tiffcp -c g4 -r 5 " + s + ".tif " + s + "-g4-strips.tif", s + "-g4-strips.tif");
      // Stores the bits of each byte in reverse order; a reader that ignores the fill order tag
      // would decode nonsense.
      Make("tiffcp -f lsb2msb -c g4 " + s + ".tif " + s + "-g4-lsb.tif", s + "-g4-lsb.tif");
      Make("tiffcp -f lsb2msb -c g3:2d -r 9 " + s + ".tif " + s + "-g3-2d-lsb.tif", s + "-g3-2d-lsb.tif");
    }
  }
  std::vector<std::string> missing;
  if (std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0) {
    for (const char* n : {"0", "1", "3"}) {
      const std::string pbm = std::string("page") + n + ".pbm";
      for (const char* scheme : {"group3", "group4"}) {
        const std::string out = std::string("pil") + n + "-" + scheme + ".tif";
        // The Python code stands in double quotes for the shell, so its own strings use single
        // quotes.
        Make("/usr/bin/python3 -c \"from PIL import Image; Image.open('" + pbm + "').save('" + out +
                 "', compression='" + scheme + "')\"",
             out);
      }
    }
  } else {
    missing.push_back("Pillow");
  }
  if (Have("convert")) {
    for (const char* n : {"0", "1"}) {
      const std::string pbm = std::string("page") + n + ".pbm";
      Make("convert " + pbm + " -compress Group4 magick" + n + "-g4.tif", std::string("magick") + n + "-g4.tif");
      Make("convert " + pbm + " -compress Fax magick" + n + "-fax.tif", std::string("magick") + n + "-fax.tif");
    }
  } else {
    missing.push_back("ImageMagick");
  }
  if (Have("gs")) {
    std::ofstream ps(In("page.ps"));
    ps << "%!PS\n/Helvetica findfont 14 scalefont setfont\n10 170 moveto (Group 3 and Group 4 fax pages) show\n"
          "newpath 20 20 moveto 180 120 lineto 250 30 lineto closepath fill\n"
          "newpath 200 100 40 0 360 arc 3 setlinewidth stroke\nshowpage\n";
    // Flushes the page to disk before Ghostscript opens it.
    ps.close();
    for (const char* device : {"tiffg3", "tiffg32d", "tiffg4"}) {
      // Ghostscript flags its page as a page of a document, which the strict import refuses as such.
      Make(std::string("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=") + device + " -r72 -g301x200 -sOutputFile=gs-" +
               device + ".tif page.ps",
           std::string("gs-") + device + ".tif", StatusBadFile);
    }
  } else {
    missing.push_back("Ghostscript");
  }
  for (const std::string& program : missing) std::printf("not installed, its files left out: %s\n", program.c_str());

  // Comparison starts only after the encoders have run, so one file's failure does not stop the
  // others from being made or checked.
  for (const Made& file : made) ExpectDrawnAsLibtiffDraws(file.path, file.strictStatus);
}

// Rows that run past the read window: one strip of a noisy page, far larger than the window, whose rows start
// anywhere in a byte.
TEST_F(FaxImport, StripsLargerThanTheReadWindow) {
  // Three hundred dots a row break the page into short runs that compress badly, which keeps the
  // strip large; unpacked, the page is 376 * 400 = 150400 bytes.
  WriteUncompressed(MakePage(3001, 400, 9, 300), In("noisy.tif"), PHOTOMETRIC_MINISWHITE);
  Make("tiffcp -c g4 -r 400 noisy.tif noisy-g4.tif", "noisy-g4.tif");
  Make("tiffcp -c g3:2d -r 400 noisy.tif noisy-g3.tif", "noisy-g3.tif");
  for (const Made& file : made) {
    // Guards the purpose of the test: with a smaller file the comparison could pass without the
    // reader ever refilling its window.
    EXPECT_GT(fs::file_size(file.path), 100000u) << "the strip must take three windows or more";
    ExpectDrawnAsLibtiffDraws(file.path, file.strictStatus);
  }
}

// The raw strips of a file, as libtiff reads them.
std::vector<std::vector<uint8_t>> RawStrips(const std::string& path) {
  std::vector<std::vector<uint8_t>> strips;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return strips;
  for (tstrip_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
    std::vector<uint8_t> raw(static_cast<size_t>(TIFFRawStripSize(tif, s)));
    // Copies the coded bytes without decoding them, so the tests can damage them and wrap them in
    // a new file.
    TIFFReadRawStrip(tif, s, raw.data(), static_cast<tmsize_t>(raw.size()));
    strips.push_back(raw);
  }
  TIFFClose(tif);
  return strips;
}

// Broken or refused fax files end with their status and leave nothing behind; the strict import refuses each
// of them for its compression.
TEST_F(FaxImport, BrokenFilesAreRefused) {
  WriteUncompressed(MakePage(200, 60, 5, 20), In("page.tif"), PHOTOMETRIC_MINISWHITE);
  Make("tiffcp -c g4 -r 20 page.tif page-g4.tif", "page-g4.tif");
  Make("tiffcp -c g3:2d -r 60 page.tif page-g3.tif", "page-g3.tif");
  const std::vector<std::vector<uint8_t>> g4 = RawStrips(In("page-g4.tif"));
  const std::vector<std::vector<uint8_t>> g3 = RawStrips(In("page-g3.tif"));
  // The cases below index these strips directly; 60 rows at 20 a strip make three, and at 60 a
  // strip make one.
  ASSERT_EQ(g4.size(), 3u);
  ASSERT_EQ(g3.size(), 1u);

  struct Case {
    const char* name;
    uint32_t compression;
    std::vector<std::vector<uint8_t>> strips;
    uint32_t optionsTag;  // 0: none
    uint32_t options;
    Status status;
  };
  // The middle strip is cut, so the damage sits between two intact strips.
  std::vector<uint8_t> cut = g4[1];
  cut.resize(cut.size() / 2);
  std::vector<uint8_t> noise(g4[2].size());
  // The seed is part of the case: another one gives other bytes, and those too would have to be
  // invalid Group 4 data.
  std::mt19937 random(4);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
  // An end-of-line code is at least eleven zeros and then a 1, so a search for one in this strip
  // runs to its end without success.
  std::vector<uint8_t> zeros(g3[0].size(), 0);
  // The two unchanged cases show that the built file is sound, so a refusal elsewhere comes from
  // the change made. In the option values, bit 1 (value 2) announces uncompressed mode, and for
  // Group 3 bit 0 (value 1) announces two-dimensional coding; 3 sets both.
  const Case kCases[] = {
      {"the strips as written", 4, g4, 0, 0, StatusOk},
      {"the middle strip cut in half", 4, {g4[0], cut, g4[2]}, 0, 0, StatusBadFile},
      {"the last strip's bytes replaced by noise", 4, {g4[0], g4[1], noise}, 0, 0, StatusBadFile},
      {"an empty strip", 4, {g4[0], {}, g4[2]}, 0, 0, StatusBadFile},
      {"Group 4 in uncompressed mode", 4, g4, TagT6Options, 2, StatusUnsupportedCompression},
      {"two-dimensional Group 3 as written", 3, g3, TagT4Options, 1, StatusOk},
      {"two-dimensional Group 3 read as one-dimensional", 3, g3, TagT4Options, 0, StatusBadFile},
      {"Group 3 in uncompressed mode", 3, g3, TagT4Options, 3, StatusUnsupportedCompression},
      {"Group 3 of nothing but zeros", 3, {zeros}, TagT4Options, 1, StatusBadFile},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TiffBuilder tiff;
    // Size, photometric value and rows per strip must repeat those of page.tif and the tiffcp
    // commands above, because the raw strips carry none of them.
    TiffDirectory& image = tiff.Image({.width = 200,
                                       .length = 60,
                                       .photometric = 0,
                                       .compression = c.compression,
                                       .rowsPerStrip = c.compression == 4 ? 20u : 60u,
                                       .strips = c.strips});
    if (c.optionsTag != 0) image.Set(LongEntry(static_cast<uint16_t>(c.optionsTag), c.options));
    TempFile file(tiff.Build());
    const platform::LiveCounts before = platform::GetLiveCounts();
    EXPECT_EQ(ImportFile(file.path).status, StatusUnsupportedCompression);
    ImportResult result = ImportFile(file.path, PrefExtendedImport);
    EXPECT_EQ(result.status, c.status);
    // Tests the actual status, not the expected one, so a picture imported against expectation is
    // still compared and deleted before the counts are taken.
    if (result.status == StatusOk) {
      const RECT& b = result.picture.bounds;
      uint32_t width = 0, height = 0;
      std::vector<uint8_t> expected;
      ASSERT_TRUE(LibtiffRgb(file.path, width, height, expected));
      EXPECT_EQ(PlayToRgb(result.picture.metafile, b.right, b.bottom), expected);
      DeleteMetaFile(result.picture.metafile);
    }
    const platform::LiveCounts after = platform::GetLiveCounts();
    EXPECT_EQ(after.heapBlocks, before.heapBlocks);
    EXPECT_EQ(after.openFiles, before.openFiles);
  }
}

}  // namespace
}  // namespace mora::test
