// Every accepted file of the corpus imported in the device-scaled mode on a few reference devices: the picture
// takes the size that the device's resolution and the zoom give, in device pixels, and its device bitmaps tile
// that extent from top to bottom without a gap or an overlap.
//
// The geometry is worked out here from the file's own resolution entries, read independently of the filter.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/status.h"
#include "core/tiff_codes.h"
#include "tests/support/corpus.h"
#include "tests/support/wmf_reader.h"

namespace mora::test {
namespace {

struct Device {
  const char* name;
  int dpiX, dpiY, bits;
  uint16_t zoomNum, zoomDen;
};
constexpr Device kDevices[] = {
    {"96 dpi, 32 bits, zoom 1/1", 96, 96, 32, 1, 1},
    {"72 dpi palette device, zoom 1/1", 72, 72, 8, 1, 1},
    {"1-bit 200 x 100 dpi, zoom 2/3", 200, 100, 1, 2, 3},
};
// Every accepted file goes through the first device; the others take the files up to this size, which cover
// every codec and depth, so that the suite stays quick under the sanitizers.
constexpr uintmax_t kLargestFileOnEveryDevice = 256 * 1024;

constexpr uint32_t kResolutionUnitCentimetre = 3;
// A chain longer than this is a loop; the corpus has none that the filter accepts.
constexpr int kLongestChain = 64;

// The resolution of the directory that an import takes (the first that is neither a reduced-resolution image
// nor a transparency mask), as the entries give it: rationals per inch, centimetres converted where the
// ResolutionUnit entry stands, 300/1 where an entry is missing.
struct Resolution {
  bool found = false;
  uint32_t xNum = 300, xDen = 1, yNum = 300, yDen = 1;
};

struct RawTiff {
  std::vector<uint8_t> bytes;
  bool bigEndian = false;
  uint32_t Get(size_t at, size_t width) const {
    uint32_t v = 0;
    if (at > bytes.size() || width > bytes.size() - at) return 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | bytes[at + (bigEndian ? i : width - 1 - i)];
    return v;
  }
};

Resolution ReadResolution(const std::string& path) {
  RawTiff tiff;
  std::ifstream in(path, std::ios::binary);
  tiff.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  Resolution result;
  if (tiff.bytes.size() < 8) return result;
  tiff.bigEndian = tiff.bytes[0] == 'M';
  uint32_t directory = tiff.Get(4, 4);
  for (int depth = 0; depth < kLongestChain && directory != 0; ++depth) {
    Resolution r;
    bool skipped = false;
    uint32_t entries = tiff.Get(directory, 2);
    for (uint32_t i = 0; i < entries; ++i) {
      size_t at = size_t{directory} + 2 + 12 * size_t{i};
      uint16_t tag = uint16_t(tiff.Get(at, 2));
      uint16_t type = uint16_t(tiff.Get(at + 2, 2));
      uint32_t value = type == 3 ? tiff.Get(at + 8, 2) : tiff.Get(at + 8, 4);
      uint32_t offset = tiff.Get(at + 8, 4);
      if (tag == TagNewSubfileType && (value & 5) != 0) skipped = true;
      if (tag == TagSubfileType && value == 2) skipped = true;
      if (tag == TagPhotometricInterpretation && value == PhotometricMask) skipped = true;
      if (tag == TagXResolution) r.xNum = tiff.Get(offset, 4), r.xDen = tiff.Get(offset + 4, 4);
      if (tag == TagYResolution) r.yNum = tiff.Get(offset, 4), r.yDen = tiff.Get(offset + 4, 4);
      if (tag == TagResolutionUnit && value == kResolutionUnitCentimetre) {
        // Pixels per centimetre into pixels per inch, each product kept to 32 bits.
        r.xNum *= 254u, r.yNum *= 254u, r.xDen *= 100u, r.yDen *= 100u;
      }
    }
    if (!skipped) {
      r.found = true;
      return r;
    }
    directory = tiff.Get(size_t{directory} + 2 + 12 * size_t{entries}, 4);
  }
  return result;
}

struct Geometry {
  uint32_t width = 0, height = 0, unitsPerInch = 0;
};

// The device-scaled picture: every product wraps at 32 bits before it is divided, as the filter computes it.
Geometry ScaledGeometry(uint32_t imageWidth, uint32_t imageLength, const Resolution& r, const Device& d) {
  uint32_t deviceX = uint32_t(d.dpiX), deviceY = uint32_t(d.dpiY);
  uint32_t xDpi = r.xNum / r.xDen, yDpi = r.yNum / r.yDen;
  if (xDpi <= 1) xDpi = deviceX;
  if (yDpi <= 1) yDpi = deviceY;
  Geometry g;
  g.width = imageWidth * d.zoomNum * deviceX / (uint32_t{d.zoomDen} * xDpi);
  if (g.width == 0) g.width = 1;
  g.height = deviceY * d.zoomNum * imageLength / (uint32_t{d.zoomDen} * yDpi);
  g.unitsPerInch = deviceX;
  return g;
}

// The device bitmaps of a device-scaled recording: all at x 0 and as wide as the picture, each beginning where
// the one above ended, the last ending at the picture's bottom. "" when they do; what is wrong otherwise.
std::string CheckTiling(HMETAFILE metafile, const Geometry& g) {
  std::vector<uint8_t> bytes = MetafileBytes(metafile);
  Wmf wmf;
  std::string error;
  if (!ParseWmf(bytes.data(), bytes.size(), wmf, error)) return "malformed metafile: " + error;
  uint32_t bottom = 0;
  for (const WmfRecord& r : wmf.records) {
    if (r.function == kMetaStretchDib) return "a stretch-blit record in the device-scaled mode";
    if (r.function != kMetaDibBitBlt) continue;
    DibRecord dib;
    if (!DecodeDibBitBlt(r, dib)) return "an undecodable block-transfer record";
    if (dib.xDst != 0 || uint32_t(dib.dstWidth) != g.width) {
      return "a band at x " + std::to_string(dib.xDst) + ", " + std::to_string(dib.dstWidth) + " wide";
    }
    if (uint32_t(dib.yDst) != bottom) {
      return "a band at row " + std::to_string(dib.yDst) + " after one ending at " + std::to_string(bottom);
    }
    bottom += uint32_t(dib.dstHeight);
  }
  if (bottom != g.height) return "the bands end at row " + std::to_string(bottom);
  return "";
}

TEST(DeviceScaledCorpus, PicturesTakeTheScaledSize) {
  std::string dir = CorpusDir();
  std::vector<CatalogRow> rows = ReadCatalog(dir);
  if (rows.empty()) GTEST_SKIP() << "no corpus catalog in " << dir;

  for (const Device& device : kDevices) {
    int imported = 0;
    for (const CatalogRow& row : rows) {
      if (row.expectedStatus != StatusOk) continue;
      std::string path = dir + "/" + row.file;
      if (&device != &kDevices[0] && std::filesystem::file_size(path) > kLargestFileOnEveryDevice) continue;
      Resolution resolution = ReadResolution(path);
      ASSERT_TRUE(resolution.found) << row.file;
      ASSERT_NE(resolution.xDen, 0u) << row.file;  // the filter refuses a zero denominator
      ASSERT_NE(resolution.yDen, 0u) << row.file;
      Geometry expected = ScaledGeometry(row.width, row.height, resolution, device);

      ImportResult result =
          ImportFile(path, PrefScaleToDevice, device.zoomNum, device.zoomDen, device.dpiX, device.dpiY, device.bits);
      ASSERT_EQ(result.status, StatusOk) << row.file << ", " << device.name;
      const RECT& b = result.picture.bounds;
      EXPECT_EQ(b.left, 0) << row.file;
      EXPECT_EQ(b.top, 0) << row.file;
      EXPECT_EQ(uint32_t(b.right), expected.width) << row.file << ", " << device.name;
      EXPECT_EQ(uint32_t(b.bottom), expected.height) << row.file << ", " << device.name;
      EXPECT_EQ(result.picture.unitsPerInch, expected.unitsPerInch) << row.file << ", " << device.name;
      EXPECT_EQ(CheckTiling(result.picture.metafile, expected), "") << row.file << ", " << device.name;
      DeleteMetaFile(result.picture.metafile);
      ++imported;
    }
    std::printf("%s: %d files imported at the scaled size\n", device.name, imported);
  }
}

// The direct mode's units per inch are the file's horizontal resolution: a check that the resolution read
// above is the one the filter reads, so that the scaled sizes are compared with the right expectation.
TEST(DeviceScaledCorpus, DirectUnitsPerInchAreTheFileResolution) {
  std::string dir = CorpusDir();
  std::vector<CatalogRow> rows = ReadCatalog(dir);
  if (rows.empty()) GTEST_SKIP() << "no corpus catalog in " << dir;
  for (const CatalogRow& row : rows) {
    if (row.expectedStatus != StatusOk) continue;
    std::string path = dir + "/" + row.file;
    Resolution resolution = ReadResolution(path);
    ImportResult result = ImportFile(path);
    ASSERT_EQ(result.status, StatusOk) << row.file;
    EXPECT_EQ(result.picture.unitsPerInch, resolution.xNum / resolution.xDen) << row.file;
    DeleteMetaFile(result.picture.metafile);
  }
}

}  // namespace
}  // namespace mora::test
