// The memory of the recorder's byte streams: malloc blocks while they are small, then mappings that start and end
// on huge pages, grown in place or moved by remapping, and a pool of the mappings of deleted metafiles kept for
// the recordings that follow.
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/portable/gdi_internal.h"
#include "platform/portable/hooks.h"

namespace mora::platform::gdi {

namespace {

// The first block a recording takes: room for the header and the small records before the first band, so
// that they cost one allocation.
constexpr size_t kFirstBlockBytes = 4096;
// A stream of this many bytes or more is kept in a mapping: below it, malloc serves the small metafiles well.
constexpr size_t kMappedStreamBytes = size_t{4} << 20;
// The transparent huge page size of x86-64; mappings start and end on it so that every page of them can be huge.
constexpr size_t kHugePageBytes = size_t{2} << 20;

size_t RoundUpToHugePage(size_t bytes) {
  return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
}

// An empty range of capacity bytes (a multiple of the huge page) that starts on a huge-page boundary, or null.
uint8_t* ReserveAlignedRange(size_t capacity) {
  if (capacity > SIZE_MAX - kHugePageBytes) return nullptr;
  size_t span = capacity + kHugePageBytes;
  void* start = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) return nullptr;
  uintptr_t first = reinterpret_cast<uintptr_t>(start);
  uintptr_t aligned = (first + kHugePageBytes - 1) & ~uintptr_t(kHugePageBytes - 1);
  // trim the ends beyond the aligned range; munmap of a part of a fresh private mapping cannot fail
  if (aligned > first) munmap(start, aligned - first);
  size_t tail = span - (aligned - first) - capacity;
  if (tail != 0) munmap(reinterpret_cast<void*>(aligned + capacity), tail);
  uint8_t* range = reinterpret_cast<uint8_t*>(aligned);
  madvise(range, capacity, MADV_HUGEPAGE);  // only advice: without huge pages the range works all the same
  return range;
}

// Mappings of deleted metafiles, kept for the recordings that follow. Pages fresh from the kernel arrive cleared,
// which costs about as much as writing them once more; a kept mapping is written over without that. Every byte of
// a stream up to its size is written by the recorder, so nothing of an earlier metafile shows in a later one.
// Kept pages are marked free to the kernel (MADV_FREE): under memory pressure it takes them back instead of
// swapping them, and a page it took reads as 0 again when written.
// What is kept is bounded, so that a host gets the rest of a large import's memory back as soon as its metafile
// is deleted, and all of it when the library is unloaded.
constexpr size_t kMaxSpareMappings = 4;
constexpr size_t kSpareBytesLimit = size_t{64} << 20;  // in all; a mapping that does not fit is unmapped at once

struct SpareMappings {
  std::mutex lock;
  uint8_t* data[kMaxSpareMappings] = {};
  size_t capacity[kMaxSpareMappings] = {};
  size_t count = 0;
  size_t bytes = 0;
  bool closed = false;  // the library is being unloaded: nothing more is kept
};

// Constant-initialised and never destroyed, so that it outlives every stream, whatever order unloading runs in.
constinit SpareMappings g_spares;

SpareMappings& Spares() {
  return g_spares;
}

// Unmaps every kept mapping; with closing set, none is kept from then on.
void ReleaseSpares(bool closing) {
  SpareMappings& spares = Spares();
  uint8_t* released[kMaxSpareMappings];
  size_t releasedBytes[kMaxSpareMappings];
  size_t releasedCount = 0;
  {
    std::lock_guard<std::mutex> hold(spares.lock);
    if (closing) spares.closed = true;
    for (size_t i = 0; i < spares.count; ++i) {
      released[i] = spares.data[i];
      releasedBytes[i] = spares.capacity[i];
    }
    releasedCount = spares.count;
    spares.count = 0;
    spares.bytes = 0;
  }
  for (size_t i = 0; i < releasedCount; ++i) munmap(released[i], releasedBytes[i]);
}

// The library's unload (and the end of a program that links the layer in) gives the kept mappings back.
__attribute__((destructor)) void ReleaseSparesAtUnload() {
  ReleaseSpares(true);
}

void KeepOrUnmap(uint8_t* data, size_t capacity) {
  SpareMappings& spares = Spares();
  // Advised before the pool can hand it out (advice given later could drop what a new recording wrote) and
  // outside the lock, so that other threads' recordings do not wait on the call.
  madvise(data, capacity, MADV_FREE);
  {
    std::lock_guard<std::mutex> hold(spares.lock);
    if (!spares.closed && spares.count < kMaxSpareMappings && capacity <= kSpareBytesLimit - spares.bytes) {
      spares.data[spares.count] = data;
      spares.capacity[spares.count] = capacity;
      ++spares.count;
      spares.bytes += capacity;
      return;
    }
  }
  munmap(data, capacity);
}

// The largest kept mapping, taken out of the pool, when it has at least capacity bytes; null otherwise. A
// recording's final size is not known when it takes one, and the largest gives it the most room to grow in.
// When none is large enough every kept mapping is given back first, so that the process never holds kept memory
// beside a fresh mapping it had to make for want of a large enough one.
uint8_t* TakeSpare(size_t capacity, size_t& taken, bool releaseOnMiss = true) {
  SpareMappings& spares = Spares();
  {
    std::lock_guard<std::mutex> hold(spares.lock);
    size_t best = spares.count;
    for (size_t i = 0; i < spares.count; ++i) {
      if (spares.capacity[i] >= capacity && (best == spares.count || spares.capacity[i] > spares.capacity[best])) {
        best = i;
      }
    }
    if (best != spares.count) {
      uint8_t* data = spares.data[best];
      taken = spares.capacity[best];
      --spares.count;
      spares.data[best] = spares.data[spares.count];
      spares.capacity[best] = spares.capacity[spares.count];
      spares.bytes -= taken;
      return data;
    }
    if (!releaseOnMiss) return nullptr;
  }
  ReleaseSpares(false);
  return nullptr;
}

// Moves a stream out of its malloc block into a mapping of capacity bytes; the stream is below
// kMappedStreamBytes, so the copy is small and made once.
void MoveIntoMapping(ByteStream& stream, uint8_t* range, size_t capacity) {
  if (stream.size != 0) std::memcpy(range, stream.data, stream.size);
  std::free(stream.data);
  stream.data = range;
  stream.capacity = capacity;
  stream.mapped = true;
}

// Moves a stream still in its first malloc block into a kept mapping, when there is one of at least capacity
// bytes: a recording that will fill megabytes then grows without a copy at every step on its way there.
bool MoveIntoSpare(ByteStream& stream, size_t capacity) {
  size_t taken = 0;
  uint8_t* range = TakeSpare(capacity, taken, false);
  if (range == nullptr) return false;
  MoveIntoMapping(stream, range, taken);
  return true;
}

bool GrowMapping(ByteStream& stream, size_t capacity) {
  if (!stream.mapped) {
    size_t taken = 0;
    uint8_t* range = TakeSpare(capacity, taken);
    if (range != nullptr) {
      capacity = taken;
    } else {
      range = ReserveAlignedRange(capacity);
    }
    if (range == nullptr) return false;
    MoveIntoMapping(stream, range, capacity);
    return true;
  }
  // Extended where it lies when the addresses after it are free; otherwise its pages are moved, not copied,
  // onto a new aligned range, keeping their huge pages whole.
  if (mremap(stream.data, stream.capacity, capacity, 0) != MAP_FAILED) {
    stream.capacity = capacity;
    return true;
  }
  uint8_t* range = ReserveAlignedRange(capacity);
  if (range == nullptr) return false;
  void* moved = mremap(stream.data, stream.capacity, capacity, MREMAP_MAYMOVE | MREMAP_FIXED, range);
  if (moved == MAP_FAILED) {
    munmap(range, capacity);
    return false;
  }
  stream.data = static_cast<uint8_t*>(moved);
  stream.capacity = capacity;
  return true;
}

}  // namespace

