// ImportGR's checks of its arguments, its cursor handling and its retry, before any TIFF is read.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/status.h"
#include "host/filter_api.h"
#include "platform/portable/hooks.h"
#include "tests/support/temp_file.h"
#include "tests/support/tiff_builder.h"

namespace mora {
namespace {

using platform::FailPoint;

// Gives each test a device context, a preference block and a well-formed path that names no file,
// so an import that passes the argument checks stops at the open. Tests place records against or
// inside the two mapped pages to control which bytes may be touched.
class ImportArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ClearFailures();
    refDC_ = CreateCompatibleDC(nullptr);
    GetFilterInfo(0, nullptr, &prefs_);
    std::strcpy(spec_.path, "/nonexistent/folder/picture.tif");
    page_ = size_t(sysconf(_SC_PAGESIZE));
    // Two pages: a readable and writable one, then one that cannot be touched.
    pages_ =
        static_cast<uint8_t*>(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages_, MAP_FAILED);
    // From here on, a read or write at pages_ + page_ or beyond faults at once, so a record laid
    // against that boundary exposes any access past its end.
    ASSERT_EQ(mprotect(pages_ + page_, page_, PROT_NONE), 0);
  }
  void TearDown() override {
    munmap(pages_, 2 * page_);
    GlobalFree(prefs_);
    DeleteDC(refDC_);
    // Failures and call counts belong to the whole process, so an armed failure left behind would
    // hit the next test.
    platform::ClearFailures();
  }
  // Locks the block itself, so a GlobalLock failure has to be armed after this call, or it would
  // be used up here instead of in ImportGR.
  void SetFlags(uint8_t flags) {
    auto* block = static_cast<FilterPrefs*>(GlobalLock(prefs_));
    block->prefFlags = flags;
    block->zoomNumerator = block->zoomDenominator = 1;
    GlobalUnlock(prefs_);
  }
  uint16_t DirectMode() {
    auto* block = static_cast<FilterPrefs*>(GlobalLock(prefs_));
    uint16_t mode = block->directMode;
    GlobalUnlock(prefs_);
    return mode;
  }

  HDC refDC_ = nullptr;
  HGLOBAL prefs_ = nullptr;
  HostFileSpec spec_{};
  HostPictInfo picture_{};
  size_t page_ = 0;
  uint8_t* pages_ = nullptr;
};

TEST_F(ImportArguments, NullDeviceContextOrBadRecordsNeverOpenTheFile) {
  // A file fileSpec whose last bytes fall into the untouchable page, and a picture record with only 27 bytes.
  auto* shortSpec = reinterpret_cast<HostFileSpec*>(pages_ + page_ - sizeof(HostFileSpec) + 1);
  auto* shortPicture = reinterpret_cast<HostPictInfo*>(pages_ + page_ - sizeof(HostPictInfo) + 1);
  // A path with no terminator before the untouchable page.
  auto* unterminated = reinterpret_cast<HostFileSpec*>(pages_ + page_ - 12 - 200);
  // The letters run right up to the untouchable page, so a search for the terminator that is not
  // guarded would fault. The record itself starts 12 bytes before them.
  std::memset(pages_ + page_ - 200, 'a', 200);
  struct Case {
    const char* what;
    HDC dc;
    HostFileSpec* fileSpec;
    HostPictInfo* picture;
  } cases[] = {
      {"null device context", nullptr, &spec_, &picture_},
      {"null file record", refDC_, nullptr, &picture_},
      {"file fileSpec cut short", refDC_, shortSpec, &picture_},
      {"path without terminator", refDC_, unterminated, &picture_},
      {"null picture record", refDC_, &spec_, nullptr},
      {"picture record of 27 bytes", refDC_, &spec_, shortPicture},
  };
  for (const Case& c : cases) {
    for (uint8_t flags : {uint8_t{0}, uint8_t{PrefScaleToDevice}}) {
      SetFlags(flags);
      platform::ClearFailures();
      EXPECT_EQ(ImportGR(c.dc, c.fileSpec, c.picture, prefs_), StatusBadArguments) << c.what;
      // A missing file gives StatusBadArguments as well, so the status alone can't show that the
      // arguments were refused; the count of opens can.
      EXPECT_EQ(platform::CallCount(FailPoint::CreateFile), 0u) << c.what;
      EXPECT_EQ(platform::CallCount(FailPoint::HeapAlloc), 0u) << c.what << ": no record is made";
    }
  }
}

