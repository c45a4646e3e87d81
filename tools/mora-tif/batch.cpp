/*
 * Turns input names into a conversion plan that pairs each input with its output path.
 * ReadInputList appends names, and PlanBatch then removes repeats, decides whether the output
 * option means a file or a folder, and derives each path through OutputPathFor. Tasks reach the
 * caller only after the whole plan has passed, so a false return leaves the task list untouched.
 * Planning makes at most the output folder; deeper ones are left to MakeParentFolders, which keeps
 * no shared state and copes with other threads making the same folders.
 */
#include "tools/mora-tif/batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "tools/mora-tif/inputs.h"

namespace mora::tool {
namespace {

namespace fs = std::filesystem;

constexpr size_t kListReadBytes = 1 << 16;

// stat follows symbolic links, so a link to a folder counts as a folder.
bool IsFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// lstat looks at the name itself, so a dangling symbolic link still counts as taken.
bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// The absolute, lexically normal form of path: the key under which two names of one path meet.
fs::path Normal(const std::string& path) {
  // The error_code form does not throw when the current folder cannot be determined; the path is
  // then normalised as given. Symbolic links are not resolved, so the path need not exist.
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  return (error ? fs::path(path) : absolute).lexically_normal();
}

// The deepest folder that holds every one of the folders.
fs::path CommonFolder(const std::vector<fs::path>& folders) {
  if (folders.empty()) return {};
  fs::path common = folders.front();
  // Each round cuts common down to the leading parts it shares with the next folder: /a/b/c and
  // /a/b/d leave /a/b.
  for (const fs::path& folder : folders) {
    fs::path shared;
    auto a = common.begin(), b = folder.begin();
    for (; a != common.end() && b != folder.end() && *a == *b; ++a, ++b) shared /= *a;
    common = shared;
  }
  return common;
}

// True when folder lies inside root (or is root).
bool IsInside(const fs::path& folder, const fs::path& root) {
  auto a = root.begin(), b = folder.begin();
  // Comparing whole parts rather than characters keeps /data/in2 from counting as inside /data/in.
  for (; a != root.end(); ++a, ++b) {
    if (a->empty()) continue;  // the empty part after a trailing separator
    if (b == folder.end() || *a != *b) return false;
  }
  return true;
}

std::string Joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

bool ReadInputList(const std::string& path, bool nulSeparated, std::vector<std::string>& inputs, std::string& error) {
  bool fromStandardInput = path == "-";
  int fd = fromStandardInput ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  std::string text;
  char buffer[kListReadBytes];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno == EBADF && fromStandardInput ? "standard input is closed" : std::strerror(errno);
      // Standard input belongs to the process, so only a descriptor opened here is closed.
      if (!fromStandardInput) close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buffer, size_t(n));
  }
  if (!fromStandardInput) close(fd);
  char separator = nulSeparated ? '\0' : '\n';
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    // Two separators in a row give end == start and add nothing: "a\n\nb" yields a and b.
    if (end > start) inputs.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return true;
}

std::string OutputPathFor(const std::string& input, const std::string& folder) {
  size_t slash = input.find_last_of('/');
  std::string name = slash == std::string::npos ? input : input.substr(slash + 1);
  std::string dir = slash == std::string::npos ? "" : input.substr(0, slash + 1);
  size_t dot = name.find_last_of('.');
  // Only the last extension goes, and a leading dot is not one: a.b.tif becomes a.b.wmf, while
  // .tif becomes .tif.wmf.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  name += ".wmf";
  if (folder.empty()) return dir + name;
  return Joined(folder, name);
}

