// deflate-bench: the Deflate strip decoder beside libtiff on the same files, in one run.
//
//   deflate-bench [--passes N] FILE...
//
// For every file (compression 8 or 32946, strips) the raw strips are read into memory once; then, in every pass
// and in turn: DecodeDeflateStrip over every strip with the fastest decoder of this build, the same with zlib
// alone, and libtiff's TIFFReadEncodedStrip over every strip (which also reads the strip from the file and undoes
// the predictor). Where the file has Predictor 2 the two decoders of ours undo it too, byte-wise in place, as
// the strip producer does. Each figure is the median over the passes, in MB (10^6 bytes) of decoded raster per
// second.
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/libtiff_strips.h"
#include "bench/timing.h"
#include "decode/deflate.h"

namespace {

constexpr int kDefaultPasses = 7;
using mora::bench::kBytesPerMegabyte;

using mora::bench::Median;
using mora::bench::Seconds;

struct Case {
  std::string path;
  std::vector<std::vector<uint8_t>> strips;  // raw
  std::vector<uint32_t> stripBytes;          // decoded
  uint32_t rowBytes = 0;
  uint32_t samples = 1;
  bool predictor = false;
  double rasterBytes = 0;
  std::vector<double> fastest, zlib, libtiff;
};

bool Load(const char* path, Case& c) {
  TIFF* tif = TIFFOpen(path, "r");
  if (tif == nullptr) return false;
  uint16_t compression = 0, predictor = 1, samples = 1, bits = 8;
  uint32_t width = 0, height = 0, rowsPerStrip = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  if ((compression != COMPRESSION_ADOBE_DEFLATE && compression != COMPRESSION_DEFLATE) || TIFFIsTiled(tif) ||
      bits != 8) {
    TIFFClose(tif);
    std::fprintf(stderr, "deflate-bench: %s is not an 8-bit Deflate file in strips\n", path);
    return false;
  }
  c.path = path;
  c.samples = samples;
  c.predictor = predictor == 2;
  c.rowBytes = width * samples;
  rowsPerStrip = std::min(rowsPerStrip, height);
  for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
    tmsize_t raw = TIFFRawStripSize(tif, s);
    std::vector<uint8_t> bytes(static_cast<size_t>(raw));
    if (TIFFReadRawStrip(tif, s, bytes.data(), raw) != raw) {
      TIFFClose(tif);
      return false;
    }
    c.strips.push_back(std::move(bytes));
    c.stripBytes.push_back(c.rowBytes * std::min(rowsPerStrip, height - s * rowsPerStrip));
  }
  c.rasterBytes = double(c.rowBytes) * height;
  TIFFClose(tif);
  return true;
}

// Running sums per sample, kept in registers, as the strip producer's predictor does.
void UndoDifferencing(uint8_t* strip, uint32_t bytes, uint32_t rowBytes, uint32_t distance) {
  for (uint32_t row = 0; row < bytes; row += rowBytes) {
    uint8_t* p = strip + row;
    if (distance == 3 && rowBytes >= 3) {
      uint8_t r = p[0], g = p[1], b = p[2];
      for (uint32_t k = 3; k + 2 < rowBytes; k += 3) {
        p[k] = r = static_cast<uint8_t>(r + p[k]);
        p[k + 1] = g = static_cast<uint8_t>(g + p[k + 1]);
        p[k + 2] = b = static_cast<uint8_t>(b + p[k + 2]);
      }
    } else if (distance == 1 && rowBytes >= 1) {
      uint8_t sum = p[0];
      for (uint32_t k = 1; k < rowBytes; ++k) p[k] = sum = static_cast<uint8_t>(sum + p[k]);
    } else {
      for (uint32_t k = distance; k < rowBytes; ++k) p[k] = static_cast<uint8_t>(p[k] + p[k - distance]);
    }
  }
}

bool TimeOurs(Case& c, mora::DeflateEngine engine, std::vector<double>& seconds, std::vector<uint8_t>& out) {
  auto start = std::chrono::steady_clock::now();
  for (size_t s = 0; s < c.strips.size(); ++s) {
    uint32_t written = 0;
    mora::DeflateStop stop;
    mora::Status status = mora::DecodeDeflateStrip(c.strips[s].data(), static_cast<uint32_t>(c.strips[s].size()),
                                                   out.data(), c.stripBytes[s], written, stop, engine);
    if (status != mora::StatusOk || written != c.stripBytes[s]) {
      std::fprintf(stderr, "deflate-bench: %s: strip %zu: status %u\n", c.path.c_str(), s, status);
      return false;
    }
    if (c.predictor) UndoDifferencing(out.data(), written, c.rowBytes, c.samples);
  }
  seconds.push_back(Seconds(start));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int passes = kDefaultPasses;
  std::vector<Case> cases;
  for (const std::string& path : mora::bench::FilesAndPasses(argc, argv, passes)) {
    Case c;
    if (!Load(path.c_str(), c)) return 1;
    cases.push_back(std::move(c));
  }
  if (cases.empty()) {
    std::fprintf(stderr, "usage: deflate-bench [--passes N] FILE...\n");
    return 2;
  }
  for (int pass = 0; pass < passes; ++pass) {
    for (Case& c : cases) {
      std::vector<uint8_t> out(*std::max_element(c.stripBytes.begin(), c.stripBytes.end()));
      if (!TimeOurs(c, mora::DeflateEngine::Fastest, c.fastest, out) ||
          !TimeOurs(c, mora::DeflateEngine::ZlibOnly, c.zlib, out) ||
          !mora::bench::TimeLibtiffStrips(c.path, out, c.libtiff)) {
        return 1;
      }
    }
  }
  std::printf("%-30s %8s | %9s %9s %9s | %8s %8s\n", "case", "raster", "fastest", "zlib", "libtiff", "fastest/",
              "zlib/");
  std::printf("%-30s %8s | %9s %9s %9s | %8s %8s\n", "", "MB", "MB/s", "MB/s", "MB/s", "libtiff", "libtiff");
  for (const Case& c : cases) {
    const double megabytes = c.rasterBytes / kBytesPerMegabyte;
    const double fastest = megabytes / Median(c.fastest);
    const double zlib = megabytes / Median(c.zlib);
    const double libtiff = megabytes / Median(c.libtiff);
    std::string name = c.path.substr(c.path.find_last_of('/') + 1);
    std::printf("%-30s %8.1f | %9.1f %9.1f %9.1f | %8.2f %8.2f\n", name.c_str(), megabytes, fastest, zlib, libtiff,
                fastest / libtiff, zlib / libtiff);
  }
  return 0;
}
