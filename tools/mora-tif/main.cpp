// mora-tif: converts TIFF files to Windows metafiles through the filter's own entry points, as a host does;
// draws metafiles as PNG; shows how the filter reads a TIFF file.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "core/status.h"
#include "tools/mora-tif/convert.h"
#include "tools/mora-tif/exit_codes.h"
#include "tools/mora-tif/info.h"
#include "tools/mora-tif/picture.h"

namespace {

using namespace mora::tool;

constexpr const char* kExitCodesFooter =
    "Exit codes: 0 everything done, 1 some file refused or not written, 2 wrong command line.";
constexpr const char* kConvertFooter =
    "Outputs appear whole or not at all; existing files are kept unless --force is given. Ctrl-C finishes the files\n"
    "being written, starts no more, and ends the tool by that signal.\n"
    "Exit codes: 0 everything converted, 1 some file refused or not written, 2 wrong command line.";

struct InfoOptions {
  std::string input;
  bool json = false;
};

int Info(const InfoOptions& options) {
  TiffInfo info = ReadTiffInfo(options.input);
  std::string text = options.json ? FormatInfoJson(info) : FormatInfoText(info);
  std::fputs(text.c_str(), stdout);
  if (info.status != mora::StatusOk) {
    std::fprintf(stderr, "%s: %s (%u): %s\n", options.input.c_str(), mora::StatusName(info.status),
                 unsigned(info.status), mora::StatusMeaning(info.status));
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"mora-tif: converts TIFF files to Windows metafiles (WMF) with the mora_tif filter", "mora-tif"};
  app.set_version_flag("--version", std::string("mora-tif ") + MORA_VERSION);
  app.require_subcommand(1);
  app.footer(kExitCodesFooter);

  ConvertOptions convert;
  CLI::App* convertCommand =
      app.add_subcommand("convert", "convert TIFF files to Windows metafiles, one filter import each");
  convertCommand->footer(kConvertFooter);
  convertCommand->add_option("INPUT", convert.inputs, "the TIFF files")->required();
  convertCommand
      ->add_option("-o,--output", convert.output,
                   "with one input the metafile to write, with several the folder for them "
                   "(default: beside each input, with .wmf)")
      ->type_name("PATH");
  convertCommand
      ->add_option("-j,--jobs", convert.jobs, "files converted at once, 1 to 256 (default: one per processor)")
      ->type_name("N")
      ->check(CLI::Range(1u, kMaxJobs));
  convertCommand->add_flag("-f,--force", convert.force, "replace outputs that exist");
  convertCommand->add_flag("-q,--quiet", convert.quiet, "no progress line and no summary");
  convertCommand->add_flag("--scale-to-device", convert.scaleToDevice,
                           "record device bitmaps sized for the reference device instead of the image's own pixels");
  convertCommand->add_option("--zoom", convert.zoom, "zoom for --scale-to-device (default 1/1)")
      ->type_name("NUM/DEN");
  convertCommand->add_option("--device-dpi", convert.deviceDpi, "reference device resolution (default 96)")
      ->type_name("X[xY]");
  convertCommand->add_option("--device-bits", convert.deviceBits, "reference device bits per pixel (default 32)")
      ->type_name("N")
      ->check(CLI::IsMember({1, 4, 8, 16, 24, 32}));
  convertCommand->add_flag("--window-extent", convert.windowExtent, "give the metafile a window origin and extent");
  convertCommand->add_flag("--strict", convert.strict,
                           "the classic import alone, as a host gets that does not ask for the extended import");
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
  renderCommand->add_option("OUTPUT", render.output, "the .png to write")->required();
  renderCommand->add_option("-s,--scale", render.scale, "pixels per metafile unit, 1/64 to 64 (default 1)")
      ->type_name("S")
      ->check(CLI::Range(kMinScale, kMaxScale));
  renderCommand->add_flag("-f,--force", render.force, "replace the output if it exists");

  InfoOptions info;
  CLI::App* infoCommand =
      app.add_subcommand("info", "show how the filter reads a TIFF file's structure, without decoding the raster");
  infoCommand->footer(kExitCodesFooter);
  infoCommand->add_option("INPUT", info.input, "the TIFF file")->required();
  infoCommand->add_flag("--json", info.json, "print one JSON object instead of text");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }
  if (convertCommand->parsed()) return Convert(convert);
  if (renderCommand->parsed()) return Render(render);
  return Info(info);
}
