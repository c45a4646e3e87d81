// The extended import against libtiff's RGBA reader: every file it admits, from the corpus and from the files
// that real encoders wrote (tests/conformance/make_encoder_files.sh, found through MORA_ENCODER_DIR), draws
// what TIFFReadRGBAImageOriented draws composited over white: bilevel pictures exactly, grey and colour within
// one level per channel. Three kinds of file take another reference, each named in the table's notes:
// - Orientation 5 to 8: libtiff's RGBA reader flips but never transposes, so its stored-order picture is turned
//   upright here;
// - a picture wider or taller than a metafile's 32767 units is drawn reduced by a whole factor: it is held
//   against the area average of libtiff's picture over blocks of that factor (within one level, as averaging
//   rounds);
// - a layout that libtiff's RGBA reader draws wrongly (16-bit grey in clipped tiles) or against the rules of its
//   other readers (grey with alpha in one plane, WhiteIsZero grey with extra samples in separate planes) is
//   held against libtiff's reading of the same samples rewritten by tiffcp in a layout it draws right; 16-bit
//   CMYK, which it does not draw, against its reading of the picture reduced to 8 bits by ImageMagick.
// The table of features, compressions and depths is printed, with the refused files grouped by their reason
// (and counted apart where libtiff's RGBA reader draws them), and written as Markdown to MORA_CONFORMANCE_TABLE
// when that is set (scripts/conformance.sh makes docs/conformance.md with it).
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/status.h"
#include "host/filter_api.h"
#include "platform/portable/hooks.h"
#include "tests/support/converter_reference.h"
#include "tests/support/corpus.h"
#include "tests/support/wmf_reader.h"

namespace mora::test {
namespace {

namespace fs = std::filesystem;

// A picture larger than this is left out of the comparison: libtiff's raster alone would take 256 MB.
constexpr uint64_t kLargestComparedPixels = uint64_t{1} << 26;
// A metafile's coordinates are signed 16-bit: a larger picture is reduced to fit.
constexpr uint32_t kMetafileCoordinateMax = 32767;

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

// What the reference depends on, beyond the kind.
struct Layout {
  tdir_t directory = 0;  // the first page's
  uint16_t photometric = 0, planar = 1, bits = 1, samples = 1, orientation = 1, extraCount = 0, firstExtra = 0;
  uint32_t width = 0, height = 0, tileWidth = 0;  // tileWidth 0: strips
};

struct Tally {
  int files = 0, identical = 0, withinOne = 0, differing = 0, refused = 0, libtiffFails = 0;
  int refusedLibtiffDraws = 0;  // refused files that libtiff's RGBA reader draws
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
Kind Describe(const std::string& path, Layout& layout) {
  Kind kind{"unreadable by libtiff", "?", "?"};
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return kind;
  int pages = 0;
  bool pageFlag = false;
  tdir_t first = 0;
  do {
    uint32_t subfile = 0;
    uint16_t photometric = 0;
    TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &subfile);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    if ((subfile & (FILETYPE_REDUCEDIMAGE | FILETYPE_MASK)) == 0 && photometric != PHOTOMETRIC_MASK) {
      if (pages++ == 0) {
        first = TIFFCurrentDirectory(tif);
        pageFlag = (subfile & FILETYPE_PAGE) != 0;
      }
    }
  } while (TIFFReadDirectory(tif));
  TIFFSetDirectory(tif, first);

