// mora-tif: converts TIFF files to Windows metafiles through the filter's own entry points, as a host does.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/filter_api.h"
#include "host/status.h"
#include "platform/portable/hooks.h"
#include "tools/mora-tif/metafile_output.h"

namespace {

constexpr int kExitConverted = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr long kMetafileCoordinateMax = 32767;  // the placeable header and the records hold 16-bit coordinates

struct ConvertOptions {
  std::string input;
  std::string output;
  bool scaleToDevice = false;
  std::string zoom = "1/1";
  std::string deviceDpi = "96";
  int deviceBits = 32;
  bool windowExtent = false;
  bool noPlaceable = false;
  std::string played;
  std::string records;
};

bool ParseRatio(const std::string& text, char separator, unsigned& first, unsigned& second, bool secondOptional) {
  size_t cut = text.find(separator);
  try {
    size_t used = 0;
    unsigned long a = std::stoul(text.substr(0, cut), &used);
    if (used != (cut == std::string::npos ? text.size() : cut)) return false;
    unsigned long b = a;
    if (cut != std::string::npos) {
      std::string rest = text.substr(cut + 1);
      b = std::stoul(rest, &used);
      if (used != rest.size()) return false;
    } else if (!secondOptional) {
      return false;
    }
    if (a > 65535 || b > 65535) return false;
    first = static_cast<unsigned>(a);
    second = static_cast<unsigned>(b);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string DefaultOutput(const std::string& input) {
  size_t slash = input.find_last_of('/');
  size_t dot = input.find_last_of('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) return input.substr(0, dot) + ".wmf";
  return input + ".wmf";
}

int Convert(const ConvertOptions& options) {
  unsigned zoomNum = 1, zoomDen = 1, dpiX = 96, dpiY = 96;
  if (!ParseRatio(options.zoom, '/', zoomNum, zoomDen, false)) {
    std::fprintf(stderr, "mora-tif: --zoom wants NUM/DEN with values up to 65535, not '%s'\n", options.zoom.c_str());
    return kExitUsage;
  }
  if (!ParseRatio(options.deviceDpi, 'x', dpiX, dpiY, true)) {
    std::fprintf(stderr, "mora-tif: --device-dpi wants X or XxY, not '%s'\n", options.deviceDpi.c_str());
    return kExitUsage;
  }
  mora::HostFileSpec spec{};
  if (options.input.size() >= sizeof spec.path) {
    std::fprintf(stderr, "%s: the path is longer than %zu bytes, the most a host can pass\n", options.input.c_str(),
                 sizeof spec.path - 1);
    return kExitFailed;
  }
  std::memcpy(spec.path, options.input.c_str(), options.input.size() + 1);

  HGLOBAL prefs = nullptr;
  if (GetFilterInfo(0, nullptr, &prefs) != 2 || prefs == nullptr) {
    std::fprintf(stderr, "mora-tif: the filter could not create its preference block\n");
    return kExitFailed;
  }
  auto* block = static_cast<mora::FilterPrefs*>(GlobalLock(prefs));
  if (options.scaleToDevice) block->prefFlags |= mora::PrefScaleToDevice;
  if (options.windowExtent) block->prefFlags |= mora::PrefWindowExtent;
  block->zoomNumerator = static_cast<uint16_t>(zoomNum);
  block->zoomDenominator = static_cast<uint16_t>(zoomDen);
  GlobalUnlock(prefs);

  HDC refDC = MoraCreateReferenceDC(int(dpiX), int(dpiY), 1, options.deviceBits);
  mora::HostPictInfo picture{};
  uint16_t status = ImportGR(refDC, &spec, &picture, prefs);
  GlobalFree(prefs);
  if (status != mora::StatusOk) {
    DeleteDC(refDC);
    std::fprintf(stderr, "%s: %s (%u): %s\n", options.input.c_str(), mora::StatusName(status), unsigned(status),
                 mora::StatusMeaning(status));
    return kExitFailed;
  }

  const RECT& bounds = picture.bounds;
  if (bounds.right > kMetafileCoordinateMax || bounds.bottom > kMetafileCoordinateMax) {
    std::fprintf(stderr,
                 "%s: warning: the picture is %ld x %ld units, beyond the metafile's 16-bit coordinate limit of %ld; "
                 "programs will misplace or clip it\n",
                 options.input.c_str(), long(bounds.right), long(bounds.bottom), kMetafileCoordinateMax);
  }
  uint32_t inch = picture.unitsPerInch;
  if (inch == 0 || inch > 65535) {
    std::fprintf(stderr, "%s: warning: %u units per inch cannot be stored in the placeable header; 96 is written\n",
                 options.input.c_str(), unsigned(inch));
    inch = 96;
  }

  std::vector<uint8_t> wmf = mora::tool::MetafileBytes(picture.metafile);
  std::vector<uint8_t> file;
  if (!options.noPlaceable) file = mora::tool::PlaceableHeader(bounds, static_cast<uint16_t>(inch));
  file.insert(file.end(), wmf.begin(), wmf.end());

  int result = kExitConverted;
  std::string output = options.output.empty() ? DefaultOutput(options.input) : options.output;
  std::string error;
  if (!mora::tool::WriteFileAtomically(output, file, error)) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", options.input.c_str(), output.c_str(), error.c_str());
    result = kExitFailed;
  }
  if (result == kExitConverted && !options.records.empty()) {
    std::string text = mora::tool::ListRecords(wmf);
    if (!mora::tool::WriteFileAtomically(options.records, std::vector<uint8_t>(text.begin(), text.end()), error)) {
      std::fprintf(stderr, "%s: cannot write %s: %s\n", options.input.c_str(), options.records.c_str(), error.c_str());
      result = kExitFailed;
    }
  }
  if (result == kExitConverted && !options.played.empty()) {
    std::vector<uint16_t> undrawn;
    std::vector<uint8_t> ppm = mora::tool::PlayToPpm(picture.metafile, bounds.right, bounds.bottom, undrawn);
    if (!undrawn.empty()) {
      std::fprintf(stderr, "%s: warning: the metafile holds records the player does not draw:", options.input.c_str());
      for (uint16_t f : undrawn) std::fprintf(stderr, " 0x%04x", f);
      std::fprintf(stderr, "\n");
    }
    if (!mora::tool::WriteFileAtomically(options.played, ppm, error)) {
      std::fprintf(stderr, "%s: cannot write %s: %s\n", options.input.c_str(), options.played.c_str(), error.c_str());
      result = kExitFailed;
    }
  }
  DeleteMetaFile(picture.metafile);
  DeleteDC(refDC);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"mora-tif: converts TIFF files to Windows metafiles (WMF)"};
  app.set_version_flag("--version", std::string("mora-tif ") + MORA_VERSION);
  app.require_subcommand(1);

  ConvertOptions options;
  CLI::App* convert = app.add_subcommand("convert", "convert a TIFF file to a Windows metafile");
  convert->add_option("INPUT", options.input, "the TIFF file")->required();
  convert->add_option("-o,--output", options.output, "the metafile to write (default: INPUT with .wmf)");
  convert->add_flag("--scale-to-device", options.scaleToDevice,
                    "record device bitmaps sized for the reference device instead of the image's own pixels");
  convert->add_option("--zoom", options.zoom, "zoom for --scale-to-device, NUM/DEN (default 1/1)");
  convert->add_option("--device-dpi", options.deviceDpi, "reference device resolution, X or XxY (default 96)");
  convert->add_option("--device-bits", options.deviceBits, "reference device bits per pixel (default 32)")
      ->check(CLI::IsMember({1, 4, 8, 16, 24, 32}));
  convert->add_flag("--window-extent", options.windowExtent, "give the metafile a window origin and extent");
  convert->add_flag("--no-placeable", options.noPlaceable, "write the bare metafile without a placeable header");
  convert->add_option("--played", options.played, "also write the picture as the player draws it (binary PPM)");
  convert->add_option("--records", options.records, "also write the metafile's records, one per line");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : kExitUsage;
  }
  return Convert(options);
}
