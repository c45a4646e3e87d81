// The chunk reader: strips and tiles written by libtiff decode to the bytes libtiff's TIFFReadEncodedStrip and
// TIFFReadEncodedTile give, for every compression the reader takes, with and without byte counts and in both
// FillOrders; data cut short, bad data, byte counts past the file's end, and memory that cannot be had.
#include "decode/chunks.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/module.h"
#include "core/reason.h"
#include "core/value_array.h"
#include "decode/codecs.h"
#include "platform/portable/hooks.h"
#include "tests/support/temp_file.h"

namespace mora {
namespace {

using platform::FailPoint;

struct Case {
  const char* name;
  uint16_t compression;
  uint16_t bitsPerSample;
  uint16_t samplesPerPixel;
  uint32_t tileWidth;  // 0: strips
  uint32_t tileLength;
  uint32_t faxOptions = 0;  // T4Options for compression 3
  bool fillOrder2 = false;
  bool noise = false;  // samples of random bytes, which no codec makes smaller
};

// Rows that compress like a picture: smooth areas, edges and some noise; bilevel rows have runs of every length.
std::vector<uint8_t> PictureRows(uint32_t width, uint32_t length, uint32_t bitsPerPixel, bool noise) {
  const uint32_t rowBytes = (width * bitsPerPixel + 7) / 8;
  std::vector<uint8_t> rows(size_t{rowBytes} * length, 0);
  std::mt19937 random(width * 31 + length);
  for (uint32_t y = 0; y < length; ++y) {
    uint8_t* row = rows.data() + size_t{y} * rowBytes;
    if (bitsPerPixel == 1) {
      for (uint32_t x = 0; x < width; ++x) {
        const bool black = ((x / (1 + y % 9)) + y / 4) % 3 == 0 || random() % 23 == 0;
        if (black) row[x / 8] = static_cast<uint8_t>(row[x / 8] | (0x80u >> (x % 8)));
      }
    } else {
      for (uint32_t k = 0; k < rowBytes; ++k) {
        row[k] = noise ? static_cast<uint8_t>(random())
                       : static_cast<uint8_t>(k / 7 + y * 3 + (random() % 5 == 0 ? random() % 40 : 0));
      }
    }
  }
  return rows;
}

// A file written by libtiff, and what libtiff reads from each of its chunks.
struct Fixture {
  std::unique_ptr<test::TempFile> file;
  std::vector<uint32_t> offsets, counts;
  std::vector<ChunkShape> shapes;
  std::vector<std::vector<uint8_t>> expected;  // libtiff's decoding of each chunk
  uint32_t width = 0;
  uint32_t largest = 0;
};

void WriteFixture(const Case& c, uint32_t width, uint32_t length, uint32_t rowsPerStrip, Fixture& f) {
  f.file = std::make_unique<test::TempFile>(std::vector<uint8_t>{});
  f.width = width;
  const uint32_t bitsPerPixel = uint32_t{c.bitsPerSample} * c.samplesPerPixel;
  const uint32_t rowBytes = (width * bitsPerPixel + 7) / 8;
  const std::vector<uint8_t> rows = PictureRows(width, length, bitsPerPixel, c.noise);
  const bool bilevel = bitsPerPixel == 1;

  TIFF* out = TIFFOpen(f.file->c_str(), "w");
  ASSERT_NE(out, nullptr);
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, length);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, c.bitsPerSample);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, c.samplesPerPixel);
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC,
               c.samplesPerPixel == 3 ? PHOTOMETRIC_RGB
               : bilevel              ? PHOTOMETRIC_MINISWHITE
                                      : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(out, TIFFTAG_COMPRESSION, c.compression);
  if (c.compression == COMPRESSION_CCITTFAX3) TIFFSetField(out, TIFFTAG_GROUP3OPTIONS, c.faxOptions);
  if (c.fillOrder2) TIFFSetField(out, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
  if (c.tileWidth != 0) {
    TIFFSetField(out, TIFFTAG_TILEWIDTH, c.tileWidth);
    TIFFSetField(out, TIFFTAG_TILELENGTH, c.tileLength);
    const uint32_t tileRowBytes = (c.tileWidth * bitsPerPixel + 7) / 8;
    for (uint32_t top = 0; top < length; top += c.tileLength) {
      for (uint32_t left = 0; left < width; left += c.tileWidth) {
        // Edge tiles hold the picture's pixels and zeros beyond them; the pixels start on byte boundaries.
        std::vector<uint8_t> tile(size_t{tileRowBytes} * c.tileLength, 0);
        const uint32_t firstByte = left * bitsPerPixel / 8;
        const uint32_t copied = std::min(tileRowBytes, rowBytes - firstByte);
        for (uint32_t y = top; y < std::min(length, top + c.tileLength); ++y) {
          std::memcpy(tile.data() + size_t{y - top} * tileRowBytes, rows.data() + size_t{y} * rowBytes + firstByte,
                      copied);
        }
        const ttile_t index = TIFFComputeTile(out, left, top, 0, 0);
        ASSERT_GE(TIFFWriteEncodedTile(out, index, tile.data(), static_cast<tmsize_t>(tile.size())), 0);
      }
    }
  } else {
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    for (uint32_t top = 0, s = 0; top < length; top += rowsPerStrip, ++s) {
      const uint32_t stripRows = std::min(rowsPerStrip, length - top);
      ASSERT_GE(TIFFWriteEncodedStrip(out, s, const_cast<uint8_t*>(rows.data()) + size_t{top} * rowBytes,
                                      static_cast<tmsize_t>(size_t{stripRows} * rowBytes)),
                0);
    }
  }
  TIFFClose(out);

  TIFF* in = TIFFOpen(f.file->c_str(), "r");
  ASSERT_NE(in, nullptr);
  const bool tiled = TIFFIsTiled(in) != 0;
  const uint32_t chunks = tiled ? TIFFNumberOfTiles(in) : TIFFNumberOfStrips(in);
  uint64_t* offsets = nullptr;
  uint64_t* counts = nullptr;
  ASSERT_TRUE(TIFFGetField(in, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets));
  ASSERT_TRUE(TIFFGetField(in, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts));
  for (uint32_t k = 0; k < chunks; ++k) {
    f.offsets.push_back(static_cast<uint32_t>(offsets[k]));
    f.counts.push_back(static_cast<uint32_t>(counts[k]));
    ChunkShape shape{};
    if (tiled) {
      shape = {c.tileWidth, (c.tileWidth * bitsPerPixel + 7) / 8, c.tileLength};
    } else {
      shape = {width, rowBytes, std::min(rowsPerStrip, length - k * rowsPerStrip)};
    }
    std::vector<uint8_t> decoded(size_t{shape.rows} * shape.rowBytes);
    const tmsize_t size = static_cast<tmsize_t>(decoded.size());
    ASSERT_EQ(
        tiled ? TIFFReadEncodedTile(in, k, decoded.data(), size) : TIFFReadEncodedStrip(in, k, decoded.data(), size),
        size)
        << "libtiff cannot read chunk " << k;
    f.shapes.push_back(shape);
    f.expected.push_back(std::move(decoded));
    f.largest = std::max(f.largest, shape.rows * shape.rowBytes);
  }
  TIFFClose(in);
}

