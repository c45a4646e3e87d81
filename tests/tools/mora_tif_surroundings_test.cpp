// mora-tif in hostile surroundings: standard descriptors closed or full, resource limits, inputs that are not
// files, names that hold control characters, signals, and the temporary files of runs killed outright.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tiff_builder.h"
#include "tests/support/tool_runner.h"
#include "tests/support/wmf_reader.h"

namespace mora::test {
namespace {

namespace fs = std::filesystem;

constexpr auto kHangLimit = std::chrono::seconds(120);  // only ends a test whose tool hangs; nothing is timed

std::vector<uint8_t> SmallTiff() {
  TiffBuilder builder;
  builder.Image(TiffImage{});
  return builder.Build();
}

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  WriteText(path, std::string(bytes.begin(), bytes.end()));
}

std::vector<fs::path> FilesIn(const fs::path& folder, const std::string& containing) {
  std::vector<fs::path> found;
  if (!fs::exists(folder)) return found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().find(containing) != std::string::npos) found.push_back(entry.path());
  }
  return found;
}

bool ParsesWhole(const fs::path& path, std::string& error) {
  std::vector<uint8_t> bytes = ReadBytes(path);
  Wmf wmf;
  return ParseWmf(bytes.data(), bytes.size(), wmf, error);
}

// Good and refused inputs mixed, so that workers write metafiles while others print refusals.
std::vector<std::string> MixedInputs(const TempDir& work, size_t each) {
  fs::create_directories(work / "in");
  std::vector<std::string> inputs;
  for (size_t i = 0; i < each; ++i) {
    WriteBytes(work / "in" / ("g" + std::to_string(i) + ".tif"), SmallTiff());
    WriteText(work / "in" / ("b" + std::to_string(i) + ".tif"), "not a picture at all\n");
    inputs.push_back((work / "in" / ("g" + std::to_string(i) + ".tif")).string());
    inputs.push_back((work / "in" / ("b" + std::to_string(i) + ".tif")).string());
  }
  return inputs;
}

// Started with standard error closed, the tool must not hand descriptor 2 to a metafile: a refusal's line
// would then land inside another input's .wmf.
TEST(Descriptors, ClosedStandardErrorNeverReachesAMetafile) {
  TempDir work;
  std::vector<std::string> inputs = MixedInputs(work, 20);
  for (int run = 0; run < 3; ++run) {
    fs::remove_all(work / "out");
    RunSpec spec;
    spec.args = {"convert", "-j", "3", "-o", (work / "out").string() + "/"};
    spec.args.insert(spec.args.end(), inputs.begin(), inputs.end());
    spec.closeStandardError = true;
    Ran ran = RunWith(spec);
    EXPECT_EQ(ran.exitCode, 1);
    std::vector<fs::path> written = FilesIn(work / "out", ".wmf");
    EXPECT_EQ(written.size(), 20u);
    for (const fs::path& path : written) {
      std::string error;
      EXPECT_TRUE(ParsesWhole(path, error)) << path << ": " << error;
      EXPECT_EQ(ReadText(path).find("Status"), std::string::npos) << path << " holds a message";
    }
  }
}

