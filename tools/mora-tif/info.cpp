#include "tools/mora-tif/info.h"

#include <cstdio>

#include "core/import_job.h"
#include "core/status.h"
#include "core/value_array.h"
#include "platform/win32.h"
#include "tiff/tiff_structure.h"

namespace mora::tool {
namespace {

constexpr size_t kTextArrayValues = 8;  // the text form shows the first few values; JSON shows them all

HANDLE OpenForReading(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

// Follows the chain as the structure reader does, to learn which directory it takes and where it lies.
void FindImportedDirectory(HANDLE file, TiffInfo& info) {
  uint32_t swapBytes = 0;
  Status status = StatusOk;
  uint32_t entryCount = ReadTiffHeader(file, swapBytes, status);
  if (entryCount == 0) return;
  info.byteOrder = swapBytes ? "MM" : "II";
  for (uint32_t index = 0; entryCount != 0 && index < kMaxDirectoriesWalked; ++index) {
    // the entry count was just read: the directory starts two bytes back
    uint32_t offset = SetFilePointer(file, 0, nullptr, FILE_CURRENT) - 2;
    ImportJob scratch{};
    scratch.file = file;
    uint32_t skipDirectory = 0;
    status = ReadDirectoryEntries(scratch, entryCount, skipDirectory, swapBytes);
    ReleaseJobResources(scratch);
    if (status != StatusOk) return;
    if (skipDirectory == 0) {
      info.directoryFound = true;
      info.directoryIndex = index;
      info.directoryOffset = offset;
      return;
    }
    entryCount = ReadNextDirectory(file, swapBytes, status);
  }
}

void AddArray(TiffInfo& info, const char* name, const uint32_t* array) {
  if (array == nullptr) return;
  info.arrays.emplace_back(name, std::vector<uint32_t>(array, array + ValueArrayCount(array)));
}

const char* CompressionName(uint32_t value) {
  switch (value) {
    case 1:
      return "none";
    case 2:
      return "CCITT modified Huffman";
    case 5:
      return "LZW";
    case 32773:
      return "PackBits";
    default:
      return nullptr;
  }
}

const char* PhotometricName(uint32_t value) {
  switch (value) {
    case 0:
      return "white is zero";
    case 1:
      return "black is zero";
    case 2:
      return "RGB";
    case 3:
      return "palette";
    case 4:
      return "transparency mask";
    default:
      return nullptr;
  }
}

std::string Explained(const std::string& name, uint32_t value) {
  const char* text = nullptr;
  if (name == "compression") text = CompressionName(value);
  if (name == "photometric") text = PhotometricName(value);
  if (name == "reverseBitOrder") text = value ? "FillOrder 2" : "FillOrder 1";
  std::string out = std::to_string(value);
  if (text != nullptr) out += std::string(" (") + text + ")";
  return out;
}

}  // namespace

TiffInfo ReadTiffInfo(const std::string& path) {
  TiffInfo info;
  info.path = path;
  info.status = StatusBadArguments;  // what ImportGR answers for a file it cannot open
  HANDLE file = OpenForReading(path);
  if (file == INVALID_HANDLE_VALUE) return info;
  info.opened = true;
  FindImportedDirectory(file, info);

  ImportJob job{};
  job.file = file;
  info.status = static_cast<uint16_t>(ReadTiffStructure(job));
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
  std::string text = "file: " + info.path + "\n";
  text += "status: " + std::string(StatusName(info.status)) + " (" + std::to_string(info.status) +
          "): " + StatusMeaning(info.status) + "\n";
  if (!info.opened) return text;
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
    std::snprintf(line, sizeof line, "%-18s %s\n", name.c_str(), Explained(name, value).c_str());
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
  for (unsigned char c : text) {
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
          out += char(c);  // a path's bytes pass unchanged; JSON readers that want UTF-8 get what the file system has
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
