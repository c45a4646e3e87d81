// The inputs kept in tests/crashers: every one ends with the status expected.tsv gives it, in the strict and in
// the extended import, and every file there has its row, so a new finding cannot be added without one.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "host/filter_api.h"
#include "tests/support/corpus.h"

namespace mora {
namespace {

struct Expected {
  std::string file;
  uint32_t strict = 0;
  uint32_t extended = 0;
};

std::vector<Expected> ReadExpected(const std::string& path) {
  std::vector<Expected> rows;
  std::ifstream in(path);
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (header) {  // file, strict, extended
      header = false;
      continue;
    }
    std::istringstream fields(line);
    Expected row;
    fields >> row.file >> row.strict >> row.extended;
    rows.push_back(row);
  }
  return rows;
}

TEST(Crashers, EachEndsWithItsStatusInBothImports) {
  const std::string dir = MORA_CRASHERS_DIR;
  const std::vector<Expected> rows = ReadExpected(dir + "/expected.tsv");
  ASSERT_FALSE(rows.empty()) << "no rows in " << dir << "/expected.tsv";

  std::set<std::string> listed;
  for (const Expected& row : rows) {
    SCOPED_TRACE(row.file);
    listed.insert(row.file);
    const std::string path = dir + "/" + row.file;
    for (const auto& [flags, status] : {std::pair<uint8_t, uint32_t>{0, row.strict},
                                        std::pair<uint8_t, uint32_t>{PrefExtendedImport, row.extended}}) {
      test::ImportResult result = test::ImportFile(path, flags);
      EXPECT_EQ(result.status, status) << (flags ? "extended" : "strict") << " import";
      if (result.status == 0) DeleteMetaFile(result.picture.metafile);
    }
  }

  DIR* folder = opendir(dir.c_str());
  ASSERT_NE(folder, nullptr);
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == "README" || name == "expected.tsv") continue;
    EXPECT_TRUE(listed.count(name)) << name << " has no row in expected.tsv";
  }
  closedir(folder);
}

}  // namespace
}  // namespace mora