  uint16_t bits = 1, samples = 1, photometric = 0, compression = 1, fillOrder = 1, planar = 1, orientation = 1;
  uint16_t extraCount = 0, *extra = nullptr, sampleFormat = 1, predictor = 1;
  float xRes = 0, yRes = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fillOrder);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
  TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
  uint32_t width = 0, height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  uint32_t tileWidth = 0;
  if (TIFFIsTiled(tif)) TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
  layout.directory = first;
  layout.photometric = photometric;
  layout.planar = planar;
  layout.bits = bits;
  layout.samples = samples;
  layout.orientation = orientation;
  layout.extraCount = extraCount;
  layout.firstExtra = extraCount > 0 ? extra[0] : 0;
  layout.width = width;
  layout.height = height;
  layout.tileWidth = tileWidth;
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
  const bool predicted = compression == 5 || compression == 8 || compression == 32946;
  if (predicted && predictor != 1) features.push_back("predictor " + std::to_string(predictor));
  if (sampleFormat == SAMPLEFORMAT_IEEEFP) features.push_back("floating point");
  if (hasXRes && hasYRes && xRes != yRes) features.push_back("resolution x != y");
  if (width > kMetafileCoordinateMax || height > kMetafileCoordinateMax) features.push_back("larger than 32767");
  kind.feature.clear();
  for (const std::string& f : features) kind.feature += (kind.feature.empty() ? "" : ", ") + f;
  if (kind.feature.empty()) kind.feature = "strips";
  kind.compression = CompressionName(compression);
  kind.depth = std::to_string(bits) + (samples > 1 ? " x " + std::to_string(samples) : "");
  kind.bilevel = bits == 1 && samples == 1 && photometric != PHOTOMETRIC_PALETTE;
  TIFFClose(tif);
  return kind;
}

struct FileToCompare {
  std::string path;
  std::string shown;  // below the corpus folder, or "encoded/" and below the encoder files' folder
};

// The files compared: the corpus catalog's, then every TIFF file below MORA_ENCODER_DIR.
std::vector<FileToCompare> FilesToCompare() {
  std::vector<FileToCompare> files;
  const std::string corpus = CorpusDir();
  for (const CatalogRow& row : ReadCatalog(corpus)) files.push_back({corpus + "/" + row.file, row.file});
  std::string encoded;
  if (const char* given = std::getenv("MORA_ENCODER_DIR"); given != nullptr && *given != '\0') {
    encoded = given;
  } else {
#if defined(MORA_ENCODER_SCRIPT) && defined(MORA_ENCODER_FOLDER)
    // Written afresh for each run, with whatever encoders this machine has.
    encoded = MORA_ENCODER_FOLDER;
    const std::string command = std::string("'") + MORA_ENCODER_SCRIPT + "' '" + encoded + "' >/dev/null";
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
    std::sort(made.begin(), made.end());
    for (const std::string& path : made) {
      files.push_back({path, "encoded/" + fs::relative(path, encoded).string()});
    }
  }
  return files;
}

// Whether libtiff's RGBA reader can be asked for a refused file's picture: its raster, and the samples that its
// strips decode into, within a few hundred megabytes (a refused file may declare pictures or samples of any
// size).
bool SmallEnoughForLibtiff(const Layout& layout) {
  const uint64_t pixels = uint64_t{layout.width} * layout.height;
  return pixels <= kLargestComparedPixels && layout.samples <= 64 && layout.bits <= 64 &&
         pixels * layout.samples * layout.bits / 8 <= (uint64_t{1} << 28);
}

struct Refusal {
  std::string file, message;
  bool libtiffDraws = false;
};

// What the comparison found, for the printed table and the Markdown one.
struct Findings {
  std::map<Kind, Tally> table;
  std::map<std::string, std::vector<Refusal>> refusals;  // by the reason's name
  std::vector<std::string> libtiffFails;                 // admitted files without a reference, and why
  std::vector<std::string> otherReference;               // files held against another of libtiff's readers
  std::vector<std::string> differing;
};

void WriteMarkdown(const Findings& found, const std::string& path) {
  std::ofstream out(path);
  out << "# How the extended import draws what real producers write\n\n"
         "Made by `scripts/conformance.sh` from the files of the shared corpus and the files that\n"
         "`tests/conformance/make_encoder_files.sh` writes with ImageMagick, netpbm, Pillow, libtiff's `tiffcp` and\n"
         "Ghostscript (named `encoded/...` below). Every file the extended import admits is drawn from its metafile\n"
         "and compared with libtiff's `TIFFReadRGBAImageOriented` composited over white: *identical*, *within 1* "
         "(no\n"
         "channel more than one level apart) or *differing*. *Refused* files are those the extended import does not\n"
         "admit, listed below by reason; *libtiff fails* counts admitted files that libtiff's RGBA reader cannot\n"
         "draw, named below.\n\n"
         "Orientation 5 to 8 is held against libtiff's picture of the stored samples turned upright (its RGBA "
         "reader\n"
         "flips but does not transpose). A picture larger than 32767 pixels is drawn reduced by a whole factor and\n"
         "is held against the average of libtiff's picture over blocks of that factor, within one level.\n\n"
         "| feature | compression | depth | files | identical | within 1 | differing | refused | refused, libtiff "
         "draws | libtiff fails |\n"
         "|---|---|---|---:|---:|---:|---:|---:|---:|---:|\n";
  Tally total;
  for (const auto& [kind, t] : found.table) {
    out << "| " << kind.feature << " | " << kind.compression << " | " << kind.depth << " | " << t.files << " | "
        << t.identical << " | " << t.withinOne << " | " << t.differing << " | " << t.refused << " | "
        << t.refusedLibtiffDraws << " | " << t.libtiffFails << " |\n";
    total.files += t.files;
    total.identical += t.identical;
    total.withinOne += t.withinOne;
    total.differing += t.differing;
    total.refused += t.refused;
    total.refusedLibtiffDraws += t.refusedLibtiffDraws;
    total.libtiffFails += t.libtiffFails;
  }
  out << "| **all** | | | " << total.files << " | " << total.identical << " | " << total.withinOne << " | "
      << total.differing << " | " << total.refused << " | " << total.refusedLibtiffDraws << " | "
      << total.libtiffFails << " |\n";
  if (!found.differing.empty()) {
    out << "\n## Differing from libtiff\n\n";
    for (const std::string& d : found.differing) out << "- " << d << "\n";
  }
  if (!found.otherReference.empty()) {
    out << "\n## Where libtiff's RGBA reader is wrong\n\n"
           "libtiff's RGBA reader draws these layouts wrongly, against the rules its other readers follow, or not "
           "at\n"
           "all; each file is held against libtiff's reading of the same samples rewritten by `tiffcp` in a layout "
           "it\n"
           "draws right, or of the same picture reduced to 8 bits by ImageMagick (`convert -depth 8`).\n\n";
    for (const std::string& note : found.otherReference) out << "- " << note << "\n";
  }
  if (!found.libtiffFails.empty()) {
    out << "\n## Admitted files that libtiff's RGBA reader cannot draw\n\n";
    for (const std::string& note : found.libtiffFails) out << "- " << note << "\n";
  }
  if (!found.refusals.empty()) {
    out << "\n## Refused, by reason\n\nEach reason with the message of its first file, then every file it refused; "
           "in bold\nthe files that libtiff's RGBA reader draws.\n";
    for (const auto& [name, files] : found.refusals) {
      out << "\n- `" << name << "` (" << files.size() << "): " << files.front().message << "\n  ";
      for (size_t i = 0; i < files.size(); ++i) {
        const char* bold = files[i].libtiffDraws ? "**" : "";
        out << (i == 0 ? "" : ", ") << bold << "`" << files[i].file << "`" << bold;
      }
      out << "\n";
    }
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

// Where libtiff's RGBA reader draws a layout wrongly or against its own rules elsewhere, the tiffcp options
// that lay the same samples out so that it draws them right, and why; empty options elsewhere.
struct OtherReading {
  std::string tiffcpOptions, why;
  std::string magickOptions;  // where tiffcp cannot lay the samples out: ImageMagick's convert
};
OtherReading LibtiffMisdraws(const Layout& layout) {
  OtherReading other;
  const bool grey = layout.photometric <= PHOTOMETRIC_MINISBLACK;
  const bool alpha = layout.extraCount > 0 && layout.firstExtra != EXTRASAMPLE_UNSPECIFIED;
  auto add = [&other](const char* options, const char* why) {
    other.tiffcpOptions += std::string(other.tiffcpOptions.empty() ? "" : " ") + options;
    other.why += std::string(other.why.empty() ? "" : "; ") + why;
  };
  // Its 16-bit grey tile writer steps over the rest of a clipped tile's row in samples, not bytes, so every row
  // of the right-hand tiles after the first starts in the wrong place.
  if (grey && layout.bits == 16 && layout.planar == PLANARCONFIG_CONTIG && layout.tileWidth != 0 &&
      layout.width % layout.tileWidth != 0) {
    add("-s",
        "libtiff's 16-bit grey tile reader misplaces the rows of clipped tiles: held against its reading of "
        "the samples in strips");
  }
  // Its contiguous grey reader neither premultiplies unassociated alpha nor composites 16-bit alpha or alpha
  // among more than two samples, as its separate-plane reader and its colour readers do.
  if (grey && alpha && layout.planar == PLANARCONFIG_CONTIG &&
      (layout.firstExtra == EXTRASAMPLE_UNASSALPHA || layout.bits == 16 || layout.samples > 2)) {
    add("-p separate",
        "libtiff's contiguous grey reader does not composite this alpha as its other readers do: "
        "held against its reading of the samples in separate planes");
  }
  // Its separate-plane reader draws WhiteIsZero as BlackIsZero.
  if (layout.photometric == PHOTOMETRIC_MINISWHITE && layout.planar == PLANARCONFIG_SEPARATE && layout.samples > 1) {
    add("-p contig",
        "libtiff's separate-plane reader draws WhiteIsZero as BlackIsZero: held against its reading "
        "of the samples in one plane");
  }
  // It does not draw 16-bit CMYK at all ("Sorry, can not handle image"): the same picture with its samples
  // reduced to 8 bits, (v + 128) / 257 as it reduces 16-bit colour, by ImageMagick.
  if (layout.photometric == PHOTOMETRIC_SEPARATED && layout.bits == 16 && other.tiffcpOptions.empty()) {
    other.magickOptions = "-depth 8";
    other.why =
        "libtiff's RGBA reader does not draw 16-bit CMYK: held against its reading of the picture reduced "
        "to 8 bits by ImageMagick";
  }
  return other;
}

// What libtiff's RGBA reader says when it cannot draw the directory: ": " and its first error, or nothing.
std::string LibtiffSays(const std::string& path, tdir_t directory) {
  static std::string said;
  said.clear();
  TIFFErrorHandler previous = TIFFSetErrorHandler([](const char* module, const char* format, va_list arguments) {
    if (!said.empty()) return;
    char text[300];
    std::vsnprintf(text, sizeof text, format, arguments);
    // libtiff names the file as the module of its file-level errors: that adds nothing here.
    const bool named = module != nullptr && std::strchr(module, '/') == nullptr;
    said = (named ? std::string(module) + ": " : std::string()) + text;
  });
  if (TIFF* tif = TIFFOpen(path.c_str(), "r"); tif != nullptr) {
    uint32_t width = 0, height = 0;
    if (TIFFSetDirectory(tif, directory) && TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) &&
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) && uint64_t{width} * height <= kLargestComparedPixels) {
      std::vector<uint32_t> raster(size_t{width} * height);
      TIFFReadRGBAImageOriented(tif, width, height, raster.data(), ORIENTATION_TOPLEFT, 1);
    }
    TIFFClose(tif);
  }
  TIFFSetErrorHandler(previous);
  return said.empty() ? "" : " (\"" + said + "\")";
}

// libtiff's picture of the first page, upright.
ExpectedPicture Reference(const std::string& path, const Layout& layout) {
  if (layout.orientation < ORIENTATION_LEFTTOP) return RgbaPictureFromLibtiff(path);
  const Picture upright = Upright(ReadRgbaOverWhite(path, layout.orientation, layout.directory), layout.orientation);
  ExpectedPicture expected;
  if (upright.pixels.empty()) {
    expected.error = "libtiff's RGBA reader reports an error in its data";
    return expected;
  }
  expected.width = upright.width;
  expected.height = upright.length;
  expected.rgb.reserve(upright.pixels.size() * 3);
  for (const Rgb& pixel : upright.pixels) {
    for (int c : pixel) expected.rgb.push_back(static_cast<uint8_t>(c));
  }
  return expected;
}

// The whole factor by which a picture beyond a metafile's coordinates was reduced to the drawn size (each side
// divided and rounded up or down); 1 for a picture within them, 0 when no factor gives the drawn size.
uint32_t ReductionFactor(const ExpectedPicture& expected, uint32_t width, uint32_t height) {
  if (expected.width <= kMetafileCoordinateMax && expected.height <= kMetafileCoordinateMax) return 1;
  if (width == 0 || height == 0) return 0;
  const uint32_t k = std::max(expected.width / width, expected.height / height);
  for (uint32_t factor : {k, k + 1}) {
    if (factor < 2) continue;
    auto fits = [factor](uint32_t whole, uint32_t drawn) {
      return whole / factor == drawn || (whole + factor - 1) / factor == drawn;
    };
    if (fits(expected.width, width) && fits(expected.height, height)) return factor;
  }
  return 0;
}

// libtiff's picture averaged over blocks of factor x factor pixels (fewer at the right and bottom edges),
// rounded to the nearest level, in the drawn size.
ExpectedPicture BlockAverage(const ExpectedPicture& whole, uint32_t factor, uint32_t width, uint32_t height) {
  ExpectedPicture reduced;
  reduced.width = width;
  reduced.height = height;
  reduced.rgb.assign(size_t{width} * height * 3, 0);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint64_t sum[3] = {0, 0, 0};
      uint64_t count = 0;
      for (uint64_t sy = uint64_t{y} * factor; sy < std::min<uint64_t>(uint64_t{y + 1} * factor, whole.height);
           ++sy) {
        for (uint64_t sx = uint64_t{x} * factor; sx < std::min<uint64_t>(uint64_t{x + 1} * factor, whole.width);
             ++sx) {
          const uint8_t* pixel = &whole.rgb[(sy * whole.width + sx) * 3];
          for (int c = 0; c < 3; ++c) sum[c] += pixel[c];
          ++count;
        }
      }
      for (int c = 0; c < 3 && count > 0; ++c) {
        reduced.rgb[(size_t{y} * width + x) * 3 + size_t(c)] = static_cast<uint8_t>((sum[c] + count / 2) / count);
      }
    }
  }
  return reduced;
}

