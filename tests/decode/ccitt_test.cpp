// The T.4 and T.6 row decoder: worked rows of each mode, libtiff's Group 3 (one- and two-dimensional, with and
// without fill bits) and Group 4 encoders as the oracle over pictures that reach every mode and every run
// length, decoding resumed with more input, and cut or damaged strips, which must stop with InputEnded or a
// bad code and never read or write outside what they are given.
#include "decode/ccitt.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/fax_encoder.h"
#include "tests/support/temp_file.h"

namespace mora {
namespace {

using test::FaxRowOfRuns;

constexpr uint32_t kGuardBytes = 16;
constexpr uint8_t kGuardFill = 0xA5;

// The two change lists a strip needs, with guards around each.
struct ChangeLists {
  std::vector<uint32_t> block;
  size_t elements;
  FaxChanges changes;

  explicit ChangeLists(uint32_t width) : elements(FaxChangesElements(width)) {
    block.assign(elements * 2 + 3 * kGuardBytes, 0xDEADBEEFu);
    changes.reference = block.data() + kGuardBytes;
    changes.coding = changes.reference + elements + kGuardBytes;
    ResetFaxReference(changes, width);
  }
  bool GuardsIntact() const {
    for (size_t i = 0; i < kGuardBytes; ++i) {
      if (block[i] != 0xDEADBEEFu || block[kGuardBytes + elements + i] != 0xDEADBEEFu ||
          block[2 * kGuardBytes + 2 * elements + i] != 0xDEADBEEFu) {
        return false;
      }
    }
    return true;
  }
};

// A strip decoded in one call: the input in a block of exactly its size, so that AddressSanitizer reports a
// read past it, and the rows between guards.
struct StripDecode {
  uint32_t width;
  uint32_t rowBytes;
  uint32_t rowCount;
  std::vector<uint8_t> rows;  // guard, rowCount rows, guard
  FaxRowsResult result{};
  bool changeGuardsIntact = false;

