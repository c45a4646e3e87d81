/*
 * Turns a status code into its name and an explanation: both text functions go through one linear
 * search of a constant table, so a new status needs only its enumerator and a row here.
 */
#include "core/status.h"

namespace mora {

// The search compares codes, so row order does not affect it, but the header promises code order
// to those who walk the table.
const StatusInfo kStatusTable[] = {
    {StatusOk, "StatusOk", "success"},
    {StatusBadArguments, "StatusBadArguments",
     "the reference device context is null, a host record cannot be read or written, or the file cannot be opened"},
    {StatusNotTiff, "StatusNotTiff", "the byte-order mark is neither \"II\" nor \"MM\": not a TIFF file"},
    {StatusBadFile, "StatusBadFile",
     "a seek or read fails or comes short, the file's structure is malformed or uses a layout that is refused, "
     "the compressed data are corrupt, or a value array cannot be built"},
    {StatusNoMemory, "StatusNoMemory",
     "a heap block, the metafile device context, or a band's memory device context or bitmap cannot be obtained"},
    {StatusMetafileFailed, "StatusMetafileFailed", "closing the metafile yields no metafile"},
    {StatusNoWorkMemory, "StatusNoWorkMemory",
     "the preference block cannot be locked or is smaller than a preference block, or the row decoder's work "
     "block cannot be obtained"},
    {StatusUnsupportedCompression, "StatusUnsupportedCompression",
     "the compression is not 1, 2, 5 or 32773, the predictor is not 1 or 2, or Predictor 2 is used on a "
     "one-sample image whose depth is not 8 bits"},
    {StatusBadVersion, "StatusBadVersion", "the version word is not 42"},
    {StatusUnsupportedFormat, "StatusUnsupportedFormat",
     "samples per pixel are not 1 or 3, the three bits-per-sample values are not all 8, the bits per pixel "
     "are not 1, 4, 8 or 24, or the picture is wider or taller than a metafile's 32767 units"},
    {StatusFault, "StatusFault",
     "a processor fault or other exception was caught during the import, or a divisor was 0"},
};

// Other files see the array without its size, so the count must be computed here, where the rows
// are known.
const unsigned kStatusCount = sizeof(kStatusTable) / sizeof(kStatusTable[0]);

const StatusInfo* FindStatus(Status code) {
  // Codes are sparse and cannot serve as indexes: 5309 is found at i = 3, after 0, 5301 and 5307.
  for (unsigned i = 0; i < kStatusCount; ++i) {
    if (kStatusTable[i].code == code) return &kStatusTable[i];
  }
  // Status is a plain uint32_t, so a number such as 5302 can arrive and match no row.
  return nullptr;
}

const char* StatusName(Status code) {
  const StatusInfo* info = FindStatus(code);
  // The fallback keeps the result non-null; either string is a literal that callers must not free.
  return info ? info->name : "unknown status";
}

const char* StatusMeaning(Status code) {
  const StatusInfo* info = FindStatus(code);
  return info ? info->meaning : "unknown status";
}

}  // namespace mora
