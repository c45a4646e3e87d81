#include "tools/mora-tif/picture.h"

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "tools/common/played_picture.h"
#include "tools/mora-tif/exit_codes.h"
#include "tools/mora-tif/inputs.h"
#include "tools/mora-tif/metafile_output.h"

namespace mora::tool {
namespace {

constexpr uint64_t kMaxMetafileBytes = uint64_t{1} << 30;  // far beyond any picture the tool can draw

struct PngSink {
  std::vector<uint8_t>* bytes;
  const char* error;
};

void AppendPng(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->bytes->insert(sink->bytes->end(), data, data + length);
}

void FlushPng(png_structp) {}

void PngError(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  sink->error = message;
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// The libpng calls, apart from every C++ object: longjmp must not skip a destructor.
bool WritePngRows(PngSink& sink, int width, int height, png_bytep* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, PngError, PngWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, AppendPng, FlushPng);
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

void Warn(const std::string& input, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", ShownPath(input).c_str(), text.c_str());
}

}  // namespace

std::vector<uint8_t> EncodePng(const RgbPicture& picture, std::string& error) {
  std::vector<uint8_t> bytes;
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.rgb.size() != size_t(picture.width) * size_t(picture.height) * 3) {
    error = "the picture is empty";
    return bytes;
  }
  std::vector<png_bytep> rows(size_t(picture.height));
  for (int y = 0; y < picture.height; ++y) {
    rows[size_t(y)] = const_cast<png_bytep>(&picture.rgb[size_t(y) * size_t(picture.width) * 3]);
  }
  PngSink sink{&bytes, nullptr};
  if (!WritePngRows(sink, picture.width, picture.height, rows.data())) {
    error = std::string("the PNG could not be encoded: ") + (sink.error ? sink.error : "out of memory");
    bytes.clear();
  }
  return bytes;
}

RgbPicture ScalePicture(const RgbPicture& picture, double scale) {
  if (scale == 1) return picture;
  RgbPicture out;
  out.width = std::max(1, int(std::lround(picture.width * scale)));
  out.height = std::max(1, int(std::lround(picture.height * scale)));
  out.rgb.resize(size_t(out.width) * size_t(out.height) * 3);
  // the source columns (rows) that output column (row) i covers: [first[i], first[i + 1]), never empty
  auto spans = [](int from, int to) {
    std::vector<int> first(size_t(to) + 1);
    for (int i = 0; i <= to; ++i) first[size_t(i)] = int(int64_t(i) * from / to);
    for (int i = 0; i < to; ++i) {
      if (first[size_t(i) + 1] <= first[size_t(i)]) first[size_t(i) + 1] = first[size_t(i)] + 1;
    }
    for (int i = 0; i <= to; ++i) first[size_t(i)] = std::min(first[size_t(i)], from);
    return first;
  };
  std::vector<int> xs = spans(picture.width, out.width), ys = spans(picture.height, out.height);
  for (int y = 0; y < out.height; ++y) {
    int y0 = std::min(ys[size_t(y)], picture.height - 1), y1 = std::max(ys[size_t(y) + 1], y0 + 1);
    for (int x = 0; x < out.width; ++x) {
      int x0 = std::min(xs[size_t(x)], picture.width - 1), x1 = std::max(xs[size_t(x) + 1], x0 + 1);
      uint64_t sum[3] = {0, 0, 0};
      for (int sy = y0; sy < y1; ++sy) {
        const uint8_t* p = &picture.rgb[(size_t(sy) * size_t(picture.width) + size_t(x0)) * 3];
        for (int sx = x0; sx < x1; ++sx, p += 3) {
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
        }
      }
      uint64_t count = uint64_t(y1 - y0) * uint64_t(x1 - x0);
      uint8_t* o = &out.rgb[(size_t(y) * size_t(out.width) + size_t(x)) * 3];
      for (int c = 0; c < 3; ++c) o[c] = uint8_t((sum[c] + count / 2) / count);
    }
  }
  return out;
}

bool DrawMetafile(HMETAFILE metafile, int width, int height, RgbPicture& picture, std::vector<uint16_t>& undrawn,
                  std::string& error) {
  if (width <= 0 || height <= 0) {
    error = "the picture is empty (" + std::to_string(width) + " x " + std::to_string(height) + " units)";
    return false;
  }
  if (uint64_t(width) * uint64_t(height) > kMaxDrawnPixels) {
    error = "the picture is " + std::to_string(width) + " x " + std::to_string(height) + " units, more than the " +
            std::to_string(kMaxDrawnPixels) + " pixels the tool draws";
    return false;
  }
  picture.width = width;
  picture.height = height;
  picture.rgb = wmf::PlayToRgb(metafile, width, height, &undrawn);
  if (picture.rgb.empty()) {
    error = "no drawing surface of " + std::to_string(width) + " x " + std::to_string(height) + " could be made";
    return false;
  }
  return true;
}

std::string UndrawnWarning(const std::vector<uint16_t>& undrawn) {
  if (undrawn.empty()) return "";
  std::set<uint16_t> kinds(undrawn.begin(), undrawn.end());
  std::string names;
  for (uint16_t f : kinds) names += (names.empty() ? "" : ", ") + RecordName(f);
  return "warning: the player does not draw " + std::to_string(undrawn.size()) +
         (undrawn.size() == 1 ? " record (" : " records (") + names + "): the picture lacks what they hold";
}

int Render(const RenderOptions& options) {
  const std::string& input = options.input;
  std::vector<uint8_t> bytes;
  std::string error;
  bool fromStandardInput = input == "-";
  if (!fromStandardInput && !CheckInput(input, error)) {
    Warn(input, error);
    return kExitFailed;
  }
  if (!(fromStandardInput ? ReadStandardInput(kMaxMetafileBytes, bytes, error)
                          : ReadWholeFile(input, kMaxMetafileBytes, bytes, error))) {
    Warn(input, "cannot read: " + error);
    return kExitFailed;
  }
  MetafileFile file;
  if (!SplitMetafileFile(bytes, file, error)) {
    Warn(input, "not a metafile: " + error);
    return kExitFailed;
  }
  if (file.placeable && !file.checksumOk) Warn(input, "warning: the placeable header's checksum is wrong");

  // The area drawn: the placeable header's box; else the window the records set; else what the bitmaps cover.
  RECT area{};
  if (file.placeable) {
    area = file.bounds;
  } else {
    RecordExtent extent = MeasureRecords(file.wmf);
    if (extent.hasWindowExtent) {
      area = RECT{extent.windowOrigin.x, extent.windowOrigin.y, extent.windowOrigin.x + extent.windowExtent.cx,
                  extent.windowOrigin.y + extent.windowExtent.cy};
    } else {
      area = extent.drawn;
    }
  }
  if (area.left < 0 || area.top < 0) {
    Warn(input, "the picture starts at " + std::to_string(area.left) + ", " + std::to_string(area.top) +
                    "; only pictures at positive coordinates are drawn");
    return kExitFailed;
  }
  HMETAFILE metafile = SetMetaFileBitsEx(UINT(file.wmf.size()), file.wmf.data());
  if (metafile == nullptr) {
    Warn(input, "the metafile's records are damaged");
    return kExitFailed;
  }
  RgbPicture canvas;
  std::vector<uint16_t> undrawn;
  bool drawn = DrawMetafile(metafile, area.right, area.bottom, canvas, undrawn, error);
  DeleteMetaFile(metafile);
  if (!drawn) {
    Warn(input, error);
    return kExitFailed;
  }
  if (area.left > 0 || area.top > 0) {  // the canvas began at 0, 0: keep only the picture's own area
    RgbPicture cropped;
    cropped.width = area.right - area.left;
    cropped.height = area.bottom - area.top;
    for (int y = area.top; y < area.bottom; ++y) {
      auto row = canvas.rgb.begin() + long((size_t(y) * size_t(canvas.width) + size_t(area.left)) * 3);
      cropped.rgb.insert(cropped.rgb.end(), row, row + long(cropped.width) * 3);
    }
    canvas = std::move(cropped);
  }
  if (canvas.width <= 0 || canvas.height <= 0) {
    Warn(input, "the picture is empty");
    return kExitFailed;
  }
  double scaledPixels = double(canvas.width) * options.scale * double(canvas.height) * options.scale;
  if (scaledPixels > double(kMaxDrawnPixels)) {
    Warn(input, "at --scale " + std::to_string(options.scale) + " the picture would have more than " +
                    std::to_string(kMaxDrawnPixels) + " pixels");
    return kExitFailed;
  }
  RgbPicture scaled = ScalePicture(canvas, options.scale);
  std::vector<uint8_t> png = EncodePng(scaled, error);
  if (png.empty()) {
    Warn(input, error);
    return kExitFailed;
  }
  if (options.output == "-") {
    if (!WriteStandardOutput(png, error)) {
      Warn(input, "cannot write the standard output: " + error);
      return kExitFailed;
    }
  } else if (IsSameFile(input, options.output)) {
    Warn(input, "cannot write " + ShownPath(options.output) + ": it is the input file");
    return kExitFailed;
  } else if (!WriteFileAtomically(options.output, png, options.force, error)) {
    Warn(input, "cannot write " + ShownPath(options.output) + ": " + error);
    return kExitFailed;
  }
  std::string warning = UndrawnWarning(undrawn);
  if (!warning.empty()) {
    Warn(input, warning);
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace mora::tool
