// Pointer probes: IsBadReadPtr, IsBadWritePtr and IsBadStringPtrA.
//
// They ask the kernel, and never touch the memory themselves, so a bad range cannot fault. Each page is asked
// about once, through a word of it:
// - readable: the kernel copies a byte from it (process_vm_readv on this very process), or, where that call is
//   forbidden, compares the word with a futex wait that times out at once; either fails with EFAULT where a
//   read would fault.
// - writable: the kernel adds 0 to the word atomically (a futex wake operation that wakes no one), which fails
//   with EFAULT where a write would fault, and changes no value, so no other thread's store is lost. A page of
//   a private mapping is then the process's own copy, as a write of any kind would make it.
// Only where the kernel refuses those calls are the mappings' permissions read from /proc/self/maps. None of
// it needs /proc, a descriptor or memory, so the probes work in a sandbox without /proc and at the descriptor
// limit.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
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

// The kernel's answer for one address (the PROCMAP_QUERY request on /proc/self/maps, Linux 6.11 on): the
// mapping that covers it and its permissions, without the text of every mapping before it.
struct MappingQuery {
  uint64_t size;
  uint64_t queryFlags;
  uint64_t queryAddress;
  uint64_t start;
  uint64_t end;
  uint64_t flags;
  uint64_t pageSize;
  uint64_t offset;
  uint64_t inode;
  uint32_t deviceMajor;
  uint32_t deviceMinor;
  uint32_t nameSize;
  uint32_t buildIdSize;
  uint64_t nameAddress;
  uint64_t buildIdAddress;
};
static_assert(sizeof(MappingQuery) == 104);
constexpr unsigned long kMappingQueryRequest = _IOWR('f', 17, MappingQuery);
constexpr uint64_t kMappingReadable = 1;
constexpr uint64_t kMappingWritable = 2;

enum class QueryResult { Covered, NotCovered, Unavailable };

std::atomic<bool> g_mappingQueries{true};
std::atomic<bool> g_copyProbes{true};

// Asks mapping by mapping whether [first, end) is covered with the permissions; Unavailable where the kernel
// does not know the request.
QueryResult QueryMappings(int fd, uintptr_t first, uintptr_t end, bool needWrite) {
  if (!g_mappingQueries.load(std::memory_order_relaxed)) return QueryResult::Unavailable;
  for (uintptr_t at = first; at < end;) {
    MappingQuery query{};
    query.size = sizeof query;
    query.queryAddress = at;  // no flags: the mapping that covers this address, or none
    int result;
    do {
      result = ::ioctl(fd, kMappingQueryRequest, &query);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
      if (errno == ENOENT) return QueryResult::NotCovered;
      return at == first ? QueryResult::Unavailable : QueryResult::NotCovered;
    }
    if (query.start > at || query.end <= at) return QueryResult::NotCovered;
    if ((query.flags & kMappingReadable) == 0 || (needWrite && (query.flags & kMappingWritable) == 0)) {
      return QueryResult::NotCovered;
    }
    at = query.end;  // 0 past the top of the address space, where the range cannot reach
    if (at == 0) break;
  }
  return QueryResult::Covered;
}

