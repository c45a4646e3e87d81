// The extended import's memory-bound reading: pictures drawn bottom first (Orientation 3 and 4) in several strips
// with a short last one, in rows of tiles and in planes, over several bands, each file written with libtiff and
// its played picture held against libtiff's RGBA reader composited over white.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/reason.h"
#include "core/status.h"
#include "host/filter_api.h"
#include "platform/portable/hooks.h"
#include "tests/support/converter_reference.h"
#include "tests/support/corpus.h"
#include "tests/support/temp_file.h"
#include "tests/support/wmf_reader.h"

namespace mora {
namespace {

using namespace mora::test;

struct File {
  const char* name;
  uint32_t width = 300;
  uint32_t length = 701;  // RGB rows of 900 bytes: three bands
  uint16_t bits = 8;
  uint16_t samples = 3;
  uint16_t photometric = PHOTOMETRIC_RGB;
  uint16_t planar = PLANARCONFIG_CONTIG;
  uint32_t rowsPerStrip = 64;  // the last strip short
  uint32_t tileWidth = 0;      // 0: strips
  uint32_t tileLength = 0;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t predictor = 1;
  uint16_t orientation = 3;
  uint16_t subsample = 1;  // YCbCr only
};

// Every strip or tile of pseudo-random bytes, with a smooth run in each so that the codecs have something to
// compress.
void Write(const File& f, const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, f.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, f.length);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, f.bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, f.samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, f.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, f.planar);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, f.compression);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, f.orientation);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, 96.0);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, 96.0);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  if (f.predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, f.predictor);
  if (f.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, f.subsample, f.subsample);
  const bool tiled = f.tileWidth != 0;
  if (tiled) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, f.tileWidth);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, f.tileLength);
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, f.rowsPerStrip);
  }
  const tmsize_t size = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
  const uint32_t chunks = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  uint32_t seed = f.width * 7u + f.length;
  for (uint32_t c = 0; c < chunks; ++c) {
    std::vector<uint8_t> data(static_cast<size_t>(size));
    for (size_t i = 0; i < data.size(); ++i) {
      seed = seed * 1103515245u + 12345u;
      data[i] = i % 512 < 256 ? static_cast<uint8_t>(seed >> 16) : static_cast<uint8_t>(c + i / 512);
    }
    const tmsize_t written =
        tiled ? TIFFWriteEncodedTile(tif, c, data.data(), size) : TIFFWriteEncodedStrip(tif, c, data.data(), size);
    ASSERT_EQ(written, size) << f.name << " chunk " << c;
  }
  TIFFClose(tif);
}

void ExpectDrawnAsLibtiffDraws(const File& f) {
  SCOPED_TRACE(std::string(f.name) + ", orientation " + std::to_string(f.orientation));
  TempFile file(std::vector<uint8_t>{});
  Write(f, file.path);
  const Picture want = ReadRgbaOverWhite(file.path, f.orientation);
  ASSERT_FALSE(want.pixels.empty()) << "libtiff cannot read its own file";
  ImportResult result = ImportFile(file.path, PrefExtendedImport);
  ASSERT_EQ(result.status, StatusOk);
  const auto width = static_cast<uint32_t>(result.picture.bounds.right);
  const auto height = static_cast<uint32_t>(result.picture.bounds.bottom);
  const std::vector<uint8_t> rgb =
      PlayToRgb(result.picture.metafile, result.picture.bounds.right, result.picture.bounds.bottom);
  DeleteMetaFile(result.picture.metafile);
  ASSERT_EQ(width, want.width);
  ASSERT_EQ(height, want.length);
  int largest = 0;
  std::string where;
  for (uint32_t y = 0; y < want.length; ++y) {
    for (uint32_t x = 0; x < want.width; ++x) {
      const Rgb expected = want.at(x, y);
      for (int c = 0; c < 3; ++c) {
        const int d = std::abs(int{rgb[(size_t{y} * width + x) * 3 + size_t(c)]} - expected[size_t(c)]);
        if (d > 1 && where.empty()) where = "pixel " + std::to_string(x) + ", " + std::to_string(y);
        largest = std::max(largest, d);
      }
    }
  }
  EXPECT_LE(largest, 1) << where;
}

