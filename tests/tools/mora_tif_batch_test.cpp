// mora-tif convert over batches as scripts and job runners hand them over: lists of inputs from files and
// pipes, the folder layout kept under -o, names given twice, clashes found before anything runs, and the
// report of what became of each input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/status.h"
#include "tests/support/corpus.h"
#include "tests/support/tiff_builder.h"
#include "tests/support/tool_runner.h"
#include "tests/support/wmf_reader.h"

namespace mora::test {
namespace {

namespace fs = std::filesystem;

// The report's lines, each with the fields a test looks at.
struct ReportLine {
  // ReadReport fills these through StringField, so a null or missing field reads "<null>" and
  // stays apart from a field that is there but empty. statusName is the exception: it stays ""
  // when the line's status is not an object.
  std::string input, output, outcome, statusName, reason;
  long status = -1;  // -1: null
  long width = -1, height = -1, bytes = -1;
  // True when the milliseconds are a number with three characters after the point and the field
  // closes the line.
  bool hasMilliseconds = false;
};

// The text right after "name": in line, or "" when the field is not there.
std::string After(const std::string& line, const std::string& name) {
  // The key includes both quotes, the colon and one space, so a match depends on the report's
  // exact spacing. The first match in the line wins, and what comes back runs to the end of the
  // line, not just to the end of the value.
  std::string key = "\"" + name + "\": ";
  size_t at = line.find(key);
  return at == std::string::npos ? "" : line.substr(at + key.size());
}

// A string field; "<null>" when it is null or absent. The tests' paths hold no quotes or backslashes.
std::string StringField(const std::string& line, const std::string& name) {
  std::string rest = After(line, name);
  if (rest.empty() || rest[0] != '"') return "<null>";
  // The closing quote is searched from position 1, past the opening one. For rest = "p.tif", with
  // its quotes, it is found at 6, and 6 - 1 = 5 characters are taken from position 1.
  return rest.substr(1, rest.find('"', 1) - 1);
}

// A whole-number field; -1 when it is null or absent.
long NumberField(const std::string& line, const std::string& name) {
  std::string rest = After(line, name);
  // The cast matters because isdigit is undefined for a negative char. A minus sign fails the test
  // too, so a negative number also reads as -1.
  if (rest.empty() || !std::isdigit(static_cast<unsigned char>(rest[0]))) return -1;
  // stol stops at the first character that cannot belong to the number, so the rest of the line
  // does no harm: "12.345}" gives 12.
  return std::stol(rest);
}

// Reads a report of one object per line into records, in the order of the file, by searching the
// text and without a JSON parser. The brace checks are EXPECTs: a malformed line fails the calling
// test but still adds its record, so the checks on counts and names go on.
std::vector<ReportLine> ReadReport(const fs::path& path) {
  std::vector<ReportLine> lines;
  std::istringstream text(ReadText(path));
  for (std::string line; std::getline(text, line);) {
    ReportLine r;
    r.input = StringField(line, "input");
    r.output = StringField(line, "output");
    r.outcome = StringField(line, "outcome");
    r.reason = StringField(line, "reason");
    std::string status = After(line, "status");
    // A status object is searched from its own opening brace on, so a field earlier in the line
    // cannot answer for its code or name. When the status is null, the code keeps its -1.
    if (status.rfind("{", 0) == 0) {
      r.status = NumberField(status, "code");
      r.statusName = StringField(status, "name");
    }
    r.width = NumberField(line, "width");
    r.height = NumberField(line, "height");
    r.bytes = NumberField(line, "bytes");
    std::string milliseconds = After(line, "milliseconds");
    size_t dot = milliseconds.find('.');
    // Three decimals and then the closing brace make dot + 5 characters: in "12.345}" the dot is
    // at 2 and the size is 7. A field added after the milliseconds in the report would fail this
    // test.
    r.hasMilliseconds = NumberField(line, "milliseconds") >= 0 && dot != std::string::npos &&
                        milliseconds.size() == dot + 5 && milliseconds.back() == '}';
    EXPECT_EQ(line.front(), '{') << line;
    EXPECT_EQ(line.back(), '}') << line;
    lines.push_back(r);
  }
  return lines;
}

// Makes one shell word of the text: inside single quotes the shell expands nothing, so spaces and
// dollar signs in a path reach the program unchanged.
std::string Quoted(const std::string& text) {
  return "'" + text + "'";  // the tests' paths hold no single quotes
}

// The builder's default image, which the report test below expects to come out 8 by 8 pixels.
std::vector<uint8_t> SmallTiff() {
  TiffBuilder builder;
  builder.Image(TiffImage{});
  return builder.Build();
}

// Makes the parent folders first, so a nested name such as in/b/deep/r.tif can be written in one
// call.
void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  WriteText(path, std::string(bytes.begin(), bytes.end()));
}

// The check of the whole corpus as a job runner would hand it over: every input one line in the report, every
// status the catalog's (which are the classic import's), every metafile where its input's folder says.
TEST(Batch, WholeCorpusFromFindKeepsTheTreeAndReportsEveryInput) {
  std::string corpus = CorpusDir();
  std::vector<CatalogRow> rows = ReadCatalog(corpus);
  if (rows.empty()) GTEST_SKIP() << "no corpus catalog in " << corpus;
  TempDir work;
  fs::path out = work / "out", report = work / "r.jsonl";
  // -print0 and -0 belong together: names are separated by NUL bytes, so no character in a file
  // name can split one. The catalog and the README are left out because they have no row in the
  // catalog, and the line count below must equal the row count. --strict selects the classic
  // import, whose statuses the catalog holds.
  std::string command = "find " + Quoted(corpus) + " -type f ! -name catalog.tsv ! -name README.md -print0 | " +
                        Quoted(ToolPath()) + " convert --strict --files-from - -0 --keep-tree -o " +
                        Quoted(out.string()) + " --report " + Quoted(report.string());
  // A pipeline's exit code is that of its last command, so the shell hands on the tool's code, not
  // that of find.
  Ran ran = RunProgram("/bin/sh", {"-c", command});
  EXPECT_EQ(ran.exitCode, 1) << ran.err.substr(0, 2000);  // the corpus holds refused files

  std::vector<ReportLine> lines = ReadReport(report);
  std::map<std::string, ReportLine> byInput;
  for (const ReportLine& line : lines) {
    // The inputs are cut to paths relative to the corpus so that they match row.file. emplace
    // refuses a key it already holds, which is how a file reported twice shows up.
    EXPECT_TRUE(byInput.emplace(fs::path(line.input).lexically_relative(corpus).string(), line).second)
        << line.input << " reported twice";
  }
  // Equal counts, no name twice and every row found below together mean that the report and the
  // catalog name the same files.
  EXPECT_EQ(lines.size(), rows.size());
  size_t converted = 0;
  for (const CatalogRow& row : rows) {
    SCOPED_TRACE(row.file);
    auto found = byInput.find(row.file);
    ASSERT_NE(found, byInput.end()) << "not in the report";
    const ReportLine& line = found->second;
    EXPECT_EQ(line.status, long(row.expectedStatus));
    EXPECT_EQ(line.statusName, row.name);
    EXPECT_TRUE(line.hasMilliseconds);
    // --keep-tree repeats the input's folder below out: a row a/b.tif is expected at out/a/b.wmf.
    fs::path expected = out / fs::path(row.file).replace_extension(".wmf");
    if (row.expectedStatus == StatusOk) {
      ++converted;
      EXPECT_EQ(line.outcome, "converted");
      EXPECT_EQ(fs::path(line.output), expected);
      EXPECT_EQ(line.width, long(row.width));
      EXPECT_EQ(line.height, long(row.height));
      // The overload with an error_code keeps a missing metafile from throwing out of the test.
      std::error_code error;
      EXPECT_EQ(line.bytes, long(fs::file_size(expected, error)));
      Wmf wmf;
      std::string why;
      std::vector<uint8_t> bytes = ReadBytes(expected);
      EXPECT_TRUE(ParseWmf(bytes.data(), bytes.size(), wmf, why)) << why;
    } else {
      EXPECT_EQ(line.outcome, "refused");
      EXPECT_EQ(line.output, "<null>");
      EXPECT_FALSE(fs::exists(expected));
    }
  }
  // nothing but the metafiles, in the input's folders
  size_t files = 0;
  // The rows above have shown that the expected metafiles exist, so an equal count here leaves no
  // room for a stray one, and a leftover with another extension fails by itself.
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(entry.path().extension(), ".wmf") << entry.path();
  }
  EXPECT_EQ(files, converted);
  EXPECT_NE(ran.err.find("mora-tif: " + std::to_string(rows.size()) + " files: " + std::to_string(converted) +
                         " converted, "),
            std::string::npos)
      << ran.err.substr(ran.err.size() > 500 ? ran.err.size() - 500 : 0);
}

