// The extended import against libtiff's RGBA reader: every file it admits, from the corpus and from the files
// that real encoders wrote (tests/conformance/make_encoder_files.sh, found through MORA_ENCODER_DIR), draws
// what TIFFReadRGBAImageOriented draws composited over white: bilevel pictures exactly, grey and colour within
// one level per channel. The table of features, compressions and depths is printed, and written as Markdown to
// MORA_CONFORMANCE_TABLE when that is set (scripts/conformance.sh makes docs/conformance.md with it).
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/status.h"
#include "platform/portable/hooks.h"
#include "tests/support/corpus.h"
#include "tests/support/wmf_reader.h"

namespace mora::test {
namespace {

namespace fs = std::filesystem;

// A picture larger than this is left out of the comparison: libtiff's raster alone would take 256 MB.
constexpr uint64_t kLargestComparedPixels = uint64_t{1} << 26;

// The key of the result table, built by Describe. Files that agree in the three strings share a
// row, while bilevel only sets the tolerance of the file at hand.
struct Kind {
  std::string feature;  // what the file shows beyond plain chunky strips of one page
  std::string compression;
  std::string depth;  // bits per sample x samples
  bool bilevel = false;
  // Leaves bilevel out, so it never splits a row. The parts compare as text, which also fixes the
  // order of the printed rows: "16 x 3" comes before "8 x 3".
  bool operator<(const Kind& other) const {
    return std::tie(feature, compression, depth) < std::tie(other.feature, other.compression, other.depth);
  }
};

// Each file raises files and exactly one of the other five counters. libtiffFails also takes
// admitted pictures that are too large to compare.
struct Tally {
  int files = 0, identical = 0, withinOne = 0, differing = 0, refused = 0, libtiffFails = 0;
};

// Where two codes share a name the number is kept, so that 8 and 32946 get separate rows. An
// unlisted code appears as its bare number.
std::string CompressionName(uint16_t c) {
  switch (c) {
    case 1:
      return "none";
    case 2:
      return "MH (2)";
    case 3:
      return "T.4 (3)";
    case 4:
      return "T.6 (4)";
    case 5:
      return "LZW";
    case 6:
    case 7:
      return "JPEG (" + std::to_string(c) + ")";
    case 8:
    case 32946:
      return "Deflate (" + std::to_string(c) + ")";
    case 32773:
      return "PackBits";
    default:
      return std::to_string(c);
  }
}

// The file's kind, read by libtiff from the page the filter imports first.
Kind Describe(const std::string& path) {
  // Returned as it stands when libtiff cannot open the file, which thus still gets a row in the
  // table. Once the file opens, all the fields are replaced at the end.
  Kind kind{"unreadable by libtiff", "?", "?"};
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return kind;
  int pages = 0;
  bool pageFlag = false;
  tdir_t first = 0;
  // TIFFOpen has already read the first directory, so the body runs once before TIFFReadDirectory
  // moves on. Reduced images and masks are passed over and do not count as pages.
  do {
    // Reset for every directory: TIFFGetField leaves its argument alone when the tag is absent,
    // and 0 then makes the directory count as an ordinary page.
    uint32_t subfile = 0;
    uint16_t photometric = 0;
    TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &subfile);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    if ((subfile & (FILETYPE_REDUCEDIMAGE | FILETYPE_MASK)) == 0 && photometric != PHOTOMETRIC_MASK) {
      // The old count is tested, so only the first ordinary page is remembered, while the count
      // goes on to tell whether there are more.
      if (pages++ == 0) {
        first = TIFFCurrentDirectory(tif);
        pageFlag = (subfile & FILETYPE_PAGE) != 0;
      }
    }
  } while (TIFFReadDirectory(tif));
  // The loop leaves the handle at the last directory, so the tags below would describe the wrong
  // page without this. If no ordinary page was found, first is still 0 and the file's first
  // directory is described.
  TIFFSetDirectory(tif, first);