TEST(StreamedChunks, PicturesDrawnBottomFirstDrawAsLibtiffDraws) {
  const File kFiles[] = {
      {.name = "RGB strips"},
      {.name = "RGB in one strip", .rowsPerStrip = 701},
      {.name = "RGB strips of one row", .rowsPerStrip = 1},
      {.name = "RGB strips in planes", .planar = PLANARCONFIG_SEPARATE, .rowsPerStrip = 50},
      {.name = "grey strips, LZW with Predictor 2",
       .width = 1000,
       .samples = 1,
       .photometric = PHOTOMETRIC_MINISBLACK,
       .rowsPerStrip = 37,
       .compression = COMPRESSION_LZW,
       .predictor = 2},
      {.name = "16-bit grey strips, Deflate",
       .bits = 16,
       .samples = 1,
       .photometric = PHOTOMETRIC_MINISBLACK,
       .compression = COMPRESSION_ADOBE_DEFLATE},
      {.name = "RGB tiles, edge tiles cut", .tileWidth = 64, .tileLength = 48},
      {.name = "RGB tiles in planes, PackBits",
       .planar = PLANARCONFIG_SEPARATE,
       .tileWidth = 128,
       .tileLength = 64,
       .compression = COMPRESSION_PACKBITS},
      {.name = "YCbCr 2x2 strips, cut blocks",
       .width = 301,
       .photometric = PHOTOMETRIC_YCBCR,
       .rowsPerStrip = 16,
       .subsample = 2},
      {.name = "YCbCr 2x2 tiles",
       .photometric = PHOTOMETRIC_YCBCR,
       .tileWidth = 64,
       .tileLength = 32,
       .subsample = 2},
      {.name = "bilevel strips", .width = 9001, .bits = 1, .samples = 1, .photometric = PHOTOMETRIC_MINISWHITE},
  };
  for (const uint16_t orientation : {3, 4}) {
    for (File f : kFiles) {
      f.orientation = orientation;
      ExpectDrawnAsLibtiffDraws(f);
    }
  }
}

// Compressed strips of more than 1 MiB in one plane are decoded a piece of rows at a time (LZW, Deflate and
// PackBits): one strip and several, the last shorter, in one plane and in planes side by side, under Predictor 2,
// upright and mirrored, and drawn bottom first (Orientation 3 and 4, read top first like the others, their bands
// recorded bottom band first).
TEST(StreamedChunks, LargeCompressedStripsDecodedInPiecesDrawAsLibtiffDraws) {
  const File kFiles[] = {
      {.name = "16-bit grey in one LZW strip with Predictor 2",
       .width = 1000,
       .bits = 16,
       .samples = 1,
       .photometric = PHOTOMETRIC_MINISBLACK,
       .rowsPerStrip = 701,
       .compression = COMPRESSION_LZW,
       .predictor = 2},
      {.name = "16-bit RGB in LZW strips of 300 rows",
       .bits = 16,
       .rowsPerStrip = 300,
       .compression = COMPRESSION_LZW},
      {.name = "16-bit grey in one Deflate strip",
       .width = 1000,
       .bits = 16,
       .samples = 1,
       .photometric = PHOTOMETRIC_MINISBLACK,
       .rowsPerStrip = 701,
       .compression = COMPRESSION_ADOBE_DEFLATE,
       .predictor = 2},
      {.name = "RGB in planes, one LZW strip each, Predictor 2",
       .width = 2000,
       .planar = PLANARCONFIG_SEPARATE,
       .rowsPerStrip = 701,
       .compression = COMPRESSION_LZW,
       .predictor = 2},
      {.name = "16-bit RGB in planes, PackBits strips of 400 rows",
       .width = 2000,
       .bits = 16,
       .planar = PLANARCONFIG_SEPARATE,
       .rowsPerStrip = 400,
       .compression = COMPRESSION_PACKBITS},
      {.name = "16-bit grey in one PackBits strip",
       .width = 1000,
       .bits = 16,
       .samples = 1,
       .photometric = PHOTOMETRIC_MINISBLACK,
       .rowsPerStrip = 701,
       .compression = COMPRESSION_PACKBITS},
  };
  for (const uint16_t orientation : {1, 2, 3, 4}) {
    for (File f : kFiles) {
      f.orientation = orientation;
      ExpectDrawnAsLibtiffDraws(f);
    }
  }
}

