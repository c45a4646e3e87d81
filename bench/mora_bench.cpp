// mora-bench: times, on the same files in one run, a whole import through the filter's entry points (the
// metafile included), each strip producer's decoding alone, and libtiff's TIFFReadEncodedStrip over all strips.
//
//   mora-bench [--passes N] [--filter PATH] [--only import|decode|libtiff] [--extended] FILE...
//   mora-bench --pairs [--passes N] [--filter PATH] [--extended] STRIPS TILES [STRIPS TILES]...
//
// The three are measured in turn for every file in every pass, so that a machine whose speed drifts moves all
// three alike; each figure is the median over the passes. Throughput is MB (10^6 bytes) of decoded raster,
// rowBytes x imageLength, per second. The last line is memcpy's bandwidth over 256 MiB on this machine.
//
// The filter is loaded from its shared library with dlopen, as a host loads it; the decoding-alone figures come
// from the producers linked into this program with a band output that records nothing. --only runs one of the
// three alone (for a profiler) and prints its medians in seconds. --extended imports and decodes with the
// extended import (preference bit 3), which the compressions of the extended import need.
//
// --pairs compares one picture stored two ways, in strips and in tiles: the files come two at a time, and each
// pass imports both in turn, whole, as a host does; the row gives both throughputs and the tiles' as a fraction
// of the strips', beside the same fraction for libtiff's TIFFReadEncodedStrip and TIFFReadEncodedTile over the
// two files. A file the filter refuses is named with its status and reason, and the run goes on.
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
  decltype(&MoraLastReason) lastReason;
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
  find(filter.lastReason, "MoraLastReason");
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

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tif") == 0) name.resize(name.size() - 4);
  return name;
}

// The raster's size as libtiff reads the file (rowBytes x imageLength), 0 when it cannot.
uint64_t RasterBytesOf(const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return 0;
  uint32_t width = 0, length = 0;
  uint16_t bits = 1, samples = 1;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFClose(tif);
  return (uint64_t{width} * bits * samples + 7) / 8 * length;
}

// libtiff's own decoding of every chunk, strips or tiles, into one buffer.
bool TimeLibtiffChunks(Case& c) {
  auto start = std::chrono::steady_clock::now();
  TIFF* tif = TIFFOpen(c.path.c_str(), "r");
  if (tif == nullptr) return false;
  const bool tiled = TIFFIsTiled(tif) != 0;
  std::vector<uint8_t> chunk(static_cast<size_t>(tiled ? TIFFTileSize(tif) : TIFFStripSize(tif)));
  const tmsize_t size = static_cast<tmsize_t>(chunk.size());
  bool ok = true;
  if (tiled) {
    for (ttile_t t = 0, n = TIFFNumberOfTiles(tif); t < n && ok; ++t) {
      ok = TIFFReadEncodedTile(tif, t, chunk.data(), size) >= 0;
    }
  } else {
    for (tstrip_t s = 0, n = TIFFNumberOfStrips(tif); s < n && ok; ++s) {
      ok = TIFFReadEncodedStrip(tif, s, chunk.data(), size) >= 0;
    }
  }
  TIFFClose(tif);
  c.libtiffSeconds.push_back(Seconds(start));
  return ok;
}

// One picture in strips and in tiles; a refusal holds the filter's words for a file it does not import.
struct Pair {
  Case strips, tiles;
  std::string stripsRefusal, tilesRefusal;
};

// An import that may be refused: false (with the filter's status and reason in refusal) when it is.
bool TryImport(const Filter& filter, HDC refDC, HGLOBAL prefs, Case& c, std::string& refusal) {
  mora::HostFileSpec fileSpec{};
  std::snprintf(fileSpec.path, sizeof fileSpec.path, "%s", c.path.c_str());
  mora::HostPictInfo picture{};
  auto start = std::chrono::steady_clock::now();
  const uint16_t status = filter.importGR(refDC, &fileSpec, &picture, prefs);
  if (status == mora::StatusOk) filter.deleteMetaFile(picture.metafile);
  const double seconds = Seconds(start);
  if (status == mora::StatusOk) {
    c.importSeconds.push_back(seconds);
    return true;
  }
  mora::MoraReason reason{};
  filter.lastReason(&reason);
  refusal = BaseName(c.path) + " refused: status " + std::to_string(status) + " (" + reason.refusal.name + ": " +
            reason.refusal.message + ")";
  return false;
}

