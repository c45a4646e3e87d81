#include "tools/mora-tif/convert.h"

#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>

#include "core/status.h"
#include "host/filter_api.h"
#include "platform/portable/hooks.h"
#include "tools/mora-tif/batch.h"
#include "tools/mora-tif/exit_codes.h"
#include "tools/mora-tif/inputs.h"
#include "tools/mora-tif/interrupt.h"
#include "tools/mora-tif/metafile_output.h"
#include "tools/mora-tif/picture.h"
#include "tools/mora-tif/progress.h"
#include "tools/mora-tif/reason_text.h"
#include "tools/mora-tif/report.h"

namespace mora::tool {
namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(100);  // ten redraws a second look smooth
constexpr int kDefaultColumns = 80;
constexpr uint16_t kFallbackInch = 96;  // written when the picture's units per inch do not fit the header

// The host's settings, parsed once.
struct ImportSettings {
  uint8_t prefFlags = 0;
  unsigned zoomNum = 1, zoomDen = 1;
  unsigned dpiX = 96, dpiY = 96;
  int deviceBits = 32;
};

// Standard error, shared by the workers: one message at a time, with the progress line kept below them.
class Console {
 public:
  explicit Console(bool progress) : progress_(progress) {}

  void Message(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (progress_) std::fputs("\r\x1b[K", stderr);
    std::fprintf(stderr, "%s\n", text.c_str());
    if (progress_ && !line_.empty()) std::fputs(line_.c_str(), stderr);
    std::fflush(stderr);
  }

  void Show(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (line == line_) return;  // the same state is drawn once
    line_ = line;
    std::fprintf(stderr, "\r%s\x1b[K", line_.c_str());
    std::fflush(stderr);
  }

  void ClearProgress() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (progress_) std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    progress_ = false;
  }

 private:
  std::mutex mutex_;
  bool progress_;
  std::string line_;
};

