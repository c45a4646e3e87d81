// The TIFF structure reader: file header, directory chain, directory entries and their values.
#pragma once

#include <cstdint>

#include "core/import_job.h"
#include "core/status.h"
#include "core/tiff_codes.h"
#include "platform/win32.h"

namespace mora {

// One 12-byte directory entry, numbers converted from the file's byte order.
struct DirectoryEntry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  uint32_t value;        // the first value, or the offset of the data
  uint32_t secondValue;  // the second value of a SHORT entry with a count of 0 to 2
};

// Where the structure reader found the image, filled in as far as it got.
struct DirectoryChoice {
  bool headerRead;           // the header and the first directory's entry count were read
  uint32_t swapBytes;        // 1 for a big-endian ("MM") file
  bool directoryFound;       // the entries of a directory that is not skipped were read
  uint32_t directoryIndex;   // its place in the chain, counted from 0; the ones before it were skipped
  uint32_t directoryOffset;  // its offset in the file
};

// Fills and validates job from the first directory that is not a reduced-resolution image or a mask.
Status ReadTiffStructure(ImportJob& job);
// The same, telling which directory it took.
Status ReadTiffStructure(ImportJob& job, DirectoryChoice& choice);

// Adds the warnings that the imported directory's other entries and the chain give a drawn picture: samples
// that are not unsigned integers (SampleFormat), more directories after it, or in the extended import the pages
// of a multi-page file and which of them is drawn. Reads the directory again from job.notes; a read that fails
// only leaves a warning out.
void DoubtDirectory(ImportJob& job);

// Reads and tests the header, moves to the first directory and reads its entry count.
// Returns the count (at least 1) with status StatusOk, or 0 with a failure status.
uint32_t ReadTiffHeader(HANDLE file, uint32_t& swapBytes, Status& status);

// Reads the next-directory offset at the current position and the next directory's entry count.
// 0 with StatusOk at the end of the chain; 0 with a failure status otherwise.
uint32_t ReadNextDirectory(HANDLE file, uint32_t swapBytes, Status& status);

// Decodes entryCount entries at the current position into job.
Status ReadDirectoryEntries(ImportJob& job, uint32_t entryCount, uint32_t& skipDirectory, uint32_t swapBytes);

// Fetches the 8-byte RATIONAL at entry.value into pair[0] (numerator) and pair[1] (denominator).
bool ReadRational(HANDLE file, const DirectoryEntry& entry, uint32_t* pair, uint32_t swapBytes);

// Builds a value array for a SHORT or LONG entry; nullptr when it cannot be built.
uint32_t* ReadValueArray(HANDLE file, const DirectoryEntry& entry, uint32_t swapBytes);

}  // namespace mora
