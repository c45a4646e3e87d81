// filter-host.exe: loads mora_tif.flt and imports one TIFF file as a document host does, then saves the
// metafile with a placeable header and, on request, the picture the system's metafile player draws and a
// listing of the metafile's records.
//
//   filter-host.exe [--strict] [--page N] [--scale-to-device] [--zoom N/D] [--window-extent] INPUT.tif
//                   [-o OUTPUT.wmf]
//                   [--played OUTPUT.ppm] [--records OUTPUT.txt]
//
// The extended import is asked for unless --strict is given, as mora-tif does; --page N (from 1) asks it for
// that page of a multi-page file.
//
// Exit codes: 0 converted, 1 refused or failed, 2 usage.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/reason.h"
#include "core/status.h"
#include "host/filter_api.h"
#include "platform/win32.h"
#include "tools/common/wmf_file.h"

namespace {

constexpr int kExitConverted = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr uint16_t kFallbackInch = 96;      // a placeable header cannot hold 0 or more than 16 bits
constexpr uint16_t kFilterInfoCreated = 2;  // GetFilterInfo's result when it made a preference block
// The largest picture played: its 24-bit surface and the PPM together stay under a gigabyte.
constexpr uint64_t kMaxPlayedPixels = uint64_t{1} << 27;

const char kUsage[] =
    "usage: filter-host.exe [--strict] [--page N] [--scale-to-device] [--zoom N/D] [--window-extent] INPUT.tif\n"
    "                       [-o OUTPUT.wmf] [--played OUTPUT.ppm] [--records OUTPUT.txt]\n";

struct Options {
  std::string input;
  std::string output;
  std::string played;
  std::string records;
  bool scaleToDevice = false;
  bool windowExtent = false;
  bool strict = false;  // the classic import alone
  unsigned page = 1;    // the page of a multi-page file, from 1 (the extended import)
  unsigned zoomNum = 1;
  unsigned zoomDen = 1;
};

// The filter's entry points, typed from their declarations.
struct Filter {
  HMODULE module = nullptr;
  decltype(&GetFilterInfo) getFilterInfo = nullptr;
  decltype(&ImportGR) importGR = nullptr;
  decltype(&GetFilterPref) getFilterPref = nullptr;
  // A filter that keeps the last import's reason exports this; the Windows filter has its three entry points only.
  int (*lastReason)(mora::MoraReason*) = nullptr;
};

bool ParseUnsigned16(const char* text, unsigned& value) {
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  unsigned long parsed = std::strtoul(text, &end, 10);
  if (*end != '\0' || parsed > 0xFFFF) return false;
  value = static_cast<unsigned>(parsed);
  return true;
}

bool ParseZoom(const std::string& text, Options& options) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  return ParseUnsigned16(text.substr(0, slash).c_str(), options.zoomNum) &&
         ParseUnsigned16(text.substr(slash + 1).c_str(), options.zoomDen);
}

// false on a usage error.
bool ParseArguments(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--scale-to-device") {
      options.scaleToDevice = true;
    } else if (arg == "--window-extent") {
      options.windowExtent = true;
    } else if (arg == "--strict") {
      options.strict = true;
    } else if (arg == "--page" && hasValue) {
      if (!ParseUnsigned16(argv[++i], options.page) || options.page == 0) {
        std::fprintf(stderr, "filter-host: --page wants a page number from 1 to 65535, not '%s'\n", argv[i]);
        return false;
      }
    } else if (arg == "--zoom" && hasValue) {
      if (!ParseZoom(argv[++i], options)) {
        std::fprintf(stderr, "filter-host: --zoom wants NUM/DEN with values up to 65535, not '%s'\n", argv[i]);
        return false;
      }
    } else if ((arg == "-o" || arg == "--output") && hasValue) {
      options.output = argv[++i];
    } else if (arg == "--played" && hasValue) {
      options.played = argv[++i];
    } else if (arg == "--records" && hasValue) {
      options.records = argv[++i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "filter-host: unknown option or missing value: %s\n", arg.c_str());
      return false;
    } else if (options.input.empty()) {
      options.input = arg;
    } else {
      std::fprintf(stderr, "filter-host: more than one input: %s\n", arg.c_str());
      return false;
    }
  }
  if (options.input.empty()) return false;
  if (options.strict && options.page != 1) {
    std::fprintf(stderr, "filter-host: --page takes the extended import; --strict imports one page\n");
    return false;
  }
  if (options.output.empty()) {
    size_t dot = options.input.find_last_of('.');
    size_t separator = options.input.find_last_of("/\\");
    bool hasExtension = dot != std::string::npos && (separator == std::string::npos || dot > separator);
    options.output = (hasExtension ? options.input.substr(0, dot) : options.input) + ".wmf";
  }
  return true;
}

