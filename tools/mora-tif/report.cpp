#include "tools/mora-tif/report.h"

#include <cerrno>
#include <cstring>

#include "core/status.h"
#include "tools/mora-tif/info.h"

namespace mora::tool {

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Converted:
      return "converted";
    case Outcome::Refused:
      return "refused";
    case Outcome::NotOpened:
      return "not-opened";
    case Outcome::NotWritten:
      return "not-written";
    case Outcome::NotStarted:
      return "not-started";
  }
  return "unknown";
}

std::string ReportLine(const FileTask& task, const FileResult& result) {
  std::string line = "{\"input\": " + JsonString(task.input) + ", \"output\": ";
  line += result.outcome == Outcome::Converted ? JsonString(task.output) : std::string("null");
  line += ", \"outcome\": " + JsonString(OutcomeName(result.outcome));
  if (result.imported) {
    line += ", \"status\": {\"code\": " + std::to_string(result.status) +
            ", \"name\": " + JsonString(StatusName(result.status)) + "}";
  } else {
    line += ", \"status\": null";
  }
  line += ", \"reason\": " + JsonString(result.reason);
  if (result.imported && result.status == StatusOk) {
    line += ", \"width\": " + std::to_string(result.width) + ", \"height\": " + std::to_string(result.height);
  } else {
    line += ", \"width\": null, \"height\": null";
  }
  line += ", \"bytes\": " + std::to_string(result.outputBytes) + ", \"inputBytes\": " + std::to_string(task.bytes);
  char milliseconds[32];
  std::snprintf(milliseconds, sizeof milliseconds, "%.3f", result.milliseconds);
  line += ", \"milliseconds\": ";
  line += milliseconds;
  return line + "}";
}

Report::~Report() {
  std::string ignored;
  Close(ignored);
}

bool Report::Open(const std::string& path, std::string& error) {
  standardOutput_ = path == "-";
  file_ = standardOutput_ ? stdout : std::fopen(path.c_str(), "we");
  if (file_ == nullptr) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

void Report::Add(const FileTask& task, const FileResult& result) {
  std::string line = ReportLine(task, result);
  line += '\n';
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ == nullptr) return;
  // each line reaches the file whole as soon as its input is done: a reader following the file sees whole lines
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
    if (writeError_ == 0) writeError_ = errno != 0 ? errno : EIO;
  }
}

bool Report::Close(std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ == nullptr) return true;
  if (std::fflush(file_) != 0 && writeError_ == 0) writeError_ = errno;
  if (!standardOutput_ && std::fclose(file_) != 0 && writeError_ == 0) writeError_ = errno;
  file_ = nullptr;
  if (writeError_ != 0) {
    error = std::strerror(writeError_);
    return false;
  }
  return true;
}

}  // namespace mora::tool
