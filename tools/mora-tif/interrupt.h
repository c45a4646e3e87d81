// SIGINT and SIGTERM, and the temporary files a signal must not leave behind.
#pragma once

#include <csignal>

namespace mora::tool {

// Installs handlers for SIGINT and SIGTERM. With graceful, the first signal only asks the batch to stop
// (StopSignal() says which came) and the next ends the process at once; without it, the first ends it at once.
// Ending at once removes every temporary file being written, then ends the process by that signal. A signal
// the caller ignores (nohup, a background job) stays ignored.
void InstallStopHandlers(bool graceful);
// Puts back what was there before InstallStopHandlers.
void RestoreStopHandlers();

// The signal that asked the batch to stop, or 0.
int StopSignal();

// Ends the process by signal, as the default action would, so that a calling shell or script stops too.
[[noreturn]] void EndBySignal(int signal);

// A temporary file's name, known to the handlers while it is being written: a signal that ends the process
// removes it. The name must outlive the registration.
class TemporaryFileRegistration {
 public:
  explicit TemporaryFileRegistration(const char* name);
  ~TemporaryFileRegistration();
  TemporaryFileRegistration(const TemporaryFileRegistration&) = delete;
  TemporaryFileRegistration& operator=(const TemporaryFileRegistration&) = delete;

 private:
  int slot_;
};

}  // namespace mora::tool
