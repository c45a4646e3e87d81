// The convert command: TIFF files to metafiles, one ImportGR call each, as a host makes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mora::tool {

constexpr unsigned kMaxJobs = 256;  // more threads than this only contend for the disk

struct ConvertOptions {
  std::vector<std::string> inputs;
  std::string filesFrom;      // more inputs, listed in a file ("-": standard input)
  bool nulSeparated = false;  // the list's entries end with NUL bytes instead of newlines
  std::string output;         // a file for one input, a folder for several; empty: beside each input
  bool keepTree = false;      // under the -o folder, each output keeps its input's folder relative to treeRoot
  std::string treeRoot;       // empty: the inputs' deepest common folder
  std::string report;         // one JSON line per input ("-": standard output)
  unsigned jobs = 0;          // 0: one per processor
  bool force = false;
  bool quiet = false;
  bool verbose = false;  // a refusal also gives its status's general meaning
  // The host's settings, as the Windows test host takes them.
  bool scaleToDevice = false;
  std::string zoom = "1/1";
  std::string deviceDpi = "96";
  int deviceBits = 32;
  bool windowExtent = false;
  bool strict = false;  // the classic import alone: the preference bits of a host that knows no extended import
  unsigned page = 1;    // the page of a multi-page file to import, from 1 (extended import only)
  bool noPlaceable = false;
  // Which of the device-scaled mode's settings the command line gave: they mean nothing without it.
  bool zoomGiven = false;
  bool deviceDpiGiven = false;
  bool deviceBitsGiven = false;
  // Extra outputs, for one input only.
  std::string played;
  std::string records;
  std::string preview;
};

// Runs the command; messages go to standard error. Returns the exit code. An interrupted batch ends the process
// by the signal that interrupted it, once the files being written are complete.
int Convert(const ConvertOptions& options);

// "NUM/DEN" (separator '/') or "X[xY]" (separator 'x', second optional), each from 1 to 65535.
bool ParseRatio(const std::string& text, char separator, unsigned& first, unsigned& second, bool secondOptional);

// Processors this process may run on.
unsigned ProcessorCount();

}  // namespace mora::tool
