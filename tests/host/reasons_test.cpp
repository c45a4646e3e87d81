// The reason an import gives for a refusal and the warnings it gives for a doubtful picture, as a host reads
// them through MoraLastReason: for each check, a file that fails it, the status, the reason and the numbers
// that its message must name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/import_job.h"
#include "core/reason.h"
#include "core/status.h"
#include "core/tiff_codes.h"
#include "host/filter_api.h"
#include "platform/portable/hooks.h"
#include "tests/support/lzw_encoder.h"
#include "tests/support/temp_file.h"
#include "tests/support/tiff_builder.h"

namespace mora::test {
namespace {

using platform::FailPoint;

// What a host sees after one ImportGR call: the status it returned, the record MoraLastReason
// filled, and in kept the value MoraLastReason returned, 1 when this thread has a record to give.
struct Outcome {
  uint16_t status = 0;
  MoraReason reason{};
  int kept = 0;
};

// The defaults ask for an unscaled picture at 96 dpi with no flag set. The cases fill this with
// designated initialisers such as {.flags = ..., .page = 5}, which must name the fields in this
// order, and one case fills flags by position, so the order of the fields matters.
struct Settings {
  uint8_t flags = 0;
  uint16_t zoomNum = 1, zoomDen = 1;
  int dpi = 96;
  uint16_t page = 0;  // with PrefExtendedImport: the page asked for, from 0
};

// A host's reference device and preference block, made before any failure is armed.
struct Host {
  // Both handles belong to the Host: the constructor obtains them and the destructor gives them
  // back.
  HDC refDC;
  HGLOBAL prefs = nullptr;

  // The preference block comes from GetFilterInfo, as a host would get it, and only the fields
  // that Settings covers are overwritten. Whatever else GetFilterInfo put in the block stays as it
  // is.
  explicit Host(const Settings& settings) : refDC(MoraCreateReferenceDC(settings.dpi, settings.dpi, 1, 32)) {
    GetFilterInfo(0, nullptr, &prefs);
    // The handle must be locked to reach the block and unlocked again before it is handed to
    // ImportGR.
    auto* block = static_cast<FilterPrefs*>(GlobalLock(prefs));
    block->prefFlags = settings.flags;
    block->zoomNumerator = settings.zoomNum;
    block->zoomDenominator = settings.zoomDen;
    block->pageNumber = settings.page;
    GlobalUnlock(prefs);
  }
  ~Host() {
    DeleteDC(refDC);
    GlobalFree(prefs);
  }

  // One import with fresh host structures. It changes nothing in the Host, so a test can call it
  // many times on the same device and preferences, as the test of injected failures does.
  Outcome Import(const std::string& path) const {
    Outcome out;
    HostFileSpec fileSpec{};
    // At most size - 1 bytes are copied, and fileSpec starts zeroed, so the path keeps its
    // terminating zero even when it is cut.
    std::strncpy(fileSpec.path, path.c_str(), sizeof fileSpec.path - 1);
    HostPictInfo picture{};
    out.status = ImportGR(refDC, &fileSpec, &picture, prefs);
    // Read straight after ImportGR: the record is that of this thread's latest import, and another
    // import would replace it.
    out.kept = MoraLastReason(&out.reason);
    // The metafile is the caller's to delete, but there is one only when the import succeeded.
    if (out.status == StatusOk) DeleteMetaFile(picture.metafile);
    return out;
  }
};

// The temporary Host lives until the end of the full expression, so its handles are released only
// after Import has returned its copy of the outcome.
Outcome ImportPath(const std::string& path, const Settings& settings = {}) {
  return Host(settings).Import(path);
}

// The TempFile is a local, so the file exists for the whole of the import and goes out of scope
// once the outcome is known.
Outcome ImportBytes(const std::vector<uint8_t>& bytes, const Settings& settings = {}) {
  TempFile file(bytes);
  return ImportPath(file.path, settings);
}

// The length is given separately because the headers hold zero bytes: measured as a C string,
// "II*\0\0" would give 3 bytes and not 5.
std::vector<uint8_t> Bytes(const char* text, size_t length) {
  return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(text),
                              reinterpret_cast<const uint8_t*>(text) + length);
}

// Builds a file with one image. The edit runs after the builder has filled the directory and
// before Build lays out the bytes, so it can replace, remove or add entries. It also gets the
// builder, for edits that place data at chosen offsets. A null edit leaves the image as described.
std::vector<uint8_t> WithImage(const TiffImage& image,
                               const std::function<void(TiffBuilder&, TiffDirectory&)>& edit) {
  TiffBuilder tiff;
  TiffDirectory& directory = tiff.Image(image);
  if (edit) edit(tiff, directory);
  return tiff.Build();
}

// For cases where only the directory matters: the picture is the one a default TiffImage
// describes.
std::vector<uint8_t> Edited(const std::function<void(TiffBuilder&, TiffDirectory&)>& edit) {
  return WithImage(TiffImage{}, edit);
}

// Three pages, each marked as a page of a document, one directory after the other.
std::vector<uint8_t> ThreePages() {
  TiffBuilder tiff;
  // Add puts the entry after those already there, while TIFF wants entries in ascending tag order.
  // NewSubfileType is tag 254, below ImageWidth at 256, so the entries are sorted again.
  for (int i = 0; i < 3; ++i) tiff.Image({}).Add(LongEntry(TagNewSubfileType, 2)).SortByTag();
  return tiff.Build();
}

// An 8 x 8 grey LZW image whose one strip holds the given codes.
std::vector<uint8_t> LzwImage(const std::vector<uint16_t>& codes) {
  // The caller gives codes and not samples, so a test can write a sequence that no encoder would
  // make. A full strip would decode to 64 bytes; these cases are refused before that.
  TiffImage image;
  image.bitsPerSample = 8;
  image.compression = CompressionLzw;
  image.strips = {PackScheduledCodes(codes)};
  return WithImage(image, nullptr);
}

// Checks the table against itself: codes in ascending order, unique names, statuses that exist,
// and placeholders of a form the formatter's syntax allows. A new row that breaks one of these
// fails here, before any import uses it.
TEST(ReasonTable, CodesNamesStatusesAndPlaceholdersHoldTogether) {
  // The words allowed after the colon of a placeholder. The empty one stands for a plain {0},
  // without a colon.
  const std::vector<std::string> kinds = {"",      "compression", "tag",   "photometric", "sampleformat",
                                          "error", "hex",         "order", "inflate"};
  std::vector<std::string> names;
  for (unsigned i = 0; i < kReasonCount; ++i) {
    const ReasonInfo& row = kReasonTable[i];
    SCOPED_TRACE(row.name);
    if (i > 0) {
      EXPECT_GT(row.code, kReasonTable[i - 1].code) << "codes ascend, so none is given twice";
    }
    // The addresses are compared, so the lookup must return this very row of the table and not a
    // copy or another row with the same code.
    EXPECT_EQ(FindReason(row.code), &row);
    EXPECT_NE(FindStatus(row.status), nullptr);
    const std::string name = row.name;
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 0);
    names.push_back(name);
    // A warning goes with a picture that was drawn; a reason with a refusal.
    if (row.code != ReasonNone) {
      // Both sides are yes-or-no values, so this works in both directions: a name beginning with
      // "Warning" needs StatusOk, and a row with StatusOk needs such a name. ReasonNone has
      // neither meaning and is left out.
      EXPECT_EQ(name.rfind("Warning", 0) == 0, row.status == StatusOk);
    }
    // A message that only repeated the general meaning of its status would tell the reader nothing
    // more than the status does.
    EXPECT_NE(std::string(row.message), StatusMeaning(row.status));
    // Each round moves p to the next opening brace, and the ++p steps past it, so the same brace
    // is not found twice. The loop ends when strchr finds no more.
    for (const char* p = row.message; (p = std::strchr(p, '{')) != nullptr; ++p) {
      const char* close = std::strchr(p, '}');
      ASSERT_NE(close, nullptr) << row.message;
      const std::string field(p + 1, close);
      const bool directory = field == "d" || field == "s";
      // A digit below kReasonValues picks the value; then the field ends or a colon and a known
      // kind follow. In "0:compression" the digit is 0, field[1] is the colon and substr(2) gives
      // "compression", which is in the list once. The size is checked before field[0] and field[1]
      // are looked at.
      const bool value = field.size() >= 1 && field[0] >= '0' && field[0] < char('0' + kReasonValues) &&
                         (field.size() == 1 || field[1] == ':') &&
                         std::count(kinds.begin(), kinds.end(), field.size() > 2 ? field.substr(2) : "") == 1;
      EXPECT_TRUE(directory || value) << "{" << field << "} in " << row.message;
    }
  }
}