  uint16_t bits = 1, samples = 1, photometric = 0, compression = 1, fillOrder = 1, planar = 1, orientation = 1;
  uint16_t extraCount = 0, *extra = nullptr, sampleFormat = 1, predictor = 1;
  float xRes = 0, yRes = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  // Photometric has no default in libtiff, so a file without the tag keeps the 0 set above, which
  // is MinIsWhite.
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fillOrder);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
  // The array belongs to libtiff and goes with the handle; only the count is used.
  TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
  const bool hasXRes = TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xRes) != 0;
  const bool hasYRes = TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yRes) != 0;

  std::vector<std::string> features;
  if (TIFFIsTiled(tif)) features.push_back("tiles");
  if (planar == PLANARCONFIG_SEPARATE) features.push_back("planes");
  if (pages > 1) features.push_back("pages");
  if (pageFlag) features.push_back("page flag");
  if (fillOrder == FILLORDER_LSB2MSB) features.push_back("FillOrder 2");
  if (photometric == PHOTOMETRIC_MINISBLACK && (compression == 2 || compression == 3 || compression == 4)) {
    features.push_back("fax BlackIsZero");
  }
  if (photometric == PHOTOMETRIC_PALETTE) features.push_back("palette");
  if (photometric == PHOTOMETRIC_SEPARATED) features.push_back("CMYK");
  if (photometric == PHOTOMETRIC_YCBCR) features.push_back("YCbCr");
  if (photometric == PHOTOMETRIC_CIELAB) features.push_back("CIELab");
  if (extraCount > 0) features.push_back("alpha");
  if (orientation != ORIENTATION_TOPLEFT) features.push_back("orientation " + std::to_string(orientation));
  // The predictor counts as a feature only for LZW and the two Deflate codes, the compressions it
  // is used with here.
  const bool predicted = compression == 5 || compression == 8 || compression == 32946;
  if (predicted && predictor != 1) features.push_back("predictor " + std::to_string(predictor));
  if (sampleFormat == SAMPLEFORMAT_IEEEFP) features.push_back("floating point");
  // Both tags must be present; a single one gives nothing to compare.
  if (hasXRes && hasYRes && xRes != yRes) features.push_back("resolution x != y");
  // Drops the placeholder before the names are joined, giving for example "tiles, planes, alpha".
  // A file with no feature is then filed under "strips".
  kind.feature.clear();
  for (const std::string& f : features) kind.feature += (kind.feature.empty() ? "" : ", ") + f;
  if (kind.feature.empty()) kind.feature = "strips";
  kind.compression = CompressionName(compression);
  kind.depth = std::to_string(bits) + (samples > 1 ? " x " + std::to_string(samples) : "");
  // A palette picture of one bit is not bilevel here, as its two entries may be any colours; it
  // gets the tolerance of a colour picture.
  kind.bilevel = bits == 1 && samples == 1 && photometric != PHOTOMETRIC_PALETTE;
  TIFFClose(tif);
  return kind;
}

// The files compared: the corpus catalog's, then every TIFF file below MORA_ENCODER_DIR.
std::vector<std::string> FilesToCompare() {
  std::vector<std::string> files;
  const std::string corpus = CorpusDir();
  // Without a catalog this adds nothing, and the encoder files alone are compared.
  for (const CatalogRow& row : ReadCatalog(corpus)) files.push_back(corpus + "/" + row.file);
  std::string encoded;
  // A variable that is set but empty is treated like one that is not set.
  if (const char* given = std::getenv("MORA_ENCODER_DIR"); given != nullptr && *given != '\0') {
    encoded = given;
  } else {
#if defined(MORA_ENCODER_SCRIPT) && defined(MORA_ENCODER_FOLDER)
    // Written afresh for each run, with whatever encoders this machine has.
    encoded = MORA_ENCODER_FOLDER;
    // The quotes keep a path with spaces in one argument. Only standard output is discarded, so
    // the script's error messages stay visible.
    const std::string command = std::string("'") + MORA_ENCODER_SCRIPT + "' '" + encoded + "' >/dev/null";
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. After a
    // failed script, the files it did write are still compared.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
#endif
  }
  if (!encoded.empty() && fs::is_directory(encoded)) {
    std::vector<std::string> made;
    for (const auto& entry : fs::recursive_directory_iterator(encoded)) {
      if (entry.is_regular_file() && (entry.path().extension() == ".tif" || entry.path().extension() == ".tiff")) {
        made.push_back(entry.path().string());
      }
    }
    // Directory iteration has no fixed order; sorting keeps the order of notes and failures the
    // same from run to run.
    std::sort(made.begin(), made.end());
    files.insert(files.end(), made.begin(), made.end());
  }
  return files;
}

// Replaces the file at path. The rows follow the map's order, and their cells must stay in step
// with the column headings in the text below. The section on libtiff's failures is left out when
// there are no notes.
void WriteMarkdown(const std::map<Kind, Tally>& table, const std::vector<std::string>& libtiffNotes,
                   const std::string& path) {
  std::ofstream out(path);
  out << "# How the extended import draws what real producers write\n\n"
         "Made by `scripts/conformance.sh` from the files of the shared corpus and the files that\n"
         "`tests/conformance/make_encoder_files.sh` writes with ImageMagick, netpbm, Pillow, libtiff's `tiffcp` and\n"
         "Ghostscript. Every file the extended import admits is drawn from its metafile and compared with libtiff's\n"
         "`TIFFReadRGBAImageOriented` composited over white: *identical*, *within 1* (no channel more than one "
         "level\n"
         "apart) or *differing*. *Refused* files are those the extended import does not admit (yet); *libtiff "
         "fails*\n"
         "counts admitted files that libtiff's RGBA reader cannot draw, named below.\n\n"
         "| feature | compression | depth | files | identical | within 1 | differing | refused | libtiff fails |\n"
         "|---|---|---|---:|---:|---:|---:|---:|---:|\n";
  for (const auto& [kind, t] : table) {
    out << "| " << kind.feature << " | " << kind.compression << " | " << kind.depth << " | " << t.files << " | "
        << t.identical << " | " << t.withinOne << " | " << t.differing << " | " << t.refused << " | "
        << t.libtiffFails << " |\n";
  }
  if (!libtiffNotes.empty()) {
    out << "\nAdmitted files that libtiff's RGBA reader cannot draw:\n\n";
    for (const std::string& note : libtiffNotes) out << "- " << note << "\n";
  }
}