// What goes to standard output or comes from standard input must get there, or the tool says it did not.
TEST(Descriptors, StandardStreamsThatCannotBeUsedAreErrors) {
  TempDir work;
  std::string sample = (SourceDir() / "samples/sample.tif").string();
  ASSERT_EQ(Tool({"convert", sample, "-o", (work / "s.wmf").string()}).exitCode, 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool closeIn, closeOut;
    const char* outputPath;
    int exitCode;
    const char* says;
  };
  const Case kCases[] = {
      {"info, output closed",
       {"info", sample},
       false,
       true,
       "",
       1,
       "mora-tif: cannot write the standard output: it is closed"},
      {"info, output full",
       {"info", sample, "--json"},
       false,
       false,
       "/dev/full",
       1,
       "mora-tif: cannot write the standard output: No space left on device"},
      {"render to -, output full",
       {"render", (work / "s.wmf").string(), "-"},
       false,
       false,
       "/dev/full",
       1,
       "cannot write the standard output: No space left on device"},
      {"render to -, output closed",
       {"render", (work / "s.wmf").string(), "-"},
       false,
       true,
       "",
       1,
       "cannot write the standard output: it is closed"},
      {"a list from a closed input",
       {"convert", "--files-from", "-", "-o", (work / "out").string()},
       true,
       false,
       "",
       2,
       "cannot read the list -: standard input is closed"},
      {"help, output full",
       {"convert", "--help"},
       false,
       false,
       "/dev/full",
       1,
       "mora-tif: cannot write the standard output: No space left on device"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunSpec spec;
    spec.args = c.args;
    spec.closeStandardInput = c.closeIn;
    spec.closeStandardOutput = c.closeOut;
    spec.standardOutputPath = c.outputPath;
    Ran ran = RunWith(spec);
    EXPECT_EQ(ran.exitCode, c.exitCode) << ran.err;
    EXPECT_NE(ran.err.find(c.says), std::string::npos) << ran.err;
  }
  // and when it can, render writes the PNG there
  Ran png = Tool({"render", (work / "s.wmf").string(), "-", "--scale", "1/4"});
  EXPECT_EQ(png.exitCode, 0) << png.err;
  ASSERT_GT(png.out.size(), 24u);
  EXPECT_EQ(png.out.substr(1, 3), "PNG");
  EXPECT_EQ(uint8_t(png.out[19]), 40) << "160 units wide at 1/4";
  EXPECT_EQ(uint8_t(png.out[23]), 30);
  // and render reads the metafile from standard input for -
  RunSpec fromInput;
  fromInput.args = {"render", "-", (work / "in.png").string()};
  fromInput.standardInput = ReadText(work / "s.wmf");
  Ran read = RunWith(fromInput);
  EXPECT_EQ(read.exitCode, 0) << read.err;
  std::string drawn = ReadText(work / "in.png");
  ASSERT_GT(drawn.size(), 24u);
  EXPECT_EQ(uint8_t(drawn[19]), 160);
  EXPECT_EQ(uint8_t(drawn[23]), 120);
}

// Past the file size limit one output fails, with its reason and without its temporary file; the rest go on.
TEST(Limits, FileSizeLimitFailsOneFileAndTheBatchGoesOn) {
  TempDir work;
  fs::create_directories(work / "in");
  std::vector<std::string> inputs;
  for (int i = 0; i < 4; ++i) {
    WriteBytes(work / "in" / ("small" + std::to_string(i) + ".tif"), SmallTiff());
    inputs.push_back((work / "in" / ("small" + std::to_string(i) + ".tif")).string());
  }
  fs::copy_file(SourceDir() / "samples/sample.tif", work / "in/large.tif");  // its metafile is about 57 KB
  inputs.insert(inputs.begin() + 2, (work / "in/large.tif").string());
  RunSpec spec;
  spec.args = {"convert", "-j", "1", "-o", (work / "out").string()};
  spec.args.insert(spec.args.end(), inputs.begin(), inputs.end());
  spec.limits = {{RLIMIT_FSIZE, 20000}};
  Ran ran = RunWith(spec);
  EXPECT_EQ(ran.signal, 0) << "ended by a signal";
  EXPECT_EQ(ran.exitCode, 1) << ran.err;
  EXPECT_NE(ran.err.find("in/large.tif: cannot write " + (work / "out/large.wmf").string() + ": File too large\n"),
            std::string::npos)
      << ran.err;
  EXPECT_NE(ran.err.find("5 files: 4 converted, 0 refused, 1 not written"), std::string::npos) << ran.err;
  EXPECT_TRUE(FilesIn(work / "out", ".partial-").empty());
  EXPECT_FALSE(fs::exists(work / "out/large.wmf"));
  for (int i = 0; i < 4; ++i) {
    std::string error;
    EXPECT_TRUE(ParsesWhole(work / "out" / ("small" + std::to_string(i) + ".wmf"), error)) << error;
  }
}

// When the machine cannot give every worker of -j a thread, the batch runs on those it got (or on its own
// thread) instead of ending with an uncaught error.
TEST(Limits, WorkersThatCannotStartAreNamedAndTheBatchRuns) {
  // a thread's stack is as large as the stack limit: at 32 TiB no machine has the memory for one (the kernel
  // refuses the mapping), and the address space holds three at the most; the first thread's own stack only
  // grows as it is used
  const std::vector<std::pair<int, rlim_t>> kLimits = {{RLIMIT_STACK, rlim_t{32} << 40}};
  TempDir work;
  fs::create_directories(work / "in");
  RunSpec spec;
  spec.args = {"convert", "-j", "8", "-o", (work / "out").string()};
  for (int i = 0; i < 8; ++i) {
    WriteBytes(work / "in" / ("f" + std::to_string(i) + ".tif"), SmallTiff());
    spec.args.push_back((work / "in" / ("f" + std::to_string(i) + ".tif")).string());
  }
  spec.limits = kLimits;
  Ran ran = RunWith(spec);
  EXPECT_EQ(ran.signal, 0) << ran.err;
  EXPECT_EQ(ran.exitCode, 0) << ran.err;
  EXPECT_NE(ran.err.find(" of 8 workers could be started ("), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find("mora-tif: 8 files: 8 converted"), std::string::npos) << ran.err;
  EXPECT_EQ(FilesIn(work / "out", ".wmf").size(), 8u);
}

// Inputs that are not regular files never reach the filter, whose open would wait for ever on a FIFO.
TEST(Inputs, WhatIsNotAFileIsNamedAndNotOpened) {
  TempDir work;
  ASSERT_EQ(mkfifo((work / "pipe.tif").c_str(), 0644), 0);
  fs::create_directories(work / "folder.tif");
  WriteBytes(work / "locked.tif", SmallTiff());
  fs::permissions(work / "locked.tif", fs::perms::none);
  bool unreadable = access((work / "locked.tif").c_str(), R_OK) != 0;  // not so for root
  struct Case {
    std::string input;
    const char* why;
  };
  std::vector<Case> cases = {
      {(work / "pipe.tif").string(), "cannot be opened: it is a FIFO"},
      {(work / "folder.tif").string(), "cannot be opened: it is a folder"},
      {"/dev/zero", "cannot be opened: it is a device"},
      {(work / "missing.tif").string(), "cannot be opened: No such file or directory"},
  };
  if (unreadable) cases.push_back({(work / "locked.tif").string(), "cannot be opened: Permission denied"});
  for (const Case& c : cases) {
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"convert", c.input, "-o", (work / "out.wmf").string()},
          std::vector<std::string>{"info", c.input},
          std::vector<std::string>{"render", c.input, (work / "o.png").string()}}) {
      SCOPED_TRACE(command[0] + " " + c.input);
      Ran ran = Tool(command);
      EXPECT_EQ(ran.exitCode, 1);
      EXPECT_NE(ran.err.find(c.input + ": " + c.why + "\n"), std::string::npos) << ran.err;
    }
  }
  EXPECT_FALSE(fs::exists(work / "out.wmf"));
}

