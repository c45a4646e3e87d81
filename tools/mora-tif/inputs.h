// What the tool checks of an input before the filter opens it, and how it names files in its messages.
#pragma once

#include <string>

namespace mora::tool {

// path as a message shows it: a control character (a newline, a tab, an escape) or a backslash is written as a
// C escape (\n, \t, \x1b, \\), so that no file name can begin a line of its own or move the cursor.
std::string ShownPath(const std::string& path);

// Whether path can be handed to the filter: an existing regular file that this process may read. Opening a FIFO
// would wait for a writer for ever, and a folder or a device is no picture. false with why set to the message's
// end: "cannot be opened: No such file or directory", "... Permission denied", "... it is a folder", "... it is
// a FIFO", "... it is a device", "... it is a socket".
bool CheckInput(const std::string& path, std::string& why);

}  // namespace mora::tool
