// The accepted corpus files whose picture libtiff cannot give (tiles stored under StripOffsets, strips that
// hold fewer bytes than their rows need, a file that ends inside its last strip): each imports with the
// catalogued status at its declared size, its bands cover every row from the top down, and where the strip
// rules alone fix the picture (uncompressed strips), every byte of every row is checked against the file: the
// rows read as the strips lay them out, and 0 for whatever the file ends before.
#include <gtest/gtest.h>

#include <cstdio>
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

constexpr uint32_t kRowsPerStripUnset = 0xFFFFFFFFu;

struct StripLayout {
  uint32_t width = 0, length = 0, bitsPerSample = 1, samples = 1, rowsPerStrip = 0;
  std::vector<uint32_t> offsets;
};

struct Bytes {
  std::vector<uint8_t> data;
  bool bigEndian = false;
  uint32_t Get(size_t at, size_t width) const {
    uint32_t v = 0;
    if (at > data.size() || width > data.size() - at) return 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | data[at + (bigEndian ? i : width - 1 - i)];
    return v;
  }
};

// The first directory's strip layout, read as the strip rules read it (these files have one directory).
StripLayout ReadStripLayout(const Bytes& file) {
  StripLayout layout;
  uint32_t directory = file.Get(4, 4);
  uint32_t entries = file.Get(directory, 2);
  for (uint32_t i = 0; i < entries; ++i) {
    size_t at = size_t{directory} + 2 + 12 * size_t{i};
    uint16_t tag = uint16_t(file.Get(at, 2));
    uint16_t type = uint16_t(file.Get(at + 2, 2));
    uint32_t count = file.Get(at + 4, 4);
    size_t size = type == TiffTypeShort ? 2 : 4;
    uint32_t value = file.Get(at + 8, size);
    if (tag == TagImageWidth) layout.width = value;
    if (tag == TagImageLength) layout.length = value;
    if (tag == TagBitsPerSample) layout.bitsPerSample = count == 1 ? value : file.Get(file.Get(at + 8, 4), 2);
    if (tag == TagSamplesPerPixel) layout.samples = value;
    if (tag == TagRowsPerStrip) layout.rowsPerStrip = value;
    if (tag == TagStripOffsets) {
      size_t first = count * size <= 4 ? at + 8 : file.Get(at + 8, 4);
      for (uint32_t k = 0; k < count; ++k) layout.offsets.push_back(file.Get(first + k * size, size));
    }
  }
  if (layout.rowsPerStrip == 0 || layout.rowsPerStrip == kRowsPerStripUnset || layout.offsets.size() == 1) {
    layout.rowsPerStrip = layout.length;
  }
  return layout;
}

// The rows the recording holds, top row first, each cut to rowBytes; "" in error when the bands do not
// follow each other from row 0 to the last.
std::vector<std::vector<uint8_t>> RecordedRows(HMETAFILE metafile, uint32_t rowBytes, std::string& error) {
  std::vector<uint8_t> bytes = MetafileBytes(metafile);
  Wmf wmf;
  std::vector<std::vector<uint8_t>> rows;
  if (!ParseWmf(bytes.data(), bytes.size(), wmf, error)) return rows;
  for (const WmfRecord& r : wmf.records) {
    if (r.function != kMetaStretchDib) continue;
    DibRecord dib;
    if (!DecodeStretchDib(r, dib)) {
      error = "an undecodable stretch-blit record";
      return rows;
    }
    if (uint32_t(dib.yDst) != rows.size()) {
      error = "a band at row " + std::to_string(dib.yDst) + " after " + std::to_string(rows.size()) + " rows";
      return rows;
    }
    const size_t height = size_t(dib.header.biHeight);
    const size_t stride = height == 0 ? 0 : dib.bits.size() / height;
    for (size_t k = 0; k < height; ++k) {
      const uint8_t* row = dib.bits.data() + (height - 1 - k) * stride;  // bottom-up
      rows.emplace_back(row, row + rowBytes);
    }
  }
  return rows;
}

TEST(UnpredictableCorpus, ImportAtTheirSizeWithEveryRowCovered) {
  std::string dir = CorpusDir();
  std::vector<CatalogRow> catalog = ReadCatalog(dir);
  if (catalog.empty()) GTEST_SKIP() << "no corpus catalog in " << dir;
  int checked = 0, exact = 0;
  for (const CatalogRow& row : catalog) {
    if (row.expectedStatus != StatusOk || row.predictable == "yes") continue;
    std::string path = dir + "/" + row.file;
    ImportResult result = ImportFile(path);
    ASSERT_EQ(result.status, row.expectedStatus) << row.file;
    ++checked;
    const RECT& b = result.picture.bounds;
    EXPECT_EQ(uint32_t(b.right), row.width) << row.file;
    EXPECT_EQ(uint32_t(b.bottom), row.height) << row.file;

    Bytes file;
    std::ifstream in(path, std::ios::binary);
    file.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    file.bigEndian = file.data[0] == 'M';
    StripLayout layout = ReadStripLayout(file);
    const uint32_t bitsPerPixel = layout.bitsPerSample * layout.samples;
    const uint32_t rowBytes = (bitsPerPixel * layout.width + 7) / 8;
    std::string error;
    std::vector<std::vector<uint8_t>> recorded = RecordedRows(result.picture.metafile, rowBytes, error);
    DeleteMetaFile(result.picture.metafile);
    EXPECT_EQ(error, "") << row.file;
    EXPECT_EQ(recorded.size(), row.height) << row.file << ": rows recorded";
    if (row.compression != 1 || !error.empty() || recorded.size() != row.height) continue;

    // Uncompressed: row r is rowBytes bytes at its strip's offset plus its place in the strip; RGB becomes
    // BGR in the bitmap; a byte the file does not have is 0.
    uint32_t firstWrong = row.height;
    for (uint32_t r = 0; r < row.height && firstWrong == row.height; ++r) {
      const size_t offset =
          size_t{layout.offsets[r / layout.rowsPerStrip]} + size_t{r % layout.rowsPerStrip} * rowBytes;
      std::vector<uint8_t> expected(rowBytes, 0);
      for (uint32_t k = 0; k < rowBytes; ++k) {
        if (offset + k < file.data.size()) expected[k] = file.data[offset + k];
      }
      if (bitsPerPixel == 24) {
        for (uint32_t k = 0; k + 2 < rowBytes; k += 3) std::swap(expected[k], expected[k + 2]);
      }
      if (recorded[r] != expected) firstWrong = r;
    }
    EXPECT_EQ(firstWrong, row.height) << row.file << ": first row that differs from the file's";
    ++exact;
  }
  std::printf("%d files imported at their size, %d of them checked byte for byte\n", checked, exact);
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace mora::test
