// chunks-bench: the extended import's chunk reader beside libtiff on the same files, in one run.
//
//   chunks-bench [--passes N] FILE...
//
// For every file (strips or tiles, any compression the chunk reader takes, without Predictor 2, which libtiff
// undoes and the chunk reader leaves to its callers) every pass reads every chunk in turn: ReadChunk, and
// libtiff's TIFFReadEncodedStrip or TIFFReadEncodedTile; both read the chunk from the file. Each figure is the
// median over the passes, in MB (10^6 bytes) of decoded chunk bytes per second.
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "core/import_job.h"
#include "core/value_array.h"
#include "decode/chunks.h"
#include "platform/win32.h"

namespace {

// Times two ways of decoding the same chunks, strips and tiles alike. Load uses libtiff to note
// where each chunk lies, how many bytes it takes and what shape it decodes to. In every pass
// ReadOurs builds a new job from those notes and runs the chunk reader from BeginChunks to
// EndChunks, then ReadLibtiff reads the same chunks into the same buffer. Both timed spans include
// opening and closing the file. Files that Load turns down are left out, but a chunk that either
// side fails to decode ends the run.
constexpr int kDefaultPasses = 7;
using mora::bench::kBytesPerMegabyte;
using mora::bench::Median;
using mora::bench::Seconds;

// offsets, counts and shapes are parallel, one entry per chunk in the file's own numbering.
// largest is in decoded bytes and sizes the shared output buffer. chunkBytes sums the decoded
// sizes, the padding of edge tiles included, and both rates are worked out from it.
struct Case {
  std::string path;
  bool tiled = false;
  uint16_t compression = 1;
  uint32_t faxOptions = 0;
  uint32_t bitsPerPixel = 0;
  uint32_t imageWidth = 0;
  bool reverse = false;
  std::vector<uint32_t> offsets, counts;
  std::vector<mora::ChunkShape> shapes;
  uint32_t largest = 0;
  double chunkBytes = 0;
  std::vector<double> ours, libtiff;
};

bool Load(const char* path, Case& c) {
  TIFF* tif = TIFFOpen(path, "r");
  if (tif == nullptr) return false;
  uint16_t bits = 1, samples = 1, predictor = 1, planar = 1, fillOrder = 1;
  uint32_t width = 0, length = 0, rowsPerStrip = 0, tileWidth = 0, tileLength = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &c.compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fillOrder);
  // libtiff knows the Predictor tag only through codecs that support it. For other compressions
  // predictor stays 1 and passes the test below.
  if (c.compression == COMPRESSION_LZW || c.compression == COMPRESSION_ADOBE_DEFLATE ||
      c.compression == COMPRESSION_DEFLATE) {
    TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
  }
  // The options come from a different tag for each fax compression; for all other compressions
  // faxOptions stays 0.
  if (c.compression == COMPRESSION_CCITTFAX3) TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &c.faxOptions);
  if (c.compression == COMPRESSION_CCITTFAX4) TIFFGetField(tif, TIFFTAG_GROUP4OPTIONS, &c.faxOptions);
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
  c.tiled = TIFFIsTiled(tif) != 0;
  // With separate planes a chunk holds one sample per pixel, so the row sizes below, which count
  // all samples, would not fit it.
  if (predictor != 1 || planar != PLANARCONFIG_CONTIG) {
    TIFFClose(tif);
    std::fprintf(stderr, "chunks-bench: %s has Predictor 2 or separate planes\n", path);
    return false;
  }
  c.path = path;
  c.imageWidth = width;
  c.bitsPerPixel = uint32_t{bits} * samples;
  c.reverse = fillOrder == FILLORDER_LSB2MSB && c.compression != COMPRESSION_NONE;
  // libtiff hands out pointers to arrays that belong to the open TIFF, so the values are copied
  // into the Case before TIFFClose.
  uint64_t* offsets = nullptr;
  uint64_t* counts = nullptr;
  TIFFGetField(tif, c.tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets);
  TIFFGetField(tif, c.tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts);
  const uint32_t chunks = c.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  if (c.tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength);
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    // A missing RowsPerStrip reads as 2^32 - 1; after the clamp it is the image length, one strip
    // for everything.
    rowsPerStrip = std::min(rowsPerStrip, length);
  }
  for (uint32_t k = 0; k < chunks; ++k) {
    c.offsets.push_back(static_cast<uint32_t>(offsets[k]));
    c.counts.push_back(static_cast<uint32_t>(counts[k]));
    mora::ChunkShape shape{};
    if (c.tiled) {
      // Tiles at the right and bottom edges are stored padded to full size, so each tile has the
      // same shape. At 256 x 256 pixels of 24 bits a row takes (256 x 24 + 7) / 8 = 768 bytes and
      // the tile 196608.
      shape = {tileWidth, (tileWidth * c.bitsPerPixel + 7) / 8, tileLength};
    } else {
      // Rows are rounded up to whole bytes: 10 pixels of 1 bit take (10 + 7) / 8 = 2. The last
      // strip is cut to the rows left, so a length of 100 at 32 rows a strip gives 4 for k = 3.
      shape = {width, (width * c.bitsPerPixel + 7) / 8, std::min(rowsPerStrip, length - k * rowsPerStrip)};
    }
    c.shapes.push_back(shape);
    c.largest = std::max(c.largest, shape.rows * shape.rowBytes);
    c.chunkBytes += static_cast<double>(shape.rows) * shape.rowBytes;
  }
  TIFFClose(tif);
  return true;
}

