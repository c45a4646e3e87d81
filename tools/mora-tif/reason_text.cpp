#include "tools/mora-tif/reason_text.h"

#include "core/reason.h"
#include "core/status.h"

namespace mora::tool {

std::string RefusalLine(const std::string& input, uint16_t status, uint32_t reasonCode, const std::string& reason,
                        bool verbose) {
  const std::string name = std::string(StatusName(status)) + " (" + std::to_string(status) + ")";
  std::string line;
  if (reasonCode == ReasonCannotOpen) {
    line = input + ": " + reason;  // the message says it: "cannot be opened: ..."
  } else {
    line = input + ": " + name + ": " + (reason.empty() ? StatusMeaning(status) : reason);
  }
  if (verbose && (!reason.empty() || reasonCode == ReasonCannotOpen)) {
    line += "\n  " + name + " means: " + StatusMeaning(status);
  }
  return line;
}

std::string WarningLine(const std::string& input, const std::string& warning) {
  return input + ": warning: " + warning;
}

}  // namespace mora::tool
