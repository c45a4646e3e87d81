#include "tools/mora-tif/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iterator>

namespace mora::tool {
namespace {

// One temporary file at a time per writer; more writers than slots only go unregistered (their files are
// then left as NAME.partial-XXXXXX, which a later run removes).
constexpr int kSlots = 1024;
std::atomic<const char*> g_temporaryFiles[kSlots];
static_assert(std::atomic<const char*>::is_always_lock_free, "the handler reads the slots");

constexpr int kStopSignals[] = {SIGINT, SIGTERM};
struct sigaction g_previous[std::size(kStopSignals)];
volatile sig_atomic_t g_stopSignal = 0;
volatile sig_atomic_t g_graceful = 0;

void RemoveTemporaryFiles() {
  for (std::atomic<const char*>& slot : g_temporaryFiles) {
    const char* name = slot.load();
    if (name != nullptr) unlink(name);  // async-signal-safe
  }
}

void OnStopSignal(int signal) {
  if (g_graceful != 0 && g_stopSignal == 0) {
    g_stopSignal = signal;
    return;
  }
  RemoveTemporaryFiles();
  EndBySignal(signal);
}

}  // namespace

void EndBySignal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signal);
  _exit(128 + signal);  // not reached: the default action of both signals ends the process
}

void InstallStopHandlers(bool graceful) {
  g_stopSignal = 0;
  g_graceful = graceful ? 1 : 0;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : kStopSignals) sigaddset(&action.sa_mask, signal);  // one handler at a time
  action.sa_flags = SA_RESTART;  // a write in progress finishes; the workers look at the flag between files
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    sigaction(kStopSignals[i], &action, &g_previous[i]);
    if (g_previous[i].sa_handler == SIG_IGN) sigaction(kStopSignals[i], &g_previous[i], nullptr);
  }
}

void RestoreStopHandlers() {
  for (size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &g_previous[i], nullptr);
}

int StopSignal() {
  return g_stopSignal;
}

TemporaryFileRegistration::TemporaryFileRegistration(const char* name) : slot_(-1) {
  for (int i = 0; i < kSlots; ++i) {
    const char* expected = nullptr;
    if (g_temporaryFiles[i].compare_exchange_strong(expected, name)) {
      slot_ = i;
      return;
    }
  }
}

TemporaryFileRegistration::~TemporaryFileRegistration() {
  if (slot_ >= 0) g_temporaryFiles[slot_].store(nullptr);
}

}  // namespace mora::tool
