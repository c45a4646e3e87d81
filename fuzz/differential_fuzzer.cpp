// Differential fuzz target: every input that imports must draw the picture that an independent decoding gives,
// so that the fuzzer finds wrong pixels and not only crashes. The input is a TIFF file imported in the direct
// mode; the reference is libtiff's raw decoding of the same directory, strip by strip, mapped through the
// colour table that the filter builds (what the corpus test compares every real file with).
//
// The picture is compared only where its content is defined the same way for both:
// - libtiff decodes every strip, and its strips deliver every row of the image in full (a strip that yields
//   fewer bytes than its rows need leaves those rows' content to the filter);
// - libtiff and the filter's structure reader read the same description: dimensions, samples, compression,
//   photometric, predictor, fill order, strips and their byte counts, colour map (where libtiff ignores an
//   entry of a count or type it does not expect, or sorts the entries, or makes up missing byte counts, the
//   filter reads the directory by its own rules, and the two pictures come from different descriptions);
//   a directory with tiles is never compared (libtiff then reads the tiles, the filter the strips);
// - FillOrder 2 only without compression (with compression the filter reverses the decoded bytes, libtiff the
//   stored ones);
// - libtiff decodes every strip without a warning (its fax decoders mend a bad row and warn: "Premature EOL",
//   "Line length mismatch"; the filter decodes such rows by its own rules);
// - rows of an LZW strip that its codes do not complete: where a strip's codes end, or its last string does
//   not fit, before its rows are complete, libtiff writes part of that string and the filter takes the rest
//   of the strip from the strip before (the filter's own strip decoder says which strips these are).
// Any other difference in size or pixels stops the run, with the first differing pixel.
//
// A Deflate file (compression 8 or 32946, which only the extended import admits) is imported again with the
// extended import and compared with libtiff's RGBA reader composited over white, within one level a channel,
// where libtiff reads the same description (with a Photometric of the file's own), its reader decodes every
// strip, the picture keeps its stored size (a square resolution, within a metafile's coordinates), and the
// reader follows its own rules for the layout (its contiguous grey reader neither premultiplies unassociated
// alpha nor composites 16-bit alpha or alpha among more than two samples, and its separate-plane reader draws
// WhiteIsZero as BlackIsZero; the import follows the rules of libtiff's other readers there, and the
// conformance test holds such files against libtiff's reading of them in the other planar configuration).
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/status.h"
#include "decode/lzw.h"
#include "fuzz/fault_observer.h"
#include "fuzz/fuzz_input.h"
#include "host/filter_api.h"
#include "platform/portable/hooks.h"
#include "tests/support/corpus.h"
#include "tools/common/played_picture.h"

namespace {

using mora::fuzz::Check;

// A metafile's coordinates are signed 16-bit.
constexpr uint32_t kLargestSide = 32767;

// Moves to the directory that the filter and the reference decoding import: the first that is neither a
// reduced-resolution image nor a mask. false when there is none.
bool ImportedDirectory(TIFF* tif) {
  for (;;) {
    uint32_t subfileType = 0;
    uint16_t oldSubfileType = 0, photometric = 0;
    const bool skipped =
        (TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &subfileType) &&
         (subfileType & (FILETYPE_REDUCEDIMAGE | FILETYPE_MASK))) ||
        (TIFFGetField(tif, TIFFTAG_OSUBFILETYPE, &oldSubfileType) && oldSubfileType == OFILETYPE_REDUCEDIMAGE) ||
        (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) && photometric == PHOTOMETRIC_MASK);
    if (!skipped) return true;
    if (!TIFFReadDirectory(tif)) return false;
  }
}

// Whether libtiff reads the directory the way the filter's structure reader does (see above).
bool SameDescription(TIFF* tif, const mora::ImportJob& job) {
  uint32_t width = 0, height = 0, rowsPerStrip = 0;
  uint16_t bits = 1, samples = 1, compression = COMPRESSION_NONE, photometric = 0, predictor = 1;
  uint16_t fillOrder = FILLORDER_MSB2LSB;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  // Only the codecs with a predictor have the field in libtiff (the others ignore the tag), and so must the filter.
  const bool withPredictor = compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE ||
                             compression == COMPRESSION_DEFLATE;
  if (withPredictor) TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
  TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fillOrder);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  if (rowsPerStrip == 0 || rowsPerStrip > height) rowsPerStrip = height;
  if (width != job.imageWidth || height != job.imageLength || bits != job.bitsPerSample ||
      samples != job.samplesPerPixel || compression != job.compression || photometric != job.photometric ||
      (withPredictor && predictor != job.predictor) ||
      (fillOrder == FILLORDER_LSB2MSB) != (job.reverseBitOrder != 0) ||
      rowsPerStrip != std::min(job.rowsPerStrip, job.imageLength) || TIFFIsTiled(tif)) {
    return false;
  }
  const uint32_t strips = TIFFNumberOfStrips(tif);
  uint64_t* offsets = nullptr;
  uint64_t* byteCounts = nullptr;
  if (strips != job.stripCount || job.stripByteCounts == nullptr ||
      !TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets) ||
      !TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &byteCounts)) {
    return false;
  }
  for (uint32_t s = 0; s < strips; ++s) {
    if (offsets[s] != job.stripOffsets[s] || byteCounts[s] != job.stripByteCounts[s]) return false;
  }
  uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  const bool libtiffMap = TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) != 0;
  if (libtiffMap != (job.colorMap != nullptr)) return false;
  if (libtiffMap) {
    const uint32_t n = 1u << bits;  // libtiff reads a colour map only for 1 to 16 bits a sample
    for (uint32_t i = 0; i < n; ++i) {
      if (red[i] != job.colorMap[i] || green[i] != job.colorMap[n + i] || blue[i] != job.colorMap[2 * n + i]) {
        return false;
      }
    }
  }
  return true;
}

