#include "tools/mora-tif/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace mora::tool {
namespace {

constexpr int kMinBarColumns = 10;           // below this the bar says nothing; it is left out
constexpr double kMinSecondsForRate = 0.25;  // a rate over less time jumps around too much to show
// Widths the fields are padded to, so that the line keeps one width from the first drawing to the last.
constexpr size_t kBytesColumns = 8;     // "999.9 MB"
constexpr size_t kRateColumns = 10;     // "999.9 MB/s"
constexpr size_t kDurationColumns = 7;  // "9:59:59"

std::string PaddedLeft(const std::string& text, size_t columns) {
  return text.size() >= columns ? text : std::string(columns - text.size(), ' ') + text;
}

}  // namespace

std::string FormatBytes(uint64_t bytes) {
  char text[32];
  if (bytes < 1000) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1000 * 1000) {
    std::snprintf(text, sizeof text, "%.0f kB", double(bytes) / 1e3);
  } else if (bytes < 1000ull * 1000 * 1000) {
    std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.2f GB", double(bytes) / 1e9);
  }
  return text;
}

std::string FormatDuration(double seconds) {
  long total = std::lround(std::max(0.0, seconds));
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

std::string FormatProgress(const Progress& progress, int width) {
  // every field has its width from the start: the rate and the time left are blank until they are known
  std::string total = std::to_string(progress.filesTotal);
  std::string counts = PaddedLeft(std::to_string(progress.filesDone), total.size()) + "/" + total + " files  " +
                       PaddedLeft(FormatBytes(progress.bytesDone), kBytesColumns) + "/" +
                       FormatBytes(progress.bytesTotal);
  std::string rateText, leftText;
  if (progress.seconds >= kMinSecondsForRate && progress.bytesDone > 0) {
    double rate = double(progress.bytesDone) / progress.seconds;
    rateText = FormatBytes(uint64_t(rate)) + "/s";
    if (progress.bytesTotal > progress.bytesDone) {
      leftText = FormatDuration(double(progress.bytesTotal - progress.bytesDone) / rate) + " left";
    }
  }
  counts += "  " + PaddedLeft(rateText, kRateColumns) + "  " + PaddedLeft(leftText, kDurationColumns + 5);
  // bytes measure the work better than files: one fax page can outweigh a hundred icons
  double fraction = progress.bytesTotal > 0   ? double(progress.bytesDone) / double(progress.bytesTotal)
                    : progress.filesTotal > 0 ? double(progress.filesDone) / double(progress.filesTotal)
                                              : 1.0;
  fraction = std::clamp(fraction, 0.0, 1.0);
  int barColumns = width - int(counts.size()) - 3;  // "[", "]" and a space
  std::string line;
  if (barColumns >= kMinBarColumns) {
    int filled = int(fraction * barColumns);
    line.reserve(size_t(width));
    line += '[';
    line.append(size_t(filled), '#');
    line.append(size_t(barColumns - filled), '.');
    line += "] ";
  }
  line += counts;
  if (width > 0 && int(line.size()) > width) line.resize(size_t(width));
  return line;
}

}  // namespace mora::tool
