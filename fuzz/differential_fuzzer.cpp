// Differential fuzz target: every input that imports must draw the picture that an independent decoding gives,
// so that the fuzzer finds wrong pixels and not only crashes. The input is a TIFF file imported in the direct
// mode; the reference is libtiff's raw decoding of the same directory, strip by strip, mapped through the
// colour table that the filter builds (what the corpus test compares every real file with).
//
// The picture is compared only where its content is defined the same way for both:
// - libtiff decodes every strip, and its strips deliver every row of the image in full (a strip that yields
//   fewer bytes than its rows need leaves those rows' content to the filter);
// - the directory has no tiles (libtiff then reads the tiles, the filter the strips);
// - FillOrder 2 only without compression (with compression the filter reverses the decoded bytes, libtiff the
//   stored ones).
// Any other difference in size or pixels stops the run, with the first differing pixel.
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/status.h"
#include "fuzz/fault_observer.h"
#include "fuzz/fuzz_input.h"
#include "host/filter_api.h"
#include "platform/portable/hooks.h"
#include "tests/support/corpus.h"
#include "tools/common/played_picture.h"

namespace {

using mora::fuzz::Check;

// Whether libtiff and the filter define the content of this file's picture alike (see above).
bool ComparableWithLibtiff(const char* path) {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path, "r");
  if (tif == nullptr) return false;
  uint16_t fillOrder = FILLORDER_MSB2LSB, compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fillOrder);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  const bool comparable = !TIFFIsTiled(tif) && (fillOrder != FILLORDER_LSB2MSB || compression == COMPRESSION_NONE);
  TIFFClose(tif);
  return comparable;
}

void ComparePictures(const char* path, HMETAFILE metafile, const RECT& bounds) {
  if (!ComparableWithLibtiff(path)) return;
  mora::test::ExpectedPicture expected = mora::test::ExpectedPictureFromLibtiff(path);
  if (!expected.error.empty() || expected.rowsDelivered != expected.height) return;
  Check(bounds.left == 0 && bounds.top == 0 && uint32_t(bounds.right) == expected.width &&
            uint32_t(bounds.bottom) == expected.height,
        "the picture's bounds are not the image's size");
  std::vector<uint8_t> drawn = mora::wmf::PlayToRgb(metafile, bounds.right, bounds.bottom);
  Check(drawn.size() == expected.rgb.size(), "the metafile could not be played");
  if (drawn == expected.rgb) return;
  size_t first = 0;
  while (drawn[first] == expected.rgb[first]) ++first;
  const size_t pixel = first / 3;
  std::fprintf(stderr, "differential fuzzer: pixel %zu of row %zu is %02x%02x%02x, libtiff's %02x%02x%02x\n",
               pixel % expected.width, pixel / expected.width, drawn[3 * pixel], drawn[3 * pixel + 1],
               drawn[3 * pixel + 2], expected.rgb[3 * pixel], expected.rgb[3 * pixel + 1], expected.rgb[3 * pixel + 2]);
  Check(false, "the picture differs from libtiff's decoding");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mora::fuzz::InstallFaultObserver();
  mora::fuzz::MemoryFile file(data, size);
  mora::fuzz::ImportSettings settings;  // the direct mode, strict
  mora::platform::LiveCounts before = mora::platform::GetLiveCounts();
  if (mora::fuzz::DeclaresTooLargePicture(file.path(), settings)) return 0;

  const unsigned faultsBefore = mora::fuzz::FaultsObserved();
  mora::HostPictInfo picture{};
  uint16_t status = mora::fuzz::Import(file.path(), settings, picture);
  Check(mora::fuzz::FaultsObserved() == faultsBefore, "a processor fault was raised during the import");
  Check(mora::FindStatus(status) != nullptr, "ImportGR returned a code outside the status table");
  if (status == mora::StatusOk) {
    ComparePictures(file.path(), picture.metafile, picture.bounds);
    DeleteMetaFile(picture.metafile);
  }
  mora::fuzz::CheckNothingLeaked(before);
  return 0;
}