// A row of tiles that, with two tiles more, takes more than 10 MiB is decoded in pieces of its rows, every tile
// of the row with a reader of its own (no compression, LZW, Deflate and PackBits): large tiles, the edge ones cut
// at both sides, in one plane and in planes, 16-bit and 8-bit, YCbCr blocks, under Predictor 2, upright, mirrored
// and drawn bottom first. (The 16-bit grey tiles are cut only at the bottom: libtiff's RGBA reader misplaces the
// rows of 16-bit grey tiles cut at the right.)
TEST(StreamedChunks, LargeTilesDecodedInPiecesDrawAsLibtiffDraws) {
  const File kFiles[] = {
      {.name = "16-bit grey, uncompressed tiles of 1024 x 1024",
       .width = 4096,
       .length = 1100,
       .bits = 16,
       .samples = 1,
       .photometric = PHOTOMETRIC_MINISBLACK,
       .tileWidth = 1024,
       .tileLength = 1024},
      {.name = "16-bit grey, LZW tiles of 1024 x 1024 with Predictor 2",
       .width = 4096,
       .length = 1100,
       .bits = 16,
       .samples = 1,
       .photometric = PHOTOMETRIC_MINISBLACK,
       .tileWidth = 1024,
       .tileLength = 1024,
       .compression = COMPRESSION_LZW,
       .predictor = 2},
      {.name = "RGB, Deflate tiles of 1024 x 768 with Predictor 2",
       .width = 3000,
       .length = 800,
       .tileWidth = 1024,
       .tileLength = 768,
       .compression = COMPRESSION_ADOBE_DEFLATE,
       .predictor = 2},
      {.name = "16-bit RGB in planes, PackBits tiles of 1024 x 1024",
       .width = 1500,
       .length = 1100,
       .bits = 16,
       .planar = PLANARCONFIG_SEPARATE,
       .tileWidth = 1024,
       .tileLength = 1024,
       .compression = COMPRESSION_PACKBITS},
      // 64 readers side by side, each with a small window and LZW history.
      {.name = "16-bit grey, 64 LZW tiles of 16 x 5200 across, Predictor 2",
       .width = 1024,
       .length = 5200,
       .bits = 16,
       .samples = 1,
       .photometric = PHOTOMETRIC_MINISBLACK,
       .tileWidth = 16,
       .tileLength = 5200,
       .compression = COMPRESSION_LZW,
       .predictor = 2},
      {.name = "YCbCr 2x2, LZW tiles of 2048 x 1024",
       .width = 2100,
       .length = 1030,
       .photometric = PHOTOMETRIC_YCBCR,
       .tileWidth = 2048,
       .tileLength = 1024,
       .compression = COMPRESSION_LZW,
       .subsample = 2},
  };
  for (const uint16_t orientation : {1, 2, 3, 4}) {
    for (File f : kFiles) {
      f.orientation = orientation;
      ExpectDrawnAsLibtiffDraws(f);
    }
  }
}

