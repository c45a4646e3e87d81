// Files: CreateFileA, SetFilePointer, ReadFile, WriteFile and CloseHandle over POSIX descriptors.
//
// A handle is the address of a FileObject that lives in a registry of open files. Every call looks its handle
// up there first, so a stale or made-up handle fails instead of being taken for a file, and a handle closed
// while another thread is still reading through it stays alive until that read ends. The registry is split
// into shards by address, each with its own lock, so that imports reading their own files on several threads
// do not wait on one another at every read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>

#include "platform/portable/internal.h"
#include "platform/win32.h"

namespace mora::platform {
namespace {

// Without a high part the file pointer is a signed 32-bit value, as Win32 keeps it: 2^31 is never reached.
constexpr long long kLargestShortPosition = 0x7FFFFFFFll;
// Permissions of a file that CREATE_ALWAYS makes, before the process's umask.
constexpr mode_t kCreatedFileMode = 0666;

struct FileObject {
  int fd;
  std::mutex lock;  // one operation at a time on one handle, as the file pointer is shared
  // The file pointer, kept here rather than in the descriptor: a seek is then no system call, and every read
  // or write names its position.
  long long position;
  bool unseekable;  // a pipe or the like, read and written where it stands
  unsigned users;   // calls in progress through this handle, under its shard's lock
  bool closed;      // CloseHandle has run; the last user releases the object
  FileObject* prev;
  FileObject* next;
};

// Each shard on its own cache line, so that threads in different shards do not share one.
struct alignas(64) RegistryShard {
  std::mutex lock;
  FileObject* files = nullptr;
};
constexpr size_t kRegistryShards = 64;  // the top 6 bits of a mixed address
constinit RegistryShard g_registry[kRegistryShards] = {};

RegistryShard& ShardOf(const void* handle) {
  // Every bit of the address counts: threads' allocations from their own arenas share their low bits, and
  // would otherwise all meet in one shard.
  const uint64_t mixed = uint64_t{reinterpret_cast<uintptr_t>(handle)} * 0x9E3779B97F4A7C15ull;
  return g_registry[mixed >> 58];
}

void Destroy(FileObject* file) {
  // POSIX leaves the descriptor closed even when close reports EINTR: never retry.
  ::close(file->fd);
  delete file;
  CountFile(-1);
}

// The file a handle names, kept alive until Release; null when the handle names no open file.
FileObject* Acquire(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  RegistryShard& shard = ShardOf(handle);
  std::lock_guard<std::mutex> guard(shard.lock);
  for (FileObject* file = shard.files; file != nullptr; file = file->next) {
    if (file == handle) {
      ++file->users;
      return file;
    }
  }
  return nullptr;
}

void Release(FileObject* file) {
  bool last;
  {
    std::lock_guard<std::mutex> guard(ShardOf(file).lock);
    last = --file->users == 0 && file->closed;
  }
  if (last) Destroy(file);
}

// Holds a file for the length of one call.
struct FileUse {
  FileObject* file;
  explicit FileUse(HANDLE handle) : file(Acquire(handle)) {}
  ~FileUse() {
    if (file != nullptr) Release(file);
  }
  FileUse(const FileUse&) = delete;
  FileUse& operator=(const FileUse&) = delete;
};

int OpenFlags(DWORD access, DWORD creation) {
  int flags = O_CLOEXEC;
  bool reads = (access & GENERIC_READ) != 0;
  bool writes = (access & GENERIC_WRITE) != 0;
  if (reads && writes) {
    flags |= O_RDWR;
  } else if (writes) {
    flags |= O_WRONLY;
  } else if (reads) {
    flags |= O_RDONLY;
  } else {
    return -1;  // a handle with neither access could do nothing here
  }
  switch (creation) {
    case OPEN_EXISTING:
      return flags;
    case CREATE_ALWAYS:
      return writes ? flags | O_CREAT | O_TRUNC : -1;
    default:
      return -1;
  }
}

// The system error code that Win32 gives for what open(2) reported.
DWORD ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL:
      return ERROR_INVALID_NAME;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// Each thread has its own, as on Windows.
thread_local DWORD t_lastError = ERROR_SUCCESS;

HANDLE FailOpen(DWORD error) {
  t_lastError = error;
  return INVALID_HANDLE_VALUE;
}

}  // namespace
}  // namespace mora::platform

using namespace mora::platform;

DWORD WINAPI GetLastError(void) {
  return t_lastError;
}

void WINAPI SetLastError(DWORD error) {
  t_lastError = error;
}

