// The extended import's structure reader: the page walk (which page is read, how many are counted, what a
// broken or looping chain gives), FillOrder 2 moved before decoding, and the layouts it refuses rather than
// draws as raw samples; beside each, what the classic reader gives for the same file.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/module.h"
#include "core/value_array.h"
#include "platform/portable/hooks.h"
#include "platform/win32.h"
#include "tests/support/temp_file.h"
#include "tests/support/tiff_builder.h"
#include "tiff/tiff_structure.h"

namespace mora {
namespace {

using namespace mora::test;

// What one ReadWith call leaves for its test. By then the job's arrays are released and its file
// is closed, so the tests use its plain fields: pageCount, imageWidth, the two bit-reversal
// switches and the reason code. Whether a converter was set is therefore kept apart.
struct Read {
  Status status = StatusOk;
  ImportJob job{};         // its arrays released
  bool converted = false;  // the layout goes through the sample converter
};

// ReadTiffStructure over the bytes, in the extended import (asking for page) or the classic one; nothing may
// be left on the heap or open.
Read ReadWith(const std::vector<uint8_t>& bytes, bool extended, uint32_t page = 0) {
  // Compared with the count after the read, rather than expecting zero then, so blocks that were
  // already live do not fail the check.
  const size_t blocksBefore = platform::HeapLiveBlocks(g_heap);
  Read read;
  TempFile file(bytes);
  read.job.file = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(read.job.file, INVALID_HANDLE_VALUE);
  if (extended) read.job.options = ExtendedImport;
  read.job.pageNumber = page;
  read.status = ReadTiffStructure(read.job);
  // Noted before ReleaseJobResources runs, as the pointer cannot be relied on once the job's
  // resources are gone.
  read.converted = read.job.converter != nullptr;
  ReleaseJobResources(read.job);
  CloseHandle(read.job.file);
  // Checked after refused reads too: whatever the reader had allocated when it gave up must still
  // be reachable from the job, or ReleaseJobResources could not free it.
  EXPECT_EQ(platform::HeapLiveBlocks(g_heap), blocksBefore) << "a block of the read was left on the heap";
  return read;
}

// Directories of the given widths, each linked to the next; flags[i] is directory i's NewSubfileType.
TiffBuilder Chain(const std::vector<uint32_t>& widths, const std::vector<uint32_t>& flags) {
  TiffBuilder tiff;
  // flags is indexed alongside widths and must be at least as long. Different widths let
  // imageWidth tell which directory was read.
  for (size_t i = 0; i < widths.size(); ++i) {
    TiffDirectory& d = tiff.Image({.width = widths[i], .length = 2});
    // A flag of 0 writes no entry, so such a directory relies on the reader's default. Add puts
    // the entry at the end, hence the sort.
    if (flags[i] != 0) d.Add(LongEntry(TagNewSubfileType, flags[i])).SortByTag();
  }
  return tiff;
}

// Both readers get the same bytes. The extended one chooses a page by its number among the counted
// pages, starting at 0; the classic one takes the first directory it does not skip and keeps
// pageCount at 0.
TEST(ExtendedStructure, PageWalkChoosesAndCounts) {
  struct Case {
    const char* name;
    std::function<TiffBuilder()> make;
    uint32_t page;
    Status extended;  // the extended reader's status
    uint32_t width;   // of the page read
    uint32_t pages;   // counted
    Status classic;   // the classic reader's status for the same file
  };
  const Case kCases[] = {
      {"one directory with the page flag", [] { return Chain({5}, {2}); }, 0, StatusOk, 5, 1, StatusBadFile},
      {"three pages, the first",
       [] {
         // Flag 2 is the TIFF standard's mark for a page of a multi-page document. The extended
         // walk counts such directories, while the classic one passes over all three and ends with
         // StatusBadFile.
         return Chain({3, 5, 7}, {2, 2, 2});
       },
       0, StatusOk, 3, 3, StatusBadFile},
      {"three pages, the second",
       [] {
         return Chain({3, 5, 7}, {2, 2, 2});
       },
       1, StatusOk, 5, 3, StatusBadFile},
      {"three pages, the third",
       [] {
         return Chain({3, 5, 7}, {0, 0, 0});
       },
       2, StatusOk, 7, 3, StatusOk},
      {"three pages, a fourth asked for",
       [] {
         // Pages run from 0 to 2 here, so 3 is refused, but the walk has gone through the whole
         // chain and pageCount is still 3.
         return Chain({3, 5, 7}, {0, 0, 0});
       },
       3, StatusBadFile, 0, 3, StatusOk},
      {"a reduced image and a mask are no pages",
       [] {
         // Only the directories flagged 2 are counted, widths 4 and 6, so page 1 is the fourth
         // directory and the total is 2.
         return Chain({3, 4, 5, 6}, {1, 2, 4, 2});
       },
       1, StatusOk, 6, 2, StatusBadFile},
      {"no page at all",
       [] {
         return Chain({3, 4}, {1, 5});
       },
       0, StatusBadFile, 0, 0, StatusBadFile},
      {"a chain that loops back after two pages",
       [] {
         TiffBuilder t = Chain({3, 5}, {0, 0});
         // The last link goes back to directory 0. The walk ends without counting width 3 again,
         // and the page of width 5 is kept.
         t.directories[1].nextDirectory = 0;
         return t;
       },
       1, StatusOk, 5, 2, StatusOk},
      {"a chain that breaks after the page asked for",
       [] {
         TiffBuilder t = Chain({3, 5}, {0, 0});
         // The offset lies far past the end of this small file. The directory that holds the link
         // is still counted, giving 2, and the failed step does not undo page 0.
         t.directories[1].nextOffset = 0x7FFFFFF0u;
         return t;
       },
       0, StatusOk, 3, 2, StatusOk},
      {"a chain that breaks before it",
       [] {
         TiffBuilder t = Chain({3, 5}, {1, 0});
         // The first directory is no page and its link is broken, so nothing is counted and width
         // 5 is not reached.
         t.directories[0].nextOffset = 0x7FFFFFF0u;
         return t;
       },
       0, StatusBadFile, 0, 0, StatusBadFile},
      {"a refused page before the one asked for",
       [] {
         TiffBuilder t = Chain({3, 5}, {0, 0});
         // The classic reader stops at the first directory and returns its refusal. The extended
         // one, asked for page 1, walks past it and still counts it: 2 pages.
         t.directories[0].Set(ShortEntry(TagCompression, 7));
         return t;
       },
       1, StatusOk, 5, 2, StatusUnsupportedCompression},
  };
  for (const Case& c : kCases) {
    const std::vector<uint8_t> bytes = c.make().Build();
    Read extended = ReadWith(bytes, true, c.page);
    EXPECT_EQ(extended.status, c.extended) << c.name;
    // Compared for refused reads as well, because the count must hold even where the page asked
    // for does not exist.
    EXPECT_EQ(extended.job.pageCount, c.pages) << c.name;
    if (c.extended == StatusOk) {
      EXPECT_EQ(extended.job.imageWidth, c.width) << c.name;
    }
    Read classic = ReadWith(bytes, false);
    EXPECT_EQ(classic.status, c.classic) << c.name;
    EXPECT_EQ(classic.job.pageCount, 0u) << c.name << ": the classic reader counts nothing";
  }
}

// In each row exactly one switch is set; with both, uncompressed bits would be turned twice and
// end as they began. LZW shows how the imports differ: for compression 5 the classic read gives 1
// and 0, the extended one 0 and 1.
TEST(ExtendedStructure, FillOrderTwoReversesStoredBytesOfCompressedStrips) {
  struct Case {
    uint32_t compression;
    bool extended;
    uint32_t reverseBitOrder, reverseInputBits;
  };
  const Case kCases[] = {
      {1, false, 1, 0}, {1, true, 1, 0}, {5, false, 1, 0}, {5, true, 0, 1}, {32773, true, 0, 1}, {2, true, 0, 1},
  };
  for (const Case& c : kCases) {
    TiffBuilder tiff;
    tiff.Image({.compression = c.compression}).Add(ShortEntry(TagFillOrder, 2)).SortByTag();
    Read read = ReadWith(tiff.Build(), c.extended);
    ASSERT_EQ(read.status, StatusOk) << c.compression;
    EXPECT_EQ(read.job.reverseBitOrder, c.reverseBitOrder) << c.compression << (c.extended ? " extended" : "");
    EXPECT_EQ(read.job.reverseInputBits, c.reverseInputBits) << c.compression << (c.extended ? " extended" : "");
  }
}

// Which layouts the extended import refuses, and with which reason; the ones it draws either stay with the
// classic producers (no converter) or go through the sample converter.
TEST(ExtendedStructure, LayoutsAreRoutedOrRefusedWithTheirReason) {
  // A case starts from the picture in image, and change then edits its directory, so the table
  // shows just what sets the case apart from plain grey or RGB.
  struct Case {
    const char* name;
    std::function<void(TiffDirectory&)> change;
    TiffImage image;
    Status extended;
    ReasonCode reason;  // ReasonNone where it is drawn
    bool converted;
  };
  const TiffImage grey{.bitsPerSample = 8};
  const TiffImage rgb{.bitsPerSample = 8, .samplesPerPixel = 3, .photometric = 2};
  auto photometric = [](uint32_t p) {
    return [p](TiffDirectory& d) { d.Set(ShortEntry(TagPhotometricInterpretation, p)); };
  };
  const Case kCases[] = {
      {"a tile width without a length", [](TiffDirectory& d) { d.Add(LongEntry(TagTileWidth, 16)); }, grey,
       StatusBadFile, ReasonTileSize, false},
      {"floating-point samples", [](TiffDirectory& d) { d.Add(ShortEntry(TagSampleFormat, 3)); }, grey,
       StatusUnsupportedFormat, ReasonExtendedSampleFormat, false},
      {"signed samples, one value for each",
       [](TiffDirectory& d) {
         // Only the second sample is signed (2), so a reader that looked at the first value alone
         // would accept this image.
         d.Add(ShortEntry(TagSampleFormat, std::vector<uint32_t>{1, 2, 1}));
       },
       rgb, StatusUnsupportedFormat, ReasonExtendedSampleFormat, false},
      {"unsigned samples, one value for each",
       [](TiffDirectory& d) {
         // The same three-value entry with unsigned samples is drawn without a converter, so the
         // case above is refused for its values, not for their count.
         d.Add(ShortEntry(TagSampleFormat, std::vector<uint32_t>{1, 1, 1}));
       },
       rgb, StatusOk, ReasonNone, false},
      {"RGBA", [](TiffDirectory& d) { d.Set(ShortEntry(TagSamplesPerPixel, 4)).Add(ShortEntry(TagExtraSamples, 2)); },
       rgb, StatusOk, ReasonNone, true},
      {"CMYK of three samples", photometric(5), rgb, StatusUnsupportedFormat, ReasonLayoutNotDrawn, false},
      {"YCbCr", photometric(6), rgb, StatusOk, ReasonNone, true},
      {"CIELab", photometric(8), rgb, StatusOk, ReasonNone, true},
      {"ITU Lab", photometric(10), rgb, StatusUnsupportedFormat, ReasonLayoutNotDrawn, false},
      {"one grey sample of 24 bits", [](TiffDirectory&) {}, TiffImage{.bitsPerSample = 24}, StatusUnsupportedFormat,
       ReasonLayoutNotDrawn, false},
      {"16-bit grey", [](TiffDirectory&) {}, TiffImage{.bitsPerSample = 16}, StatusOk, ReasonNone, true},
      {"2-bit grey", [](TiffDirectory&) {}, TiffImage{.bitsPerSample = 2}, StatusOk, ReasonNone, true},
      {"RGB of 5, 6 and 5 bits",
       [](TiffDirectory& d) {
         d.Set(ShortEntry(TagBitsPerSample, std::vector<uint32_t>{5, 6, 5}));
       },
       rgb, StatusUnsupportedFormat, ReasonBitsPerSampleUnequal, false},
      {"separate planes of RGB, offsets of one",
       [](TiffDirectory& d) { d.Add(ShortEntry(TagPlanarConfiguration, 2)); }, rgb, StatusBadFile, ReasonTooFewChunks,
       false},
      {"separate planes of one sample", [](TiffDirectory& d) { d.Add(ShortEntry(TagPlanarConfiguration, 2)); }, grey,
       StatusOk, ReasonNone, false},
      {"orientation 9", [](TiffDirectory& d) { d.Add(ShortEntry(TagOrientation, 9)); }, grey, StatusUnsupportedFormat,
       ReasonLayoutNotDrawn, false},
      {"orientation 6", [](TiffDirectory& d) { d.Add(ShortEntry(TagOrientation, 6)); }, grey, StatusOk, ReasonNone,
       true},
      // An Orientation of more values than one is ignored, as libtiff ignores it: the picture is drawn as stored.
      {"an orientation of two values",
       [](TiffDirectory& d) {
         d.Add(ShortEntry(TagOrientation, std::vector<uint32_t>{3, 3}));
       },
       grey, StatusOk, ReasonNone, false},
      {"an orientation of a type no TIFF defines",
       [](TiffDirectory& d) { d.Add(RawEntry(TagOrientation, 49, 1, 5)); }, grey, StatusOk, ReasonNone, false},
      {"an orientation of one LONG", [](TiffDirectory& d) { d.Add(LongEntry(TagOrientation, 6)); }, grey, StatusOk,
       ReasonNone, true},
      {"Predictor 2 on 4-bit LZW grey, mirrored",
       [](TiffDirectory& d) {
         // Set turns the image into LZW, which does define a predictor. The next case differs only
         // in leaving the data uncompressed, and is drawn through the converter.
         d.Set(ShortEntry(TagCompression, 5)).Add(ShortEntry(TagPredictor, 2)).Add(ShortEntry(TagOrientation, 2));
       },
       TiffImage{.bitsPerSample = 4}, StatusUnsupportedCompression, ReasonPredictorSampleDepth, false},
      // A predictor beside a compression that defines none says nothing.
      {"Predictor 2 on 4-bit uncompressed grey, mirrored",
       [](TiffDirectory& d) { d.Add(ShortEntry(TagPredictor, 2)).Add(ShortEntry(TagOrientation, 2)); },
       TiffImage{.bitsPerSample = 4}, StatusOk, ReasonNone, true},
      {"plain RGB", [](TiffDirectory&) {}, rgb, StatusOk, ReasonNone, false},
  };
  for (const Case& c : kCases) {
    TiffBuilder tiff;
    TiffDirectory& d = tiff.Image(c.image);
    c.change(d);
    d.SortByTag();
    const std::vector<uint8_t> bytes = tiff.Build();
    const Read read = ReadWith(bytes, true);
    EXPECT_EQ(read.status, c.extended) << c.name;
    EXPECT_EQ(read.job.notes.reason.code, c.reason) << c.name;
    // Refused cases carry false in the table as a filler; converted is compared only for layouts
    // that are drawn.
    if (read.status == StatusOk) {
      EXPECT_EQ(read.converted, c.converted) << c.name;
    }
  }
}

}  // namespace
}  // namespace mora
