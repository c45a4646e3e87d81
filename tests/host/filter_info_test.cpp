// GetFilterInfo's preference block, GetFilterPref, and the module heap.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "core/module.h"
#include "host/filter_api.h"
#include "platform/portable/hooks.h"

namespace mora {
namespace {

using platform::FailPoint;

// A byte comparison covers the whole block, so a stray value in a field with no name of its own
// fails too.
TEST(FilterInfo, FreshBlockIsByteForByte) {
  HGLOBAL prefs = nullptr;
  ASSERT_EQ(GetFilterInfo(0, nullptr, &prefs), 2);
  ASSERT_NE(prefs, nullptr);
  const uint8_t expected[20] = {0x44, 0x42, 0x53, 0x30, 5, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(GlobalSize(prefs), sizeof expected);  // the pages' fields live in the block's last 4 bytes
  auto* bytes = static_cast<uint8_t*>(GlobalLock(prefs));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof expected), 0);
  GlobalUnlock(prefs);
  GlobalFree(prefs);
}

TEST(FilterInfo, EveryCallMakesANewBlock) {
  HGLOBAL first = nullptr, second = nullptr;
  ASSERT_EQ(GetFilterInfo(1, nullptr, &first), 2);
  ASSERT_EQ(GetFilterInfo(-7, reinterpret_cast<char*>(0x1234), &second), 2);  // the first two are never read
  // Both blocks are still alive here. Freeing the first before the second call could let its
  // handle be reused, and equal handles would then prove nothing.
  EXPECT_NE(first, second);
  GlobalFree(first);
  GlobalFree(second);
}

TEST(FilterInfo, UnwritableSlotFreesTheBlockAndStillAnswersTwo) {
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  void* readOnly = mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(readOnly, MAP_FAILED);
  // Counted before the loop, because only the change matters. The caller gets no handle through a
  // null or read-only slot, so an unchanged count is the only sign that the block was released.
  size_t blocks = platform::GetLiveCounts().globalBlocks;
  for (HGLOBAL* slot : {static_cast<HGLOBAL*>(nullptr), static_cast<HGLOBAL*>(readOnly)}) {
    EXPECT_EQ(GetFilterInfo(0, nullptr, slot), 2);
    EXPECT_EQ(platform::GetLiveCounts().globalBlocks, blocks);
  }
  munmap(readOnly, page);
}

TEST(FilterInfo, AllocationOrLockFailureAnswersZero) {
  for (FailPoint point : {FailPoint::GlobalAlloc, FailPoint::GlobalLock}) {
    platform::ClearFailures();
    size_t blocks = platform::GetLiveCounts().globalBlocks;
    // A marker that is neither null nor a real handle, so storing null on failure would show as
    // clearly as storing a block.
    HGLOBAL prefs = reinterpret_cast<HGLOBAL>(0x1);
    platform::FailNth(point, 1);
    EXPECT_EQ(GetFilterInfo(0, nullptr, &prefs), 0);
    EXPECT_EQ(prefs, reinterpret_cast<HGLOBAL>(0x1)) << "nothing is stored";
    // In the GlobalLock pass the block has already been allocated when the failure comes, so this
    // also checks that it is given back.
    EXPECT_EQ(platform::GetLiveCounts().globalBlocks, blocks);
  }
  platform::ClearFailures();
}

TEST(FilterInfo, GetFilterPrefChangesNothing) {
  HGLOBAL prefs = nullptr;
  GetFilterInfo(0, nullptr, &prefs);
  uint8_t before[20];
  std::memcpy(before, GlobalLock(prefs), 20);
  GlobalUnlock(prefs);
  // Neither the low address nor the number is meant to be usable; following the pointer would
  // normally crash.
  GetFilterPref(prefs, nullptr, reinterpret_cast<void*>(0x10), 3);
  EXPECT_EQ(std::memcmp(before, GlobalLock(prefs), 20), 0);
  GlobalUnlock(prefs);
  GlobalFree(prefs);
}

TEST(ModuleHeap, ExistsOnceLoadedAndAttachDetachIsBalanced) {
  EXPECT_NE(g_heap, nullptr);
  HANDLE saved = g_heap;
  ASSERT_TRUE(AttachDetach(DLL_PROCESS_ATTACH));
  HANDLE fresh = g_heap;
  EXPECT_NE(fresh, nullptr);
  EXPECT_TRUE(AttachDetach(DLL_THREAD_ATTACH));
  EXPECT_TRUE(AttachDetach(DLL_THREAD_DETACH));
  EXPECT_EQ(g_heap, fresh);
  EXPECT_TRUE(AttachDetach(DLL_PROCESS_DETACH));
  EXPECT_EQ(g_heap, nullptr);
  // The process detach above left g_heap null, so the heap from loading goes back for whatever
  // runs later in this process.
  g_heap = saved;
}

}  // namespace
}  // namespace mora
