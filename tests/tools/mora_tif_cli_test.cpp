// The mora-tif tool from the outside: the built binary run on real files, its outputs opened by independent
// programs, its exit codes, messages, interrupts and help texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/status.h"
#include "core/tiff_codes.h"
#include "tests/support/corpus.h"
#include "tests/support/temp_file.h"
#include "tests/support/tiff_builder.h"
#include "tests/support/tool_runner.h"
#include "tests/support/wmf_reader.h"

namespace mora::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kImageMagick = "/usr/bin/convert";  // called by full path: the real program, not a wrapper
constexpr const char* kWmf2gd = "/usr/bin/wmf2gd";
// A file of exactly 1048576 bytes is still taken, since BatchSelection skips larger ones only.
constexpr uint64_t kMaxBatchFileBytes = 1 << 20;  // keeps the batch quick under the sanitizers
// PictureSelection applies this to the width and to the height, so a long strip 20 pixels high is
// left out however wide it is.
constexpr uint32_t kMinPictureSide = 32;
// 90000 pixels. A 300 x 300 picture passes and so does one of 450 x 200; the limit is on the area,
// not on a side.
constexpr uint32_t kMaxPicturePixels = 300 * 300;
// The interrupt test polls until this much time has gone by and then sends its signal anyway, so a
// tool that wrote nothing fails the checks that follow instead of blocking the run.
constexpr auto kHangLimit = std::chrono::seconds(120);  // only ends a test whose tool hangs; nothing is timed

// A missing file and a file without execute permission both give false. Tests of external programs
// skip on false, while Tool.IsBuilt fails on it.
bool Executable(const char* path) {
  return access(path, X_OK) == 0;
}

// A .wmf that a program can open: parses whole (placeable header, sizes, records up to META_EOF).
bool ParsesWhole(const fs::path& path, Wmf& wmf, std::string& error) {
  // The whole file is read before parsing, so a file cut short is seen by the parser as missing
  // bytes and its reason comes back in error.
  std::vector<uint8_t> bytes = ReadBytes(path);
  return ParseWmf(bytes.data(), bytes.size(), wmf, error);
}

// The pixels of any picture ImageMagick reads, as 8-bit RGB, with its size.
bool ImageMagickRgb(const fs::path& picture, const std::vector<std::string>& readOptions, const fs::path& work,
                    uint32_t& width, uint32_t& height, std::vector<uint8_t>& rgb) {
  // The suffix is added to the full file name, so played.ppm becomes played.ppm.ppm and a PPM
  // input is not overwritten when it lies in work itself. Two pictures with one file name would
  // share the result file.
  fs::path ppm = work / (picture.filename().string() + ".ppm");
  // The options have to stand before the input name: ImageMagick applies settings such as -density
  // while it reads the file that follows them. Given later, they would come too late to change the
  // size at which a metafile is drawn.
  std::vector<std::string> args = readOptions;
  args.push_back(picture.string());
  // The depth of 8 gives one byte per channel and a maximum value of 255, which the header check
  // below relies on. The PPM: prefix sets the format whatever the name ends in.
  args.insert(args.end(), {"-depth", "8", "PPM:" + ppm.string()});
  Ran ran = RunProgram(kImageMagick, args);
  if (ran.exitCode != 0) {
    ADD_FAILURE() << "ImageMagick could not read " << picture << ": " << ran.err;
    return false;
  }
  std::vector<uint8_t> bytes = ReadBytes(ppm);
  std::string text(bytes.begin(), bytes.end());
  std::istringstream head(text);
  std::string magic;
  unsigned maxValue = 0;
  head >> magic >> width >> height >> maxValue;
  if (magic != "P6" || maxValue != 255) return false;
  // Reading the maximum value stops in front of the one whitespace byte that ends the header, so
  // one more byte is skipped. For "P6\n160 120\n255\n" the stream stands at 14 and the pixels
  // start at 15. Skipping whitespace in general would eat pixels whose value is that of a space or
  // a newline.
  size_t start = size_t(head.tellg()) + 1;
  rgb.assign(bytes.begin() + long(start), bytes.end());
  // Three bytes per pixel and nothing after them: 160 x 120 must leave exactly 57600 bytes. The
  // size_t cast keeps the product from being computed in 32 bits.
  return rgb.size() == size_t(width) * height * 3;
}

// The size a PNG file declares.
bool PngSize(const fs::path& path, uint32_t& width, uint32_t& height) {
  std::vector<uint8_t> b = ReadBytes(path);
  // The signature and the start of the first chunk take 16 bytes and the two sizes 8 more, so with
  // 24 bytes the indexes up to 23 below are valid.
  if (b.size() < 24 || std::string(b.begin() + 1, b.begin() + 4) != "PNG") return false;
  // PNG stores its numbers with the highest byte first: the bytes 0, 0, 0, 160 give a width of
  // 160.
  width = uint32_t(b[16]) << 24 | uint32_t(b[17]) << 16 | uint32_t(b[18]) << 8 | b[19];
  height = uint32_t(b[20]) << 24 | uint32_t(b[21]) << 16 | uint32_t(b[22]) << 8 | b[23];
  return true;
}

// Makes one file name out of a relative path, so that files from several corpus folders fit in
// one: derived/ifd0_reduced_then_full.tif becomes derived_ifd0_reduced_then_full.tif. Names that
// differ just in a slash against an underscore would become the same.
std::string Flat(const std::string& file) {
  std::string name = file;
  for (char& c : name) c = c == '/' ? '_' : c;
  return name;
}

// A few dozen corpus files of every kind: up to `perGroup` of each depth, compression and expected status.
std::vector<CatalogRow> BatchSelection(const std::string& dir, size_t perGroup, size_t limit) {
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, size_t> taken;
  std::vector<CatalogRow> chosen;
  for (const CatalogRow& row : ReadCatalog(dir)) {
    // With an error code the size query does not throw, so a row whose file is absent is passed
    // over like one that is too large.
    std::error_code error;
    uintmax_t size = fs::file_size(fs::path(dir) / row.file, error);
    if (error || size > kMaxBatchFileBytes) continue;
    // A combination seen for the first time starts at zero. The reference points into the map, so
    // the increment below is what the next row of the same combination sees. With perGroup 3, the
    // fourth such row is dropped.
    size_t& count = taken[{row.bpp, row.compression, row.expectedStatus}];
    if (count >= perGroup) continue;
    ++count;
    chosen.push_back(row);
    if (chosen.size() == limit) break;
  }
  return chosen;
}

// Links the rows' files into folder under flat names; returns the links in catalog order.
std::vector<std::string> LinkInputs(const std::vector<CatalogRow>& rows, const std::string& corpus,
                                    const fs::path& folder) {
  fs::create_directories(folder);
  std::vector<std::string> links;
  for (const CatalogRow& row : rows) {
    fs::path link = folder / Flat(row.file);
    // A relative link target is resolved from the link's own folder, so corpus has to be an
    // absolute path here. Creating a link that already exists throws, which would show two rows
    // whose flat names collide.
    fs::create_symlink(fs::path(corpus) / row.file, link);
    links.push_back(link.string());
  }
  return links;
}

// Matches the text anywhere in the name, not just at its end, which is how ".partial-" can be
// looked for. It does not enter subfolders, gives the files in no particular order and throws when
// the folder does not exist.
std::vector<fs::path> FilesIn(const fs::path& folder, const std::string& containing) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().find(containing) != std::string::npos) found.push_back(entry.path());
  }
  return found;
}

// Gives a plain failure with the path when the binary is absent, where the other tests would fail
// in less obvious ways.
TEST(Tool, IsBuilt) {
  ASSERT_TRUE(Executable(ToolPath().c_str())) << ToolPath();
}

