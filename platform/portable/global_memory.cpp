// Movable global memory: GlobalAlloc, GlobalLock, GlobalUnlock and GlobalFree.
//
// The handle is the address of a GlobalBlock record, never of the memory itself, and every call finds its
// handle in the registry of live blocks first: a host that passes a freed or made-up handle gets a failure,
// not a fault.
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>

#include "platform/portable/internal.h"
#include "platform/win32.h"

namespace mora::platform {
namespace {

struct GlobalBlock {
  void* memory;
  size_t size;
  unsigned lockCount;
  GlobalBlock* prev;
  GlobalBlock* next;
};

constinit std::mutex g_globalLock;
constinit GlobalBlock* g_globalList = nullptr;

GlobalBlock* FindLocked(HGLOBAL handle) {
  if (handle == nullptr) return nullptr;
  for (GlobalBlock* block = g_globalList; block != nullptr; block = block->next) {
    if (block == handle) return block;
  }
  return nullptr;
}

}  // namespace
}  // namespace mora::platform

using namespace mora::platform;

HGLOBAL WINAPI GlobalAlloc(UINT flags, SIZE_T bytes) {
  if (ShouldFail(FailPoint::GlobalAlloc)) return nullptr;
  // Only movable blocks are provided: a fixed block's handle would have to be its address.
  if ((flags & GMEM_MOVEABLE) == 0) return nullptr;
  // One byte at least, so that a zero-byte block still has an address of its own to lock.
  size_t allocated = bytes != 0 ? bytes : 1;
  void* memory = (flags & GMEM_ZEROINIT) != 0 ? std::calloc(1, allocated) : std::malloc(allocated);
  if (memory == nullptr) return nullptr;
  GlobalBlock* block = new (std::nothrow) GlobalBlock{memory, bytes, 0, nullptr, nullptr};
  if (block == nullptr) {
    std::free(memory);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> guard(g_globalLock);
    block->next = g_globalList;
    if (g_globalList != nullptr) g_globalList->prev = block;
    g_globalList = block;
  }
  CountGlobalBlock(+1);
  return block;
}

LPVOID WINAPI GlobalLock(HGLOBAL memory) {
  if (ShouldFail(FailPoint::GlobalLock)) return nullptr;
  std::lock_guard<std::mutex> guard(g_globalLock);
  GlobalBlock* block = FindLocked(memory);
  if (block == nullptr) return nullptr;
  ++block->lockCount;
  return block->memory;
}

BOOL WINAPI GlobalUnlock(HGLOBAL memory) {
  std::lock_guard<std::mutex> guard(g_globalLock);
  GlobalBlock* block = FindLocked(memory);
  if (block == nullptr || block->lockCount == 0) return FALSE;
  --block->lockCount;
  // Win32's answer: non-zero while the block stays locked.
  return block->lockCount != 0 ? TRUE : FALSE;
}

SIZE_T WINAPI GlobalSize(HGLOBAL memory) {
  std::lock_guard<std::mutex> guard(g_globalLock);
  GlobalBlock* block = FindLocked(memory);
  return block != nullptr ? block->size : 0;
}

HGLOBAL WINAPI GlobalFree(HGLOBAL memory) {
  GlobalBlock* block;
  {
    std::lock_guard<std::mutex> guard(g_globalLock);
    block = FindLocked(memory);
    // Win32 hands back the handle that it could not free.
    if (block == nullptr) return memory;
    if (block->prev != nullptr) block->prev->next = block->next;
    if (block->next != nullptr) block->next->prev = block->prev;
    if (g_globalList == block) g_globalList = block->next;
  }
  // A locked block is freed all the same, as Win32 does.
  std::free(block->memory);
  delete block;
  CountGlobalBlock(-1);
  return nullptr;
}
