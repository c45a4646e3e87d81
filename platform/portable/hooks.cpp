// Failure injection and the live-resource counters of the portable platform layer.
//
// The module heap is created during static initialisation, possibly before this file's own initialisers would
// run, so every object here is constant-initialised: plain atomics, nothing with a dynamic constructor.
#include <atomic>

#include "platform/portable/internal.h"

namespace mora::platform {
namespace {

constexpr int kFailPointCount = static_cast<int>(FailPoint::Count);

// Calls left before the armed failure, per point: 0 disarmed, 1 the next call fails.
constinit std::atomic<unsigned> g_failCountdown[kFailPointCount] = {};
constinit std::atomic<unsigned> g_callCount[kFailPointCount] = {};

// Signed, so that a release without its acquisition shows as a wrapped, absurd count in a test.
constinit std::atomic<long long> g_heapBlocks{0};
constinit std::atomic<long long> g_heapBytes{0};
constinit std::atomic<long long> g_heaps{0};
constinit std::atomic<long long> g_globalBlocks{0};
constinit std::atomic<long long> g_openFiles{0};
constinit std::atomic<long long> g_gdiObjects{0};
constinit std::atomic<long long> g_deviceContexts{0};

constinit std::atomic<MetafileClosedHook> g_metafileClosedHook{nullptr};
constinit std::atomic<void*> g_metafileClosedContext{nullptr};

int IndexOf(FailPoint point) {
  int index = static_cast<int>(point);
  return (index >= 0 && index < kFailPointCount) ? index : -1;
}

size_t Read(const std::atomic<long long>& counter) {
  return static_cast<size_t>(counter.load(std::memory_order_relaxed));
}

}  // namespace

void FailNth(FailPoint point, unsigned n) {
  int index = IndexOf(point);
  if (index >= 0) g_failCountdown[index].store(n, std::memory_order_relaxed);
}

void ClearFailures() {
  for (int i = 0; i < kFailPointCount; ++i) {
    g_failCountdown[i].store(0, std::memory_order_relaxed);
    g_callCount[i].store(0, std::memory_order_relaxed);
  }
}

unsigned CallCount(FailPoint point) {
  int index = IndexOf(point);
  return index >= 0 ? g_callCount[index].load(std::memory_order_relaxed) : 0;
}

bool ShouldFail(FailPoint point) {
  int index = IndexOf(point);
  if (index < 0) return false;
  g_callCount[index].fetch_add(1, std::memory_order_relaxed);
  // Count down without going below zero, so that exactly one of several racing calls takes the failure.
  std::atomic<unsigned>& countdown = g_failCountdown[index];
  unsigned left = countdown.load(std::memory_order_relaxed);
  while (left != 0) {
    if (countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return left == 1;
  }
  return false;
}

void OnMetafileClosed(MetafileClosedHook hook, void* context) {
  g_metafileClosedContext.store(context, std::memory_order_relaxed);
  g_metafileClosedHook.store(hook, std::memory_order_release);
}

void RunMetafileClosedHook() {
  MetafileClosedHook hook = g_metafileClosedHook.load(std::memory_order_acquire);
  if (hook != nullptr) hook(g_metafileClosedContext.load(std::memory_order_relaxed));
}

void CountFile(int delta) {
  g_openFiles.fetch_add(delta, std::memory_order_relaxed);
}
void CountGlobalBlock(int delta) {
  g_globalBlocks.fetch_add(delta, std::memory_order_relaxed);
}
void CountGdiObject(int delta) {
  g_gdiObjects.fetch_add(delta, std::memory_order_relaxed);
}
void CountDeviceContext(int delta) {
  g_deviceContexts.fetch_add(delta, std::memory_order_relaxed);
}
void CountHeap(int delta) {
  g_heaps.fetch_add(delta, std::memory_order_relaxed);
}

void CountHeapBlock(int blocksDelta, long long bytesDelta) {
  g_heapBlocks.fetch_add(blocksDelta, std::memory_order_relaxed);
  g_heapBytes.fetch_add(bytesDelta, std::memory_order_relaxed);
}

LiveCounts GetLiveCounts() {
  return LiveCounts{Read(g_heapBlocks), Read(g_heapBytes),  Read(g_heaps),         Read(g_globalBlocks),
                    Read(g_openFiles),  Read(g_gdiObjects), Read(g_deviceContexts)};
}

}  // namespace mora::platform
