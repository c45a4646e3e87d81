// The lines mora-tif prints for an import that refused its file or drew a doubtful picture, from the filter's
// own reason table.
#pragma once

#include <cstdint>
#include <string>

namespace mora::tool {

// "INPUT: StatusName (code): reason", or "INPUT: cannot be opened: why" for a file the filter could not open.
// Without a reason the status's general meaning stands in its place; verbose adds that meaning on a second
// line.
std::string RefusalLine(const std::string& input, uint16_t status, uint32_t reasonCode, const std::string& reason,
                        bool verbose);

// "INPUT: warning: message".
std::string WarningLine(const std::string& input, const std::string& warning);

}  // namespace mora::tool