// Formats hand-made reasons, without an import, so each kind of placeholder is tested with known
// values, including values that have no name of their own and a code that the table lacks.
TEST(ReasonTable, MessagesAreFormattedWithTheirValuesAndCutToTheBuffer) {
  struct Case {
    Reason reason;
    const char* text;
  };
  // A Reason is the code, the directory, four values and a flag that selects the word tile over
  // strip. So {ReasonPage, 3, {2, 0, 0, 0}, 0} names directory 3 and NewSubfileType 2, and the
  // same LZW reason reads "strip 5" with a last field of 0 and "tile 5" with 1. Unknown numbers
  // must still give readable text: 9999 becomes "system error 9999", and code 4000 becomes "reason
  // 4000".
  const Case cases[] = {
      {{ReasonTiled, 0, {256, 128, 0, 0}, 0},
       "the image is stored in tiles (TileWidth 256, TileLength 128), not strips"},
      {{ReasonPage, 3, {2, 0, 0, 0}, 0},
       "directory 3 is marked as one page of a multi-page document (NewSubfileType 2)"},
      {{ReasonCompression, 0, {32946, 0, 0, 0}, 0}, "compression 32946 (Deflate)"},
      {{ReasonNotTiffMark, 0, {0x42, 0x7, 0, 0}, 0},
       "the file begins with the bytes 0x42 0x07, not with \"II\" or \"MM\""},
      {{ReasonCannotOpen, 0, {ERROR_ACCESS_DENIED, 0, 0, 0}, 0}, "cannot be opened: Permission denied"},
      {{ReasonCannotOpen, 0, {9999, 0, 0, 0}, 0}, "cannot be opened: system error 9999"},
      {{ReasonArrayEmpty, 1, {40000, 0, 0, 0}, 0}, "directory 1: an unknown tag (tag 40000) has no values"},
      {{ReasonBigTiff, 0, {1, 0, 0, 0}, 0},
       "it is a BigTIFF file (version 43, byte order MM), whose 64-bit offsets are not read"},
      {{ReasonDeflateStripData, 0, {3, 120, 4096, InflateDistanceTooFar}, 0},
       "Deflate strip 3: decoding stops at stored byte 120, decoded byte 4096: invalid distance too far back"},
      {{ReasonDeflateTileData, 0, {7, 0, 0, 999}, 0},
       "Deflate tile 7: decoding stops at stored byte 0, decoded byte 0: invalid compressed data"},
      {{ReasonLzwCodeNotInTable, 0, {5, 300, 77, 0}, 0},
       "LZW strip 5, code 300 at bit 77: a code that is not yet in the table"},
      {{ReasonLzwCodeNotInTable, 0, {5, 300, 77, 0}, 1},
       "LZW tile 5, code 300 at bit 77: a code that is not yet in the table"},
      {{ReasonFaxDataEnd, 0, {CompressionCcittFax4, 2, 9, 130}, 1},
       "CCITT Group 4 tile 2, row 9, bit 130: the tile's data end inside the row"},
      {{4000, 0, {}, 0}, "reason 4000"},
  };
  for (const Case& c : cases) {
    char text[kReasonTextBytes];
    // The length returned leaves out the terminating zero, as strlen does.
    EXPECT_EQ(FormatReason(c.reason, text, sizeof text), std::strlen(c.text));
    EXPECT_STREQ(text, c.text);
  }
  // Room for 11 characters and the terminating zero, so the text is cut to "the image i". The
  // length returned is still that of the whole message, which lets a caller notice the cut by
  // comparing it with the buffer size.
  char small[12];
  const Reason tiled{ReasonTiled, 0, {256, 128, 0, 0}, 0};
  EXPECT_EQ(FormatReason(tiled, small, sizeof small), std::strlen(cases[0].text));
  EXPECT_STREQ(small, "the image i");
}

