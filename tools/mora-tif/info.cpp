#include "tools/mora-tif/info.h"

#include <cstdio>

#include "core/import_job.h"
#include "core/reason.h"
#include "core/status.h"
#include "core/tiff_codes.h"
#include "core/value_array.h"
#include "decode/codecs.h"
#include "platform/win32.h"
#include "tiff/tiff_structure.h"
#include "tools/mora-tif/inputs.h"

namespace mora::tool {
namespace {

constexpr size_t kTextArrayValues = 8;  // the text form shows the first few values; JSON shows them all

HANDLE OpenForReading(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

void AddArray(TiffInfo& info, const char* name, const uint32_t* array) {
  if (array == nullptr) return;
  info.arrays.emplace_back(name, std::vector<uint32_t>(array, array + ValueArrayCount(array)));
}

std::string Explained(const TiffInfo& info, const std::string& name, uint32_t value) {
  std::string text;
  if (name == "compression") {
    if (const char* compression = CompressionName(value)) text = compression;
    if (!info.compressionHasCodec) {
      if (!text.empty()) text += "; ";
      text += info.extendedImport ? "no codec in the extended import" : "no codec in the strict import";
    }
  }
  if (name == "photometric") {
    if (const char* photometric = PhotometricName(value)) text = photometric;
  }
  if (name == "reverseBitOrder") text = value ? "FillOrder 2" : "FillOrder 1";
  std::string out = std::to_string(value);
  if (!text.empty()) out += " (" + text + ")";
  return out;
}

void KeepReason(TiffInfo& info, const Reason& reason) {
  info.reasonCode = reason.code;
  if (reason.code == ReasonNone) return;
  if (const ReasonInfo* row = FindReason(reason.code)) info.reasonName = row->name;
  char text[kReasonTextBytes];
  FormatReason(reason, text, sizeof text);
  info.reason = text;
}

// What the header says the file is; the refusals of the header name the other formats.
std::string FormatOf(const TiffInfo& info, const Reason& reason) {
  switch (reason.code) {
    case ReasonFileEmpty:
      return "empty";
    case ReasonFileTooShort:
      return "too short for a TIFF header";
    case ReasonPngFile:
      return "PNG";
    case ReasonJpegFile:
      return "JPEG";
    case ReasonGifFile:
      return "GIF";
    case ReasonBmpFile:
      return "BMP";
    case ReasonPdfFile:
      return "PDF";
    case ReasonMetafileFile:
      return "Windows metafile";
    case ReasonBigTiff:
      return reason.values[0] != 0 ? "BigTIFF, big-endian (MM)" : "BigTIFF, little-endian (II)";
    case ReasonNotTiffMark:
      return "not TIFF";
    default:
      break;
  }
  if (info.byteOrder == "II") return "TIFF, little-endian (II)";
  if (info.byteOrder == "MM") return "TIFF, big-endian (MM)";
  return "";
}

}  // namespace

TiffInfo ReadTiffInfo(const std::string& path, bool extendedImport) {
  TiffInfo info;
  info.path = path;
  info.status = StatusBadArguments;  // what ImportGR answers for a file it cannot open
  HANDLE file = OpenForReading(path);
  if (file == INVALID_HANDLE_VALUE) {
    KeepReason(info, Reason{ReasonCannotOpen, 0, {GetLastError(), 0, 0, 0}, 0});
    return info;
  }
  info.opened = true;

  ImportJob job{};
  job.file = file;
  if (extendedImport) job.options |= ExtendedImport;
  info.extendedImport = extendedImport;
  DirectoryChoice choice{};
  info.status = static_cast<uint16_t>(ReadTiffStructure(job, choice));
  if (choice.headerRead) info.byteOrder = choice.swapBytes ? "MM" : "II";
  info.directoryFound = choice.directoryFound;
  info.directoryIndex = choice.directoryIndex;
  info.directoryOffset = choice.directoryOffset;
  KeepReason(info, job.notes.reason);
  info.format = FormatOf(info, job.notes.reason);
  // Only a directory that was read has a compression of its own.
  info.compressionHasCodec = !choice.headerRead || FindCodec(job) != nullptr;
  info.fields = {
      {"imageWidth", job.imageWidth},
      {"imageLength", job.imageLength},
      {"bitsPerSample", job.bitsPerSample},
      {"samplesPerPixel", job.samplesPerPixel},
      {"bitsPerPixel", job.bitsPerPixel},
      {"rowBytes", job.rowBytes},
      {"photometric", job.photometric},
      {"compression", job.compression},
      {"predictor", job.predictor},
      {"faxOptions", job.faxOptions},
      {"orientation", job.orientation},
      {"reverseBitOrder", job.reverseBitOrder},
      {"rowsPerStrip", job.rowsPerStrip},
      {"stripCount", job.stripCount},
      {"xResNum", job.xResNum},
      {"xResDen", job.xResDen},
      {"yResNum", job.yResNum},
      {"yResDen", job.yResDen},
      {"xDpi", job.xDpi},
      {"yDpi", job.yDpi},
      {"xPosNum", job.xPosNum},
      {"xPosDen", job.xPosDen},
      {"yPosNum", job.yPosNum},
      {"yPosDen", job.yPosDen},
      {"grayResponseUnit", job.grayResponseUnit},
  };
  AddArray(info, "stripOffsets", job.stripOffsets);
  AddArray(info, "stripByteCounts", job.stripByteCounts);
  AddArray(info, "grayResponseCurve", job.grayResponseCurve);
  AddArray(info, "colorMap", job.colorMap);
  AddArray(info, "transferFunction", job.transferFunction);
  ReleaseJobResources(job);
  CloseHandle(file);
  return info;
}

std::string FormatInfoText(const TiffInfo& info) {
  std::string text = "file: " + ShownPath(info.path) + "\n";
  text += "status: " + std::string(StatusName(info.status)) + " (" + std::to_string(info.status) +
          "): " + StatusMeaning(info.status) + "\n";
  if (!info.reason.empty()) text += "reason: " + info.reason + " (" + info.reasonName + ")\n";
  if (!info.opened) return text;
  if (!info.format.empty()) text += "format: " + info.format + "\n";
  if (!info.byteOrder.empty()) {
    text += "byte order: " + info.byteOrder + (info.byteOrder == "II" ? " (little-endian)\n" : " (big-endian)\n");
  }
  if (info.directoryFound) {
    text += "directory: " + std::to_string(info.directoryIndex) + " of the chain (counted from 0), at offset " +
            std::to_string(info.directoryOffset);
    if (info.directoryIndex > 0) {
      text += "; the " + std::to_string(info.directoryIndex) + " before it are reduced-resolution images or masks";
    }
    text += "\n";
  }
  char line[128];
  for (const auto& [name, value] : info.fields) {
    std::snprintf(line, sizeof line, "%-18s %s\n", name.c_str(), Explained(info, name, value).c_str());
    text += line;
  }
  for (const auto& [name, values] : info.arrays) {
    std::snprintf(line, sizeof line, "%-18s %zu values:", name.c_str(), values.size());
    text += line;
    for (size_t i = 0; i < values.size() && i < kTextArrayValues; ++i) {
      text += ' ';  // two appends, not " " + string: GCC 12 warns wrongly about the latter when optimising
      text += std::to_string(values[i]);
    }
    if (values.size() > kTextArrayValues) text += " ...";
    text += "\n";
  }
  return text;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += byte;  // a path's bytes pass unchanged; JSON readers that want UTF-8 get what the file system has
        }
    }
  }
  return out + "\"";
}