// ---------------------------------------------------------------------------------------------------------------
// Batches of real files.

TEST(ConvertBatch, CorpusFolderInFourJobs) {
  std::string corpus = CorpusDir();
  std::vector<CatalogRow> rows = BatchSelection(corpus, 3, 36);
  if (rows.empty()) GTEST_SKIP() << "no corpus catalog in " << corpus;
  TempDir work;
  // The catalog's statuses are the classic import's.
  std::vector<std::string> args = {"convert", "--strict", "-j", "4", "-o", (work / "out").string()};
  // The links come back in row order, and the loop below depends on it: inputs[i] is the file that
  // rows[i] describes.
  std::vector<std::string> inputs = LinkInputs(rows, corpus, work / "in");
  args.insert(args.end(), inputs.begin(), inputs.end());
  Ran ran = Tool(args);

  // Counted from the catalog's expected statuses, not from what the tool wrote, so that comparing
  // it with the summary and with the number of .wmf files tests the tool.
  size_t converted = 0;
  std::map<std::string, size_t> refusedByName;
  for (size_t i = 0; i < rows.size(); ++i) {
    const CatalogRow& row = rows[i];
    // Derived as the tool derives it for an output folder: the input's file name with its last
    // extension replaced. The link x_y.tif gives out/x_y.wmf.
    fs::path output = work / "out" / (fs::path(inputs[i]).stem().string() + ".wmf");
    if (row.expectedStatus == StatusOk) {
      ++converted;
      Wmf wmf;
      std::string error;
      ASSERT_TRUE(ParsesWhole(output, wmf, error)) << row.file << ": " << error;
      EXPECT_TRUE(wmf.placeable);
      // The box's right and bottom edges equal the pixel size, so one metafile unit stands for one
      // pixel here.
      EXPECT_EQ(wmf.right, int(row.width)) << row.file;
      EXPECT_EQ(wmf.bottom, int(row.height)) << row.file;
    } else {
      ++refusedByName[StatusName(row.expectedStatus)];
      EXPECT_FALSE(fs::exists(output)) << row.file << " was refused but left " << output;
      // the status, then the reason: never the status's general meaning
      std::string line =
          inputs[i] + ": " + StatusName(row.expectedStatus) + " (" + std::to_string(row.expectedStatus) + "): ";
      size_t at = ran.err.find(line);
      ASSERT_NE(at, std::string::npos) << "no line " << line;
      // Cuts out what follows the prefix up to the end of the line. With the line at 100, a prefix
      // of 40 characters and the newline at 175, it takes 35 characters from 140.
      std::string reason = ran.err.substr(at + line.size(), ran.err.find('\n', at) - at - line.size());
      EXPECT_NE(reason, StatusMeaning(row.expectedStatus)) << row.file;
      EXPECT_NE(ran.err.find("x " + std::string("Reason")), std::string::npos) << "the summary groups by reason";
    }
  }
  // With a single kind of refusal the comma-separated list in the summary would not be tried, so a
  // selection that has become too uniform fails here.
  ASSERT_GT(refusedByName.size(), 1u) << "the selection should hold refusals of several kinds";
  // Builds the exact line expected, such as "mora-tif: 36 files: 30 converted, 6 refused
  // (StatusBadFile 4, StatusUnsupportedCompression 2), 0 not written".
  std::string summary = "mora-tif: " + std::to_string(rows.size()) + " files: " + std::to_string(converted) +
                        " converted, " + std::to_string(rows.size() - converted) + " refused (";
  bool first = true;
  for (const auto& [name, count] : refusedByName) {  // the summary lists statuses by code; names sort alike here
    summary += (first ? "" : ", ") + name + " " + std::to_string(count);
    first = false;
  }
  summary += "), 0 not written\n";
  EXPECT_NE(ran.err.find(summary), std::string::npos) << "expected " << summary << "in\n" << ran.err;
  // One refused file is enough for exit code 1, although the rest of the batch was converted.
  EXPECT_EQ(ran.exitCode, 1);
  // Equal counts show that no output exists beyond the expected ones, which the loop over the rows
  // could not notice. The next check does the same for temporary files.
  EXPECT_EQ(FilesIn(work / "out", ".wmf").size(), converted);
  EXPECT_TRUE(FilesIn(work / "out", ".partial-").empty());
}