// Loads mora_tif.flt from this program's own folder, as a host loads the filters it ships with.
bool LoadFilter(Filter& filter) {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
  std::string filterPath(path, length);
  filterPath.erase(filterPath.find_last_of("\\/") + 1);
  filterPath += "mora_tif.flt";
  filter.module = LoadLibraryA(filterPath.c_str());
  if (filter.module == nullptr) {
    std::fprintf(stderr, "filter-host: cannot load %s (error %lu)\n", filterPath.c_str(), GetLastError());
    return false;
  }
  // GetProcAddress gives a generic function pointer; each entry point has its own signature.
  auto find = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(filter.module, name)); };
  filter.getFilterInfo = reinterpret_cast<decltype(&GetFilterInfo)>(find("GetFilterInfo"));
  filter.importGR = reinterpret_cast<decltype(&ImportGR)>(find("ImportGR"));
  filter.getFilterPref = reinterpret_cast<decltype(&GetFilterPref)>(find("GetFilterPref"));
  filter.lastReason = reinterpret_cast<int (*)(mora::MoraReason*)>(find("MoraLastReason"));
  if (filter.getFilterInfo == nullptr || filter.importGR == nullptr || filter.getFilterPref == nullptr) {
    std::fprintf(stderr, "filter-host: %s lacks one of GetFilterInfo, ImportGR, GetFilterPref\n", filterPath.c_str());
    return false;
  }
  return true;
}

// Parameter words of a META_DIBBITBLT record that carries its bitmap: the raster operation (2 words), source
// y and x, height, width, destination y and x, then the packed DIB.
constexpr size_t kDibBitBltDibWord = 8;

// Plays one record. Every record goes to the system's player except a META_DIBBITBLT whose DIB has a colour
// table: Wine's player takes that record's raster-operation word for the DIB's colour usage, so it looks for
// the bits two bytes per colour too early and draws the band shifted. Those are drawn here from their own DIB
// with StretchDIBits, which is what the record means.
int CALLBACK PlayRecord(HDC dc, HANDLETABLE* objects, METARECORD* record, int objectCount, LPARAM) {
  const size_t recordBytes = size_t{record->rdSize} * 2;
  const size_t dibOffset = offsetof(METARECORD, rdParm) + kDibBitBltDibWord * 2;
  if (record->rdFunction == META_DIBBITBLT && recordBytes >= dibOffset + sizeof(BITMAPINFOHEADER)) {
    const WORD* p = record->rdParm;
    const auto* info = reinterpret_cast<const BITMAPINFO*>(&p[kDibBitBltDibWord]);
    const BITMAPINFOHEADER& header = info->bmiHeader;
    if (header.biSize >= sizeof(BITMAPINFOHEADER) && header.biBitCount <= 8 && header.biCompression == BI_RGB) {
      size_t colours = header.biClrUsed != 0 ? header.biClrUsed : size_t{1} << header.biBitCount;
      size_t bitsOffset = dibOffset + header.biSize + colours * sizeof(RGBQUAD);
      if (bitsOffset <= recordBytes) {
        const auto* bits = reinterpret_cast<const BYTE*>(record) + bitsOffset;
        StretchDIBits(dc, SHORT(p[7]), SHORT(p[6]), SHORT(p[5]), SHORT(p[4]), SHORT(p[3]), SHORT(p[2]), SHORT(p[5]),
                      SHORT(p[4]), bits, info, DIB_RGB_COLORS,
                      static_cast<DWORD>(MAKELONG(p[0], p[1])));  // the raster operation's two words
        return 1;
      }
    }
  }
  PlayMetaFileRecord(dc, objects, record, UINT(objectCount));
  return 1;  // go on with the next record
}