std::string FormatInfoJson(const TiffInfo& info) {
  std::string json = "{\"file\": " + JsonString(info.path) +
                     ", \"status\": {\"code\": " + std::to_string(info.status) +
                     ", \"name\": " + JsonString(StatusName(info.status)) +
                     ", \"meaning\": " + JsonString(StatusMeaning(info.status)) + "}";
  if (info.reasonCode != 0) {
    json += ", \"reason\": {\"code\": " + std::to_string(info.reasonCode) +
            ", \"name\": " + JsonString(info.reasonName) + ", \"message\": " + JsonString(info.reason) + "}";
  } else {
    json += ", \"reason\": null";
  }
  json += ", \"format\": " + (info.format.empty() ? std::string("null") : JsonString(info.format));
  json += ", \"byteOrder\": " + (info.byteOrder.empty() ? std::string("null") : JsonString(info.byteOrder));
  if (info.directoryFound) {
    json += ", \"directory\": {\"index\": " + std::to_string(info.directoryIndex) +
            ", \"offset\": " + std::to_string(info.directoryOffset) + "}";
  } else {
    json += ", \"directory\": null";
  }
  json += ", \"fields\": {";
  bool first = true;
  for (const auto& [name, value] : info.fields) {
    json += (first ? "" : ", ") + JsonString(name) + ": " + std::to_string(value);
    first = false;
  }
  json += "}, \"arrays\": {";
  first = true;
  for (const auto& [name, values] : info.arrays) {
    json += (first ? "" : ", ") + JsonString(name) + ": [";
    for (size_t i = 0; i < values.size(); ++i) json += (i ? ", " : "") + std::to_string(values[i]);
    json += "]";
    first = false;
  }
  return json + "}}\n";
}

}  // namespace mora::tool