class Chunks : public ::testing::Test {
 protected:
  void SetUp() override {
    job_ = ImportJob{};
    job_.file = INVALID_HANDLE_VALUE;
    platform::ClearFailures();
    liveBlocks_ = platform::HeapLiveBlocks(g_heap);
  }
  void TearDown() override {
    EndChunks(reader_);
    if (job_.file != INVALID_HANDLE_VALUE) CloseHandle(job_.file);
    job_.file = INVALID_HANDLE_VALUE;
    ReleaseValueArray(job_.stripOffsets);
    ReleaseValueArray(job_.stripByteCounts);
    platform::ClearFailures();
    EXPECT_EQ(platform::HeapLiveBlocks(g_heap), liveBlocks_) << "the reader's blocks were not released";
  }
  void NextCase() {
    TearDown();
    SetUp();
  }

  // The job of a fixture's file: its chunks, with the byte counts given (none when empty).
  void Prepare(const Case& c, const Fixture& f, const std::vector<uint32_t>& counts) {
    job_.compression = c.compression;
    job_.imageWidth = f.width;
    job_.tiled = c.tileWidth != 0 ? 1 : 0;
    job_.options = ExtendedImport;
    job_.faxOptions = c.faxOptions;
    job_.bitsPerSample = c.bitsPerSample;
    job_.samplesPerPixel = c.samplesPerPixel;
    job_.bitsPerPixel = uint32_t{c.bitsPerSample} * c.samplesPerPixel;
    job_.reverseInputBits = c.fillOrder2 && c.compression != COMPRESSION_NONE ? 1 : 0;
    job_.stripCount = static_cast<uint32_t>(f.offsets.size());
    job_.stripOffsets = AllocateValueArray(job_.stripCount);
    std::memcpy(job_.stripOffsets, f.offsets.data(), f.offsets.size() * sizeof(uint32_t));
    if (!counts.empty()) {
      job_.stripByteCounts = AllocateValueArray(static_cast<uint32_t>(counts.size()));
      std::memcpy(job_.stripByteCounts, counts.data(), counts.size() * sizeof(uint32_t));
    }
    job_.file = CreateFileA(f.file->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(job_.file, INVALID_HANDLE_VALUE);
  }

  // Reads chunk index into a buffer that starts out full of 0xAA, so that bytes left unwritten show.
  Status Read(uint32_t index, const ChunkShape& shape, std::vector<uint8_t>& out, uint32_t& decoded) {
    out.assign(size_t{shape.rows} * shape.rowBytes, 0xAA);
    decoded = 0xDEADBEEF;
    return ReadChunk(job_, reader_, index, shape, out.data(), decoded);
  }

  // Reads chunk index whole and then in pieces of pieceRows rows (the job prepared, the reader begun): the same
  // status, reason, rows and count of bytes the data gave.
  void ExpectPiecesAsWhole(uint32_t index, const ChunkShape& shape, uint32_t pieceRows) {
    std::vector<uint8_t> whole;
    uint32_t wholeDecoded = 0;
    job_.notes = ImportNotes{};
    const Status wholeStatus = Read(index, shape, whole, wholeDecoded);
    const Reason wholeReason = job_.notes.reason;
    job_.notes = ImportNotes{};
    std::vector<uint8_t> pieces(whole.size(), 0xAA);
    uint32_t decoded = 0;
    Status status = StartChunkPieces(job_, reader_, index, shape, pieceRows);
    for (uint32_t row = 0; row < shape.rows && status == StatusOk;) {
      const uint32_t rows = std::min(pieceRows, shape.rows - row);
      uint32_t got = 0xDEADBEEF;
      status = ReadChunkPiece(job_, reader_, rows, pieces.data() + size_t{row} * shape.rowBytes, got);
      if (status == StatusOk) decoded += got;
      row += rows;
    }
    ASSERT_EQ(status, wholeStatus) << "chunk " << index;
    if (status != StatusOk) {
      EXPECT_EQ(job_.notes.reason.code, wholeReason.code);
      EXPECT_TRUE(std::equal(std::begin(wholeReason.values), std::end(wholeReason.values), job_.notes.reason.values));
      return;
    }
    EXPECT_EQ(decoded, wholeDecoded) << "chunk " << index;
    EXPECT_TRUE(pieces == whole) << "chunk " << index;
  }

  ImportJob job_{};
  ChunkReader reader_{};
  size_t liveBlocks_ = 0;
};

constexpr uint16_t kModifiedHuffman = COMPRESSION_CCITTRLE;

// Every compression, in strips and in tiles (edge tiles included), in FillOrder 2 where the stored bytes are
// codes.
const Case kCases[] = {
    {"none, grey, strips", COMPRESSION_NONE, 8, 1, 0, 0},
    {"none, RGB, tiles", COMPRESSION_NONE, 8, 3, 16, 16},
    {"PackBits, grey, strips", COMPRESSION_PACKBITS, 8, 1, 0, 0},
    {"PackBits, bilevel, tiles", COMPRESSION_PACKBITS, 1, 1, 32, 16},
    {"PackBits, RGB, tiles, FillOrder 2", COMPRESSION_PACKBITS, 8, 3, 16, 32, 0, true},
    {"LZW, RGB, strips", COMPRESSION_LZW, 8, 3, 0, 0},
    {"LZW, grey, tiles", COMPRESSION_LZW, 8, 1, 32, 16},
    {"LZW, 4-bit, strips, FillOrder 2", COMPRESSION_LZW, 4, 1, 0, 0, 0, true},
    {"modified Huffman, strips", kModifiedHuffman, 1, 1, 0, 0},
    {"modified Huffman, tiles, FillOrder 2", kModifiedHuffman, 1, 1, 48, 32, 0, true},
    {"T.4 1D, strips", COMPRESSION_CCITTFAX3, 1, 1, 0, 0, 0},
    {"T.4 1D with fill, tiles", COMPRESSION_CCITTFAX3, 1, 1, 32, 16, GROUP3OPT_FILLBITS},
    {"T.4 2D, strips, FillOrder 2", COMPRESSION_CCITTFAX3, 1, 1, 0, 0, GROUP3OPT_2DENCODING, true},
    {"T.4 2D with fill, tiles", COMPRESSION_CCITTFAX3, 1, 1, 64, 16, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS},
    {"T.6, strips", COMPRESSION_CCITTFAX4, 1, 1, 0, 0},
    {"T.6, tiles, FillOrder 2", COMPRESSION_CCITTFAX4, 1, 1, 48, 16, 0, true},
    {"Deflate, grey, strips", COMPRESSION_ADOBE_DEFLATE, 8, 1, 0, 0},
    {"Deflate 32946, RGB, tiles", COMPRESSION_DEFLATE, 8, 3, 32, 16},
    {"Deflate, 2-bit, tiles, FillOrder 2", COMPRESSION_ADOBE_DEFLATE, 2, 1, 48, 32, 0, true},
};
// Cases the other tests take.
constexpr size_t kPackBitsGrey = 2, kLzwRgb = 5, kModifiedHuffmanStrips = 8, kGroup4Strips = 14, kDeflateStrips = 16;

// A picture of 77 x 45 pixels (strips of 16 rows, the last shorter; tiles cut at both edges).
void WriteCase(const Case& c, Fixture& f) {
  WriteFixture(c, 77, 45, 16, f);
}

TEST_F(Chunks, EveryChunkDecodesToLibtiffsBytesWithAndWithoutByteCounts) {
  for (const Case& c : kCases) {
    Fixture f;
    WriteCase(c, f);
    ASSERT_GT(f.offsets.size(), 2u) << c.name;
    for (const bool withCounts : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (withCounts ? "" : ", no byte counts"));
      NextCase();
      Prepare(c, f, withCounts ? f.counts : std::vector<uint32_t>{});
      ASSERT_EQ(BeginChunks(job_, reader_, f.largest), StatusOk);
      // The chunks out of order, as separate planes and tile columns may ask for them.
      for (size_t k = f.offsets.size(); k-- > 0;) {
        std::vector<uint8_t> out;
        uint32_t decoded = 0;
        ASSERT_EQ(Read(static_cast<uint32_t>(k), f.shapes[k], out, decoded), StatusOk) << "chunk " << k;
        EXPECT_EQ(decoded, out.size()) << "chunk " << k;
        EXPECT_EQ(out, f.expected[k]) << "chunk " << k;
      }
    }
  }
}

