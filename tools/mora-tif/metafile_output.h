// Writing what an import produced: the .wmf with its placeable header, a record listing, a played picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/filter_api.h"

namespace mora::tool {

constexpr uint32_t kPlaceableKey = 0x9AC6CDD7u;

// The metafile's bytes as GetMetaFileBitsEx gives them.
std::vector<uint8_t> MetafileBytes(HMETAFILE metafile);

// The 22-byte placeable header for a picture of bounds at inch units per inch.
std::vector<uint8_t> PlaceableHeader(const RECT& bounds, uint16_t inch);

// One line per record: the function number in hex, then the parameter words in hex.
std::string ListRecords(const std::vector<uint8_t>& wmf);

// Plays the metafile with the platform's player onto a white 24-bit picture of width x height and returns
// it as a binary PPM. undrawn receives the record functions the player does not draw.
std::vector<uint8_t> PlayToPpm(HMETAFILE metafile, int width, int height, std::vector<uint16_t>& undrawn);

// Writes bytes to path through a temporary file in the same folder, renamed when complete, so that no
// partial file is ever left under path. false with errno-style text in error.
bool WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error);

}  // namespace mora::tool
