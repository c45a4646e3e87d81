#include "core/module.h"

namespace mora {

HANDLE g_heap = nullptr;

BOOL AttachDetach(DWORD reason) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      // No options: the system serialises calls from several threads. One byte to start, no maximum.
      g_heap = HeapCreate(0, 1, 0);
      return g_heap != nullptr;
    case DLL_PROCESS_DETACH:
      if (g_heap != nullptr) {
        HeapDestroy(g_heap);
        g_heap = nullptr;
      }
      return TRUE;
    default:
      return TRUE;
  }
}

}  // namespace mora

#if defined(_WIN32)
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  return mora::AttachDetach(reason);
}
#else
// The portable build has no loader notification: the library's load and unload run the same routine.
namespace {
__attribute__((constructor)) void ModuleLoaded() {
  if (!mora::AttachDetach(DLL_PROCESS_ATTACH)) __builtin_trap();  // a library without its heap must not run
}
__attribute__((destructor)) void ModuleUnloaded() {
  mora::AttachDetach(DLL_PROCESS_DETACH);
}
}  // namespace
#endif