TEST_F(ImportArguments, MissingFileIsTriedOnceMoreOnlyInTheDeviceScaledMode) {
  struct Case {
    uint8_t flags;
    unsigned opens;
    uint16_t directModeAfter;
  } cases[] = {{0, 1, 1}, {PrefWindowExtent, 1, 1}, {PrefScaleToDevice, 2, 1}};
  for (const Case& c : cases) {
    SetFlags(c.flags);
    platform::ClearFailures();
    EXPECT_EQ(ImportGR(refDC_, &spec_, &picture_, prefs_), StatusBadArguments);
    // The status is the same in each case, so the retry shows only in the number of opens: 2 with
    // PrefScaleToDevice, 1 otherwise.
    EXPECT_EQ(platform::CallCount(FailPoint::CreateFile), c.opens);
    EXPECT_EQ(DirectMode(), c.directModeAfter);
  }
  platform::ClearFailures();
  EXPECT_EQ(ImportGR(refDC_, &spec_, &picture_, nullptr), StatusBadArguments) << "no preference block";
  EXPECT_EQ(platform::CallCount(FailPoint::CreateFile), 1u);
  HostPictInfo untouched{};
  // picture_ started zeroed and went through all four imports above, so one comparison at the end
  // covers them all.
  EXPECT_EQ(std::memcmp(&picture_, &untouched, sizeof untouched), 0) << "a failed import writes nothing";
}

TEST_F(ImportArguments, RecordOrPreferenceFailuresEndWithoutRetry) {
  // The device-scaled mode is the one that tries a missing file twice, so a wrong retry would show
  // here.
  SetFlags(PrefScaleToDevice);
  platform::FailNth(FailPoint::HeapAlloc, 1);
  EXPECT_EQ(ImportGR(refDC_, &spec_, &picture_, prefs_), StatusNoMemory);
  EXPECT_EQ(platform::CallCount(FailPoint::CreateFile), 0u);

  platform::ClearFailures();
  platform::FailNth(FailPoint::GlobalLock, 1);
  EXPECT_EQ(ImportGR(refDC_, &spec_, &picture_, prefs_), StatusNoWorkMemory);
  EXPECT_EQ(platform::CallCount(FailPoint::CreateFile), 0u);
  // The record is allocated before the preference block is locked, hence one allocation; a second
  // attempt would make it two.
  EXPECT_EQ(platform::CallCount(FailPoint::HeapAlloc), 1u) << "one record, no retry";
}

TEST_F(ImportArguments, WaitCursorIsShownAndThePreviousOneRestored) {
  HCURSOR arrow = LoadCursorA(nullptr, IDC_ARROW);
  HCURSOR wait = LoadCursorA(nullptr, IDC_WAIT);
  ASSERT_NE(arrow, wait);
  for (HCURSOR previous : {arrow, static_cast<HCURSOR>(nullptr)}) {
    SetCursor(previous);
    int shown = platform::CursorShowCount();
    // This import fails at the open, so the cursor has to be put back on the failure path too.
    ImportGR(refDC_, &spec_, &picture_, prefs_);
    EXPECT_EQ(platform::CursorShowCount(), shown);
    // With no previous cursor there is nothing to put back: the wait cursor stays current.
    EXPECT_EQ(platform::CurrentCursor(), previous != nullptr ? previous : wait);
  }
  SetCursor(nullptr);
}

TEST_F(ImportArguments, PathFillingItsWholeFieldIsRefusedUnopened) {
  // A real file whose name runs 3 bytes past the path field: an open that read on past the field would find it.
  std::string folder = testing::TempDir() + "mora_long_path_XXXXXX";
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  const size_t fieldBytes = sizeof spec_.path;
  // One byte of the length goes to the slash, so the name makes up the rest. With a folder of 30
  // characters and a field of 256, 228 letters give 30 + 1 + 228 = 259, which is 3 past the field.
  std::string path = folder + "/" + std::string(fieldBytes + 3 - folder.size() - 1, 'n');
  ASSERT_EQ(path.size(), fieldBytes + 3);
  FILE* made = std::fopen(path.c_str(), "wb");
  ASSERT_NE(made, nullptr);
  std::fclose(made);
  HostFileSpec* fileSpec = reinterpret_cast<HostFileSpec*>(pages_);
  std::memcpy(fileSpec->path, path.data(), fieldBytes);
  // The field is full and holds no terminator. The last 3 characters and a zero go into the bytes
  // after it, so code treating the path as an ordinary C string would read exactly the name of the
  // file just made.
  std::memcpy(fileSpec->unnamed1, path.data() + fieldBytes, 3);
  fileSpec->unnamed1[3] = 0;
  platform::ClearFailures();
  EXPECT_EQ(ImportGR(refDC_, fileSpec, &picture_, prefs_), StatusBadArguments);
  EXPECT_EQ(platform::CallCount(FailPoint::CreateFile), 0u) << "nothing past the field is read as the path";
  unlink(path.c_str());
  rmdir(folder.c_str());
}