// The bounds libtiff's picture takes in the extended import: its own size, or with a resolution that is not
// square, the coarser axis stretched to the finer resolution (rounded).
bool StretchedAsItsResolutionSays(const std::string& path, uint32_t width, uint32_t height,
                                  const ExpectedPicture& expected) {
  // Equal sizes pass at once, without a look at the resolution.
  if (width == expected.width && height == expected.height) return true;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return false;
  float x = 0, y = 0;
  uint16_t unit = RESUNIT_INCH;
  const bool known = TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) && TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y);
  TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
  TIFFClose(tif);
  // The sizes differ at this point, so without two positive resolutions nothing can explain the
  // difference.
  if (!known || x <= 0 || y <= 0) return false;
  // Brings both axes to whole dots per inch: 100 per centimetre becomes 254, and 204.9 per inch
  // becomes 204. The proportion below is taken from these whole numbers.
  const double scale = unit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
  const double xDpi = std::floor(x * scale), yDpi = std::floor(y * scale);
  // Only the axis with the lower resolution grows. For 1728 x 1000 pixels at 204 x 98 dpi the
  // width stays 1728 and the height becomes 1000 * 204 / 98, about 2081.6.
  const double wantWidth = xDpi < yDpi ? expected.width * yDpi / xDpi : expected.width;
  const double wantHeight = xDpi > yDpi ? expected.height * xDpi / yDpi : expected.height;
  // One pixel of slack absorbs the rounding: in that example heights 2081 and 2082 pass, while
  // 2083 does not.
  return std::abs(wantWidth - width) <= 1 && std::abs(wantHeight - height) <= 1;
}

// The largest channel difference between the drawn picture and libtiff's. A picture stretched to square units
// is held against the source pixel that its position maps to or the two beside it on each side along each axis:
// each band is stretched on its own, from its bottom row, so a row may come from a neighbour of the one the
// whole picture's proportion gives. first receives the first pixel's byte index that is not identical.
int LargestDifference(const std::vector<uint8_t>& drawn, uint32_t width, uint32_t height,
                      const ExpectedPicture& expected, size_t& first) {
  // 256 is more than two bytes can differ by, so buffers of the wrong size exceed every tolerance.
  // It also keeps the indexing below within drawn.
  if (drawn.size() != size_t{width} * height * 3) return 256;
  const bool stretched = width != expected.width || height != expected.height;
  int largest = 0;
  for (uint32_t y = 0; y < height; ++y) {
    // Scales the row back to libtiff's picture, rounding down: row 5 of 204 maps to 5 * 98 / 204 =
    // 2 of 98. For equal sizes this is y itself. The 64-bit product cannot overflow for real
    // picture sizes.
    const int64_t sourceY = int64_t{y} * expected.height / height;
    for (uint32_t x = 0; x < width; ++x) {
      const int64_t sourceX = int64_t{x} * expected.width / width;
      const uint8_t* pixel = &drawn[(size_t{y} * width + x) * 3];
      int best = 256;
      // A stretched picture gets a window of 5 x 5 source pixels, any one of which may match;
      // otherwise only the pixel at the same position counts.
      const int reach = stretched ? 2 : 0;
      for (int64_t dy = -reach; dy <= reach; ++dy) {
        for (int64_t dx = -reach; dx <= reach; ++dx) {
          const int64_t sy = sourceY + dy, sx = sourceX + dx;
          // Cuts the window at the picture's edges. The centre always lies inside, so at least one
          // candidate is left and best falls below 256.
          if (sy < 0 || sx < 0 || sy >= int64_t{expected.height} || sx >= int64_t{expected.width}) continue;
          const uint8_t* want = &expected.rgb[(size_t(sy) * expected.width + size_t(sx)) * 3];
          int difference = 0;
          // A candidate is as far off as its worst channel: (10, 20, 30) against (10, 22, 29)
          // gives 2. All three channels must come from the same source pixel, so a match cannot be
          // pieced together from several neighbours.
          for (int c = 0; c < 3; ++c) difference = std::max(difference, std::abs(int(pixel[c]) - int(want[c])));
          best = std::min(best, difference);
        }
      }
      // first equal to drawn.size() means that nothing has been found yet, so the caller must pass
      // it in with that value. A difference within the tolerance is recorded too.
      if (best != 0 && first == drawn.size()) first = (size_t{y} * width + x) * 3;
      largest = std::max(largest, best);
    }
  }
  return largest;
}