// Whether every byte of [first, end) lies in mappings with read (and write) permission.
bool MappedWith(uintptr_t first, uintptr_t end, bool needWrite) {
  int fd;
  do {
    fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;

  switch (QueryMappings(fd, first, end, needWrite)) {
    case QueryResult::Covered:
      ::close(fd);
      return true;
    case QueryResult::NotCovered:
      ::close(fd);
      return false;
    case QueryResult::Unavailable:
      break;  // older kernels: read the mappings' lines
  }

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

enum class WordProbe { Allowed, Faults, Unavailable };

// The aligned word of the page that holds at: a futex word must be aligned, and the page's permission is the
// same for every byte of it.
uint32_t* WordOfPage(uintptr_t at) {
  return reinterpret_cast<uint32_t*>(at & ~uintptr_t{3});
}

std::atomic<bool> g_futexProbes{true};

WordProbe FutexProbe(long result) {
  if (result >= 0) return WordProbe::Allowed;
  if (errno == EFAULT) return WordProbe::Faults;
  if (errno == EAGAIN || errno == ETIMEDOUT || errno == EINTR) return WordProbe::Allowed;  // the word was read
  return WordProbe::Unavailable;
}

// Whether the word can be read: a wait for a value, with no time to wait, reads it first.
WordProbe ProbeWordRead(uint32_t* word) {
  if (!g_futexProbes.load(std::memory_order_relaxed)) return WordProbe::Unavailable;
  const timespec noTime{0, 0};
  long result = ::syscall(SYS_futex, word, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 0u, &noTime, nullptr, 0u);
  return FutexProbe(result);
}

// Whether the word can be written: a wake of no waiters whose operation adds 0 to it, atomically.
WordProbe ProbeWordWrite(uint32_t* word) {
  if (!g_futexProbes.load(std::memory_order_relaxed)) return WordProbe::Unavailable;
  static uint32_t s_nobodyWaits = 0;  // the futex that the operation wakes: no one ever waits on it
  constexpr uint32_t kAddZero = (uint32_t{FUTEX_OP_ADD} << 28) | (uint32_t{FUTEX_OP_CMP_EQ} << 24);
  const unsigned long secondWakes = 0;  // passed where a timeout goes in other operations
  long result =
      ::syscall(SYS_futex, &s_nobodyWaits, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 0u, secondWakes, word, kAddZero);
  return FutexProbe(result);
}

// Whether every page of [first, end) allows writing; Unavailable when the kernel refuses the probe.
WordProbe WritablePages(uintptr_t first, uintptr_t end) {
  uintptr_t page = PageSize();
  for (uintptr_t at = first; at < end;) {
    WordProbe probe = ProbeWordWrite(WordOfPage(at));
    if (probe != WordProbe::Allowed) return probe;
    uintptr_t nextPage = (at & ~(page - 1)) + page;
    if (nextPage < at) break;  // the last page of the address space
    at = nextPage;
  }
  return WordProbe::Allowed;
}

enum class CopyResult { Copied, Unreadable, Unavailable };

// Has the kernel copy [from, from + bytes) into the buffer; Unavailable when this system forbids the call.
CopyResult CopyOut(uintptr_t from, size_t bytes, void* into, size_t& copied) {
  if (!g_copyProbes.load(std::memory_order_relaxed)) return CopyResult::Unavailable;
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
        switch (ProbeWordRead(WordOfPage(at))) {
          case WordProbe::Allowed:
            break;
          case WordProbe::Faults:
            return false;
          case WordProbe::Unavailable:
            return MappedWith(at, end, false);
        }
        break;
    }
    uintptr_t nextPage = (at & ~(page - 1)) + page;
    if (nextPage < at) break;  // the last page of the address space
    at = nextPage;
  }
  return true;
}

}  // namespace

void UseMappingQueries(bool enabled) {
  g_mappingQueries.store(enabled, std::memory_order_relaxed);
}

void UseProbeCalls(bool copies, bool futexes) {
  g_copyProbes.store(copies, std::memory_order_relaxed);
  g_futexProbes.store(futexes, std::memory_order_relaxed);
}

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
  // The pages must allow writing, and be there to write to (a file mapping past the end of its file is not).
  switch (WritablePages(first, end)) {
    case WordProbe::Allowed:
      return Readable(first, end) ? FALSE : TRUE;
    case WordProbe::Faults:
      return TRUE;
    case WordProbe::Unavailable:
      break;
  }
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
      // Without the copy, the bytes are read in place once their page is known to be readable: a piece lies
      // in one page.
      WordProbe probe = ProbeWordRead(WordOfPage(at));
      if (probe == WordProbe::Faults) return TRUE;
      if (probe == WordProbe::Unavailable && !MappedWith(at, pieceEnd, false)) return TRUE;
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