// Every chunk through the chunk reader; false when one does not decode.
bool ReadOurs(const Case& c, std::vector<uint8_t>& output) {
  // The job is filled from the Case, not from the file's directory, while TIFFOpen in ReadLibtiff
  // reads the directory anew in every pass.
  mora::ImportJob job{};
  job.compression = c.compression;
  job.options = mora::ExtendedImport;
  job.faxOptions = c.faxOptions;
  job.bitsPerPixel = c.bitsPerPixel;
  job.imageWidth = c.imageWidth;
  job.reverseInputBits = c.reverse ? 1 : 0;
  job.stripCount = static_cast<uint32_t>(c.offsets.size());
  job.stripOffsets = mora::AllocateValueArray(job.stripCount);
  job.stripByteCounts = mora::AllocateValueArray(job.stripCount);
  std::memcpy(job.stripOffsets, c.offsets.data(), c.offsets.size() * sizeof(uint32_t));
  std::memcpy(job.stripByteCounts, c.counts.data(), c.counts.size() * sizeof(uint32_t));
  job.file = CreateFileA(c.path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  // Zeroed because EndChunks is called on it even when the file did not open and BeginChunks was
  // skipped.
  mora::ChunkReader reader{};
  // status carries the first failure onwards: a failed open skips BeginChunks, and a failed
  // BeginChunks or ReadChunk stops the loop, but the release calls at the end still run.
  mora::Status status = job.file == INVALID_HANDLE_VALUE ? mora::StatusBadFile : mora::StatusOk;
  if (status == mora::StatusOk) status = mora::BeginChunks(job, reader, c.largest);
  for (uint32_t k = 0; status == mora::StatusOk && k < job.stripCount; ++k) {
    uint32_t decoded = 0;
    status = mora::ReadChunk(job, reader, k, c.shapes[k], output.data(), decoded);
  }
  mora::EndChunks(reader);
  if (job.file != INVALID_HANDLE_VALUE) CloseHandle(job.file);
  mora::ReleaseValueArray(job.stripOffsets);
  mora::ReleaseValueArray(job.stripByteCounts);
  return status == mora::StatusOk;
}

// Succeeds only when each chunk gives exactly its full decoded size. A short count or libtiff's -1
// ends the loop, and the file is closed either way.
bool ReadLibtiff(const Case& c, std::vector<uint8_t>& output) {
  TIFF* tif = TIFFOpen(c.path.c_str(), "r");
  if (tif == nullptr) return false;
  bool ok = true;
  for (uint32_t k = 0; ok && k < c.offsets.size(); ++k) {
    const tmsize_t size = static_cast<tmsize_t>(c.shapes[k].rows) * c.shapes[k].rowBytes;
    ok = (c.tiled ? TIFFReadEncodedTile(tif, k, output.data(), size)
                  : TIFFReadEncodedStrip(tif, k, output.data(), size)) == size;
  }
  TIFFClose(tif);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int passes = kDefaultPasses;
  std::vector<Case> cases;
  for (const std::string& path : mora::bench::FilesAndPasses(argc, argv, passes)) {
    Case c;
    if (Load(path.c_str(), c)) cases.push_back(std::move(c));
  }
  if (cases.empty()) {
    std::fprintf(stderr, "usage: chunks-bench [--passes N] FILE...\n");
    return 2;
  }
  // Silenced only after the loading, so warnings about a file can still appear there, but none are
  // printed inside the timed spans.
  TIFFSetWarningHandler(nullptr);
  for (int pass = 0; pass < passes; ++pass) {
    for (Case& c : cases) {
      // Allocated and zeroed before the clock starts, so neither reader's time includes it.
      std::vector<uint8_t> output(c.largest);
      auto start = std::chrono::steady_clock::now();
      if (!ReadOurs(c, output)) {
        std::fprintf(stderr, "chunks-bench: the chunk reader refuses %s\n", c.path.c_str());
        return 1;
      }
      // Stored before start is set again, so that libtiff's span does not include ours.
      c.ours.push_back(Seconds(start));
      start = std::chrono::steady_clock::now();
      if (!ReadLibtiff(c, output)) {
        std::fprintf(stderr, "chunks-bench: libtiff cannot read %s\n", c.path.c_str());
        return 1;
      }
      c.libtiff.push_back(Seconds(start));
    }
  }
  std::printf("%-44s %7s %6s %10s %10s %7s\n", "file", "layout", "comp", "ours MB/s", "libtiff", "ratio");
  for (const Case& c : cases) {
    // With 30 MB of chunks and a median of 0.06 s this gives 500 MB/s. A ratio above 1 means the
    // chunk reader was the faster.
    const double ours = c.chunkBytes / kBytesPerMegabyte / Median(c.ours);
    const double libtiff = c.chunkBytes / kBytesPerMegabyte / Median(c.libtiff);
    // A path without a slash is kept whole, since npos + 1 wraps to 0.
    const std::string name = c.path.substr(c.path.find_last_of('/') + 1);
    std::printf("%-44s %7s %6u %10.1f %10.1f %6.2fx\n", name.c_str(), c.tiled ? "tiles" : "strips", c.compression,
                ours, libtiff, ours / libtiff);
  }
  return 0;
}
