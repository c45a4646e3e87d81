// What the benchmarks share: the time since a start, and the median of a pass's figures.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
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

// The arguments of a benchmark run as NAME [--passes N] FILE...: the files in order; passes is set when given
// (at least 1) and left as it is otherwise.
inline std::vector<std::string> FilesAndPasses(int argc, char** argv, int& passes) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--passes") == 0 && i + 1 < argc) {
      passes = std::max(1, std::atoi(argv[++i]));
      continue;
    }
    files.emplace_back(argv[i]);
  }
  return files;
}

}  // namespace mora::bench