// Orientation 3 in the device-scaled mode: the bands, recorded bottom band first, are device bitmaps that tile
// the picture without a gap or an overlap, and the picture is the one the same pixels give stored mirrored only
// (Orientation 2, whose bands, cut at the same rows, are recorded top band first).
TEST(StreamedChunks, BandsRecordedBottomFirstTileTheDeviceScaledPicture) {
  constexpr uint32_t kWidth = 600, kLength = 1500;  // four bands of bitmap rows
  std::vector<uint8_t> upright(size_t{kWidth} * kLength);
  for (size_t i = 0; i < upright.size(); ++i) upright[i] = static_cast<uint8_t>(i * 7 / 5 + i / kWidth * 3);
  auto write = [&](const std::string& path, uint16_t orientation) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kLength);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, orientation);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 100);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 300.0);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    std::vector<uint8_t> row(kWidth);
    for (uint32_t y = 0; y < kLength; ++y) {
      // Orientation 3 stores the picture turned by half a turn, 2 mirrored.
      const uint32_t from = orientation == 3 ? kLength - 1 - y : y;
      for (uint32_t x = 0; x < kWidth; ++x) row[x] = upright[size_t{from} * kWidth + (kWidth - 1 - x)];
      ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y), 1);
    }
    TIFFClose(tif);
  };
  TempFile turned(std::vector<uint8_t>{});
  TempFile mirrored(std::vector<uint8_t>{});
  write(turned.path, 3);
  write(mirrored.path, 2);
  for (const uint16_t zoomNum : {1, 3}) {
    SCOPED_TRACE("zoom " + std::to_string(zoomNum) + "/2");
    const uint8_t flags = PrefExtendedImport | PrefScaleToDevice;
    ImportResult got = ImportFile(turned.path, flags, zoomNum, 2, 96, 96, 24);
    ImportResult want = ImportFile(mirrored.path, flags, zoomNum, 2, 96, 96, 24);
    ASSERT_EQ(got.status, StatusOk);
    ASSERT_EQ(want.status, StatusOk);
    const RECT& b = got.picture.bounds;
    ASSERT_EQ(b.right, want.picture.bounds.right);
    ASSERT_EQ(b.bottom, want.picture.bounds.bottom);
    // The device bitmaps, sorted by their top: each begins where the one above ended.
    const std::vector<uint8_t> bytes = MetafileBytes(got.picture.metafile);
    Wmf wmf;
    std::string error;
    ASSERT_TRUE(ParseWmf(bytes.data(), bytes.size(), wmf, error)) << error;
    std::vector<std::pair<int32_t, int32_t>> bands;
    for (const WmfRecord& r : wmf.records) {
      if (r.function != kMetaDibBitBlt) continue;
      DibRecord dib;
      ASSERT_TRUE(DecodeDibBitBlt(r, dib));
      EXPECT_EQ(dib.xDst, 0);
      bands.emplace_back(dib.yDst, dib.dstHeight);
    }
    ASSERT_GT(bands.size(), 2u);
    EXPECT_GT(bands.front().first, bands.back().first) << "the bottom band should come first";
    std::sort(bands.begin(), bands.end());
    int32_t bottom = 0;
    for (const auto& [top, height] : bands) {
      EXPECT_EQ(top, bottom);
      bottom = top + height;
    }
    EXPECT_EQ(bottom, b.bottom);
    EXPECT_EQ(PlayToRgb(got.picture.metafile, b.right, b.bottom),
              PlayToRgb(want.picture.metafile, b.right, b.bottom));
    DeleteMetaFile(got.picture.metafile);
    DeleteMetaFile(want.picture.metafile);
  }
}

