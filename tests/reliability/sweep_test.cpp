// Broken copies of real files and failing platform calls: every import ends with a status from the table,
// raises no processor fault, hands back only a well-formed metafile, and gives back every heap block, file,
// graphics object and device context it obtained.
//
// The files are the smallest accepted corpus file of every codec and depth (uncompressed 1, 4, 8 and 24 bits,
// PackBits, Modified Huffman, LZW without and with Predictor 2). Each is cut at every length (sampled lengths
// for the larger ones), has sampled bytes replaced, and is imported with each failure point that the platform
// hooks offer made to fail at each of its calls, in the direct and the device-scaled mode, in the classic import
// and the extended one.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/status.h"
#include "fuzz/fault_observer.h"
#include "host/filter_api.h"
#include "platform/portable/hooks.h"
#include "tests/support/corpus.h"
#include "tests/support/wmf_reader.h"

namespace mora::test {
namespace {

using platform::FailPoint;

struct Mode {
  const char* name;
  uint8_t prefFlags;
  int dpi;
  int deviceBits;
};
// The device-scaled mode runs on a 72 dpi palette device, so that the palette, the colour and the monochrome
// band paths and the retry are all reached. Each runs in the classic import and in the extended one.
constexpr Mode kDirect{"direct", 0, 96, 32};
constexpr Mode kScaled{"device-scaled", PrefScaleToDevice | PrefWindowExtent, 72, 8};
constexpr Mode kExtendedDirect{"extended direct", PrefExtendedImport, 96, 32};
constexpr Mode kExtendedScaled{"extended device-scaled", PrefExtendedImport | PrefScaleToDevice | PrefWindowExtent,
                               72, 8};
constexpr Mode kModes[] = {kDirect, kScaled, kExtendedDirect, kExtendedScaled};

// Files up to this size are cut at every length; larger ones at about this many lengths.
constexpr size_t kEveryLengthUpTo = 2048;
constexpr size_t kSampledLengths = 1200;
// Bytes replaced per file outside the header and the first directory, which are swept whole.
constexpr size_t kSampledFlipPositions = 64;
// A failure point called more often than this in one import (one device context per band, say) is made to
// fail at its first and last calls and at calls spread between them.
constexpr unsigned kEveryCallUpTo = 24;

struct Host {
  HGLOBAL prefs = nullptr;
  HDC refDC = nullptr;
};

Host OpenHost(const Mode& mode) {
  Host host;
  GetFilterInfo(0, nullptr, &host.prefs);
  auto* block = static_cast<FilterPrefs*>(GlobalLock(host.prefs));
  block->prefFlags = mode.prefFlags;
  block->zoomNumerator = 1;
  block->zoomDenominator = 1;
  GlobalUnlock(host.prefs);
  host.refDC = MoraCreateReferenceDC(mode.dpi, mode.dpi, 1, mode.deviceBits);
  return host;
}

void CloseHost(Host& host) {
  DeleteDC(host.refDC);
  GlobalFree(host.prefs);
  host = {};
}

// A file in memory that ImportGR opens by path.
struct MemoryFile {
  int fd = -1;
  std::string path;
};

MemoryFile MakeMemoryFile(const uint8_t* data, size_t size) {
  MemoryFile file;
  file.fd = memfd_create("sweep", 0);
  size_t done = 0;
  while (file.fd >= 0 && done < size) {
    ssize_t n = write(file.fd, data + done, size - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  file.path = "/proc/self/fd/" + std::to_string(file.fd);
  return file;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Outcome {
  uint16_t status = 0;
  std::vector<uint8_t> metafile;  // when the import succeeded
  std::string fault;              // what went wrong beyond a status; empty when nothing did
};

bool SameCounts(const platform::LiveCounts& a, const platform::LiveCounts& b) {
  return a.heapBlocks == b.heapBlocks && a.heapBytes == b.heapBytes && a.openFiles == b.openFiles &&
         a.gdiObjects == b.gdiObjects && a.deviceContexts == b.deviceContexts && a.globalBlocks == b.globalBlocks;
}

// One import of path, judged on what every import must do whatever its input.
Outcome Import(const Host& host, const std::string& path) {
  Outcome outcome;
  HostFileSpec fileSpec{};
  std::strncpy(fileSpec.path, path.c_str(), sizeof fileSpec.path - 1);
  platform::LiveCounts before = platform::GetLiveCounts();
  unsigned faults = fuzz::FaultsObserved();
  HostPictInfo picture{};
  outcome.status = ImportGR(host.refDC, &fileSpec, &picture, host.prefs);
  if (fuzz::FaultsObserved() != faults) outcome.fault = "a processor fault was raised";
  if (FindStatus(outcome.status) == nullptr) outcome.fault = "status outside the table";
  if (outcome.status == StatusOk) {
    outcome.metafile = MetafileBytes(picture.metafile);
    DeleteMetaFile(picture.metafile);
    Wmf wmf;
    std::string error;
    if (!ParseWmf(outcome.metafile.data(), outcome.metafile.size(), wmf, error)) {
      outcome.fault = "malformed metafile: " + error;
    }
  }
  if (!SameCounts(before, platform::GetLiveCounts())) outcome.fault = "resources left behind";
  return outcome;
}

Outcome ImportBytes(const Host& host, const uint8_t* data, size_t size) {
  MemoryFile file = MakeMemoryFile(data, size);
  Outcome outcome = Import(host, file.path);
  close(file.fd);
  return outcome;
}

struct SweepFile {
  std::string file;  // below the corpus folder
  std::string kind;
  std::vector<uint8_t> bytes;
  bool extendedOnly = false;  // a compression that only the extended import admits
};

uint32_t PredictorOf(const std::string& path) {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return 0;
  uint16_t predictor = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
  TIFFClose(tif);
  return predictor;
}

uint32_t Group3OptionsOf(const std::string& path) {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return 0;
  uint32_t options = 0;
  TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &options);
  TIFFClose(tif);
  return options;
}

// Whether the extended import draws the file.
bool ExtendedImportAdmits(const std::string& path) {
  ImportResult result = ImportFile(path, PrefExtendedImport);
  if (result.status != StatusOk) return false;
  DeleteMetaFile(result.picture.metafile);
  return true;
}

// The smallest accepted file of each codec and depth, LZW and Deflate split by predictor; and of the codings that
// only the extended import admits (one- and two-dimensional Group 3, Group 4, Deflate), the smallest it draws.
std::vector<SweepFile> ChooseSweepFiles(const std::string& dir) {
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, SweepFile> chosen;
  for (const CatalogRow& row : ReadCatalog(dir)) {
    const bool fax = row.compression == 3 || row.compression == 4;
    const bool deflate = row.compression == 8 || row.compression == 32946;
    if (row.expectedStatus != StatusOk && !fax && !deflate) continue;
    std::string path = dir + "/" + row.file;
    const bool predicted = row.compression == 5 || deflate;
    uint32_t predictor = predicted ? PredictorOf(path) : 1;
    const uint32_t twoDimensional = row.compression == 3 ? Group3OptionsOf(path) & 1u : 0;
    std::vector<uint8_t> bytes = ReadBytes(path);
    auto key = std::make_tuple(row.compression, row.bpp, fax ? twoDimensional : predictor);
    auto found = chosen.find(key);
    if (found != chosen.end() && found->second.bytes.size() <= bytes.size()) continue;
    if ((fax || deflate) && !ExtendedImportAdmits(path)) continue;
    std::string kind = "compression " + std::to_string(row.compression) + ", " + std::to_string(row.bpp) + " bpp";
    if (predicted) kind += ", predictor " + std::to_string(predictor);
    if (row.compression == 3) kind += twoDimensional != 0 ? ", 2D" : ", 1D";
    chosen[key] = SweepFile{row.file, kind, std::move(bytes), fax || deflate};
  }
  std::vector<SweepFile> files;
  for (auto& [key, file] : chosen) files.push_back(std::move(file));
  return files;
}

struct Tally {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  size_t cases = 0;
  size_t hugeSkipped = 0;
  std::map<uint16_t, size_t> byStatus;
  std::vector<std::string> faults;
};

void Count(Tally& tally, const Outcome& outcome, const std::string& what) {
  ++tally.cases;
  ++tally.byStatus[outcome.status];
  if (!outcome.fault.empty() && tally.faults.size() < 20) tally.faults.push_back(what + ": " + outcome.fault);
}

void Report(const char* sweep, const Tally& tally) {
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tally.start).count();
  std::printf("%s: %zu imports in %.1f s (%zu huge pictures left to the fuzzer);", sweep, tally.cases, seconds,
              tally.hugeSkipped);
  for (const auto& [status, n] : tally.byStatus) std::printf(" %s %zu", StatusName(status), n);
  std::printf("\n");
  for (const std::string& fault : tally.faults) ADD_FAILURE() << fault;
}

// Cut lengths: all of them for a small file; otherwise the first and last bytes whole (the header and, in
// many writers, the directory behind the data) and evenly spread lengths between.
std::vector<size_t> CutLengths(size_t size) {
  std::vector<size_t> lengths;
  if (size <= kEveryLengthUpTo) {
    for (size_t n = 0; n < size; ++n) lengths.push_back(n);
    return lengths;
  }
  const size_t edge = kSampledLengths / 4;
  for (size_t n = 0; n < edge; ++n) lengths.push_back(n);
  for (size_t n = size - edge; n < size; ++n) lengths.push_back(n);
  const size_t middle = kSampledLengths - 2 * edge;
  for (size_t k = 1; k <= middle; ++k) lengths.push_back(edge + (size - 2 * edge) * k / (middle + 1));
  std::sort(lengths.begin(), lengths.end());
  lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
  return lengths;
}

uint32_t ReadUnsigned(const std::vector<uint8_t>& b, size_t at, size_t width, bool bigEndian) {
  uint32_t v = 0;
  for (size_t i = 0; i < width && at + i < b.size(); ++i) {
    size_t index = bigEndian ? i : width - 1 - i;
    v = (v << 8) | b[at + index];
  }
  return v;
}

// Byte positions to replace: the header and the whole first directory (where one byte changes how every other
// is read), then positions spread evenly over the rest of the file.
std::vector<size_t> FlipPositions(const std::vector<uint8_t>& bytes) {
  std::vector<size_t> positions;
  const size_t size = bytes.size();
  for (size_t i = 0; i < std::min<size_t>(8, size); ++i) positions.push_back(i);
  if (size >= 8) {
    bool bigEndian = bytes[0] == 'M';
    size_t directory = ReadUnsigned(bytes, 4, 4, bigEndian);
    if (directory + 2 <= size) {
      size_t entries = ReadUnsigned(bytes, directory, 2, bigEndian);
      size_t end = std::min(size, directory + 2 + 12 * entries + 4);
      for (size_t i = directory; i < end; ++i) positions.push_back(i);
    }
  }
  for (size_t k = 0; k < kSampledFlipPositions; ++k) positions.push_back(size * k / kSampledFlipPositions);
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  return positions;
}

// A picture that a metafile cannot place (its records and its placeable header give coordinates as signed
// 16-bit words), or a strip of more bytes than a whole 16-bit picture of 8 bits per pixel: importing one takes
// time and memory in proportion to what it declares, not to the file. Such replacements are left to the fuzzer
// and to scripts/reliability.sh memory, so that the sweep stays quick; each is counted.
constexpr uint32_t kLargestCoordinate = 32767;
constexpr uint64_t kLargestSweptStripBytes = uint64_t{kLargestCoordinate} * kLargestCoordinate;

bool DeclaresHugePicture(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 8) return false;
  const bool bigEndian = bytes[0] == 'M';
  const size_t directory = ReadUnsigned(bytes, 4, 4, bigEndian);
  const size_t entries = ReadUnsigned(bytes, directory, 2, bigEndian);
  uint64_t width = 0, length = 0, bits = 1, samples = 1, rowsPerStrip = 0;
  for (size_t i = 0; i < entries; ++i) {
    const size_t at = directory + 2 + 12 * i;
    if (at + 12 > bytes.size()) break;
    const uint32_t tag = ReadUnsigned(bytes, at, 2, bigEndian);
    // A SHORT entry of up to two values keeps its value in the first 16 bits; any other, in all 32.
    const uint32_t count = ReadUnsigned(bytes, at + 4, 4, bigEndian);
    const bool shortValue = ReadUnsigned(bytes, at + 2, 2, bigEndian) == 3 && count <= 2;
    const uint32_t value = ReadUnsigned(bytes, at + 8, shortValue ? 2 : 4, bigEndian);
    if (tag == 256) width = value;
    if (tag == 257) length = value;
    if (tag == 258 && count == 1) bits = value;
    if (tag == 277) samples = value;
    if (tag == 278) rowsPerStrip = value;
  }
  if (width > kLargestCoordinate || length > kLargestCoordinate) return true;
  const uint64_t rows = rowsPerStrip == 0 || rowsPerStrip > length ? length : rowsPerStrip;
  return (bits * samples * width + 7) / 8 * rows > kLargestSweptStripBytes;
}

// The mode of the next case: the modes take turns, and a file that only the extended import admits takes the
// extended counterpart of a classic mode.
size_t NextMode(size_t& index, const SweepFile& f) {
  static_assert(std::size(kModes) == 4 && (kModes[2].prefFlags & PrefExtendedImport) &&
                (kModes[3].prefFlags & PrefExtendedImport));
  const size_t mode = index++ % std::size(kModes);
  return f.extendedOnly && mode < 2 ? mode + 2 : mode;
}

class Sweep : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    fuzz::InstallFaultObserver();
    files_ = new std::vector<SweepFile>(ChooseSweepFiles(CorpusDir()));
  }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }
  void SetUp() override {
    if (files_->empty()) GTEST_SKIP() << "no corpus catalog in " << CorpusDir();
  }
  static std::vector<SweepFile>* files_;
};
std::vector<SweepFile>* Sweep::files_ = nullptr;

