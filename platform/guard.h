// The fault guard around an import attempt.
//
// RunGuarded calls body(context) and reports whether a processor fault (an invalid memory access, an integer
// division by zero, a bus error, an in-page error) or any other exception (on Windows whatever its code, a C++
// exception in either build) was raised on the calling thread while body ran. When one is raised, body is
// abandoned at that point and RunGuarded returns true: no destructor runs in the frames that are abandoned, so
// body must keep its clean-up outside (the caller releases what body obtained).
// Faults raised outside any guard, or on another thread, go to whatever handler the process had before.
#pragma once

namespace mora {

using GuardedBody = void (*)(void* context);

// true: a processor fault ended body early.
bool RunGuarded(GuardedBody body, void* context);

}  // namespace mora
