// Status codes: every stage returns one, and ImportGR hands the low 16 bits to the host.
#pragma once

#include <cstdint>

namespace mora {

using Status = uint32_t;

enum : Status {
  StatusOk = 0,
  StatusBadArguments = 5301,
  StatusNotTiff = 5307,
  StatusBadFile = 5309,
  StatusNoMemory = 5311,
  StatusMetafileFailed = 5313,
  StatusNoWorkMemory = 5315,
  StatusUnsupportedCompression = 5341,
  StatusBadVersion = 5342,
  StatusUnsupportedFormat = 5343,
  StatusFault = 5381,
};

struct StatusInfo {
  Status code;
  const char* name;     // "StatusBadFile"
  const char* meaning;  // one sentence for people
};

// Every status, in code order.
extern const StatusInfo kStatusTable[];
extern const unsigned kStatusCount;

// The row for code, or nullptr for a code that no stage returns.
const StatusInfo* FindStatus(Status code);
// Name and meaning; "unknown status" for a code outside the table.
const char* StatusName(Status code);
const char* StatusMeaning(Status code);

}  // namespace mora
