// Every real file of the corpus: the status an import gives, and for every accepted file the picture the
// metafile draws, pixel for pixel against libtiff's decoding mapped through the filter's colour table.
#include "tests/support/corpus.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "core/status.h"
#include "platform/portable/hooks.h"
#include "tests/support/wmf_reader.h"

namespace mora::test {
namespace {

struct Tally {
  int files = 0, identical = 0, differing = 0, refusedAsExpected = 0, wrongStatus = 0, unpredictable = 0;
};

std::string PixelKind(uint32_t bpp) {
  switch (bpp) {
    case 1:
      return "bilevel";
    case 4:
      return "4-bit";
    case 8:
      return "8-bit";
    case 24:
      return "RGB";
    default:
      return std::to_string(bpp) + "-bit";
  }
}

TEST(Corpus, StatusesAndPicturesMatch) {
  std::string dir = CorpusDir();
  std::vector<CatalogRow> rows = ReadCatalog(dir);
  if (rows.empty()) GTEST_SKIP() << "no corpus catalog in " << dir;

  std::map<std::pair<std::string, uint32_t>, Tally> table;
  std::vector<std::string> failures;
  for (const CatalogRow& row : rows) {
    std::string path = dir + "/" + row.file;
    platform::LiveCounts before = platform::GetLiveCounts();
    ImportResult result = ImportFile(path);
    Tally& tally = table[{PixelKind(row.bpp), row.compression}];
    ++tally.files;
    if (result.status != row.expectedStatus) {
      ++tally.wrongStatus;
      failures.push_back(row.file + ": status " + std::to_string(result.status) + ", expected " +
                         std::to_string(row.expectedStatus) + " (" + row.reason + ")");
    } else if (result.status != StatusOk) {
      ++tally.refusedAsExpected;
    } else if (row.predictable != "yes") {
      ++tally.unpredictable;
    } else {
      const RECT& b = result.picture.bounds;
      ExpectedPicture expected = ExpectedPictureFromLibtiff(path);
      std::vector<uint8_t> drawn = PlayToRgb(result.picture.metafile, b.right, b.bottom);
      if (!expected.error.empty()) {
        ++tally.differing;
        failures.push_back(row.file + ": " + expected.error);
      } else if (uint32_t(b.right) != expected.width || uint32_t(b.bottom) != expected.height || b.left != 0 ||
                 b.top != 0) {
        ++tally.differing;
        failures.push_back(row.file + ": bounds " + std::to_string(b.right) + " x " + std::to_string(b.bottom));
      } else if (drawn != expected.rgb) {
        ++tally.differing;
        size_t first = 0;
        while (first < drawn.size() && first < expected.rgb.size() && drawn[first] == expected.rgb[first]) ++first;
        failures.push_back(row.file + ": picture differs from pixel " + std::to_string(first / 3) + " (row " +
                           std::to_string(first / 3 / expected.width) + ")");
      } else {
        ++tally.identical;
      }
    }
    if (result.status == StatusOk) DeleteMetaFile(result.picture.metafile);
    platform::LiveCounts after = platform::GetLiveCounts();
    if (after.heapBlocks != before.heapBlocks || after.openFiles != before.openFiles ||
        after.gdiObjects != before.gdiObjects || after.deviceContexts != before.deviceContexts) {
      failures.push_back(row.file + ": resources left behind");
    }
  }

  std::printf("%-8s %6s %6s %10s %10s %10s %14s %12s\n", "pixels", "compr", "files", "identical", "differing",
              "refused ok", "wrong status", "unpredictable");
  for (const auto& [key, t] : table) {
    std::printf("%-8s %6u %6d %10d %10d %10d %14d %12d\n", key.first.c_str(), key.second, t.files, t.identical,
                t.differing, t.refusedAsExpected, t.wrongStatus, t.unpredictable);
  }
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
}

}  // namespace
}  // namespace mora::test
