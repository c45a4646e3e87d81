// What became of each input of a batch, and the machine-readable report of it (--report FILE.jsonl).
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "tools/mora-tif/batch.h"

namespace mora::tool {

enum class Outcome { Converted, Refused, NotOpened, NotWritten, NotStarted };

// "converted", "refused", "not-opened", "not-written", "not-started".
const char* OutcomeName(Outcome outcome);

struct FileResult {
  Outcome outcome = Outcome::NotStarted;
  bool imported = false;  // ImportGR was called: status holds what it returned
  uint16_t status = 0;
  // Why the file was not converted, in words; empty when it was. A refusal's status has its own general meaning;
  // the reason says what in the file made the filter refuse it.
  std::string reason;
  // For a refusal: the input and the filter's reason code and name (core/reason.h), which group refusals.
  std::string input;
  uint32_t reasonCode = 0;
  std::string reasonName;
  int32_t width = 0, height = 0;  // the picture's bounding box, in metafile units, when it was imported
  uint64_t outputBytes = 0;       // the .wmf written
  double milliseconds = 0;        // the import and the writing
};

// One JSON object per input, one a line, written as each file ends, so that a batch killed midway still leaves
// the lines of the files it finished.
class Report {
 public:
  Report() = default;
  ~Report();
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  // path "-" writes to standard output. false with a reason in error.
  bool Open(const std::string& path, std::string& error);
  bool IsOpen() const { return file_ != nullptr; }
  void Add(const FileTask& task, const FileResult& result);
  // false with a reason in error when a line could not be written.
  bool Close(std::string& error);

 private:
  std::mutex mutex_;
  FILE* file_ = nullptr;
  bool standardOutput_ = false;
  int writeError_ = 0;
};

// The line Report::Add writes, without its newline.
std::string ReportLine(const FileTask& task, const FileResult& result);

}  // namespace mora::tool
