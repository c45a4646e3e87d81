// ppm-compare: compares two binary PPM pictures (P6, 8 bits a sample) pixel by pixel.
//
//   ppm-compare A.ppm B.ppm [--agree FRACTION]
//
// Without --agree every pixel must be equal; with it, at least FRACTION of the pixels. Prints one line: the
// size and, when pixels differ, how many, where the first one is, and the colour pairs that differ most often,
// so that a systematic difference (one colour drawn as another) shows at a glance. An empty file is a picture
// with no area: two of them agree. Exit: 0 agree, 1 differ, 2 a file cannot be read.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

constexpr int kAgree = 0;
constexpr int kDiffer = 1;
constexpr int kUnreadable = 2;
constexpr size_t kPairsShown = 3;  // enough to name a systematic difference without flooding the log

struct Picture {
  bool empty = true;
  unsigned width = 0;
  unsigned height = 0;
  std::vector<uint8_t> rgb;
};

// Reads one header number after whitespace and comments.
bool ReadNumber(const std::vector<uint8_t>& bytes, size_t& at, unsigned& value) {
  while (at < bytes.size()) {
    if (bytes[at] == '#') {
      while (at < bytes.size() && bytes[at] != '\n') ++at;
    } else if (bytes[at] == ' ' || bytes[at] == '\t' || bytes[at] == '\n' || bytes[at] == '\r') {
      ++at;
    } else {
      break;
    }
  }
  size_t start = at;
  uint64_t number = 0;
  while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9' && number <= 0xFFFFFFFFu) {
    number = number * 10 + (bytes[at++] - '0');
  }
  if (at == start || number > 0xFFFFFFFFu) return false;
  value = static_cast<unsigned>(number);
  return true;
}

bool ReadPicture(const char* path, Picture& picture, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = std::string("cannot open ") + path;
    return false;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return true;
  size_t at = 2;
  unsigned maxValue = 0;
  if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != '6' || !ReadNumber(bytes, at, picture.width) ||
      !ReadNumber(bytes, at, picture.height) || !ReadNumber(bytes, at, maxValue) || maxValue != 255 ||
      at >= bytes.size()) {
    error = std::string(path) + " is not a binary PPM with 8-bit samples";
    return false;
  }
  ++at;  // the single whitespace byte before the samples
  uint64_t samples = uint64_t{picture.width} * picture.height * 3;
  if (samples != bytes.size() - at) {
    error = std::string(path) + " holds " + std::to_string(bytes.size() - at) + " sample bytes, not " +
            std::to_string(samples);
    return false;
  }
  picture.rgb.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
  picture.empty = false;
  return true;
}

uint32_t Colour(const uint8_t* pixel) {
  return uint32_t{pixel[0]} << 16 | uint32_t{pixel[1]} << 8 | pixel[2];
}

}  // namespace

int main(int argc, char** argv) {
  double agree = 1.0;
  if (argc == 5 && std::strcmp(argv[3], "--agree") == 0) {
    agree = std::strtod(argv[4], nullptr);
  } else if (argc != 3) {
    std::fprintf(stderr, "usage: ppm-compare A.ppm B.ppm [--agree FRACTION]\n");
    return kUnreadable;
  }
  Picture a, b;
  std::string error;
  if (!ReadPicture(argv[1], a, error) || !ReadPicture(argv[2], b, error)) {
    std::printf("unreadable: %s\n", error.c_str());
    return kUnreadable;
  }
  if (a.empty || b.empty) {
    std::printf(a.empty == b.empty ? "both empty\n" : "only one picture is empty\n");
    return a.empty == b.empty ? kAgree : kDiffer;
  }
  if (a.width != b.width || a.height != b.height) {
    std::printf("sizes differ: %ux%u vs %ux%u\n", a.width, a.height, b.width, b.height);
    return kDiffer;
  }

  uint64_t pixels = uint64_t{a.width} * a.height;
  uint64_t differing = 0;
  uint64_t first = 0;
  std::unordered_map<uint64_t, uint64_t> pairs;  // (colour in A, colour in B) -> pixels
  for (uint64_t i = 0; i < pixels; ++i) {
    const uint8_t* pa = &a.rgb[3 * i];
    const uint8_t* pb = &b.rgb[3 * i];
    if (std::memcmp(pa, pb, 3) == 0) continue;
    if (differing++ == 0) first = i;
    ++pairs[uint64_t{Colour(pa)} << 24 | Colour(pb)];
  }
  double agreeing = pixels == 0 ? 1.0 : double(pixels - differing) / double(pixels);
  std::printf("%ux%u", a.width, a.height);
  if (differing == 0) {
    std::printf(", equal\n");
    return kAgree;
  }
  std::printf(", %llu of %llu pixels differ (%.4f%% agree), first at (%llu,%llu)",
              static_cast<unsigned long long>(differing), static_cast<unsigned long long>(pixels), 100.0 * agreeing,
              static_cast<unsigned long long>(first % a.width), static_cast<unsigned long long>(first / a.width));
  std::vector<std::pair<uint64_t, uint64_t>> ranked(pairs.begin(), pairs.end());
  std::sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) {
    return x.second != y.second ? x.second > y.second : x.first < y.first;
  });
  std::printf("; most often:");
  for (size_t i = 0; i < ranked.size() && i < kPairsShown; ++i) {
    std::printf(" %06llx->%06llx x%llu", static_cast<unsigned long long>(ranked[i].first >> 24),
                static_cast<unsigned long long>(ranked[i].first & 0xFFFFFF),
                static_cast<unsigned long long>(ranked[i].second));
  }
  std::printf("\n");
  return agreeing >= agree ? kAgree : kDiffer;
}
