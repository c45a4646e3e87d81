// Tells a caught processor fault from a status that merely reads like one.
//
// An import ends with StatusFault both when its guard catches a processor fault and when it meets one of the
// zero divisors that the filter turns into that status on purpose (a zoom denominator of 0, a device of 0 dots
// per inch, a grey response unit of 31 or more). Only the first is a bug. The observer sits in front of the
// guard's signal handlers, counts every fault that the processor raises on the calling thread, and hands the
// signal on to the guard, which then ends the attempt as it always does.
#pragma once

#include <signal.h>

#include <mutex>

#include "platform/guard.h"

namespace mora::fuzz {

// The signals the guard catches.
inline constexpr int kObservedSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
inline constexpr int kObservedSignalCount = sizeof kObservedSignals / sizeof kObservedSignals[0];

// Initial-exec TLS: read from a signal handler without calling into the dynamic loader.
inline thread_local unsigned t_faultsObserved __attribute__((tls_model("initial-exec"))) = 0;
inline struct sigaction g_guardHandlers[kObservedSignalCount] = {};

inline void OnObservedFault(int signal, siginfo_t* info, void* context) {
  if (info != nullptr && info->si_code > 0) ++t_faultsObserved;  // raised by an instruction, not sent
  for (int i = 0; i < kObservedSignalCount; ++i) {
    if (kObservedSignals[i] != signal) continue;
    const struct sigaction& next = g_guardHandlers[i];
    if ((next.sa_flags & SA_SIGINFO) != 0 && next.sa_sigaction != nullptr) {
      next.sa_sigaction(signal, info, context);  // the guard jumps back to its attempt from here
      return;
    }
    // Nothing behind us: the default action, which a fault meets again as soon as this handler returns.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    return;
  }
}

// Installs the observer once, after the guard has installed its own handlers (which it does at its first use).
inline void InstallFaultObserver() {
  static std::once_flag once;
  std::call_once(once, [] {
    RunGuarded([](void*) {}, nullptr);
    struct sigaction action = {};
    action.sa_sigaction = OnObservedFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < kObservedSignalCount; ++i) sigaction(kObservedSignals[i], &action, &g_guardHandlers[i]);
  });
}

// Processor faults raised on this thread since it started.
inline unsigned FaultsObserved() {
  return t_faultsObserved;
}

}  // namespace mora::fuzz
