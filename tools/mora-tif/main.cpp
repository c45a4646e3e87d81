// mora-tif: converts TIFF files to Windows metafiles through the filter's own entry points, as a host does;
// draws metafiles as PNG; shows how the filter reads a TIFF file.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "core/status.h"
#include "tools/mora-tif/convert.h"
#include "tools/mora-tif/exit_codes.h"
#include "tools/mora-tif/info.h"
#include "tools/mora-tif/inputs.h"
#include "tools/mora-tif/interrupt.h"
#include "tools/mora-tif/picture.h"
#include "tools/mora-tif/reason_text.h"

namespace {

using namespace mora::tool;

constexpr const char* kExitCodesFooter =
    "Exit codes: 0 everything done, 1 some file refused or not written, 2 wrong command line.";
constexpr const char* kConvertFooter =
    "Outputs appear whole or not at all; existing files are kept unless --force is given. Ctrl-C finishes the files\n"
    "being written, starts no more, and ends the tool by that signal; a second Ctrl-C ends it at once.\n"
    "Exit codes: 0 everything converted, 1 some file refused or not written, 2 wrong command line.";

struct InfoOptions {
  std::vector<std::string> inputs;
  bool json = false;
  bool strict = false;  // read as the classic import alone reads, as convert --strict imports
};

// One block per file, a blank line between them; or one JSON object per line.
int Info(const InfoOptions& options) {
  int exitCode = kExitOk;
  size_t shown = 0;
  for (const std::string& input : options.inputs) {
    std::string why;
    if (!CheckInput(input, why)) {  // a FIFO would hold the open for ever
      std::fflush(stdout);
      std::fprintf(stderr, "%s: %s\n", ShownPath(input).c_str(), why.c_str());
      exitCode = kExitFailed;
      continue;
    }
    TiffInfo info = ReadTiffInfo(input, !options.strict);
    std::string text = options.json ? FormatInfoJson(info) : FormatInfoText(info);
    if (!options.json && shown++ > 0) std::fputs("\n", stdout);
    std::fputs(text.c_str(), stdout);
    if (info.status != mora::StatusOk) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s\n",
                   RefusalLine(ShownPath(input), info.status, info.reasonCode, info.reason, false).c_str());
      exitCode = kExitFailed;
    }
  }
  return exitCode;
}

// "S" or "NUM/DEN" as a number; false when it is neither.
bool ParseScale(const std::string& text, double& scale) {
  size_t slash = text.find('/');
  auto number = [](const std::string& part, double& value) {
    if (part.empty() || part.find_first_not_of("0123456789.") != std::string::npos) return false;
    char* end = nullptr;
    value = std::strtod(part.c_str(), &end);
    return end == part.c_str() + part.size();
  };
  if (slash == std::string::npos) return number(text, scale);
  double numerator = 0, denominator = 0;
  if (!number(text.substr(0, slash), numerator) || !number(text.substr(slash + 1), denominator) || denominator == 0) {
    return false;
  }
  scale = numerator / denominator;
  return true;
}

// Descriptors 0, 1 and 2 stay taken for as long as the tool runs: a program started with one of them closed
// would otherwise hand that number to the first file it opens, and a message meant for standard error would
// land inside a metafile. Each one found closed is taken by /dev/null opened the other way round, so reading
// or writing it fails as on a closed descriptor (EBADF).
void KeepStandardDescriptorsTaken() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int taken = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (taken < 0) _exit(kExitFailed);  // nothing can be opened: nothing can be done safely
    if (taken != fd) {
      dup2(taken, fd);
      close(taken);
    }
  }
}

// Makes sure that what went to standard output got there. false after a message when it did not.
bool StandardOutputWritten() {
  std::cout.flush();
  int failed = std::fflush(stdout) != 0 || std::ferror(stdout) || !std::cout.good() ? errno : 0;
  if (!std::ferror(stdout) && std::cout.good() && failed == 0) return true;
  std::fprintf(stderr, "mora-tif: cannot write the standard output: %s\n",
               failed == EBADF || failed == 0 ? "it is closed" : std::strerror(failed));
  return false;
}

int Run(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
  KeepStandardDescriptorsTaken();
  // past a file size limit (ulimit -f) a write fails with EFBIG and that file is reported, instead of the
  // signal ending the whole batch
  std::signal(SIGXFSZ, SIG_IGN);
  int code = kExitFailed;
  try {
    code = Run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "mora-tif: out of memory\n");
    return kExitFailed;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mora-tif: %s\n", e.what());
    return kExitFailed;
  }
  if (!StandardOutputWritten() && code == kExitOk) code = kExitFailed;
  return code;
}

