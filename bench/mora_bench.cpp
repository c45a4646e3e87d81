// mora-bench: times, on the same files in one run, a whole import through the filter's entry points (the
// metafile included), each strip producer's decoding alone, and libtiff's TIFFReadEncodedStrip over all strips.
//
//   mora-bench [--passes N] [--filter PATH] [--only import|decode|libtiff] [--extended] FILE...
//
// The three are measured in turn for every file in every pass, so that a machine whose speed drifts moves all
// three alike; each figure is the median over the passes. Throughput is MB (10^6 bytes) of decoded raster,
// rowBytes x imageLength, per second. The last line is memcpy's bandwidth over 256 MiB on this machine.
//
// The filter is loaded from its shared library with dlopen, as a host loads it; the decoding-alone figures come
// from the producers linked into this program with a band output that records nothing. --only runs one of the
// three alone (for a profiler) and prints its medians in seconds. --extended imports and decodes with the
// extended import (preference bit 3), which the compressions of the extended import need.
#include <dlfcn.h>
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bench/timing.h"
#include "core/import_job.h"
#include "core/value_array.h"
#include "decode/codecs.h"
#include "host/filter_api.h"
#include "platform/portable/hooks.h"
#include "platform/win32.h"
#include "tiff/tiff_structure.h"

namespace {

constexpr int kDefaultPasses = 7;
// memcpy over more than the last-level cache, as large rasters are.
constexpr size_t kMemcpyBytes = size_t{256} << 20;
using mora::bench::kBytesPerMegabyte;

using mora::bench::Median;
using mora::bench::Seconds;

// The filter's entry points and the few platform functions a host uses, looked up by name.
struct Filter {
  decltype(&GetFilterInfo) getFilterInfo;
  decltype(&ImportGR) importGR;
  decltype(&MoraCreateReferenceDC) createReferenceDC;
  decltype(&DeleteDC) deleteDC;
  decltype(&GetMetaFileBitsEx) getMetaFileBitsEx;
  decltype(&DeleteMetaFile) deleteMetaFile;
  decltype(&GlobalFree) globalFree;
  decltype(&GlobalLock) globalLock;
  decltype(&GlobalUnlock) globalUnlock;
};

bool g_extended = false;

bool LoadFilter(const char* path, Filter& filter) {
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "mora-bench: %s\n", dlerror());
    return false;
  }
  bool complete = true;
  auto find = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(library, name));
    if (slot == nullptr) {
      std::fprintf(stderr, "mora-bench: %s exports no %s\n", path, name);
      complete = false;
    }
  };
  find(filter.getFilterInfo, "GetFilterInfo");
  find(filter.importGR, "ImportGR");
  find(filter.createReferenceDC, "MoraCreateReferenceDC");
  find(filter.deleteDC, "DeleteDC");
  find(filter.getMetaFileBitsEx, "GetMetaFileBitsEx");
  find(filter.deleteMetaFile, "DeleteMetaFile");
  find(filter.globalFree, "GlobalFree");
  find(filter.globalLock, "GlobalLock");
  find(filter.globalUnlock, "GlobalUnlock");
  return complete;
}

struct Case {
  std::string path;
  uint64_t rasterBytes = 0;
  uint32_t metafileBytes = 0;
  std::vector<double> importSeconds, decodeSeconds, libtiffSeconds;
};

// One whole import in the direct mode, as a host makes it; the metafile is deleted after it is timed.
bool TimeImport(const Filter& filter, HDC refDC, HGLOBAL prefs, Case& c) {
  mora::HostFileSpec fileSpec{};
  std::snprintf(fileSpec.path, sizeof fileSpec.path, "%s", c.path.c_str());
  mora::HostPictInfo picture{};
  auto start = std::chrono::steady_clock::now();
  uint16_t status = filter.importGR(refDC, &fileSpec, &picture, prefs);
  if (status == mora::StatusOk) filter.deleteMetaFile(picture.metafile);
  double seconds = Seconds(start);
  if (status != mora::StatusOk) {
    std::fprintf(stderr, "mora-bench: %s: import status %u\n", c.path.c_str(), status);
    return false;
  }
  c.importSeconds.push_back(seconds);
  return true;
}

