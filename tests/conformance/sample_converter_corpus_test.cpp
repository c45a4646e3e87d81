// The sample converter over the real corpus: every file whose picture lies in strips, in a compression libtiff
// hands over as the file's own samples (not JPEG), and in a layout the converter draws, decoded strip by strip by
// libtiff and converted, against libtiff's RGBA reader composited over white. Where libtiff's readers disagree
// with each other (see output/sample_converter.cpp) the file is counted, not compared. The test prints its table:
// layout, files, identical, within 1 level, differing, and where libtiff disagrees with itself.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "output/sample_converter.h"
#include "tests/support/converter_reference.h"
#include "tests/support/corpus.h"

namespace mora {
namespace {

using test::CatalogRow;
using test::ConvertedPicture;
using test::CorpusDir;
using test::Picture;
using test::ReadCatalog;
using test::ReadRgbaOverWhite;
using test::Upright;

// A file is counted only once it has been decoded and has a reference picture. It then raises
// files and one of the other four, so in the printed table those four add up to files.
struct CorpusTally {
  int files = 0;
  int identical = 0;
  int withinOne = 0;
  int differing = 0;
  int libtiffDisagrees = 0;
};

// The directory the filter imports: the first that is neither a reduced-resolution image nor a mask.
bool ChooseDirectory(TIFF* tif) {
  // TIFFOpen has already read the first directory, so it is tested before moving on. On success
  // the handle stays at the chosen directory, and the later field and strip reads depend on that.
  do {
    // Set to 0 again for each directory, because TIFFGetField leaves it alone when the tag is
    // absent; a directory without the tag thus counts as a full picture.
    uint32_t subfile = 0;
    TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &subfile);
    if ((subfile & (FILETYPE_REDUCEDIMAGE | FILETYPE_MASK)) == 0) return true;
  } while (TIFFReadDirectory(tif));
  return false;
}

// The converter's description of the directory, with libtiff's defaults; false when the test cannot use it.
bool DescribeForConverter(TIFF* tif, SampleFormat& f, std::vector<uint32_t>& map) {
  uint16_t photometric = 0;
  uint16_t compression = 1;
  if (TIFFIsTiled(tif) || !TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return false;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (compression == COMPRESSION_JPEG || compression == COMPRESSION_OJPEG) return false;
  // The defaults go in first: the optional tags below overwrite them only when present.
  SetDefaultSampleFormat(f, photometric);
  // libtiff writes these tags through a pointer to 16 bits, so each passes through v16 before it
  // goes into the format's own field.
  uint16_t v16 = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &f.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &f.length);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &v16);
  f.bitsPerSample = v16;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &v16);
  f.samplesPerPixel = v16;
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &v16);
  f.planarConfiguration = v16;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &v16);
  f.orientation = v16;
  TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &v16);
  f.inkSet = v16;
  uint16_t extra = 0;
  uint16_t* kinds = nullptr;
  if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra, &kinds) && extra > 0) {
    f.extraSamples = extra;
    f.firstExtraSample = kinds[0];
  }
  uint16_t sx = 2;
  uint16_t sy = 2;
  TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &sx, &sy);
  f.subsampleX = sx;
  f.subsampleY = sy;
  // libtiff returns a pointer to its own array, which does not outlast the open file, so the
  // values are copied out.
  float* floats = nullptr;
  if (TIFFGetField(tif, TIFFTAG_YCBCRCOEFFICIENTS, &floats)) {
    for (int i = 0; i < 3; ++i) f.lumaCoefficients[i] = floats[i];
  }
  if (TIFFGetField(tif, TIFFTAG_REFERENCEBLACKWHITE, &floats)) {
    for (int i = 0; i < 6; ++i) f.referenceBlackWhite[i] = floats[i];
  }
  if (TIFFGetField(tif, TIFFTAG_WHITEPOINT, &floats)) {
    f.whitePoint[0] = floats[0];
    f.whitePoint[1] = floats[1];
  }
  uint16_t* red = nullptr;
  uint16_t* green = nullptr;
  uint16_t* blue = nullptr;
  // The limit of 16 bits keeps the shift below, and the three reads of that length, within the
  // size a TIFF colour map can have.
  if (photometric == PHOTOMETRIC_PALETTE && f.bitsPerSample <= 16 &&
      TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) {
    // Each channel has one entry per sample value, and the channels lie one after the other: 4
    // bits give 16 entries each, with red at 0, green at 16 and blue at 32, 48 in all.
    const size_t n = size_t{1} << f.bitsPerSample;
    for (const uint16_t* channel : {red, green, blue}) map.insert(map.end(), channel, channel + n);
    // The format points into the caller's vector. The pointer is taken after the last insert,
    // which could move the data, and the vector must outlive every use of the format.
    f.colorMap = map.data();
    f.colorMapCount = static_cast<uint32_t>(map.size());
  }
  return true;
}

// Where libtiff's own readers draw the layout differently from its RGB rules.
bool LibtiffDisagrees(const SampleFormat& f) {
  const bool grey = f.photometric <= 1;
  const bool alpha = f.extraSamples > 0 && f.firstExtraSample != 0;
  // Interleaved grey with 8 bits, two samples and associated alpha (kind 1) meets none of the
  // three conditions and is still compared.
  if (grey && alpha && f.planarConfiguration == 1 &&
      (f.firstExtraSample == 2 || f.bitsPerSample == 16 || f.samplesPerPixel > 2))
    return true;
  return grey && f.photometric == 0 && f.planarConfiguration == 2 && f.samplesPerPixel > 1;
}