int TerminalColumns() {
  struct winsize size {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultColumns;
}

// A second file written for the one input (records, played picture, preview); false when it failed.
bool WriteExtra(const FileTask& task, const std::string& path, const std::vector<uint8_t>& bytes, bool force,
                Console& console) {
  std::string error;
  if (IsSameFile(task.input, path)) {
    console.Message(ShownPath(task.input) + ": cannot write " + ShownPath(path) + ": it is the input file");
    return false;
  }
  if (!WriteFileAtomically(path, bytes, force, error)) {
    console.Message(ShownPath(task.input) + ": cannot write " + ShownPath(path) + ": " + error);
    return false;
  }
  return true;
}

// One import and its outputs, with this worker's reference device and preference block.
FileResult ConvertFile(const FileTask& task, const ConvertOptions& options, HDC refDC, HGLOBAL prefs,
                       Console& console) {
  FileResult result;
  result.outcome = Outcome::NotWritten;
  const std::string input = ShownPath(task.input);
  auto notWritten = [&](const std::string& why) {
    console.Message(input + ": " + why);
    result.reason = why;
    return result;
  };
  // the tool's own checks first: a FIFO would hold the filter's open for ever, a folder is no picture
  std::string why;
  if (task.input == "-") {
    result.outcome = Outcome::NotOpened;
    return notWritten(
        "cannot be opened: the filter reads a file by its name, not standard input "
        "(--files-from - reads a list of names from it)");
  }
  if (!CheckInput(task.input, why)) {
    result.outcome = Outcome::NotOpened;
    return notWritten(why);
  }
  for (const std::string* path : {&task.output, &options.records, &options.played, &options.preview}) {
    if (path->empty()) continue;
    if (IsSameFile(task.input, *path)) {
      return notWritten("cannot write " + ShownPath(*path) + ": it is the input file");
    }
    if (!options.force && PathExists(*path)) {
      return notWritten("cannot write " + ShownPath(*path) + ": it exists (--force replaces it)");
    }
  }
  HostFileSpec fileSpec{};
  if (task.input.size() >= sizeof fileSpec.path) {
    result.outcome = Outcome::NotOpened;
    return notWritten("the path is longer than " + std::to_string(sizeof fileSpec.path - 1) +
                      " bytes, the most a host can pass");
  }
  std::memcpy(fileSpec.path, task.input.c_str(), task.input.size() + 1);

  HostPictInfo picture{};
  uint16_t status = ImportGR(refDC, &fileSpec, &picture, prefs);
  // deleted on every way out, an exception for lack of memory among them
  std::unique_ptr<std::remove_pointer_t<HMETAFILE>, decltype(&DeleteMetaFile)> owned(
      status == StatusOk ? picture.metafile : nullptr, &DeleteMetaFile);
  MoraReason reason{};
  MoraLastReason(&reason);  // this thread's import, just made
  result.imported = true;
  result.status = status;
  if (status != StatusOk) {
    result.outcome = Outcome::Refused;
    result.input = input;
    result.reasonCode = reason.refusal.code;
    result.reasonName = reason.refusal.name;
    result.reason = reason.refusal.message;
    const std::string shown = result.reason.empty() ? std::string(StatusMeaning(status)) : result.reason;
    console.Message(RefusalLine(input, status, result.reasonCode, shown, options.verbose));
    return result;
  }
  if (!options.quiet) {
    for (uint32_t i = 0; i < reason.warningCount; ++i) {
      console.Message(WarningLine(input, reason.warnings[i].message));
    }
  }

  const RECT& bounds = picture.bounds;
  result.width = bounds.right - bounds.left;
  result.height = bounds.bottom - bounds.top;
  uint32_t inch = picture.unitsPerInch;
  if (!options.noPlaceable && (inch == 0 || inch > 65535)) {
    console.Message(input + ": warning: " + std::to_string(inch) +
                    " units per inch cannot be stored in the placeable header; " + std::to_string(kFallbackInch) +
                    " is written");
    inch = kFallbackInch;
  }
  std::vector<uint8_t> header;
  if (!options.noPlaceable) header = PlaceableHeader(bounds, static_cast<uint16_t>(inch));

  // the metafile is written from where it was recorded: no copy of it is made
  std::string error;
  std::span<const uint8_t> metafile = MetafileView(picture.metafile);
  bool written = options.keepTree ? MakeParentFolders(task.output, error) : true;
  written = written && WriteFileAtomically(task.output, {header, metafile}, options.force, error);
  if (!written) {
    result.reason = "cannot write " + ShownPath(task.output) + ": " + error;
    console.Message(input + ": " + result.reason);
  } else {
    result.outputBytes = header.size() + metafile.size();
  }
  if (written && !options.records.empty()) {
    std::string text = ListRecords(metafile);
    written =
        WriteExtra(task, options.records, std::vector<uint8_t>(text.begin(), text.end()), options.force, console);
  }
  if (written && (!options.played.empty() || !options.preview.empty())) {
    RgbPicture drawn;
    std::vector<uint16_t> undrawn;
    if (!DrawMetafile(picture.metafile, bounds.right, bounds.bottom, drawn, undrawn, error)) {
      console.Message(input + ": cannot draw the picture: " + error);
      written = false;
    } else {
      std::string warning = UndrawnWarning(undrawn);
      if (!warning.empty()) console.Message(input + ": " + warning);
      if (!options.played.empty()) {
        written =
            WriteExtra(task, options.played, PpmBytes(drawn.width, drawn.height, drawn.rgb), options.force, console);
      }
      if (written && !options.preview.empty()) {
        std::vector<uint8_t> png = EncodePng(drawn, error);
        if (png.empty()) {
          console.Message(input + ": " + error);
          written = false;
        } else {
          written = WriteExtra(task, options.preview, png, options.force, console);
        }
      }
    }
  }
  if (written) result.outcome = Outcome::Converted;
  return result;
}

// The refusals grouped by their reason, most frequent first, a line each with the first file that gave it.
std::string RefusalsByReason(const std::vector<FileResult>& results) {
  struct Group {
    size_t count = 0;
    const FileResult* first = nullptr;
  };
  std::map<std::pair<uint16_t, uint32_t>, Group> groups;
  std::vector<std::pair<uint16_t, uint32_t>> order;  // first appearance, so that ties keep the input order
  for (const FileResult& r : results) {
    if (r.outcome != Outcome::Refused) continue;
    const auto key = std::pair{r.status, r.reasonCode};
    Group& group = groups[key];
    if (group.count++ == 0) {
      group.first = &r;
      order.push_back(key);
    }
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](const auto& a, const auto& b) { return groups[a].count > groups[b].count; });
  std::string text;
  for (const auto& key : order) {
    const Group& group = groups[key];
    const FileResult& first = *group.first;
    const std::string name = first.reasonName.empty() ? "no reason recorded" : first.reasonName;
    text += "\n  " + std::to_string(group.count) + " x " + name + " (" + StatusName(first.status) + "), as in " +
            first.input + ": " + (first.reason.empty() ? StatusMeaning(first.status) : first.reason);
  }
  return text;
}