// Data that end early: what they hold is decoded, every byte after it is 0, and that is no fault.
TEST_F(Chunks, DataCutShortDecodeWhatTheyHoldAndZerosAfter) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    WriteCase(c, f);
    NextCase();
    std::vector<uint32_t> counts = f.counts;
    // Cut at an even byte: an LZW code the data end inside is not decoded, as libtiff leaves it (an odd count's
    // last code takes 0 bits from a pad byte, as the strip reader reads its strips).
    counts[1] = counts[1] / 2 & ~1u;
    Prepare(c, f, counts);
    ASSERT_EQ(BeginChunks(job_, reader_, f.largest), StatusOk);
    std::vector<uint8_t> out;
    uint32_t decoded = 0;
    ASSERT_EQ(Read(1, f.shapes[1], out, decoded), StatusOk);
    ASSERT_LT(decoded, out.size());
    EXPECT_GT(decoded, 0u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + decoded, f.expected[1].begin()));
    EXPECT_TRUE(std::all_of(out.begin() + decoded, out.end(), [](uint8_t b) { return b == 0; }));
    if (c.compression == COMPRESSION_NONE) {
      EXPECT_EQ(decoded, counts[1]);
    }
    // The chunks around it are whole.
    ASSERT_EQ(Read(2, f.shapes[2], out, decoded), StatusOk);
    EXPECT_EQ(out, f.expected[2]);
  }
}