// A name cannot start a line of its own in the tool's messages, nor send the terminal a control sequence.
TEST(Inputs, ControlCharactersInNamesAreEscaped) {
  TempDir work;
  std::string fake = "x\nmora-tif: 9 files: 9 converted, 0 refused, 0 not written\n.tif";
  std::string escape = "e\x1b[2Jt\\b.tif";
  WriteText(work / escape, "not a picture\n");
  Ran ran = Tool({"convert", "-o", (work / "out").string(), (work / fake).string(), (work / escape).string()});
  EXPECT_EQ(ran.exitCode, 1);
  EXPECT_NE(ran.err.find("/x\\nmora-tif: 9 files: 9 converted, 0 refused, 0 not written\\n.tif: cannot be opened"),
            std::string::npos)
      << ran.err;
  EXPECT_NE(ran.err.find("/e\\x1b[2Jt\\\\b.tif: Status"), std::string::npos) << ran.err;
  EXPECT_EQ(ran.err.find("\nmora-tif: 9 files"), std::string::npos) << ran.err;
  EXPECT_EQ(ran.err.find('\x1b'), std::string::npos) << ran.err;
}

// What a run killed outright left is removed by the next run that writes there, unless its writer still holds it.
TEST(Interrupts, AbandonedTemporaryFilesAreRemovedAndLiveOnesKept) {
  TempDir work;
  fs::create_directories(work / "out");
  WriteBytes(work / "s.tif", SmallTiff());
  WriteText(work / "out/s.wmf.partial-Ab12Cd", "left by kill -9");
  WriteText(work / "out/s.wmf.partial-Zz99Zz", "still being written");
  WriteText(work / "out/t.wmf.partial-Ab12Cd", "another output's");
  int held = open((work / "out/s.wmf.partial-Zz99Zz").c_str(), O_RDONLY);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  Ran ran = Tool({"convert", (work / "s.tif").string(), "-o", (work / "out").string() + "/"});
  close(held);
  EXPECT_EQ(ran.exitCode, 0) << ran.err;
  EXPECT_NE(ran.err.find("mora-tif: removed " + (work / "out").string() +
                         "/s.wmf.partial-Ab12Cd, left by a run that was killed while writing it\n"),
            std::string::npos)
      << ran.err;
  EXPECT_FALSE(fs::exists(work / "out/s.wmf.partial-Ab12Cd"));
  EXPECT_TRUE(fs::exists(work / "out/s.wmf.partial-Zz99Zz"));
  EXPECT_TRUE(fs::exists(work / "out/t.wmf.partial-Ab12Cd"));
  std::string error;
  EXPECT_TRUE(ParsesWhole(work / "out/s.wmf", error)) << error;
}