std::string Summary(const std::vector<FileResult>& results, bool interrupted) {
  size_t converted = 0, refused = 0, notOpened = 0, notWritten = 0, notStarted = 0;
  std::map<uint16_t, size_t> byStatus;
  for (const FileResult& r : results) {
    switch (r.outcome) {
      case Outcome::Converted:
        ++converted;
        break;
      case Outcome::Refused:
        ++refused;
        ++byStatus[r.status];
        break;
      case Outcome::NotOpened:
        ++notOpened;
        break;
      case Outcome::NotWritten:
        ++notWritten;
        break;
      case Outcome::NotStarted:
        ++notStarted;
        break;
    }
  }
  std::string text = "mora-tif: " + std::to_string(results.size()) + " files: " + std::to_string(converted) +
                     " converted, " + std::to_string(refused) + " refused";
  if (!byStatus.empty()) {
    text += " (";
    bool first = true;
    for (const auto& [status, count] : byStatus) {
      text += (first ? "" : ", ") + std::string(StatusName(status)) + " " + std::to_string(count);
      first = false;
    }
    text += ")";
  }
  if (notOpened > 0) text += ", " + std::to_string(notOpened) + " not opened";
  text += ", " + std::to_string(notWritten) + " not written";
  if (interrupted) text += ", " + std::to_string(notStarted) + " not started (interrupted)";
  text += RefusalsByReason(results);
  return text;
}

// Removes what runs killed outright left beside the outputs this batch writes, one look at each folder.
void RemoveAbandonedFiles(const std::vector<FileTask>& tasks, bool quiet) {
  std::map<std::string, std::set<std::string>> byFolder;
  for (const FileTask& task : tasks) {
    size_t slash = task.output.find_last_of('/');
    std::string folder = slash == std::string::npos ? "" : task.output.substr(0, slash + 1);
    byFolder[folder].insert(task.output.substr(slash == std::string::npos ? 0 : slash + 1));
  }
  for (const auto& [folder, names] : byFolder) {
    for (const std::string& path : RemoveAbandonedTemporaryFiles(folder, names)) {
      if (!quiet) {
        std::fprintf(stderr, "mora-tif: removed %s, left by a run that was killed while writing it\n",
                     ShownPath(path).c_str());
      }
    }
  }
}

// A usage error in the host's settings, or "" when they hold together.
std::string CheckSettings(const ConvertOptions& options, ImportSettings& settings) {
  if (!ParseRatio(options.zoom, '/', settings.zoomNum, settings.zoomDen, false)) {
    return "--zoom wants NUM/DEN with values from 1 to 65535, not '" + options.zoom + "'";
  }
  if (!ParseRatio(options.deviceDpi, 'x', settings.dpiX, settings.dpiY, true)) {
    return "--device-dpi wants X or XxY with values from 1 to 65535, not '" + options.deviceDpi + "'";
  }
  if (!options.scaleToDevice) {
    for (const auto& [name, given] :
         {std::pair{"--zoom", options.zoomGiven}, std::pair{"--device-dpi", options.deviceDpiGiven},
          std::pair{"--device-bits", options.deviceBitsGiven}}) {
      if (given) return std::string(name) + " sets the device-scaled mode: it needs --scale-to-device";
    }
  }
  if (options.scaleToDevice) settings.prefFlags |= PrefScaleToDevice;
  if (options.windowExtent) settings.prefFlags |= PrefWindowExtent;
  if (!options.strict) settings.prefFlags |= PrefExtendedImport;
  if (options.strict && options.page != 1) {
    return "--page takes the extended import; the classic one (--strict) imports one page";
  }
  settings.deviceBits = options.deviceBits;
  return "";
}

}  // namespace

