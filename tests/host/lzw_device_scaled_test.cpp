// LZW pictures in the device-scaled mode, through ImportGR: at a zoom of 1/1 on a device of the file's own
// resolution the played picture is the image itself, and at 2/1 every pixel is a 2 x 2 block, whatever the
// strip layout and the predictor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/filter_api.h"
#include "tests/support/corpus.h"
#include "tests/support/lzw_encoder.h"
#include "tests/support/temp_file.h"
#include "tests/support/tiff_builder.h"
#include "tests/support/wmf_reader.h"

namespace mora {
namespace {

// Rows of grey or RGB samples with edges and gradients, different in every row.
std::vector<uint8_t> Samples(uint32_t width, uint32_t height, uint32_t samples) {
  std::vector<uint8_t> bytes(size_t{width} * height * samples);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width * samples; ++x) {
      // The product wraps at 256, which gives the edges: 6 x 37 = 222 is followed by 7 x 37 = 259,
      // stored as 3. The 0x5a applies from byte width on, so it changes RGB rows and leaves grey
      // ones alone.
      bytes[(size_t{y} * width * samples) + x] = static_cast<uint8_t>((x * 37u + y * 11u) ^ (x < width ? 0u : 0x5au));
    }
  }
  return bytes;
}

// Horizontal differencing as an encoder writes Predictor 2 samples.
std::vector<uint8_t> Differenced(std::vector<uint8_t> bytes, uint32_t width, uint32_t samples) {
  // Each row is differenced on its own, so the result can be cut into strips at any row. The width
  // must be at least 1.
  const size_t rowBytes = size_t{width} * samples;
  for (size_t row = 0; row < bytes.size(); row += rowBytes) {
    // From right to left, so that the left neighbour still holds its original value when it is
    // subtracted. Grey 10, 15, 12 becomes 10, 5, 253. In RGB the neighbour is the same channel of
    // the pixel before, and the first pixel stays as it is.
    for (size_t i = rowBytes - 1; i >= samples; --i)
      bytes[row + i] = static_cast<uint8_t>(bytes[row + i] - bytes[row + i - samples]);
  }
  return bytes;
}

TEST(LzwDeviceScaled, PlaysAsTheImageAtOneToOneAndAsBlocksAtTwo) {
  struct Case {
    uint32_t samples;
    uint32_t predictor;
    uint32_t rowsPerStrip;
  };
  // The 23 rows do not divide evenly into strips of 5, 3, 4 or 7, so those cases end in a short
  // strip; the last case is a single strip.
  const Case cases[] = {{1, 1, 5}, {1, 2, 3}, {3, 1, 4}, {3, 2, 7}, {1, 1, 23}};
  constexpr uint32_t kWidth = 19, kHeight = 23;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.samples << " samples, predictor " << c.predictor << ", " << c.rowsPerStrip
                                    << " rows a strip");
    const std::vector<uint8_t> samples = Samples(kWidth, kHeight, c.samples);
    // The undifferenced samples are kept, as the played picture is compared with them.
    const std::vector<uint8_t> stored = c.predictor == 2 ? Differenced(samples, kWidth, c.samples) : samples;
    test::TiffImage image{.width = kWidth,
                          .length = kHeight,
                          .bitsPerSample = 8,
                          .samplesPerPixel = c.samples,
                          .photometric = c.samples == 3 ? 2u : 1u,
                          .compression = 5,
                          .rowsPerStrip = c.rowsPerStrip,
                          .xResNum = 96,
                          .yResNum = 96};
    const size_t stripBytes = size_t{kWidth} * c.samples * c.rowsPerStrip;
    for (size_t at = 0; at < stored.size(); at += stripBytes) {
      // The last strip stops at the end of the data. RGB with 4 rows a strip has 228 bytes a strip
      // and 1311 in all: five full strips and one of 171 bytes, which is 3 rows.
      const size_t end = std::min(stored.size(), at + stripBytes);
      // Every strip is compressed by itself, because a TIFF reader starts LZW afresh at each one.
      image.strips.push_back(test::EncodeLzw(std::vector<uint8_t>(stored.begin() + static_cast<ptrdiff_t>(at),
                                                                  stored.begin() + static_cast<ptrdiff_t>(end))));
    }
    test::TiffBuilder tiff;
    tiff.Image(image).Set(test::ShortEntry(TagPredictor, c.predictor));
    test::TempFile file(tiff.Build());

    for (uint16_t zoom : {uint16_t{1}, uint16_t{2}}) {
      SCOPED_TRACE(testing::Message() << "zoom " << zoom << "/1");
      // File and device both have 96 dpi, so the zoom alone sets the size: 19 x 23, then 38 x 46.
      test::ImportResult result = test::ImportFile(file.c_str(), PrefScaleToDevice, zoom, 1, 96, 96, 32);
      ASSERT_EQ(result.status, 0);
      const int width = static_cast<int>(kWidth * zoom), height = static_cast<int>(kHeight * zoom);
      EXPECT_EQ(result.picture.bounds.right, width);
      EXPECT_EQ(result.picture.bounds.bottom, height);
      const std::vector<uint8_t> played = test::PlayToRgb(result.picture.metafile, width, height);
      DeleteMetaFile(result.picture.metafile);
      ASSERT_EQ(played.size(), size_t(width) * size_t(height) * 3);
      size_t wrong = 0;
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          // Dividing by the zoom maps a block back to its pixel: at zoom 2, x = 7 and y = 5 lead
          // to pixel 3 of row 2, number 2 x 19 + 3 = 41.
          const size_t source = (size_t(y / zoom) * kWidth + size_t(x / zoom)) * c.samples;
          for (uint32_t channel = 0; channel < 3; ++channel) {
            // A grey sample must appear alike in red, green and blue.
            const uint8_t want = samples[source + (c.samples == 3 ? channel : 0)];
            // Counted rather than expected one by one, so a bad picture gives one message instead
            // of thousands.
            if (played[(size_t(y) * size_t(width) + size_t(x)) * 3 + channel] != want) ++wrong;
          }
        }
      }
      EXPECT_EQ(wrong, 0u) << "samples that differ from the image";
    }
  }
}

}  // namespace
}  // namespace mora
