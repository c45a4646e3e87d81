// What the fuzz targets share: the input as a file that ImportGR opens by path, the preference block and the
// reference device, the check that the import gave back everything it obtained, and the size limit that keeps
// an input's picture within the fuzzer's memory and time budget.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/import_job.h"
#include "core/status.h"
#include "host/filter_api.h"
#include "platform/portable/hooks.h"

namespace mora::fuzz {

// The largest picture an input may make the filter draw, in bytes at 4 bytes a pixel, and the largest raster it
// may declare (rows of its own bytes): larger ones are skipped before the import, as the fuzz targets of libtiff and
// libspng skip images they would spend seconds and hundreds of megabytes on. A picture of this size imports in well
// under a second, and its metafile, the copy the check reads back and the sanitizers' shadow stay far below the
// fuzzer's 2 GiB limit; so any input that still runs out of memory or time is a finding.
constexpr uint64_t kLargestPictureBytes = uint64_t{64} << 20;

// How one import is made.
struct ImportSettings {
  uint8_t prefFlags = 0;
  uint16_t zoomNumerator = 1;
  uint16_t zoomDenominator = 1;
  int deviceDpiX = 96;
  int deviceDpiY = 96;
  int deviceBits = 32;
};

// The input's bytes in a memory file; path names it for ImportGR and libtiff.
class MemoryFile {
 public:
  MemoryFile(const uint8_t* data, size_t size);
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  const char* path() const { return path_; }

 private:
  int fd_ = -1;
  char path_[64] = {};
};

// Stops the process with the message (the fuzzer saves the input) when condition is false.
void Check(bool condition, const char* what);

// Reads the file at path with the filter's own structure reader, in the import the settings choose, into job
// (which the caller releases with ReleaseJobResources); StatusOk when the filter would go on to decode it.
Status ReadStructure(const char* path, const ImportSettings& settings, ImportJob& job);

// Whether the picture that the file at path declares, imported with these settings, could exceed
// kLargestPictureBytes. Reads the file with the filter's own structure reader, so that the directory, the
// dimensions and the resolution are the ones the import will use; a file it refuses is never too large.
bool DeclaresTooLargePicture(const char* path, const ImportSettings& settings);

// Runs ImportGR on path as a host does. On StatusOk the caller owns picture.metafile.
uint16_t Import(const char* path, const ImportSettings& settings, HostPictInfo& picture);

// Checks that everything counted in before is free again.
void CheckNothingLeaked(const platform::LiveCounts& before);

}  // namespace mora::fuzz
