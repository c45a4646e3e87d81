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

constexpr uint16_t TagTileWidth = 322;
constexpr uint16_t TagExtraSamples = 338;
constexpr uint16_t TagSampleFormat = 339;

struct Read {
  Status status = StatusOk;
  ImportJob job{};  // its arrays released
};

// ReadTiffStructure over the bytes, in the extended import (asking for page) or the classic one; nothing may
// be left on the heap or open.
Read ReadWith(const std::vector<uint8_t>& bytes, bool extended, uint32_t page = 0) {
  const size_t blocksBefore = platform::HeapLiveBlocks(g_heap);
  Read read;
  TempFile file(bytes);
  read.job.file = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(read.job.file, INVALID_HANDLE_VALUE);
  if (extended) read.job.options = ExtendedImport;
  read.job.pageNumber = page;
  read.status = ReadTiffStructure(read.job);
  ReleaseJobResources(read.job);
  CloseHandle(read.job.file);
  EXPECT_EQ(platform::HeapLiveBlocks(g_heap), blocksBefore) << "a block of the read was left on the heap";
  return read;
}

// Directories of the given widths, each linked to the next; flags[i] is directory i's NewSubfileType.
TiffBuilder Chain(const std::vector<uint32_t>& widths, const std::vector<uint32_t>& flags) {
  TiffBuilder tiff;
  for (size_t i = 0; i < widths.size(); ++i) {
    TiffDirectory& d = tiff.Image({.width = widths[i], .length = 2});
    if (flags[i] != 0) d.Add(LongEntry(TagNewSubfileType, flags[i])).SortByTag();
  }
  return tiff;
}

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
         return Chain({3, 5, 7}, {0, 0, 0});
       },
       3, StatusBadFile, 0, 3, StatusOk},
      {"a reduced image and a mask are no pages",
       [] {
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
         t.directories[1].nextDirectory = 0;
         return t;
       },
       1, StatusOk, 5, 2, StatusOk},
      {"a chain that breaks after the page asked for",
       [] {
         TiffBuilder t = Chain({3, 5}, {0, 0});
         t.directories[1].nextOffset = 0x7FFFFFF0u;
         return t;
       },
       0, StatusOk, 3, 2, StatusOk},
      {"a chain that breaks before it",
       [] {
         TiffBuilder t = Chain({3, 5}, {1, 0});
         t.directories[0].nextOffset = 0x7FFFFFF0u;
         return t;
       },
       0, StatusBadFile, 0, 0, StatusBadFile},
      {"a refused page before the one asked for",
       [] {
         TiffBuilder t = Chain({3, 5}, {0, 0});
         t.directories[0].Set(ShortEntry(TagCompression, 7));
         return t;
       },
       1, StatusOk, 5, 2, StatusUnsupportedCompression},
  };
  for (const Case& c : kCases) {
    const std::vector<uint8_t> bytes = c.make().Build();
    Read extended = ReadWith(bytes, true, c.page);
    EXPECT_EQ(extended.status, c.extended) << c.name;
    EXPECT_EQ(extended.job.pageCount, c.pages) << c.name;
    if (c.extended == StatusOk) {
      EXPECT_EQ(extended.job.imageWidth, c.width) << c.name;
    }
    Read classic = ReadWith(bytes, false);
    EXPECT_EQ(classic.status, c.classic) << c.name;
    EXPECT_EQ(classic.job.pageCount, 0u) << c.name << ": the classic reader counts nothing";
  }
}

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

TEST(ExtendedStructure, LayoutsItCannotDrawAreRefused) {
  struct Case {
    const char* name;
    std::function<void(TiffDirectory&)> change;
    TiffImage image;
    Status extended;
  };
  const TiffImage grey{.bitsPerSample = 8};
  const TiffImage rgb{.bitsPerSample = 8, .samplesPerPixel = 3, .photometric = 2};
  const Case kCases[] = {
      {"tile entries", [](TiffDirectory& d) { d.Add(LongEntry(TagTileWidth, 16)); }, grey, StatusBadFile},
      {"floating-point samples", [](TiffDirectory& d) { d.Add(ShortEntry(TagSampleFormat, 3)); }, grey,
       StatusUnsupportedFormat},
      {"signed samples, one value for each",
       [](TiffDirectory& d) {
         d.Add(ShortEntry(TagSampleFormat, std::vector<uint32_t>{1, 2, 1}));
       },
       rgb, StatusUnsupportedFormat},
      {"unsigned samples, one value for each",
       [](TiffDirectory& d) {
         d.Add(ShortEntry(TagSampleFormat, std::vector<uint32_t>{1, 1, 1}));
       },
       rgb, StatusOk},
      {"extra samples", [](TiffDirectory& d) { d.Add(ShortEntry(TagExtraSamples, 2)); }, grey,
       StatusUnsupportedFormat},
      {"CMYK", [](TiffDirectory& d) { d.Set(ShortEntry(TagPhotometricInterpretation, 5)); }, rgb,
       StatusUnsupportedFormat},
      {"YCbCr", [](TiffDirectory& d) { d.Set(ShortEntry(TagPhotometricInterpretation, 6)); }, rgb,
       StatusUnsupportedFormat},
      {"CIELab", [](TiffDirectory& d) { d.Set(ShortEntry(TagPhotometricInterpretation, 8)); }, rgb,
       StatusUnsupportedFormat},
      {"one grey sample of 24 bits", [](TiffDirectory&) {}, TiffImage{.bitsPerSample = 24}, StatusUnsupportedFormat},
      {"three grey samples", [](TiffDirectory& d) { d.Set(ShortEntry(TagPhotometricInterpretation, 1)); }, rgb,
       StatusUnsupportedFormat},
      {"plain RGB", [](TiffDirectory&) {}, rgb, StatusOk},
  };
  for (const Case& c : kCases) {
    TiffBuilder tiff;
    TiffDirectory& d = tiff.Image(c.image);
    c.change(d);
    d.SortByTag();
    const std::vector<uint8_t> bytes = tiff.Build();
    EXPECT_EQ(ReadWith(bytes, true).status, c.extended) << c.name;
  }
}

}  // namespace
}  // namespace mora
