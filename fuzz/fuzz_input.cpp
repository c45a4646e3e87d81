#include "fuzz/fuzz_input.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/import_job.h"
#include "platform/win32.h"
#include "tiff/tiff_structure.h"

namespace mora::fuzz {
namespace {

// A metafile places its bands in signed 16-bit coordinates: the strict import refuses a larger picture before it
// decodes anything, the extended import reduces it to this size.
constexpr uint64_t kLargestSide = 32767;
constexpr uint64_t kBytesPerPixel = 4;

// One side of the device-scaled picture as the filter computes it, or more: the filter's product wraps modulo
// 2^32 before it is divided, which only makes it smaller, while its divisor wraps as here.
uint64_t ScaledSide(uint64_t side, uint32_t zoomNumerator, uint32_t zoomDenominator, uint32_t deviceDpi,
                    uint32_t fileDpi) {
  if (fileDpi <= 1) fileDpi = deviceDpi;
  const uint32_t divisor = zoomDenominator * fileDpi;  // wraps as the filter's does
  if (divisor == 0) return 0;                          // the filter ends such an import before it draws
  return std::max<uint64_t>(1, side * zoomNumerator * deviceDpi / divisor);
}

}  // namespace

MemoryFile::MemoryFile(const uint8_t* data, size_t size) {
  fd_ = memfd_create("fuzz-input", 0);
  Check(fd_ >= 0, "memfd_create failed");
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd_, data + done, size - done);
    Check(n > 0, "write failed");
    done += static_cast<size_t>(n);
  }
  std::snprintf(path_, sizeof path_, "/proc/self/fd/%d", fd_);
}

MemoryFile::~MemoryFile() {
  if (fd_ >= 0) close(fd_);
}

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz target: %s\n", what);
    std::abort();
  }
}

Status ReadStructure(const char* path, const ImportSettings& settings, ImportJob& job) {
  job = ImportJob{};
  job.file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (job.file == INVALID_HANDLE_VALUE) return StatusBadArguments;
  if ((settings.prefFlags & PrefExtendedImport) != 0) job.options |= ExtendedImport;
  Status status = ReadTiffStructure(job);
  CloseHandle(job.file);
  job.file = INVALID_HANDLE_VALUE;
  return status;
}

bool DeclaresTooLargePicture(const char* path, const ImportSettings& settings) {
  ImportJob job{};
  const bool extended = (settings.prefFlags & PrefExtendedImport) != 0;
  const bool scaled = (settings.prefFlags & PrefScaleToDevice) != 0;
  bool tooLarge = false;
  if (ReadStructure(path, settings, job) == StatusOk) {
    uint64_t width = job.imageWidth;
    uint64_t height = job.imageLength;
    if (scaled) {
      width = ScaledSide(width, settings.zoomNumerator, settings.zoomDenominator,
                         static_cast<uint32_t>(settings.deviceDpiX), job.xDpi);
      height = ScaledSide(height, settings.zoomNumerator, settings.zoomDenominator,
                          static_cast<uint32_t>(settings.deviceDpiY), job.yDpi);
    } else if (extended && job.xDpi != 0 && job.yDpi != 0) {
      // The extended import keeps a picture's proportions when its resolution is not square: one side grows.
      if (job.xDpi > job.yDpi) height = height * job.xDpi / job.yDpi + 1;
      if (job.yDpi > job.xDpi) width = width * job.yDpi / job.xDpi + 1;
    }
    if (extended) {
      width = std::min(width, kLargestSide);
      height = std::min(height, kLargestSide);
    }
    if (width <= kLargestSide && height <= kLargestSide) {
      tooLarge = width * height * kBytesPerPixel > kLargestPictureBytes;
    }
    // The decoders' work follows the declared raster as stored, whatever size the picture is drawn at: every
    // sample of every pixel is decoded (and its Predictor 2 undone), also the extra samples the picture does not
    // show, so a pixel of thousands of samples costs its stored size even where the drawn picture is small.
    const uint64_t storedBitsPerPixel =
        std::max(uint64_t{job.bitsPerPixel}, uint64_t{job.samplesPerPixel} * job.bitsPerSample);
    const uint64_t rasterBytes = (storedBitsPerPixel * job.imageWidth + 7) / 8 * job.imageLength;
    if (rasterBytes > kLargestPictureBytes) tooLarge = true;
  }
  ReleaseJobResources(job);
  return tooLarge;
}

uint16_t Import(const char* path, const ImportSettings& settings, HostPictInfo& picture) {
  HostFileSpec fileSpec{};
  std::snprintf(fileSpec.path, sizeof fileSpec.path, "%s", path);
  HGLOBAL prefs = nullptr;
  GetFilterInfo(0, nullptr, &prefs);
  auto* block = static_cast<FilterPrefs*>(GlobalLock(prefs));
  block->prefFlags = settings.prefFlags;
  block->zoomNumerator = settings.zoomNumerator;
  block->zoomDenominator = settings.zoomDenominator;
  GlobalUnlock(prefs);
  HDC refDC = MoraCreateReferenceDC(settings.deviceDpiX, settings.deviceDpiY, 1, settings.deviceBits);
  picture = HostPictInfo{};
  uint16_t status = ImportGR(refDC, &fileSpec, &picture, prefs);
  DeleteDC(refDC);
  GlobalFree(prefs);
  return status;
}

void CheckNothingLeaked(const platform::LiveCounts& before) {
  platform::LiveCounts after = platform::GetLiveCounts();
  Check(after.heapBlocks == before.heapBlocks, "heap blocks leaked");
  Check(after.openFiles == before.openFiles, "a file was left open");
  Check(after.gdiObjects == before.gdiObjects, "graphics objects leaked");
  Check(after.deviceContexts == before.deviceContexts, "device contexts leaked");
  Check(after.globalBlocks == before.globalBlocks, "global memory leaked");
}

}  // namespace mora::fuzz