namespace {

int Run(int argc, char** argv) {
  CLI::App app{"mora-tif: converts TIFF files to Windows metafiles (WMF) with the mora_tif filter", "mora-tif"};
  app.set_version_flag("--version", std::string("mora-tif ") + MORA_VERSION);
  app.require_subcommand(1);
  app.footer(kExitCodesFooter);

  ConvertOptions convert;
  CLI::App* convertCommand =
      app.add_subcommand("convert", "convert TIFF files to Windows metafiles, one filter import each");
  convertCommand->footer(kConvertFooter);
  convertCommand->add_option("INPUT", convert.inputs, "the TIFF files");
  convertCommand
      ->add_option("--files-from", convert.filesFrom,
                   "also convert the files listed in FILE, one a line ('-': standard input)")
      ->type_name("FILE");
  convertCommand->add_flag("-0,--null", convert.nulSeparated,
                           "the list of --files-from ends each name with a NUL byte instead of a newline");
  convertCommand
      ->add_option("-o,--output", convert.output,
                   "with one input the metafile to write, with several the folder for them "
                   "(default: beside each input, with .wmf)")
      ->type_name("PATH");
  convertCommand->add_flag("--keep-tree", convert.keepTree,
                           "under the -o folder, give each output its input's folder relative to the inputs' "
                           "common folder (made as needed)");
  convertCommand
      ->add_option("--root", convert.treeRoot,
                   "the folder that --keep-tree keeps the paths from (default: the inputs' common folder)")
      ->type_name("DIR");
  convertCommand
      ->add_option("--report", convert.report,
                   "write one JSON object per input, one a line, as each file ends ('-': standard output)")
      ->type_name("FILE.jsonl");
  convertCommand
      ->add_option("-j,--jobs", convert.jobs, "files converted at once, 1 to 256 (default: one per processor)")
      ->type_name("N")
      ->check(CLI::Range(1u, kMaxJobs));
  convertCommand->add_flag("-f,--force", convert.force, "replace outputs that exist");
  convertCommand->add_flag("-q,--quiet", convert.quiet, "no progress line, no warnings and no summary");
  convertCommand->add_flag("-v,--verbose", convert.verbose, "a refusal also says what its status means in general");
  convertCommand->add_flag("--scale-to-device", convert.scaleToDevice,
                           "record device bitmaps sized for the reference device instead of the image's own pixels");
  CLI::Option* zoom = convertCommand->add_option("--zoom", convert.zoom, "zoom for --scale-to-device (default 1/1)")
                          ->type_name("NUM/DEN");
  CLI::Option* deviceDpi = convertCommand
                               ->add_option("--device-dpi", convert.deviceDpi,
                                            "reference device resolution for --scale-to-device (default 96)")
                               ->type_name("X[xY]");
  CLI::Option* deviceBits = convertCommand
                                ->add_option("--device-bits", convert.deviceBits,
                                             "reference device bits per pixel for --scale-to-device (default 32)")
                                ->type_name("N")
                                ->check(CLI::IsMember({1, 4, 8, 16, 24, 32}));
  convertCommand->add_flag("--window-extent", convert.windowExtent, "give the metafile a window origin and extent");
  convertCommand->add_flag("--strict", convert.strict,
                           "the classic import alone, as a host gets that does not ask for the extended import");
  convertCommand
      ->add_option("--page", convert.page,
                   "the page of a multi-page file to import, 1 to 65536 (default 1; not with --strict)")
      ->type_name("N")
      ->check(CLI::Range(1u, 65536u));
  convertCommand->add_flag("--no-placeable", convert.noPlaceable,
                           "write the bare metafile without a placeable header");
  convertCommand
      ->add_option("--played", convert.played,
                   "also write the picture as the player draws it (binary PPM; one input)")
      ->type_name("FILE.ppm");
  convertCommand
      ->add_option("--records", convert.records, "also write the metafile's records, one per line (one input)")
      ->type_name("FILE.txt");
  convertCommand
      ->add_option("--preview", convert.preview, "also write the picture as the player draws it as PNG (one input)")
      ->type_name("FILE.png");

  RenderOptions render;
  CLI::App* renderCommand = app.add_subcommand("render", "draw a Windows metafile as a PNG picture");
  renderCommand->footer(kExitCodesFooter);
  renderCommand->add_option("INPUT", render.input, "the .wmf, with or without a placeable header")->required();
  renderCommand->add_option("OUTPUT", render.output, "the .png to write ('-': standard output)")->required();
  std::string scale = "1";
  renderCommand->add_option("-s,--scale", scale, "pixels per metafile unit, 1/64 to 64, as 0.25 or 1/4 (default 1)")
      ->type_name("S");
  renderCommand->add_flag("-f,--force", render.force, "replace the output if it exists");

  InfoOptions info;
  CLI::App* infoCommand =
      app.add_subcommand("info", "show how the filter reads a TIFF file's structure, without decoding the raster");
  infoCommand->footer(kExitCodesFooter);
  infoCommand->add_option("INPUT", info.inputs, "the TIFF files")->required();
  infoCommand->add_flag("--json", info.json, "print one JSON object per file, one a line, instead of text");
  infoCommand->add_flag("--strict", info.strict,
                        "read the file as the classic import alone does, as convert --strict imports it");

  if (argc > 1 && argv[1][0] != '-') {
    std::string command = argv[1];
    if (command != "convert" && command != "render" && command != "info") {
      std::fprintf(stderr, "mora-tif: unknown command '%s': the commands are convert, render and info (see --help)\n",
                   ShownPath(command).c_str());
      return kExitUsage;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }
  if (convertCommand->parsed()) {
    convert.zoomGiven = zoom->count() > 0;
    convert.deviceDpiGiven = deviceDpi->count() > 0;
    convert.deviceBitsGiven = deviceBits->count() > 0;
    return Convert(convert);
  }
  if (renderCommand->parsed()) {
    if (!ParseScale(scale, render.scale) || !(render.scale >= kMinScale && render.scale <= kMaxScale)) {
      std::fprintf(stderr, "mora-tif: --scale wants S or NUM/DEN from 1/64 to 64, not '%s'\n", scale.c_str());
      return kExitUsage;
    }
    InstallStopHandlers(false);  // a signal ends the drawing at once, and takes its temporary file with it
    return Render(render);
  }
  return Info(info);
}

}  // namespace