// Every allocation of an import whose row of tiles is decoded in pieces (the readers' block, each reader's state,
// LZW table, region and window) made to fail in turn: the import ends with a status, the readers' allocations
// refused for want of memory, and gives back every block.
TEST(StreamedChunks, EveryAllocationThatFailsInTilesInPiecesEndsWithoutALeak) {
  File f{.name = "16-bit grey, LZW tiles of 1024 x 1024",
         .width = 4096,
         .length = 1024,
         .bits = 16,
         .samples = 1,
         .photometric = PHOTOMETRIC_MINISBLACK,
         .tileWidth = 1024,
         .tileLength = 1024,
         .compression = COMPRESSION_LZW};
  TempFile file(std::vector<uint8_t>{});
  Write(f, file.path);
  platform::ClearFailures();
  ImportResult whole = ImportFile(file.path, PrefExtendedImport);
  ASSERT_EQ(whole.status, StatusOk);
  DeleteMetaFile(whole.picture.metafile);
  const unsigned calls = platform::CallCount(platform::FailPoint::HeapAlloc);
  unsigned refused = 0;
  for (unsigned n = 1; n <= calls; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(calls));
    platform::ClearFailures();
    platform::FailNth(platform::FailPoint::HeapAlloc, n);
    const platform::LiveCounts before = platform::GetLiveCounts();
    ImportResult got = ImportFile(file.path, PrefExtendedImport);
    if (got.status == StatusOk) DeleteMetaFile(got.picture.metafile);
    // (The structure reader's value arrays that cannot be had end it as a file it cannot read.)
    EXPECT_TRUE(got.status == StatusOk || got.status == StatusNoMemory || got.status == StatusBadFile) << got.status;
    if (got.status == StatusNoMemory) ++refused;
    const platform::LiveCounts after = platform::GetLiveCounts();
    EXPECT_EQ(after.heapBlocks, before.heapBlocks);
  }
  platform::ClearFailures();
  EXPECT_GT(refused, 8u) << "the readers' allocations should each end the import";
}

// A large tile decoded in pieces whose data end early: what decoded is drawn, the rest as zero samples, with the
// warning that names the tile, as when it is read whole.
TEST(StreamedChunks, ALargeTileCutShortIsDrawnWithAWarning) {
  TempFile file(std::vector<uint8_t>{});
  // 16-bit grey, 4096 x 1024 in four tiles of 1024 x 1024; tile 2 holds 100 rows and a half.
  TIFF* tif = TIFFOpen(file.c_str(), "wl");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4096);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1024);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_TILEWIDTH, 1024);
  TIFFSetField(tif, TIFFTAG_TILELENGTH, 1024);
  const uint32_t tileBytes = 1024 * 1024 * 2;
  const uint32_t shortBytes = 100 * 2048 + 1024;
  for (uint32_t t = 0; t < 4; ++t) {
    // Sample x of every row of tile t: (t * 64 + x / 16) in the high byte.
    std::vector<uint8_t> tile(tileBytes);
    for (size_t i = 0; i < tile.size(); i += 2) {
      tile[i] = 0x55;
      tile[i + 1] = static_cast<uint8_t>(t * 64 + i / 2 % 1024 / 16);
    }
    ASSERT_EQ(TIFFWriteRawTile(tif, t, tile.data(), t == 2 ? shortBytes : tileBytes),
              t == 2 ? shortBytes : tileBytes);
  }
  TIFFClose(tif);

  ImportResult result = ImportFile(file.path, PrefExtendedImport);
  ASSERT_EQ(result.status, StatusOk);
  std::vector<uint8_t> rgb = PlayToRgb(result.picture.metafile, 4096, 1024);
  DeleteMetaFile(result.picture.metafile);
  auto grey = [&](uint32_t x, uint32_t y) { return rgb[(size_t{y} * 4096 + x) * 3]; };
  EXPECT_EQ(grey(2048 + 17, 99), 2 * 64 + 1);   // tile 2's rows that decoded
  EXPECT_EQ(grey(2048 + 17, 100), 2 * 64 + 1);  // the half row
  EXPECT_EQ(grey(2048 + 600, 100), 0);          // and what the data do not reach
  EXPECT_EQ(grey(2048 + 17, 1023), 0);
  EXPECT_EQ(grey(3072 + 17, 1023), 3 * 64 + 1);  // the tiles beside it
  EXPECT_EQ(grey(1024 + 17, 500), 64 + 1);
  MoraReason notes{};
  ASSERT_EQ(MoraLastReason(&notes), 1);
  bool warned = false;
  for (uint32_t i = 0; i < notes.warningCount; ++i) {
    warned = warned || (notes.warnings[i].code == WarningChunkShort && notes.warnings[i].values[0] == 2 &&
                        notes.warnings[i].values[1] == shortBytes && notes.warnings[i].values[2] == tileBytes);
  }
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace mora
