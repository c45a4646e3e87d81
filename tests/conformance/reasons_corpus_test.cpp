// Every refused file of the corpus gets a reason that names its cause: the tag, the strip, the code, the value
// or the depth that the catalog's own reading of the file found, never only the status's general meaning. And
// in every mode the reason goes with the status the import returned.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "core/reason.h"
#include "core/status.h"
#include "host/filter_api.h"
#include "tests/support/corpus.h"

namespace mora::test {
namespace {

// The names TIFF gives the tags the catalog names, written out here rather than taken from the filter.
const std::map<uint32_t, std::vector<std::string>> kTagNames = {
    {254, {"NewSubfileType"}}, {255, {"SubfileType"}}, {258, {"BitsPerSample"}},       {259, {"compression"}},
    {273, {"StripOffsets"}},   {274, {"Orientation"}}, {277, {"SamplesPerPixel"}},     {279, {"StripByteCounts"}},
    {282, {"XResolution"}},    {283, {"YResolution"}}, {284, {"PlanarConfiguration"}}, {317, {"Predictor"}},
};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool Names(const std::string& reason, const std::string& piece) {
  return Lower(reason).find(Lower(piece)) != std::string::npos;
}

// A number stands on its own in the message: "16" is not found in "160".
bool NamesNumber(const std::string& reason, uint32_t number) {
  return std::regex_search(reason, std::regex("(^|[^0-9])" + std::to_string(number) + "([^0-9]|$)"));
}

// What the reason must name for the catalog's reading of the file; empty when it does.
std::string Mismatch(const std::string& catalog, const std::string& reason) {
  std::smatch m;
  if (std::regex_search(catalog, m, std::regex(R"(tag (\d+) type \d+ count (\d+) value (\d+))"))) {
    const auto tag = static_cast<uint32_t>(std::stoul(m[1]));
    const auto count = static_cast<uint32_t>(std::stoul(m[2]));
    const auto value = static_cast<uint32_t>(std::stoul(m[3]));
    auto names = kTagNames.find(tag);
    bool tagNamed = NamesNumber(reason, tag);
    if (names != kTagNames.end()) {
      for (const std::string& name : names->second) tagNamed = tagNamed || Names(reason, name);
    }
    if (!tagNamed) return "the tag " + std::to_string(tag);
    // A single value lies in the entry: the reason names it. For BitsPerSample the count tells the samples.
    if (count == 1 && !NamesNumber(reason, value)) return "the value " + std::to_string(value);
    if (tag == 258 && count != 3 && !NamesNumber(reason, count)) return "the count " + std::to_string(count);
    return "";
  }
  if (std::regex_search(catalog, m, std::regex(R"(bitsPerPixel (\d+))"))) {
    return Names(reason, std::string(m[1]) + " bits per pixel") ? "" : "bits per pixel " + std::string(m[1]);
  }
  if (std::regex_search(catalog, m, std::regex(R"(version (\d+))"))) {
    return NamesNumber(reason, static_cast<uint32_t>(std::stoul(m[1]))) ? "" : "version " + std::string(m[1]);
  }
  if (std::regex_search(catalog, m, std::regex(R"(strip (\d+))"))) {
    if (!Names(reason, "strip " + std::string(m[1]))) return "strip " + std::string(m[1]);
    if (Names(catalog, "ClearCode") && !Names(reason, "ClearCode")) return "ClearCode";
    if (std::regex_search(catalog, m, std::regex(R"(image row (\d+))")) &&
        !Names(reason, "row " + std::string(m[1]))) {
      return "row " + std::string(m[1]);
    }
    return "";
  }
  if (Names(catalog, "no strip offsets")) {
    return Names(reason, "StripOffsets") || Names(reason, "tiles") ? "" : "the missing strip offsets";
  }
  if (Names(catalog, "entry count")) return Names(reason, "directory") ? "" : "the first directory";
  return "a cause the test does not know: " + catalog;
}

TEST(CorpusReasons, EveryRefusalNamesWhatTheCatalogFound) {
  std::string dir = CorpusDir();
  std::vector<CatalogRow> rows = ReadCatalog(dir);
  if (rows.empty()) GTEST_SKIP() << "no corpus catalog in " << dir;
  std::vector<std::string> failures;
  size_t refused = 0;
  for (const CatalogRow& row : rows) {
    if (row.expectedStatus == StatusOk) continue;
    ++refused;
    ImportResult result = ImportFile(dir + "/" + row.file);
    MoraReason reason{};
    MoraLastReason(&reason);
    if (result.status == StatusOk) DeleteMetaFile(result.picture.metafile);
    const std::string message = reason.refusal.message;
    if (result.status != row.expectedStatus) {
      failures.push_back(row.file + ": status " + std::to_string(result.status));
    } else if (message.empty() || message == StatusMeaning(result.status)) {
      failures.push_back(row.file + ": no reason of its own (" + message + ")");
    } else if (std::string missing = Mismatch(row.reason, message); !missing.empty()) {
      failures.push_back(row.file + ": the reason '" + message + "' does not name " + missing +
                         " (catalog: " + row.reason + ")");
    }
  }
  EXPECT_GT(refused, 0u);
  for (const std::string& f : failures) ADD_FAILURE() << f;
}

TEST(CorpusReasons, TheReasonGoesWithTheStatusInEveryMode) {
  std::string dir = CorpusDir();
  std::vector<CatalogRow> rows = ReadCatalog(dir);
  if (rows.empty()) GTEST_SKIP() << "no corpus catalog in " << dir;
  struct Mode {
    const char* name;
    uint8_t flags;
    uint16_t zoomNum, zoomDen;
  };
  const Mode modes[] = {
      {"device-scaled 3/2", PrefScaleToDevice, 3, 2},
      {"extended", PrefExtendedImport, 1, 1},
      {"extended, device-scaled 1/2", PrefExtendedImport | PrefScaleToDevice, 1, 2},
  };
  std::vector<std::string> failures;
  for (const Mode& mode : modes) {
    for (const CatalogRow& row : rows) {
      ImportResult result = ImportFile(dir + "/" + row.file, mode.flags, mode.zoomNum, mode.zoomDen);
      MoraReason reason{};
      MoraLastReason(&reason);
      if (result.status == StatusOk) DeleteMetaFile(result.picture.metafile);
      const ReasonInfo* info = FindReason(reason.refusal.code);
      if (reason.status != result.status) {
        failures.push_back(std::string(mode.name) + ": " + row.file + ": MoraLastReason gives another status");
      } else if (result.status != StatusOk && (info == nullptr || info->status != result.status)) {
        failures.push_back(std::string(mode.name) + ": " + row.file + ": status " + std::to_string(result.status) +
                           " with the reason " + reason.refusal.name);
      } else if (result.status == StatusOk && reason.refusal.code != ReasonNone) {
        failures.push_back(std::string(mode.name) + ": " + row.file + ": imported, yet " + reason.refusal.name);
      }
    }
  }
  for (const std::string& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace mora::test