// Plays the metafile onto a white 24-bit DIB section of width x height and returns it as a binary PPM, top
// row first. Empty, with the reason in error, when the picture cannot be played.
std::vector<uint8_t> PlayToPpm(HMETAFILE metafile, int width, int height, std::string& error) {
  std::vector<uint8_t> ppm;
  std::string size = std::to_string(width) + " x " + std::to_string(height);
  if (width <= 0 || height <= 0) {
    error = "the picture is empty (" + size + " units)";
    return ppm;
  }
  if (uint64_t(width) * uint64_t(height) > kMaxPlayedPixels) {
    error = "the picture is " + size + " units, more than the " + std::to_string(kMaxPlayedPixels) +
            " pixels the host draws";
    return ppm;
  }
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;  // bottom-up, the usual form
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC canvas = CreateCompatibleDC(nullptr);
  HBITMAP surface = canvas != nullptr ? CreateDIBSection(canvas, &info, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
  if (surface == nullptr || bits == nullptr) {
    if (surface != nullptr) DeleteObject(surface);
    if (canvas != nullptr) DeleteDC(canvas);
    error = "no drawing surface of " + size + " could be made";
    return ppm;
  }
  size_t stride = (size_t(width) * 3 + 3) & ~size_t{3};
  std::memset(bits, 0xFF, stride * size_t(height));
  HGDIOBJ previous = SelectObject(canvas, surface);
  EnumMetaFile(canvas, metafile, PlayRecord, 0);
  GdiFlush();  // the bits are read directly: every drawing call must have reached them

  std::string head = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  ppm.assign(head.begin(), head.end());
  std::vector<uint8_t> rgb =
      mora::wmf::RgbFromBgrRows(static_cast<const uint8_t*>(bits), stride, width, height, true);
  ppm.insert(ppm.end(), rgb.begin(), rgb.end());
  SelectObject(canvas, previous);
  DeleteObject(surface);
  DeleteDC(canvas);
  return ppm;
}

bool WriteBytes(const std::string& path, const void* bytes, size_t size, const std::string& input) {
  FILE* file = std::fopen(path.c_str(), "wb");
  bool ok = file != nullptr && std::fwrite(bytes, 1, size, file) == size;
  if (file != nullptr && std::fclose(file) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "%s: cannot write %s\n", input.c_str(), path.c_str());
    if (file != nullptr) std::remove(path.c_str());  // no partial file under the name
  }
  return ok;
}

// Writes what the import produced. false when a file cannot be written.
bool SavePicture(const Options& options, const mora::HostPictInfo& picture) {
  const RECT& bounds = picture.bounds;
  uint32_t inch = picture.unitsPerInch;
  if (inch == 0 || inch > 0xFFFF) {
    std::fprintf(stderr, "%s: warning: %u units per inch cannot be stored in the placeable header; %u is written\n",
                 options.input.c_str(), unsigned(inch), unsigned(kFallbackInch));
    inch = kFallbackInch;
  }
  std::vector<uint8_t> wmf(GetMetaFileBitsEx(picture.metafile, 0, nullptr));
  if (wmf.empty() || GetMetaFileBitsEx(picture.metafile, UINT(wmf.size()), wmf.data()) != wmf.size()) {
    std::fprintf(stderr, "%s: the metafile's bits cannot be read\n", options.input.c_str());
    return false;
  }
  std::vector<uint8_t> file = mora::wmf::PlaceableHeader(bounds, static_cast<uint16_t>(inch));
  file.insert(file.end(), wmf.begin(), wmf.end());
  if (!WriteBytes(options.output, file.data(), file.size(), options.input)) return false;
  if (!options.records.empty()) {
    std::string text = mora::wmf::ListRecords(wmf);
    if (!WriteBytes(options.records, text.data(), text.size(), options.input)) return false;
  }
  if (!options.played.empty()) {
    std::string error;
    std::vector<uint8_t> ppm =
        PlayToPpm(picture.metafile, bounds.right - bounds.left, bounds.bottom - bounds.top, error);
    if (ppm.empty()) {
      std::fprintf(stderr, "%s: cannot draw the picture: %s\n", options.input.c_str(), error.c_str());
      return false;
    }
    if (!WriteBytes(options.played, ppm.data(), ppm.size(), options.input)) return false;
  }
  return true;
}