// The file rewritten uncompressed by tiffcp, or by ImageMagick's convert, with the given options; removed with
// the object.
struct RewrittenCopy {
  std::string path;
  bool made = false;
  RewrittenCopy(const std::string& source, const OtherReading& how, size_t serial) {
    path = (fs::temp_directory_path() / ("mora-conformance-" + std::to_string(serial) + ".tif")).string();
    const std::string command =
        how.tiffcpOptions.empty()
            ? "convert '" + source + "' " + how.magickOptions + " -compress none '" + path + "' >/dev/null 2>&1"
            : "tiffcp -c none " + how.tiffcpOptions + " '" + source + "' '" + path + "' >/dev/null 2>&1";
    made = std::system(command.c_str()) == 0;
  }
  ~RewrittenCopy() { fs::remove(path); }
  RewrittenCopy(const RewrittenCopy&) = delete;
  RewrittenCopy& operator=(const RewrittenCopy&) = delete;
};

// Compares one admitted file's picture with its reference and counts it.
void CompareAdmitted(const FileToCompare& file, const Kind& kind, const Layout& layout, const HostPictInfo& picture,
                     Tally& tally, Findings& found) {
  const RECT& b = picture.bounds;
  const auto width = uint32_t(b.right), height = uint32_t(b.bottom);
  const std::string what =
      "`" + file.shown + "` (" + kind.feature + ", " + kind.compression + ", " + kind.depth + ")";
  auto noReference = [&](const std::string& why) {
    ++tally.libtiffFails;
    found.libtiffFails.push_back("`" + file.shown + "`: " + why);
  };
  auto differs = [&](const std::string& how) {
    ++tally.differing;
    found.differing.push_back(what + ": " + how);
  };
  if (uint64_t{width} * height > kLargestComparedPixels) return noReference("too large to compare");
  std::string referencePath = file.path;
  std::unique_ptr<RewrittenCopy> copy;
  if (const OtherReading other = LibtiffMisdraws(layout); !other.why.empty()) {
    copy = std::make_unique<RewrittenCopy>(file.path, other, found.otherReference.size());
    if (!copy->made) return noReference("it cannot be rewritten for another reading: " + other.why);
    referencePath = copy->path;
    found.otherReference.push_back(what + ": " + other.why);
  }
  ExpectedPicture expected = Reference(referencePath, layout);
  if (!expected.error.empty()) return noReference(expected.error + LibtiffSays(referencePath, layout.directory));
  const uint32_t factor = ReductionFactor(expected, width, height);
  const std::string bounds = "bounds " + std::to_string(width) + " x " + std::to_string(height) + ", libtiff " +
                             std::to_string(expected.width) + " x " + std::to_string(expected.height);
  if (factor == 0) return differs(bounds + ", no whole reduction");
  if (factor > 1) {
    expected = BlockAverage(expected, factor, width, height);
  } else if (!StretchedAsItsResolutionSays(file.path, width, height, expected)) {
    return differs(bounds);
  }
  std::vector<uint8_t> drawn = PlayToRgb(picture.metafile, b.right, b.bottom);
  size_t first = drawn.size();
  const int largest = LargestDifference(drawn, width, height, expected, first);
  // Averaging rounds: a reduced bilevel picture is grey, within one level of the exact average.
  const int allowed = kind.bilevel && factor == 1 ? 0 : 1;
  if (largest == 0) {
    ++tally.identical;
  } else if (largest <= allowed) {
    ++tally.withinOne;
  } else {
    differs("up to " + std::to_string(largest) + " levels apart from pixel " + std::to_string(first / 3) + " (row " +
            std::to_string(first / 3 / std::max(width, 1u)) + ")" +
            (factor > 1 ? ", reduced by " + std::to_string(factor) : ""));
  }
}

