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

// The file's size, asked for in 64 bits so that it is known for files of 2 GiB and more too; false when the
// seek fails. Leaves the position at the end of the file. A size whose low 32 bits are all ones below 4 GiB
// cannot be told from a failure and gives false as well.
inline bool FileSizeOf(HANDLE file, uint64_t& size) {
  LONG high = 0;
  const DWORD low = SetFilePointer(file, 0, &high, FILE_END);
  if (low == INVALID_SET_FILE_POINTER && high == 0) return false;
  size = uint64_t{static_cast<uint32_t>(high)} << 32 | low;
  return true;
}

}  // namespace mora