// A refusal or warning recorded while a tiled picture is read names its tiles, one of a picture in strips its
// strips: the words follow the job, not the code that refused.
TEST(ReasonTable, ChunkReasonsNameTilesInATiledPicture) {
  // The same two calls are made for both kinds of picture, and job.tiled is the only thing that
  // differs.
  for (const uint32_t tiled : {0u, 1u}) {
    ImportJob job{};
    job.tiled = tiled;
    // Refuse both records the reason in the job's notes and returns the status that belongs to it,
    // so a caller can return its result directly. The numbers are chunk 4 at offset 1000 with 500
    // bytes, which would end at 1500 in a file of 1200.
    EXPECT_EQ(Refuse(job, ReasonStripPastEnd, 4, 1000, 500, 1200), StatusBadFile);
    // Doubt adds to the list of warnings and leaves the recorded refusal alone, so both can be
    // formatted from the same notes below.
    Doubt(job, WarningChunkShort, 4, 10, 40);
    const std::string kind = tiled != 0 ? "tile" : "strip";
    char text[kReasonTextBytes];
    FormatReason(job.notes.reason, text, sizeof text);
    EXPECT_EQ(std::string(text), kind + " 4 (offset 1000, 500 bytes) ends past the end of the file (1200 bytes)");
    FormatReason(job.notes.warnings[0], text, sizeof text);
    EXPECT_EQ(std::string(text), kind + " 4 gives 10 of its 40 bytes: the rest of it is drawn as zero samples");
  }
}

// The source tree, from this file's own path.
std::string SourceDir() {
  std::string self = __FILE__;
  // Keeps what stands before the last "/tests/host/". The build must therefore name this source by
  // a path with a directory in front of that part. With a bare "tests/host/..." nothing is found,
  // the whole path is kept and the document cannot be opened.
  return self.substr(0, self.rfind("/tests/host/"));
}

// Goes from the table to the document: each reason needs a line with the same code, name, status
// and message. Whoever changes a message or adds a reason must change docs/usage.md with it.
TEST(ReasonTable, TheUsageDocumentListsEveryReasonAsTheTableHasIt) {
  std::ifstream in(SourceDir() + "/docs/usage.md");
  ASSERT_TRUE(in) << "docs/usage.md";
  std::map<std::string, std::string> rows;  // "| code | `Name` |" -> the rest of the line
  for (std::string line; std::getline(in, line);) {
    // The search starts at position 2 to pass over the bar that opens the line, so what it finds
    // is the bar before the name in the second column. Lines without a quoted name there, such as
    // headings, are skipped.
    size_t name = line.find("| `", 2);
    if (line.rfind("| ", 0) != 0 || name == std::string::npos) continue;
    // The closing quote, space and bar are 3 characters, so the key ends just after the second
    // column's bar and the rest begins with the space after it. The key below is put together in
    // exactly that form.
    size_t end = line.find("` |", name);
    if (end != std::string::npos) rows[line.substr(0, end + 3)] = line.substr(end + 3);
  }
  // Row 0 needs no line in the document, so the loop starts at 1.
  for (unsigned i = 1; i < kReasonCount; ++i) {
    const ReasonInfo& row = kReasonTable[i];
    const std::string key = "| " + std::to_string(row.code) + " | `" + row.name + "` |";
    auto found = rows.find(key);
    ASSERT_NE(found, rows.end()) << key;
    std::string message = row.message;
    // A bar inside a message would end the table cell, so the document writes it with a backslash.
    // After the insertion the bar stands at at + 1. Stepping by 2 passes it, where stepping by 1
    // would find the same bar for ever.
    for (size_t at = 0; (at = message.find('|', at)) != std::string::npos; at += 2) message.insert(at, "\\");
    // Warnings have StatusOk and get an empty text here, which the comparison below replaces with
    // the dash that the document shows in that column.
    const std::string status =
        row.status == StatusOk ? ""
                               : "`" + std::string(StatusName(row.status)) + "` (" + std::to_string(row.status) + ")";
    // Only the start of the rest is compared, up to the bar after the message. The column that
    // follows is free text and may be worded at will.
    EXPECT_EQ(
        found->second.rfind(" " + (status.empty() ? std::string("\u2014") : status) + " | " + message + " | ", 0), 0u)
        << key << found->second;
  }
}

// The file is a function so that its bytes are built inside the loop, under the trace with the
// case's name, and not while the table is set up.
struct RefusalCase {
  const char* name;
  std::function<std::vector<uint8_t>()> file;
  Settings settings;
  uint16_t status;
  ReasonCode reason;
  std::vector<std::string> named;  // pieces its message must hold
};

