// Whole imports through ImportGR: the picture record, the two recording modes, the scaled geometry, the retry,
// and every failure the platform can inject, each ending with its status and nothing left behind.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/status.h"
#include "host/filter_api.h"
#include "platform/portable/hooks.h"
#include "tests/support/corpus.h"
#include "tests/support/temp_file.h"
#include "tests/support/tiff_builder.h"
#include "tests/support/wmf_reader.h"

namespace mora::test {
namespace {

using platform::FailPoint;

// Function words as ParseWmf reports them in WmfRecord::function. The tests compare records with
// these numbers rather than with bytes of the metafile.
constexpr uint16_t kMetaSetWindowOrg = 0x020B;
constexpr uint16_t kMetaSetWindowExt = 0x020C;
constexpr uint16_t kMetaSetStretchBltMode = 0x0107;
constexpr uint16_t kMetaCreatePalette = 0x00F7;
constexpr uint16_t kMetaSelectPalette = 0x0234;
constexpr uint16_t kMetaRealizePalette = 0x0035;
constexpr uint16_t kMetaStretchDib = 0x0F43;
constexpr uint16_t kMetaDibBitBlt = 0x0940;
constexpr uint16_t kMetaEof = 0x0000;

// What one import left. wmf is filled in only for StatusOk, and by then Import has deleted the
// metafile, so the handle still standing in picture.metafile must not be used.
struct Imported {
  uint16_t status;
  HostPictInfo picture;
  Wmf wmf;
  unsigned opens;  // files opened: 2 when the import was tried again
  uint16_t directMode;
};

// An import as a host makes it (ImportFile), with the files it opened counted and its metafile parsed.
Imported Import(const std::string& path, uint8_t flags, uint16_t zoomNum = 1, uint16_t zoomDen = 1, int dpi = 96,
                int bits = 32, int dpiY = 0) {
  // The call counts start again here, so that opens counts the files of this import alone and a
  // failure armed earlier cannot strike it.
  platform::ClearFailures();
  // A dpiY of 0 means the same resolution on both axes.
  const ImportResult imported = ImportFile(path, flags, zoomNum, zoomDen, dpi, dpiY ? dpiY : dpi, bits);
  Imported result{};
  result.status = imported.status;
  result.picture = imported.picture;
  result.opens = platform::CallCount(FailPoint::CreateFile);
  result.directMode = imported.directMode;
  if (result.status == StatusOk) {
    // The bytes are copied out before the metafile is deleted, and the parsed records outlive it.
    std::vector<uint8_t> bytes = MetafileBytes(result.picture.metafile);
    std::string error;
    EXPECT_TRUE(ParseWmf(bytes.data(), bytes.size(), result.wmf, error)) << error;
    DeleteMetaFile(result.picture.metafile);
  }
  return result;
}

// The functions in recording order, so that one comparison checks which records there are, their
// number and their sequence.
std::vector<uint16_t> Functions(const Wmf& wmf) {
  std::vector<uint16_t> functions;
  for (const WmfRecord& r : wmf.records) functions.push_back(r.function);
  return functions;
}

// A null preference handle selects the direct mode. The picture is judged twice: played and
// compared with what libtiff decodes, then by its list of records, which must hold no window or
// palette records.
TEST(ImportGR, DirectModeWithoutPreferencesDrawsTheImageAtItsPixelSize) {
  TiffBuilder tiff;
  tiff.Image({.width = 13, .length = 7, .bitsPerSample = 8, .resolution = false});
  TempFile file(tiff.Build());
  ExpectedPicture expected = ExpectedPictureFromLibtiff(file.path);

  HostFileSpec fileSpec{};
  std::strcpy(fileSpec.path, file.c_str());
  HostPictInfo picture{};
  HDC refDC = CreateCompatibleDC(nullptr);
  ASSERT_EQ(ImportGR(refDC, &fileSpec, &picture, nullptr), StatusOk);
  EXPECT_EQ(picture.bounds.left, 0);
  EXPECT_EQ(picture.bounds.top, 0);
  EXPECT_EQ(picture.bounds.right, 13);
  EXPECT_EQ(picture.bounds.bottom, 7);
  EXPECT_EQ(picture.unitsPerInch, 300u) << "no XResolution: 300 dots per inch";
  EXPECT_EQ(PlayToRgb(picture.metafile, 13, 7), expected.rgb);

  std::vector<uint8_t> bytes = MetafileBytes(picture.metafile);
  Wmf wmf;
  std::string error;
  ASSERT_TRUE(ParseWmf(bytes.data(), bytes.size(), wmf, error)) << error;
  // A single kMetaStretchDib: the 13 x 7 image goes out as one band.
  EXPECT_EQ(Functions(wmf), (std::vector<uint16_t>{kMetaSetStretchBltMode, kMetaStretchDib, kMetaEof}));
  DeleteMetaFile(picture.metafile);
  DeleteDC(refDC);
}

TEST(ImportGR, WindowExtentAndPaletteRecords) {
  TiffBuilder tiff;
  tiff.Image({.width = 20, .length = 10, .bitsPerSample = 8});
  TempFile file(tiff.Build());

  Imported plain = Import(file.path, PrefWindowExtent);
  ASSERT_EQ(plain.status, StatusOk);
  // An assertion rather than an expectation, because the lines below index the first two records.
  ASSERT_GE(plain.wmf.records.size(), 2u);
  EXPECT_EQ(plain.wmf.records[0].function, kMetaSetWindowOrg);
  EXPECT_EQ(plain.wmf.records[0].params, (std::vector<uint16_t>{0, 0}));
  EXPECT_EQ(plain.wmf.records[1].function, kMetaSetWindowExt);
  EXPECT_EQ(plain.wmf.records[1].params, (std::vector<uint16_t>{10, 20})) << "height, then width";

  // On a palette device (8 bits) the logical palette is selected in the background around the bands.
  Imported palette = Import(file.path, 0, 1, 1, 96, 8);
  ASSERT_EQ(palette.status, StatusOk);
  std::vector<uint16_t> f = Functions(palette.wmf);
  ASSERT_GE(f.size(), 5u);
  EXPECT_EQ(f[0], kMetaSetStretchBltMode);
  EXPECT_EQ(f[1], kMetaCreatePalette);
  EXPECT_EQ(f[2], kMetaSelectPalette);
  EXPECT_EQ(f[3], kMetaRealizePalette);
  EXPECT_EQ(f[4], kMetaStretchDib);
}

// A side is pixels x device dpi / file dpi x zoom, with the fraction dropped. The letter page
// gives 2550 x 96 / 300 = 816. The fax page takes its own resolution on each axis: 1728 x 96 / 204
// x 3/2 = 1219.8, so 1219, and 2200 x 96 / 196 x 3/2 = 1616.3, so 1616. One pixel gives 0.32,
// hence 0, and only the width is raised.
TEST(ImportGR, ScaledGeometry) {
  struct Case {
    const char* what;
    TiffImage image;
    uint16_t zoomNum, zoomDen;
    int dpi, bits;
    int32_t width, height;
    // The device's dots per inch, untouched by the zoom: the fax page enlarged 3/2 still reports
    // 96.
    uint32_t unitsPerInch;
  } cases[] = {
      {"8-bit letter page at 300 dpi on a 96-dpi screen",
       {.width = 2550, .length = 3300, .bitsPerSample = 8, .rowsPerStrip = 64},
       1,
       1,
       96,
       32,
       816,
       1056,
       96},
      {"fax page 204 x 196 dpi zoomed 3/2",
       {.width = 1728, .length = 2200, .rowsPerStrip = 128, .xResNum = 204, .yResNum = 196},
       3,
       2,
       96,
       32,
       1219,
       1616,
       96},
      {"one pixel at 300 dpi: the width is raised to 1, the height stays 0",
       {.width = 1, .length = 1, .bitsPerSample = 8},
       1,
       1,
       96,
       32,
       1,
       0,
       96},
      {"XResolution 1/1: the device's dots per inch stand in",
       {.width = 40, .length = 30, .bitsPerSample = 8, .xResNum = 1, .yResNum = 1},
       1,
       1,
       120,
       24,
       40,
       30,
       120},
  };
  for (const Case& c : cases) {
    TiffBuilder tiff;
    tiff.Image(c.image);
    TempFile file(tiff.Build());
    Imported result = Import(file.path, PrefScaleToDevice, c.zoomNum, c.zoomDen, c.dpi, c.bits);
    ASSERT_EQ(result.status, StatusOk) << c.what;
    EXPECT_EQ(result.picture.bounds.right, c.width) << c.what;
    EXPECT_EQ(result.picture.bounds.bottom, c.height) << c.what;
    EXPECT_EQ(result.picture.unitsPerInch, c.unitsPerInch) << c.what;
    // The mode, the single open and the absence of kMetaStretchDib together show that the
    // device-scaled recording itself succeeded. A picture from the direct retry would also end
    // with StatusOk, but with other records.
    EXPECT_EQ(result.directMode, 0) << c.what;
    EXPECT_EQ(result.opens, 1u) << c.what;
    for (const WmfRecord& r : result.wmf.records) EXPECT_NE(r.function, kMetaStretchDib) << c.what;
  }
}

// A metafile's coordinates are signed 16-bit words: a larger picture is refused, not recorded wrapped.
TEST(ImportGR, PicturesBeyondTheMetafilesCoordinatesAreRefused) {
  // The limit applies to the recorded size, not to the file's. 40000 pixels at 600 dpi become
  // 40000 x 96 / 600 = 6400 and fit. 20000 pixels at 96 dpi and zoom 2 become 40000 and are
  // refused, and the retry then records them at 20000, which is why that case opens the file
  // twice.
  struct Case {
    const char* what;
    TiffImage image;
    uint8_t flags;
    uint16_t zoomNum;
    uint16_t status;
    unsigned opens;
  } cases[] = {
      {"32767 pixels wide fits", {.width = 32767, .length = 2}, 0, 1, StatusOk, 1},
      {"32768 pixels wide", {.width = 32768, .length = 2}, 0, 1, StatusUnsupportedFormat, 1},
      {"32768 rows", {.width = 1, .length = 32768, .bitsPerSample = 8}, 0, 1, StatusUnsupportedFormat, 1},
      {"scaled down to fit", {.width = 40000, .length = 2, .xResNum = 600}, PrefScaleToDevice, 1, StatusOk, 1},
      {"enlarged beyond, then drawn at its own size",
       {.width = 20000, .length = 2, .xResNum = 96, .yResNum = 96},
       PrefScaleToDevice,
       2,
       StatusOk,
       2},
  };
  for (const Case& c : cases) {
    TiffBuilder tiff;
    tiff.Image(c.image);
    TempFile file(tiff.Build());
    // The zoom denominator stays 1 and the device 96 dpi, so zoomNum alone enlarges the picture.
    Imported result = Import(file.path, c.flags, c.zoomNum);
    EXPECT_EQ(result.status, c.status) << c.what;
    EXPECT_EQ(result.opens, c.opens) << c.what;
  }
}

// The direct mode reports the file's own XResolution in whole dots per inch: 150/2 gives 75 and
// 1/2 drops to 0. A resolution of 1/1 stays 1 here, whereas the device-scaled mode puts the
// device's dots per inch in its place.
TEST(ImportGR, LowResolutionsInTheDirectMode) {
  struct Case {
    uint32_t num, den, unitsPerInch;
  } cases[] = {{1, 1, 1}, {1, 2, 0}, {150, 2, 75}};
  for (const Case& c : cases) {
    TiffBuilder tiff;
    tiff.Image({.width = 4, .length = 4, .bitsPerSample = 8, .xResNum = c.num, .xResDen = c.den});
    TempFile file(tiff.Build());
    Imported result = Import(file.path, 0);
    ASSERT_EQ(result.status, StatusOk);
    EXPECT_EQ(result.picture.unitsPerInch, c.unitsPerInch);
  }
}

// A refusal in the device-scaled mode leads to a second attempt, but a fault does not: the file is
// opened once and directMode stays 0.
TEST(ImportGR, ZeroZoomDenominatorIsAFaultWithoutRetry) {
  TiffBuilder tiff;
  tiff.Image({.width = 4, .length = 4, .bitsPerSample = 8});
  TempFile file(tiff.Build());
  Imported result = Import(file.path, PrefScaleToDevice, 1, 0);
  EXPECT_EQ(result.status, StatusFault);
  EXPECT_EQ(result.opens, 1u);
  EXPECT_EQ(result.directMode, 0);
  // The host's record must still be all zero, as it was before the call.
  HostPictInfo untouched{};
  EXPECT_EQ(std::memcmp(&result.picture, &untouched, sizeof untouched), 0);
}

// Compression 7 is refused in both modes, so the retry cannot help. The host gets the refusal as
// its status, and two opens with directMode set show that the second attempt was made.
TEST(ImportGR, RefusedFileInTheDeviceScaledModeIsTriedOnceMoreDirectly) {
  TiffBuilder tiff;
  tiff.Image({.width = 4, .length = 4, .bitsPerSample = 8}).Set(ShortEntry(TagCompression, 7));
  TempFile file(tiff.Build());
  Imported result = Import(file.path, PrefScaleToDevice);
  EXPECT_EQ(result.status, StatusUnsupportedCompression);
  EXPECT_EQ(result.opens, 2u);
  EXPECT_EQ(result.directMode, 1);
}

// Each case of the table changes one tag of an otherwise plain 4 x 4 image, so the status can be
// traced to that tag. The direct mode is used because it has no second attempt.
TEST(ImportGR, StructureRefusalsReachTheHost) {
  struct Case {
    const char* what;
    uint16_t tag, type;
    uint32_t value;
    uint16_t status;
  } cases[] = {
      {"bits per sample 16", TagBitsPerSample, TiffTypeShort, 16, StatusUnsupportedFormat},
      {"two samples per pixel", TagSamplesPerPixel, TiffTypeShort, 2, StatusUnsupportedFormat},
      {"predictor 3", TagPredictor, TiffTypeShort, 3, StatusUnsupportedCompression},
      {"orientation 3", TagOrientation, TiffTypeShort, 3, StatusBadFile},
      {"one page of several", TagNewSubfileType, TiffTypeLong, 2, StatusBadFile},
  };
  for (const Case& c : cases) {
    TiffBuilder tiff;
    // TIFF wants directory entries in ascending tag order, and a tag such as NewSubfileType (254)
    // belongs before ImageWidth (256), so the entries are sorted after the change.
    tiff.Image({.width = 4, .length = 4, .bitsPerSample = 8}).Set(Entry(c.tag, c.type, 1, {c.value})).SortByTag();
    TempFile file(tiff.Build());
    EXPECT_EQ(Import(file.path, 0).status, c.status) << c.what;
  }
  TiffBuilder notTiff;
  // One 'I' and one 'M': neither of the two byte orders TIFF knows.
  notTiff.byteOrderMark = 0x494D;
  TempFile mixed(notTiff.Build());
  EXPECT_EQ(Import(mixed.path, 0).status, StatusNotTiff);
  TiffBuilder version;
  // A TIFF header carries 42 here.
  version.version = 43;
  version.Image({});
  TempFile badVersion(version.Build());
  EXPECT_EQ(Import(badVersion.path, 0).status, StatusBadVersion);
}

// Every failure the platform can inject, at every point it can happen, ends with a status and leaves nothing
// behind; in the device-scaled mode the retry may still bring the picture home.
TEST(ImportGR, EveryInjectedFailureEndsCleanly) {
  struct File {
    const char* what;
    TiffImage image;
    uint8_t flags;
    int bits;
  } files[] = {
      {"8-bit, direct, palette device", {.width = 30, .length = 20, .bitsPerSample = 8, .rowsPerStrip = 8}, 0, 8},
      {"RGB, device-scaled, palette device",
       {.width = 30, .length = 20, .bitsPerSample = 8, .samplesPerPixel = 3, .photometric = 2, .rowsPerStrip = 8},
       PrefScaleToDevice,
       8},
      {"bilevel, device-scaled", {.width = 30, .length = 20, .rowsPerStrip = 8}, PrefScaleToDevice, 32},
      {"4-bit, device-scaled, 24-bit device",
       {.width = 31, .length = 5000, .bitsPerSample = 4, .rowsPerStrip = 700, .xResNum = 600, .yResNum = 600},
       PrefScaleToDevice | PrefWindowExtent,
       24},
  };
  // RasterMemory is not in this list; it has a test of its own further down.
  const FailPoint points[] = {
      FailPoint::HeapAlloc,          FailPoint::CreateMetaFile, FailPoint::CloseMetaFile,
      FailPoint::CreateCompatibleDC, FailPoint::CreateBitmap,   FailPoint::CreateCompatibleBitmap,
      FailPoint::CreatePalette,      FailPoint::CreateFile,     FailPoint::GlobalLock};
  // Counts the injected failures. Were the call counts to come back as zero, the inner loop would
  // never run and the test would pass without checking anything, which the last expectation
  // prevents.
  int cases = 0;
  for (const File& f : files) {
    TiffBuilder tiff;
    tiff.Image(f.image);
    TempFile file(tiff.Build());
    HostFileSpec fileSpec{};
    std::strcpy(fileSpec.path, file.c_str());
    // The device context and the preferences are made once per file, outside the spans between the
    // live counts, so they weigh equally on both sides.
    HDC refDC = MoraCreateReferenceDC(96, 96, 1, f.bits);
    HGLOBAL prefs = nullptr;
    GetFilterInfo(0, nullptr, &prefs);
    auto* block = static_cast<FilterPrefs*>(GlobalLock(prefs));
    block->prefFlags = f.flags;
    block->zoomNumerator = block->zoomDenominator = 1;
    GlobalUnlock(prefs);

    for (FailPoint point : points) {
      platform::ClearFailures();
      HostPictInfo picture{};
      ASSERT_EQ(ImportGR(refDC, &fileSpec, &picture, prefs), StatusOk) << f.what;
      DeleteMetaFile(picture.metafile);
      // An undisturbed import tells how often this point is reached, and the loop then fails the
      // first call, the second and so on to the last. With three calls it makes three more
      // imports.
      unsigned calls = platform::CallCount(point);
      for (unsigned n = 1; n <= calls; ++n) {
        platform::LiveCounts before = platform::GetLiveCounts();
        platform::ClearFailures();
        // The failure is armed after the clearing, which would otherwise wipe it out.
        platform::FailNth(point, n);
        HostPictInfo failed{};
        uint16_t status = ImportGR(refDC, &fileSpec, &failed, prefs);
        // Cleared before the checks, so that no armed failure can strike the clean-up below.
        platform::ClearFailures();
        ++cases;
        // StatusFault would mean that the failure was run into rather than noticed and reported.
        EXPECT_NE(status, StatusFault) << f.what << " point " << int(point) << " call " << n;
        EXPECT_NE(FindStatus(status), nullptr);
        if (status == StatusOk) {
          // Two ways to succeed in spite of a failure: the direct retry of the device-scaled mode,
          // and a palette that could not be made, without which the picture is still recorded.
          EXPECT_TRUE((f.flags & PrefScaleToDevice) || point == FailPoint::CreatePalette)
              << f.what << ": a failure in the direct mode must show, point " << int(point) << " call " << n;
          // The metafile now belongs to the caller and must go before the live counts are read, or
          // it would look like a leak.
          DeleteMetaFile(failed.metafile);
        }
        if (point == FailPoint::CloseMetaFile && !(f.flags & PrefScaleToDevice)) {
          EXPECT_EQ(status, StatusMetafileFailed);
        }
        platform::LiveCounts after = platform::GetLiveCounts();
        EXPECT_EQ(after.heapBlocks, before.heapBlocks) << f.what << " point " << int(point) << " call " << n;
        EXPECT_EQ(after.openFiles, before.openFiles) << f.what << " point " << int(point) << " call " << n;
        EXPECT_EQ(after.gdiObjects, before.gdiObjects) << f.what << " point " << int(point) << " call " << n;
        EXPECT_EQ(after.deviceContexts, before.deviceContexts) << f.what << " point " << int(point) << " call " << n;
      }
    }
    GlobalFree(prefs);
    DeleteDC(refDC);
  }
  EXPECT_GT(cases, 40);
}

// A preference block from GetFilterInfo with these flags and a zoom of 1/1.
HGLOBAL PreferencesWith(uint8_t flags) {
  // The caller owns the block and releases it with GlobalFree. The zoom is written too, since a
  // denominator of 0 ends a device-scaled import in a fault.
  HGLOBAL prefs = nullptr;
  GetFilterInfo(0, nullptr, &prefs);
  auto* block = static_cast<FilterPrefs*>(GlobalLock(prefs));
  block->prefFlags = flags;
  block->zoomNumerator = block->zoomDenominator = 1;
  GlobalUnlock(prefs);
  return prefs;
}

TEST(ImportGR, RasterMemoryRunningOutInTheDeviceScaledModeIsRetriedDirectly) {
  // The memory a band's stretch into the device bitmap needs runs out: the band cannot be drawn, so the
  // device-scaled recording is incomplete and the import is tried again at the image's own size. It is never a
  // fault, and no picture lacking the band is handed out.
  TiffBuilder tiff;
  // A row takes 1000 bytes, so a band holds 32 rows and the 100 rows split into 32, 32, 32 and 4.
  tiff.Image({.width = 1000, .length = 100, .bitsPerSample = 8});  // four bands of at most 32000 bytes
  TempFile file(tiff.Build());
  // The reference: a direct import on the same kind of 8-bit device, whose records the retried
  // import must match.
  const Imported direct = Import(file.path, 0, 1, 1, 96, 8);
  ASSERT_EQ(direct.status, StatusOk);
  // The first band, one in the middle, and the short last one, after which no further band could
  // reveal the loss.
  for (unsigned n : {1u, 2u, 4u}) {
    HostFileSpec fileSpec{};
    std::strcpy(fileSpec.path, file.c_str());
    HGLOBAL prefs = PreferencesWith(PrefScaleToDevice);
    HDC refDC = MoraCreateReferenceDC(96, 96, 1, 8);
    platform::ClearFailures();
    platform::FailNth(FailPoint::RasterMemory, n);
    HostPictInfo picture{};
    EXPECT_EQ(ImportGR(refDC, &fileSpec, &picture, prefs), StatusOk) << "band " << n;
    // Read before ClearFailures, which resets the counts.
    EXPECT_EQ(platform::CallCount(FailPoint::CreateFile), 2u) << "tried again in the direct mode";
    platform::ClearFailures();
    if (picture.metafile != nullptr) {
      std::vector<uint8_t> bytes = MetafileBytes(picture.metafile);
      Wmf wmf;
      std::string error;
      EXPECT_TRUE(ParseWmf(bytes.data(), bytes.size(), wmf, error)) << error;
      EXPECT_EQ(Functions(wmf), Functions(direct.wmf)) << "the direct mode's records";
      // The image's own width. The device-scaled picture would be 1000 x 96 / 300 = 320 wide.
      EXPECT_EQ(picture.bounds.right, 1000);
      DeleteMetaFile(picture.metafile);
    }
    DeleteDC(refDC);
    GlobalFree(prefs);
  }
}

// A host thread that takes away write access to the picture record once the metafile is finished.
struct ReadOnlyAfterClose {
  // The start of a whole page, as mprotect requires.
  void* page;
  size_t bytes;
};
void MakeReadOnly(void* context) {
  auto* target = static_cast<ReadOnlyAfterClose*>(context);
  // Reading stays allowed, so it is the next write to the record that faults.
  mprotect(target->page, target->bytes, PROT_READ);
}

// The hook runs when the metafile is closed, before its handle is written to the host's record.
// That write faults, and as the host never learns the handle, ImportGR itself has to delete the
// metafile.
TEST(ImportGR, FaultWhileHandingOverTheMetafileDeletesIt) {
  TiffBuilder tiff;
  tiff.Image({.width = 9, .length = 4, .bitsPerSample = 8});
  TempFile file(tiff.Build());
  HostFileSpec fileSpec{};
  std::strcpy(fileSpec.path, file.c_str());
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  // The record gets a page to itself, because protection works on whole pages and must not touch
  // other data.
  void* mapped = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* picture = static_cast<HostPictInfo*>(mapped);
  HDC refDC = CreateCompatibleDC(nullptr);
  for (uint8_t flags : {uint8_t{0}, uint8_t{PrefScaleToDevice}}) {
    HGLOBAL prefs = PreferencesWith(flags);
    // The hook left the page read-only in the previous round, so it is made writable again before
    // the next import.
    ASSERT_EQ(mprotect(mapped, page, PROT_READ | PROT_WRITE), 0);
    platform::LiveCounts before = platform::GetLiveCounts();
    ReadOnlyAfterClose target{mapped, page};
    platform::OnMetafileClosed(MakeReadOnly, &target);
    EXPECT_EQ(ImportGR(refDC, &fileSpec, picture, prefs), StatusFault) << "flags " << int(flags);
    // Taken out within the round, since the target it points to is a local of this loop body.
    platform::OnMetafileClosed(nullptr, nullptr);
    platform::LiveCounts after = platform::GetLiveCounts();
    EXPECT_EQ(after.gdiObjects, before.gdiObjects) << "the finished metafile was never handed over";
    EXPECT_EQ(after.heapBlocks, before.heapBlocks);
    EXPECT_EQ(after.deviceContexts, before.deviceContexts);
    EXPECT_EQ(after.openFiles, before.openFiles);
    GlobalFree(prefs);
  }
  DeleteDC(refDC);
  munmap(mapped, page);
}

}  // namespace
}  // namespace mora::test