ByteStream::~ByteStream() {
  if (mapped) {
    KeepOrUnmap(data, capacity);
  } else {
    std::free(data);
  }
}

bool ReserveMore(ByteStream& stream, size_t more) {
  if (more > SIZE_MAX - stream.size) return false;
  size_t needed = stream.size + more;
  if (needed <= stream.capacity) return true;
  // By half at least, so that a stream of n bytes is grown O(log n) times; never less than the first block.
  size_t grown = stream.capacity + stream.capacity / 2;
  if (grown < stream.capacity) grown = SIZE_MAX;
  size_t capacity = std::max({needed, grown, kFirstBlockBytes});
  if (!stream.mapped && stream.capacity != 0 && MoveIntoSpare(stream, capacity)) return true;
  if (capacity >= kMappedStreamBytes) {
    if (capacity > SIZE_MAX - kHugePageBytes) return false;
    return GrowMapping(stream, RoundUpToHugePage(capacity));
  }
  void* block = std::realloc(stream.data, capacity);
  if (block == nullptr) return false;
  stream.data = static_cast<uint8_t*>(block);
  stream.capacity = capacity;
  return true;
}

void ShrinkToSize(ByteStream& stream) {
  if (stream.capacity == stream.size || stream.size == 0) return;
  if (stream.mapped) {
    // The whole huge pages past the end are given to the kernel to take back when it wants them, not unmapped:
    // the mapping keeps its size for the recordings that reuse it once this metafile is deleted. The huge page
    // that holds the end is left whole (advising part of it would split it, at every close).
    size_t from = RoundUpToHugePage(stream.size);
    if (from < stream.capacity) madvise(stream.data + from, stream.capacity - from, MADV_FREE);
    return;
  }
  // shrinking a malloc block in place moves nothing
  void* block = std::realloc(stream.data, stream.size);
  if (block == nullptr) return;
  stream.data = static_cast<uint8_t*>(block);
  stream.capacity = stream.size;
}

}  // namespace mora::platform::gdi

size_t mora::platform::KeptMappingBytes() {
  gdi::SpareMappings& spares = gdi::Spares();
  std::lock_guard<std::mutex> hold(spares.lock);
  return spares.bytes;
}