// Each case spoils one thing in a file that is otherwise in order, so the check it names is the
// one that must refuse. The pieces looked for are mostly numbers the case itself has set, which
// shows that the message reports the file's own values.
TEST(Reasons, EveryRefusalNamesItsCheckAndItsNumbers) {
  const std::vector<RefusalCase> cases = {
      {"empty file", [] { return std::vector<uint8_t>{}; }, {}, StatusBadFile, ReasonFileEmpty, {"empty"}},
      {"five bytes", [] { return Bytes("II*\0\0", 5); }, {}, StatusBadFile, ReasonFileTooShort, {"5 bytes"}},
      {"a PNG picture",
       [] { return Bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16); },
       {},
       StatusNotTiff,
       ReasonPngFile,
       {"PNG"}},
      {"a JPEG picture",
       [] { return Bytes("\xFF\xD8\xFF\xE0\0\x10JFIF", 10); },
       {},
       StatusNotTiff,
       ReasonJpegFile,
       {"JPEG"}},
      {"mixed marks",
       [] { return Bytes("IM*\0\x08\0\0\0", 8); },
       {},
       StatusNotTiff,
       ReasonNotTiffMark,
       {"0x49 0x4D"}},
      {"BigTIFF, big-endian",
       [] { return Bytes("MM\0+\0\x08\0\0\0\0\0\x10", 12); },
       {},
       StatusBadVersion,
       ReasonBigTiff,
       {"BigTIFF", "MM"}},
      {"version 41",
       [] {
         TiffBuilder tiff;
         tiff.Image({});
         // Set on the builder after the image is added: the version belongs to the file header,
         // not to a directory.
         tiff.version = 41;
         return tiff.Build();
       },
       {},
       StatusBadVersion,
       ReasonBadVersion,
       {"41"}},
      {"first directory in the header",
       [] {
         TiffBuilder tiff;
         tiff.Image({});
         // The TIFF header takes bytes 0 to 7, so a directory at offset 4 would overlap the field
         // that points to it.
         tiff.firstDirectoryOffset = 4;
         return tiff.Build();
       },
       {},
       StatusBadFile,
       ReasonFirstDirectoryInHeader,
       {"offset is 4"}},
      {"first directory past the end",
       [] {
         TiffBuilder tiff;
         tiff.Image({});
         tiff.firstDirectoryOffset = 100000;
         return tiff.Build();
       },
       {},
       StatusBadFile,
       ReasonDirectoryPastEnd,
       {"directory 0", "100000"}},
      {"a page of a multi-page document",
       [] { return Edited([](auto&, auto& d) { d.Set(LongEntry(TagNewSubfileType, 2)); }); },
       {},
       StatusBadFile,
       ReasonPage,
       {"directory 0", "multi-page", "NewSubfileType 2"}},
      {"the second directory a page",
       [] {
         TiffBuilder tiff;
         // NewSubfileType 1 marks a reduced-resolution image, which the walk skips. Only then does
         // it reach directory 1, whose page mark is refused, so the reason must name directory 1
         // and not 0.
         tiff.Image({}).Set(LongEntry(TagNewSubfileType, 1));
         tiff.Image({}).Set(LongEntry(TagNewSubfileType, 2));
         // The link is given as a directory's index; the builder turns it into an offset.
         tiff.directories[0].nextDirectory = 1;
         return tiff.Build();
       },
       {},
       StatusBadFile,
       ReasonPage,
       {"directory 1", "NewSubfileType 2"}},
      {"tiles",
       [] {
         return Edited([](auto&, auto& d) {
           // Both strip tags go, so the directory describes tiles and nothing else. The tile
           // offset of 8 is a filler, since the refusal comes before a tile would be read.
           d.Remove(TagStripOffsets).Remove(TagStripByteCounts);
           d.Add(LongEntry(TagTileWidth, 256)).Add(LongEntry(TagTileLength, 128)).Add(LongEntry(TagTileOffsets, 8));
         });
       },
       {},
       StatusBadFile,
       ReasonTiled,
       {"tiles", "TileWidth 256", "TileLength 128"}},
      {"no strip offsets",
       [] { return Edited([](auto&, auto& d) { d.Remove(TagStripOffsets); }); },
       {},
       StatusBadFile,
       ReasonNoStripOffsets,
       {"StripOffsets"}},
      {"JPEG compression",
       [] { return Edited([](auto&, auto& d) { d.Set(ShortEntry(TagCompression, 7)); }); },
       {},
       StatusUnsupportedCompression,
       ReasonCompression,
       {"compression 7 (JPEG)"}},
      {"an unregistered compression",
       [] { return Edited([](auto&, auto& d) { d.Set(ShortEntry(TagCompression, 12345)); }); },
       {},
       StatusUnsupportedCompression,
       ReasonCompression,
       {"compression 12345", "not a registered"}},
      {"Predictor 3",
       [] { return Edited([](auto&, auto& d) { d.Add(ShortEntry(TagPredictor, 3)); }); },
       {},
       StatusUnsupportedCompression,
       ReasonPredictor,
       {"Predictor 3"}},
      {"Orientation 6",
       [] { return Edited([](auto&, auto& d) { d.Add(ShortEntry(TagOrientation, 6)); }); },
       {},
       StatusBadFile,
       ReasonOrientation,
       {"Orientation 6"}},
      {"planes",
       [] { return Edited([](auto&, auto& d) { d.Add(ShortEntry(TagPlanarConfiguration, 2)); }); },
       {},
       StatusBadFile,
       ReasonPlanarConfiguration,
       {"PlanarConfiguration 2"}},
      {"T4Options 8",
       [] { return Edited([](auto&, auto& d) { d.Add(LongEntry(TagT4Options, 8)); }); },
       {},
       StatusBadFile,
       ReasonT4Options,
       {"T4Options 8"}},
      {"four samples",
       [] { return Edited([](auto&, auto& d) {
              // Only BitsPerSample changes. It is the count of its values that is refused,
              // whatever their sizes.
              d.Set(ShortEntry(TagBitsPerSample, {8, 8, 8, 8}));
            }); },
       {},
       StatusBadFile,
       ReasonBitsPerSampleCount,
       {"BitsPerSample has 4 values"}},
      {"16-bit samples of RGB",
       [] { return Edited([](auto&, auto& d) {
              // Three values pass the check on the count that the case above fails, so the refusal
              // comes from their size.
              d.Set(ShortEntry(TagBitsPerSample, {16, 16, 16}));
            }); },
       {},
       StatusUnsupportedFormat,
       ReasonBitsPerSampleNotEight,
       {"16, 16, 16"}},
      {"five samples per pixel",
       [] { return Edited([](auto&, auto& d) { d.Set(ShortEntry(TagSamplesPerPixel, 5)); }); },
       {},
       StatusUnsupportedFormat,
       ReasonSamplesPerPixel,
       {"SamplesPerPixel 5"}},
      {"16 bits per pixel",
       [] { return Edited([](auto&, auto& d) { d.Set(ShortEntry(TagBitsPerSample, 16)); }); },
       {},
       StatusUnsupportedFormat,
       ReasonBitsPerPixel,
       {"16 bits per pixel"}},
      {"no width",
       [] { return Edited([](auto&, auto& d) { d.Remove(TagImageWidth); }); },
       {},
       StatusBadFile,
       ReasonNoImageWidth,
       {"ImageWidth"}},
      {"a zero denominator",
       [] { return Edited([](auto&, auto& d) { d.Set(RationalEntry(TagYResolution, 300, 0)); }); },
       {},
       StatusBadFile,
       ReasonZeroDenominator,
       {"YResolution", "300/0"}},
      {"strip offsets past the end of the file",
       [] { return Edited([](auto&, auto& d) { d.Set(RawEntry(TagStripOffsets, TiffTypeLong, 40, 5000)); }); },
       {},
       StatusBadFile,
       ReasonArrayPastEnd,
       {"StripOffsets", "40 values", "offset 5000"}},
      {"a colour map of ASCII",
       [] { return Edited([](auto&, auto& d) { d.Add(RawEntry(TagColorMap, TiffTypeAscii, 6, 8)); }); },
       {},
       StatusBadFile,
       ReasonArrayType,
       {"ColorMap", "type 2"}},
      {"a resolution past the end",
       [] { return Edited([](auto&, auto& d) { d.Set(RawEntry(TagXResolution, 5, 1, 90000)); }); },
       {},
       StatusBadFile,
       ReasonRationalUnreadable,
       {"XResolution", "offset 90000"}},
      {"a loop of skipped directories",
       [] {
         TiffBuilder tiff;
         tiff.Image({}).Set(LongEntry(TagNewSubfileType, 1));
         // The directory names itself as the next one. It is skipped as a reduced-resolution
         // image, and the second step of the walk, directory 1 in the message, arrives at
         // directory 0 again.
         tiff.directories[0].nextDirectory = 0;
         return tiff.Build();
       },
       {},
       StatusBadFile,
       ReasonDirectoryLoop,
       {"directory 1", "directory 0 again"}},
      {"a page asked for past a chain of pages that loops",
       [] {
         TiffBuilder tiff;
         for (int i = 0; i < 3; ++i) tiff.Image({});
         // The chain runs 0, 1, 2 and back to 1. Page 5 is never reached, and the fourth step,
         // numbered 3, meets directory 1 a second time. Without a check for loops the walk would
         // not end.
         tiff.directories[2].nextDirectory = 1;
         return tiff.Build();
       },
       {.flags = PrefExtendedImport, .page = 5},
       StatusBadFile,
       ReasonDirectoryLoop,
       {"directory 3", "directory 1 again"}},
      {"a page asked for past the directories the walk reads",
       [] {
         TiffBuilder tiff;
         // 4100 directories are more than the 4096 the walk reads. Page 4098, counted from 0, does
         // exist in the file but lies past that limit, and the message counts from 1 and so says
         // 4099.
         for (int i = 0; i < 4100; ++i) tiff.Image({});
         return tiff.Build();
       },
       {.flags = PrefExtendedImport, .page = 4098},
       StatusBadFile,
       ReasonTooManyPages,
       {"page 4099 was asked for", "first 4096 directories hold 4096 pages"}},
      {"every directory skipped",
       [] {
         TiffBuilder tiff;
         tiff.Image({}).Set(LongEntry(TagNewSubfileType, 1));
         // Photometric 4 is a transparency mask, a second ground for skipping. Directory 0 goes as
         // a reduced image and directory 1 as a mask, which makes the 2 in the message.
         tiff.Image({}).Set(ShortEntry(TagPhotometricInterpretation, 4));
         tiff.directories[0].nextDirectory = 1;
         return tiff.Build();
       },
       {},
       StatusBadFile,
       ReasonEveryDirectorySkipped,
       {"2 of them"}},
      {"an uncompressed strip cut short",
       [] {
         TiffImage image;
         image.bitsPerSample = 8;
         image.width = 64;
         image.length = 64;
         // 64 rows in strips of 16 make four strips, each of 16 x 64 = 1024 bytes, the size that
         // the message must name.
         image.rowsPerStrip = 16;
         return WithImage(image, [](TiffBuilder& tiff, TiffDirectory& d) {
           // the second of four strips lies near the end of the file: it runs past it
           std::vector<uint32_t> offsets = d.Find(TagStripOffsets)->values;
           // The first byte after the directory: 2 bytes for the entry count, 12 for each entry
           // and 4 for the offset of the next directory.
           const uint32_t end = tiff.DirectoryOffset(0) + 2 + 12 * static_cast<uint32_t>(d.entries.size()) + 4;
           // The strip starts inside the file and would end at end + 100 + 1024 = end + 1124. The
           // single byte placed at end + 1000 makes the file stop at end + 1001, so the strip runs
           // 123 bytes past it. A start past the end would not test the sum of offset and size.
           offsets[1] = end + 100;
           d.Set(LongEntry(TagStripOffsets, offsets));
           tiff.AddBlobAt(end + 1000, {0});
         });
       },
       {},
       StatusBadFile,
       ReasonStripPastEnd,
       {"strip 1 (offset", "1024 bytes", "ends past the end of the file"}},
      {"an LZW strip past the end",
       [] {
         TiffImage image;
         image.bitsPerSample = 8;
         image.compression = CompressionLzw;
         image.strips = {EncodeLzw(std::vector<uint8_t>(64, 7))};
         // The codes themselves are in order and only the byte count is wrong, so the refusal must
         // come from comparing it with the file's size.
         return WithImage(image, [](auto&, auto& d) { d.Set(LongEntry(TagStripByteCounts, 70000)); });
       },
       {},
       StatusBadFile,
       ReasonStripPastEnd,
       {"strip 0 (offset", "70000 bytes"}},
      {"an LZW code not yet in the table",
       [] {
         // Each code here takes 9 bits, so ClearCode lies at bit 0, 'a' at 9, 'b' at 18 and 300 at
         // 27. After 'b' the table holds one string, "ab" as code 258, so 300 stands for nothing
         // yet.
         return LzwImage({kLzwClear, 'a', 'b', 300, kLzwEnd});
       },
       {},
       StatusBadFile,
       ReasonLzwCodeNotInTable,
       {"LZW strip 0, code 300 at bit 27"}},
      {"an LZW strip without ClearCode",
       [] {
         // The stream starts with a literal. The message gives its value, 97, which is 'a'.
         return LzwImage({'a', kLzwEnd});
       },
       {},
       StatusBadFile,
       ReasonLzwNoClearCode,
       {"first code is 97"}},
      {"a string code after ClearCode",
       [] {
         // Right after ClearCode the table has no strings, so the next code must be a single byte.
         // Code 260 follows the 9 bits of ClearCode, hence bit 9.
         return LzwImage({kLzwClear, 260, kLzwEnd});
       },
       {},
       StatusBadFile,
       ReasonLzwStringAfterClear,
       {"code 260 at bit 9"}},
      {"a Deflate strip whose block has type 3, in the extended import",
       [] {
         TiffImage image;
         image.bitsPerSample = 8;
         image.compression = CompressionDeflate;
         // The decoder takes the two header bytes and then 0xFF, where it finds the block type, so
         // it stops at stored byte 3 with nothing decoded yet.
         image.strips = {{0x78, 0x9C, 0xFF, 0x00}};  // a zlib header, then BFINAL 1 and BTYPE 11
         return WithImage(image, nullptr);
       },
       {8},
       StatusBadFile,
       ReasonDeflateStripData,
       {"Deflate strip 0: decoding stops at stored byte 3, decoded byte 0: invalid block type"}},
      // What the extended import still refuses, each with the feature named.
      {"old-style JPEG, in the extended import",
       [] { return Edited([](auto&, auto& d) { d.Set(ShortEntry(TagCompression, 6)); }); },
       {.flags = PrefExtendedImport},
       StatusUnsupportedCompression,
       ReasonCompression,
       {"compression 6 (old JPEG)"}},
      {"JPEG, in the extended import",
       [] { return Edited([](auto&, auto& d) { d.Set(ShortEntry(TagCompression, 7)); }); },
       {.flags = PrefExtendedImport},
       StatusUnsupportedCompression,
       ReasonCompression,
       {"compression 7 (JPEG)"}},
      {"32-bit floating-point samples, in the extended import",
       [] { return WithImage({.bitsPerSample = 32}, [](auto&, auto& d) { d.Add(ShortEntry(TagSampleFormat, 3)); }); },
       {.flags = PrefExtendedImport},
       StatusUnsupportedFormat,
       ReasonExtendedSampleFormat,
       {"SampleFormat 3 (floating point)"}},
      {"Predictor 3 beside LZW, in the extended import",
       [] {
         return WithImage({.bitsPerSample = 8}, [](auto&, auto& d) {
           // Only the tag is changed to LZW; the strip is not encoded again. The Predictor must be
           // refused from the directory alone, before the strip's data are decoded, or another
           // reason would be given.
           d.Set(ShortEntry(TagCompression, CompressionLzw)).Add(ShortEntry(TagPredictor, 3));
         });
       },
       {.flags = PrefExtendedImport},
       StatusUnsupportedCompression,
       ReasonPredictor,
       {"Predictor 3"}},
      {"3-bit grey, in the extended import",
       [] { return WithImage({.bitsPerSample = 3}, nullptr); },
       {.flags = PrefExtendedImport},
       StatusUnsupportedFormat,
       ReasonLayoutNotDrawn,
       {"BitsPerSample 3", "does not draw"}},
      {"12-bit grey, in the extended import",
       [] { return WithImage({.bitsPerSample = 12}, nullptr); },
       {.flags = PrefExtendedImport},
       StatusUnsupportedFormat,
       ReasonLayoutNotDrawn,
       {"BitsPerSample 12", "does not draw"}},
      {"32-bit RGB, in the extended import",
       [] { return WithImage({.bitsPerSample = 32, .samplesPerPixel = 3, .photometric = 2}, nullptr); },
       {.flags = PrefExtendedImport},
       StatusUnsupportedFormat,
       ReasonLayoutNotDrawn,
       {"BitsPerSample 32", "does not draw"}},
      {"BigTIFF, in the extended import",
       [] { return Bytes("II+\0\x08\0\0\0\x10\0\0\0", 12); },
       {.flags = PrefExtendedImport},
       StatusBadVersion,
       ReasonBigTiff,
       {"BigTIFF", "II"}},
      {"Group 3 in uncompressed mode (T4Options bit 1), in the extended import",
       [] {
         // Bit 1 of T4Options has the value 2, which is the number the message shows as fax
         // options. The entries are sorted after the Add to keep the tags ascending.
         return WithImage({.photometric = 0, .compression = CompressionCcittFax3},
                          [](auto&, auto& d) { d.Add(LongEntry(TagT4Options, 2)).SortByTag(); });
       },
       {.flags = PrefExtendedImport},
       StatusUnsupportedCompression,
       ReasonFaxUncompressedOption,
       {"compression 3", "fax options 2", "uncompressed mode"}},
      {"a Group 4 strip with a code that runs past its row, in the extended import",
       [] {
         // Row 0 takes 10 bits; row 1 follows with V0, V0 and, at bit 12, a VR3 past the row's end.
         return WithImage({.width = 8,
                           .length = 3,
                           .photometric = 0,
                           .compression = CompressionCcittFax4,
                           .strips = {{0x31, 0xF0, 0x7F, 0xFF, 0xE0}}},
                          nullptr);
       },
       {.flags = PrefExtendedImport},
       StatusBadFile,
       ReasonFaxBadCode,
       {"CCITT Group 4 strip 0, row 1, bit 12"}},
      {"a PackBits run past the row",
       [] {
         TiffImage image;
         image.bitsPerSample = 8;
         // In PackBits a control byte of 7 means 8 literal bytes. 0xF8 is -8 as a signed byte and
         // means 1 + 8 = 9 copies of the byte after it, one more than a row of 8 can take.
         image.compression = CompressionPackBits;
         // row 0: 8 literal bytes; row 1: a run of 9 bytes in a row of 8
         image.strips = {{7, 1, 2, 3, 4, 5, 6, 7, 8, 0xF8, 9}};
         return WithImage(image, nullptr);
       },
       {},
       StatusBadFile,
       ReasonPackBitsRunPastRow,
       {"PackBits strip 0, row 1", "offset"}},
      {"a PackBits file that ends inside a row",
       [] {
         TiffImage image;
         image.bitsPerSample = 8;
         image.compression = CompressionPackBits;
         // Row 0 uses the control byte 7 and its 8 literals. The last 7 promises 8 more bytes for
         // row 1, but the file ends at 4010, right after it.
         return WithImage(image, [](TiffBuilder& tiff, TiffDirectory& d) {
           // The strip lies at the end of the file, which ends just after row 1's first control byte.
           tiff.AddBlobAt(4000, {7, 1, 2, 3, 4, 5, 6, 7, 8, 7});
           d.Set(LongEntry(TagStripOffsets, 4000));
         });
       },
       {},
       StatusBadFile,
       ReasonRowEndsEarly,
       {"PackBits strip 0, row 1", "ends inside the row"}},
      {"a picture wider than a metafile",
       [] { return WithImage({.width = 40000, .length = 1}, nullptr); },
       {},
       StatusUnsupportedFormat,
       ReasonPictureTooLarge,
       {"40000 x 1 units", "32767"}},
      {"a zoom denominator of 0",
       [] { return WithImage({}, nullptr); },
       {.flags = PrefScaleToDevice, .zoomDen = 0},
       StatusFault,
       ReasonWidthDivisorZero,
       {"zoom denominator 0"}},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = ImportBytes(c.file(), c.settings);
    // An assertion and not an expectation: without a record the checks below would compare an
    // empty reason.
    ASSERT_EQ(out.kept, 1);
    EXPECT_EQ(out.status, c.status);
    // The status is given twice, by ImportGR and inside the record, and the two must agree.
    EXPECT_EQ(out.reason.status, out.status);
    EXPECT_EQ(out.reason.refusal.code, c.reason) << out.reason.refusal.name << ": " << out.reason.refusal.message;
    const ReasonInfo* info = FindReason(c.reason);
    ASSERT_NE(info, nullptr);
    // The host gets the name as text, so it is compared with the table's text and not only by
    // code.
    EXPECT_STREQ(out.reason.refusal.name, info->name);
    for (const std::string& piece : c.named) {
      EXPECT_NE(std::string(out.reason.refusal.message).find(piece), std::string::npos)
          << "'" << piece << "' not in: " << out.reason.refusal.message;
    }
  }
}