// A second signal ends the batch at once, and still leaves no temporary file and no half-written output.
TEST(Interrupts, SecondSignalEndsAtOnceWithoutLeftovers) {
  TempDir work;
  fs::create_directories(work / "in");
  fs::copy_file(SourceDir() / "samples/sample.tif", work / "sample.tif");
  std::vector<std::string> args = {"convert", "-j", "4", "-o", (work / "out").string()};
  for (int i = 0; i < 400; ++i) {
    fs::path link = work / "in" / ("f" + std::to_string(i) + ".tif");
    fs::create_symlink(work / "sample.tif", link);
    args.push_back(link.string());
  }
  pid_t pid = Start(ToolPath(), args, work / "stdout", work / "stderr");
  auto giveUp = std::chrono::steady_clock::now() + kHangLimit;
  while (std::chrono::steady_clock::now() < giveUp && FilesIn(work / "out", ".wmf").size() < 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(pid, SIGTERM);
  kill(pid, SIGTERM);
  Ran ran = Finish(pid, work / "stdout", work / "stderr");
  EXPECT_EQ(ran.signal, SIGTERM) << "exit code " << ran.exitCode << "\n" << ran.err;
  EXPECT_TRUE(FilesIn(work / "out", ".partial-").empty());
  std::vector<fs::path> written = FilesIn(work / "out", ".wmf");
  EXPECT_LT(written.size(), 400u) << "the signals came too late to stop anything";
  for (const fs::path& path : written) {
    std::string error;
    EXPECT_TRUE(ParsesWhole(path, error)) << path << ": " << error;
  }
}

// A batch that cannot go on (its report goes to a pipe whose reader stopped reading) does not finish its files
// at the first signal; the second still ends it, at once.
TEST(Interrupts, SecondSignalEndsABatchThatCannotFinish) {
  TempDir work;
  fs::create_directories(work / "in");
  WriteBytes(work / "small.tif", SmallTiff());
  std::vector<std::string> args = {
      "convert", "-j", "2", "-o", (work / "out").string(), "--report", (work / "report").string()};
  for (int i = 0; i < 600; ++i) {  // far more report lines than a pipe holds
    fs::path link = work / "in" / ("file-with-a-long-name-" + std::to_string(i) + ".tif");
    fs::create_symlink(work / "small.tif", link);
    args.push_back(link.string());
  }
  ASSERT_EQ(mkfifo((work / "report").c_str(), 0644), 0);
  int reader = open((work / "report").c_str(), O_RDONLY | O_NONBLOCK);  // opened, and never read
  ASSERT_GE(reader, 0);
  pid_t pid = Start(ToolPath(), args, work / "stdout", work / "stderr");
  int queued = 0;
  auto giveUp = std::chrono::steady_clock::now() + kHangLimit;
  while (std::chrono::steady_clock::now() < giveUp && queued < 60000) {
    ioctl(reader, FIONREAD, &queued);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (queued < 60000) {
    kill(pid, SIGKILL);
    Ran ran = Finish(pid, work / "stdout", work / "stderr");
    close(reader);
    FAIL() << "the report never filled the pipe\n" << ran.err;
  }
  // signals sent while one is pending merge into one: the signal is repeated, as a user presses Ctrl-C again,
  // until the tool ends; a tool that only finishes its files would wait for the reader for ever, and the test
  // gives up on it after the hang limit
  int status = 0;
  pid_t ended = 0;
  while (std::chrono::steady_clock::now() < giveUp + kHangLimit && (ended = waitpid(pid, &status, WNOHANG)) == 0) {
    kill(pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the tool did not end at the second signal";
  } else {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  }
  close(reader);
  EXPECT_TRUE(FilesIn(work / "out", ".partial-").empty());
}

}  // namespace
}  // namespace mora::test