// A PackBits chunk is one run stream: runs may cross rows, and a run past the chunk's end is cut there, as
// libtiff reads it (other encoders than libtiff's code a strip so).
TEST_F(Chunks, PackBitsRunsCrossRowsAndAreCutAtTheChunksEnd) {
  constexpr uint32_t kWidth = 10, kRows = 5;
  const std::vector<uint8_t> runs = {
      0xF7, 0x11,                   // row 0 whole: ten bytes of 0x11
      0xF1, 0x22,                   // sixteen bytes of 0x22, into row 2
      0x05, 1,    2, 3, 4,  5,  6,  // six literal bytes, into row 3
      0x80,                         // no run
      0xF2, 0x33,                   // fifteen bytes of 0x33, into row 4
      0x04, 7,    8, 9, 10, 11,     // five literal bytes, of which the chunk takes three
  };
  Fixture f;
  f.file = std::make_unique<test::TempFile>(std::vector<uint8_t>{});
  f.width = kWidth;
  TIFF* out = TIFFOpen(f.file->c_str(), "w");
  ASSERT_NE(out, nullptr);
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, kRows);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS);
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, kRows);
  ASSERT_GE(TIFFWriteRawStrip(out, 0, const_cast<uint8_t*>(runs.data()), static_cast<tmsize_t>(runs.size())), 0);
  TIFFClose(out);
  TIFF* in = TIFFOpen(f.file->c_str(), "r");
  ASSERT_NE(in, nullptr);
  uint64_t* offsets = nullptr;
  ASSERT_TRUE(TIFFGetField(in, TIFFTAG_STRIPOFFSETS, &offsets));
  f.offsets = {static_cast<uint32_t>(offsets[0])};
  std::vector<uint8_t> expected(kWidth * kRows);
  ASSERT_EQ(TIFFReadEncodedStrip(in, 0, expected.data(), static_cast<tmsize_t>(expected.size())),
            static_cast<tmsize_t>(expected.size()));
  TIFFClose(in);
  ASSERT_EQ(expected[kWidth * kRows - 1], 9);  // libtiff cut the last run

  Prepare(kCases[kPackBitsGrey], f, {static_cast<uint32_t>(runs.size())});
  ASSERT_EQ(BeginChunks(job_, reader_, kWidth * kRows), StatusOk);
  std::vector<uint8_t> rows;
  uint32_t decoded = 0;
  ASSERT_EQ(Read(0, {kWidth, kWidth, kRows}, rows, decoded), StatusOk);
  EXPECT_EQ(decoded, kWidth * kRows);
  EXPECT_EQ(rows, expected);
  // Read in pieces, each run that crosses a piece's end going on in the next; the data cut inside the literal
  // run into row 3 end the chunk before that run, as the whole chunk's reading ends it.
  for (const bool cut : {false, true}) {
    NextCase();
    Prepare(kCases[kPackBitsGrey], f, {static_cast<uint32_t>(cut ? 8 : runs.size())});
    ASSERT_EQ(BeginChunks(job_, reader_, kWidth * kRows), StatusOk);
    std::vector<uint8_t> whole;
    uint32_t wholeDecoded = 0;
    ASSERT_EQ(Read(0, {kWidth, kWidth, kRows}, whole, wholeDecoded), StatusOk);
    EXPECT_EQ(wholeDecoded, cut ? 26u : kWidth * kRows);
    for (const uint32_t pieceRows : {1u, 2u}) {
      SCOPED_TRACE(testing::Message() << (cut ? "cut, " : "") << "pieces of " << pieceRows << " rows");
      std::vector<uint8_t> pieces(kWidth * kRows, 0xAA);
      ASSERT_EQ(StartChunkPieces(job_, reader_, 0, {kWidth, kWidth, kRows}, pieceRows), StatusOk);
      uint32_t total = 0;
      for (uint32_t row = 0; row < kRows; row += pieceRows) {
        const uint32_t count = std::min(pieceRows, kRows - row);
        ASSERT_EQ(ReadChunkPiece(job_, reader_, count, pieces.data() + row * kWidth, decoded), StatusOk);
        total += decoded;
      }
      EXPECT_EQ(total, wholeDecoded);
      EXPECT_EQ(pieces, whole);
    }
  }
}