TEST(FaultObserver, SeesAFaultThatTheGuardCatches) {
  fuzz::InstallFaultObserver();
  unsigned before = fuzz::FaultsObserved();
  // A store to the first page, which is never mapped; not to null, which the undefined-behaviour checks stop.
  // The address is read from a volatile so that an optimising build cannot see (and refuse) the constant.
  bool caught = RunGuarded(
      [](void*) {
        volatile uintptr_t address = 64;
        *reinterpret_cast<volatile int*>(address) = 1;
      },
      nullptr);
  EXPECT_TRUE(caught);
  EXPECT_EQ(fuzz::FaultsObserved(), before + 1);
}

TEST_F(Sweep, EveryFileKindIsPresent) {
  std::vector<std::string> kinds;
  for (const SweepFile& f : *files_) {
    kinds.push_back(f.kind);
    std::printf("sweep file: %-40s %8zu bytes  %s\n", f.kind.c_str(), f.bytes.size(), f.file.c_str());
  }
  for (const char* wanted :
       {"compression 1, 1 bpp", "compression 1, 4 bpp", "compression 1, 8 bpp", "compression 1, 24 bpp",
        "compression 32773, 8 bpp", "compression 2, 1 bpp", "compression 5, 8 bpp, predictor 1",
        "compression 5, 24 bpp, predictor 2", "compression 3, 1 bpp, 1D", "compression 3, 1 bpp, 2D",
        "compression 4, 1 bpp", "compression 8, 8 bpp, predictor 2", "compression 32946, 1 bpp, predictor 1"}) {
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), wanted), kinds.end()) << wanted;
  }
}

