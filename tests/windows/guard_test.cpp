// guard-test.exe: the Windows fault guard under the system's own exception dispatch (run under Wine in CI).
//
// Each case runs a body under mora::RunGuarded and checks what the guard reported and what the body could
// observe. Prints one line per case and a closing count; the exit code is the number of failed cases.
#include "platform/guard.h"

#include <cstdio>
#include <cstring>

#include "platform/win32.h"

namespace {

// Enough rounds to show that the guard leaves nothing behind (handler state, stack, the guard page) after
// a caught fault, so that the next one is caught the same way.
constexpr int kRounds = 1000;

// A page that can be neither read nor written; every touch faults.
char* g_noAccessPage = nullptr;
volatile int g_zero = 0;
volatile int g_sink = 0;

void WriteToNoAccessPage(void*) {
  g_noAccessPage[8] = 1;
}
void WriteToNull(void*) {
  *static_cast<volatile int*>(nullptr) = 1;
}
void DivideByZero(void*) {
  g_sink = 1000 / g_zero;
}

// The fault happens inside msvcrt.dll, reached through its export so that no inlined copy stands in.
void MemcpyIntoNoAccessPage(void*) {
  using Memcpy = void* (*)(void*, const void*, size_t);
  auto copy =
      reinterpret_cast<Memcpy>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("msvcrt.dll"), "memcpy")));
  char source[64] = {1};
  copy(g_noAccessPage, source, sizeof source);
}

// ... and inside kernel32 (its RtlMoveMemory export), for a second system DLL.
void MoveMemoryFromNoAccessPage(void*) {
  char target[64];
  RtlMoveMemory(target, g_noAccessPage, sizeof target);
  g_sink = target[0];
}

struct ProbeResult {
  BOOL badNull;
  BOOL badPage;
  BOOL goodStack;
};

// The probes catch their own faults with handlers nearer than the guard's: the guard must not take them.
void ProbeBadPointers(void* context) {
  auto& result = *static_cast<ProbeResult*>(context);
  int local = 0;
  result.badNull = IsBadReadPtr(nullptr, 4);
  result.badPage = IsBadWritePtr(g_noAccessPage, 16);
  result.goodStack = IsBadReadPtr(&local, sizeof local);
}

// What a body stored before its fault is still there when the guard returns, and nothing after it ran.
// Volatile, so that the compiler keeps the stores on either side of the faulting one.
void StoreThenFault(void* context) {
  auto* value = static_cast<volatile int*>(context);
  *value = 42;
  g_noAccessPage[0] = 1;
  *value = 7;
}

void FinishNormally(void* context) {
  *static_cast<int*>(context) += 1;
}

// A fault unwinds the frames below the guard without running their destructors.
struct SetsFlagWhenDestroyed {
  bool* flag;
  ~SetsFlagWhenDestroyed() { *flag = true; }
};
__attribute__((noinline)) void FaultWithObjectAlive(bool* flag) {
  SetsFlagWhenDestroyed object{flag};
  g_noAccessPage[1] = 1;
  g_sink = *object.flag;
}
void FaultUnderDestructor(void* context) {
  FaultWithObjectAlive(static_cast<bool*>(context));
}

// A C++ exception is stopped at the guard as a fault is.
void ThrowInteger(void*) {
  throw 5;
}

// A guard inside a guard: the inner one takes the fault, the outer one sees a body that finished.
void InnerGuardFaults(void* context) {
  *static_cast<bool*>(context) = mora::RunGuarded(WriteToNull, nullptr);
}

// Exceptions that are no processor fault end the body as a fault does, whatever their code: they never reach
// the process's unhandled-exception filter, and the body does not go on past them.
constexpr DWORD kSoftwareExceptionCode = 0xE0424242u;
int g_filterSaw = 0;
LONG WINAPI CountAndContinue(EXCEPTION_POINTERS*) {
  ++g_filterSaw;
  return EXCEPTION_CONTINUE_EXECUTION;
}
void RaiseSoftwareException(void* context) {
  RaiseException(kSoftwareExceptionCode, 0, 0, nullptr);
  *static_cast<int*>(context) = 1;
}

struct SoftwareCase {
  const char* name;
  DWORD code;
  DWORD flags;
};
void RaiseCase(void* context) {
  const auto* c = static_cast<const SoftwareCase*>(context);
  RaiseException(c->code, c->flags, 0, nullptr);
}

// A page with PAGE_GUARD set again before every touch: the touch raises STATUS_GUARD_PAGE_VIOLATION.
char* g_guardPage = nullptr;
void TouchGuardPage(void*) {
  DWORD previous = 0;
  VirtualProtect(g_guardPage, 4096, PAGE_READWRITE | PAGE_GUARD, &previous);
  g_guardPage[16] = 1;
}

void Breakpoint(void*) {
  DebugBreak();
}

// Runs out of stack; each frame keeps a page of its own alive. The depth limit is far beyond any stack and
// only keeps the compiler from calling the recursion endless.
__attribute__((noinline)) int Recurse(int depth) {
  volatile char page[4096];
  page[0] = static_cast<char>(depth);
  if (depth == 1 << 30) return page[0];
  return Recurse(depth + 1) + page[0];
}
void OverflowStack(void*) {
  g_sink = Recurse(0);
}

int g_failed = 0;
int g_passed = 0;

