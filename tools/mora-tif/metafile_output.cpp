#include "tools/mora-tif/metafile_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/portable/hooks.h"
#include "tools/mora-tif/interrupt.h"

namespace mora::tool {
namespace {

uint16_t WordAt(const std::vector<uint8_t>& bytes, size_t offset) {
  return wmf::WordAt(&bytes[offset]);
}

int16_t SignedWordAt(const std::vector<uint8_t>& bytes, size_t offset) {
  return static_cast<int16_t>(WordAt(bytes, offset));
}

uint32_t DwordAt(const std::vector<uint8_t>& bytes, size_t offset) {
  return wmf::DwordAt(&bytes[offset]);
}

void Include(RECT& box, bool& empty, long x, long y, long width, long height) {
  // a negative extent mirrors the bitmap; the area it covers is the same
  long left = std::min(x, x + width), right = std::max(x, x + width);
  long top = std::min(y, y + height), bottom = std::max(y, y + height);
  if (left == right || top == bottom) return;
  if (empty) {
    box = RECT{LONG(left), LONG(top), LONG(right), LONG(bottom)};
    empty = false;
    return;
  }
  box.left = LONG(std::min<long>(box.left, left));
  box.top = LONG(std::min<long>(box.top, top));
  box.right = LONG(std::max<long>(box.right, right));
  box.bottom = LONG(std::max<long>(box.bottom, bottom));
}

mode_t CreationMode() {
  // umask can only be read by setting it; do that once, before any file is written
  static const mode_t mode = [] {
    mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

// Moves temporary to path only when path does not exist, atomically where the file system allows it.
int RenameWithoutReplacing(const char* temporary, const char* path) {
  if (renameat2(AT_FDCWD, temporary, AT_FDCWD, path, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
  // no RENAME_NOREPLACE here: a hard link fails just as atomically when path exists
  if (link(temporary, path) == 0) {
    unlink(temporary);
    return 0;
  }
  if (errno == EEXIST) return -1;
  // neither: the best left is a check just before the rename
  struct stat existing;
  if (lstat(path, &existing) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(temporary, path);
}

}  // namespace

std::string RecordName(uint16_t function) {
  struct Name {
    uint16_t function;
    const char* name;
  };
  static constexpr Name kNames[] = {
      {0x0000, "META_EOF"},
      {0x0035, "META_REALIZEPALETTE"},
      {0x00F7, "META_CREATEPALETTE"},
      {0x0107, "META_SETSTRETCHBLTMODE"},
      {0x01F0, "META_DELETEOBJECT"},
      {0x020B, "META_SETWINDOWORG"},
      {0x020C, "META_SETWINDOWEXT"},
      {0x0234, "META_SELECTPALETTE"},
      {0x0922, "META_BITBLT"},
      {0x0940, "META_DIBBITBLT"},
      {0x0B23, "META_STRETCHBLT"},
      {0x0B41, "META_DIBSTRETCHBLT"},
      {0x0D33, "META_SETDIBTODEV"},
      {0x0F43, "META_STRETCHDIB"},
      {0x012D, "META_SELECTOBJECT"},
      {0x0103, "META_SETMAPMODE"},
      {0x020D, "META_SETVIEWPORTORG"},
      {0x020E, "META_SETVIEWPORTEXT"},
  };
  for (const Name& n : kNames) {
    if (n.function == function) return n.name;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%04x", function);
  return hex;
}

std::vector<uint8_t> MetafileBytes(HMETAFILE metafile) {
  UINT size = GetMetaFileBitsEx(metafile, 0, nullptr);
  std::vector<uint8_t> bytes(size);
  if (size != 0) GetMetaFileBitsEx(metafile, size, bytes.data());
  return bytes;
}

std::span<const uint8_t> MetafileView(HMETAFILE metafile) {
  UINT size = 0;
  const BYTE* bytes = MoraMetaFileBits(metafile, &size);
  if (bytes == nullptr) return {};
  return {bytes, size};
}

bool SplitMetafileFile(const std::vector<uint8_t>& bytes, MetafileFile& file, std::string& error) {
  file = MetafileFile{};
  size_t start = 0;
  if (bytes.size() >= 4 && DwordAt(bytes, 0) == kPlaceableKey) {
    if (bytes.size() < kPlaceableHeaderBytes) {
      error = "the placeable header is cut short";
      return false;
    }
    file.placeable = true;
    file.bounds =
        RECT{SignedWordAt(bytes, 6), SignedWordAt(bytes, 8), SignedWordAt(bytes, 10), SignedWordAt(bytes, 12)};
    file.inch = WordAt(bytes, 14);
    file.checksumOk = wmf::PlaceableChecksum(bytes.data()) == WordAt(bytes, 20);
    start = kPlaceableHeaderBytes;
  }
  if (bytes.size() - start < kMetafileHeaderBytes) {
    error = "the metafile header is cut short";
    return false;
  }
  uint16_t type = WordAt(bytes, start), headerWords = WordAt(bytes, start + 2);
  if ((type != 1 && type != 2) || headerWords != kMetafileHeaderBytes / 2) {
    error = "no metafile header (neither a placeable nor a standard metafile)";
    return false;
  }
  file.wmf.assign(bytes.begin() + long(start), bytes.end());
  return true;
}

RecordExtent MeasureRecords(const std::vector<uint8_t>& wmf) {
  RecordExtent extent;
  bool empty = true;
  wmf::ForEachRecord(wmf, [&](uint16_t function, size_t p, uint32_t words) {
    auto arg = [&](uint32_t i) { return long(SignedWordAt(wmf, p + 2 * i)); };
    switch (function) {
      case MetaSetWindowOrg:
        if (words >= 2) extent.windowOrigin = POINT{LONG(arg(1)), LONG(arg(0))};  // y comes first
        break;
      case MetaSetWindowExt:
        if (words >= 2) {
          extent.windowExtent = SIZE{LONG(arg(1)), LONG(arg(0))};
          extent.hasWindowExtent = true;
        }
        break;
      case MetaStretchDib:  // rop (2 words), usage, source h, w, y, x, destination h, w, y, x, DIB
        if (words >= 11) Include(extent.drawn, empty, arg(10), arg(9), arg(8), arg(7));
        break;
      case MetaDibStretchBlt:  // rop (2 words), source h, w, y, x, destination h, w, y, x, DIB
        if (words >= 10) Include(extent.drawn, empty, arg(9), arg(8), arg(7), arg(6));
        break;
      case MetaDibBitBlt:  // rop (2 words), source y, x, height, width, destination y, x, DIB
        if (words >= 8) Include(extent.drawn, empty, arg(7), arg(6), arg(5), arg(4));
        break;
      default:
        break;
    }
  });
  return extent;
}

std::vector<uint8_t> PpmBytes(int width, int height, const std::vector<uint8_t>& rgb) {
  std::string head = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  std::vector<uint8_t> ppm(head.begin(), head.end());
  ppm.insert(ppm.end(), rgb.begin(), rgb.end());
  return ppm;
}

bool WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes, bool replaceExisting,
                         std::string& error) {
  return WriteFileAtomically(path, {std::span<const uint8_t>(bytes)}, replaceExisting, error);
}

bool WriteFileAtomically(const std::string& path, std::initializer_list<std::span<const uint8_t>> parts,
                         bool replaceExisting, std::string& error) {
  std::string temporary = path + kPartialSuffix + "XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  mode_t mode = CreationMode();
  int fd = mkstemp(name.data());
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  // a signal that ends the tool removes the file; the lock, held until the file is closed, tells a later run
  // that finds it whether its writer is still at work (a writer killed outright leaves it unlocked)
  TemporaryFileRegistration registered(name.data());
  flock(fd, LOCK_EX | LOCK_NB);
  auto fail = [&](int code) {
    error = std::strerror(code);
    if (fd >= 0) close(fd);
    unlink(name.data());
    return false;
  };
  for (std::span<const uint8_t> part : parts) {
    size_t done = 0;
    while (done < part.size()) {
      ssize_t n = write(fd, part.data() + done, part.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      done += size_t(n);
    }
  }
  // the data reach the disk before the name does, so that no crash leaves a short file under path
  if (fchmod(fd, mode) != 0 || fsync(fd) != 0) return fail(errno);
  int closed = close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  int renamed =
      replaceExisting ? rename(name.data(), path.c_str()) : RenameWithoutReplacing(name.data(), path.c_str());
  if (renamed != 0) {
    if (errno == EEXIST) {
      unlink(name.data());
      error = "it exists (--force replaces it)";
      return false;
    }
    return fail(errno);
  }
  return true;
}

bool ReadWholeFile(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>& bytes, std::string& error) {
  // O_NONBLOCK: a FIFO must not hold the open; it is refused below as not a regular file
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    error = std::strerror(errno);
    close(fd);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    error = S_ISDIR(info.st_mode) ? "it is a folder" : "it is not a regular file";
    close(fd);
    return false;
  }
  if (uint64_t(info.st_size) > maxBytes) {
    error = "it is larger than " + std::to_string(maxBytes) + " bytes";
    close(fd);
    return false;
  }
  bytes.resize(size_t(info.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? std::strerror(errno) : "it became shorter while being read";
      close(fd);
      return false;
    }
    done += size_t(n);
  }
  close(fd);
  return true;
}

std::vector<std::string> RemoveAbandonedTemporaryFiles(const std::string& folder,
                                                       const std::set<std::string>& names) {
  std::vector<std::string> removed;
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return removed;
  const size_t suffix = std::strlen(kPartialSuffix) + 6;  // mkstemp's six characters
  std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  while (const dirent* entry = readdir(dir)) {
    std::string file = entry->d_name;
    if (file.size() <= suffix || file.compare(file.size() - suffix, suffix - 6, kPartialSuffix) != 0) continue;
    if (names.count(file.substr(0, file.size() - suffix)) == 0) continue;
    std::string path = prefix + file;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info;
    // unlocked: no writer holds it any more; a writer at work in another run keeps its file
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        unlink(path.c_str()) == 0) {
      removed.push_back(path);
    }
    close(fd);
  }
  closedir(dir);
  return removed;
}

bool ReadStandardInput(uint64_t maxBytes, std::vector<uint8_t>& bytes, std::string& error) {
  bytes.clear();
  uint8_t buffer[1 << 16];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno == EBADF ? "standard input is closed" : std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    if (bytes.size() + size_t(n) > maxBytes) {
      error = "it is larger than " + std::to_string(maxBytes) + " bytes";
      return false;
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
}

bool WriteStandardOutput(std::span<const uint8_t> bytes, std::string& error) {
  std::fflush(stdout);  // whatever stdio holds goes first
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno == EBADF ? "it is closed" : std::strerror(errno);
      return false;
    }
    done += size_t(n);
  }
  return true;
}

bool IsSameFile(const std::string& a, const std::string& b) {
  struct stat first, second;
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

bool PathExists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

}  // namespace mora::tool
