// Private heaps: HeapCreate, HeapAlloc, HeapReAlloc, HeapFree and HeapDestroy, with their live counts.
//
// Every block is its own malloc block with a small header in front that names its heap and size and links it
// into the heap's list, so that HeapDestroy can free what is left and a block handed to the wrong heap, or
// freed twice, is caught. Nothing is pooled: under AddressSanitizer each block stays a real allocation whose
// overflows and stale uses are reported.
//
// A heap handle is the address of a PrivateHeap in a registry of live heaps. Each call finds its heap there
// and takes the heap's lock before letting go of the registry's, so HeapDestroy cannot free a heap under a
// call in progress, and a handle of a destroyed heap is refused rather than used.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/portable/internal.h"
#include "platform/win32.h"

namespace mora::platform {
namespace {

// Blocks are aligned for any type the filter stores, SSE vectors included.
constexpr size_t kBlockAlignment = 16;
// Marks a live block's header; anything else there is a block that is not ours or no longer live.
constexpr uint64_t kLiveBlockTag = 0x4B4C42504145484Dull;
constexpr uint64_t kFreedBlockTag = 0x44454552464B4C42ull;

struct PrivateHeap;

// The tag comes last: malloc keeps its own links in the first words of a freed block, so a tag there would be
// gone by the time a second free looks for it.
struct alignas(kBlockAlignment) BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
  PrivateHeap* heap;
  size_t size;
  uint64_t tag;
};
static_assert(sizeof(BlockHeader) % kBlockAlignment == 0, "the block after its header must stay aligned");
static_assert(alignof(std::max_align_t) >= kBlockAlignment, "malloc must return blocks aligned for any type");

// Larger requests fail with null: no process gets 1 TiB, and AddressSanitizer's allocator would end the
// process on a request above that, header included, instead of returning null.
constexpr size_t kLargestBlockBytes = (size_t{1} << 40) - sizeof(BlockHeader);

struct PrivateHeap {
  std::mutex lock;
  BlockHeader* blocks;  // the live blocks, newest first
  size_t liveBlocks;
  size_t liveBytes;
  size_t maximumBytes;  // 0: the heap grows as needed
  PrivateHeap* prevHeap;
  PrivateHeap* nextHeap;
};

constinit std::mutex g_heapRegistryLock;
constinit PrivateHeap* g_heapList = nullptr;

[[noreturn]] void HeapMisuse(const char* what, const void* block) {
  std::fprintf(stderr, "mora heap: %s (block %p)\n", what, block);
  std::abort();
}

PrivateHeap* FindHeapLocked(HANDLE handle) {
  for (PrivateHeap* heap = g_heapList; heap != nullptr; heap = heap->nextHeap) {
    if (heap == handle) return heap;
  }
  return nullptr;
}

// The heap a handle names, with its lock held; null when no live heap has that handle.
std::unique_lock<std::mutex> LockHeap(HANDLE handle, PrivateHeap*& heap) {
  std::lock_guard<std::mutex> registry(g_heapRegistryLock);
  heap = FindHeapLocked(handle);
  if (heap == nullptr) return {};
  return std::unique_lock<std::mutex>(heap->lock);
}

BlockHeader* HeaderOf(void* block) {
  return static_cast<BlockHeader*>(block) - 1;
}
void* BlockOf(BlockHeader* header) {
  return header + 1;
}

// The header of a live block of this heap; a misuse ends the process, as it is a fault in the caller.
BlockHeader* CheckedHeader(PrivateHeap* heap, void* block) {
  if (reinterpret_cast<uintptr_t>(block) % kBlockAlignment != 0) HeapMisuse("not a heap block", block);
  BlockHeader* header = HeaderOf(block);
  if (header->tag == kFreedBlockTag) HeapMisuse("block freed twice", block);
  if (header->tag != kLiveBlockTag) HeapMisuse("not a live heap block", block);
  if (header->heap != heap) HeapMisuse("block belongs to another heap", block);
  return header;
}

// Reads the header in front of a block the caller handed in, before any lock is taken: a wild pointer then faults
// here, where a fault guard can end the call with no lock of this layer left held.
void TouchHeader(void* block) {
  if (reinterpret_cast<uintptr_t>(block) % kBlockAlignment != 0) return;  // refused under the lock
  const volatile uint64_t* tag = &HeaderOf(block)->tag;
  static_cast<void>(*tag);
}

bool RoomFor(const PrivateHeap* heap, size_t oldBytes, size_t newBytes) {
  if (newBytes > kLargestBlockBytes) return false;
  if (heap->maximumBytes == 0) return true;
  return newBytes <= oldBytes || newBytes - oldBytes <= heap->maximumBytes - heap->liveBytes;
}

void Link(PrivateHeap* heap, BlockHeader* header) {
  header->prev = nullptr;
  header->next = heap->blocks;
  if (heap->blocks != nullptr) heap->blocks->prev = header;
  heap->blocks = header;
}

void Unlink(PrivateHeap* heap, BlockHeader* header) {
  if (header->prev != nullptr) header->prev->next = header->next;
  if (header->next != nullptr) header->next->prev = header->prev;
  if (heap->blocks == header) heap->blocks = header->next;
}

// Frees a block's memory, leaving the mark that a second free looks for. The store is volatile: a compiler
// may drop a plain store into memory that is freed right after it.
void ReleaseBlock(BlockHeader* header) {
  *static_cast<volatile uint64_t*>(&header->tag) = kFreedBlockTag;
  std::free(header);
}

void CountBlocks(PrivateHeap* heap, int blocks, long long bytes) {
  // Unsigned arithmetic wraps, so adding a negative delta's two's-complement form subtracts it.
  heap->liveBlocks += static_cast<size_t>(static_cast<ptrdiff_t>(blocks));
  heap->liveBytes += static_cast<size_t>(bytes);
  CountHeapBlock(blocks, bytes);
}

}  // namespace

