// Value arrays: one module-heap block per array, the element count in front of the elements.
#include "core/value_array.h"

#include <cstddef>
#include <cstdint>

#include "core/checked_math.h"
#include "core/module.h"
#include "platform/win32.h"

namespace mora {
namespace {

// The count takes 4 bytes; the header is padded to 8 so that the elements keep the block's alignment.
constexpr uint32_t kValueArrayHeaderBytes = 8;
constexpr uint32_t kElementBytes = sizeof(uint32_t);

struct ValueArrayHeader {
  uint32_t count;
  uint32_t padding;
};
static_assert(sizeof(ValueArrayHeader) == kValueArrayHeaderBytes, "the elements start right after the header");

ValueArrayHeader* HeaderOf(const uint32_t* array) {
  // The header sits in the same block, directly in front of the first element.
  return reinterpret_cast<ValueArrayHeader*>(reinterpret_cast<uintptr_t>(array) - kValueArrayHeaderBytes);
}

}  // namespace

uint32_t* AllocateValueArray(uint32_t count) {
  if (count == 0) return nullptr;
  uint32_t elementBytes = 0;
  uint32_t blockBytes = 0;
  if (!MultiplyChecked(count, kElementBytes, elementBytes) ||
      !AddChecked(elementBytes, kValueArrayHeaderBytes, blockBytes)) {
    return nullptr;
  }
  void* block = HeapAlloc(g_heap, HEAP_ZERO_MEMORY, blockBytes);
  if (block == nullptr) return nullptr;
  auto* header = static_cast<ValueArrayHeader*>(block);
  header->count = count;
  return reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(block) + kValueArrayHeaderBytes);
}

uint32_t ValueArrayCount(const uint32_t* array) {
  return array != nullptr ? HeaderOf(array)->count : 0;
}

void ReleaseValueArray(uint32_t*& array) {
  if (array == nullptr) return;
  HeapFree(g_heap, 0, HeaderOf(array));
  array = nullptr;
}

}  // namespace mora
