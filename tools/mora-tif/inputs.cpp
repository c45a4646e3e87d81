#include "tools/mora-tif/inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace mora::tool {
namespace {

const char* KindOfFile(mode_t mode) {
  if (S_ISDIR(mode)) return "it is a folder";
  if (S_ISFIFO(mode)) return "it is a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device";
  if (S_ISSOCK(mode)) return "it is a socket";
  return "it is not a regular file";
}

}  // namespace

std::string ShownPath(const std::string& path) {
  std::string shown;
  shown.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\':
        shown += "\\\\";
        break;
      case '\n':
        shown += "\\n";
        break;
      case '\r':
        shown += "\\r";
        break;
      case '\t':
        shown += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
          shown += escaped;
        } else {
          shown += ch;
        }
    }
  }
  return shown;
}

bool CheckInput(const std::string& path, std::string& why) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    why = std::string("cannot be opened: ") + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    why = std::string("cannot be opened: ") + KindOfFile(info.st_mode);
    return false;
  }
  // O_NONBLOCK: should the name have become a FIFO since the stat, the open still returns
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = std::string("cannot be opened: ") + std::strerror(errno);
    return false;
  }
  close(fd);
  return true;
}

}  // namespace mora::tool