size_t HeapLiveBlocks(HANDLE handle) {
  PrivateHeap* heap;
  std::unique_lock<std::mutex> guard = LockHeap(handle, heap);
  return heap != nullptr ? heap->liveBlocks : 0;
}

size_t HeapLiveBytes(HANDLE handle) {
  PrivateHeap* heap;
  std::unique_lock<std::mutex> guard = LockHeap(handle, heap);
  return heap != nullptr ? heap->liveBytes : 0;
}

}  // namespace mora::platform

using namespace mora::platform;

HANDLE WINAPI HeapCreate(DWORD /*options*/, SIZE_T /*initialSize*/, SIZE_T maximumSize) {
  // Every heap is serialised, whatever the options ask; blocks are taken as they are needed.
  PrivateHeap* heap = new (std::nothrow) PrivateHeap{{}, nullptr, 0, 0, maximumSize, nullptr, nullptr};
  if (heap == nullptr) return nullptr;
  {
    std::lock_guard<std::mutex> registry(g_heapRegistryLock);
    heap->nextHeap = g_heapList;
    if (g_heapList != nullptr) g_heapList->prevHeap = heap;
    g_heapList = heap;
  }
  CountHeap(+1);
  return heap;
}

BOOL WINAPI HeapDestroy(HANDLE handle) {
  PrivateHeap* heap;
  {
    std::lock_guard<std::mutex> registry(g_heapRegistryLock);
    heap = FindHeapLocked(handle);
    if (heap == nullptr) return FALSE;
    if (heap->prevHeap != nullptr) heap->prevHeap->nextHeap = heap->nextHeap;
    if (heap->nextHeap != nullptr) heap->nextHeap->prevHeap = heap->prevHeap;
    if (g_heapList == heap) g_heapList = heap->nextHeap;
    // Calls that found the heap before it left the registry hold its lock: wait for them to end.
    std::lock_guard<std::mutex> wait(heap->lock);
  }
  for (BlockHeader* header = heap->blocks; header != nullptr;) {
    BlockHeader* next = header->next;
    ReleaseBlock(header);
    header = next;
  }
  CountHeapBlock(-static_cast<int>(heap->liveBlocks), -static_cast<long long>(heap->liveBytes));
  delete heap;
  CountHeap(-1);
  return TRUE;
}

LPVOID WINAPI HeapAlloc(HANDLE handle, DWORD flags, SIZE_T bytes) {
  if (ShouldFail(FailPoint::HeapAlloc)) return nullptr;
  PrivateHeap* heap;
  std::unique_lock<std::mutex> guard = LockHeap(handle, heap);
  if (heap == nullptr || !RoomFor(heap, 0, bytes)) return nullptr;

  void* raw = (flags & HEAP_ZERO_MEMORY) != 0 ? std::calloc(1, sizeof(BlockHeader) + bytes)
                                              : std::malloc(sizeof(BlockHeader) + bytes);
  if (raw == nullptr) return nullptr;
  auto* header = static_cast<BlockHeader*>(raw);
  header->tag = kLiveBlockTag;
  header->heap = heap;
  header->size = bytes;
  Link(heap, header);
  CountBlocks(heap, +1, static_cast<long long>(bytes));
  return BlockOf(header);
}

LPVOID WINAPI HeapReAlloc(HANDLE handle, DWORD flags, LPVOID block, SIZE_T bytes) {
  if (ShouldFail(FailPoint::HeapAlloc)) return nullptr;
  if (block == nullptr) return nullptr;
  TouchHeader(block);
  PrivateHeap* heap;
  std::unique_lock<std::mutex> guard = LockHeap(handle, heap);
  if (heap == nullptr) return nullptr;
  BlockHeader* header = CheckedHeader(heap, block);
  size_t oldBytes = header->size;
  if (!RoomFor(heap, oldBytes, bytes)) return nullptr;

  // On failure realloc leaves the old block as it was, still linked; on success the block may have moved,
  // and its neighbours in the list are pointed at its new address.
  void* raw = std::realloc(header, sizeof(BlockHeader) + bytes);
  if (raw == nullptr) return nullptr;
  header = static_cast<BlockHeader*>(raw);
  header->size = bytes;
  if (header->prev != nullptr) header->prev->next = header;
  if (header->next != nullptr) header->next->prev = header;
  if (header->prev == nullptr) heap->blocks = header;
  if ((flags & HEAP_ZERO_MEMORY) != 0 && bytes > oldBytes) {
    std::memset(static_cast<char*>(BlockOf(header)) + oldBytes, 0, bytes - oldBytes);
  }
  CountBlocks(heap, 0, static_cast<long long>(bytes) - static_cast<long long>(oldBytes));
  return BlockOf(header);
}

BOOL WINAPI HeapFree(HANDLE handle, DWORD /*flags*/, LPVOID block) {
  if (block == nullptr) return TRUE;
  TouchHeader(block);
  PrivateHeap* heap;
  std::unique_lock<std::mutex> guard = LockHeap(handle, heap);
  if (heap == nullptr) return FALSE;
  BlockHeader* header = CheckedHeader(heap, block);
  Unlink(heap, header);
  CountBlocks(heap, -1, -static_cast<long long>(header->size));
  ReleaseBlock(header);
  return TRUE;
}