TEST(ExtendedConformance, AdmittedFilesDrawAsLibtiffDraws) {
  const std::vector<FileToCompare> files = FilesToCompare();
  if (files.empty()) GTEST_SKIP() << "no corpus catalog and no encoder files";

  Findings found;
  std::vector<std::string> leaks;
  for (const FileToCompare& file : files) {
    Layout layout;
    const Kind kind = Describe(file.path, layout);
    Tally& tally = found.table[kind];
    ++tally.files;
    const platform::LiveCounts before = platform::GetLiveCounts();
    ImportResult result = ImportFile(file.path, PrefExtendedImport);
    if (result.status != StatusOk) {
      ++tally.refused;
      MoraReason reason{};
      MoraLastReason(&reason);
      const bool libtiffDraws = SmallEnoughForLibtiff(layout) && RgbaPictureFromLibtiff(file.path).error.empty();
      if (libtiffDraws) ++tally.refusedLibtiffDraws;
      found.refusals[reason.refusal.name].push_back({file.shown, reason.refusal.message, libtiffDraws});
    } else {
      CompareAdmitted(file, kind, layout, result.picture, tally, found);
      DeleteMetaFile(result.picture.metafile);
    }
    const platform::LiveCounts after = platform::GetLiveCounts();
    if (after.heapBlocks != before.heapBlocks || after.openFiles != before.openFiles ||
        after.gdiObjects != before.gdiObjects || after.deviceContexts != before.deviceContexts) {
      leaks.push_back(file.path + ": resources left behind");
    }
  }

  std::printf("%-44s %-12s %-8s %6s %9s %8s %9s %7s %8s %7s\n", "feature", "compression", "depth", "files",
              "identical", "within1", "differing", "refused", "drawable", "libtiff");
  for (const auto& [kind, t] : found.table) {
    std::printf("%-44s %-12s %-8s %6d %9d %8d %9d %7d %8d %7d\n", kind.feature.c_str(), kind.compression.c_str(),
                kind.depth.c_str(), t.files, t.identical, t.withinOne, t.differing, t.refused, t.refusedLibtiffDraws,
                t.libtiffFails);
  }
  for (const std::string& note : found.otherReference) std::printf("other reference: %s\n", note.c_str());
  for (const std::string& note : found.libtiffFails) std::printf("libtiff cannot draw %s\n", note.c_str());
  for (const auto& [name, refused] : found.refusals) {
    const auto drawable =
        std::count_if(refused.begin(), refused.end(), [](const Refusal& r) { return r.libtiffDraws; });
    std::printf("refused %s (%zu files, %td that libtiff draws), e.g. %s: %s\n", name.c_str(), refused.size(),
                drawable, refused.front().file.c_str(), refused.front().message.c_str());
  }
  const char* markdown = std::getenv("MORA_CONFORMANCE_TABLE");
  if (markdown != nullptr && *markdown != '\0') WriteMarkdown(found, markdown);
  for (const std::string& d : found.differing) ADD_FAILURE() << d;
  for (const std::string& leak : leaks) ADD_FAILURE() << leak;
}

}  // namespace
}  // namespace mora::test
