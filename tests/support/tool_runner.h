// Running the built mora-tif (or any program) from a test: its exit, its signal and what it printed, with the
// standard descriptors, input and resource limits a test asks for.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace mora::test {

// The source tree, from this helper's own path.
std::filesystem::path SourceDir();

// The tool of the same build: build/<preset>/tools/mora-tif/mora-tif, found from the test's own place inside
// build/<preset>/tests/.
std::string ToolPath();

struct Ran {
  int exitCode = -1;  // -1 when a signal ended the process
  int signal = 0;
  std::string out, err;
};

std::string ReadText(const std::filesystem::path& path);
std::vector<uint8_t> ReadBytes(const std::filesystem::path& path);
void WriteText(const std::filesystem::path& path, const std::string& text);

// A folder for one test, removed at its end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Starts program with standard output and error going to the files out and err (or errFd when given); standard
// input is /dev/null. The stop signals do their default, as from an interactive shell.
pid_t Start(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& out,
            const std::filesystem::path& err, int errFd = -1);
// Waits for pid and collects what it printed into out and err.
Ran Finish(pid_t pid, const std::filesystem::path& out, const std::filesystem::path& err);

Ran RunProgram(const std::string& program, const std::vector<std::string>& args);
Ran Tool(const std::vector<std::string>& args);

// A run with more said about its surroundings.
struct RunSpec {
  std::string program;  // empty: the tool
  std::vector<std::string> args;
  std::string standardInput;        // fed to standard input (from a file), instead of /dev/null
  bool closeStandardInput = false;  // started with the descriptor closed
  bool closeStandardOutput = false;
  bool closeStandardError = false;
  std::string standardOutputPath;              // standard output opened on this file (for example /dev/full)
  std::vector<std::pair<int, rlim_t>> limits;  // setrlimit(resource, {value, value}) before the program starts
};
// err is empty when standard error was closed; out is empty when standard output went elsewhere.
Ran RunWith(const RunSpec& spec);

}  // namespace mora::test
