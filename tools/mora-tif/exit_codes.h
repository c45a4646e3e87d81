// The tool's exit codes, the same for every command.
#pragma once

namespace mora::tool {

constexpr int kExitOk = 0;      // everything converted, drawn or read
constexpr int kExitFailed = 1;  // some file was refused or could not be written
constexpr int kExitUsage = 2;   // the command line was wrong

}  // namespace mora::tool