// Bad data end with StatusBadFile and the codec's reason, naming the chunk.
TEST_F(Chunks, BadDataAreRefusedWithTheReasonNamingTheChunk) {
  struct BadCase {
    Case c;
    std::vector<uint8_t> bytes;
    ReasonCode reason;
    uint32_t chunkValue;  // which of the reason's values names the chunk
  };
  const BadCase cases[] = {
      {kCases[kLzwRgb], {0x00, 0x00, 0x00, 0x00}, ReasonLzwNoClearCode, 0},
      {kCases[kLzwRgb], {0x80, 0x1F, 0xF0, 0x00}, ReasonLzwCodeNotInTable, 0},
      // Twelve 0 bits and more: no run length begins so.
      {kCases[kModifiedHuffmanStrips], {0x00, 0x00, 0x00, 0x00}, ReasonFaxInvalidCode, 1},
      {kCases[kGroup4Strips], {0x00, 0x00, 0x00, 0x00}, ReasonFaxBadCode, 1},
      // The extension code that enters uncompressed mode (0000001111), at the start of the first row.
      {kCases[kGroup4Strips], {0x03, 0xC0, 0x00, 0x00}, ReasonFaxUncompressedRow, 1},
      {kCases[kDeflateStrips], {0x78, 0x00}, ReasonDeflateStripData, 0},  // a header that fails its check
      {kCases[kDeflateStrips + 1], {0x78, 0x00}, ReasonDeflateTileData, 0},
  };
  for (const BadCase& bad : cases) {
    SCOPED_TRACE(FindReason(bad.reason)->name);
    Fixture f;
    WriteCase(bad.c, f);
    NextCase();
    // Chunk 2's bytes replaced: the bad bytes, and the rest of its bytes as they were.
    std::vector<uint8_t> file;
    {
      FILE* in = std::fopen(f.file->c_str(), "rb");
      ASSERT_NE(in, nullptr);
      int ch;
      while ((ch = std::fgetc(in)) != EOF) file.push_back(static_cast<uint8_t>(ch));
      std::fclose(in);
    }
    std::copy(bad.bytes.begin(), bad.bytes.end(), file.begin() + f.offsets[2]);
    Fixture broken;
    broken.file = std::make_unique<test::TempFile>(file);
    broken.offsets = f.offsets;
    broken.width = f.width;
    Prepare(bad.c, broken, f.counts);
    ASSERT_EQ(BeginChunks(job_, reader_, f.largest), StatusOk);
    std::vector<uint8_t> out;
    uint32_t decoded = 0;
    ASSERT_EQ(Read(1, f.shapes[1], out, decoded), StatusOk);
    EXPECT_EQ(Read(2, f.shapes[2], out, decoded), StatusBadFile);
    EXPECT_EQ(job_.notes.reason.code, bad.reason);
    EXPECT_EQ(job_.notes.reason.values[bad.chunkValue], 2u);
  }
}