void Check(const char* name, bool ok, const char* detail) {
  if (ok) {
    ++g_passed;
    std::printf("ok   %s\n", name);
  } else {
    ++g_failed;
    std::printf("FAIL %s: %s\n", name, detail);
  }
}

// Runs body kRounds times (or once) and counts the rounds whose outcome differs from the expected one.
struct RepeatCase {
  const char* name;
  mora::GuardedBody body;
  bool faults;
  int rounds;
};

constexpr RepeatCase kRepeatCases[] = {
    {"invalid write to a no-access page", WriteToNoAccessPage, true, kRounds},
    {"invalid write to address 0", WriteToNull, true, kRounds},
    {"integer division by zero", DivideByZero, true, kRounds},
    {"fault inside msvcrt memcpy", MemcpyIntoNoAccessPage, true, kRounds},
    {"fault inside kernel32 RtlMoveMemory", MoveMemoryFromNoAccessPage, true, kRounds},
    {"C++ exception from the body", ThrowInteger, true, kRounds},
    {"guard page", TouchGuardPage, true, kRounds},
    {"breakpoint", Breakpoint, true, kRounds},
    {"stack overflow", OverflowStack, true, 3},
};

}  // namespace

int main() {
  g_noAccessPage = static_cast<char*>(VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS));
  g_guardPage = static_cast<char*>(VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (g_noAccessPage == nullptr || g_guardPage == nullptr) {
    std::printf("FAIL setup: VirtualAlloc\n");
    return 1;
  }
  char detail[128];

  for (const RepeatCase& c : kRepeatCases) {
    int wrong = 0;
    for (int i = 0; i < c.rounds; ++i) {
      if (mora::RunGuarded(c.body, nullptr) != c.faults) ++wrong;
    }
    std::snprintf(detail, sizeof detail, "%d of %d rounds reported %s", wrong, c.rounds,
                  c.faults ? "no fault" : "a fault");
    Check(c.name, wrong == 0, detail);
  }

  int counter = 0;
  bool faulted = false;
  for (int i = 0; i < kRounds; ++i) faulted |= mora::RunGuarded(FinishNormally, &counter);
  std::snprintf(detail, sizeof detail, "faulted %d, counter %d", int(faulted), counter);
  Check("a body that finishes is not a fault", !faulted && counter == kRounds, detail);

  ProbeResult probes{};
  faulted = mora::RunGuarded(ProbeBadPointers, &probes);
  std::snprintf(detail, sizeof detail, "faulted %d, IsBadReadPtr(null) %d, IsBadWritePtr(no access) %d, stack %d",
                int(faulted), probes.badNull, probes.badPage, probes.goodStack);
  Check("probes keep their own faults", !faulted && probes.badNull && probes.badPage && !probes.goodStack, detail);

  int stored = 0;
  faulted = mora::RunGuarded(StoreThenFault, &stored);
  std::snprintf(detail, sizeof detail, "faulted %d, stored %d", int(faulted), stored);
  Check("stores before the fault survive it", faulted && stored == 42, detail);

  bool destroyed = false;
  faulted = mora::RunGuarded(FaultUnderDestructor, &destroyed);
  std::snprintf(detail, sizeof detail, "faulted %d, destructor ran %d", int(faulted), int(destroyed));
  Check("no destructor runs in unwound frames", faulted && !destroyed, detail);

  bool innerFaulted = false;
  faulted = mora::RunGuarded(InnerGuardFaults, &innerFaulted);
  std::snprintf(detail, sizeof detail, "outer faulted %d, inner faulted %d", int(faulted), int(innerFaulted));
  Check("the innermost guard takes the fault", !faulted && innerFaulted, detail);

  LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = SetUnhandledExceptionFilter(CountAndContinue);
  int finished = 0;
  faulted = mora::RunGuarded(RaiseSoftwareException, &finished);
  std::snprintf(detail, sizeof detail, "faulted %d, filter saw it %d times, body finished %d", int(faulted),
                g_filterSaw, finished);
  Check("a software exception is caught by the guard", faulted && g_filterSaw == 0 && finished == 0, detail);
  const SoftwareCase kSoftwareCases[] = {
      {"an application's code", 0xE06D7363u, 0},
      {"a noncontinuable exception", kSoftwareExceptionCode, EXCEPTION_NONCONTINUABLE},
      {"an invalid handle", static_cast<DWORD>(STATUS_INVALID_HANDLE), 0},
      {"code 0", 0, 0},
      {"an informational code", 0x40010006u, 0},
  };
  for (const SoftwareCase& c : kSoftwareCases) {
    int wrong = 0;
    for (int i = 0; i < kRounds; ++i) {
      if (!mora::RunGuarded(RaiseCase, const_cast<SoftwareCase*>(&c))) ++wrong;
    }
    std::snprintf(detail, sizeof detail, "%d of %d rounds not caught, filter saw %d", wrong, kRounds, g_filterSaw);
    char name[96];
    std::snprintf(name, sizeof name, "software exception: %s", c.name);
    Check(name, wrong == 0 && g_filterSaw == 0, detail);
  }
  SetUnhandledExceptionFilter(previousFilter);

  // After all of that the guard still catches.
  Check("the guard still catches afterwards", mora::RunGuarded(DivideByZero, nullptr), "no fault reported");

  VirtualFree(g_noAccessPage, 0, MEM_RELEASE);
  VirtualFree(g_guardPage, 0, MEM_RELEASE);
  std::printf("guard: %d passed, %d failed\n", g_passed, g_failed);
  return g_failed;
}