TEST_F(ImportArguments, PreferenceBlockSmallerThanTheRecordIsNeitherReadNorWrittenPastItsEnd) {
  // The sanitizer build reports any byte touched past the block's end.
  for (SIZE_T bytes : {SIZE_T{0}, SIZE_T{4}, SIZE_T{11}, SIZE_T{19}}) {
    HGLOBAL small = GlobalAlloc(GHND, bytes);
    ASSERT_NE(small, nullptr);
    // The size must be reported exactly. If it were rounded up, a block of 19 bytes could pass for
    // the full 20 and the case would test nothing.
    EXPECT_EQ(GlobalSize(small), bytes);
    platform::ClearFailures();
    EXPECT_EQ(ImportGR(refDC_, &spec_, &picture_, small), StatusNoWorkMemory) << bytes << " bytes";
    EXPECT_EQ(platform::CallCount(FailPoint::CreateFile), 0u);
    GlobalFree(small);
  }
}

TEST_F(ImportArguments, FifosAndDevicesAreReadAsTheyStandWithoutWaiting) {
  std::string fifo = testing::TempDir() + "mora_fifo_" + std::to_string(getpid()) + ".tif";
  // A FIFO left by an earlier run under the same process id would make mkfifo fail.
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::string path;
    uint16_t status;
  } cases[] = {
      {"FIFO without a writer", fifo, StatusBadFile},
      {"empty device", "/dev/null", StatusBadFile},
      {"device of zeros", "/dev/zero", StatusNotTiff},
      {"folder", testing::TempDir(), StatusBadArguments},
  };
  for (const Case& c : cases) {
    for (uint8_t flags : {uint8_t{0}, uint8_t{PrefScaleToDevice}}) {
      SetFlags(flags);
      std::strcpy(spec_.path, c.path.c_str());
      // Opening a FIFO for reading normally blocks until a writer appears, so a mistake here shows
      // as a hang rather than a wrong status. The device of zeros never ends but does supply
      // bytes, so it is refused for its content, while the FIFO and the empty device supply none.
      EXPECT_EQ(ImportGR(refDC_, &spec_, &picture_, prefs_), c.status) << c.what;
    }
  }
  unlink(fifo.c_str());
}

TEST_F(ImportArguments, MisalignedHostRecordsAreReadAndWritten) {
  test::TiffBuilder tiff;
  tiff.Image({.width = 5, .length = 3, .bitsPerSample = 8});
  test::TempFile file(tiff.Build());
  // Every record one byte off its natural alignment, as a host's packed structures may leave them.
  auto* fileSpec = reinterpret_cast<HostFileSpec*>(pages_ + 1);
  // Adding 2 after each record leaves a gap, so the three records don't overlap.
  auto* picture = reinterpret_cast<HostPictInfo*>(pages_ + 1 + sizeof(HostFileSpec) + 2);
  auto* prefsOut = reinterpret_cast<HGLOBAL*>(pages_ + 1 + sizeof(HostFileSpec) + 2 + sizeof(HostPictInfo) + 2);
  std::memset(fileSpec, 0, sizeof(HostFileSpec));
  std::strcpy(fileSpec->path, file.c_str());
  ASSERT_EQ(GetFilterInfo(0, nullptr, prefsOut), 2);
  HGLOBAL prefs;
  // The handle sits at an odd address, so it is copied out bytewise; reading it through prefsOut
  // would be a misaligned access in the test itself.
  std::memcpy(&prefs, prefsOut, sizeof prefs);
  // A successful lock shows that the handle was stored whole.
  ASSERT_NE(GlobalLock(prefs), nullptr);
  GlobalUnlock(prefs);
  ASSERT_EQ(ImportGR(refDC_, fileSpec, picture, prefs), StatusOk);
  HostPictInfo copy;
  std::memcpy(&copy, picture, sizeof copy);
  EXPECT_EQ(copy.bounds.right, 5);
  EXPECT_EQ(copy.bounds.bottom, 3);
  // With a null buffer the call returns the size the metafile needs, so a nonzero answer means the
  // copied handle names a real metafile. The caller owns it and deletes it.
  EXPECT_NE(GetMetaFileBitsEx(copy.metafile, 0, nullptr), 0u);
  DeleteMetaFile(copy.metafile);
  GlobalFree(prefs);
}

}  // namespace
}  // namespace mora
