// Predictor 2 against libtiff: each case writes a picture of random samples with libtiff's Deflate encoder and
// horizontal differencing, inflates the stored strips with our decoder, undoes the differencing row by row as a
// strip producer does and compares the bytes with libtiff's own decoding (put back into the file's byte order).
#include "decode/predictor.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "decode/deflate.h"
#include "tests/support/temp_file.h"

namespace mora {
namespace {

struct Case {
  const char* name;
  uint16_t bits;
  uint16_t samples;
  uint16_t planar;
  bool bigEndian;
};

const Case kCases[] = {
    {"Grey8", 8, 1, 1, false},
    {"GreyAlpha8", 8, 2, 1, false},
    {"Rgb8", 8, 3, 1, false},
    {"Cmyk8Planar", 8, 4, 2, false},
    {"Rgba8", 8, 4, 1, true},
    {"Grey16", 16, 1, 1, false},
    {"Grey16BigEndian", 16, 1, 1, true},
    {"Rgb16BigEndian", 16, 3, 1, true},
    {"Rgba16Planar", 16, 4, 2, false},
    {"Rgb16PlanarBigEndian", 16, 3, 2, true},
};

constexpr uint32_t kWidth = 37;
constexpr uint32_t kLength = 9;
constexpr uint32_t kRowsPerStrip = 4;

class PredictorAgainstLibtiff : public ::testing::TestWithParam<Case> {};

TEST_P(PredictorAgainstLibtiff, UndoesWhatLibtiffDifferenced) {
  const Case& c = GetParam();
  test::TempFile file({});
  const uint32_t planes = c.planar == 2 ? c.samples : 1;
  const uint32_t perPlane = c.planar == 2 ? 1 : c.samples;
  const uint32_t rowBytes = kWidth * perPlane * c.bits / 8;
  {
    TIFF* tif = TIFFOpen(file.c_str(), c.bigEndian ? "wb" : "wl");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kLength);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, c.planar);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (c.samples == 2 || c.samples == 4) {
      const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    std::mt19937 random(static_cast<uint32_t>(std::hash<std::string>{}(c.name)));
    std::vector<uint8_t> row(rowBytes);
    for (uint32_t p = 0; p < planes; ++p) {
      for (uint32_t y = 0; y < kLength; ++y) {
        // Smooth rows with noise, so that the differences are small and large in turn.
        for (uint32_t k = 0; k < rowBytes; ++k) row[k] = static_cast<uint8_t>(k * 3 + y + (random() >> 29));
        ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, static_cast<uint16_t>(p)), 1);
      }
    }
    TIFFClose(tif);
  }

  TIFF* tif = TIFFOpen(file.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  const uint32_t strips = TIFFNumberOfStrips(tif);
  ASSERT_EQ(strips, planes * ((kLength + kRowsPerStrip - 1) / kRowsPerStrip));
  for (uint32_t s = 0; s < strips; ++s) {
    SCOPED_TRACE("strip " + std::to_string(s));
    const uint32_t rows =
        std::min(kRowsPerStrip, kLength - (s % ((kLength + kRowsPerStrip - 1) / kRowsPerStrip)) * kRowsPerStrip);
    std::vector<uint8_t> raw(static_cast<size_t>(TIFFRawStripSize(tif, s)));
    ASSERT_GT(TIFFReadRawStrip(tif, s, raw.data(), static_cast<tmsize_t>(raw.size())), 0);
    std::vector<uint8_t> ours(size_t{rowBytes} * rows);
    uint32_t written = 0;
    DeflateStop stop;
    ASSERT_EQ(DecodeDeflateStrip(raw.data(), static_cast<uint32_t>(raw.size()), ours.data(),
                                 static_cast<uint32_t>(ours.size()), written, stop),
              StatusOk);
    ASSERT_EQ(written, ours.size());
    for (uint32_t y = 0; y < rows; ++y) {
      UndoPredictorRow(ours.data() + size_t{y} * rowBytes, rowBytes, c.bits, perPlane, c.bigEndian);
    }

    std::vector<uint8_t> theirs(ours.size());
    ASSERT_EQ(TIFFReadEncodedStrip(tif, s, theirs.data(), static_cast<tmsize_t>(theirs.size())),
              static_cast<tmsize_t>(theirs.size()));
    // libtiff hands 16-bit samples over in the machine's (little-endian) order.
    if (c.bits == 16 && c.bigEndian) {
      for (size_t k = 0; k + 1 < theirs.size(); k += 2) std::swap(theirs[k], theirs[k + 1]);
    }
    EXPECT_EQ(ours, theirs);
  }
  TIFFClose(tif);
}

