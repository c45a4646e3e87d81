// The real-file corpus: its catalog, and the picture an import of a file must draw, from libtiff's decoding.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "host/filter_api.h"

namespace mora::test {

struct CatalogRow {
  std::string file;  // below the corpus folder
  uint32_t expectedStatus = 0;
  std::string name;
  std::string predictable;  // "yes", "no" or "n/a"
  std::string reason;
  uint32_t width = 0, height = 0, bpp = 0, compression = 0;
  std::string byteOrder;
};

// The catalog's rows as the extended import sees them: each file imported here with the extended import's bit, its
// status, status name and picture size put in place of the catalog's (which are the classic import's).
std::vector<CatalogRow> InExtendedImport(std::vector<CatalogRow> rows, const std::string& corpusDir);

// The corpus folder: $MORA_CORPUS_DIR, else the folder the build was configured with.
std::string CorpusDir();
// Rows of catalog.tsv in the corpus folder; empty when there is none.
std::vector<CatalogRow> ReadCatalog(const std::string& corpusDir);
// A row as a test shows it: its file.
void PrintTo(const CatalogRow& row, std::ostream* out);
// A test name for a row, from its file: "files/pillow/hopper.tif" is "files_pillow_hopper_tif".
std::string TestNameOf(const CatalogRow& row);

struct ExpectedPicture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;  // top row first
  std::string error;         // why no picture could be made
  // Rows that libtiff's strips delivered in full, from the top; rows below them are zero samples in rgb.
  uint32_t rowsDelivered = 0;
};

// libtiff's raw decoding of the directory that the filter imports (the first that is neither a
// reduced-resolution image nor a mask), strip by strip, mapped through the colour table that the filter
// builds for it.
ExpectedPicture ExpectedPictureFromLibtiff(const std::string& path);

// What libtiff's RGBA reader draws of the given page (from 0; a page is a directory that is neither a
// reduced-resolution image nor a mask), upright (TIFFReadRGBAImageOriented, top left), composited over white.
// pages receives how many pages the file has (as far as libtiff can follow the chain).
ExpectedPicture RgbaPictureFromLibtiff(const std::string& path, uint32_t page = 0, uint32_t* pages = nullptr);

// Runs ImportGR on path the way a host does: a fresh preference block from GetFilterInfo with the flags and
// zoom set, and a reference device of deviceBits at dpiX x dpiY; both are released after the import, the
// picture's metafile is the caller's. directMode is what the filter left in the preference block.
struct ImportResult {
  uint16_t status = 0;
  HostPictInfo picture{};
  uint16_t directMode = 0;
};
ImportResult ImportFile(const std::string& path, uint8_t prefFlags = 0, uint16_t zoomNum = 1, uint16_t zoomDen = 1,
                        int dpiX = 96, int dpiY = 96, int deviceBits = 32);

}  // namespace mora::test