// How the inputs reach the tool and where their outputs go; names that clash are all listed, and nothing runs.
TEST(Batch, ListsLayoutsDuplicatesAndClashes) {
  TempDir work;
  const std::vector<uint8_t> tiff = SmallTiff();
  // p.tif lies in two folders, and q differs only in its extension, .tif against .tiff, so without
  // the folders both pairs end at one output name. r.tif is the one that clashes with nothing.
  for (const char* name : {"in/a/p.tif", "in/a/q.tif", "in/b/p.tif", "in/b/deep/r.tif", "in/c/q.tiff"}) {
    WriteBytes(work / name, tiff);
  }
  // Gives in/a/p.tif a second path that differs in its folder but leads to the same file.
  fs::create_symlink(work / "in/a", work / "in/alias");
  std::string in = (work / "in").string(), out = (work / "out").string();
  auto path = [&](const std::string& name) { return (work / name).string(); };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string standardInput;
    int exitCode;
    // Compared as a whole set, so an empty set means that not one file may be written.
    std::set<std::string> written;  // below out/
    std::vector<std::string> says;  // in standard error
  };
  // In the second case the inputs' common folder is in, which gives a/p.wmf; in the third it would
  // be in/b, and --root puts the b/ back in front. The NUL separators are added as single
  // characters, because a string literal would end at the first one. Names of one file are merged
  // and succeed with one output, while different files for one output end with exit code 2.
  const std::vector<Case> kCases = {
      {"a list of lines, the last without a newline, empty lines skipped",
       {"--files-from", "-", "-o", out},
       path("in/a/p.tif") + "\n\n" + path("in/b/deep/r.tif"),
       0,
       {"p.wmf", "r.wmf"},
       {"mora-tif: 2 files: 2 converted"}},
      {"a NUL-separated list from standard input, the folders kept",
       {"--files-from", "-", "-0", "--keep-tree", "-o", out},
       path("in/a/p.tif") + '\0' + path("in/b/p.tif") + '\0' + path("in/b/deep/r.tif") + '\0',
       0,
       {"a/p.wmf", "b/p.wmf", "b/deep/r.wmf"},
       {"mora-tif: 3 files: 3 converted"}},
      {"the folders kept from a root above the inputs' common folder",
       {"--keep-tree", "--root", in, "-o", out, path("in/b/p.tif"), path("in/b/deep/r.tif")},
       "",
       0,
       {"b/p.wmf", "b/deep/r.wmf"},
       {}},
      {"an input outside the root",
       {"--keep-tree", "--root", path("in/b"), "-o", out, path("in/a/p.tif"), path("in/b/p.tif")},
       "",
       2,
       {},
       {"in/a/p.tif is not inside --root", "1 inputs lie outside --root; nothing was converted"}},
      {"a file named twice, once by another spelling and once through a linked folder",
       {"-o", out, path("in/a/p.tif"), in + "/a/../a/p.tif", path("in/alias/p.tif"), path("in/a/p.tif")},
       "",
       0,
       {"p.wmf"},
       {}},
      {"every clash listed at once, nothing converted",
       {"-o", out, path("in/a/p.tif"), path("in/b/p.tif"), path("in/a/q.tif"), path("in/c/q.tiff"),
        path("in/b/deep/r.tif")},
       "",
       2,
       {},
       {out + "/p.wmf would be written from 2 inputs: " + path("in/a/p.tif") + ", " + path("in/b/p.tif") + "\n",
        out + "/q.wmf would be written from 2 inputs: " + path("in/a/q.tif") + ", " + path("in/c/q.tiff") + "\n",
        "2 outputs are named by more than one input; nothing was converted (--keep-tree keeps"}},
      {"a list that cannot be read",
       {"--files-from", path("missing.txt"), "-o", out},
       "",
       2,
       {},
       {"cannot read the list"}},
      {"a list that names nothing", {"--files-from", "-", "-o", out}, "\n\n", 2, {}, {"names no input"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clears the last case's outputs, so that the set read back below belongs to this case alone.
    fs::remove_all(out);
    RunSpec spec;
    spec.args = {"convert"};
    spec.args.insert(spec.args.end(), c.args.begin(), c.args.end());
    spec.standardInput = c.standardInput;
    Ran ran = RunWith(spec);
    EXPECT_EQ(ran.exitCode, c.exitCode) << ran.err;
    for (const std::string& text : c.says)
      EXPECT_NE(ran.err.find(text), std::string::npos) << text << " in\n" << ran.err;
    std::set<std::string> written;
    // A directory iterator throws when its folder is missing, and after a usage error the folder
    // must be missing.
    if (fs::exists(out)) {
      for (const auto& entry : fs::recursive_directory_iterator(out)) {
        if (entry.is_regular_file()) written.insert(entry.path().lexically_relative(out).string());
      }
    }
    EXPECT_EQ(written, c.written);
    if (c.exitCode == 2) {
      EXPECT_FALSE(fs::exists(out)) << "a usage error made the output folder";
    }
  }
}

// Every kind of end an input can have, one line each, in the report.
TEST(Batch, ReportSaysWhatBecameOfEachInput) {
  TempDir work;
  WriteBytes(work / "in/good.tif", SmallTiff());
  WriteText(work / "in/text.tif", "not a picture\n");
  WriteBytes(work / "in/kept.tif", SmallTiff());
  fs::create_directories(work / "out");
  // An output that exists already, in a run without --force, makes kept.tif the input that
  // converts but cannot be written.
  WriteText(work / "out/kept.wmf", "keep me");
  std::string in = (work / "in").string();
  Ran ran = Tool({"convert", "-j", "2", "-o", (work / "out").string(), "--report", (work / "r.jsonl").string(),
                  in + "/good.tif", in + "/text.tif", in + "/missing.tif", in + "/kept.tif"});
  EXPECT_EQ(ran.exitCode, 1) << ran.err;
  std::vector<ReportLine> lines = ReadReport(work / "r.jsonl");
  ASSERT_EQ(lines.size(), 4u) << ReadText(work / "r.jsonl");
  std::map<std::string, ReportLine> byName;
  // Looked up by file name, so the test does not depend on the order in which two jobs report. A
  // name that is missing gets an empty record from operator[], whose outcome "" then fails the
  // checks below.
  for (const ReportLine& line : lines) byName[fs::path(line.input).filename().string()] = line;

  const ReportLine& good = byName["good.tif"];
  EXPECT_EQ(good.outcome, "converted");
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(good.statusName, "StatusOk");
  EXPECT_EQ(good.output, (work / "out/good.wmf").string());
  EXPECT_EQ(good.width, 8);
  EXPECT_EQ(good.height, 8);
  EXPECT_EQ(good.bytes, long(fs::file_size(work / "out/good.wmf")));
  EXPECT_EQ(good.reason, "");

  const ReportLine& text = byName["text.tif"];
  EXPECT_EQ(text.outcome, "refused");
  EXPECT_GT(text.status, 0);
  EXPECT_EQ(text.statusName, StatusName(uint16_t(text.status)));
  EXPECT_EQ(text.output, "<null>");
  EXPECT_EQ(text.width, -1);

  const ReportLine& missing = byName["missing.tif"];
  EXPECT_EQ(missing.outcome, "not-opened");
  EXPECT_EQ(missing.status, -1) << "the filter was never called";
  EXPECT_EQ(missing.reason, "cannot be opened: No such file or directory");

  const ReportLine& kept = byName["kept.tif"];
  EXPECT_EQ(kept.outcome, "not-written");
  EXPECT_EQ(kept.reason, "cannot write " + (work / "out/kept.wmf").string() + ": it exists (--force replaces it)");
  EXPECT_EQ(ReadText(work / "out/kept.wmf"), "keep me");

  for (const ReportLine& line : lines) EXPECT_TRUE(line.hasMilliseconds) << line.input;
  // The text stops at the bracket because the status that text.tif gets is not fixed by this test.
  EXPECT_NE(ran.err.find("mora-tif: 4 files: 1 converted, 1 refused ("), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find(", 1 not opened, 1 not written\n"), std::string::npos) << ran.err;

  // standard output takes the report as well
  Ran piped = Tool({"convert", "--force", "-q", "-o", (work / "out").string(), "--report", "-", in + "/good.tif"});
  // The first run left good.wmf behind, so without --force this run would end as not written.
  EXPECT_EQ(piped.exitCode, 0) << piped.err;
  // A search that may match only at position 0: nothing, not even a message, may come before the
  // report on standard output.
  EXPECT_EQ(piped.out.rfind("{\"input\": \"" + in + "/good.tif\", \"output\": ", 0), 0u) << piped.out;
  EXPECT_EQ(std::count(piped.out.begin(), piped.out.end(), '\n'), 1);
}

// The archive-scale example of the usage document, run as it is written there: shards of the corpus's list
// through GNU parallel, one report each, joined into one line per file. The example imports extended, as the
// tool does by default: each file's status is what the extended import gives it in this process.
TEST(Batch, ArchiveExampleOfTheUsageDocumentRuns) {
  std::string corpus = CorpusDir();
  // mora-tif imports extended unless told otherwise.
  std::vector<CatalogRow> rows = InExtendedImport(ReadCatalog(corpus), corpus);
  if (rows.empty()) GTEST_SKIP() << "no corpus catalog in " << corpus;
  for (const char* program : {"/usr/bin/parallel", "/usr/bin/jq"}) {
    if (access(program, X_OK) != 0) GTEST_SKIP() << "no " << program << " (scripts/install-deps.sh installs it)";
  }
  std::string usage = ReadText(SourceDir() / "docs/usage.md");
  size_t heading = usage.find("A worked example with GNU parallel");
  ASSERT_NE(heading, std::string::npos);
  // The example is the first block indented by four spaces after the heading, and it ends at the
  // first blank line, so the document's script may not hold a blank line itself. If no block is
  // found, the second search starts past the end, finds nothing, and the assertion stops the test.
  size_t start = usage.find("\n    ", heading);
  size_t end = usage.find("\n\n", start);
  ASSERT_NE(end, std::string::npos);
  std::string script;
  std::istringstream block(usage.substr(start + 1, end - start - 1));
  // Takes off the indentation. The min guards lines shorter than four characters, for which substr
  // would throw.
  for (std::string line; std::getline(block, line);) script += line.substr(std::min<size_t>(4, line.size())) + "\n";
  // the example's folder is printed for the test to read, and removed by it
  script += "echo \"$work\"\n";
  std::string tools = fs::path(ToolPath()).parent_path().string();
  // -e stops the script at the first command that fails. The tool's folder goes first in PATH, so
  // the script's mora-tif is the one under test.
  Ran ran = RunProgram("/bin/bash", {"-ec", "export PATH=" + Quoted(tools) +
                                                ":$PATH MORA_CORPUS_DIR=" + Quoted(corpus) + "\n" + script});
  ASSERT_EQ(ran.exitCode, 0) << script << "\n" << ran.err;
  // The last line of the output: the search starts before the final newline. In "done\n/tmp/x\n",
  // 12 characters long, it starts at 10, finds the newline at 4 and takes "/tmp/x\n", whose
  // newline pop_back then drops. With a single line the search finds nothing, and npos + 1 wraps
  // to 0.
  std::string folder = ran.out.substr(ran.out.rfind('\n', ran.out.size() - 2) + 1);
  folder.pop_back();
  // This must stop the test and not just fail it, because the folder named here is deleted with
  // all its contents at the end.
  ASSERT_EQ(folder.rfind("/tmp", 0), 0u) << ran.out;
  std::vector<ReportLine> lines = ReadReport(fs::path(folder) / "report.jsonl");
  std::map<std::string, long> statuses;
  for (const ReportLine& line : lines)
    statuses[fs::path(line.input).lexically_relative(corpus).string()] = line.status;
  size_t converted = 0;
  for (const CatalogRow& row : rows) {
    auto found = statuses.find(row.file);
    if (found == statuses.end()) {
      ADD_FAILURE() << row.file << " is not in the joined report";
      continue;
    }
    // The reference is the same import run in this process. Only its status is needed, so the
    // metafile of a successful import is deleted at once.
    ImportResult extended = ImportFile(corpus + "/" + row.file, PrefExtendedImport);
    if (extended.status == StatusOk) DeleteMetaFile(extended.picture.metafile);
    EXPECT_EQ(found->second, long(extended.status)) << row.file;
    if (extended.status == StatusOk) {
      ++converted;
      EXPECT_TRUE(fs::exists(fs::path(folder) / "out" / fs::path(row.file).replace_extension(".wmf"))) << row.file;
    }
  }
  EXPECT_EQ(lines.size(), rows.size());
  EXPECT_NE(ran.out.find(std::to_string(converted) + " converted"), std::string::npos) << ran.out;
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace mora::test