int Convert(const Options& options, const Filter& filter) {
  mora::HostFileSpec fileSpec{};
  if (options.input.size() >= sizeof fileSpec.path) {
    std::fprintf(stderr, "%s: the path is longer than %u bytes, the most a host can pass\n", options.input.c_str(),
                 unsigned(sizeof fileSpec.path - 1));
    return kExitFailed;
  }
  std::memcpy(fileSpec.path, options.input.c_str(), options.input.size() + 1);

  HGLOBAL prefs = nullptr;
  if (filter.getFilterInfo(0, nullptr, &prefs) != kFilterInfoCreated || prefs == nullptr) {
    std::fprintf(stderr, "filter-host: the filter could not create its preference block\n");
    return kExitFailed;
  }
  filter.getFilterPref(nullptr, nullptr, nullptr, 0);  // hosts call it; it does nothing
  auto* block = static_cast<mora::FilterPrefs*>(GlobalLock(prefs));
  if (block == nullptr) {
    GlobalFree(prefs);
    std::fprintf(stderr, "filter-host: the preference block cannot be locked\n");
    return kExitFailed;
  }
  if (options.scaleToDevice) block->prefFlags |= mora::PrefScaleToDevice;
  if (options.windowExtent) block->prefFlags |= mora::PrefWindowExtent;
  if (!options.strict) block->prefFlags |= mora::PrefExtendedImport;
  block->zoomNumerator = static_cast<uint16_t>(options.zoomNum);
  block->zoomDenominator = static_cast<uint16_t>(options.zoomDen);
  block->pageNumber = static_cast<uint16_t>(options.page - 1);
  GlobalUnlock(prefs);

  HDC refDC = CreateDCA("DISPLAY", nullptr, nullptr, nullptr);
  if (refDC == nullptr) {
    GlobalFree(prefs);
    std::fprintf(stderr, "filter-host: no device context for the display\n");
    return kExitFailed;
  }
  mora::HostPictInfo picture{};
  uint16_t status = filter.importGR(refDC, &fileSpec, &picture, prefs);
  GlobalFree(prefs);
  int result = kExitConverted;
  if (status != mora::StatusOk) {
    // The reason as the filter worded it (it alone knows whether the picture's chunks are strips or tiles),
    // when the filter hands one out; else the status with its general meaning.
    mora::MoraReason reason{};
    const char* text = "";
    if (filter.lastReason != nullptr && filter.lastReason(&reason) == 1 && reason.refusal.code != mora::ReasonNone) {
      reason.refusal.message[sizeof reason.refusal.message - 1] = '\0';
      text = reason.refusal.message;
    }
    std::fprintf(stderr, "%s: %s (%u): %s\n", options.input.c_str(), mora::StatusName(status), unsigned(status),
                 text[0] != '\0' ? text : mora::StatusMeaning(status));
    result = kExitFailed;
  } else {
    if (!SavePicture(options, picture)) result = kExitFailed;
    DeleteMetaFile(picture.metafile);
  }
  DeleteDC(refDC);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseArguments(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  Filter filter;
  if (!LoadFilter(filter)) {
    if (filter.module != nullptr) FreeLibrary(filter.module);
    return kExitFailed;
  }
  int result = Convert(options, filter);
  FreeLibrary(filter.module);
  return result;
}
