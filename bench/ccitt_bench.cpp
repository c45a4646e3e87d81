// ccitt-bench: the T.4 and T.6 row decoder beside libtiff on the same files, in one run.
//
//   ccitt-bench [--passes N] FILE...
//
// For every file (compression 3 or 4, strips, one bit per pixel) the raw strips are read into memory once;
// then, in every pass and in turn: DecodeFaxRows over every strip into a strip of rows, and libtiff's
// TIFFReadEncodedStrip over every strip (which also reads the strip from the file). Each figure is the median
// over the passes, in MB (10^6 bytes) of decoded raster, (width + 7) / 8 x length, per second.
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
#include "decode/ccitt.h"

namespace {

constexpr int kDefaultPasses = 7;
using mora::bench::kBytesPerMegabyte;

using mora::bench::Median;
using mora::bench::Seconds;

struct Case {
  std::string path;
  mora::FaxCoding coding = mora::FaxCoding::Group4;
  uint32_t width = 0;
  uint32_t rowBytes = 0;
  std::vector<std::vector<uint8_t>> strips;  // raw
  std::vector<uint32_t> stripRows;
  double rasterBytes = 0;
  std::vector<double> ours, libtiff;
};

bool Load(const char* path, Case& c) {
  TIFF* tif = TIFFOpen(path, "r");
  if (tif == nullptr) return false;
  uint16_t compression = 0, bits = 1, samples = 1;
  uint32_t group3Options = 0, height = 0, rowsPerStrip = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &c.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  if ((compression != COMPRESSION_CCITTFAX3 && compression != COMPRESSION_CCITTFAX4) || TIFFIsTiled(tif) ||
      bits != 1 || samples != 1) {
    TIFFClose(tif);
    std::fprintf(stderr, "ccitt-bench: %s is not a bilevel Group 3 or Group 4 file in strips\n", path);
    return false;
  }
  if (compression == COMPRESSION_CCITTFAX3) {
    TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &group3Options);
    c.coding = (group3Options & GROUP3OPT_2DENCODING) != 0 ? mora::FaxCoding::TwoDimensional
                                                           : mora::FaxCoding::OneDimensional;
  }
  c.path = path;
  c.rowBytes = (c.width + 7) / 8;
  rowsPerStrip = std::min(rowsPerStrip, height);
  for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
    tmsize_t raw = TIFFRawStripSize(tif, s);
    std::vector<uint8_t> bytes(static_cast<size_t>(raw));
    if (TIFFReadRawStrip(tif, s, bytes.data(), raw) != raw) {
      TIFFClose(tif);
      return false;
    }
    c.strips.push_back(std::move(bytes));
    c.stripRows.push_back(std::min(rowsPerStrip, height - s * rowsPerStrip));
  }
  c.rasterBytes = double(c.rowBytes) * height;
  TIFFClose(tif);
  return true;
}

bool TimeOurs(Case& c, std::vector<uint8_t>& out, std::vector<uint32_t>& lists) {
  auto start = std::chrono::steady_clock::now();
  const size_t elements = mora::FaxChangesElements(c.width);
  for (size_t s = 0; s < c.strips.size(); ++s) {
    mora::FaxChanges changes{lists.data(), lists.data() + elements};
    mora::ResetFaxReference(changes, c.width);
    const mora::FaxRowsResult result = mora::DecodeFaxRows(c.coding, c.width, c.strips[s].data(), c.strips[s].size(),
                                                           0, changes, out.data(), c.rowBytes, c.stripRows[s]);
    if (result.stop != mora::FaxStop::RowsDone) {
      std::fprintf(stderr, "ccitt-bench: %s: strip %zu stops at row %u\n", c.path.c_str(), s, result.rows);
      return false;
    }
  }
  c.ours.push_back(Seconds(start));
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
    std::fprintf(stderr, "usage: ccitt-bench [--passes N] FILE...\n");
    return 2;
  }
  for (int pass = 0; pass < passes; ++pass) {
    for (Case& c : cases) {
      std::vector<uint8_t> out(size_t{c.rowBytes} * *std::max_element(c.stripRows.begin(), c.stripRows.end()));
      std::vector<uint32_t> lists(2 * mora::FaxChangesElements(c.width));
      if (!TimeOurs(c, out, lists) || !mora::bench::TimeLibtiffStrips(c.path, out, c.libtiff)) return 1;
    }
  }
  std::printf("%-30s %8s | %9s %9s | %8s\n", "case", "raster", "ours", "libtiff", "ours/");
  std::printf("%-30s %8s | %9s %9s | %8s\n", "", "MB", "MB/s", "MB/s", "libtiff");
  for (const Case& c : cases) {
    const double megabytes = c.rasterBytes / kBytesPerMegabyte;
    const double ours = megabytes / Median(c.ours);
    const double libtiff = megabytes / Median(c.libtiff);
    std::string name = c.path.substr(c.path.find_last_of('/') + 1);
    std::printf("%-30s %8.1f | %9.1f %9.1f | %8.2f\n", name.c_str(), megabytes, ours, libtiff, ours / libtiff);
  }
  return 0;
}
