// Eight host threads importing different files at once get exactly what one thread gets: the same statuses
// and the same metafile bytes. The only state the imports share is the module heap and the platform's object
// tables; a race in either shows as a different result here, and as a report under the thread sanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/status.h"
#include "tests/support/corpus.h"
#include "tests/support/wmf_reader.h"

namespace mora::test {
namespace {

constexpr int kThreads = 8;
// Each thread imports its share of the files this many times over, so that the imports overlap in every
// stage, not only at the start.
constexpr int kRounds = 3;
// Files up to this size: enough of every codec, and quick under the thread sanitizer.
constexpr uintmax_t kLargestFile = 128 * 1024;

struct Job {
  std::string path;
  uint8_t prefFlags;
  int deviceBits;
};

struct Result {
  uint16_t status = 0;
  std::vector<uint8_t> metafile;
};

Result ImportOnce(const Job& job) {
  Result result;
  ImportResult imported = ImportFile(job.path, job.prefFlags, 1, 1, 96, 96, job.deviceBits);
  result.status = imported.status;
  if (imported.status == StatusOk) {
    result.metafile = MetafileBytes(imported.picture.metafile);
    DeleteMetaFile(imported.picture.metafile);
  }
  return result;
}

// Accepted and refused files alike, in both modes and both imports and on a palette device, so that every path
// runs at once.
std::vector<Job> ChooseJobs(const std::string& dir) {
  std::vector<Job> jobs;
  int n = 0;
  for (const CatalogRow& row : ReadCatalog(dir)) {
    std::string path = dir + "/" + row.file;
    if (std::filesystem::file_size(path) > kLargestFile) continue;
    const int turn = n++ % 8;
    const unsigned flags =
        (turn & 2 ? unsigned{PrefScaleToDevice} : 0u) | (turn & 4 ? unsigned{PrefExtendedImport} : 0u);
    jobs.push_back(Job{path, uint8_t(flags), turn % 2 == 0 ? 32 : 8});
  }
  return jobs;
}

TEST(Threads, EightHostsImportingAtOnceGetWhatOneGets) {
  std::string dir = CorpusDir();
  std::vector<Job> jobs = ChooseJobs(dir);
  if (jobs.empty()) GTEST_SKIP() << "no corpus catalog in " << dir;

  std::vector<Result> alone;
  for (const Job& job : jobs) alone.push_back(ImportOnce(job));

  // Thread t takes jobs t, t + 8, ...: different files at any moment.
  std::vector<std::vector<std::string>> mismatches(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();  // start together
      for (int round = 0; round < kRounds; ++round) {
        for (size_t i = size_t(t); i < jobs.size(); i += kThreads) {
          Result together = ImportOnce(jobs[i]);
          if (together.status != alone[i].status) {
            mismatches[t].push_back(jobs[i].path + ": status " + std::to_string(together.status) + " instead of " +
                                    std::to_string(alone[i].status));
          } else if (together.metafile != alone[i].metafile) {
            mismatches[t].push_back(jobs[i].path + ": different metafile bytes");
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  size_t accepted = size_t(std::count_if(alone.begin(), alone.end(), [](const Result& r) { return r.status == 0; }));
  std::printf("%d threads x %d rounds over %zu files (%zu accepted)\n", kThreads, kRounds, jobs.size(), accepted);
  for (const auto& list : mismatches) {
    for (const std::string& m : list) ADD_FAILURE() << m;
  }
}

}  // namespace
}  // namespace mora::test