// A byte count that reaches past the end of the file is refused before anything is sized from it; so is an
// offset past the end of a chunk without one.
TEST_F(Chunks, ByteCountsPastTheEndOfTheFileAreRefused) {
  const Case& c = kCases[kLzwRgb];
  Fixture f;
  WriteCase(c, f);
  const uint64_t fileSize = [&] {
    FILE* in = std::fopen(f.file->c_str(), "rb");
    std::fseek(in, 0, SEEK_END);
    const long size = std::ftell(in);
    std::fclose(in);
    return static_cast<uint64_t>(size);
  }();
  for (const uint32_t count : {static_cast<uint32_t>(fileSize - f.offsets[1] + 1), 0xFFFFFFF0u}) {
    NextCase();
    std::vector<uint32_t> counts = f.counts;
    counts[1] = count;
    Prepare(c, f, counts);
    ASSERT_EQ(BeginChunks(job_, reader_, f.largest), StatusOk);
    std::vector<uint8_t> out;
    uint32_t decoded = 0;
    EXPECT_EQ(Read(1, f.shapes[1], out, decoded), StatusBadFile);
    EXPECT_EQ(job_.notes.reason.code, ReasonStripPastEnd);
    EXPECT_EQ(job_.notes.reason.values[0], 1u);
    EXPECT_EQ(job_.notes.reason.values[2], count);
    EXPECT_EQ(job_.notes.reason.values[3], fileSize);
    EXPECT_LT(reader_.inputCapacity, fileSize);
  }

  NextCase();
  Fixture moved;
  moved.file = std::make_unique<test::TempFile>(std::vector<uint8_t>(100, 0));
  moved.offsets = {50, 150};
  Prepare(c, moved, {});
  ASSERT_EQ(BeginChunks(job_, reader_, f.largest), StatusOk);
  std::vector<uint8_t> out;
  uint32_t decoded = 0;
  EXPECT_EQ(Read(1, f.shapes[1], out, decoded), StatusBadFile);
  EXPECT_EQ(job_.notes.reason.code, ReasonStripPastEnd);
  EXPECT_EQ(job_.notes.reason.values[1], 150u);
}

// Without byte counts a chunk is read no further than its codec can need: a file that goes on far past a small
// chunk does not make the input block grow to the rest of the file.
TEST_F(Chunks, WithoutByteCountsTheReadIsBoundedByTheChunksSize) {
  const Case& c = kCases[kLzwRgb];
  Fixture f;
  WriteCase(c, f);
  std::vector<uint8_t> file;
  {
    FILE* in = std::fopen(f.file->c_str(), "rb");
    int ch;
    while ((ch = std::fgetc(in)) != EOF) file.push_back(static_cast<uint8_t>(ch));
    std::fclose(in);
  }
  file.resize(file.size() + (4u << 20), 0x5A);
  Fixture large;
  large.file = std::make_unique<test::TempFile>(file);
  large.offsets = f.offsets;
  large.width = f.width;
  Prepare(c, large, {});
  ASSERT_EQ(BeginChunks(job_, reader_, f.largest), StatusOk);
  const uint32_t last = static_cast<uint32_t>(f.offsets.size() - 1);
  std::vector<uint8_t> out;
  uint32_t decoded = 0;
  ASSERT_EQ(Read(last, f.shapes[last], out, decoded), StatusOk);
  EXPECT_EQ(out, f.expected[last]);
  EXPECT_LE(reader_.inputCapacity, 2 * f.largest + 64);
}

// Memory that cannot be had ends with StatusNoMemory and a reason, at every allocation, and nothing is kept.
TEST_F(Chunks, EveryAllocationFailingIsRefusedAndReleased) {
  for (const Case& c : {kCases[kLzwRgb], kCases[kPackBitsGrey], kCases[kModifiedHuffmanStrips], kCases[kGroup4Strips],
                        kCases[kDeflateStrips]}) {
    Fixture f;
    WriteCase(c, f);
    unsigned n = 1;
    for (;; ++n) {
      SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(n));
      NextCase();
      Prepare(c, f, f.counts);
      platform::ClearFailures();
      platform::FailNth(FailPoint::HeapAlloc, n);
      Status status = BeginChunks(job_, reader_, f.largest);
      std::vector<uint8_t> out;
      uint32_t decoded = 0;
      for (uint32_t k = 0; status == StatusOk && k < f.offsets.size(); ++k)
        status = Read(k, f.shapes[k], out, decoded);
      if (status == StatusOk) break;  // every allocation there is has failed once
      EXPECT_TRUE(status == StatusNoMemory || status == StatusNoWorkMemory) << status;
      EXPECT_EQ(FindReason(job_.notes.reason.code)->status, status);
      ASSERT_LT(n, 20u);
    }
    EXPECT_GT(n, 2u) << c.name;  // the reader's block and the input block at least
  }
}