TEST(ExtendedConformance, AdmittedFilesDrawAsLibtiffDraws) {
  std::vector<std::string> files = FilesToCompare();
  if (files.empty()) GTEST_SKIP() << "no corpus catalog and no encoder files";

  std::map<Kind, Tally> table;
  std::vector<std::string> failures, libtiffNotes;
  for (const std::string& path : files) {
    Kind kind = Describe(path);
    Tally& tally = table[kind];
    ++tally.files;
    platform::LiveCounts before = platform::GetLiveCounts();
    ImportResult result = ImportFile(path, PrefExtendedImport);
    if (result.status != StatusOk) {
      // A refusal is not a failure in this test; it shows only in the table.
      ++tally.refused;
    } else {
      const RECT& b = result.picture.bounds;
      ExpectedPicture expected;
      // The product is taken in 64 bits, since two 32-bit sides could wrap to a small number.
      // 10000 x 6000 is compared, but 10000 x 7000 exceeds the limit of 67108864 and takes the
      // error path below.
      if (uint64_t{uint32_t(b.right)} * uint32_t(b.bottom) <= kLargestComparedPixels) {
        expected = RgbaPictureFromLibtiff(path);
      } else {
        expected.error = "too large to compare";
      }
      // An admitted file without a reference picture is listed in the notes and does not fail the
      // test.
      if (!expected.error.empty()) {
        ++tally.libtiffFails;
        libtiffNotes.push_back("`" + fs::path(path).filename().string() + "`: " + expected.error);
      } else if (!StretchedAsItsResolutionSays(path, uint32_t(b.right), uint32_t(b.bottom), expected)) {
        ++tally.differing;
        failures.push_back(path + ": bounds " + std::to_string(b.right) + " x " + std::to_string(b.bottom) +
                           ", libtiff " + std::to_string(expected.width) + " x " + std::to_string(expected.height));
      } else {
        std::vector<uint8_t> drawn = PlayToRgb(result.picture.metafile, b.right, b.bottom);
        // The starting value by which LargestDifference recognises that no difference has been
        // recorded.
        size_t first = drawn.size();
        const int largest = LargestDifference(drawn, uint32_t(b.right), uint32_t(b.bottom), expected, first);
        // With 0 allowed, a bilevel picture can never be counted as within one: a largest
        // difference of 1 passes for grey but counts as differing for bilevel.
        const int allowed = kind.bilevel ? 0 : 1;
        if (largest == 0) {
          ++tally.identical;
        } else if (largest <= allowed) {
          ++tally.withinOne;
        } else {
          ++tally.differing;
          // The pixel named is the first that is not identical, which need not be the one with the
          // largest difference.
          failures.push_back(path + " (" + kind.feature + ", " + kind.compression + ", " + kind.depth +
                             "): differs by up to " + std::to_string(largest) + " from pixel " +
                             std::to_string(first / 3) + " (row " + std::to_string(first / 3 / uint32_t(b.right)) +
                             ")");
        }
      }
      // Must come before the counts are taken again, or every admitted file would be reported for
      // its own metafile.
      DeleteMetaFile(result.picture.metafile);
    }
    platform::LiveCounts after = platform::GetLiveCounts();
    if (after.heapBlocks != before.heapBlocks || after.openFiles != before.openFiles ||
        after.gdiObjects != before.gdiObjects || after.deviceContexts != before.deviceContexts) {
      failures.push_back(path + ": resources left behind");
    }
  }

  std::printf("%-44s %-12s %-8s %6s %9s %8s %9s %7s %7s\n", "feature", "compression", "depth", "files", "identical",
              "within1", "differing", "refused", "libtiff");
  for (const auto& [kind, t] : table) {
    std::printf("%-44s %-12s %-8s %6d %9d %8d %9d %7d %7d\n", kind.feature.c_str(), kind.compression.c_str(),
                kind.depth.c_str(), t.files, t.identical, t.withinOne, t.differing, t.refused, t.libtiffFails);
  }
  for (const std::string& note : libtiffNotes) std::printf("libtiff cannot draw %s\n", note.c_str());
  const char* markdown = std::getenv("MORA_CONFORMANCE_TABLE");
  // The table is printed and written before any failure is raised, so a failing run still leaves
  // its full results.
  if (markdown != nullptr && *markdown != '\0') WriteMarkdown(table, libtiffNotes, markdown);
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
}

}  // namespace
}  // namespace mora::test