HANDLE WINAPI CreateFileA(LPCSTR fileName, DWORD access, DWORD /*shareMode*/, LPSECURITY_ATTRIBUTES /*security*/,
                          DWORD creation, DWORD /*flags*/, HANDLE /*templateFile*/) {
  // POSIX files are always shared with other readers, which is all FILE_SHARE_READ asks for.
  if (ShouldFail(FailPoint::CreateFile)) return FailOpen(ERROR_GEN_FAILURE);
  if (fileName == nullptr) return FailOpen(ERROR_INVALID_PARAMETER);
  int flags = OpenFlags(access, creation);
  if (flags < 0) return FailOpen(ERROR_INVALID_PARAMETER);

  // Opened without waiting: a FIFO would otherwise block open(2) until some writer came, for ever if none does.
  int fd;
  do {
    fd = ::open(fileName, flags | O_NONBLOCK, kCreatedFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FailOpen(ErrorFromErrno(errno));
  // Win32 opens no directory as a file; open(2) would for reading.
  struct stat status;
  if (::fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
    ::close(fd);
    return FailOpen(ERROR_ACCESS_DENIED);  // what Win32 answers for a folder
  }
  // Once open, reads and writes wait as usual: a FIFO without a writer reads as its end, and one cannot seek,
  // so the filter, which seeks to its header first, refuses it as a file it cannot read.
  int current = ::fcntl(fd, F_GETFL);
  if (current < 0 || ::fcntl(fd, F_SETFL, current & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return INVALID_HANDLE_VALUE;
  }

  FileObject* file =
      new (std::nothrow) FileObject{fd, {}, 0, ::lseek(fd, 0, SEEK_CUR) < 0, 0, false, nullptr, nullptr};
  if (file == nullptr) {
    ::close(fd);
    return FailOpen(ERROR_NOT_ENOUGH_MEMORY);
  }
  {
    RegistryShard& shard = ShardOf(file);
    std::lock_guard<std::mutex> guard(shard.lock);
    file->next = shard.files;
    if (shard.files != nullptr) shard.files->prev = file;
    shard.files = file;
  }
  CountFile(+1);
  return file;
}

BOOL WINAPI CloseHandle(HANDLE object) {
  if (object == nullptr || object == INVALID_HANDLE_VALUE) return FALSE;
  FileObject* file = nullptr;
  bool last = false;
  {
    RegistryShard& shard = ShardOf(object);
    std::lock_guard<std::mutex> guard(shard.lock);
    for (FileObject* candidate = shard.files; candidate != nullptr; candidate = candidate->next) {
      if (candidate == object) {
        file = candidate;
        break;
      }
    }
    if (file == nullptr) return FALSE;
    if (file->prev != nullptr) file->prev->next = file->next;
    if (file->next != nullptr) file->next->prev = file->prev;
    if (shard.files == file) shard.files = file->next;
    file->closed = true;
    last = file->users == 0;
  }
  if (last) Destroy(file);
  return TRUE;
}

DWORD WINAPI SetFilePointer(HANDLE handle, LONG distance, PLONG distanceHigh, DWORD method) {
  FileUse use(handle);
  if (use.file == nullptr) return INVALID_SET_FILE_POINTER;
  std::lock_guard<std::mutex> guard(use.file->lock);

  // The base is found without moving the pointer, so that a seek that fails leaves it where it was.
  long long base;
  struct stat status;
  switch (method) {
    case FILE_BEGIN:
      base = 0;
      break;
    case FILE_CURRENT:
      base = use.file->unseekable ? -1 : use.file->position;
      break;
    case FILE_END:
      base =
          !use.file->unseekable && ::fstat(use.file->fd, &status) == 0 ? static_cast<long long>(status.st_size) : -1;
      break;
    default:
      return INVALID_SET_FILE_POINTER;
  }
  if (base < 0) return INVALID_SET_FILE_POINTER;

  // With a high part the distance and the result are 64-bit; without one both are 32-bit and signed.
  long long move = distance;
  long long largest = kLargestShortPosition;
  if (distanceHigh != nullptr) {
    move = static_cast<long long>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                  static_cast<uint32_t>(distance));
    largest = INT64_MAX;
  }
  bool fits = move >= 0 ? base <= largest - move : base + move >= 0 && base + move <= largest;
  if (!fits) return INVALID_SET_FILE_POINTER;
  long long target = base + move;
  if (use.file->unseekable) return INVALID_SET_FILE_POINTER;
  use.file->position = target;
  if (distanceHigh != nullptr) *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(target) >> 32);
  return static_cast<DWORD>(target);
}

BOOL WINAPI ReadFile(HANDLE handle, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
  if (read != nullptr) *read = 0;
  if (overlapped != nullptr) return FALSE;  // no asynchronous or positioned reads here
  FileUse use(handle);
  if (use.file == nullptr || (buffer == nullptr && toRead != 0)) return FALSE;
  std::lock_guard<std::mutex> guard(use.file->lock);

  // read(2) may deliver less than asked before the end of the file (pipes, signals): only 0 means the end.
  auto* bytes = static_cast<char*>(buffer);
  DWORD delivered = 0;
  BOOL ok = TRUE;
  FileObject& file = *use.file;
  while (delivered < toRead) {
    ssize_t got = file.unseekable
                      ? ::read(file.fd, bytes + delivered, toRead - delivered)
                      : ::pread(file.fd, bytes + delivered, toRead - delivered, file.position + delivered);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ok = FALSE;
      break;
    }
    if (got == 0) break;
    delivered += static_cast<DWORD>(got);
  }
  if (!file.unseekable) file.position += delivered;
  if (read != nullptr) *read = delivered;
  return ok;
}

BOOL WINAPI WriteFile(HANDLE handle, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped) {
  if (written != nullptr) *written = 0;
  if (overlapped != nullptr) return FALSE;
  FileUse use(handle);
  if (use.file == nullptr || (buffer == nullptr && toWrite != 0)) return FALSE;
  std::lock_guard<std::mutex> guard(use.file->lock);

  const auto* bytes = static_cast<const char*>(buffer);
  DWORD done = 0;
  BOOL ok = TRUE;
  FileObject& file = *use.file;
  while (done < toWrite) {
    ssize_t put = file.unseekable ? ::write(file.fd, bytes + done, toWrite - done)
                                  : ::pwrite(file.fd, bytes + done, toWrite - done, file.position + done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      ok = FALSE;
      break;
    }
    done += static_cast<DWORD>(put);
  }
  if (!file.unseekable) file.position += done;
  if (written != nullptr) *written = done;
  return ok;
}
