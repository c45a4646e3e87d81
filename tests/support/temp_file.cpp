#include "tests/support/temp_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace mora::test {

TempFile::TempFile(const std::vector<uint8_t>& bytes) {
  std::string folder = testing::TempDir();
  if (folder.empty() || folder.back() != '/') folder += '/';
  std::vector<char> name(folder.begin(), folder.end());
  const char kPattern[] = "mora-XXXXXX.tif";
  name.insert(name.end(), kPattern, kPattern + sizeof kPattern);  // with its terminator
  // The suffix is kept: only the six X before it are replaced.
  const int fd = mkstemps(name.data(), 4);
  if (fd < 0) {
    ADD_FAILURE() << "cannot create a temporary file under " << folder << ": " << std::strerror(errno);
    return;
  }
  path = name.data();
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      ADD_FAILURE() << "cannot write " << path << ": " << std::strerror(errno);
      break;
    }
    done += static_cast<size_t>(put);
  }
  ::close(fd);
}

TempFile::~TempFile() {
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace mora::test
