// The row writer: stored rows in calls of uneven sizes become upright bands, top band first, that together are
// the converter's picture; its blocks come from the module heap and go back to it, also when one is refused.
#include "output/converted_rows.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/module.h"
#include "output/reduced_bands.h"
#include "platform/portable/hooks.h"
#include "tests/support/converter_reference.h"

namespace mora {
namespace {

using test::BitmapPixel;
using test::ConvertedPicture;
using test::Picture;

// The bands as the band output would receive them, put in place: top band first, one after the other, or for
// orientation 3 and 4 read top first, bottom band first, one above the other.
struct Capture {
  uint32_t stride = 0;
  uint32_t length = 0;  // display rows
  bool bottomFirst = false;
  uint32_t covered = 0;  // display rows handed on so far
  uint32_t bands = 0;
  std::vector<uint8_t> rows;  // top row first
};
Capture* g_capture = nullptr;

Status CaptureBand(ImportJob& job) {
  Capture& c = *g_capture;
  EXPECT_EQ(job.bandsBottomFirst, c.bottomFirst);
  if (c.bottomFirst) {
    EXPECT_EQ(job.bandTop + job.bandRows, c.length - c.covered)
        << "bands must come bottom first, one above the other";
  } else {
    EXPECT_EQ(job.bandTop, c.covered) << "bands must come top first, one after the other";
  }
  EXPECT_EQ(job.bandBytes, job.bandRows * c.stride);
  if (c.rows.empty()) c.rows.resize(size_t{c.length} * c.stride);
  // The band's rows run bottom-up from bandBits.
  for (uint32_t j = 0; j < job.bandRows && job.bandTop + j < c.length; ++j) {
    const uint8_t* row = job.bandBits + size_t{job.bandRows - 1 - j} * c.stride;
    std::copy(row, row + c.stride, c.rows.begin() + static_cast<ptrdiff_t>(size_t{job.bandTop + j} * c.stride));
  }
  c.covered += job.bandRows;
  ++c.bands;
  return StatusOk;
}

struct Layout {
  const char* name;
  uint32_t photometric, bits, samples, extra, extraKind, planar, subX, subY, width, length;
};

const Layout kLayouts[] = {
    // Wide enough that a picture takes several bands of kConvertedBandBytes.
    {"Bilevel", 1, 1, 1, 0, 0, 1, 1, 1, 2001, 1100},
    {"Grey2", 0, 2, 1, 0, 0, 1, 1, 1, 3001, 400},
    {"RgbAlpha16Planar", 2, 16, 4, 1, 2, 2, 1, 1, 1999, 101},
    {"YCbCr42", 6, 8, 3, 0, 0, 1, 4, 2, 2001, 111},
};

TEST(ConvertedRows, BandsMakeTheConvertersPicture) {
  for (const Layout& l : kLayouts) {
    std::mt19937 random(11);
    std::vector<std::vector<uint8_t>> planes;
    // Orientation 3 and 4 twice: read top first, and bottom first as for a reduced picture.
    for (uint32_t run = 1; run <= 10; ++run) {
      const uint32_t orientation = run <= 8 ? run : run - 6;
      const bool reduced = run > 8;
      SCOPED_TRACE(std::string(l.name) + ", orientation " + std::to_string(orientation) +
                   (reduced ? ", reduced" : ""));
      SampleFormat f;
      SetDefaultSampleFormat(f, l.photometric);
      f.width = l.width;
      f.length = l.length;
      f.bitsPerSample = l.bits;
      f.samplesPerPixel = l.samples;
      f.extraSamples = l.extra;
      f.firstExtraSample = l.extraKind;
      f.planarConfiguration = l.planar;
      f.subsampleX = l.subX;
      f.subsampleY = l.subY;
      f.orientation = orientation;
      SampleConverter c;
      ASSERT_EQ(PrepareSampleConverter(f, c), SampleLayoutOk);
      const uint32_t groups = (l.length + c.rowsPerGroup - 1) / c.rowsPerGroup;
      if (planes.empty()) {
        for (uint32_t p = 0; p < c.planes; ++p) {
          planes.emplace_back(size_t{groups} * c.inputGroupBytes);
          for (auto& b : planes.back()) b = static_cast<uint8_t>(random() >> 24);
        }
      }
      bool tailsClear = false;
      const Picture expected = ConvertedPicture(c, planes, tailsClear);

      ImportJob job{};
      ReducedBands reduction{};  // only its presence counts here: the reduction takes bands top first
      if (reduced) job.reducedBands = &reduction;
      Capture capture;
      capture.stride = (c.outputBits * c.displayWidth + 31) / 32 * 4;
      capture.length = c.displayLength;
      capture.bottomFirst = c.reversesRows && !reduced;
      g_capture = &capture;
      job.bandSink = CaptureBand;
      ConvertedRowWriter writer{};
      ASSERT_EQ(BeginConvertedRows(job, c, writer), StatusOk);
      ASSERT_EQ(StoredRowsComeBottomFirst(job, c), c.reversesRows && reduced);
      // Calls of 1, 2, 3, ... groups in turn, so that they end anywhere within the bands; top first, or for
      // a reduced picture's orientation 3 and 4 bottom first, each call's rows still in stored order.
      uint32_t done = 0;
      for (uint32_t size = 1; done < groups; ++size) {
        const uint32_t n = std::min(size, groups - done);
        const uint32_t group = StoredRowsComeBottomFirst(job, c) ? groups - done - n : done;
        const uint32_t rows = std::min(n * c.rowsPerGroup, l.length - group * c.rowsPerGroup);
        const uint8_t* at[4] = {};
        for (uint32_t p = 0; p < c.planes; ++p) at[p] = planes[p].data() + size_t{group} * c.inputGroupBytes;
        ASSERT_EQ(WriteConvertedRows(job, writer, at, rows), StatusOk);
        done += n;
      }
      ASSERT_EQ(FinishConvertedRows(job, writer), StatusOk);
      EndConvertedRows(writer);
      EndConvertedRows(writer);  // a second time does nothing

      EXPECT_GT(capture.bands, orientation >= 5 ? 0u : 1u) << "the picture should take several bands";
      ASSERT_EQ(capture.covered, c.displayLength);
      for (uint32_t y = 0; y < c.displayLength; y += 7) {
        for (uint32_t x = 0; x < c.displayWidth; x += 3) {
          ASSERT_EQ(BitmapPixel(c, capture.rows.data() + size_t{y} * capture.stride, x), expected.at(x, y))
              << "at " << x << "," << y;
        }
      }
    }
  }
}

// A short file: the rows that never come are zero bytes, in every band after the last one written.
TEST(ConvertedRows, RowsThatNeverCameAreZero) {
  for (const bool reduced : {false, true}) {
    for (uint32_t orientation : {1u, 3u, 6u}) {
      SCOPED_TRACE("orientation " + std::to_string(orientation) + (reduced ? ", reduced" : ""));
      SampleFormat f;
      SetDefaultSampleFormat(f, 1);
      f.width = 3000;
      f.length = 300;
      f.bitsPerSample = 8;
      f.samplesPerPixel = 1;
      f.orientation = orientation;
      SampleConverter c;
      ASSERT_EQ(PrepareSampleConverter(f, c), SampleLayoutOk);
      std::vector<uint8_t> rows(size_t{120} * c.inputGroupBytes, 0xFF);
      ImportJob job{};
      ReducedBands reduction{};
      if (reduced) job.reducedBands = &reduction;
      Capture capture;
      capture.stride = (c.outputBits * c.displayWidth + 31) / 32 * 4;
      capture.length = c.displayLength;
      capture.bottomFirst = c.reversesRows && !reduced;
      g_capture = &capture;
      job.bandSink = CaptureBand;
      ConvertedRowWriter writer{};
      ASSERT_EQ(BeginConvertedRows(job, c, writer), StatusOk);
      const uint8_t* at[1] = {rows.data()};
      ASSERT_EQ(WriteConvertedRows(job, writer, at, 120), StatusOk);
      ASSERT_EQ(FinishConvertedRows(job, writer), StatusOk);
      EndConvertedRows(writer);
      ASSERT_EQ(capture.covered, c.displayLength);
      // Stored row r, column x is display pixel (x, r) in orientation 1, (2999 - x, 299 - r) in 3, (299 - r, x) in
      // 6. Orientation 3 of a reduced picture is written bottom first: the rows that came are the last 120.
      for (uint32_t r : {0u, 119u, 120u, 179u, 180u, 299u}) {
        const uint32_t x = orientation == 6 ? 299 - r : orientation == 3 ? 2999 : 0;
        const uint32_t y = orientation == 1 ? r : orientation == 3 ? 299 - r : 0;
        const bool came = orientation == 3 && reduced ? r >= 180 : r < 120;
        EXPECT_EQ(capture.rows[size_t{y} * capture.stride + x], came ? 0xFF : 0x00) << "stored row " << r;
      }
    }
  }
}

// Only turned pictures (5 to 8) are held whole: the rest take one band, however large the picture.
TEST(ConvertedRows, OnlyTurnedPicturesAreHeldWhole) {
  for (uint32_t orientation = 1; orientation <= 8; ++orientation) {
    for (const uint32_t subsampling : {1u, 2u}) {
      SCOPED_TRACE("orientation " + std::to_string(orientation) + ", subsampling " + std::to_string(subsampling));
      SampleFormat f;
      SetDefaultSampleFormat(f, subsampling == 1 ? 2 : 6);
      f.width = 3000;
      f.length = 2001;
      f.bitsPerSample = 8;
      f.samplesPerPixel = 3;
      f.subsampleX = subsampling;
      f.subsampleY = subsampling;
      if (subsampling > 1 && orientation >= 5) continue;  // the same whole block as without
      f.orientation = orientation;
      SampleConverter c;
      ASSERT_EQ(PrepareSampleConverter(f, c), SampleLayoutOk);
      const size_t before = platform::HeapLiveBytes(g_heap);
      ImportJob job{};
      ConvertedRowWriter writer{};
      ASSERT_EQ(BeginConvertedRows(job, c, writer), StatusOk);
      const size_t held = platform::HeapLiveBytes(g_heap) - before;
      EndConvertedRows(writer);
      const size_t picture = size_t{3000} * 3 * 2001;
      if (orientation >= 5) {
        EXPECT_GE(held, picture);
      } else {
        EXPECT_LE(held, size_t{kConvertedBandBytes} + 4 * 9000);
      }
    }
  }
}

TEST(ConvertedRows, RefusedBlocksLeaveNothingBehind) {
  for (uint32_t orientation : {1u, 4u, 7u}) {
    SampleFormat f;
    SetDefaultSampleFormat(f, 2);
    f.width = 50;
    f.length = 40;
    f.bitsPerSample = 8;
    f.samplesPerPixel = 3;
    f.orientation = orientation;
    SampleConverter c;
    ASSERT_EQ(PrepareSampleConverter(f, c), SampleLayoutOk);
    for (unsigned n = 1; n <= 2; ++n) {
      platform::ClearFailures();
      platform::FailNth(platform::FailPoint::HeapAlloc, n);
      ImportJob job{};
      ConvertedRowWriter writer{};
      const Status status = BeginConvertedRows(job, c, writer);
      // Orientation 1 and 4 need one block (the band), 7 two (the band and the picture).
      const unsigned blocks = orientation == 7 ? 2 : 1;
      EXPECT_EQ(status, n <= blocks ? StatusNoMemory : StatusOk)
          << "orientation " << orientation << ", failure " << n;
      EndConvertedRows(writer);
    }
  }
  platform::ClearFailures();
}

}  // namespace
}  // namespace mora