// A Deflate chunk larger than a whole read is decoded from windows of its stored bytes, to the same bytes and
// with the same end for data cut short, and the input block holds no more than a window.
TEST_F(Chunks, LargeDeflateChunksAreDecodedAWindowAtATime) {
  const Case c{"Deflate, noise", COMPRESSION_ADOBE_DEFLATE, 8, 1, 0, 0, 0, true, true};
  Fixture f;
  WriteFixture(c, 1100, 1000, 1000, f);
  ASSERT_EQ(f.counts.size(), 1u);
  ASSERT_GT(f.counts[0], kChunkWholeReadBytes + 10000);
  // The whole count; the check and a few bytes before it cut off; the count ending early in the second window.
  for (const uint32_t cut : {0u, 8u, 1u << 30}) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    NextCase();
    const uint32_t count = cut == 1u << 30 ? kChunkWholeReadBytes + 5000 : f.counts[0] - cut;
    Prepare(c, f, {count});
    ASSERT_EQ(BeginChunks(job_, reader_, f.largest), StatusOk);
    std::vector<uint8_t> out;
    uint32_t decoded = 0;
    ASSERT_EQ(Read(0, f.shapes[0], out, decoded), StatusOk);
    EXPECT_LE(reader_.inputCapacity, kChunkWholeReadBytes + kChunkWholeReadBytes / 16);
    if (cut == 0) {
      EXPECT_EQ(decoded, out.size());
      EXPECT_EQ(out, f.expected[0]);
    } else {
      ASSERT_LT(decoded, out.size());
      EXPECT_GT(decoded, cut == 8 ? out.size() - 1000 : kChunkWholeReadBytes);
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + decoded, f.expected[0].begin()));
      EXPECT_TRUE(std::all_of(out.begin() + decoded, out.end(), [](uint8_t b) { return b == 0; }));
    }
  }
}

// Uncompressed, LZW, Deflate and fax-coded chunks read a piece of rows at a time: the rows, the count of bytes the
// data gave and the refusals of the whole chunk's reading, with and without byte counts, in both FillOrders, cut
// short, and with bad data that the pieces reach late (the reading of the whole chunk gives the reason).
TEST_F(Chunks, PiecesOfAChunkGiveTheWholeChunksRows) {
  std::vector<Case> cases = {kCases[0], kCases[1]};
  for (size_t k = kLzwRgb; k < kLzwRgb + 3; ++k) cases.push_back(kCases[k]);
  for (size_t k = kModifiedHuffmanStrips; k < kDeflateStrips + 3; ++k) cases.push_back(kCases[k]);
  for (const Case& c : cases) {
    Fixture f;
    WriteCase(c, f);
    std::vector<uint32_t> cut = f.counts;
    cut[1] = cut[1] / 2 & ~1u;
    std::vector<uint8_t> damaged;  // 16 bytes in the middle of chunk 1 replaced by bytes that break its codes
    {
      FILE* in = std::fopen(f.file->c_str(), "rb");
      ASSERT_NE(in, nullptr);
      int ch;
      while ((ch = std::fgetc(in)) != EOF) damaged.push_back(static_cast<uint8_t>(ch));
      std::fclose(in);
      for (uint32_t k = f.counts[1] / 2; k < f.counts[1] / 2 + 16; ++k) damaged[f.offsets[1] + k] = 0xFF;
    }
    Fixture broken;
    broken.file = std::make_unique<test::TempFile>(damaged);
    broken.offsets = f.offsets;
    broken.width = f.width;
    struct Counting {
      const char* name;
      const Fixture* file;
      std::vector<uint32_t> counts;
    };
    const Counting countings[] = {{"byte counts", &f, f.counts},
                                  {"no byte counts", &f, {}},
                                  {"chunk 1 cut short", &f, cut},
                                  {"chunk 1 damaged", &broken, f.counts}};
    for (const Counting& counting : countings) {
      for (const uint32_t pieceRows : {1u, 5u, 64u}) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << counting.name << ", pieces of " << pieceRows);
        NextCase();
        Prepare(c, *counting.file, counting.counts);
        ASSERT_EQ(BeginChunks(job_, reader_, f.largest), StatusOk);
        ASSERT_TRUE(ChunkPiecesAdmitted(job_));
        for (uint32_t k = 0; k < f.offsets.size(); ++k) {
          if (counting.file == &broken && k == 1 && c.compression == COMPRESSION_LZW) {
            std::vector<uint8_t> out;
            uint32_t decoded = 0;
            EXPECT_EQ(Read(k, f.shapes[k], out, decoded), StatusBadFile) << "no damage shows";
          }
          ExpectPiecesAsWhole(k, f.shapes[k], pieceRows);
        }
      }
    }
  }
}