  StripDecode(FaxCoding coding, uint32_t pixels, const std::vector<uint8_t>& strip, uint32_t count)
      : width(pixels), rowBytes((pixels + 7) / 8), rowCount(count) {
    rows.assign(2 * kGuardBytes + size_t{rowBytes} * count, kGuardFill);
    ChangeLists lists(width);
    const std::unique_ptr<uint8_t[]> input(new uint8_t[std::max<size_t>(strip.size(), 1)]);
    std::copy(strip.begin(), strip.end(), input.get());
    result = DecodeFaxRows(coding, width, input.get(), strip.size(), 0, lists.changes, rows.data() + kGuardBytes,
                           rowBytes, rowCount);
    changeGuardsIntact = lists.GuardsIntact();
  }
  std::vector<uint8_t> Row(uint32_t r) const {
    auto begin = rows.begin() + kGuardBytes + size_t{r} * rowBytes;
    return {begin, begin + rowBytes};
  }
  std::vector<uint8_t> DecodedRows() const {
    auto begin = rows.begin() + kGuardBytes;
    return {begin, begin + size_t{result.rows} * rowBytes};
  }
  bool GuardsIntact() const {
    for (uint32_t i = 0; i < kGuardBytes; ++i) {
      if (rows[i] != kGuardFill || rows[rows.size() - 1 - i] != kGuardFill) return false;
    }
    return changeGuardsIntact;
  }
  // Rows that were not completed are not touched.
  bool UndecodedRowsUntouched() const {
    const size_t from = kGuardBytes + size_t{result.rows} * rowBytes;
    return std::all_of(rows.begin() + static_cast<ptrdiff_t>(from), rows.end(),
                       [](uint8_t b) { return b == kGuardFill; });
  }
};

std::vector<uint8_t> BytesOfBits(const std::string& bits) {
  test::FaxBitWriter writer;
  writer.PutBits(bits);
  writer.AlignToByte();
  return writer.bytes;
}

struct WorkedCase {
  const char* name;
  FaxCoding coding;
  uint32_t width;
  std::string bits;  // padded with 0 bits to a whole byte
  FaxStop stop;
  std::vector<std::vector<uint32_t>> rows;  // the rows completed, as runs white first
};

// Codes: modes V0 1, VR1 011, VR2 000011, VL1 010, VL3 0000010, pass 0001, horizontal 001, extension 0000001;
// white runs 1 = 000111, 3 = 1000, 4 = 1011, 5 = 1100, 8 = 10011; black runs 1 = 010, 2 = 11, 3 = 10;
// EOL = 000000000001. A bad code in the last 13 bits may be one that the input cuts, which is InputEnded: the
// inputs go on after it.
const WorkedCase kWorkedCases[] = {
    {"V0 on the all-white reference is a white row", FaxCoding::Group4, 8, "1", FaxStop::RowsDone, {{8}}},
    {"pass on the all-white reference is a white row", FaxCoding::Group4, 8, "0001", FaxStop::RowsDone, {{8}}},
    {"horizontal, then V0 to the row's end", FaxCoding::Group4, 8, "001 1000 11 1", FaxStop::RowsDone, {{3, 2, 3}}},
    {"VL1 at the row's end, then V0 from the change before the first",
     FaxCoding::Group4,
     8,
     "010 1",
     FaxStop::RowsDone,
     {{7, 1}}},
    {"a row that starts black: horizontal white 0",
     FaxCoding::Group4,
     8,
     "001 00110101 10 1",
     FaxStop::RowsDone,
     {{0, 3, 5}}},
    {"vertical codes against the row above",
     FaxCoding::Group4,
     8,
     "001 1000 11 1  011 1 1  0000010 0000011 1 1",
     FaxStop::RowsDone,
     {{3, 2, 3}, {4, 1, 3}, {1, 7}}},
    {"pass under a black run of the row above",
     FaxCoding::Group4,
     10,
     "001 1000 11 1  0001 1",
     FaxStop::RowsDone,
     {{3, 2, 5}, {10}}},
    {"horizontal whose black run is empty at the row's end",
     FaxCoding::Group4,
     8,
     "001 10011 0000110111 1",
     FaxStop::RowsDone,
     {{8}, {8}}},
    {"horizontal whose second run ends the row", FaxCoding::Group4, 8, "001 1100 10", FaxStop::RowsDone, {{5, 3}}},
    {"VR1 past the row's end", FaxCoding::Group4, 8, "011 11111111 11111111", FaxStop::BadCode, {}},
    {"VL3 left of a0", FaxCoding::Group4, 8, "001 1100 010 0000010 11111111 11111111", FaxStop::BadCode, {}},
    {"horizontal runs past the row's end",
     FaxCoding::Group4,
     8,
     "001 10011 010 11111111 11111111",
     FaxStop::BadCode,
     {}},
    {"an end of line in Group 4 data", FaxCoding::Group4, 8, "000000000001 1", FaxStop::BadCode, {}},
    {"the uncompressed-mode extension", FaxCoding::Group4, 8, "0000001 111 1111", FaxStop::Uncompressed, {}},
    {"another extension", FaxCoding::Group4, 8, "0000001 000 1111", FaxStop::BadCode, {}},
    {"the input ends inside a row", FaxCoding::Group4, 8, "001 1000", FaxStop::InputEnded, {}},
    {"one-dimensional rows without end of line",
     FaxCoding::OneDimensional,
     8,
     "10011 1000 11 1000",
     FaxStop::RowsDone,
     {{8}, {3, 2, 3}}},
    {"one-dimensional rows after end of line, with fill zeros",
     FaxCoding::OneDimensional,
     8,
     "000000000001 10011 0000000 000000000001 1000 11 1000",
     FaxStop::RowsDone,
     {{8}, {3, 2, 3}}},
    {"an end of line inside a one-dimensional row",
     FaxCoding::OneDimensional,
     8,
     "1000 000000000001 11111111 11111111",
     FaxStop::BadCode,
     {}},
    {"ten zeros are no end of line", FaxCoding::OneDimensional, 8, "00000000001 10011", FaxStop::BadCode, {}},
    {"the input ends inside an end of line",
     FaxCoding::OneDimensional,
     8,
     "10011 00000000",
     FaxStop::InputEnded,
     {{8}}},
    {"tagged rows: 1D, then 2D against it",
     FaxCoding::TwoDimensional,
     8,
     "000000000001 1 1000 11 1000  000000000001 0 011 1 1",
     FaxStop::RowsDone,
     {{3, 2, 3}, {4, 1, 3}}},
    {"tagged rows without end of line",
     FaxCoding::TwoDimensional,
     8,
     "1 1000 11 1000 0 1 1 1",
     FaxStop::RowsDone,
     {{3, 2, 3}, {3, 2, 3}}},
};

TEST(FaxRows, WorkedRows) {
  for (const WorkedCase& c : kWorkedCases) {
    SCOPED_TRACE(c.name);
    const uint32_t rowCount = static_cast<uint32_t>(c.rows.size()) + (c.stop == FaxStop::RowsDone ? 0 : 1);
    StripDecode decode(c.coding, c.width, BytesOfBits(c.bits), rowCount);
    EXPECT_EQ(decode.result.stop, c.stop);
    ASSERT_EQ(decode.result.rows, c.rows.size());
    for (uint32_t r = 0; r < c.rows.size(); ++r) EXPECT_EQ(decode.Row(r), FaxRowOfRuns(c.rows[r], c.width)) << r;
    EXPECT_TRUE(decode.GuardsIntact());
    EXPECT_TRUE(decode.UndecodedRowsUntouched());
  }
}

TEST(FaxRows, BadCodeNamesItsBit) {
  // Row 0 takes 10 bits; row 1 follows it with V0, V0 and a VR3 at bit 12 that runs past the row's end.
  StripDecode decode(FaxCoding::Group4, 8, BytesOfBits("001 1000 11 1  1 1 0000011  11111111 11111111"), 3);
  EXPECT_EQ(decode.result.stop, FaxStop::BadCode);
  EXPECT_EQ(decode.result.rows, 1u);
  EXPECT_EQ(decode.result.bitPosition, 10u);
  EXPECT_EQ(decode.result.badBit, 12u);
}

// A bilevel picture, 1 = black, rows of (width + 7) / 8 bytes with 0 bits past the last pixel.
struct Picture {
  const char* name;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rows;
  uint32_t RowBytes() const { return (width + 7) / 8; }
};

void SetPixels(std::vector<uint8_t>& row, uint32_t from, uint32_t to) {
  for (uint32_t x = from; x < to; ++x) row[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
}

// Rows that follow the row above with their edges moved by a few pixels (vertical codes), edges that appear
// and vanish (pass and horizontal codes), now and then a row of its own, and long runs where asked.
Picture MakeDocumentPicture(const char* name, uint32_t width, uint32_t height, uint32_t seed, uint32_t longestRun) {
  Picture p{name, width, height, {}};
  std::mt19937 engine(seed);
  auto random = [&engine] { return static_cast<uint32_t>(engine()); };
  std::vector<uint32_t> edges;  // changes of the row above
  for (uint32_t y = 0; y < height; ++y) {
    std::vector<uint32_t> next;
    if (edges.empty() || random() % 9 == 0) {
      for (uint32_t x = random() % 4 == 0 ? 0 : random() % std::min(width, longestRun);;) {
        if (x >= width) break;
        next.push_back(x);
        const uint32_t pick = random() % 10;
        x += 1 + (pick < 6 ? random() % 12 : pick < 9 ? random() % 200 : random() % longestRun);
      }
    } else {
      for (uint32_t e : edges) {
        const int pick = static_cast<int>(random() % 16);
        if (pick == 0) continue;  // an edge that ends
        int moved = static_cast<int>(e) + (pick < 12 ? pick % 7 - 3 : static_cast<int>(random() % 40) - 20);
        if (pick == 15) next.push_back(static_cast<uint32_t>(std::clamp(moved - 9, 0, int(width))));
        next.push_back(static_cast<uint32_t>(std::clamp(moved, 0, static_cast<int>(width))));
      }
      std::sort(next.begin(), next.end());
      // Equal changes cancel; a change at the width is none.
      std::vector<uint32_t> kept;
      for (uint32_t e : next) {
        if (!kept.empty() && kept.back() == e) {
          kept.pop_back();
        } else {
          kept.push_back(e);
        }
      }
      if (!kept.empty() && kept.back() == width) kept.pop_back();
      next = kept;
    }
    std::vector<uint8_t> row(p.RowBytes(), 0);
    for (size_t i = 0; i < next.size(); i += 2) SetPixels(row, next[i], i + 1 < next.size() ? next[i + 1] : width);
    p.rows.insert(p.rows.end(), row.begin(), row.end());
    edges = next;
  }
  return p;
}

Picture MakeFilledPicture(const char* name, uint32_t width, uint32_t height, uint32_t pattern) {
  Picture p{name, width, height, {}};
  for (uint32_t y = 0; y < height; ++y) {
    std::vector<uint8_t> row(p.RowBytes(), 0);
    for (uint32_t x = 0; x < width; ++x) {
      const bool black = pattern == 1   ? true
                         : pattern == 2 ? (x + y) % 2 == 1
                         : pattern == 3 ? x + 1 == width
                                        : false;
      if (black) SetPixels(row, x, x + 1);
    }
    p.rows.insert(p.rows.end(), row.begin(), row.end());
  }
  return p;
}

// The picture coded by libtiff, strip by strip, and libtiff's own decoding of each strip.
struct Encoded {
  std::vector<std::vector<uint8_t>> strips;
  std::vector<uint32_t> stripRows;
  std::vector<uint8_t> libtiffRows;
  bool libtiffFailed = false;
};

struct Scheme {
  const char* name;
  uint16_t compression;
  uint32_t group3Options;
  uint32_t faxMode;  // libtiff's FAXMODE_ bits
  FaxCoding coding;
  bool libtiffDecodes;  // libtiff's decoder needs end-of-line codes before Group 3 rows
};

const Scheme kSchemes[] = {
    {"G3 1D", COMPRESSION_CCITTFAX3, 0, 0, FaxCoding::OneDimensional, true},
    {"G3 1D fill bits", COMPRESSION_CCITTFAX3, GROUP3OPT_FILLBITS, 0, FaxCoding::OneDimensional, true},
    {"G3 1D without end of line", COMPRESSION_CCITTFAX3, 0, FAXMODE_NOEOL | FAXMODE_NORTC, FaxCoding::OneDimensional,
     false},
    {"G3 2D", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING, 0, FaxCoding::TwoDimensional, true},
    {"G3 2D fill bits", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS, 0,
     FaxCoding::TwoDimensional, true},
    {"G3 2D without RTC", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING, FAXMODE_NORTC, FaxCoding::TwoDimensional,
     true},
    {"G4", COMPRESSION_CCITTFAX4, 0, 0, FaxCoding::Group4, true},
};

Encoded EncodeWithLibtiff(const Picture& picture, const Scheme& scheme, uint32_t rowsPerStrip) {
  Encoded encoded;
  test::TempFile file({});
  TIFF* out = TIFFOpen(file.c_str(), "w");
  EXPECT_NE(out, nullptr);
  if (out == nullptr) return encoded;
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, picture.width);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, picture.height);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(out, TIFFTAG_COMPRESSION, scheme.compression);
  if (scheme.compression == COMPRESSION_CCITTFAX3) TIFFSetField(out, TIFFTAG_GROUP3OPTIONS, scheme.group3Options);
  if (scheme.faxMode != 0) TIFFSetField(out, TIFFTAG_FAXMODE, scheme.faxMode);
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
  const uint32_t rowBytes = picture.RowBytes();
  for (uint32_t r = 0; r < picture.height; ++r) {
    std::vector<uint8_t> row(picture.rows.begin() + size_t{r} * rowBytes,
                             picture.rows.begin() + size_t{r + 1} * rowBytes);
    EXPECT_EQ(TIFFWriteScanline(out, row.data(), r, 0), 1);
  }
  TIFFClose(out);