// The metafile's size, from one import outside the timing.
uint32_t MetafileBytes(const Filter& filter, HDC refDC, HGLOBAL prefs, const std::string& path) {
  mora::HostFileSpec fileSpec{};
  std::snprintf(fileSpec.path, sizeof fileSpec.path, "%s", path.c_str());
  mora::HostPictInfo picture{};
  if (filter.importGR(refDC, &fileSpec, &picture, prefs) != mora::StatusOk) return 0;
  uint32_t bytes = filter.getMetaFileBitsEx(picture.metafile, 0, nullptr);
  filter.deleteMetaFile(picture.metafile);
  return bytes;
}

volatile uint8_t g_bandByteSum = 0;

// A band sink that records nothing, so that the decoding alone is timed. It reads one byte of every band so
// that no producer's work can be left out.
mora::Status DiscardBand(mora::ImportJob& job) {
  if (job.bandBytes != 0) g_bandByteSum = static_cast<uint8_t>(g_bandByteSum + job.bandBits[0]);
  return mora::StatusOk;
}

// The file's structure read and its strip producer run, with bands that go nowhere.
bool TimeDecode(Case& c) {
  auto start = std::chrono::steady_clock::now();
  mora::ImportJob job{};
  job.bandSink = DiscardBand;
  if (g_extended) job.options |= mora::ExtendedImport;
  job.file = CreateFileA(c.path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (job.file == INVALID_HANDLE_VALUE) return false;
  mora::Status status = mora::ReadTiffStructure(job);
  if (status == mora::StatusOk) {
    status = mora::ReadImageStrips(job);
  }
  if (c.rasterBytes == 0) c.rasterBytes = uint64_t{job.rowBytes} * job.imageLength;
  for (uint32_t** array :
       {&job.stripOffsets, &job.stripByteCounts, &job.grayResponseCurve, &job.colorMap, &job.transferFunction}) {
    mora::ReleaseValueArray(*array);
  }
  CloseHandle(job.file);
  double seconds = Seconds(start);
  if (status != mora::StatusOk) {
    std::fprintf(stderr, "mora-bench: %s: decoding status %u\n", c.path.c_str(), status);
    return false;
  }
  c.decodeSeconds.push_back(seconds);
  return true;
}

// libtiff's own decoding: every strip with TIFFReadEncodedStrip into one buffer.
bool TimeLibtiff(Case& c) {
  auto start = std::chrono::steady_clock::now();
  TIFF* tif = TIFFOpen(c.path.c_str(), "r");
  if (tif == nullptr) return false;
  std::vector<uint8_t> strip(static_cast<size_t>(TIFFStripSize(tif)));
  bool ok = true;
  for (tstrip_t s = 0, n = TIFFNumberOfStrips(tif); s < n && ok; ++s) {
    ok = TIFFReadEncodedStrip(tif, s, strip.data(), static_cast<tmsize_t>(strip.size())) >= 0;
  }
  TIFFClose(tif);
  double seconds = Seconds(start);
  if (!ok) {
    std::fprintf(stderr, "mora-bench: %s: libtiff could not decode a strip\n", c.path.c_str());
    return false;
  }
  c.libtiffSeconds.push_back(seconds);
  return true;
}

double MemcpyBandwidth(int passes) {
  std::vector<uint8_t> from(kMemcpyBytes, 1), to(kMemcpyBytes, 0);
  std::vector<double> seconds;
  for (int p = 0; p < passes; ++p) {
    auto start = std::chrono::steady_clock::now();
    std::memcpy(to.data(), from.data(), kMemcpyBytes);
    seconds.push_back(Seconds(start));
    from[size_t(p)] = to[kMemcpyBytes - 1 - size_t(p)];  // keeps the copies from being merged
  }
  return double(kMemcpyBytes) / kBytesPerMegabyte / Median(seconds);
}

// A block of the given size obtained from the allocator and written once, as a metafile's recording must be:
// the floor under any import that records a metafile of that size in memory the process has not touched yet.
double FreshBlockRate(size_t bytes, int passes) {
  std::vector<double> seconds;
  for (int p = 0; p < passes; ++p) {
    auto start = std::chrono::steady_clock::now();
    uint8_t* volatile block = static_cast<uint8_t*>(std::malloc(bytes));
    if (block == nullptr) return 0;
    std::memset(block, p, bytes);
    asm volatile("" : : "r"(block) : "memory");  // the writes must happen
    std::free(block);
    seconds.push_back(Seconds(start));
  }
  return double(bytes) / kBytesPerMegabyte / Median(seconds);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tif") == 0) name.resize(name.size() - 4);
  return name;
}

int Usage() {
  std::fprintf(stderr,
               "usage: mora-bench [--passes N] [--filter PATH] [--only import|decode|libtiff] [--extended] "
               "FILE...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int passes = kDefaultPasses;
  const char* filterPath = MORA_FILTER_PATH;
  std::string only;
  std::vector<Case> cases;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--passes" && i + 1 < argc) {
      passes = std::atoi(argv[++i]);
      if (passes < 1) return Usage();
    } else if (arg == "--filter" && i + 1 < argc) {
      filterPath = argv[++i];
    } else if (arg == "--extended") {
      g_extended = true;
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
      if (only != "import" && only != "decode" && only != "libtiff") return Usage();
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage();
    } else {
      Case c;
      c.path = arg;
      cases.push_back(std::move(c));
    }
  }
  if (cases.empty()) return Usage();
  TIFFSetWarningHandler(nullptr);

  Filter filter{};
  if (!LoadFilter(filterPath, filter)) return 1;
  HDC refDC = filter.createReferenceDC(96, 96, 1, 32);
  HGLOBAL prefs = nullptr;
  if (refDC == nullptr || filter.getFilterInfo(0, nullptr, &prefs) != 2) {
    std::fprintf(stderr, "mora-bench: no reference device or preference block\n");
    return 1;
  }
  if (g_extended) {
    auto* block = static_cast<mora::FilterPrefs*>(filter.globalLock(prefs));
    if (block == nullptr) return 1;
    block->prefFlags |= mora::PrefExtendedImport;
    filter.globalUnlock(prefs);
  }

  if (only.empty()) {
    for (Case& c : cases) c.metafileBytes = MetafileBytes(filter, refDC, prefs, c.path);
  }
  bool ok = true;
  for (int p = 0; p < passes && ok; ++p) {
    for (Case& c : cases) {
      if (only.empty()) {
        ok = TimeLibtiff(c) && TimeDecode(c) && TimeImport(filter, refDC, prefs, c);
      } else {
        ok = only == "import"   ? TimeImport(filter, refDC, prefs, c)
             : only == "decode" ? TimeDecode(c)
                                : TimeLibtiff(c);
      }
      if (!ok) break;
    }
  }
  filter.globalFree(prefs);
  filter.deleteDC(refDC);
  if (!ok) return 1;
  if (!only.empty()) {
    for (const Case& c : cases) {
      const std::vector<double>& seconds = only == "import"   ? c.importSeconds
                                           : only == "decode" ? c.decodeSeconds
                                                              : c.libtiffSeconds;
      std::printf("%-26s %s %.6f s\n", BaseName(c.path).c_str(), only.c_str(), Median(seconds));
    }
    return 0;
  }

  std::printf("%-26s %8s %9s | %9s %9s %9s | %8s %8s\n", "case", "raster", "metafile", "import", "decode", "libtiff",
              "import/", "decode/");
  std::printf("%-26s %8s %9s | %9s %9s %9s | %8s %8s\n", "", "MB", "MB", "MB/s", "MB/s", "MB/s", "libtiff",
              "libtiff");
  for (const Case& c : cases) {
    double megabytes = double(c.rasterBytes) / kBytesPerMegabyte;
    double import = megabytes / Median(c.importSeconds);
    double decode = megabytes / Median(c.decodeSeconds);
    double libtiff = megabytes / Median(c.libtiffSeconds);
    std::printf("%-26s %8.1f %9.1f | %9.0f %9.0f %9.0f | %8.2f %8.2f\n", BaseName(c.path).c_str(), megabytes,
                c.metafileBytes / kBytesPerMegabyte, import, decode, libtiff, import / libtiff, decode / libtiff);
  }
  const double memcpyRate = MemcpyBandwidth(passes);
  std::printf("memcpy over 256 MiB: %.0f MB/s, a quarter of it %.0f MB/s; medians of %d passes\n", memcpyRate,
              memcpyRate / 4, passes);
  uint32_t largest = 0;
  for (const Case& c : cases) largest = std::max(largest, c.metafileBytes);
  std::printf("a fresh block of %.1f MB (the largest metafile) obtained, written once and freed: %.0f MB/s\n",
              largest / kBytesPerMegabyte, FreshBlockRate(largest, passes));
  return 0;
}
