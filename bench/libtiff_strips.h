// libtiff's side of the strip benchmarks: every strip of a file read with TIFFReadEncodedStrip, timed.
#pragma once

#include <tiffio.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/timing.h"

namespace mora::bench {

// Opens path, reads every strip into out (which holds the largest) and closes it; the time from the open to the
// last strip is appended to seconds. False when libtiff cannot open the file or read a strip.
inline bool TimeLibtiffStrips(const std::string& path, std::vector<uint8_t>& out, std::vector<double>& seconds) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return false;
  auto start = std::chrono::steady_clock::now();
  bool ok = true;
  for (uint32_t s = 0; s < TIFFNumberOfStrips(tif) && ok; ++s) {
    ok = TIFFReadEncodedStrip(tif, s, out.data(), static_cast<tmsize_t>(out.size())) >= 0;
  }
  seconds.push_back(Seconds(start));
  TIFFClose(tif);
  return ok;
}

}  // namespace mora::bench