TEST(SampleConverterCorpus, DrawsWhatLibtiffDraws) {
  const std::string dir = CorpusDir();
  const std::vector<CatalogRow> rows = ReadCatalog(dir);
  if (rows.empty()) GTEST_SKIP() << "no corpus catalog in " << dir;
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  std::map<std::string, CorpusTally> tally;
  for (const CatalogRow& row : rows) {
    const std::string path = dir + "/" + row.file;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) continue;
    SampleFormat format;
    std::vector<uint32_t> map;
    SampleConverter converter;
    const bool chosen = ChooseDirectory(tif);
    // Kept because the reference reader is given the path, not this handle, and must draw the same
    // directory.
    const uint32_t directory = TIFFCurrentDirectory(tif);
    // The order matters: the format is filled only from a chosen directory and prepared only once
    // filled. The product is taken in 64 bits so that it cannot wrap; 2048 x 2048 is the largest
    // square let through.
    if (!chosen || !DescribeForConverter(tif, format, map) ||
        PrepareSampleConverter(format, converter) != SampleLayoutOk ||
        uint64_t{format.width} * format.length > (uint64_t{1} << 22)) {
      TIFFClose(tif);
      continue;
    }
    // Every plane's strips, decoded and laid end to end.
    std::vector<std::vector<uint8_t>> planes(converter.planes);
    // With separate planes TIFF numbers all strips of one plane before the next: 12 strips in 3
    // planes give 4 each, and strip 1 of plane 2 is number 9.
    const uint32_t stripsPerPlane = TIFFNumberOfStrips(tif) / converter.planes;
    bool decoded = true;
    std::vector<uint8_t> strip(static_cast<size_t>(TIFFStripSize(tif)));
    for (uint32_t p = 0; p < converter.planes && decoded; ++p) {
      for (uint32_t k = 0; k < stripsPerPlane && decoded; ++k) {
        const tmsize_t n =
            TIFFReadEncodedStrip(tif, p * stripsPerPlane + k, strip.data(), static_cast<tmsize_t>(strip.size()));
        // A failed read gives -1; that or an empty strip ends both loops. Only the n bytes
        // delivered are appended, since the last strip may be short.
        decoded = n > 0;
        if (decoded) planes[p].insert(planes[p].end(), strip.begin(), strip.begin() + n);
      }
      // Rounded up, so 5 rows in groups of 2 need 3 groups. A plane with fewer bytes than its
      // groups take is not converted.
      const size_t groups = (size_t{format.length} + converter.rowsPerGroup - 1) / converter.rowsPerGroup;
      decoded = decoded && planes[p].size() >= groups * converter.inputGroupBytes;
    }
    TIFFClose(tif);
    if (!decoded) continue;
    // libtiff hands 16-bit samples over in the machine's order.
    format.bigEndian = 0;
    // Prepared again so that the changed byte order reaches the converter.
    ASSERT_EQ(PrepareSampleConverter(format, converter), SampleLayoutOk);

    const Picture expected = Upright(ReadRgbaOverWhite(path, static_cast<uint16_t>(format.orientation), directory),
                                     static_cast<uint16_t>(format.orientation));
    if (expected.pixels.empty()) continue;
    bool tailsClear = false;
    const Picture actual = ConvertedPicture(converter, planes, tailsClear);
    const std::string key = "photometric " + std::to_string(format.photometric) + ", " +
                            std::to_string(format.bitsPerSample) + " x " + std::to_string(format.samplesPerPixel) +
                            (format.planarConfiguration == 2 ? " planar" : "") +
                            (format.extraSamples > 0 ? ", extra " + std::to_string(format.firstExtraSample) : "") +
                            " -> " + std::to_string(converter.outputBits) + " bits";
    CorpusTally& t = tally[key];
    ++t.files;
    // Equal sizes are required before the loop, which uses one index for both pixel lists.
    ASSERT_EQ(actual.width, expected.width) << row.file;
    ASSERT_EQ(actual.length, expected.length) << row.file;
    int worst = 0;
    for (size_t i = 0; i < actual.pixels.size(); ++i) {
      for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(actual.pixels[i][k] - expected.pixels[i][k]));
    }
    if (LibtiffDisagrees(format)) {
      ++t.libtiffDisagrees;
      std::printf("libtiff's readers disagree with each other on %s (largest difference %d)\n", row.file.c_str(),
                  worst);
      continue;
    }
    EXPECT_TRUE(tailsClear) << row.file;
    // A difference of one level passes only when the output has more than one bit; in 1-bit output
    // it counts as differing.
    if (worst == 0) {
      ++t.identical;
    } else if (worst == 1 && converter.outputBits != 1) {
      ++t.withinOne;
    } else {
      ++t.differing;
      // This does not end the test, so the remaining files are still compared and the table is
      // printed.
      ADD_FAILURE() << row.file << ": a channel differs by " << worst << " from libtiff's";
    }
  }
  std::printf("%-60s %5s %9s %8s %9s %8s\n", "layout", "files", "identical", "within 1", "differing", "libtiff");
  for (const auto& [key, t] : tally) {
    std::printf("%-60s %5d %9d %8d %9d %8d\n", key.c_str(), t.files, t.identical, t.withinOne, t.differing,
                t.libtiffDisagrees);
  }
  // Without this, a run in which every file was skipped would pass having compared nothing.
  EXPECT_FALSE(tally.empty());
}

}  // namespace
}  // namespace mora