bool ParseRatio(const std::string& text, char separator, unsigned& first, unsigned& second, bool secondOptional) {
  auto number = [](const std::string& digits, unsigned& value) {
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    unsigned long v = std::stoul(digits);
    if (v == 0 || v > 65535) return false;
    value = unsigned(v);
    return true;
  };
  size_t cut = text.find(separator);
  if (cut == std::string::npos) {
    if (!secondOptional || !number(text, first)) return false;
    second = first;
    return true;
  }
  return number(text.substr(0, cut), first) && number(text.substr(cut + 1), second);
}

unsigned ProcessorCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

int Convert(const ConvertOptions& options) {
  ImportSettings settings;
  std::string usage = CheckSettings(options, settings);
  if (!usage.empty()) {
    std::fprintf(stderr, "mora-tif: %s\n", usage.c_str());
    return kExitUsage;
  }
  std::vector<std::string> inputs = options.inputs;
  if (!options.filesFrom.empty()) {
    std::string error;
    if (!ReadInputList(options.filesFrom, options.nulSeparated, inputs, error)) {
      std::fprintf(stderr, "mora-tif: cannot read the list %s: %s\n", ShownPath(options.filesFrom).c_str(),
                   error.c_str());
      return kExitUsage;
    }
  } else if (options.nulSeparated) {
    std::fprintf(stderr, "mora-tif: -0 says how the list of --files-from is separated: give --files-from\n");
    return kExitUsage;
  }
  if (inputs.empty()) {
    std::fprintf(stderr,
                 options.filesFrom.empty() ? "mora-tif: INPUT is required (or --files-from FILE)\n"
                                           : "mora-tif: the list %s names no input\n",
                 ShownPath(options.filesFrom).c_str());
    return kExitUsage;
  }
  BatchLayout layout;
  layout.output = options.output;
  layout.listGiven = !options.filesFrom.empty();
  layout.keepTree = options.keepTree;
  layout.root = options.treeRoot;
  std::vector<FileTask> tasks;
  if (!PlanBatch(layout, inputs, tasks)) return kExitUsage;
  if (tasks.size() > 1 || layout.listGiven) {
    for (const auto& [name, value] :
         {std::pair{"--played", &options.played}, std::pair{"--records", &options.records},
          std::pair{"--preview", &options.preview}}) {
      if (!value->empty()) {
        std::fprintf(stderr, "mora-tif: %s names one file, so it takes one input\n", name);
        return kExitUsage;
      }
    }
  }
  RemoveAbandonedFiles(tasks, options.quiet);
  Report report;
  if (!options.report.empty()) {
    std::string error;
    if (!report.Open(options.report, error)) {
      std::fprintf(stderr, "mora-tif: cannot write the report %s: %s\n", ShownPath(options.report).c_str(),
                   error.c_str());
      return kExitFailed;
    }
  }

  std::vector<FileResult> results(tasks.size());
  Progress progress;
  progress.filesTotal = tasks.size();
  for (const FileTask& t : tasks) progress.bytesTotal += t.bytes;
  bool showProgress = !options.quiet && tasks.size() > 1 && isatty(STDERR_FILENO);
  Console console(showProgress);

  InstallStopHandlers(true);

  unsigned jobs = options.jobs != 0 ? options.jobs : ProcessorCount();
  jobs = std::min({jobs, kMaxJobs, unsigned(tasks.size())});
  // With several workers the largest files go first, so that the batch does not end waiting on one large file
  // begun last while the other workers stand idle; one worker takes the files as given. Results and the
  // summary keep the order of the inputs either way.
  std::vector<size_t> order(tasks.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (jobs > 1) {
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return tasks[a].bytes > tasks[b].bytes; });
  }
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> filesDone{0}, bytesDone{0};
  std::mutex doneMutex;
  std::condition_variable doneSignal;
  unsigned running = 0;
  bool setupFailed = false;

  auto work = [&] {
    // every thread is a host of its own: its reference device and its preference block
    HDC refDC = MoraCreateReferenceDC(int(settings.dpiX), int(settings.dpiY), 1, settings.deviceBits);
    HGLOBAL prefs = nullptr;
    if (refDC == nullptr || GetFilterInfo(0, nullptr, &prefs) != 2 || prefs == nullptr) {
      console.Message("mora-tif: the filter could not create its reference device or preference block");
      std::lock_guard<std::mutex> lock(doneMutex);
      setupFailed = true;
    } else {
      auto* block = static_cast<FilterPrefs*>(GlobalLock(prefs));
      block->prefFlags = settings.prefFlags;
      block->zoomNumerator = static_cast<uint16_t>(settings.zoomNum);
      block->zoomDenominator = static_cast<uint16_t>(settings.zoomDen);
      block->pageNumber = static_cast<uint16_t>(options.page - 1);
      GlobalUnlock(prefs);
      while (StopSignal() == 0) {
        size_t taken = next.fetch_add(1);
        if (taken >= order.size()) break;
        size_t i = order[taken];
        auto started = std::chrono::steady_clock::now();
        try {
          results[i] = ConvertFile(tasks[i], options, refDC, prefs, console);
        } catch (const std::exception& e) {  // memory for a message, a path or a drawing ran out
          results[i] = FileResult{};
          results[i].outcome = Outcome::NotWritten;
          results[i].reason = std::string("cannot be converted: ") +
                              (dynamic_cast<const std::bad_alloc*>(&e) != nullptr ? "out of memory" : e.what());
          console.Message(ShownPath(tasks[i].input) + ": " + results[i].reason);
        }
        results[i].milliseconds =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        if (report.IsOpen()) report.Add(tasks[i], results[i]);
        bytesDone += tasks[i].bytes;
        ++filesDone;
      }
    }
    if (prefs != nullptr) GlobalFree(prefs);
    if (refDC != nullptr) DeleteDC(refDC);
    std::lock_guard<std::mutex> lock(doneMutex);
    --running;
    doneSignal.notify_all();
  };

  auto start = std::chrono::steady_clock::now();
  bool lastDrawn = false;
  auto showProgressNow = [&] {
    if (!showProgress || lastDrawn) return;
    progress.filesDone = filesDone;
    progress.bytesDone = bytesDone;
    progress.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    lastDrawn = progress.filesDone == progress.filesTotal;          // the finished state is drawn once
    console.Show(FormatProgress(progress, TerminalColumns() - 1));  // the last column would wrap on some terminals
  };
  showProgressNow();
  std::vector<std::thread> workers;
  std::string notStarted;
  for (unsigned j = 0; j < jobs; ++j) {
    try {
      std::lock_guard<std::mutex> lock(doneMutex);
      workers.emplace_back(work);
      ++running;
    } catch (const std::system_error& e) {  // no memory or no thread left for another worker
      notStarted = e.what();
      break;
    }
  }
  if (!notStarted.empty()) {
    console.Message("mora-tif: " + std::to_string(workers.size()) + " of " + std::to_string(jobs) +
                    " workers could be started (" + notStarted + ")" +
                    (workers.empty() ? "; the files are converted one at a time" : ""));
  }
  if (workers.empty()) {
    ++running;
    work();  // on this thread, without a progress line of its own
  }
  {
    std::unique_lock<std::mutex> lock(doneMutex);
    while (running > 0) {
      doneSignal.wait_for(lock, kProgressInterval);
      if (running > 0) showProgressNow();
    }
  }
  for (std::thread& w : workers) w.join();
  showProgressNow();
  console.ClearProgress();

  int stopSignal = StopSignal();
  RestoreStopHandlers();

  for (size_t i = 0; i < tasks.size() && report.IsOpen(); ++i) {
    if (results[i].outcome == Outcome::NotStarted) report.Add(tasks[i], results[i]);
  }
  bool allConverted = !setupFailed;
  for (const FileResult& r : results) allConverted = allConverted && r.outcome == Outcome::Converted;
  std::string error;
  if (!report.Close(error)) {
    std::fprintf(stderr, "mora-tif: cannot write the report %s: %s\n", ShownPath(options.report).c_str(),
                 error.c_str());
    allConverted = false;
  }
  if (!options.quiet && (tasks.size() > 1 || stopSignal != 0)) {
    std::fprintf(stderr, "%s\n", Summary(results, stopSignal != 0).c_str());
  }
  if (stopSignal != 0) {
    std::fflush(stderr);
    EndBySignal(stopSignal);
  }
  return allConverted ? kExitOk : kExitFailed;
}

}  // namespace mora::tool
