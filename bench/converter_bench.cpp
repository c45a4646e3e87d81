// converter-bench: the extended import's sample converter beside libtiff's RGBA reader, on the same pictures.
//
//   converter-bench [--passes N] [--width W] [--length L]
//
// For each layout a picture of random samples is written uncompressed (one strip per 16 rows) to a temporary
// file. In every pass, in turn: ConvertRows over every strip's stored bytes (read into memory once) into a band
// of bottom-up rows, as a producer calls it; and libtiff's TIFFReadRGBAImageOriented of the whole file (which
// also reads the strips from the file, from the page cache here). Each figure is the median over the passes,
// in MB (10^6 bytes) per second of the converter's bitmap (displayWidth x displayLength x outputBits / 8).
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "output/sample_converter.h"

namespace {

constexpr int kDefaultPasses = 7;
constexpr double kBytesPerMegabyte = 1e6;
constexpr uint32_t kRowsPerStrip = 16;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 != 0 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Layout {
  const char* name;
  uint16_t photometric;
  uint16_t bits;
  uint16_t samples;
  uint16_t extraKind;  // 0: no extra sample
  uint16_t planar;
  uint16_t subX;
  uint16_t subY;
};

const Layout kLayouts[] = {
    {"grey2", 1, 2, 1, 0, 1, 1, 1},
    {"grey16", 1, 16, 1, 0, 1, 1, 1},
    {"grey-alpha8", 1, 8, 2, EXTRASAMPLE_UNASSALPHA, 1, 1, 1},
    {"rgb8-planar", 2, 8, 3, 0, 2, 1, 1},
    {"rgb16", 2, 16, 3, 0, 1, 1, 1},
    {"rgba8-unassociated", 2, 8, 4, EXTRASAMPLE_UNASSALPHA, 1, 1, 1},
    {"cmyk8", 5, 8, 4, 0, 1, 1, 1},
    {"ycbcr-2x2", 6, 8, 3, 0, 1, 2, 2},
    {"cielab8", 8, 8, 3, 0, 1, 1, 1},
};

struct Bench {
  std::string path;
  std::vector<std::vector<uint8_t>> strips;  // per plane, strip after strip: strips[plane * stripsPerPlane + k]
  uint32_t stripsPerPlane = 0;
  mora::SampleConverter converter{};
  double bitmapBytes = 0;
};

// Writes the picture; false when libtiff cannot.
bool Make(const Layout& l, uint32_t width, uint32_t length, const char* path, Bench& b) {
  TIFF* tif = TIFFOpen(path, "w");
  if (tif == nullptr) return false;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, length);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, l.samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, l.planar);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip);
  if (l.extraKind != 0) TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &l.extraKind);
  if (l.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, l.subX, l.subY);
  std::mt19937 random(1);
  const uint32_t strips = (length + kRowsPerStrip - 1) / kRowsPerStrip;
  const uint32_t planes = l.planar == 2 ? l.samples : 1;
  for (uint32_t p = 0; p < planes; ++p) {
    for (uint32_t k = 0; k < strips; ++k) {
      const uint32_t rows = std::min(kRowsPerStrip, length - k * kRowsPerStrip);
      size_t bytes = 0;
      if (l.photometric == PHOTOMETRIC_YCBCR && (l.subX != 1 || l.subY != 1)) {
        bytes = size_t{(width + l.subX - 1) / l.subX} * ((rows + l.subY - 1) / l.subY) * (l.subX * l.subY + 2);
      } else {
        bytes = (size_t{width} * (planes == 1 ? l.samples : 1) * l.bits + 7) / 8 * rows;
      }
      std::vector<uint8_t> data(bytes);
      for (auto& v : data) v = static_cast<uint8_t>(random() >> 24);
      TIFFWriteRawStrip(tif, p * strips + k, data.data(), static_cast<tmsize_t>(data.size()));
      b.strips.push_back(std::move(data));
    }
  }
  TIFFClose(tif);
  b.stripsPerPlane = strips;

  mora::SampleFormat format;
  mora::SetDefaultSampleFormat(format, l.photometric);
  format.width = width;
  format.length = length;
  format.bitsPerSample = l.bits;
  format.samplesPerPixel = l.samples;
  format.planarConfiguration = l.planar;
  format.extraSamples = l.extraKind != 0 ? 1 : 0;
  format.firstExtraSample = l.extraKind;
  format.subsampleX = l.subX;
  format.subsampleY = l.subY;
  if (mora::PrepareSampleConverter(format, b.converter) != mora::SampleLayoutOk) return false;
  b.bitmapBytes = static_cast<double>(b.converter.storedRowOutputBytes) * length;
  b.path = path;
  return true;
}

// Every strip into a band buffer of one strip's bottom-up rows, as a producer does it.
void Convert(const Bench& b, std::vector<uint8_t>& band) {
  const mora::SampleConverter& c = b.converter;
  const size_t stride = (c.storedRowOutputBytes + 3u) & ~size_t{3};
  band.resize(stride * kRowsPerStrip);
  const uint8_t* planes[8] = {};
  for (uint32_t k = 0; k < b.stripsPerPlane; ++k) {
    for (uint32_t p = 0; p < c.planes; ++p) planes[p] = b.strips[p * b.stripsPerPlane + k].data();
    const uint32_t rows = std::min(kRowsPerStrip, c.storedLength - k * kRowsPerStrip);
    mora::ConvertRows(c, planes, rows, band.data() + (rows - 1) * stride, -static_cast<ptrdiff_t>(stride));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int passes = kDefaultPasses;
  uint32_t width = 4000;
  uint32_t length = 3000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--passes") == 0) passes = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--width") == 0) width = static_cast<uint32_t>(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--length") == 0) length = static_cast<uint32_t>(std::atoi(argv[i + 1]));
  }
  TIFFSetWarningHandler(nullptr);
  std::printf("%-20s %6s %10s %10s %7s\n", "layout", "bits", "converter", "libtiff", "ratio");
  std::printf("%-20s %6s %10s %10s %7s\n", "", "", "MB/s", "MB/s", "");
  for (const Layout& l : kLayouts) {
    char path[] = "/tmp/converter-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return 1;
    close(fd);
    Bench b;
    if (!Make(l, width, length, path, b)) {
      std::printf("%-20s cannot be made\n", l.name);
      unlink(path);
      continue;
    }
    std::vector<uint8_t> band;
    std::vector<uint32_t> raster(size_t{width} * length);
    std::vector<double> ours;
    std::vector<double> theirs;
    for (int pass = 0; pass < passes; ++pass) {
      auto start = std::chrono::steady_clock::now();
      Convert(b, band);
      ours.push_back(b.bitmapBytes / Seconds(start) / kBytesPerMegabyte);
      start = std::chrono::steady_clock::now();
      TIFF* tif = TIFFOpen(path, "r");
      const int ok =
          tif != nullptr && TIFFReadRGBAImageOriented(tif, width, length, raster.data(), ORIENTATION_TOPLEFT, 0);
      if (tif != nullptr) TIFFClose(tif);
      theirs.push_back(ok ? b.bitmapBytes / Seconds(start) / kBytesPerMegabyte : 0);
    }
    const double o = Median(ours);
    const double t = Median(theirs);
    std::printf("%-20s %6u %10.0f %10.0f %7.2f\n", l.name, b.converter.outputBits, o, t, t > 0 ? o / t : 0);
    unlink(path);
  }
  return 0;
}
