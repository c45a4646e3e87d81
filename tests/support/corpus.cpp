/*
 * Supplies both sides of the corpus tests: what a file should give, from the catalog or from
 * libtiff, and what the filter gives for it. A test reads the rows, builds a reference picture for
 * a file, then imports the same file and compares. One reference decodes strips and builds colours
 * by the filter's own rules; the other relies on libtiff's RGBA reader and can pick a page.
 * Failures in libtiff come back as text in the picture's error field.
 */
#include "tests/support/corpus.h"

#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/status.h"
#include "platform/portable/hooks.h"

namespace mora::test {

std::string CorpusDir() {
  const char* fromEnvironment = std::getenv("MORA_CORPUS_DIR");
  // A variable that is set but empty counts as unset.
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
#ifdef MORA_CORPUS_DEFAULT
  return MORA_CORPUS_DEFAULT;
#else
  return "../shared/corpus";
#endif
}

std::vector<CatalogRow> ReadCatalog(const std::string& corpusDir) {
  std::vector<CatalogRow> rows;
  std::ifstream in(corpusDir + "/catalog.tsv");
  std::string line;
  // A missing catalog fails here too and gives no rows, which callers can take as a reason to
  // skip.
  if (!std::getline(in, line)) return rows;  // the heading
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream split(line);
    std::string cell;
    while (std::getline(split, cell, '\t')) cells.push_back(cell);
    // Blank and short lines are passed over. getline yields no cell after a final tab, so a row
    // whose tenth column is empty has nine cells and is dropped as well.
    if (cells.size() < 10) continue;
    CatalogRow row;
    row.file = cells[0];
    row.expectedStatus = static_cast<uint32_t>(std::stoul(cells[1]));
    row.name = cells[2];
    row.predictable = cells[3];
    row.reason = cells[4];
    // Empty cells become 0 here, whereas the status column must hold a number because stoul throws
    // on an empty string.
    auto number = [](const std::string& s) { return s.empty() ? 0u : static_cast<uint32_t>(std::stoul(s)); };
    row.width = number(cells[5]);
    row.height = number(cells[6]);
    row.bpp = number(cells[7]);
    row.compression = number(cells[8]);
    row.byteOrder = cells[9];
    rows.push_back(std::move(row));
  }
  return rows;
}

void PrintTo(const CatalogRow& row, std::ostream* out) {
  *out << row.file;
}

// GoogleTest accepts only letters, digits and underscores in parameter names, so "a-b.tif" becomes
// "a_b_tif". Files that differ only in punctuation would get the same name.
std::string TestNameOf(const CatalogRow& row) {
  std::string name = row.file;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

namespace {

// Closes the file on every early return; a failed open leaves a null handle, which is left alone.
struct TiffCloser {
  TIFF* tif;
  ~TiffCloser() {
    if (tif) TIFFClose(tif);
  }
};

// The handlers are global to the process, so libtiff stays silent afterwards for other callers
// too.
void QuietLibtiff() {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
}

// The directory the filter imports: skip reduced-resolution images and masks.
bool IsSkipped(TIFF* tif) {
  uint32_t subfileType = 0;
  uint16_t oldSubfileType = 0, photometric = 0;
  if (TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &subfileType) && (subfileType & (FILETYPE_REDUCEDIMAGE | FILETYPE_MASK)))
    return true;
  if (TIFFGetField(tif, TIFFTAG_OSUBFILETYPE, &oldSubfileType) && oldSubfileType == OFILETYPE_REDUCEDIMAGE)
    return true;
  if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) && photometric == PHOTOMETRIC_MASK) return true;
  return false;
}

}  // namespace