TEST_F(Sweep, TruncatedFilesEndWithAStatus) {
  Tally tally;
  size_t index = 0;
  for (const SweepFile& f : *files_) {
    Host hosts[std::size(kModes)];
    for (size_t m = 0; m < std::size(kModes); ++m) hosts[m] = OpenHost(kModes[m]);
    for (size_t length : CutLengths(f.bytes.size())) {
      const size_t mode = NextMode(index, f);
      Outcome outcome = ImportBytes(hosts[mode], f.bytes.data(), length);
      Count(tally, outcome, f.file + " cut at " + std::to_string(length) + ", " + kModes[mode].name);
    }
    for (Host& host : hosts) CloseHost(host);
  }
  Report("truncations", tally);
}

TEST_F(Sweep, ReplacedBytesEndWithAStatus) {
  // The byte's lowest and highest bit flipped, and the largest value.
  auto replacements = [](uint8_t b) { return std::vector<uint8_t>{uint8_t(b ^ 0x01), uint8_t(b ^ 0x80), 0xFF}; };
  Tally tally;
  size_t index = 0;
  for (const SweepFile& f : *files_) {
    Host hosts[std::size(kModes)];
    for (size_t m = 0; m < std::size(kModes); ++m) hosts[m] = OpenHost(kModes[m]);
    std::vector<uint8_t> bytes = f.bytes;
    for (size_t at : FlipPositions(bytes)) {
      const uint8_t original = bytes[at];
      std::vector<uint8_t> values = replacements(original);
      for (uint8_t value : values) {
        if (value == original) continue;
        bytes[at] = value;
        if (DeclaresHugePicture(bytes)) {
          ++tally.hugeSkipped;
          continue;
        }
        const size_t mode = NextMode(index, f);
        Outcome outcome = ImportBytes(hosts[mode], bytes.data(), bytes.size());
        char what[96];
        std::snprintf(what, sizeof what, " byte %zu := 0x%02X, %s", at, value, kModes[mode].name);
        Count(tally, outcome, f.file + what);
      }
      bytes[at] = original;
    }
    for (Host& host : hosts) CloseHost(host);
  }
  Report("replaced bytes", tally);
}

