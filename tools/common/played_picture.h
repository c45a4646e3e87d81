// The portable player's picture of a metafile, for the tool and the tests.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/win32.h"

namespace mora::wmf {

// Plays metafile with the platform's player onto a white 24-bit surface of width x height and returns its
// pixels, top row first, red, green, blue; empty when the surface cannot be made. undrawn, when given,
// receives the record functions the player does not draw.
std::vector<uint8_t> PlayToRgb(HMETAFILE metafile, int width, int height, std::vector<uint16_t>* undrawn = nullptr);

}  // namespace mora::wmf