ExpectedPicture ExpectedPictureFromLibtiff(const std::string& path) {
  ExpectedPicture picture;
  QuietLibtiff();
  TiffCloser file{TIFFOpen(path.c_str(), "r")};
  TIFF* tif = file.tif;
  if (tif == nullptr) {
    picture.error = "libtiff cannot open the file";
    return picture;
  }
  while (IsSkipped(tif)) {
    if (!TIFFReadDirectory(tif)) {
      picture.error = "no directory to import";
      return picture;
    }
  }
  uint32_t width = 0, height = 0, rowsPerStrip = 0;
  uint16_t bitsPerSample = 1, samples = 1, photometric = 0, compression = 1;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bitsPerSample);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  uint32_t bpp = uint32_t{bitsPerSample} * samples;
  // An absent tag defaults to the largest 32-bit value, meaning one strip for the whole image.
  // Clamping to the height keeps the row arithmetic below valid.
  if (rowsPerStrip == 0 || rowsPerStrip > height) rowsPerStrip = height;
  // Rows are padded to whole bytes: 5 pixels at 4 bits are 20 bits, so 3 bytes.
  size_t rowBytes = (size_t{bpp} * width + 7) / 8;

  // Rows that no strip fills stay 0.
  std::vector<uint8_t> raw(rowBytes * height, 0);
  tmsize_t stripSize = TIFFStripSize(tif);
  std::vector<uint8_t> strip(static_cast<size_t>(stripSize > 0 ? stripSize : 0));
  uint32_t strips = TIFFNumberOfStrips(tif);
  for (uint32_t s = 0; s < strips; ++s) {
    size_t firstRow = size_t{s} * rowsPerStrip;
    if (firstRow >= height) break;
    tmsize_t got = TIFFReadEncodedStrip(tif, s, strip.data(), stripSize);
    if (got < 0) {
      picture.error = "libtiff cannot decode strip " + std::to_string(s);
      return picture;
    }
    size_t room = raw.size() - firstRow * rowBytes;
    std::memcpy(&raw[firstRow * rowBytes], strip.data(), std::min(size_t(got), room));
    // Counts only the unbroken run of whole rows from the top. With 20 rows in strips of 8, a full
    // first strip gives 8 and a second one holding 5 rows gives 13; the third starts at 16, not
    // 13, so the count stays there.
    if (picture.rowsDelivered == firstRow && rowBytes != 0) {
      picture.rowsDelivered = static_cast<uint32_t>(
          std::min<size_t>(height, firstRow + std::min<size_t>(size_t(got) / rowBytes, rowsPerStrip)));
    }
  }

  // The colour table the filter builds.
  std::vector<uint8_t> table;
  if (bpp != 24) {
    uint32_t n = 1u << bpp;
    table.resize(size_t{n} * 3);
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) {
      for (uint32_t i = 0; i < n; ++i) {
        // Colour map entries are 16 bits wide; the high byte is kept.
        table[3 * i] = static_cast<uint8_t>(red[i] >> 8);
        table[3 * i + 1] = static_cast<uint8_t>(green[i] >> 8);
        table[3 * i + 2] = static_cast<uint8_t>(blue[i] >> 8);
      }
    } else {
      // Photometric 0 means white is zero. Compression 2 with photometric 1 is inverted as well.
      bool inverted = photometric == 0 || (photometric == 1 && compression == 2);
      for (uint32_t i = 0; i < n; ++i) {
        // At 4 bits, index 5 gives 255 * 5 / 15 = 85, or 170 when inverted.
        uint32_t value = 255 * i / (n - 1);
        uint8_t grey = static_cast<uint8_t>(inverted ? 255 - value : value);
        table[3 * i] = table[3 * i + 1] = table[3 * i + 2] = grey;
      }
    }
  }

  picture.width = width;
  picture.height = height;
  picture.rgb.resize(size_t{width} * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = &raw[size_t{y} * rowBytes];
    uint8_t* out = &picture.rgb[size_t{y} * width * 3];
    for (uint32_t x = 0; x < width; ++x) {
      if (bpp == 24) {
        std::memcpy(out + 3 * x, row + 3 * size_t{x}, 3);
        continue;
      }
      uint32_t value;
      if (bpp == 8) {
        value = row[x];
      } else if (bpp == 4) {
        // The left pixel of a pair sits in the high four bits.
        value = (row[x / 2] >> (x % 2 ? 0 : 4)) & 0xF;
      } else {
        value = (row[x / 8] >> (7 - x % 8)) & 1;
      }
      std::memcpy(out + 3 * x, &table[3 * size_t{value}], 3);
    }
  }
  return picture;
}

// Takes the expectations from an actual import in extended mode, so they record what the filter
// does and are no independent reference. A refused file keeps its catalogued width and height.
std::vector<CatalogRow> InExtendedImport(std::vector<CatalogRow> rows, const std::string& corpusDir) {
  for (CatalogRow& row : rows) {
    ImportResult result = ImportFile(corpusDir + "/" + row.file, PrefExtendedImport);
    row.expectedStatus = result.status;
    const StatusInfo* entry = FindStatus(result.status);
    row.name = entry != nullptr ? entry->name : "";
    if (result.status == StatusOk) {
      row.width = static_cast<uint32_t>(result.picture.bounds.right);
      row.height = static_cast<uint32_t>(result.picture.bounds.bottom);
      DeleteMetaFile(result.picture.metafile);
    }
  }
  return rows;
}