  TIFF* in = TIFFOpen(file.c_str(), "r");
  EXPECT_NE(in, nullptr);
  if (in == nullptr) return encoded;
  for (tstrip_t s = 0; s < TIFFNumberOfStrips(in); ++s) {
    const tmsize_t rawSize = static_cast<tmsize_t>(TIFFRawStripSize(in, s));
    std::vector<uint8_t> raw(static_cast<size_t>(rawSize));
    EXPECT_EQ(TIFFReadRawStrip(in, s, raw.data(), rawSize), rawSize);
    encoded.strips.push_back(raw);
    const uint32_t rows = std::min(rowsPerStrip, picture.height - s * rowsPerStrip);
    encoded.stripRows.push_back(rows);
    if (scheme.libtiffDecodes) {
      std::vector<uint8_t> decoded(size_t{rows} * rowBytes);
      if (TIFFReadEncodedStrip(in, s, decoded.data(), static_cast<tmsize_t>(decoded.size())) !=
          static_cast<tmsize_t>(decoded.size())) {
        encoded.libtiffFailed = true;
      }
      encoded.libtiffRows.insert(encoded.libtiffRows.end(), decoded.begin(), decoded.end());
    }
  }
  TIFFClose(in);
  return encoded;
}

std::vector<Picture> OraclePictures() {
  std::vector<Picture> pictures;
  for (uint32_t width : {1u, 2u, 7u, 8u, 9u, 63u, 64u, 65u, 127u, 200u, 1728u, 2000u}) {
    pictures.push_back(MakeDocumentPicture("document", width, 60, width * 7 + 1, 300));
  }
  pictures.push_back(MakeDocumentPicture("long runs", 9000, 40, 5, 8000));
  pictures.push_back(MakeDocumentPicture("very wide", 70001, 12, 6, 20000));
  for (uint32_t width : {1u, 13u, 64u, 1001u}) {
    pictures.push_back(MakeFilledPicture("all white", width, 5, 0));
    pictures.push_back(MakeFilledPicture("all black", width, 5, 1));
    pictures.push_back(MakeFilledPicture("checkerboard", width, 5, 2));
    pictures.push_back(MakeFilledPicture("black last pixel", width, 5, 3));
  }
  return pictures;
}

TEST(FaxRows, MatchLibtiffEncoders) {
  const std::vector<Picture> pictures = OraclePictures();
  for (const Scheme& scheme : kSchemes) {
    for (const Picture& picture : pictures) {
      SCOPED_TRACE(testing::Message() << scheme.name << ", " << picture.name << " " << picture.width << " x "
                                      << picture.height);
      const uint32_t rowsPerStrip = picture.height > 20 ? 17 : picture.height;
      const Encoded encoded = EncodeWithLibtiff(picture, scheme, rowsPerStrip);
      if (scheme.libtiffDecodes && !encoded.libtiffFailed) {
        ASSERT_EQ(encoded.libtiffRows, picture.rows) << "libtiff misreads its own strips";
      }
      std::vector<uint8_t> ours;
      for (size_t s = 0; s < encoded.strips.size(); ++s) {
        StripDecode decode(scheme.coding, picture.width, encoded.strips[s], encoded.stripRows[s]);
        ASSERT_EQ(decode.result.stop, FaxStop::RowsDone) << "strip " << s << ", row " << decode.result.rows;
        ASSERT_TRUE(decode.GuardsIntact());
        const std::vector<uint8_t> rows = decode.DecodedRows();
        ours.insert(ours.end(), rows.begin(), rows.end());
      }
      EXPECT_EQ(ours, picture.rows);
    }
  }
}

// The driver refills its window and calls again from the row where the input ran out: the rows come out the
// same however the input is cut, mid-byte starts included.
TEST(FaxRows, ResumedWithMoreInput) {
  const Picture picture = MakeDocumentPicture("document", 333, 40, 77, 300);
  std::mt19937 random(3);
  for (const Scheme& scheme : kSchemes) {
    SCOPED_TRACE(scheme.name);
    const Encoded encoded = EncodeWithLibtiff(picture, scheme, picture.height);
    const std::vector<uint8_t>& strip = encoded.strips.at(0);
    for (int trial = 0; trial < 30; ++trial) {
      ChangeLists lists(picture.width);
      std::vector<uint8_t> rows(picture.rows.size(), 0);
      uint64_t position = 0;
      uint32_t done = 0;
      size_t given = 0;
      int calls = 0;
      while (done < picture.height && calls++ < 1000) {
        given = std::min(strip.size(), given + 1 + random() % 40);
        const FaxRowsResult result =
            DecodeFaxRows(scheme.coding, picture.width, strip.data(), given, position, lists.changes,
                          rows.data() + size_t{done} * picture.RowBytes(), picture.RowBytes(), picture.height - done);
        ASSERT_TRUE(result.stop == FaxStop::RowsDone || result.stop == FaxStop::InputEnded) << given;
        ASSERT_GE(result.bitPosition, position);
        position = result.bitPosition;
        done += result.rows;
      }
      EXPECT_EQ(done, picture.height);
      EXPECT_EQ(rows, picture.rows);
      EXPECT_TRUE(lists.GuardsIntact());
    }
  }
}

// A strip cut anywhere stops inside the row the cut falls in, or decodes every row when only the codes after
// the last row are cut; either way the rows it completes are the picture's.
TEST(FaxRows, EveryTruncationStops) {
  const Picture picture = MakeDocumentPicture("document", 100, 12, 11, 150);
  for (const Scheme& scheme : kSchemes) {
    SCOPED_TRACE(scheme.name);
    const Encoded encoded = EncodeWithLibtiff(picture, scheme, picture.height);
    const std::vector<uint8_t>& strip = encoded.strips.at(0);
    for (size_t cut = 0; cut < strip.size(); ++cut) {
      SCOPED_TRACE(cut);
      StripDecode decode(scheme.coding, picture.width, {strip.begin(), strip.begin() + static_cast<ptrdiff_t>(cut)},
                         picture.height);
      if (decode.result.stop != FaxStop::RowsDone) {
        EXPECT_EQ(decode.result.stop, FaxStop::InputEnded);
        EXPECT_LT(decode.result.rows, picture.height);
      }
      EXPECT_LE(decode.result.bitPosition, uint64_t{cut} * 8);
      const std::vector<uint8_t> rows = decode.DecodedRows();
      EXPECT_TRUE(std::equal(rows.begin(), rows.end(), picture.rows.begin()));
      EXPECT_TRUE(decode.GuardsIntact());
      EXPECT_TRUE(decode.UndecodedRowsUntouched());
    }
  }
}

// Damaged strips (bytes changed at random, runs of zeros or ones) stop or decode some picture, never
// outside what they were given, and a bad code is named at a bit inside the input.
TEST(FaxRows, DamagedStripsStayInBounds) {
  const Picture picture = MakeDocumentPicture("document", 517, 30, 21, 400);
  std::mt19937 random(99);
  for (const Scheme& scheme : kSchemes) {
    SCOPED_TRACE(scheme.name);
    const Encoded encoded = EncodeWithLibtiff(picture, scheme, picture.height);
    int stopped = 0;
    for (int trial = 0; trial < 300; ++trial) {
      std::vector<uint8_t> strip = encoded.strips.at(0);
      const int damage = trial % 3;
      const size_t at = random() % strip.size();
      if (damage == 0) {
        strip[at] = static_cast<uint8_t>(random());
      } else {
        const size_t end = std::min(strip.size(), at + 1 + random() % 6);
        std::fill(strip.begin() + static_cast<ptrdiff_t>(at), strip.begin() + static_cast<ptrdiff_t>(end),
                  damage == 1 ? 0x00 : 0xFF);
      }
      StripDecode decode(scheme.coding, picture.width, strip, picture.height);
      ASSERT_TRUE(decode.GuardsIntact()) << trial;
      ASSERT_TRUE(decode.UndecodedRowsUntouched()) << trial;
      ASSERT_LE(decode.result.rows, picture.height);
      if (decode.result.stop == FaxStop::BadCode || decode.result.stop == FaxStop::Uncompressed) {
        EXPECT_LT(decode.result.badBit, uint64_t{strip.size()} * 8);
        EXPECT_GE(decode.result.badBit, decode.result.bitPosition);
      }
      stopped += decode.result.stop != FaxStop::RowsDone;
    }
    EXPECT_GT(stopped, 100) << "damage that is almost never seen";
  }
}

// Input that never makes a row: long strings of codes that do not advance, and nothing but zeros or ones.
TEST(FaxRows, InputThatMakesNoRow) {
  struct Case {
    const char* name;
    FaxCoding coding;
    std::vector<uint8_t> input;
    FaxStop stop;
  };
  std::string emptyRuns;  // horizontal 0 + 0 over and over, for a row that starts black and never moves
  for (int i = 0; i < 4000; ++i) emptyRuns += "001 00110101 0000110111 ";
  const Case kCases[] = {
      {"zeros", FaxCoding::Group4, std::vector<uint8_t>(64, 0x00), FaxStop::BadCode},
      {"zeros, one-dimensional", FaxCoding::OneDimensional, std::vector<uint8_t>(64, 0x00), FaxStop::InputEnded},
      {"ones", FaxCoding::TwoDimensional, std::vector<uint8_t>(1000, 0xFF), FaxStop::BadCode},
      {"empty horizontal runs", FaxCoding::Group4, BytesOfBits(emptyRuns), FaxStop::BadCode},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StripDecode decode(c.coding, 1000, c.input, 4);
    EXPECT_EQ(decode.result.stop, c.stop);
    EXPECT_EQ(decode.result.rows, 0u);
    EXPECT_TRUE(decode.GuardsIntact());
  }
}

}  // namespace
}  // namespace mora