// The --pairs run: strips and tiles of each picture imported in turn in every pass.
int ComparePairs(const Filter& filter, HDC refDC, HGLOBAL prefs, std::vector<Case>& files, int passes) {
  if (files.size() % 2 != 0) {
    std::fprintf(stderr, "mora-bench: --pairs takes the files two at a time (strips, then tiles)\n");
    return 2;
  }
  std::vector<Pair> pairs;
  for (size_t i = 0; i < files.size(); i += 2) {
    Pair pair;
    pair.strips = files[i];
    pair.tiles = files[i + 1];
    pair.strips.rasterBytes = RasterBytesOf(pair.strips.path);
    pair.tiles.rasterBytes = RasterBytesOf(pair.tiles.path);
    if (pair.strips.rasterBytes == 0 || pair.strips.rasterBytes != pair.tiles.rasterBytes) {
      std::fprintf(stderr, "mora-bench: %s and %s are not the same picture\n", pair.strips.path.c_str(),
                   pair.tiles.path.c_str());
      return 1;
    }
    pairs.push_back(std::move(pair));
  }
  for (int p = 0; p < passes; ++p) {
    for (Pair& pair : pairs) {
      if (!TimeLibtiffChunks(pair.strips) || !TimeLibtiffChunks(pair.tiles)) {
        std::fprintf(stderr, "mora-bench: libtiff could not decode %s or %s\n", pair.strips.path.c_str(),
                     pair.tiles.path.c_str());
        return 1;
      }
      if (pair.stripsRefusal.empty()) TryImport(filter, refDC, prefs, pair.strips, pair.stripsRefusal);
      if (pair.tilesRefusal.empty()) TryImport(filter, refDC, prefs, pair.tiles, pair.tilesRefusal);
    }
  }
  std::printf("%-30s %8s | %9s %9s %8s | %9s %9s %8s\n", "picture", "raster", "strips", "tiles", "tiles/", "libtiff",
              "libtiff", "libtiff");
  std::printf("%-30s %8s | %9s %9s %8s | %9s %9s %8s\n", "", "MB", "MB/s", "MB/s", "strips", "strips", "tiles",
              "t/s");
  for (const Pair& pair : pairs) {
    const double megabytes = double(pair.strips.rasterBytes) / kBytesPerMegabyte;
    const double libtiffStrips = megabytes / Median(pair.strips.libtiffSeconds);
    const double libtiffTiles = megabytes / Median(pair.tiles.libtiffSeconds);
    std::string name = BaseName(pair.strips.path);
    if (name.size() > 7 && name.compare(name.size() - 7, 7, "_strips") == 0) name.resize(name.size() - 7);
    const bool both = pair.stripsRefusal.empty() && pair.tilesRefusal.empty();
    const double strips = pair.stripsRefusal.empty() ? megabytes / Median(pair.strips.importSeconds) : 0;
    const double tiles = pair.tilesRefusal.empty() ? megabytes / Median(pair.tiles.importSeconds) : 0;
    auto figure = [](bool known, double value, const char* format) {
      char text[16];
      std::snprintf(text, sizeof text, format, value);
      return std::string(known ? text : "-");
    };
    std::printf("%-30s %8.1f | %9s %9s %8s | %9.0f %9.0f %8.2f\n", name.c_str(), megabytes,
                figure(pair.stripsRefusal.empty(), strips, "%.0f").c_str(),
                figure(pair.tilesRefusal.empty(), tiles, "%.0f").c_str(),
                figure(both, tiles / strips, "%.2f").c_str(), libtiffStrips, libtiffTiles,
                libtiffTiles / libtiffStrips);
    for (const std::string& refusal : {pair.stripsRefusal, pair.tilesRefusal}) {
      if (!refusal.empty()) std::printf("  %s\n", refusal.c_str());
    }
  }
  return 0;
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

int Usage() {
  std::fprintf(stderr,
               "usage: mora-bench [--passes N] [--filter PATH] [--only import|decode|libtiff] [--extended] "
               "FILE...\n"
               "       mora-bench --pairs [--passes N] [--filter PATH] [--extended] STRIPS TILES...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int passes = kDefaultPasses;
  const char* filterPath = MORA_FILTER_PATH;
  std::string only;
  bool pairs = false;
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
    } else if (arg == "--pairs") {
      pairs = true;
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
  if (cases.empty() || (pairs && !only.empty())) return Usage();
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

  if (pairs) {
    const int result = ComparePairs(filter, refDC, prefs, cases, passes);
    filter.globalFree(prefs);
    filter.deleteDC(refDC);
    return result;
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
