// The progress line a batch shows on a terminal.
#pragma once

#include <cstdint>
#include <string>

namespace mora::tool {

struct Progress {
  uint64_t filesDone = 0;
  uint64_t filesTotal = 0;
  uint64_t bytesDone = 0;  // input bytes of the files done
  uint64_t bytesTotal = 0;
  double seconds = 0;  // since the batch started
};

// One line of width columns (the counts alone when the bar does not fit), the same width whatever the state:
// a bar, files done of all, bytes, rate and time left.
std::string FormatProgress(const Progress& progress, int width);

// "1.5 MB", "732 kB", "12 B".
std::string FormatBytes(uint64_t bytes);

// "0:07", "1:02:03".
std::string FormatDuration(double seconds);

}  // namespace mora::tool