// The reason carries the system's error as words, so a missing file and one that may not be opened
// can be told apart although both give StatusBadArguments.
TEST(Reasons, FilesThatCannotBeOpenedSayWhy) {
  Outcome missing = ImportPath("/nonexistent-folder-of-mora/scan.tif");
  EXPECT_EQ(missing.status, StatusBadArguments);
  EXPECT_EQ(missing.reason.refusal.code, ReasonCannotOpen);
  EXPECT_STREQ(missing.reason.refusal.message, "cannot be opened: No such file or directory");

  // The path exists but is a directory, and opening it as a file is answered with access denied.
  Outcome folder = ImportPath("/tmp");
  EXPECT_EQ(folder.status, StatusBadArguments);
  EXPECT_EQ(folder.reason.refusal.code, ReasonCannotOpen);
  EXPECT_STREQ(folder.reason.refusal.message, "cannot be opened: Permission denied");

  // The retry in the direct mode keeps the first attempt's status, and the reason stays with it.
  Outcome scaled = ImportPath("/nonexistent-folder-of-mora/scan.tif", {.flags = PrefScaleToDevice});
  EXPECT_EQ(scaled.status, StatusBadArguments);
  EXPECT_EQ(scaled.reason.refusal.code, ReasonCannotOpen);
}

