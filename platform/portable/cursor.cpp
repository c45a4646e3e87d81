// The cursor: LoadCursorA, SetCursor and ShowCursor, and the state that the test hooks read.
//
// There is no screen here: a system cursor is a distinct object per cursor id, and the current cursor and the
// display count are process-wide values, as they are for one Win32 desktop.
#include <atomic>
#include <cstdint>

#include "platform/portable/hooks.h"
#include "platform/win32.h"

namespace mora::platform {
namespace {

constinit HCURSOR__ g_arrowCursor = {};
constinit HCURSOR__ g_waitCursor = {};

constinit std::atomic<HCURSOR> g_currentCursor{nullptr};
// Win32 starts the count at 0 where a mouse is installed: the cursor shows while the count is 0 or more.
constinit std::atomic<int> g_showCount{0};

}  // namespace

HCURSOR CurrentCursor() {
  return g_currentCursor.load();
}
int CursorShowCount() {
  return g_showCount.load();
}

}  // namespace mora::platform

using namespace mora::platform;

HCURSOR WINAPI LoadCursorA(HINSTANCE instance, LPCSTR name) {
  // Only the system's cursors exist; no module carries cursor resources here.
  if (instance != nullptr) return nullptr;
  if (name == IDC_ARROW) return &g_arrowCursor;
  if (name == IDC_WAIT) return &g_waitCursor;
  return nullptr;
}

HCURSOR WINAPI SetCursor(HCURSOR cursor) {
  return g_currentCursor.exchange(cursor);
}

int WINAPI ShowCursor(BOOL show) {
  return show ? ++g_showCount : --g_showCount;
}
