// What the benchmarks share: the time since a start, and the median of a pass's figures.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace mora::bench {

constexpr double kBytesPerMegabyte = 1e6;

inline double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 != 0 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace mora::bench