// Whether libtiff's RGBA reader draws the directory by the rules its other readers follow (see above).
bool RgbaReaderFollowsItsRules(TIFF* tif) {
  uint16_t photometric = 0, bits = 1, samples = 1, planar = PLANARCONFIG_CONTIG, extraCount = 0;
  uint16_t* extra = nullptr;
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
  const bool grey = photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK;
  const uint16_t firstExtra = extraCount > 0 ? extra[0] : EXTRASAMPLE_UNSPECIFIED;
  if (grey && firstExtra != EXTRASAMPLE_UNSPECIFIED && planar == PLANARCONFIG_CONTIG &&
      (firstExtra == EXTRASAMPLE_UNASSALPHA || bits == 16 || samples > 2)) {
    return false;
  }
  return !(photometric == PHOTOMETRIC_MINISWHITE && planar == PLANARCONFIG_SEPARATE && samples > 1);
}

// Whether libtiff and the filter define the content of this file's picture alike (see above).
bool ComparableWithLibtiff(const char* path, const mora::fuzz::ImportSettings& settings, bool deflateOnly = false) {
  mora::ImportJob job{};
  bool comparable = false;
  if (mora::fuzz::ReadStructure(path, settings, job) == mora::StatusOk) {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    // Without strip chopping ("c"), libtiff reports the strips as the file has them.
    if (TIFF* tif = TIFFOpen(path, "rc"); tif != nullptr) {
      const bool deflate = job.compression == COMPRESSION_ADOBE_DEFLATE || job.compression == COMPRESSION_DEFLATE;
      // libtiff's RGBA reader guesses a missing Photometric its own way (by depth); the filter takes 0.
      uint16_t photometric = 0;
      const bool photometricGiven = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 0;
      // The extended import stretches a picture whose resolution is not square and reduces one larger than a
      // metafile's coordinates; libtiff's RGBA reader gives the stored pixels: those are not compared.
      const bool storedSize = uint64_t{job.xResNum} * job.yResDen == uint64_t{job.yResNum} * job.xResDen &&
                              job.imageWidth <= kLargestSide && job.imageLength <= kLargestSide;
      comparable = ImportedDirectory(tif) && SameDescription(tif, job) &&
                   (deflateOnly ? deflate && photometricGiven && storedSize && RgbaReaderFollowsItsRules(tif)
                                : job.reverseBitOrder == 0 || job.compression == COMPRESSION_NONE);
      TIFFClose(tif);
    }
  }
  mora::ReleaseJobResources(job);
  return comparable;
}

