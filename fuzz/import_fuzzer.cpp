// Fuzz target: the input is a TIFF file handed to ImportGR as a host would, with the last four bytes choosing
// the preferences and the reference device, so that both recording modes and every device path are reached.
// Every import must end with a status and give back everything it obtained.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/filter_api.h"
#include "host/status.h"
#include "platform/portable/hooks.h"

namespace {

constexpr size_t kSettingBytes = 4;
constexpr int kDeviceBits[] = {1, 4, 8, 16, 24, 32, 2, 32};
constexpr int kDeviceDpi[] = {96, 72, 300, 600, 1, 0, 120, 203};

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "import fuzzer: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t settings[kSettingBytes] = {0, 0, 0, 0};
  size_t fileBytes = size;
  if (size >= kSettingBytes) {
    fileBytes = size - kSettingBytes;
    std::memcpy(settings, data + fileBytes, kSettingBytes);
  }

  // The file lives in memory; ImportGR opens it by path, as it opens any file.
  int fd = memfd_create("import-fuzz", 0);
  Check(fd >= 0, "memfd_create failed");
  size_t done = 0;
  while (done < fileBytes) {
    ssize_t n = write(fd, data + done, fileBytes - done);
    Check(n > 0, "write failed");
    done += size_t(n);
  }
  mora::HostFileSpec spec{};
  std::snprintf(spec.path, sizeof spec.path, "/proc/self/fd/%d", fd);

  mora::platform::LiveCounts before = mora::platform::GetLiveCounts();
  HGLOBAL prefs = nullptr;
  GetFilterInfo(0, nullptr, &prefs);
  auto* block = static_cast<mora::FilterPrefs*>(GlobalLock(prefs));
  block->prefFlags = settings[0] & (mora::PrefScaleToDevice | mora::PrefWindowExtent);
  block->zoomNumerator = static_cast<uint16_t>(1 + (settings[1] & 0x0F));
  block->zoomDenominator = static_cast<uint16_t>(settings[1] >> 4);  // 0 is a case the filter must survive
  GlobalUnlock(prefs);
  HDC refDC = MoraCreateReferenceDC(kDeviceDpi[settings[2] & 7], kDeviceDpi[(settings[2] >> 3) & 7], 1,
                                    kDeviceBits[settings[3] & 7]);

  mora::HostPictInfo picture{};
  uint16_t status = ImportGR(refDC, &spec, &picture, prefs);
  Check(mora::FindStatus(status) != nullptr, "ImportGR returned a code outside the status table");
  if (status == mora::StatusOk) {
    Check(GetMetaFileBitsEx(picture.metafile, 0, nullptr) > 0, "an accepted import gave an empty metafile");
    DeleteMetaFile(picture.metafile);
  }
  Check(status != mora::StatusFault, "a processor fault was caught during the import");
  DeleteDC(refDC);
  GlobalFree(prefs);
  close(fd);

  mora::platform::LiveCounts after = mora::platform::GetLiveCounts();
  Check(after.heapBlocks == before.heapBlocks, "heap blocks leaked");
  Check(after.openFiles == before.openFiles, "a file was left open");
  Check(after.gdiObjects == before.gdiObjects, "graphics objects leaked");
  Check(after.deviceContexts == before.deviceContexts, "device contexts leaked");
  Check(after.globalBlocks == before.globalBlocks, "global memory leaked");
  return 0;
}