// Starts a long batch in the background, waits until three outputs exist, sends SIGINT and then
// inspects what is left: no temporary files, and only whole metafiles under final names.
TEST(ConvertBatch, InterruptLeavesOnlyCompleteFiles) {
  std::string corpus = CorpusDir();
  // Just the files that convert are kept, because the wait below counts outputs and a refused file
  // would leave none.
  std::vector<CatalogRow> accepted;
  for (const CatalogRow& row : BatchSelection(corpus, 2, 40)) {
    if (row.expectedStatus == StatusOk) accepted.push_back(row);
  }
  if (accepted.empty()) GTEST_SKIP() << "no corpus catalog in " << corpus;
  TempDir work;
  fs::create_directories(work / "in");
  // many names for a few files: the batch is long enough to be interrupted in its middle
  constexpr size_t kInputs = 300;
  std::vector<std::string> args = {"convert", "-j", "2", "-o", (work / "out").string()};
  for (size_t i = 0; i < kInputs; ++i) {
    fs::path link = work / "in" / ("f" + std::to_string(i) + ".tif");
    // Cycles through the accepted files: with 7 of them, f0.tif and f7.tif link to the same
    // picture. The link names differ, so each input has its own output and the batch is not
    // rejected for two inputs sharing one.
    fs::create_symlink(fs::path(corpus) / accepted[i % accepted.size()].file, link);
    args.push_back(link.string());
  }
  // Start returns while the tool is still running, which the polling and the signal need; Finish
  // below waits for it and collects its result.
  pid_t pid = Start(ToolPath(), args, work / "stdout", work / "stderr");
  auto giveUp = std::chrono::steady_clock::now() + kHangLimit;
  while (std::chrono::steady_clock::now() < giveUp) {
    // The folder is tested first because FilesIn throws on a missing one, and the tool creates it
    // some time after it has started.
    if (fs::exists(work / "out") && FilesIn(work / "out", ".wmf").size() >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Sent even when the wait has timed out, so that Finish has a process that was told to end.
  kill(pid, SIGINT);
  Ran ran = Finish(pid, work / "stdout", work / "stderr");

  // The tool must end by the signal itself and not with an exit code of its own, so that a calling
  // shell can tell an interrupt from a failure.
  EXPECT_EQ(ran.signal, SIGINT) << "exit code " << ran.exitCode << "\n" << ran.err;
  EXPECT_NE(ran.err.find("not started (interrupted)"), std::string::npos) << ran.err;
  EXPECT_TRUE(FilesIn(work / "out", ".partial-").empty());
  std::vector<fs::path> written = FilesIn(work / "out", ".wmf");
  // The same three files the wait saw: the interrupt must not remove outputs that were already
  // complete.
  EXPECT_GE(written.size(), 3u);
  EXPECT_LT(written.size(), kInputs) << "the interrupt came too late to stop anything";
  // Parsing up to META_EOF would fail on a half-written file, so this shows that a file gets its
  // final name when its content is whole.
  for (const fs::path& path : written) {
    Wmf wmf;
    std::string error;
    EXPECT_TRUE(ParsesWhole(path, wmf, error)) << path << ": " << error;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Outputs: never overwritten unasked, never the input, never two inputs onto one output.

TEST(ConvertOutputs, ExistingFilesAndInputsAreLeftAlone) {
  TempDir work;
  fs::path input = work / "sample.tif";
  // A copy and not a link, because later steps name this file as an output with --force; a failure
  // there must not damage the sample in the repository.
  fs::copy_file(SourceDir() / "samples/sample.tif", input);
  std::vector<uint8_t> inputBytes = ReadBytes(input);
  // Without -o the tool writes beside the input with the extension changed, so this is the file
  // that the first two runs aim at.
  fs::path output = work / "sample.wmf";
  { std::ofstream(output) << "keep me"; }

  Ran refused = Tool({"convert", input.string()});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("it exists (--force replaces it)"), std::string::npos) << refused.err;
  // The exit code alone would not show whether the old file had been truncated before the refusal.
  EXPECT_EQ(ReadText(output), "keep me");

  Ran forced = Tool({"convert", "--force", input.string()});
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  Wmf wmf;
  std::string error;
  EXPECT_TRUE(ParsesWhole(output, wmf, error)) << error;

  // the input itself, named as the output, by its name or through a link
  fs::create_symlink(input, work / "link.wmf");
  // The target link.wmf has another name than the input but leads to the same file, so comparing
  // paths as text would not be enough. --force allows replacing an output, yet it must not lift
  // this check.
  for (const fs::path& target : {input, work / "link.wmf"}) {
    Ran self = Tool({"convert", "--force", input.string(), "-o", target.string()});
    EXPECT_EQ(self.exitCode, 1) << target;
    EXPECT_NE(self.err.find("it is the input file"), std::string::npos) << self.err;
  }
  // Compared with the bytes read at the start, after the runs that tried to write onto the input.
  EXPECT_EQ(ReadBytes(input), inputBytes);

  // two inputs that would land on one output: nothing is converted
  fs::create_directories(work / "a");
  fs::create_directories(work / "b");
  fs::copy_file(input, work / "a/p.tif");
  fs::copy_file(input, work / "b/p.tif");
  // With several inputs -o names a folder, and both files are called p.tif, so both would become
  // out/p.wmf. This is found before any work is done and counts as a usage error, hence exit code
  // 2 and not 1.
  Ran clash =
      Tool({"convert", "-o", (work / "out").string(), (work / "a/p.tif").string(), (work / "b/p.tif").string()});
  EXPECT_EQ(clash.exitCode, 2);
  EXPECT_NE(clash.err.find("out/p.wmf would be written from 2 inputs: "), std::string::npos) << clash.err;
  EXPECT_FALSE(fs::exists(work / "out/p.wmf"));
}

// The host's settings reach the filter as a host's preference block and reference device carry them.
TEST(ConvertOutputs, HostSettingsShapeTheMetafile) {
  std::string sample = (SourceDir() / "samples/sample.tif").string();  // 160 x 120 at 96 dots per inch
  // One set of options with the header values they must lead to. Without a placeable header,
  // right, bottom and inch are expected to be zero.
  struct Case {
    std::vector<std::string> options;
    bool placeable;
    int16_t right, bottom;
    uint16_t inch;
    bool windowExtent;
  };
  // Scaled sizes are pixels x device dpi / 96 x zoom. At 48 dpi, 160 x 120 gives 80 x 60. At 96x48
  // with zoom 2/1, the width is 160 x 96 / 96 x 2 = 320 and the height 120 x 48 / 96 x 2 = 120.
  // The units per inch follow the horizontal dpi, so they are 96 in that case.
  const Case kCases[] = {
      {{}, true, 160, 120, 96, false},
      {{"--window-extent"}, true, 160, 120, 96, true},
      {{"--no-placeable"}, false, 0, 0, 0, false},
      {{"--scale-to-device", "--device-dpi", "48"}, true, 80, 60, 48, false},
      {{"--scale-to-device", "--device-dpi", "96x48", "--zoom", "2/1"}, true, 320, 120, 96, false},
      {{"--scale-to-device", "--device-bits", "1", "--device-dpi", "192"}, true, 320, 240, 192, false},
  };
  TempDir work;
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    // The cases write to one output file in turn, so from the second case on --force is needed.
    std::vector<std::string> args = {"convert", "--force", sample, "-o", (work / "out.wmf").string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Ran ran = Tool(args);
    ASSERT_EQ(ran.exitCode, 0) << ran.err;
    Wmf wmf;
    std::string error;
    ASSERT_TRUE(ParsesWhole(work / "out.wmf", wmf, error)) << error;
    EXPECT_EQ(wmf.placeable, c.placeable);
    EXPECT_EQ(wmf.right, c.right);
    EXPECT_EQ(wmf.bottom, c.bottom);
    EXPECT_EQ(wmf.inch, c.inch);
    bool windowExtent = false;
    // The whole record list is searched, so the flag is also right for the cases that must have no
    // such record.
    for (const WmfRecord& r : wmf.records) windowExtent = windowExtent || r.function == kMetaSetWindowExt;
    EXPECT_EQ(windowExtent, c.windowExtent);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The command line.

TEST(CommandLine, ExitCodes) {
  std::string sample = (SourceDir() / "samples/sample.tif").string();
  TempDir work;
  std::string out = (work / "out.wmf").string();  // a usage error must leave it unwritten
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* says;  // in standard error, or in standard output for --version
  };
  // The bad --zoom and --device-dpi values come with --scale-to-device, so that the message is
  // about the value; three later cases leave the mode out to get the message about that instead.
  // The bad --scale values are given with a TIFF input that render refuses with 1, so exit code 2
  // shows that the options are checked before the file is opened.
  const Case kCases[] = {
      {{}, 2, "A subcommand is required"},
      {{"bogus"}, 2, "mora-tif: unknown command 'bogus': the commands are convert, render and info"},
      {{"convert"}, 2, "INPUT is required"},
      {{"convert", "--zoom", "1/x", "--scale-to-device", sample, "-o", out}, 2, "--zoom wants NUM/DEN"},
      {{"convert", "--zoom", "0/2", "--scale-to-device", sample, "-o", out}, 2, "--zoom wants NUM/DEN"},
      {{"convert", "--zoom", "2/0", "--scale-to-device", sample, "-o", out}, 2, "--zoom wants NUM/DEN"},
      {{"convert", "--device-dpi", "70000", "--scale-to-device", sample, "-o", out},
       2,
       "--device-dpi wants X or XxY"},
      {{"convert", "--device-dpi", "0", "--scale-to-device", sample, "-o", out}, 2, "--device-dpi wants X or XxY"},
      {{"convert", "--device-dpi", "96x0", "--scale-to-device", sample, "-o", out}, 2, "--device-dpi wants X or XxY"},
      {{"convert", "--zoom", "2/1", sample, "-o", out},
       2,
       "--zoom sets the device-scaled mode: it needs --scale-to-device"},
      {{"convert", "--device-dpi", "48", sample, "-o", out}, 2, "--device-dpi sets the device-scaled mode"},
      {{"convert", "--device-bits", "8", sample, "-o", out}, 2, "--device-bits sets the device-scaled mode"},
      {{"convert", "-j", "0", sample, "-o", out}, 2, "--jobs"},
      {{"convert", "--device-bits", "7", "--scale-to-device", sample, "-o", out}, 2, "--device-bits"},
      {{"convert", "--preview", "p.png", sample, "/nonexistent/other.tif"}, 2, "--preview names one file"},
      {{"convert", "-0", sample, "-o", out}, 2, "give --files-from"},
      {{"convert", "--keep-tree", sample}, 2, "give -o"},
      {{"convert", "--root", "/", sample, "-o", out}, 2, "give --keep-tree"},
      {{"convert", "/nonexistent/missing.tif", "-o", "/nonexistent/missing.wmf"},
       1,
       "/nonexistent/missing.tif: cannot be opened: No such file or directory\n"},
      {{"convert", (SourceDir() / "samples").string(), "-o", "/nonexistent/x.wmf"},
       1,
       "/samples: cannot be opened: it is a folder\n"},
      {{"convert", "-", "-o", out},
       1,
       "-: cannot be opened: the filter reads a file by its name, not standard input"},
      {{"render", sample, "/nonexistent/x.png"}, 1, "not a metafile"},
      {{"render", sample, "x.png", "--scale", "0"}, 2, "--scale wants S or NUM/DEN from 1/64 to 64"},
      {{"render", sample, "x.png", "--scale", "1/0"}, 2, "--scale wants S or NUM/DEN"},
      {{"render", sample, "x.png", "--scale", "65"}, 2, "--scale wants S or NUM/DEN"},
      {{"info"}, 2, "INPUT is required"},
      {{"info", "/nonexistent/missing.tif"},
       1,
       "/nonexistent/missing.tif: cannot be opened: No such file or directory"},
      {{"--version"}, 0, "mora-tif 0.1.0"},
  };
  for (const Case& c : kCases) {
    Ran ran = Tool(c.args);
    // Both streams are joined so that one search serves the error cases and --version alike.
    std::string shown = ran.err + ran.out;
    EXPECT_EQ(ran.exitCode, c.exitCode) << testing::PrintToString(c.args) << "\n" << shown;
    EXPECT_NE(shown.find(c.says), std::string::npos) << testing::PrintToString(c.args) << "\n" << shown;
    // No case may write this shared path. Once one did, the cases after it would fail here as
    // well, so the first failure is the one to look at.
    EXPECT_FALSE(fs::exists(out)) << testing::PrintToString(c.args) << " converted before the usage error";
  }
}

// Every option that --help shows is described in the usage document, and every command has --help.
TEST(CommandLine, HelpAgreesWithTheUsageDocument) {
  std::string usage = ReadText(SourceDir() / "docs/usage.md");
  ASSERT_FALSE(usage.empty());
  // An option counts at the start of the text or after whitespace or a comma, so both names in
  // "-j,--jobs" are found, while a hyphen inside a word is not. The character after the dashes
  // must be a lower-case letter, which leaves out an option such as -0.
  std::regex option(R"((?:^|[\s,])(--?[a-z][a-z-]*))");
  // The empty command stands for the help of the tool as a whole.
  for (const std::vector<std::string>& command : {std::vector<std::string>{}, {"convert"}, {"render"}, {"info"}}) {
    std::vector<std::string> args = command;
    args.push_back("--help");
    Ran ran = Tool(args);
    ASSERT_EQ(ran.exitCode, 0) << testing::PrintToString(args);
    // Skips the text above the option list. When there is no such heading, the position is limited
    // to the text's length, which gives an empty string where substr would otherwise throw; the
    // count below then reports it.
    std::string options = ran.out.substr(std::min(ran.out.find("Options:"), ran.out.size()));
    size_t found = 0;
    for (std::sregex_iterator it(options.begin(), options.end(), option), end; it != end; ++it) {
      std::string name = (*it)[1];
      if (name == "-h" || name == "--help") continue;
      ++found;
      // The opening backquote means that the document must show the option as code, not merely
      // mention the word.
      EXPECT_NE(usage.find("`" + name), std::string::npos) << name << " of " << testing::PrintToString(args);
    }
    // Without this, a change in the help's layout that hid the options from the pattern would let
    // the test pass with nothing compared.
    EXPECT_GT(found, 0u) << ran.out;
    if (!command.empty()) {
      EXPECT_NE(usage.find("## " + command[0]), std::string::npos) << command[0];
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The written metafile in independent programs, and the tool's own drawings.

// Files of every depth whose picture libtiff can give.
std::vector<CatalogRow> PictureSelection(const std::string& corpus) {
  std::vector<CatalogRow> chosen;
  std::set<uint32_t> depths;
  for (const CatalogRow& row : ReadCatalog(corpus)) {
    // big enough for every program to draw at 72 dots per inch, small enough to compare quickly
    if (row.expectedStatus != StatusOk || row.predictable != "yes" || row.width < kMinPictureSide ||
        row.height < kMinPictureSide || row.width * row.height > kMaxPicturePixels) {
      continue;
    }
    // The insertion succeeds for a depth not seen before and fails for a repeated one, which is
    // then passed over.
    if (depths.insert(row.bpp).second) chosen.push_back(row);
  }
  return chosen;
}

// Draws each metafile twice: once as written, to check the size that its header leads to, and once
// from a copy with a changed header, to compare the pixels with those that libtiff decodes.
TEST(WrittenMetafile, ImageMagickDrawsTheExpectedPixels) {
  if (!Executable(kImageMagick)) GTEST_SKIP() << "no " << kImageMagick;
  std::string corpus = CorpusDir();
  std::vector<CatalogRow> rows = PictureSelection(corpus);
  if (rows.empty()) GTEST_SKIP() << "no corpus catalog in " << corpus;
  TempDir work;
  for (const CatalogRow& row : rows) {
    SCOPED_TRACE(row.file);
    fs::path input = fs::path(corpus) / row.file;
    fs::path wmfPath = work / (Flat(row.file) + ".wmf");
    Ran ran = Tool({"convert", input.string(), "-o", wmfPath.string()});
    ASSERT_EQ(ran.exitCode, 0) << ran.err;
    Wmf wmf;
    std::string error;
    ASSERT_TRUE(ParsesWhole(wmfPath, wmf, error)) << error;
    ExpectedPicture expected = ExpectedPictureFromLibtiff(input.string());
    ASSERT_TRUE(expected.error.empty()) << expected.error;
    // at a density of the header's units per inch, the picture has one pixel per unit
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
    // The drawn size is units / inch x density, so with both at 96 a box of 160 units becomes 160
    // pixels.
    ASSERT_TRUE(ImageMagickRgb(wmfPath, {"-density", std::to_string(wmf.inch)}, work.path(), width, height, rgb));
    EXPECT_EQ(width, uint32_t(wmf.right));
    EXPECT_EQ(height, uint32_t(wmf.bottom));
    EXPECT_EQ(width, expected.width);
    EXPECT_EQ(height, expected.height);
    // ImageMagick places every band exactly only at 72 units per inch: a copy says so, the records unchanged
    fs::path at72 = work / (Flat(row.file) + ".72.wmf");
    std::vector<uint8_t> bytes = ReadBytes(wmfPath);
    // Bytes 14 and 15 of the placeable header hold the units per inch, low byte first. Changing
    // them changes the scale and leaves the drawing records after the 22-byte header as they are.
    bytes[14] = 72;
    bytes[15] = 0;
    // The header's last word is a checksum over the ten words before it, so it has to be computed
    // again after the change; a reader that checks it would refuse the copy otherwise.
    uint16_t checksum = 0;
    // Takes bytes 0 to 19 in pairs with the low byte first: the changed pair 72, 0 enters as
    // 0x0048.
    for (size_t i = 0; i < 20; i += 2) checksum ^= uint16_t(bytes[i] | bytes[i + 1] << 8);
    bytes[20] = uint8_t(checksum);
    bytes[21] = uint8_t(checksum >> 8);
    std::ofstream(at72, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
    // The point filter picks single pixels and does not blend neighbours, which an exact
    // comparison needs.
    ASSERT_TRUE(ImageMagickRgb(at72, {"-density", "72", "-filter", "point"}, work.path(), width, height, rgb));
    ASSERT_EQ(width, expected.width);
    ASSERT_EQ(height, expected.height);
    // Compared as one true or false value, so a mismatch does not print the content of both
    // vectors.
    EXPECT_TRUE(rgb == expected.rgb) << "ImageMagick draws other pixels than libtiff decodes";
  }
}

// Checks the size with a second, independent reader. Since PngSize reads the result, this test
// does not need ImageMagick.
TEST(WrittenMetafile, Wmf2gdOpensItAtThePlaceableSize) {
  if (!Executable(kWmf2gd)) GTEST_SKIP() << "no " << kWmf2gd << " (Debian libwmf-bin)";
  std::string corpus = CorpusDir();
  std::vector<CatalogRow> rows = PictureSelection(corpus);
  if (rows.empty()) GTEST_SKIP() << "no corpus catalog in " << corpus;
  TempDir work;
  for (const CatalogRow& row : rows) {
    SCOPED_TRACE(row.file);
    fs::path wmfPath = work / (Flat(row.file) + ".wmf");
    fs::path png = work / (Flat(row.file) + ".png");
    ASSERT_EQ(Tool({"convert", (fs::path(corpus) / row.file).string(), "-o", wmfPath.string()}).exitCode, 0);
    Wmf wmf;
    std::string error;
    ASSERT_TRUE(ParsesWhole(wmfPath, wmf, error)) << error;
    Ran ran = RunProgram(kWmf2gd, {"-t", "png", "-o", png.string(), wmfPath.string()});
    // Looked at before the exit code, because libwmf can stop over missing fonts even for a
    // picture without text. That is a matter of the machine, so the test is skipped and not
    // failed.
    if (ran.err.find("failed to load *any* font") != std::string::npos) {
      GTEST_SKIP() << "libwmf finds no fonts (Debian gsfonts)";
    }
    ASSERT_EQ(ran.exitCode, 0) << ran.err;
    uint32_t width = 0, height = 0;
    ASSERT_TRUE(PngSize(png, width, height));
    // libwmf draws at 72 dots per inch: the bounding box in inches, times 72
    EXPECT_NEAR(double(width), double(wmf.right) * 72 / wmf.inch, 1.0);
    EXPECT_NEAR(double(height), double(wmf.bottom) * 72 / wmf.inch, 1.0);
  }
}

// Makes the same picture by five routes, the preview, the played drawing and render on three kinds
// of metafile, and requires each to equal libtiff's pixels. It then checks a reduced drawing and
// the preview kept in the repository.
TEST(Drawings, PreviewRenderAndPlayedAgree) {
  if (!Executable(kImageMagick)) GTEST_SKIP() << "no " << kImageMagick << " to read the PNG files";
  TempDir work;
  std::string sample = (SourceDir() / "samples/sample.tif").string();
  ExpectedPicture expected = ExpectedPictureFromLibtiff(sample);
  ASSERT_TRUE(expected.error.empty()) << expected.error;

  Ran ran =
      Tool({"convert", sample, "-o", (work / "placeable.wmf").string(), "--preview", (work / "preview.png").string(),
            "--played", (work / "played.ppm").string(), "--records", (work / "records.txt").string()});
  ASSERT_EQ(ran.exitCode, 0) << ran.err;
  // This one has neither a placeable header nor a window extent, so render has to find its size
  // from the bitmaps themselves.
  ASSERT_EQ(Tool({"convert", sample, "--no-placeable", "-o", (work / "bare.wmf").string()}).exitCode, 0);
  ASSERT_EQ(
      Tool({"convert", sample, "--no-placeable", "--window-extent", "-o", (work / "window.wmf").string()}).exitCode,
      0);
  // Records are listed by function number in hexadecimal, and 0f43 is the one that draws a bitmap.
  EXPECT_NE(ReadText(work / "records.txt").find("0f43 "), std::string::npos) << "no META_STRETCHDIB listed";

  // the placeable box, the window the records set, and the bitmaps' extent all give the picture's size
  std::vector<std::pair<std::string, fs::path>> pictures = {{"preview", work / "preview.png"},
                                                            {"played", work / "played.ppm"}};
  for (const char* name : {"placeable", "bare", "window"}) {
    fs::path png = work / (std::string(name) + ".png");
    // No --scale is given, so one unit must become one pixel for the comparison below.
    Ran render = Tool({"render", (work / (std::string(name) + ".wmf")).string(), png.string()});
    ASSERT_EQ(render.exitCode, 0) << name << ": " << render.err;
    pictures.emplace_back(name, png);
  }
  for (const auto& [name, path] : pictures) {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(ImageMagickRgb(path, {}, work.path(), width, height, rgb)) << name;
    EXPECT_EQ(width, expected.width) << name;
    EXPECT_EQ(height, expected.height) << name;
    EXPECT_TRUE(rgb == expected.rgb) << name << " differs from libtiff's picture";
  }

  // a half-size drawing averages the pixels it covers
  ASSERT_EQ(
      Tool({"render", (work / "placeable.wmf").string(), (work / "half.png").string(), "--scale", "0.5"}).exitCode,
      0);
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> half;
  ASSERT_TRUE(ImageMagickRgb(work / "half.png", {}, work.path(), width, height, half));
  ASSERT_EQ(width, expected.width / 2);
  ASSERT_EQ(height, expected.height / 2);
  // The steps of 17 and 13 sample the 80 x 60 drawing at 4 rows and 7 columns, 28 pixels in all.
  // Both steps are odd, so even and odd positions are covered.
  for (uint32_t y = 0; y < height; y += 17) {
    for (uint32_t x = 0; x < width; x += 13) {
      for (int c = 0; c < 3; ++c) {
        unsigned sum = 0;
        for (uint32_t dy = 0; dy < 2; ++dy) {
          // Pixel x, y of the small drawing covers columns 2x and 2x + 1 of rows 2y and 2y + 1.
          // For 13, 17 these are columns 26 and 27 of rows 34 and 35.
          for (uint32_t dx = 0; dx < 2; ++dx)
            sum += expected.rgb[((2 * y + dy) * expected.width + 2 * x + dx) * 3 + c];
        }
        // Adding 2 before dividing rounds to the nearest value, with halves going up: 10, 10, 11
        // and 11 sum to 42, and 44 / 4 gives 11.
        EXPECT_EQ(half[(y * width + x) * 3 + c], (sum + 2) / 4) << x << ", " << y;
      }
    }
  }

  // the preview in the repository is the one the tool makes of the sample
  std::vector<uint8_t> committed, made;
  uint32_t cw = 0, ch = 0, mw = 0, mh = 0;
  ASSERT_TRUE(ImageMagickRgb(SourceDir() / "docs/sample-preview.png", {}, work.path(), cw, ch, committed));
  ASSERT_TRUE(ImageMagickRgb(work / "preview.png", {}, work.path(), mw, mh, made));
  // Pixels are compared and not file bytes, so another PNG compression of the same picture still
  // passes. A change that alters the sample's drawing needs a new preview file.
  EXPECT_TRUE(cw == mw && ch == mh && committed == made) << "docs/sample-preview.png is out of date";
}

// A record the player cannot draw is named, and the picture is still written as far as it was drawn.
TEST(Drawings, RenderNamesRecordsItCannotDraw) {
  TempDir work;
  std::string sample = (SourceDir() / "samples/sample.tif").string();
  // Without the placeable header the standard header starts at byte 0, which the fixed offsets
  // used below depend on.
  ASSERT_EQ(Tool({"convert", sample, "--no-placeable", "-o", (work / "bare.wmf").string()}).exitCode, 0);
  std::vector<uint8_t> wmf = ReadBytes(work / "bare.wmf");
  // The header takes 18 bytes and META_EOF 6, so more than 24 means that there is at least one
  // record between them.
  ASSERT_GT(wmf.size(), 24u);
  // before META_EOF, a META_EXTTEXTOUT that holds no text: 4 words
  const uint8_t kRecord[] = {4, 0, 0, 0, 0x32, 0x0A, 0, 0};
  // META_EOF is three words long, so 6 bytes before the end is where it starts. A record placed
  // after it would not be read.
  wmf.insert(wmf.end() - 6, std::begin(kRecord), std::end(kRecord));
  uint32_t words = uint32_t(wmf.size() / 2);  // the header's size of the whole metafile, in words
  // The size field is at bytes 6 to 9, low byte first. Left at its old value, it would be 4 words
  // short of the real length.
  wmf[6] = uint8_t(words);
  wmf[7] = uint8_t(words >> 8);
  wmf[8] = uint8_t(words >> 16);
  wmf[9] = uint8_t(words >> 24);
  std::ofstream(work / "odd.wmf", std::ios::binary)
      .write(reinterpret_cast<const char*>(wmf.data()), long(wmf.size()));
  Wmf parsed;
  std::string error;
  // Shows that the changed file is still sound, so the warning below comes from the drawing and
  // not from a broken structure.
  ASSERT_TRUE(ParsesWhole(work / "odd.wmf", parsed, error)) << error;

  Ran ran = Tool({"render", (work / "odd.wmf").string(), (work / "odd.png").string()});
  // An incomplete drawing counts as a failure in the exit code, although the PNG has been written.
  EXPECT_EQ(ran.exitCode, 1);
  EXPECT_NE(ran.err.find("warning: the player does not draw 1 record (0x0a32)"), std::string::npos) << ran.err;
  uint32_t width = 0, height = 0;
  ASSERT_TRUE(PngSize(work / "odd.png", width, height));
  EXPECT_EQ(width, 160u);
  EXPECT_EQ(height, 120u);
}

// ---------------------------------------------------------------------------------------------------------------
// info.

TEST(Info, NamesACompressionWithoutACodec) {
  TiffBuilder tiff;
  // The compression number is all that matters here: info names it from the tag, so the strips
  // need not hold JPEG data.
  tiff.Image({.compression = CompressionJpeg});
  TempFile file(tiff.Build());
  // Neither import has a codec for it, so both end with 1 and the lines differ in the import's
  // name alone.
  for (const bool strict : {false, true}) {
    Ran text = strict ? Tool({"info", "--strict", file.c_str()}) : Tool({"info", file.c_str()});
    EXPECT_EQ(text.exitCode, 1);
    const std::string line =
        std::string("compression        7 (JPEG; no codec in the ") + (strict ? "strict" : "extended") + " import)\n";
    EXPECT_NE(text.out.find(line), std::string::npos) << text.out;
  }
}

// info reads a file in the import convert uses: the extended one by default, the classic one with --strict.
TEST(Info, ReadsInTheImportConvertUses) {
  TiffBuilder tiff;
  tiff.Image({.compression = CompressionAdobeDeflate});
  TempFile file(tiff.Build());
  struct Case {
    std::vector<std::string> options;
    int exitCode;
    const char* status;
    const char* compression;
  };
  const Case cases[] = {
      {{}, 0, "status: StatusOk (0)", "compression        8 (Deflate (Adobe))\n"},
      {{"--json"}, 0, "\"status\": {\"code\": 0, \"name\": \"StatusOk\"", "\"compression\": 8"},
      {{"--strict"},
       1,
       "status: StatusUnsupportedCompression (5341)",
       "compression        8 (Deflate (Adobe); no codec in the strict import)\n"},
      {{"--strict", "--json"},
       1,
       "\"status\": {\"code\": 5341, \"name\": \"StatusUnsupportedCompression\"",
       "\"compression\": 8"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"info", file.path};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Ran ran = Tool(args);
    // The arguments start with the command and the file, so index 2 is the case's first option.
    // The default case has none and gets a label of its own.
    const std::string shown = args.size() > 2 ? args[2] : "(default)";
    EXPECT_EQ(ran.exitCode, c.exitCode) << shown << "\n" << ran.err;
    EXPECT_NE(ran.out.find(c.status), std::string::npos) << shown << "\n" << ran.out;
    EXPECT_NE(ran.out.find(c.compression), std::string::npos) << shown << "\n" << ran.out;
  }
  // convert agrees: the file's structure is read alike, whatever its strips hold.
  Ran strictConvert = Tool({"convert", "--strict", "-o", file.path + ".wmf", file.path});
  EXPECT_EQ(strictConvert.exitCode, 1);
  EXPECT_NE(strictConvert.err.find("StatusUnsupportedCompression"), std::string::npos) << strictConvert.err;
}

// Checks exact parts of both output forms on the sample first, which needs no corpus, and then two
// properties that need corpus files.
TEST(Info, ShowsTheDirectoryAndFieldsWithoutDecoding) {
  std::string sample = (SourceDir() / "samples/sample.tif").string();
  Ran text = Tool({"info", sample});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // The spaces between name and value are part of what is checked, so a change in the column
  // layout fails here too.
  for (const char* line :
       {"status: StatusOk (0): ", "byte order: II", "directory: 0 of the chain", "imageWidth         160\n",
        "imageLength        120\n", "bitsPerPixel       24\n", "compression        1 (none)\n",
        "xDpi               96\n", "stripOffsets       8 values:"}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << " in\n" << text.out;
  }
  Ran json = Tool({"info", sample, "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // A row of 160 pixels with 24 bits each takes 480 bytes.
  for (const char* part : {"\"status\": {\"code\": 0, \"name\": \"StatusOk\"", "\"imageWidth\": 160",
                           "\"rowBytes\": 480", "\"directory\": {\"index\": 0, \"offset\": "}) {
    EXPECT_NE(json.out.find(part), std::string::npos) << part << " in\n" << json.out;
  }

  std::string corpus = CorpusDir();
  std::vector<CatalogRow> rows = ReadCatalog(corpus);
  // Comes after the checks on the sample, so these run even where there is no corpus.
  if (rows.empty()) GTEST_SKIP() << "no corpus catalog in " << corpus;
  for (const CatalogRow& row : rows) {
    // a reduced-resolution image first: the filter takes the second directory
    if (row.file == "derived/ifd0_reduced_then_full.tif") {
      Ran skipped = Tool({"info", (fs::path(corpus) / row.file).string(), "--json"});
      EXPECT_EQ(skipped.exitCode, 0) << skipped.err;
      // Index 1 is the second directory, counted from 0, and the width must be the catalog's,
      // which is that of the full image.
      EXPECT_NE(skipped.out.find("\"directory\": {\"index\": 1,"), std::string::npos) << skipped.out;
      EXPECT_NE(skipped.out.find("\"imageWidth\": " + std::to_string(row.width)), std::string::npos);
    }
  }
  // a refused file: the reader's status, as the strict import gives it (the catalog's statuses are its)
  for (const CatalogRow& row : rows) {
    if (row.expectedStatus == StatusOk || row.expectedStatus == StatusBadFile) continue;
    Ran refused = Tool({"info", "--strict", (fs::path(corpus) / row.file).string()});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.out.find(std::string("status: ") + StatusName(row.expectedStatus)), std::string::npos)
        << row.file << "\n"
        << refused.out;
    // One refused file is enough for this check, so the loop ends after the first.
    break;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The progress line, on a terminal the test makes.

TEST(Progress, OnATerminalOnlyAndNotWhenQuiet) {
  TempDir work;
  std::string sample = (SourceDir() / "samples/sample.tif").string();
  std::vector<std::string> inputs;
  for (int i = 0; i < 3; ++i) {
    fs::path link = work / ("s" + std::to_string(i) + ".tif");
    // Three names for one sample, so that each has an output of its own and the batch has three
    // steps to show.
    fs::create_symlink(sample, link);
    inputs.push_back(link.string());
  }
  {
    // Tried here first because GTEST_SKIP returns without a value, which the lambda below,
    // returning a string, could not do.
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal here";
    close(master);
    close(slave);
  }
  auto onTerminal = [&](std::vector<std::string> extra) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return std::string("no terminal");
    std::vector<std::string> args = {"convert", "--force", "-o", (work / "out").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), inputs.begin(), inputs.end());
    // The tool gets the slave end in place of the file for standard error, so nothing is expected
    // in that file.
    pid_t pid = Start(ToolPath(), args, work / "stdout", work / "unused", slave);
    // The test's own copy has to be closed. While it stayed open, the terminal would still have a
    // user after the tool ended, and the read below would wait for ever.
    close(slave);
    std::string seen;
    char buffer[4096];
    for (;;) {
      ssize_t n = read(master, buffer, sizeof buffer);  // EIO once the tool has closed the terminal
      if (n <= 0) break;
      seen.append(buffer, size_t(n));
    }
    close(master);
    int status = 0;
    // Waits after the output has been read to its end. In the other order, a tool that filled the
    // terminal's buffer would block and neither side would go on. The call also removes the ended
    // process.
    waitpid(pid, &status, 0);
    return seen;
  };
  std::string shown = onTerminal({});
  EXPECT_NE(shown.find("mora-tif: 3 files: 3 converted"), std::string::npos) << shown;
  // every drawing of the line has one width, and the finished state is drawn once
  std::vector<std::string> frames;
  // A drawing starts after a carriage return and runs to the next one, to an escape sequence or to
  // the end of the text. With the return at 10 and the escape at 60, it is the 49 characters from
  // 11 on.
  for (size_t at = shown.find('\r'); at != std::string::npos; at = shown.find('\r', at + 1)) {
    size_t end = shown.find_first_of("\r\x1b", at + 1);
    std::string frame = shown.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    // The terminal also turns each newline into a carriage return and a newline, so some pieces
    // are not drawings. The summary has a colon after "files", so two spaces there mark the
    // progress line.
    if (frame.find(" files  ") != std::string::npos) frames.push_back(frame);
  }
  ASSERT_FALSE(frames.empty()) << shown;
  size_t finished = 0;
  for (const std::string& frame : frames) {
    // A shorter drawing over a longer one would leave the old one's last characters on the screen.
    EXPECT_EQ(frame.size(), frames.front().size()) << "'" << frame << "' and '" << frames.front() << "'";
    if (frame.find("3/3 files") != std::string::npos) ++finished;
  }
  EXPECT_EQ(finished, 1u) << shown;
  std::string quiet = onTerminal({"--quiet"});
  // Quiet removes the summary as well as the progress line.
  EXPECT_EQ(quiet, "");

  // standard error into a file: the summary without the progress line
  Ran toFile = Tool({"convert", "--force", "-o", (work / "out").string(), inputs[0], inputs[1], inputs[2]});
  EXPECT_EQ(toFile.exitCode, 0);
  // The whole text is compared, so a single carriage return or leftover of the progress line would
  // fail.
  EXPECT_EQ(toFile.err, "mora-tif: 3 files: 3 converted, 0 refused, 0 not written\n");
}

// The string is built from the full range of bytes, so zero bytes inside the data are kept.
void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  WriteText(path, std::string(bytes.begin(), bytes.end()));
}

// Files that each show one message: refused ones with their reason, doubtful ones with their warning.
struct ReasonFiles {
  TempDir dir;
  fs::path tiled, jpeg, page, fax, png, bigTiff, empty, good;
  ReasonFiles() {
    TiffBuilder tiles;
    // Offsets of strips are taken out and the tile sizes put in, so the directory describes a
    // tiled image. No tile data is needed, because the refusal follows from the tags.
    tiles.Image({}).Remove(TagStripOffsets).Add(LongEntry(TagTileWidth, 256)).Add(LongEntry(TagTileLength, 256));
    // The assignment inside the call stores the path in the member and passes it on, here and in
    // the lines below.
    WriteBytes(tiled = dir / "map.tif", tiles.Build());
    TiffBuilder photo;
    photo.Image({}).Set(ShortEntry(TagCompression, 7));
    WriteBytes(jpeg = dir / "photo.tif", photo.Build());
    TiffBuilder pages;
    // The value 2 sets the bit that marks one page of a multi-page document; the strict import
    // refuses a file for it.
    pages.Image({}).Set(LongEntry(TagNewSubfileType, 2));
    WriteBytes(page = dir / "p1.tif", pages.Build());
    TiffBuilder faxes;
    // The two resolutions differ, which is what the warning is about: 98 / 204 is 0.48, the 48%
    // that the test expects.
    faxes.Image({.width = 16, .length = 16, .xResNum = 204, .yResNum = 98});
    WriteBytes(fax = dir / "fax.tif", faxes.Build());
    // The eight bytes of the PNG signature and the length of the first chunk. This is enough to
    // recognise the format and too little to be a picture.
    WriteBytes(png = dir / "picture.tif", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13});
    // The version is 43 where a classic TIFF has 42, followed by the offset size of 8 and the
    // first half of an 8-byte offset.
    WriteBytes(bigTiff = dir / "big.tif", {'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0});
    WriteBytes(empty = dir / "empty.tif", {});
    TiffBuilder plain;
    plain.Image({});
    WriteBytes(good = dir / "good.tif", plain.Build());
  }
};

TEST(ToolReasons, ConvertSaysWhyAndGroupsTheRefusals) {
  ReasonFiles files;
  TempDir out;
  // A second tiled file makes that reason the most frequent one; without it the order of the
  // groups could not be checked.
  fs::copy_file(files.tiled, files.dir / "more-tiles.tif");
  // the classic import, which refuses a page of a multi-page document
  Ran ran = Tool({"convert", "--strict", "-o", out.path().string(), files.tiled, files.jpeg, files.page, files.png,
                  files.good, files.dir / "missing.tif", files.dir / "more-tiles.tif"});
  EXPECT_EQ(ran.exitCode, 1);
  const std::string tiled = files.tiled.string() +
                            ": StatusBadFile (5309): the image is stored in tiles (TileWidth 256, TileLength 256), "
                            "not strips\n";
  EXPECT_NE(ran.err.find(tiled), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find(files.jpeg.string() + ": StatusUnsupportedCompression (5341): compression 7 (JPEG)\n"),
            std::string::npos)
      << ran.err;
  EXPECT_NE(ran.err.find(files.page.string() +
                         ": StatusBadFile (5309): directory 0 is marked as one page of a multi-page document "
                         "(NewSubfileType 2)\n"),
            std::string::npos)
      << ran.err;
  EXPECT_NE(ran.err.find(files.png.string() + ": StatusNotTiff (5307): it is a PNG picture"), std::string::npos);
  EXPECT_NE(ran.err.find((files.dir / "missing.tif").string() + ": cannot be opened: No such file or directory"),
            std::string::npos)
      << ran.err;
  // no line gives only a status's general meaning
  EXPECT_EQ(ran.err.find(StatusMeaning(StatusBadFile)), std::string::npos) << ran.err;
  // the summary: the reasons, the most frequent first
  const size_t summary = ran.err.find("mora-tif: 7 files: 1 converted, 5 refused");
  ASSERT_NE(summary, std::string::npos) << ran.err;
  // The messages also stand in the lines for the single files, so the groups are looked for from
  // the summary on.
  const std::string groups = ran.err.substr(summary);
  // The example named for a group is its first file in the order given, not more-tiles.tif.
  EXPECT_NE(groups.find("\n  2 x ReasonTiled (StatusBadFile), as in " + files.tiled.string() + ": the image is"),
            std::string::npos)
      << groups;
  EXPECT_NE(groups.find("\n  1 x ReasonCompression (StatusUnsupportedCompression), as in " + files.jpeg.string() +
                        ": compression 7 (JPEG)"),
            std::string::npos)
      << groups;
  EXPECT_LT(groups.find("x ReasonTiled"), groups.find("x ReasonCompression"));

  // -v: the status's general meaning on a line of its own
  Ran verbose = Tool({"convert", "-v", "-o", (out / "j.wmf").string(), files.jpeg});
  EXPECT_NE(verbose.err.find("compression 7 (JPEG)\n  StatusUnsupportedCompression (5341) means: " +
                             std::string(StatusMeaning(StatusUnsupportedCompression))),
            std::string::npos)
      << verbose.err;
}

TEST(ToolReasons, WarningsForADoubtfulPictureLeaveTheExitCode) {
  ReasonFiles files;
  TempDir out;
  // the classic import draws it at its horizontal resolution (the extended one stretches it to square units)
  Ran ran = Tool({"convert", "--strict", "-o", (out / "fax.wmf").string(), files.fax});
  EXPECT_EQ(ran.exitCode, 0);
  // Compared as a whole, which also shows that a single converted file prints no summary.
  EXPECT_EQ(ran.err, files.fax.string() +
                         ": warning: the resolution is 204 x 98 dots per inch, but the picture is drawn at 204 both "
                         "ways: it shows at 48% of its height\n");
  EXPECT_TRUE(fs::exists(out / "fax.wmf"));
  // The output exists from the run before, so -f is needed here and in the next run.
  Ran quiet = Tool({"convert", "--strict", "-q", "-f", "-o", (out / "fax.wmf").string(), files.fax});
  Ran extended = Tool({"convert", "-f", "-o", (out / "fax.wmf").string(), files.fax});
  // The extended import gives no warning for this file, even without -q.
  EXPECT_EQ(extended.err, "");
  EXPECT_EQ(quiet.exitCode, 0);
  EXPECT_EQ(quiet.err, "");
}

// --page chooses a page of a multi-page file, whose warning says how many it has and which is drawn; a page it
// does not have is refused with how many it has, said once.
TEST(ToolReasons, PageChoosesAPageAndTheWarningSaysHowManyThereAre) {
  TempDir dir;
  TiffBuilder pages;  // three pages of widths 3, 5 and 7, a reduced-resolution image of width 9 after the first
  // The widths tell which directory was drawn. Page 2 is the image of width 5, although it is the
  // third directory, because the reduced image of width 9 is not counted as a page.
  for (uint32_t width : {3u, 9u, 5u, 7u}) {
    pages.Image({.width = width, .length = 2}).Add(LongEntry(TagNewSubfileType, width == 9 ? 1 : 2)).SortByTag();
  }
  const fs::path input = dir / "pages.tif";
  WriteBytes(input, pages.Build());
  const std::string out = (dir / "page.wmf").string();
  struct Case {
    std::vector<std::string> options;
    int exitCode;
    int16_t width;    // of the picture written, when it is
    std::string err;  // the whole of standard error
  };
  const Case kCases[] = {
      {{}, 0, 3, input.string() + ": warning: the file has 3 pages; page 1 is drawn\n"},
      {{"--page", "2"}, 0, 5, input.string() + ": warning: the file has 3 pages; page 2 is drawn\n"},
      {{"--page", "3"}, 0, 7, input.string() + ": warning: the file has 3 pages; page 3 is drawn\n"},
      {{"--page", "2", "-q"}, 0, 5, ""},
      {{"--page", "4"},
       1,
       0,
       input.string() + ": StatusBadFile (5309): the file has 3 pages; page 4 was asked for\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    // Removed before each case, so that no --force is needed and a file from an earlier case
    // cannot pass for this one's output.
    fs::remove(out);
    std::vector<std::string> args = {"convert", input.string(), "-o", out};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Ran ran = Tool(args);
    EXPECT_EQ(ran.exitCode, c.exitCode);
    if (c.exitCode != 0) {
      // the file's own line, then the summary
      EXPECT_EQ(ran.err.substr(0, c.err.size()), c.err);
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    EXPECT_EQ(ran.err, c.err);
    Wmf wmf;
    std::string error;
    ASSERT_TRUE(ParsesWhole(out, wmf, error)) << error;
    EXPECT_EQ(wmf.right, c.width);
  }
  // The strict import does not take --page at all, so this is a usage error with exit code 2,
  // unlike the page that is not there, which gives 1.
  Ran strict = Tool({"convert", "--strict", "--page", "2", input.string(), "-o", out});
  EXPECT_EQ(strict.exitCode, 2);
  EXPECT_NE(strict.err.find("--page takes the extended import"), std::string::npos) << strict.err;
}

TEST(ToolReasons, InfoSaysWhatEachFileIsAndWhyItIsRefused) {
  ReasonFiles files;
  Ran text = Tool({"info", files.good, files.png, files.bigTiff, files.empty, files.tiled});
  EXPECT_EQ(text.exitCode, 1);
  // The file is held by reference, so the ReasonFiles object has to outlive the table.
  struct Expect {
    const fs::path& file;
    std::vector<std::string> lines;
  };
  const Expect expected[] = {
      {files.good, {"status: StatusOk (0): success", "format: TIFF, little-endian (II)"}},
      {files.png, {"reason: it is a PNG picture, not a TIFF file (ReasonPngFile)", "format: PNG"}},
      {files.bigTiff, {"format: BigTIFF, little-endian (II)"}},
      {files.empty, {"reason: the file is empty (ReasonFileEmpty)", "format: empty"}},
      {files.tiled,
       {"reason: the image is stored in tiles (TileWidth 256, TileLength 256), not strips (ReasonTiled)"}},
  };
  // one block per file, in order, a blank line between them
  size_t at = 0;
  // Each search starts after the beginning of the block before, so a block that is out of order is
  // not found and the test fails.
  for (const Expect& e : expected) {
    size_t block = text.out.find("file: " + e.file.string() + "\n", at);
    ASSERT_NE(block, std::string::npos) << e.file << "\n" << text.out;
    if (at > 0) {
      // The two characters before a block must be the newline that ends the last line and the one
      // that makes the empty line. The first block has nothing before it and is left out.
      EXPECT_EQ(text.out.substr(block - 2, 2), "\n\n");
    }
    size_t next = text.out.find("\nfile: ", block + 1);
    // Cuts out one file's block, up to the next one or to the end, so that a line cannot be
    // matched in the block of another file.
    std::string one = text.out.substr(block, next == std::string::npos ? std::string::npos : next - block);
    for (const std::string& line : e.lines) {
      EXPECT_NE(one.find(line + "\n"), std::string::npos) << line << "\n" << one;
    }
    at = block + 1;
  }
  EXPECT_NE(text.err.find(files.png.string() + ": StatusNotTiff (5307): it is a PNG picture"), std::string::npos);
  EXPECT_EQ(text.err.find(files.good.string()), std::string::npos) << "an accepted file has no message";

  Ran json = Tool({"info", "--json", files.tiled, files.good, files.bigTiff});
  EXPECT_EQ(json.exitCode, 1);
  std::vector<std::string> lines;
  std::stringstream in(json.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // JSON output has one object per line in the order of the arguments, so the line numbers below
  // stand for the tiled, the good and the BigTIFF file.
  ASSERT_EQ(lines.size(), 3u) << json.out;
  EXPECT_NE(lines[0].find("\"reason\": {\"code\": 71, \"name\": \"ReasonTiled\", \"message\": \"the image is stored"),
            std::string::npos)
      << lines[0];
  // An accepted file still has the reason key, with null, so a reader of the output finds the same
  // key in both cases.
  EXPECT_NE(lines[1].find("\"reason\": null, \"format\": \"TIFF, little-endian (II)\""), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("\"format\": \"BigTIFF, little-endian (II)\""), std::string::npos) << lines[2];
  for (const std::string& line : lines) EXPECT_EQ(line.front(), '{');
}

}  // namespace
}  // namespace mora::test