// libtiff's RGBA reader of the imported directory, top row first, over white, turned upright; false when it stops
// on an error. The reader turns Orientation 2 to 4 itself, not 5 to 8 (it reads 5 as stored, 6 mirrored, ...):
// those are read as stored and turned here, so that width and height are the upright picture's.
bool RgbaFromLibtiff(const char* path, uint32_t& width, uint32_t& height, std::vector<uint8_t>& rgb) {
  TIFF* tif = TIFFOpen(path, "r");
  if (tif == nullptr) return false;
  bool read = ImportedDirectory(tif);
  // libtiff's libdeflate path takes a stream longer than its strip and leaves the strip's last bytes as they were
  // (libdeflate leaves its output undefined when it runs out of room); its zlib path decodes them.
  if (read) TIFFSetField(tif, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_ZLIB);
  if (read) {
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    if (orientation >= 5) TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    uint32_t storedWidth = 0, storedLength = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &storedWidth);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &storedLength);
    std::vector<uint32_t> pixels(size_t{storedWidth} * storedLength);
    read = TIFFReadRGBAImageOriented(tif, storedWidth, storedLength, pixels.data(), ORIENTATION_TOPLEFT, 1) != 0;
    const bool turned = orientation >= 5 && orientation <= 8;
    width = turned ? storedLength : storedWidth;
    height = turned ? storedWidth : storedLength;
    rgb.resize(pixels.size() * 3);
    for (size_t i = 0; i < pixels.size() && read; ++i) {
      // Upright pixel i: for a turned picture, stored column y (from the right for 7 and 8) of stored row x
      // (from the bottom for 6 and 7).
      size_t from = i;
      if (turned) {
        const size_t x = i % width, y = i / width;
        const size_t column = orientation == 5 || orientation == 6 ? y : storedWidth - 1 - y;
        const size_t row = orientation == 5 || orientation == 8 ? x : storedLength - 1 - x;
        from = row * storedWidth + column;
      }
      // Associated colour may exceed its alpha in a file: over white such a channel is white, not wrapped.
      const uint32_t p = pixels[from], white = 255 - TIFFGetA(p);
      rgb[3 * i] = static_cast<uint8_t>(std::min<uint32_t>(255, TIFFGetR(p) + white));
      rgb[3 * i + 1] = static_cast<uint8_t>(std::min<uint32_t>(255, TIFFGetG(p) + white));
      rgb[3 * i + 2] = static_cast<uint8_t>(std::min<uint32_t>(255, TIFFGetB(p) + white));
    }
  }
  TIFFClose(tif);
  return read;
}

void CompareWithRgbaReader(const char* path, HMETAFILE metafile, const RECT& bounds) {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> expected;
  if (!RgbaFromLibtiff(path, width, height, expected)) return;
  Check(bounds.left == 0 && bounds.top == 0 && uint32_t(bounds.right) == width && uint32_t(bounds.bottom) == height,
        "the extended picture's bounds are not the image's size");
  std::vector<uint8_t> drawn = mora::wmf::PlayToRgb(metafile, bounds.right, bounds.bottom);
  Check(drawn.size() == expected.size(), "the metafile could not be played");
  for (size_t k = 0; k < drawn.size(); ++k) {
    if (std::abs(int(drawn[k]) - int(expected[k])) <= 1) continue;
    const size_t pixel = k / 3;
    std::fprintf(stderr,
                 "differential fuzzer: extended pixel %zu of row %zu is %02x%02x%02x, libtiff's RGBA %02x%02x%02x\n",
                 pixel % width, pixel / width, drawn[3 * pixel], drawn[3 * pixel + 1], drawn[3 * pixel + 2],
                 expected[3 * pixel], expected[3 * pixel + 1], expected[3 * pixel + 2]);
    Check(false, "the extended picture differs from libtiff's RGBA reader");
  }
}

// Marks the rows of every LZW strip whose codes do not complete it (see above).
void MarkIncompleteLzwRows(const char* path, std::vector<bool>& open) {
  TIFF* tif = TIFFOpen(path, "r");
  if (tif == nullptr) return;
  uint16_t compression = COMPRESSION_NONE;
  uint32_t rowsPerStrip = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  const uint32_t height = static_cast<uint32_t>(open.size());
  if (rowsPerStrip == 0 || rowsPerStrip > height) rowsPerStrip = height;
  const tmsize_t rowBytes = TIFFScanlineSize(tif);
  if (compression == COMPRESSION_LZW && rowBytes > 0) {
    std::vector<mora::LzwStringEntry> table(mora::kLzwTableEntries);
    for (uint32_t s = 0; s < TIFFNumberOfStrips(tif) && uint64_t{s} * rowsPerStrip < height; ++s) {
      const uint32_t firstRow = s * rowsPerStrip;
      const uint32_t rows = std::min(rowsPerStrip, height - firstRow);
      const uint32_t stripBytes = static_cast<uint32_t>(rowBytes) * rows;
      const tmsize_t rawBytes = TIFFRawStripSize(tif, s);
      std::vector<uint8_t> raw(static_cast<size_t>(std::max<tmsize_t>(rawBytes, 1)));
      const tmsize_t got = rawBytes > 0 ? TIFFReadRawStrip(tif, s, raw.data(), rawBytes) : 0;
      std::vector<uint8_t> block(mora::kLzwLiteralBytes + size_t{stripBytes} + mora::kLzwOutputSlack);
      mora::PresetLzwLiterals(block.data());
      mora::PresetLzwStringTable(table.data());
      uint32_t written = 0;
      mora::DecodeLzwStrip(raw.data(), static_cast<uint32_t>(std::max<tmsize_t>(got, 0)), table.data(),
                           block.data() + mora::kLzwLiteralBytes, stripBytes, written);
      for (uint32_t r = written / static_cast<uint32_t>(rowBytes); r < rows; ++r) open[firstRow + r] = true;
    }
  }
  TIFFClose(tif);
}

