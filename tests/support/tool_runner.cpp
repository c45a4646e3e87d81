/*
 * Runs a program in a forked child with its standard descriptors redirected, then waits for it and
 * returns its exit status or signal with the text it wrote. Output passes through files in a
 * temporary folder rather than pipes, so the parent can wait first and read afterwards without a
 * full pipe stalling the child. Start and Finish are the two halves of one run; RunProgram and
 * RunWith join them and keep the folder alive until the output has been read.
 */
#include "tests/support/tool_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace mora::test {

namespace fs = std::filesystem;

fs::path SourceDir() {
  std::string self = __FILE__;
  return self.substr(0, self.rfind("/tests/support/"));
}

// Climbs at most three levels from the running executable's folder. When nothing is found the text
// returned is no real path, so a run of it ends with Exec's exit code 127.
std::string ToolPath() {
  fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
  for (int up = 0; up < 3 && !dir.empty(); ++up, dir = dir.parent_path()) {
    fs::path tool = dir / "tools/mora-tif/mora-tif";
    if (fs::exists(tool)) return tool.string();
  }
  return "mora-tif (not found beside the tests)";
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::string text = ReadText(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary).write(text.data(), std::streamsize(text.size()));
}

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "mora-tif-test-XXXXXX").string();
  // mkdtemp fills in the X's in place; on failure path_ stays empty, which the destructor checks.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

namespace {

[[noreturn]] void Exec(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  // Reached when execv fails. _exit skips the exit handlers and stream buffers copied from the
  // test process.
  _exit(127);
}

// Ignored signals and the blocked mask survive exec, so the program would otherwise inherit them
// from the test runner.
void DefaultStopSignals() {
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

pid_t Start(const std::string& program, const std::vector<std::string>& args, const fs::path& out,
            const fs::path& err, int errFd) {
  pid_t pid = fork();
  if (pid == 0) {
    DefaultStopSignals();
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = errFd >= 0 ? errFd : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    Exec(program, args);
  }
  return pid;
}

Ran Finish(pid_t pid, const fs::path& out, const fs::path& err) {
  Ran ran;
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) ran.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ran.signal = WTERMSIG(status);
  ran.out = ReadText(out);
  ran.err = ReadText(err);
  return ran;
}

Ran RunProgram(const std::string& program, const std::vector<std::string>& args) {
  TempDir io;
  pid_t pid = Start(program, args, io / "out", io / "err");
  return Finish(pid, io / "out", io / "err");
}

Ran Tool(const std::vector<std::string>& args) {
  return RunProgram(ToolPath(), args);
}

Ran RunWith(const RunSpec& spec) {
  TempDir io;
  WriteText(io / "in", spec.standardInput);
  std::string program = spec.program.empty() ? ToolPath() : spec.program;
  fs::path out = io / "out", err = io / "err";
  pid_t pid = fork();
  if (pid == 0) {
    DefaultStopSignals();
    int in = open((io / "in").c_str(), O_RDONLY);
    // A given path is opened without O_CREAT, so it must already exist.
    int o = spec.standardOutputPath.empty() ? open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                                            : open(spec.standardOutputPath.c_str(), O_WRONLY);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    for (int fd : {in, o, e}) {
      if (fd > 2) close(fd);
    }
    // Closing comes after all the opens and dup2 calls, since open would reuse a freed low number.
    if (spec.closeStandardInput) close(0);
    if (spec.closeStandardOutput) close(1);
    if (spec.closeStandardError) close(2);
    // Limits come last so that they don't hinder the setup: a low RLIMIT_NOFILE, for one, would
    // make the opens above fail.
    for (const auto& [resource, value] : spec.limits) {
      struct rlimit limit {
        value, value
      };
      setrlimit(resource, &limit);
    }
    Exec(program, spec.args);
  }
  return Finish(pid, out, err);
}

}  // namespace mora::test
