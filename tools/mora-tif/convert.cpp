#include "tools/mora-tif/convert.h"

#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/status.h"
#include "host/filter_api.h"
#include "platform/portable/hooks.h"
#include "tools/mora-tif/exit_codes.h"
#include "tools/mora-tif/metafile_output.h"
#include "tools/mora-tif/picture.h"
#include "tools/mora-tif/progress.h"

namespace mora::tool {
namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(100);  // ten redraws a second look smooth
constexpr int kDefaultColumns = 80;
constexpr uint16_t kFallbackInch = 96;  // written when the picture's units per inch do not fit the header

// The signal that asked the batch to stop, or 0. Set by the handler, read by the workers.
volatile sig_atomic_t g_stopSignal = 0;

void RequestStop(int signal) {
  g_stopSignal = signal;
}

// The host's settings, parsed once.
struct ImportSettings {
  uint8_t prefFlags = 0;
  unsigned zoomNum = 1, zoomDen = 1;
  unsigned dpiX = 96, dpiY = 96;
  int deviceBits = 32;
};

struct FileTask {
  std::string input;
  std::string output;
  uint64_t bytes = 0;
};

enum class Outcome { Converted, Refused, Failed, NotStarted };

struct FileResult {
  Outcome outcome = Outcome::NotStarted;
  uint16_t status = 0;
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

std::string StatusLine(const std::string& input, uint16_t status) {
  return input + ": " + StatusName(status) + " (" + std::to_string(status) + "): " + StatusMeaning(status);
}

bool IsFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A second file written for the one input (records, played picture, preview); false when it failed.
bool WriteExtra(const FileTask& task, const std::string& path, const std::vector<uint8_t>& bytes, bool force,
                Console& console) {
  std::string error;
  if (IsSameFile(task.input, path)) {
    console.Message(task.input + ": cannot write " + path + ": it is the input file");
    return false;
  }
  if (!WriteFileAtomically(path, bytes, force, error)) {
    console.Message(task.input + ": cannot write " + path + ": " + error);
    return false;
  }
  return true;
}

// One import and its outputs, with this worker's reference device and preference block.
FileResult ConvertFile(const FileTask& task, const ConvertOptions& options, HDC refDC, HGLOBAL prefs,
                       Console& console) {
  FileResult result;
  result.outcome = Outcome::Failed;
  for (const std::string* path : {&task.output, &options.records, &options.played, &options.preview}) {
    if (path->empty()) continue;
    if (IsSameFile(task.input, *path)) {
      console.Message(task.input + ": cannot write " + *path + ": it is the input file");
      return result;
    }
    if (!options.force && PathExists(*path)) {
      console.Message(task.input + ": cannot write " + *path + ": it exists (--force replaces it)");
      return result;
    }
  }
  if (IsFolder(task.input)) {  // the filter would open it and fail to read it: say what is wrong instead
    console.Message(task.input + ": it is a folder, not a TIFF file");
    return result;
  }
  HostFileSpec fileSpec{};
  if (task.input.size() >= sizeof fileSpec.path) {
    console.Message(task.input + ": the path is longer than " + std::to_string(sizeof fileSpec.path - 1) +
                    " bytes, the most a host can pass");
    return result;
  }
  std::memcpy(fileSpec.path, task.input.c_str(), task.input.size() + 1);

  HostPictInfo picture{};
  uint16_t status = ImportGR(refDC, &fileSpec, &picture, prefs);
  if (status != StatusOk) {
    console.Message(StatusLine(task.input, status));
    result.outcome = Outcome::Refused;
    result.status = status;
    return result;
  }

  const RECT& bounds = picture.bounds;
  uint32_t inch = picture.unitsPerInch;
  if (!options.noPlaceable && (inch == 0 || inch > 65535)) {
    console.Message(task.input + ": warning: " + std::to_string(inch) +
                    " units per inch cannot be stored in the placeable header; " + std::to_string(kFallbackInch) +
                    " is written");
    inch = kFallbackInch;
  }
  std::vector<uint8_t> header;
  if (!options.noPlaceable) header = PlaceableHeader(bounds, static_cast<uint16_t>(inch));

  // the metafile is written from where it was recorded: no copy of it is made
  std::string error;
  bool written = WriteFileAtomically(task.output, {header, MetafileView(picture.metafile)}, options.force, error);
  if (!written) console.Message(task.input + ": cannot write " + task.output + ": " + error);
  if (written && !options.records.empty()) {
    std::string text = ListRecords(MetafileView(picture.metafile));
    written =
        WriteExtra(task, options.records, std::vector<uint8_t>(text.begin(), text.end()), options.force, console);
  }
  if (written && (!options.played.empty() || !options.preview.empty())) {
    RgbPicture drawn;
    std::vector<uint16_t> undrawn;
    if (!DrawMetafile(picture.metafile, bounds.right, bounds.bottom, drawn, undrawn, error)) {
      console.Message(task.input + ": cannot draw the picture: " + error);
      written = false;
    } else {
      std::string warning = UndrawnWarning(undrawn);
      if (!warning.empty()) console.Message(task.input + ": " + warning);
      if (!options.played.empty()) {
        written =
            WriteExtra(task, options.played, PpmBytes(drawn.width, drawn.height, drawn.rgb), options.force, console);
      }
      if (written && !options.preview.empty()) {
        std::vector<uint8_t> png = EncodePng(drawn, error);
        if (png.empty()) {
          console.Message(task.input + ": " + error);
          written = false;
        } else {
          written = WriteExtra(task, options.preview, png, options.force, console);
        }
      }
    }
  }
  DeleteMetaFile(picture.metafile);
  if (written) result.outcome = Outcome::Converted;
  return result;
}

std::string Summary(const std::vector<FileResult>& results, bool interrupted) {
  size_t converted = 0, refused = 0, failed = 0, notStarted = 0;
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
      case Outcome::Failed:
        ++failed;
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
  text += ", " + std::to_string(failed) + " not written";
  if (interrupted) text += ", " + std::to_string(notStarted) + " not started (interrupted)";
  return text;
}

// Where every input goes. false after a usage message when the outputs cannot be planned.
bool PlanTasks(const ConvertOptions& options, std::vector<FileTask>& tasks) {
  bool several = options.inputs.size() > 1;
  std::string folder;
  if (!options.output.empty()) {
    if (IsFolder(options.output) || options.output.back() == '/') {
      folder = options.output;
    } else if (several) {
      if (PathExists(options.output)) {
        std::fprintf(stderr, "mora-tif: -o %s: with several inputs -o names a folder\n", options.output.c_str());
        return false;
      }
      folder = options.output;
    }
    // a missing folder is made, one level only: a mistyped parent should not grow a tree
    if (!folder.empty() && !IsFolder(folder) && mkdir(folder.c_str(), 0777) != 0) {
      std::fprintf(stderr, "mora-tif: cannot make the folder %s: %s\n", folder.c_str(), std::strerror(errno));
      return false;
    }
  }
  std::map<std::string, std::string> claimed;  // output, normalised -> the input that writes it
  for (const std::string& input : options.inputs) {
    FileTask task;
    task.input = input;
    task.output = folder.empty() && !options.output.empty() ? options.output : OutputPathFor(input, folder);
    struct stat info;
    if (stat(input.c_str(), &info) == 0) task.bytes = uint64_t(info.st_size);
    std::string key = std::filesystem::absolute(task.output).lexically_normal().string();
    auto [at, fresh] = claimed.emplace(key, input);
    if (!fresh) {
      std::fprintf(stderr, "mora-tif: %s and %s would both be written to %s\n", at->second.c_str(), input.c_str(),
                   task.output.c_str());
      return false;
    }
    tasks.push_back(task);
  }
  return true;
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

void InstallStopHandlers(struct sigaction* previous) {
  struct sigaction action {};
  action.sa_handler = RequestStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // a write in progress finishes; the workers look at the flag between files
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    sigaction(kStopSignals[i], &action, &previous[i]);
    // a signal the caller ignores (nohup, a background job) stays ignored
    if (previous[i].sa_handler == SIG_IGN) sigaction(kStopSignals[i], &previous[i], nullptr);
  }
}

void RestoreStopHandlers(const struct sigaction* previous) {
  for (size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &previous[i], nullptr);
}

}  // namespace

bool ParseRatio(const std::string& text, char separator, unsigned& first, unsigned& second, bool secondOptional) {
  auto number = [](const std::string& digits, unsigned& value) {
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    unsigned long v = std::stoul(digits);
    if (v > 65535) return false;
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

std::string OutputPathFor(const std::string& input, const std::string& folder) {
  size_t slash = input.find_last_of('/');
  std::string name = slash == std::string::npos ? input : input.substr(slash + 1);
  std::string dir = slash == std::string::npos ? "" : input.substr(0, slash + 1);
  size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  name += ".wmf";
  if (folder.empty()) return dir + name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

unsigned ProcessorCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

int Convert(const ConvertOptions& options) {
  ImportSettings settings;
  if (!ParseRatio(options.zoom, '/', settings.zoomNum, settings.zoomDen, false)) {
    std::fprintf(stderr, "mora-tif: --zoom wants NUM/DEN with values up to 65535, not '%s'\n", options.zoom.c_str());
    return kExitUsage;
  }
  if (!ParseRatio(options.deviceDpi, 'x', settings.dpiX, settings.dpiY, true)) {
    std::fprintf(stderr, "mora-tif: --device-dpi wants X or XxY with values up to 65535, not '%s'\n",
                 options.deviceDpi.c_str());
    return kExitUsage;
  }
  if (options.scaleToDevice) settings.prefFlags |= PrefScaleToDevice;
  if (options.windowExtent) settings.prefFlags |= PrefWindowExtent;
  if (!options.strict) settings.prefFlags |= PrefExtendedImport;
  settings.deviceBits = options.deviceBits;
  if (options.inputs.size() > 1) {
    for (const auto& [name, value] :
         {std::pair{"--played", &options.played}, std::pair{"--records", &options.records},
          std::pair{"--preview", &options.preview}}) {
      if (!value->empty()) {
        std::fprintf(stderr, "mora-tif: %s names one file, so it takes one input\n", name);
        return kExitUsage;
      }
    }
  }
  std::vector<FileTask> tasks;
  if (!PlanTasks(options, tasks)) return kExitUsage;

  std::vector<FileResult> results(tasks.size());
  Progress progress;
  progress.filesTotal = tasks.size();
  for (const FileTask& t : tasks) progress.bytesTotal += t.bytes;
  bool showProgress = !options.quiet && tasks.size() > 1 && isatty(STDERR_FILENO);
  Console console(showProgress);

  g_stopSignal = 0;
  struct sigaction previous[2];
  InstallStopHandlers(previous);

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
  unsigned running = jobs;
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
      GlobalUnlock(prefs);
      while (g_stopSignal == 0) {
        size_t taken = next.fetch_add(1);
        if (taken >= order.size()) break;
        size_t i = order[taken];
        results[i] = ConvertFile(tasks[i], options, refDC, prefs, console);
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
  auto showProgressNow = [&] {
    if (!showProgress) return;
    progress.filesDone = filesDone;
    progress.bytesDone = bytesDone;
    progress.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    console.Show(FormatProgress(progress, TerminalColumns() - 1));  // the last column would wrap on some terminals
  };
  showProgressNow();
  std::vector<std::thread> workers;
  for (unsigned j = 0; j < jobs; ++j) workers.emplace_back(work);
  {
    std::unique_lock<std::mutex> lock(doneMutex);
    while (running > 0) {
      doneSignal.wait_for(lock, kProgressInterval);
      showProgressNow();
    }
  }
  for (std::thread& w : workers) w.join();
  showProgressNow();
  console.ClearProgress();

  int stopSignal = g_stopSignal;
  RestoreStopHandlers(previous);

  bool allConverted = !setupFailed;
  for (const FileResult& r : results) allConverted = allConverted && r.outcome == Outcome::Converted;
  if (!options.quiet && (tasks.size() > 1 || stopSignal != 0)) {
    std::fprintf(stderr, "%s\n", Summary(results, stopSignal != 0).c_str());
  }
  if (stopSignal != 0) {
    // end as the signal would have ended us, so that a calling shell or script stops too
    std::fflush(stderr);
    signal(stopSignal, SIG_DFL);
    raise(stopSignal);
  }
  return allConverted ? kExitOk : kExitFailed;
}

}  // namespace mora::tool
