// A batch's inputs and where each one's metafile goes: the list read from a file or standard input, names given
// twice taken once, the folder layout kept under -o, and every clash between outputs found before anything runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mora::tool {

struct FileTask {
  std::string input;
  std::string output;
  uint64_t bytes = 0;  // the input's size, when it could be seen
  dev_t device = 0;    // the input's identity, when it could be seen (found false otherwise)
  ino_t inode = 0;
  bool found = false;
};

// Reads a list of inputs, one a line or (nulSeparated) each ended by a NUL byte, from path or, for "-", from
// standard input. Empty entries are skipped; with lines, a final line without a newline counts. false with a
// reason in error.
bool ReadInputList(const std::string& path, bool nulSeparated, std::vector<std::string>& inputs, std::string& error);

struct BatchLayout {
  std::string output;      // -o: a file for one input (without a list or --keep-tree), else a folder
  bool listGiven = false;  // inputs came from --files-from: -o names a folder whatever their number
  bool keepTree = false;   // under the folder, each output keeps its input's folder relative to root
  std::string root;        // --root: that folder; empty: the inputs' deepest common folder
};

// INPUT with its extension replaced by .wmf, in folder when one is given.
std::string OutputPathFor(const std::string& input, const std::string& folder);

// Where every input goes, in the order given; an input named twice (the same path, or the same file reaching
// the same output) is taken once. false after the usage messages, every clash listed, when the outputs cannot
// be planned; nothing has been written then except the -o folder itself.
bool PlanBatch(const BatchLayout& layout, const std::vector<std::string>& inputs, std::vector<FileTask>& tasks);

// Makes the folders above path that are missing (--keep-tree). false with a reason in error.
bool MakeParentFolders(const std::string& path, std::string& error);

}  // namespace mora::tool
