// Pictures as people look at them: a metafile drawn by the player and saved as PNG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/filter_api.h"

namespace mora::tool {

// The largest picture the tool draws: three bytes a pixel must stay well inside memory.
constexpr uint64_t kMaxDrawnPixels = uint64_t{1} << 27;
// The range of --scale.
constexpr double kMinScale = 1.0 / 64;
constexpr double kMaxScale = 64;

struct RgbPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // top row first, red, green, blue
};

// The PNG file of a picture (8-bit RGB), or empty with a reason in error.
std::vector<uint8_t> EncodePng(const RgbPicture& picture, std::string& error);

// The picture resized by scale: the mean of the covered pixels when it shrinks, the nearest pixel when it grows.
RgbPicture ScalePicture(const RgbPicture& picture, double scale);

// Draws metafile over a white area of width x height units. undrawn receives the record functions the player
// could not draw. false with a reason in error when the picture is empty or too large.
bool DrawMetafile(HMETAFILE metafile, int width, int height, RgbPicture& picture, std::vector<uint16_t>& undrawn,
                  std::string& error);

// "the player does not draw 2 records (META_FOO, 0x1234): the picture lacks what they hold", or "" when all drew.
std::string UndrawnWarning(const std::vector<uint16_t>& undrawn);

struct RenderOptions {
  std::string input;   // a .wmf, with or without a placeable header
  std::string output;  // the .png
  double scale = 1;
  bool force = false;
};
// The render command. Messages go to standard error; returns the exit code.
int Render(const RenderOptions& options);

}  // namespace mora::tool
