// Setting the file position, which every reader of the file does before it reads.
#pragma once

#include <cstdint>

#include "platform/win32.h"

namespace mora {

// A file position is set with a signed 32-bit distance and no high part, which reaches only offsets below 2^31.
constexpr uint32_t kLargestFileOffset = 0x7FFFFFFFu;

// Moves the file position to offset from the start of the file. false when the offset lies beyond what a
// position can be set to (which also keeps an offset of 0xFFFFFFFF from passing for INVALID_SET_FILE_POINTER)
// or the move fails.
inline bool SeekTo(HANDLE file, uint64_t offset) {
  if (offset > kLargestFileOffset) return false;
  return SetFilePointer(file, static_cast<LONG>(offset), nullptr, FILE_BEGIN) == offset;
}

}  // namespace mora