// Fax-coded chunks in pieces whose stored bytes take many windows, and rows that take more than a window (it grows
// for them): the rows of the chunk read whole, in every coding, with and without byte counts, and cut short.
TEST_F(Chunks, FaxPiecesAcrossWindowsGiveTheWholeChunksRows) {
  struct Picture {
    const char* name;
    uint32_t width, length;
  };
  const Picture pictures[] = {{"3000 x 400 in one strip", 3000, 400}, {"rows of 300000 pixels", 300000, 3}};
  for (size_t k = kModifiedHuffmanStrips; k < kGroup4Strips + 1; ++k) {
    const Case& c = kCases[k];
    if (c.tileWidth != 0) continue;
    for (const Picture& picture : pictures) {
      Fixture f;
      WriteFixture(c, picture.width, picture.length, picture.length, f);
      ASSERT_GT(f.counts[0], 1u << 16) << c.name << ", " << picture.name << ": the strip fits one window";
      std::vector<uint32_t> cut = f.counts;
      cut[0] = cut[0] / 2;
      for (const auto& counts : {f.counts, std::vector<uint32_t>{}, cut}) {
        for (const uint32_t pieceRows : {1u, 7u}) {
          SCOPED_TRACE(testing::Message() << c.name << ", " << picture.name << ", "
                                          << (counts.empty()  ? "no byte counts"
                                              : counts == cut ? "cut"
                                                              : "counted")
                                          << ", pieces of " << pieceRows);
          NextCase();
          Prepare(c, f, counts);
          ASSERT_EQ(BeginChunks(job_, reader_, f.largest), StatusOk);
          ExpectPiecesAsWhole(0, f.shapes[0], pieceRows);
        }
      }
    }
  }
}

// The blocks a chunk read in pieces obtains (for LZW the region, then the window; the window for the others):
// each failing is StatusNoMemory, and the reader releases what it holds (TearDown checks).
TEST_F(Chunks, PiecesWhoseBlocksCannotBeHadAreRefused) {
  const Case cases[] = {kCases[kLzwRgb], kCases[kDeflateStrips], kCases[kPackBitsGrey]};
  for (const Case& c : cases) {
    Fixture f;
    WriteCase(c, f);
    for (unsigned n = 1; n <= (c.compression == COMPRESSION_LZW ? 2u : 1u); ++n) {
      SCOPED_TRACE(testing::Message() << c.name << ", heap call " << n << " fails");
      NextCase();
      Prepare(c, f, f.counts);
      ASSERT_EQ(BeginChunks(job_, reader_, f.largest), StatusOk);
      platform::FailNth(FailPoint::HeapAlloc, n);
      EXPECT_EQ(StartChunkPieces(job_, reader_, 0, f.shapes[0], 4), StatusNoMemory);
      EXPECT_EQ(job_.notes.reason.code, ReasonNoStripMemory);
    }
  }
}

// Fax options that ask for uncompressed mode, and fax codes over more than one bit per pixel, are refused
// before anything is read.
TEST_F(Chunks, FaxChunksThatCannotBeDecodedAreRefusedAtTheStart) {
  struct Refusal {
    uint16_t compression;
    uint32_t options, bitsPerPixel;
    ReasonCode reason;
    Status status;
  };
  const Refusal refusals[] = {
      {COMPRESSION_CCITTFAX3, GROUP3OPT_UNCOMPRESSED, 1, ReasonFaxUncompressedOption, StatusUnsupportedCompression},
      {COMPRESSION_CCITTFAX4, GROUP4OPT_UNCOMPRESSED, 1, ReasonFaxUncompressedOption, StatusUnsupportedCompression},
      {COMPRESSION_CCITTFAX4, 0, 8, ReasonFaxNotBilevel, StatusBadFile},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(FindReason(r.reason)->name);
    NextCase();
    job_.compression = r.compression;
    job_.options = ExtendedImport;
    job_.faxOptions = r.options;
    job_.bitsPerPixel = r.bitsPerPixel;
    job_.imageWidth = 100;
    EXPECT_EQ(BeginChunks(job_, reader_, 1000), r.status);
    EXPECT_EQ(job_.notes.reason.code, r.reason);
  }
}

// Every compression of the codec table is read in chunks; any other is refused with its reason, and EndChunks
// then has nothing to release, and may be called again.
TEST_F(Chunks, EveryCodecReadsChunksAndNoOtherCompressionDoes) {
  for (const Codec& codec : Codecs()) EXPECT_NE(codec.chunks, nullptr) << "compression " << codec.compression;
  job_.compression = 6;  // old-style JPEG
  job_.options = ExtendedImport;
  EXPECT_EQ(BeginChunks(job_, reader_, 100), StatusUnsupportedCompression);
  EXPECT_EQ(job_.notes.reason.code, ReasonCompression);
  EndChunks(reader_);
  EndChunks(reader_);
}

}  // namespace
}  // namespace mora
