// The fault guard: processor faults raised inside RunGuarded return to it instead of ending the process.
//
// Handlers for the fault signals are installed once, at the first guard, so that they come after any that
// the process set up at start (a sanitizer's, a host's). A fault raised by the processor on a thread that is
// inside a guard jumps back to that guard; every other signal of those kinds goes on to the handler that was
// there before ours, or to the default action. When the library is unloaded, the handlers that were there before
// are put back, so that no signal is ever sent into code that is gone.
#include "platform/guard.h"

#include <cxxabi.h>
#include <setjmp.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace mora {
namespace {

// Signals of processor faults: invalid accesses, arithmetic faults, bus errors (a mapped file page that cannot
// be read) and illegal instructions, all of which a structured exception guard catches on Windows.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int kFaultSignalCount = sizeof kFaultSignals / sizeof kFaultSignals[0];

struct GuardFrame {
  sigjmp_buf resume;
};

// The innermost guard of this thread, or null. Initial-exec TLS, so that the handler reads it without
// calling into the dynamic loader, which may allocate and so is not safe in a signal handler.
thread_local GuardFrame* t_guard __attribute__((tls_model("initial-exec"))) = nullptr;

constinit struct sigaction g_previous[kFaultSignalCount] = {};
constinit std::once_flag g_installOnce;
constinit std::atomic<bool> g_installed{false};

int SlotOf(int signal) {
  for (int i = 0; i < kFaultSignalCount; ++i) {
    if (kFaultSignals[i] == signal) return i;
  }
  return -1;
}

// The signal goes where it would have gone without us.
void PassOn(int signal, siginfo_t* info, void* context) {
  int slot = SlotOf(signal);
  const struct sigaction& previous = g_previous[slot];
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  // An ignored fault would only be raised again on return, for ever: it takes the default action instead.
  bool raisedByProcessor = info != nullptr && info->si_code > 0;
  if (previous.sa_handler == SIG_IGN && !raisedByProcessor) return;
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
    return;
  }
  // The default action: with our handler gone, a fault recurs when the instruction runs again, and a signal
  // that was sent is raised anew; either way it arrives once this handler returns and the signal is unblocked.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  if (!raisedByProcessor) raise(signal);
}

void OnFaultSignal(int signal, siginfo_t* info, void* context) {
  int savedErrno = errno;
  GuardFrame* guard = t_guard;
  // Only a fault of this thread's own instructions ends a guard; a signal sent by kill or raise does not.
  if (guard != nullptr && info != nullptr && info->si_code > 0) {
    siglongjmp(guard->resume, 1);
  }
  PassOn(signal, info, context);
  errno = savedErrno;
}

void InstallFaultHandlers() {
  struct sigaction action = {};
  action.sa_sigaction = OnFaultSignal;
  // On the alternate stack where the thread has one, so that a stack overflow can still be caught.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < kFaultSignalCount; ++i) sigaction(kFaultSignals[i], &action, &g_previous[i]);
  g_installed.store(true, std::memory_order_release);
}

// At unload: each handler that is still ours gives way to the one it replaced. One that another handler has
// replaced since is left to its owner.
__attribute__((destructor)) void RestoreFaultHandlers() {
  if (!g_installed.load(std::memory_order_acquire)) return;
  for (int i = 0; i < kFaultSignalCount; ++i) {
    struct sigaction current = {};
    if (sigaction(kFaultSignals[i], nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == OnFaultSignal) {
      sigaction(kFaultSignals[i], &g_previous[i], nullptr);
    }
  }
}

}  // namespace

bool RunGuarded(GuardedBody body, void* context) {
  std::call_once(g_installOnce, InstallFaultHandlers);
  GuardFrame frame;
  GuardFrame* const outer = t_guard;
  // The signal mask is saved too: the fault's signal is blocked while its handler runs, and the jump back
  // must unblock it for the next fault.
  if (sigsetjmp(frame.resume, 1) != 0) {
    t_guard = outer;
    return true;
  }
  t_guard = &frame;
  try {
    body(context);
  } catch (abi::__forced_unwind&) {
    t_guard = outer;  // a cancelled thread must go on unwinding
    throw;
  } catch (...) {
    // A C++ exception escaping the body ends it as a fault does; it must not unwind through the caller.
    t_guard = outer;
    return true;
  }
  t_guard = outer;
  return false;
}

}  // namespace mora
