// The module heap: one private heap per process, from which every block of the library comes.
#pragma once

#include "platform/win32.h"

namespace mora {

// Created at process attach, destroyed at process detach.
extern HANDLE g_heap;

// The loader's attach and detach routine, shared by the Windows DllMain and the portable build's load hooks.
BOOL AttachDetach(DWORD reason);

}  // namespace mora
