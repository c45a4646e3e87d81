// GetFilterInfo and GetFilterPref: what the library does outside an import.
#include <cstring>

#include "host/filter_api.h"
#include "platform/win32.h"

extern "C" MORA_EXPORT uint16_t WINAPI GetFilterInfo(int16_t, char*, HGLOBAL* outPrefs) {
  using namespace mora;
  constexpr uint16_t kCreated = 2;
  constexpr uint16_t kNotCreated = 0;

  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, kFilterPrefsBytes);
  if (block == nullptr) return kNotCreated;
  auto* prefs = static_cast<FilterPrefs*>(GlobalLock(block));
  if (prefs == nullptr) {
    GlobalFree(block);
    return kNotCreated;
  }
  std::memcpy(prefs->signature, "DBS0", 4);
  prefs->formatNumber = kFilterFormatNumber;
  prefs->directMode = 1;
  GlobalUnlock(block);

  if (IsBadWritePtr(outPrefs, sizeof(HGLOBAL))) {
    GlobalFree(block);
    return kCreated;  // the block was made, but there is nowhere to hand it over
  }
  // The host's pointer may be misaligned: the handle is copied in, not stored through it.
  std::memcpy(static_cast<void*>(outPrefs), &block, sizeof block);
  return kCreated;
}

extern "C" MORA_EXPORT void WINAPI GetFilterPref(void*, void*, void*, int16_t) {}
