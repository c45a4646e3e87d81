// LZW strips and tiles that libtiff reads and the classic import refuses, through ImportGR: codes that go on
// past a full table before their ClearCode, and old-style codes (least significant bit first, as written
// before TIFF 5.0). The extended import draws them as libtiff's RGBA reader does; the classic import still
// refuses the strips with its reasons.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/reason.h"
#include "core/status.h"
#include "host/filter_api.h"
#include "tests/support/converter_reference.h"
#include "tests/support/corpus.h"
#include "tests/support/lzw_encoder.h"
#include "tests/support/temp_file.h"
#include "tests/support/wmf_reader.h"

namespace mora {
namespace {

using namespace mora::test;

enum class Codes { LateClears, OldStyle };  // old-style codes have late ClearCodes as well

constexpr uint32_t kWidth = 300;
constexpr uint32_t kLength = 100;

// Grey samples of few values in short runs: enough codes in every strip or tile to fill the table.
std::vector<uint8_t> Samples(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i / 3 % 5 * 40 + random() % 4 * 9);
  return bytes;
}

std::vector<uint8_t> Encoded(const std::vector<uint8_t>& samples, Codes codes) {
  // 4800 codes after each ClearCode: past the 3837 a full table allows, within the 4862 libtiff reads.
  const std::vector<uint16_t> list = EncodeLzwCodesWithLateClears(samples, 4800);
  return codes == Codes::OldStyle ? PackOldStyleLzwCodes(list) : PackScheduledCodes(list);
}

// An 8-bit grey picture of kWidth x kLength in strips of 50 rows, or in tiles of 256 x 64 (edge tiles cut), whose
// raw LZW chunks are written as codes says.
void WriteFile(const std::string& path, bool tiled, Codes codes) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kLength);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, 96.0);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, 96.0);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  if (tiled) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 256u);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 64u);
    for (uint32_t t = 0; t < TIFFNumberOfTiles(tif); ++t) {
      std::vector<uint8_t> stream = Encoded(Samples(256 * 64, t + 1), codes);
      ASSERT_GE(TIFFWriteRawTile(tif, t, stream.data(), static_cast<tmsize_t>(stream.size())), 0);
    }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 50u);
    for (uint32_t s = 0; s < 2; ++s) {
      std::vector<uint8_t> stream = Encoded(Samples(kWidth * 50, s + 1), codes);
      ASSERT_GE(TIFFWriteRawStrip(tif, s, stream.data(), static_cast<tmsize_t>(stream.size())), 0);
    }
  }
  TIFFClose(tif);
}

TEST(LzwExtended, LateClearsAndOldStyleCodesDrawAsLibtiffDraws) {
  struct Case {
    const char* name;
    bool tiled;
    Codes codes;
    uint32_t classicReason;  // strips only: tiles are not read by the classic import at all
  };
  const Case cases[] = {
      {"strips, late ClearCodes", false, Codes::LateClears, ReasonLzwTableFull},
      {"strips, old-style codes", false, Codes::OldStyle, ReasonLzwNoClearCode},
      {"tiles, late ClearCodes", true, Codes::LateClears, ReasonTiled},
      {"tiles, old-style codes", true, Codes::OldStyle, ReasonTiled},
  };
  TIFFSetWarningHandler(nullptr);  // "Old-style LZW codes, convert file"
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file(std::vector<uint8_t>{});
    WriteFile(file.path, c.tiled, c.codes);
    const Picture want = ReadRgbaOverWhite(file.path, 1);
    ASSERT_EQ(want.pixels.size(), size_t{kWidth} * kLength) << "libtiff cannot read the file";

    ImportResult result = ImportFile(file.path, PrefExtendedImport);
    ASSERT_EQ(result.status, StatusOk);
    ASSERT_EQ(result.picture.bounds.right, static_cast<int>(kWidth));
    ASSERT_EQ(result.picture.bounds.bottom, static_cast<int>(kLength));
    const std::vector<uint8_t> rgb = PlayToRgb(result.picture.metafile, kWidth, kLength);
    DeleteMetaFile(result.picture.metafile);
    size_t differing = 0;
    for (size_t i = 0; i < want.pixels.size(); ++i) {
      for (size_t k = 0; k < 3; ++k) differing += rgb[i * 3 + k] != want.pixels[i][k];
    }
    EXPECT_EQ(differing, 0u);

    EXPECT_EQ(ImportFile(file.path, 0).status, StatusBadFile);
    MoraReason reason{};
    ASSERT_EQ(MoraLastReason(&reason), 1);
    EXPECT_EQ(reason.refusal.code, c.classicReason) << reason.refusal.message;
  }
}

}  // namespace
}  // namespace mora