// The arguments are checked before the file is touched. The path is only a placeholder: an import
// that went as far as opening it could not give the reasons expected here.
TEST(Reasons, HostArgumentsThatFailTheirChecks) {
  HostFileSpec fileSpec{};
  std::strcpy(fileSpec.path, "/tmp/any.tif");
  HostPictInfo picture{};
  MoraReason reason{};
  EXPECT_EQ(ImportGR(nullptr, &fileSpec, &picture, nullptr), StatusBadArguments);
  ASSERT_EQ(MoraLastReason(&reason), 1);
  EXPECT_EQ(reason.refusal.code, ReasonNoDeviceContext);

  HDC refDC = MoraCreateReferenceDC(96, 96, 1, 32);
  // A valid device context gets past the first check, so the missing picture structure is what
  // fails. The message names the 28 bytes the host must provide for it.
  EXPECT_EQ(ImportGR(refDC, &fileSpec, nullptr, nullptr), StatusBadArguments);
  MoraLastReason(&reason);
  EXPECT_EQ(reason.refusal.code, ReasonPictInfoUnwritable);
  EXPECT_NE(std::string(reason.refusal.message).find("28 bytes"), std::string::npos);
  DeleteDC(refDC);
}

// Makes every counted call at each failure point fail once, in turn. Whatever step breaks, the
// import must either succeed all the same or give a reason whose table status is the status
// returned.
TEST(Reasons, EveryInjectedFailureGivesAReasonOfItsStatus) {
  // The file is a valid compressed picture, so the import gets through reading, decoding and
  // drawing and passes as many failure points as it can.
  TiffImage image;
  image.bitsPerSample = 8;
  image.compression = CompressionLzw;
  image.strips = {EncodeLzw(std::vector<uint8_t>(64, 7))};
  TempFile file(WithImage(image, nullptr));
  for (int point = 0; point < static_cast<int>(FailPoint::Count); ++point) {
    // The run is repeated with scaling to the device, since that mode has its own path and a retry
    // in the direct mode.
    for (uint8_t flags : {uint8_t{0}, uint8_t{PrefScaleToDevice}}) {
      const Host host({.flags = flags});
      platform::ClearFailures();
      host.Import(file.path);
      // The import above ran with no failure armed and serves to count how often it reaches this
      // point. A point that is not reached gives 0, and the loop below does nothing for it.
      const unsigned calls = platform::CallCount(static_cast<FailPoint>(point));
      for (unsigned n = 1; n <= calls; ++n) {
        SCOPED_TRACE("point " + std::to_string(point) + " call " + std::to_string(n) + " flags " +
                     std::to_string(flags));
        platform::ClearFailures();
        platform::FailNth(static_cast<FailPoint>(point), n);
        Outcome out = host.Import(file.path);
        // Disarmed before the checks and the next round, so that a failure not yet used up cannot
        // strike outside the import under test.
        platform::ClearFailures();
        if (out.status == StatusOk) continue;  // a failure the import goes on without (the palette)
        ASSERT_NE(out.reason.refusal.code, ReasonNone) << "status " << out.status;
        // The lookup cannot be null here if the reason is one of the table's, which the assertion
        // on ReasonNone and the table tests lead up to. The row's status must match what the host
        // was told.
        EXPECT_EQ(FindReason(out.reason.refusal.code)->status, out.status) << out.reason.refusal.name;
        EXPECT_STRNE(out.reason.refusal.message, StatusMeaning(out.status));
      }
    }
  }
}

