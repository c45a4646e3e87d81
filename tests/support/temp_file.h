// A file of given bytes under the test's temporary folder, removed when the TempFile goes out of scope.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mora::test {

struct TempFile {
  // Writes bytes to a new file with a unique name; a test that cannot make one fails there.
  explicit TempFile(const std::vector<uint8_t>& bytes);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const char* c_str() const { return path.c_str(); }

  std::string path;
};

}  // namespace mora::test