ExpectedPicture RgbaPictureFromLibtiff(const std::string& path, uint32_t page, uint32_t* pages) {
  ExpectedPicture picture;
  QuietLibtiff();
  TiffCloser file{TIFFOpen(path.c_str(), "r")};
  TIFF* tif = file.tif;
  if (tif == nullptr) {
    picture.error = "libtiff cannot open the file";
    return picture;
  }
  // The pages first, then back to the one asked for.
  std::vector<tdir_t> pageDirectories;
  // TIFFOpen has already read the first directory, so it is tested before advancing. Pages count
  // only unskipped directories: if the second of three is a reduced image, page 1 is directory 2
  // and the total is 2.
  do {
    if (!IsSkipped(tif)) pageDirectories.push_back(TIFFCurrentDirectory(tif));
  } while (TIFFReadDirectory(tif));
  // Set before the range check, so a caller learns the count even when the page asked for does not
  // exist.
  if (pages != nullptr) *pages = static_cast<uint32_t>(pageDirectories.size());
  if (page >= pageDirectories.size() || !TIFFSetDirectory(tif, pageDirectories[page])) {
    picture.error = "libtiff finds no page " + std::to_string(page);
    return picture;
  }
  char message[1024] = "";
  if (!TIFFRGBAImageOK(tif, message)) {
    picture.error = std::string("libtiff's RGBA reader refuses it: ") + message;
    return picture;
  }
  uint32_t width = 0, height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  std::vector<uint32_t> raster(size_t{width} * height);
  // A decoding error stops the reader: what it drew of a damaged strip is no reference.
  if (!TIFFReadRGBAImageOriented(tif, width, height, raster.data(), ORIENTATION_TOPLEFT, 1)) {
    picture.error = "libtiff's RGBA reader reports an error in its data";
    return picture;
  }
  picture.width = width;
  picture.height = height;
  picture.rgb.resize(raster.size() * 3);
  for (size_t i = 0; i < raster.size(); ++i) {
    // The reader's colours are premultiplied by alpha: over white the rest of the way is white's.
    const uint32_t pixel = raster[i];
    // For alpha 128 and red 64, white adds 127 and the result is 191. The cap at 255 covers
    // colours larger than their alpha.
    const uint32_t white = 255 - TIFFGetA(pixel);
    picture.rgb[3 * i] = static_cast<uint8_t>(std::min<uint32_t>(255, TIFFGetR(pixel) + white));
    picture.rgb[3 * i + 1] = static_cast<uint8_t>(std::min<uint32_t>(255, TIFFGetG(pixel) + white));
    picture.rgb[3 * i + 2] = static_cast<uint8_t>(std::min<uint32_t>(255, TIFFGetB(pixel) + white));
  }
  return picture;
}

// Runs one import as a host would: obtain the preferences block, fill it in, import against a
// reference device, then read back the mode used. On StatusOk the metafile in the result belongs
// to the caller, who must delete it.
ImportResult ImportFile(const std::string& path, uint8_t prefFlags, uint16_t zoomNum, uint16_t zoomDen, int dpiX,
                        int dpiY, int deviceBits) {
  ImportResult result;
  HostFileSpec fileSpec{};
  // The zeroed struct and the spare byte keep the path terminated; a longer path is cut.
  std::strncpy(fileSpec.path, path.c_str(), sizeof fileSpec.path - 1);
  HGLOBAL prefs = nullptr;
  GetFilterInfo(0, nullptr, &prefs);
  auto* block = static_cast<FilterPrefs*>(GlobalLock(prefs));
  block->prefFlags = prefFlags;
  block->zoomNumerator = zoomNum;
  block->zoomDenominator = zoomDen;
  GlobalUnlock(prefs);
  HDC refDC = MoraCreateReferenceDC(dpiX, dpiY, 1, deviceBits);
  result.status = ImportGR(refDC, &fileSpec, &result.picture, prefs);
  // The pointer from the first lock ended with its unlock, so the block is locked again to read
  // what the import left there, before the handle is freed.
  block = static_cast<FilterPrefs*>(GlobalLock(prefs));
  result.directMode = block->directMode;
  GlobalUnlock(prefs);
  DeleteDC(refDC);
  GlobalFree(prefs);
  return result;
}

}  // namespace mora::test