bool g_libtiffWarned = false;
void NoteWarning(const char*, const char*, va_list) {
  g_libtiffWarned = true;
}

// Whether libtiff decodes every strip of the imported directory without mending anything.
bool LibtiffDecodesWithoutWarning(const char* path) {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path, "r");
  if (tif == nullptr) return false;
  bool clean = ImportedDirectory(tif);
  if (clean) {
    std::vector<uint8_t> strip(static_cast<size_t>(std::max<tmsize_t>(TIFFStripSize(tif), 1)));
    g_libtiffWarned = false;
    TIFFSetWarningHandler(NoteWarning);
    for (uint32_t s = 0; s < TIFFNumberOfStrips(tif) && !g_libtiffWarned; ++s) {
      TIFFReadEncodedStrip(tif, s, strip.data(), static_cast<tmsize_t>(strip.size()));
    }
    TIFFSetWarningHandler(nullptr);
    clean = !g_libtiffWarned;
  }
  TIFFClose(tif);
  return clean;
}

void ComparePictures(const char* path, const mora::fuzz::ImportSettings& settings, HMETAFILE metafile,
                     const RECT& bounds) {
  if (!ComparableWithLibtiff(path, settings) || !LibtiffDecodesWithoutWarning(path)) return;
  mora::test::ExpectedPicture expected = mora::test::ExpectedPictureFromLibtiff(path);
  if (!expected.error.empty() || expected.rowsDelivered != expected.height) return;
  std::vector<bool> open(expected.height, false);
  MarkIncompleteLzwRows(path, open);
  Check(bounds.left == 0 && bounds.top == 0 && uint32_t(bounds.right) == expected.width &&
            uint32_t(bounds.bottom) == expected.height,
        "the picture's bounds are not the image's size");
  std::vector<uint8_t> drawn = mora::wmf::PlayToRgb(metafile, bounds.right, bounds.bottom);
  Check(drawn.size() == expected.rgb.size(), "the metafile could not be played");
  const size_t rowBytes = size_t{expected.width} * 3;
  size_t first = drawn.size();
  for (uint32_t y = 0; y < expected.height && first == drawn.size(); ++y) {
    if (open[y]) continue;
    for (size_t k = y * rowBytes; k < (y + 1) * rowBytes; ++k) {
      if (drawn[k] != expected.rgb[k]) {
        first = k;
        break;
      }
    }
  }
  if (first == drawn.size()) return;
  const size_t pixel = first / 3;
  std::fprintf(stderr, "differential fuzzer: pixel %zu of row %zu is %02x%02x%02x, libtiff's %02x%02x%02x\n",
               pixel % expected.width, pixel / expected.width, drawn[3 * pixel], drawn[3 * pixel + 1],
               drawn[3 * pixel + 2], expected.rgb[3 * pixel], expected.rgb[3 * pixel + 1],
               expected.rgb[3 * pixel + 2]);
  Check(false, "the picture differs from libtiff's decoding");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mora::fuzz::InstallFaultObserver();
  mora::fuzz::MemoryFile file(data, size);
  mora::fuzz::ImportSettings settings;  // the direct mode, strict
  mora::platform::LiveCounts before = mora::platform::GetLiveCounts();
  if (mora::fuzz::DeclaresTooLargePicture(file.path(), settings)) return 0;

  const unsigned faultsBefore = mora::fuzz::FaultsObserved();
  mora::HostPictInfo picture{};
  uint16_t status = mora::fuzz::Import(file.path(), settings, picture);
  Check(mora::fuzz::FaultsObserved() == faultsBefore, "a processor fault was raised during the import");
  Check(mora::FindStatus(status) != nullptr, "ImportGR returned a code outside the status table");
  if (status == mora::StatusOk) {
    ComparePictures(file.path(), settings, picture.metafile, picture.bounds);
    DeleteMetaFile(picture.metafile);
  }

  mora::fuzz::ImportSettings extended;
  extended.prefFlags = mora::PrefExtendedImport;
  if (ComparableWithLibtiff(file.path(), extended, true) &&
      !mora::fuzz::DeclaresTooLargePicture(file.path(), extended)) {
    status = mora::fuzz::Import(file.path(), extended, picture);
    Check(mora::fuzz::FaultsObserved() == faultsBefore, "a processor fault was raised during the extended import");
    Check(mora::FindStatus(status) != nullptr, "ImportGR returned a code outside the status table");
    if (status == mora::StatusOk) {
      CompareWithRgbaReader(file.path(), picture.metafile, picture.bounds);
      DeleteMetaFile(picture.metafile);
    }
  }
  mora::fuzz::CheckNothingLeaked(before);
  return 0;
}
