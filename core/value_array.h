// Value arrays: module-heap blocks of unsigned 32-bit elements, one per value in the file.
//
// An array remembers its element count in a small header in front of the elements, so that every reader can
// stay inside it; the record keeps only the address of the first element.
#pragma once

#include <cstdint>

namespace mora {

// count zero-filled elements, or nullptr when count is 0 or the block cannot be obtained.
uint32_t* AllocateValueArray(uint32_t count);
// Elements of an array from AllocateValueArray; 0 for nullptr.
uint32_t ValueArrayCount(const uint32_t* array);
// Releases the array to the module heap (if present) and sets the field to none.
void ReleaseValueArray(uint32_t*& array);

}  // namespace mora