// Follows one thread's record through a refusal, a look from another thread and a success. The
// order matters: the refusal has to be there first to show that the other thread does not see it
// and that the success removes it.
TEST(Reasons, SuccessClearsTheReasonAndEachThreadKeepsItsOwn) {
  TempFile good(WithImage({}, nullptr));
  TempFile bad(Edited([](auto&, auto& d) { d.Set(ShortEntry(TagCompression, 7)); }));
  Outcome refused = ImportPath(bad.path);
  ASSERT_EQ(refused.reason.refusal.code, ReasonCompression);

  // Another thread has imported nothing: it has no reason to give.
  std::thread other([] {
    MoraReason reason{};
    // Set to a value other than 0 so that the check below proves MoraLastReason clears the record
    // even when it returns 0, and does not just leave it untouched.
    reason.status = 1;
    EXPECT_EQ(MoraLastReason(&reason), 0);
    EXPECT_EQ(reason.status, 0u);
    EXPECT_EQ(reason.refusal.code, ReasonNone);
  });
  // Joined before the record is read again, so the second read shows that the other thread's call
  // did not disturb this thread's reason.
  other.join();
  MoraReason still{};
  MoraLastReason(&still);
  EXPECT_EQ(still.refusal.code, ReasonCompression);

  Outcome imported = ImportPath(good.path);
  EXPECT_EQ(imported.status, StatusOk);
  EXPECT_EQ(imported.reason.status, StatusOk);
  EXPECT_EQ(imported.reason.refusal.code, ReasonNone);
  EXPECT_STREQ(imported.reason.refusal.message, "");
  EXPECT_EQ(imported.reason.warningCount, 0u);
  // Without a place to write to, the call returns 0 although this thread has just completed an
  // import.
  EXPECT_EQ(MoraLastReason(nullptr), 0);
}