INSTANTIATE_TEST_SUITE_P(Layouts, PredictorAgainstLibtiff, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Rows of every length up to a few wide groups, at every distance the specialised loops take and beyond: the
// same bytes as one byte added to the byte a distance before it, in order.
TEST(UndoHorizontalDifferencing, RowsOfEveryLengthAndDistance) {
  for (uint32_t distance = 1; distance <= 6; ++distance) {
    for (uint32_t bytes = 0; bytes <= 70; ++bytes) {
      std::vector<uint8_t> row(bytes);
      for (uint32_t k = 0; k < bytes; ++k) row[k] = static_cast<uint8_t>(k * 97 + distance * 13 + 5);
      std::vector<uint8_t> want = row;
      for (uint32_t k = distance; k < bytes; ++k) want[k] = static_cast<uint8_t>(want[k] + want[k - distance]);
      UndoHorizontalDifferencing(row.data(), bytes, distance);
      EXPECT_EQ(row, want) << "distance " << distance << ", " << bytes << " bytes";
    }
  }
}

// Rows of 8-bit grey under Predictor 2 placed into a band, of every length around the 16-byte steps: each row
// goes into the band bottom row first restored, restored in the strip buffer too, and nothing beyond the row is
// touched.
TEST(PlaceStripRows, GreyRowsOfEveryLengthUnderPredictor2) {
  constexpr uint32_t kRows = 3;
  for (uint32_t width = 0; width <= 70; ++width) {
    const uint32_t stride = (width + 3) / 4 * 4 + 8;  // room past each row, which must stay as it is
    std::vector<uint8_t> strip(size_t{width} * kRows);
    for (uint32_t k = 0; k < strip.size(); ++k) strip[k] = static_cast<uint8_t>(k * 89 + width * 7 + 3);
    std::vector<uint8_t> image = strip;
    for (uint32_t r = 0; r < kRows; ++r) {
      for (uint32_t x = 1; x < width; ++x) {
        image[size_t{r} * width + x] =
            static_cast<uint8_t>(image[size_t{r} * width + x] + image[size_t{r} * width + x - 1]);
      }
    }
    std::vector<uint8_t> band(size_t{stride} * kRows, 0xA5);
    ImportJob job{};
    job.rowBytes = width;
    job.predictor = 2;
    job.samplesPerPixel = 1;
    job.bitsPerPixel = 8;
    PlaceStripRows(job, strip.data(), band.data(), kRows, stride);
    EXPECT_EQ(strip, image) << "restored in the strip buffer, width " << width;
    for (uint32_t r = 0; r < kRows; ++r) {
      const uint8_t* target = band.data() + size_t{kRows - 1 - r} * stride;
      EXPECT_TRUE(std::equal(target, target + width, image.begin() + ptrdiff_t{r} * width))
          << "row " << r << ", width " << width;
      EXPECT_TRUE(std::all_of(target + width, target + stride, [](uint8_t b) { return b == 0xA5; }))
          << "row " << r << ", width " << width;
    }
  }
}

// Which depths each import admits Predictor 2 on.
TEST(CheckPredictor, DepthsEachImportAdmits) {
  struct Admission {
    bool extended;
    uint32_t bits;
    uint32_t samples;
    Status status;
  };
  const Admission kAdmissions[] = {
      {false, 8, 1, StatusOk},
      {false, 8, 3, StatusOk},
      {false, 4, 1, StatusUnsupportedCompression},
      {false, 16, 1, StatusUnsupportedCompression},
      {true, 8, 4, StatusOk},
      {true, 16, 1, StatusOk},
      {true, 16, 3, StatusOk},
      {true, 4, 1, StatusUnsupportedCompression},
      {true, 2, 1, StatusUnsupportedCompression},
      {true, 1, 1, StatusUnsupportedCompression},
  };
  for (const Admission& a : kAdmissions) {
    ImportJob job{};
    job.options = a.extended ? uint32_t{ExtendedImport} : 0u;
    job.predictor = 2;
    job.bitsPerSample = a.bits;
    job.samplesPerPixel = a.samples;
    job.bitsPerPixel = a.bits * a.samples;
    EXPECT_EQ(CheckPredictor(job), a.status)
        << (a.extended ? "extended " : "classic ") << a.bits << " x " << a.samples;
    job.predictor = 1;
    EXPECT_EQ(CheckPredictor(job), StatusOk);
  }
}

}  // namespace
}  // namespace mora
