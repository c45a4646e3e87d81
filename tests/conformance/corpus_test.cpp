// Every real file of the corpus, one test per catalog row named from the file: the status an import gives, and
// for every accepted file the picture the metafile draws, pixel for pixel against libtiff's decoding mapped
// through the filter's colour table. That nothing is left behind is the leak check after every test.
#include "tests/support/corpus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/status.h"
#include "tests/support/wmf_reader.h"

namespace mora::test {
namespace {

class CorpusFile : public testing::TestWithParam<CatalogRow> {};

TEST_P(CorpusFile, StatusAndPictureMatch) {
  const CatalogRow& row = GetParam();
  const std::string path = CorpusDir() + "/" + row.file;
  ImportResult result = ImportFile(path);
  std::vector<uint8_t> drawn;
  RECT bounds{};
  if (result.status == StatusOk) {
    bounds = result.picture.bounds;
    if (row.predictable == "yes") drawn = PlayToRgb(result.picture.metafile, bounds.right, bounds.bottom);
    DeleteMetaFile(result.picture.metafile);
  }
  ASSERT_EQ(result.status, row.expectedStatus) << "expected " << row.name << " (" << row.reason << ")";
  if (result.status != StatusOk || row.predictable != "yes") return;

  const ExpectedPicture expected = ExpectedPictureFromLibtiff(path);
  ASSERT_EQ(expected.error, "");
  EXPECT_EQ(bounds.left, 0);
  EXPECT_EQ(bounds.top, 0);
  ASSERT_EQ(uint32_t(bounds.right), expected.width);
  ASSERT_EQ(uint32_t(bounds.bottom), expected.height);
  if (drawn != expected.rgb) {
    size_t first = 0;
    while (first < drawn.size() && first < expected.rgb.size() && drawn[first] == expected.rgb[first]) ++first;
    ADD_FAILURE() << "the picture differs from pixel " << first / 3 << " (row " << first / 3 / expected.width << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusFile, testing::ValuesIn(ReadCatalog(CorpusDir())),
                         [](const testing::TestParamInfo<CatalogRow>& info) { return TestNameOf(info.param); });
// Without a corpus catalog there are no rows, and so no tests.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CorpusFile);

}  // namespace
}  // namespace mora::test