// An empty list of warnings is a case of its own: the picture must then import with no warning at
// all.
struct WarningCase {
  const char* name;
  std::function<std::vector<uint8_t>()> file;
  Settings settings;
  std::vector<ReasonCode> warnings;  // in the order they are given
  std::vector<std::string> named;    // pieces the first warning's message must hold
};

// The counterpart of the refusals: each file must import with StatusOk and no refusal, and give
// exactly the listed warnings in the listed order. Some cases are there to stay silent, such as
// the 204 x 98 fax once it is scaled to the device. The 48% in its unscaled message is 98 / 204.
TEST(Reasons, DoubtfulPicturesImportWithWarnings) {
  const std::vector<WarningCase> cases = {
      {"square resolution, one directory", [] { return WithImage({}, nullptr); }, {}, {}, {}},
      {"YCbCr drawn as RGB",
       [] { return WithImage({.bitsPerSample = 8, .samplesPerPixel = 3, .photometric = 6}, nullptr); },
       {},
       {WarningRawYCbCr},
       {"YCbCr"}},
      {"CIELab drawn as RGB",
       [] { return WithImage({.bitsPerSample = 8, .samplesPerPixel = 3, .photometric = 8}, nullptr); },
       {},
       {WarningRawCieLab},
       {"CIELab"}},
      {"a fax of 204 x 98 dots per inch",
       [] { return WithImage({.xResNum = 204, .yResNum = 98}, nullptr); },
       {},
       {WarningResolutionNotSquare},
       {"204 x 98", "48%"}},
      {"the same fax scaled to the device",
       [] { return WithImage({.xResNum = 204, .yResNum = 98}, nullptr); },
       {.flags = PrefScaleToDevice},
       {},
       {}},
      {"floating-point samples",
       [] { return WithImage({.bitsPerSample = 8}, [](auto&, auto& d) { d.Add(ShortEntry(TagSampleFormat, 3)); }); },
       {},
       {WarningSampleFormat},
       {"SampleFormat 3 (floating point)"}},
      {"SampleFormat 2 for three samples, out of line",
       [] {
         return WithImage({.bitsPerSample = 8, .samplesPerPixel = 3, .photometric = 2}, [](auto&, auto& d) {
           // Three SHORT values take 6 bytes, more than the 4 that fit in a directory entry, so
           // the entry holds an offset and the reader has to fetch the values from there.
           d.Add(ShortEntry(TagSampleFormat, {2, 2, 2}));
         });
       },
       {},
       {WarningSampleFormat},
       {"SampleFormat 2 (signed integers)"}},
      {"SampleFormat 1",
       [] { return Edited([](auto&, auto& d) { d.Add(ShortEntry(TagSampleFormat, 1)); }); },
       {},
       {},
       {}},
      {"a second directory after the image",
       [] {
         TiffBuilder tiff;
         tiff.Image({});
         tiff.Image({});
         // The first directory is drawn and the second is left, which the classic import reports
         // without counting pages.
         tiff.directories[0].nextDirectory = 1;
         return tiff.Build();
       },
       {},
       {WarningMoreDirectories},
       {"more directories", "only directory 0"}},
      {"three pages in the extended import",
       ThreePages,
       {.flags = PrefExtendedImport},
       {WarningPages},
       {"3 pages; page 1 is drawn"}},
      {"the last of three pages, which has no directory after it",
       ThreePages,
       {.flags = PrefExtendedImport, .page = 2},
       {WarningPages},
       {"3 pages; page 3 is drawn"}},
      {"a page and its reduced-resolution image in the extended import",
       [] {
         TiffBuilder tiff;
         tiff.Image({});
         // A reduced-resolution image does not count as a page. The document thus has one page,
         // and the warning is that of further directories and not that of pages.
         tiff.Image({}).Add(LongEntry(TagNewSubfileType, 1)).SortByTag();
         return tiff.Build();
       },
       {.flags = PrefExtendedImport},
       {WarningMoreDirectories},
       {"more directories", "only directory 0"}},
      {"a device-scaled picture of no height",
       [] { return WithImage({.width = 1, .length = 1}, nullptr); },
       {.flags = PrefScaleToDevice},
       {WarningEmptyPicture},
       {"1 x 0 units"}},
      {"two doubts at once",
       [] {
         // Only the horizontal resolution is changed, which makes it differ from the vertical one.
         // The colour warning comes first and the resolution warning second.
         return WithImage({.bitsPerSample = 8, .samplesPerPixel = 3, .photometric = 6, .xResNum = 200}, nullptr);
       },
       {},
       {WarningRawYCbCr, WarningResolutionNotSquare},
       {}},
  };
  for (const WarningCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = ImportBytes(c.file(), c.settings);
    ASSERT_EQ(out.status, StatusOk) << out.reason.refusal.message;
    EXPECT_EQ(out.reason.refusal.code, ReasonNone);
    // The count must match before the loop compares the entries one by one. It also catches an
    // extra warning, which the loop alone would miss.
    ASSERT_EQ(out.reason.warningCount, c.warnings.size())
        << (out.reason.warningCount ? out.reason.warnings[0].message : "");
    for (size_t i = 0; i < c.warnings.size(); ++i) {
      EXPECT_EQ(out.reason.warnings[i].code, c.warnings[i]) << out.reason.warnings[i].message;
      // A warning is looked up in the same table as the refusals, where StatusOk marks it as one.
      EXPECT_EQ(FindReason(c.warnings[i])->status, StatusOk);
    }
    // Only the first warning's text is searched, so a case that expects no warning must leave this
    // list empty.
    for (const std::string& piece : c.named) {
      EXPECT_NE(std::string(out.reason.warnings[0].message).find(piece), std::string::npos)
          << "'" << piece << "' not in: " << out.reason.warnings[0].message;
    }
  }
}

}  // namespace
}  // namespace mora::test
