// The info command: what the structure reader makes of a TIFF file, without decoding its raster.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mora::tool {

struct TiffInfo {
  std::string path;
  uint16_t status = 0;    // what the structure reader returned
  bool opened = false;    // false: the file could not be opened, nothing else is set
  std::string byteOrder;  // "II", "MM", or "" when the header was refused
  // The directory the filter imports: its place in the chain and its offset; the ones before it are skipped.
  bool directoryFound = false;
  uint32_t directoryIndex = 0;
  uint32_t directoryOffset = 0;
  // Why the structure reader refused the file (or why it could not be opened): the reason's code, its name
  // and its message; code 0 for a file it accepts.
  uint32_t reasonCode = 0;
  std::string reasonName;
  std::string reason;
  // What the file is, said also when it is no TIFF file: "TIFF, little-endian (II)", "PNG", "empty", ...
  std::string format;
  bool extendedImport = false;  // the structure was read as the extended import reads it
  // The codec table has a row for the compression in the import that was read.
  bool compressionHasCodec = true;
  // The record's fields as the structure reader left them, by name, in the record's order.
  std::vector<std::pair<std::string, uint32_t>> fields;
  // Its value arrays, by name; an absent array is not listed.
  std::vector<std::pair<std::string, std::vector<uint32_t>>> arrays;
};

// Opens path as ImportGR does and reads its structure, in the extended import or the strict one.
TiffInfo ReadTiffInfo(const std::string& path, bool extendedImport = false);

// For people: one field a line.
std::string FormatInfoText(const TiffInfo& info);
// For programs: one JSON object.
std::string FormatInfoJson(const TiffInfo& info);

// A JSON string literal of text.
std::string JsonString(const std::string& text);

}  // namespace mora::tool