bool PlanBatch(const BatchLayout& layout, const std::vector<std::string>& inputs, std::vector<FileTask>& tasks) {
  if (layout.keepTree && layout.output.empty()) {
    std::fprintf(stderr, "mora-tif: --keep-tree keeps the inputs' folders under the folder that -o names: give -o\n");
    return false;
  }
  if (!layout.root.empty() && !layout.keepTree) {
    std::fprintf(stderr, "mora-tif: --root is the folder that --keep-tree keeps the paths from: give --keep-tree\n");
    return false;
  }
  // the same path given twice (by the same or another spelling) is converted once, where it was first named
  std::vector<std::string> unique;
  // Runs parallel to unique: normal[i] is the normalised form of unique[i].
  std::vector<fs::path> normal;
  {
    std::set<fs::path> seen;
    for (const std::string& input : inputs) {
      fs::path key = Normal(input);
      if (!seen.insert(key).second) continue;
      unique.push_back(input);
      normal.push_back(key);
    }
  }
  // Counted after repeats are removed, so one file named twice may still take a plain file name as
  // output.
  bool several = unique.size() > 1 || layout.listGiven || layout.keepTree;
  std::string folder;
  if (!layout.output.empty()) {
    // A trailing slash asks for a folder even when it does not exist yet and there is one input.
    if (IsFolder(layout.output) || layout.output.back() == '/') {
      folder = layout.output;
    } else if (several) {
      if (Exists(layout.output)) {
        std::fprintf(stderr, "mora-tif: -o %s: with several inputs -o names a folder\n",
                     ShownPath(layout.output).c_str());
        return false;
      }
      folder = layout.output;
    }
  }
  fs::path root;
  if (layout.keepTree) {
    std::vector<fs::path> parents;
    for (const fs::path& path : normal) parents.push_back(path.parent_path());
    // A computed common folder holds every parent, so the check below can only fail for a root the
    // user gave.
    root = layout.root.empty() ? CommonFolder(parents) : Normal(layout.root);
    size_t outside = 0;
    for (size_t i = 0; i < unique.size(); ++i) {
      if (IsInside(parents[i], root)) continue;
      std::fprintf(stderr, "mora-tif: %s is not inside --root %s\n", ShownPath(unique[i]).c_str(),
                   ShownPath(layout.root).c_str());
      ++outside;
    }
    if (outside > 0) {
      std::fprintf(stderr, "mora-tif: %zu inputs lie outside --root; nothing was converted\n", outside);
      return false;
    }
  }

  std::vector<FileTask> planned;
  planned.reserve(unique.size());
  std::map<fs::path, std::vector<size_t>> byOutput;  // output, normalised -> the inputs that write it
  for (size_t i = 0; i < unique.size(); ++i) {
    FileTask task;
    task.input = unique[i];
    // No folder was chosen although an output was given: the single input goes to exactly that
    // name.
    if (folder.empty() && !layout.output.empty()) {
      task.output = layout.output;
    } else if (layout.keepTree) {
      // With root /in and output folder out, /in/a/x.tif has the relative folder a and goes to
      // out/a/x.wmf. An input directly in root gives "." and adds no subfolder.
      fs::path relative = normal[i].parent_path().lexically_relative(root);
      std::string sub = relative.empty() || relative == "." ? "" : relative.string();
      task.output = OutputPathFor(normal[i].filename().string(), sub.empty() ? folder : Joined(folder, sub));
    } else {
      task.output = OutputPathFor(task.input, folder);
    }
    struct stat info;
    // An input that cannot be seen stays in the plan with found false and zero bytes; the failure
    // is left to the conversion of that file.
    if (stat(task.input.c_str(), &info) == 0) {
      task.bytes = uint64_t(info.st_size);
      task.device = info.st_dev;
      task.inode = info.st_ino;
      task.found = true;
    }
    byOutput[Normal(task.output)].push_back(i);
    planned.push_back(std::move(task));
  }

  // Two names of one file that meet on one output are one input; other inputs that meet there are a clash.
  std::vector<bool> dropped(planned.size(), false);
  size_t clashes = 0;
  for (const auto& [output, writers] : byOutput) {
    if (writers.size() < 2) continue;
    std::vector<size_t> distinct;
    for (size_t i : writers) {
      bool same = false;
      for (size_t kept : distinct) {
        // Both must have been found: two missing files share the default device and inode of 0 and
        // would otherwise pass for one file.
        same = same || (planned[i].found && planned[kept].found && planned[i].device == planned[kept].device &&
                        planned[i].inode == planned[kept].inode);
      }
      if (same) {
        dropped[i] = true;
      } else {
        distinct.push_back(i);
      }
    }
    // One distinct writer means the others were further names of the same file, already marked
    // dropped.
    if (distinct.size() < 2) continue;
    ++clashes;
    std::string names;
    for (size_t i : distinct) names += (names.empty() ? "" : ", ") + ShownPath(planned[i].input);
    std::fprintf(stderr, "mora-tif: %s would be written from %zu inputs: %s\n",
                 ShownPath(planned[distinct.front()].output).c_str(), distinct.size(), names.c_str());
  }
  if (clashes > 0) {
    std::fprintf(stderr, "mora-tif: %zu %s named by more than one input; nothing was converted%s\n", clashes,
                 clashes == 1 ? "output is" : "outputs are",
                 !folder.empty() && !layout.keepTree ? " (--keep-tree keeps the inputs' folders apart)" : "");
    return false;
  }
  // a missing folder is made, one level only: a mistyped parent should not grow a tree
  if (!folder.empty() && !IsFolder(folder) && mkdir(folder.c_str(), 0777) != 0 &&
      !(errno == EEXIST && IsFolder(folder))) {
    std::fprintf(stderr, "mora-tif: cannot make the folder %s: %s\n", ShownPath(folder).c_str(),
                 std::strerror(errno));
    return false;
  }
  for (size_t i = 0; i < planned.size(); ++i) {
    if (!dropped[i]) tasks.push_back(std::move(planned[i]));
  }
  return true;
}

bool MakeParentFolders(const std::string& path, std::string& error) {
  size_t slash = path.find_last_of('/');
  // Ends the recursion: a name without a folder, or one directly under the file system root, needs
  // nothing made.
  if (slash == std::string::npos || slash == 0) return true;
  std::string parent = path.substr(0, slash);
  if (IsFolder(parent)) return true;
  // Works from the top down: for a/b/c.wmf, a is made before a/b, since mkdir makes a single
  // level.
  if (!MakeParentFolders(parent, error)) return false;
  // several workers may make the same folder at once: one that exists by now is what was wanted
  if (mkdir(parent.c_str(), 0777) != 0 && !(errno == EEXIST && IsFolder(parent))) {
    error = "cannot make the folder " + ShownPath(parent) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace mora::tool
