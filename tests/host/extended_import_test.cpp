// The extended import as a host asks for it: preference bit 3, the page asked for and the page count the filter
// writes back in the preference block, and the bounds and units per inch of a picture whose resolution is not
// square; beside each, what the same block gives without the bit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/reason.h"
#include "core/status.h"
#include "host/filter_api.h"
#include "platform/win32.h"
#include "tests/support/temp_file.h"
#include "tests/support/tiff_builder.h"
#include "tests/support/wmf_reader.h"

namespace mora {
namespace {

using namespace mora::test;

struct Imported {
  uint16_t status = 0;
  RECT bounds{};
  uint32_t unitsPerInch = 0;
  uint16_t pageCount = 0;  // as the block holds it afterwards
};

// One import of the bytes through ImportGR with a fresh preference block; pageCount starts at 0xBEEF so that
// a filter that leaves it alone shows.
Imported Import(const std::vector<uint8_t>& bytes, uint8_t flags, uint16_t page = 0) {
  Imported result;
  TempFile file(bytes);
  HostFileSpec fileSpec{};
  std::strncpy(fileSpec.path, file.c_str(), sizeof fileSpec.path - 1);
  HGLOBAL prefs = nullptr;
  EXPECT_EQ(GetFilterInfo(0, nullptr, &prefs), 2);
  auto* block = static_cast<FilterPrefs*>(GlobalLock(prefs));
  block->prefFlags = flags;
  block->pageNumber = page;
  block->pageCount = 0xBEEF;
  block->zoomNumerator = 1;
  block->zoomDenominator = 1;
  GlobalUnlock(prefs);
  HDC refDC = CreateCompatibleDC(nullptr);
  HostPictInfo picture{};
  result.status = ImportGR(refDC, &fileSpec, &picture, prefs);
  if (result.status == StatusOk) {
    result.bounds = picture.bounds;
    result.unitsPerInch = picture.unitsPerInch;
    DeleteMetaFile(picture.metafile);
  }
  block = static_cast<FilterPrefs*>(GlobalLock(prefs));
  result.pageCount = block->pageCount;
  GlobalUnlock(prefs);
  DeleteDC(refDC);
  GlobalFree(prefs);
  return result;
}

// Three pages of widths 3, 5 and 7, each with the page flag, a reduced-resolution image between the first two.
std::vector<uint8_t> ThreePages() {
  TiffBuilder tiff;
  for (uint32_t width : {3u, 9u, 5u, 7u}) {
    tiff.Image({.width = width, .length = 2}).Add(LongEntry(TagNewSubfileType, width == 9 ? 1 : 2)).SortByTag();
  }
  return tiff.Build();
}

TEST(ExtendedImport, PagesAskedForAndCountedInThePreferenceBlock) {
  struct Case {
    uint8_t flags;
    uint16_t page;
    uint16_t status;
    int width;
    uint16_t pageCount;
  };
  const Case kCases[] = {
      {PrefExtendedImport, 0, StatusOk, 3, 3},
      {PrefExtendedImport, 1, StatusOk, 5, 3},
      {PrefExtendedImport, 2, StatusOk, 7, 3},
      {PrefExtendedImport, 3, StatusBadFile, 0, 3},
      {PrefExtendedImport | PrefScaleToDevice, 1, StatusOk, 5, 3},
      {0, 1, StatusBadFile, 0, 0xBEEF},  // the classic import refuses the page flag and writes nothing
  };
  const std::vector<uint8_t> bytes = ThreePages();
  for (const Case& c : kCases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags) + ", page " + std::to_string(c.page));
    Imported got = Import(bytes, c.flags, c.page);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.pageCount, c.pageCount);
    if (c.status == StatusOk && !(c.flags & PrefScaleToDevice)) {
      EXPECT_EQ(got.bounds.right, c.width);
    }
  }
}

// An Orientation entry of two values: the extended import draws the picture as stored and says why; the classic
// import gives no such warning.
TEST(ExtendedImport, AnOrientationOfTwoValuesIsIgnoredWithAWarning) {
  TiffBuilder tiff;
  tiff.Image({.width = 4, .length = 3}).Add(ShortEntry(TagOrientation, std::vector<uint32_t>{3, 3})).SortByTag();
  const std::vector<uint8_t> bytes = tiff.Build();
  for (const uint8_t flags : {uint8_t{PrefExtendedImport}, uint8_t{0}}) {
    SCOPED_TRACE("flags " + std::to_string(flags));
    const Imported got = Import(bytes, flags);
    MoraReason notes{};
    MoraLastReason(&notes);
    bool warned = false;
    for (uint32_t i = 0; i < notes.warningCount; ++i) {
      warned = warned || (notes.warnings[i].code == WarningOrientationIgnored && notes.warnings[i].values[0] == 3 &&
                          notes.warnings[i].values[1] == 2);
    }
    EXPECT_EQ(warned, flags == PrefExtendedImport);
    if (flags == PrefExtendedImport) {
      EXPECT_EQ(got.status, StatusOk);
      EXPECT_EQ(got.bounds.right, 4);
    }
  }
}

TEST(ExtendedImport, ResolutionThatIsNotSquareKeepsItsProportions) {
  struct Case {
    uint32_t xDpi, yDpi;
    uint8_t flags;
    int width, height;
    uint32_t unitsPerInch;
  };
  const Case kCases[] = {
      {204, 98, PrefExtendedImport, 17, 21, 204},  // 10 rows at 98 dpi are 20.8 rows at 204
      {204, 98, 0, 17, 10, 204},                   // the classic import: the image's own pixels
      {100, 300, PrefExtendedImport, 51, 10, 300},
      {150, 150, PrefExtendedImport, 17, 10, 150},
      {204, 98, PrefExtendedImport | PrefWindowExtent, 17, 21, 204},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.xDpi) + " x " + std::to_string(c.yDpi) + ", flags " + std::to_string(c.flags));
    TiffBuilder tiff;
    tiff.Image({.width = 17, .length = 10, .rowsPerStrip = 3, .xResNum = c.xDpi, .yResNum = c.yDpi});
    Imported got = Import(tiff.Build(), c.flags);
    ASSERT_EQ(got.status, StatusOk);
    EXPECT_EQ(got.bounds.right, c.width);
    EXPECT_EQ(got.bounds.bottom, c.height);
    EXPECT_EQ(got.unitsPerInch, c.unitsPerInch);
  }
}

}  // namespace
}  // namespace mora