// The calls at which a point is made to fail, of the calls one import makes.
std::vector<unsigned> FailingCalls(unsigned calls) {
  std::vector<unsigned> chosen;
  if (calls <= kEveryCallUpTo) {
    for (unsigned n = 1; n <= calls; ++n) chosen.push_back(n);
    return chosen;
  }
  const unsigned edge = kEveryCallUpTo / 3;
  for (unsigned n = 1; n <= edge; ++n) chosen.push_back(n);
  for (unsigned n = calls - edge + 1; n <= calls; ++n) chosen.push_back(n);
  for (unsigned k = 1; k <= kEveryCallUpTo - 2 * edge; ++k) {
    chosen.push_back(edge + (calls - 2 * edge) * k / (kEveryCallUpTo - 2 * edge + 1));
  }
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  return chosen;
}

TEST_F(Sweep, EveryInjectedFailureEndsWithAStatus) {
  const FailPoint points[] = {FailPoint::HeapAlloc,     FailPoint::GlobalLock,
                              FailPoint::CreateFile,    FailPoint::CreateMetaFile,
                              FailPoint::CloseMetaFile, FailPoint::CreateCompatibleDC,
                              FailPoint::CreateBitmap,  FailPoint::CreateCompatibleBitmap,
                              FailPoint::CreatePalette};
  Tally tally;
  for (const SweepFile& f : *files_) {
    std::string path = CorpusDir() + "/" + f.file;
    for (const Mode& mode : kModes) {
      if (f.extendedOnly && !(mode.prefFlags & PrefExtendedImport)) continue;
      // What the retry in the direct mode gives (on the same device, with the same window extent) is what a
      // device-scaled import must give when a failure sends it there.
      Mode retryMode = mode;
      retryMode.prefFlags &= uint8_t(~PrefScaleToDevice);
      Host retryHost = OpenHost(retryMode);
      platform::ClearFailures();
      Outcome retried = Import(retryHost, path);
      CloseHost(retryHost);
      ASSERT_EQ(retried.status, StatusOk) << f.file;

      Host host = OpenHost(mode);
      for (FailPoint point : points) {
        platform::ClearFailures();
        Outcome clean = Import(host, path);
        ASSERT_EQ(clean.status, StatusOk) << f.file << ", " << mode.name;
        for (unsigned n : FailingCalls(platform::CallCount(point))) {
          platform::ClearFailures();
          platform::FailNth(point, n);
          Outcome outcome = Import(host, path);
          platform::ClearFailures();
          std::string what = f.file + ", " + mode.name + ", failure point " +
                             std::to_string(static_cast<int>(point)) + " at call " + std::to_string(n);
          // A failure the direct mode cannot recover from must show; a palette that cannot be made only
          // costs the colours on a palette device.
          if (outcome.status == StatusOk && outcome.fault.empty()) {
            if (!(mode.prefFlags & PrefScaleToDevice) && point != FailPoint::CreatePalette) {
              outcome.fault = "the failure was reported as success";
            } else if ((mode.prefFlags & PrefScaleToDevice) && point != FailPoint::CreatePalette &&
                       outcome.metafile != retried.metafile && outcome.metafile != clean.metafile) {
              outcome.fault = "the recovered import differs from both the direct and the undisturbed one";
            }
          }
          Count(tally, outcome, what);
        }
      }
      CloseHost(host);
    }
  }
  Report("injected failures", tally);
}

}  // namespace
}  // namespace mora::test
