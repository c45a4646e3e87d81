// Pointer probes: IsBadReadPtr, IsBadWritePtr and IsBadStringPtrA.
//
// They ask the kernel, and never touch the memory themselves, so a bad range cannot fault. Readability is
// found by having the kernel copy from each page (process_vm_readv on this very process, which fails with
// EFAULT where a read would fault). Writability comes from the protection of the mappings in
// /proc/self/maps: writing a byte back to find out would race with other threads that write there.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/win32.h"

namespace mora::platform {
namespace {

// Bytes of one mappings line that are read: the address range and the permissions come first, and the
// path that may follow is not needed.
constexpr size_t kMapsLineBytes = 128;
constexpr size_t kMapsChunkBytes = 4096;
// A string is copied out in pieces of this size that never cross a 4 KiB boundary, so that no piece spans
// two pages on any page size.
constexpr uintptr_t kStringPieceBytes = 4096;

uintptr_t PageSize() {
  static const uintptr_t size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// The range [start, start + bytes) as [first, end), false when it wraps past the top of the address space.
bool RangeOf(const void* address, uintptr_t bytes, uintptr_t& first, uintptr_t& end) {
  first = reinterpret_cast<uintptr_t>(address);
  if (bytes > UINTPTR_MAX - first) return false;
  end = first + bytes;
  return true;
}

// Mappings whose permissions satisfy the probe, one line of /proc/self/maps at a time.
struct MapsCover {
  uintptr_t next;  // the first address not yet shown to be covered
  uintptr_t end;
  bool needWrite;
  bool broken;  // a gap, or a mapping without the permission, lies in the range
};

uintptr_t ParseHex(const char*& p) {
  uintptr_t value = 0;
  for (;; ++p) {
    char c = *p;
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return value;
    }
    value = value * 16 + digit;
  }
}

// One line: "start-end perms ...". Mappings come in address order.
void TakeMapsLine(MapsCover& cover, const char* line) {
  const char* p = line;
  uintptr_t start = ParseHex(p);
  if (*p++ != '-') return;
  uintptr_t stop = ParseHex(p);
  if (*p++ != ' ') return;
  bool readable = p[0] == 'r';
  bool writable = p[0] != '\0' && p[1] == 'w';
  if (cover.broken || cover.next >= cover.end || stop <= cover.next) return;
  if (start > cover.next || !readable || (cover.needWrite && !writable)) {
    cover.broken = true;
    return;
  }
  cover.next = stop;
}

// Whether every byte of [first, end) lies in mappings with read (and write) permission.
bool MappedWith(uintptr_t first, uintptr_t end, bool needWrite) {
  int fd;
  do {
    fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;

  MapsCover cover{first, end, needWrite, false};
  char chunk[kMapsChunkBytes];
  char line[kMapsLineBytes + 1];
  size_t lineLength = 0;
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (chunk[i] == '\n') {
        line[lineLength] = '\0';
        TakeMapsLine(cover, line);
        lineLength = 0;
      } else if (lineLength < kMapsLineBytes) {
        line[lineLength++] = chunk[i];
      }
    }
    if (cover.broken || cover.next >= cover.end) break;
  }
  ::close(fd);
  return !cover.broken && cover.next >= cover.end;
}

enum class CopyResult { Copied, Unreadable, Unavailable };

// Has the kernel copy [from, from + bytes) into the buffer; Unavailable when this system forbids the call.
CopyResult CopyOut(uintptr_t from, size_t bytes, void* into, size_t& copied) {
  iovec local{into, bytes};
  iovec remote{reinterpret_cast<void*>(from), bytes};
  for (;;) {
    ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    if (got >= 0) {
      copied = static_cast<size_t>(got);
      return copied == bytes ? CopyResult::Copied : CopyResult::Unreadable;
    }
    if (errno == EINTR) continue;
    copied = 0;
    return errno == EFAULT ? CopyResult::Unreadable : CopyResult::Unavailable;
  }
}

// Whether every byte of [first, end) can be read; one byte of each page tells for the whole page.
bool Readable(uintptr_t first, uintptr_t end) {
  uintptr_t page = PageSize();
  for (uintptr_t at = first; at < end;) {
    char scratch;
    size_t copied;
    switch (CopyOut(at, 1, &scratch, copied)) {
      case CopyResult::Copied:
        break;
      case CopyResult::Unreadable:
        return false;
      case CopyResult::Unavailable:
        return MappedWith(at, end, false);
    }
    uintptr_t nextPage = (at & ~(page - 1)) + page;
    if (nextPage < at) break;  // the last page of the address space
    at = nextPage;
  }
  return true;
}

}  // namespace
}  // namespace mora::platform

using namespace mora::platform;

BOOL WINAPI IsBadReadPtr(const void* address, UINT_PTR bytes) {
  if (bytes == 0) return FALSE;
  uintptr_t first, end;
  if (address == nullptr || !RangeOf(address, bytes, first, end)) return TRUE;
  return Readable(first, end) ? FALSE : TRUE;
}

BOOL WINAPI IsBadWritePtr(LPVOID address, UINT_PTR bytes) {
  if (bytes == 0) return FALSE;
  uintptr_t first, end;
  if (address == nullptr || !RangeOf(address, bytes, first, end)) return TRUE;
  // The mapping must allow writing, and its pages must be there to write to (a file mapping past the end of
  // its file is not).
  return MappedWith(first, end, true) && Readable(first, end) ? FALSE : TRUE;
}

BOOL WINAPI IsBadStringPtrA(LPCSTR string, UINT_PTR maxChars) {
  if (string == nullptr) return TRUE;
  if (maxChars == 0) return FALSE;
  uintptr_t at = reinterpret_cast<uintptr_t>(string);
  // The end of the bytes that may be looked at; a limit past the top of the address space stops there.
  uintptr_t limit = maxChars > UINTPTR_MAX - at ? UINTPTR_MAX : at + maxChars;
  char copy[kStringPieceBytes];
  while (at < limit) {
    uintptr_t pieceEnd = (at & ~(kStringPieceBytes - 1)) + kStringPieceBytes;
    if (pieceEnd < at || pieceEnd > limit) pieceEnd = limit;
    size_t bytes = pieceEnd - at;
    size_t copied;
    CopyResult result = CopyOut(at, bytes, copy, copied);
    if (result == CopyResult::Unavailable) {
      // Without the copy, the bytes are read in place once they are known to be mapped readable.
      if (!MappedWith(at, pieceEnd, false)) return TRUE;
      if (std::memchr(reinterpret_cast<const void*>(at), '\0', bytes) != nullptr) return FALSE;
    } else {
      // A terminator among the bytes that could be copied ends the string before any unreadable byte.
      if (std::memchr(copy, '\0', copied) != nullptr) return FALSE;
      if (result == CopyResult::Unreadable) return TRUE;
    }
    at = pieceEnd;
  }
  return FALSE;
}
