// Directory entries and their values: value arrays in and out of the entry, rationals, the tag table's
// effects and refusals, duplicates, short directories, declared counts held against the file, and failed
// allocations.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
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
using platform::FailPoint;
using Array = std::optional<std::vector<uint32_t>>;

HANDLE OpenForReading(const TempFile& file) {
  return CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

uint32_t CurrentPosition(HANDLE file) {
  return SetFilePointer(file, 0, nullptr, FILE_CURRENT);
}

Array TakeArray(uint32_t*& array) {
  if (array == nullptr) return std::nullopt;
  std::vector<uint32_t> values(array, array + ValueArrayCount(array));
  ReleaseValueArray(array);
  return values;
}

struct StructureRead {
  Status status = StatusOk;
  ImportJob job{};  // as the reader left it; its arrays were copied out and released
  Array stripOffsets, stripByteCounts, grayResponseCurve, colorMap, transferFunction;
};

// Runs ReadTiffStructure on a fresh zero-filled record and releases what the record owns.
StructureRead ReadStructure(const std::vector<uint8_t>& bytes) {
  StructureRead read;
  {
    TempFile file(bytes);
    read.job.file = OpenForReading(file);
    EXPECT_NE(read.job.file, INVALID_HANDLE_VALUE);
    read.status = ReadTiffStructure(read.job);
    read.stripOffsets = TakeArray(read.job.stripOffsets);
    read.stripByteCounts = TakeArray(read.job.stripByteCounts);
    read.grayResponseCurve = TakeArray(read.job.grayResponseCurve);
    read.colorMap = TakeArray(read.job.colorMap);
    read.transferFunction = TakeArray(read.job.transferFunction);
    CloseHandle(read.job.file);
  }
  return read;
}

// Reads the image that Image({}) describes with one entry changed, added or removed.
StructureRead ReadImageWith(const std::function<void(TiffDirectory&)>& change, bool bigEndian = false) {
  TiffBuilder tiff;
  tiff.bigEndian = bigEndian;
  change(tiff.Image({}));
  tiff.directories[0].SortByTag();
  return ReadStructure(tiff.Build());
}

// The record after ReadDirectoryEntries alone on the first directory, without the walk's reset and checks.
struct EntriesRead {
  Status status = StatusOk;
  uint32_t skipDirectory = 0;
  ImportJob job{};
};

EntriesRead ReadFirstDirectoryEntries(const std::vector<uint8_t>& bytes, uint32_t initialSkip = 0) {
  const size_t blocksBefore = platform::HeapLiveBlocks(g_heap);
  EntriesRead read;
  read.skipDirectory = initialSkip;
  {
    TempFile file(bytes);
    read.job.file = OpenForReading(file);
    uint32_t swapBytes = 0;
    Status headerStatus = StatusBadArguments;
    const uint32_t entryCount = ReadTiffHeader(read.job.file, swapBytes, headerStatus);
    EXPECT_EQ(headerStatus, StatusOk);
    read.status = ReadDirectoryEntries(read.job, entryCount, read.skipDirectory, swapBytes);
    for (uint32_t** array : {&read.job.stripOffsets, &read.job.stripByteCounts, &read.job.grayResponseCurve,
                             &read.job.colorMap, &read.job.transferFunction}) {
      ReleaseValueArray(*array);
    }
    CloseHandle(read.job.file);
  }
  EXPECT_EQ(platform::HeapLiveBlocks(g_heap), blocksBefore);
  return read;
}

TEST(ValueArray, BlockHoldsCountAndZeroedElements) {
  const size_t blocksBefore = platform::HeapLiveBlocks(g_heap);
  uint32_t* array = AllocateValueArray(5);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(ValueArrayCount(array), 5u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(array[i], 0u);
  EXPECT_EQ(platform::HeapLiveBlocks(g_heap), blocksBefore + 1);
  ReleaseValueArray(array);
  EXPECT_EQ(array, nullptr);
  EXPECT_EQ(platform::HeapLiveBlocks(g_heap), blocksBefore);
  ReleaseValueArray(array);  // a field that holds none stays none
  EXPECT_EQ(ValueArrayCount(nullptr), 0u);
}

TEST(ValueArray, SizesThatDoNotFitAreRefusedBeforeTheHeap) {
  // 0x3FFFFFFE elements take 2^32 - 8 bytes, which the 8-byte header pushes past 32 bits.
  for (uint32_t count : {0u, 0x3FFFFFFEu, 0x40000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(count);
    platform::ClearFailures();
    EXPECT_EQ(AllocateValueArray(count), nullptr);
    EXPECT_EQ(platform::CallCount(FailPoint::HeapAlloc), 0u);
  }
  platform::FailNth(FailPoint::HeapAlloc, 1);
  EXPECT_EQ(AllocateValueArray(3), nullptr);
  platform::ClearFailures();
}

// ReadValueArray on its own: the values, SHORTs zero-extended, in either byte order, and the file position put
// back. The data blob lies at offset 8.
TEST(ValueArray, ReadsEntryAndFileValues) {
  struct Case {
    std::string name;
    uint16_t type;
    uint32_t count;
    uint32_t value, secondValue;  // as the entry decoder gives them
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {"SHORT, count 1, from the entry", TiffTypeShort, 1, 0xFFFE, 0x1234, {0xFFFE}},
      {"SHORT, count 2, from the entry", TiffTypeShort, 2, 7, 0xFFFF, {7, 0xFFFF}},
      {"LONG, count 1, from the entry", TiffTypeLong, 1, 0xDEADBEEF, 0, {0xDEADBEEF}},
      {"SHORT, count 3, from the file", TiffTypeShort, 3, 8, 0, {0x0201, 0x0403, 0x0605}},
      {"LONG, count 2, from the file", TiffTypeLong, 2, 8, 0, {0x04030201, 0x08070605}},
      {"LONG, count 3, from the file", TiffTypeLong, 3, 8, 0, {0x04030201, 0x08070605, 0x0C0B0A09}},
  };
  const std::vector<uint8_t> bytes = {'I', 'I', 42, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xEE};
  TempFile file(bytes);
  HANDLE handle = OpenForReading(file);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  for (const Case& c : cases) {
    for (uint32_t swapBytes : {0u, 1u}) {
      SCOPED_TRACE(c.name + (swapBytes ? ", swapped" : ""));
      ASSERT_EQ(SetFilePointer(handle, 5, nullptr, FILE_BEGIN), 5u);
      const DirectoryEntry entry{0, c.type, c.count, c.value, c.secondValue};
      uint32_t* array = ReadValueArray(handle, entry, swapBytes);
      ASSERT_NE(array, nullptr);
      std::vector<uint32_t> expected = c.expected;
      const bool fromFile = c.value == 8 && c.count > (c.type == TiffTypeShort ? 2u : 1u);
      if (swapBytes && fromFile) {
        for (uint32_t& v : expected) {
          v = c.type == TiffTypeShort ? ((v & 0xFF) << 8 | v >> 8) : __builtin_bswap32(v);
        }
      }
      EXPECT_EQ(std::vector<uint32_t>(array, array + ValueArrayCount(array)), expected);
      EXPECT_EQ(CurrentPosition(handle), 5u);
      ReleaseValueArray(array);
    }
  }
  CloseHandle(handle);
}

TEST(ValueArray, RefusedEntries) {
  struct Case {
    std::string name;
    uint16_t type;
    uint32_t count;
    uint32_t value;
  };
  const Case cases[] = {
      {"BYTE", TiffTypeByte, 4, 8},
      {"ASCII", TiffTypeAscii, 4, 8},
      {"SSHORT", TiffTypeSShort, 1, 8},
      {"RATIONAL", TiffTypeRational, 1, 8},
      {"count 0", TiffTypeShort, 0, 8},
      {"LONG data past the end", TiffTypeLong, 4, 8},
      {"SHORT data past the end", TiffTypeShort, 5, 12},
      {"offset at the end", TiffTypeShort, 3, 20},
      {"offset past the end", TiffTypeLong, 2, 1000},
      {"offset 2^31", TiffTypeLong, 2, 0x80000000u},
      {"offset 2^32 - 4", TiffTypeLong, 2, 0xFFFFFFFCu},
  };
  const std::vector<uint8_t> bytes(20, 0x11);
  TempFile file(bytes);
  HANDLE handle = OpenForReading(file);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  const size_t blocksBefore = platform::HeapLiveBlocks(g_heap);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DirectoryEntry entry{0, c.type, c.count, c.value, 0};
    EXPECT_EQ(ReadValueArray(handle, entry, 0), nullptr);
    EXPECT_EQ(platform::HeapLiveBlocks(g_heap), blocksBefore);
  }
  CloseHandle(handle);
}

TEST(ValueArray, DeclaredCountIsHeldAgainstTheFileBeforeMemory) {
  // A directory of a few hundred bytes declaring arrays of gigabytes: refused without asking the heap.
  struct Case {
    std::string name;
    uint16_t type;
    uint32_t count;
  };
  const Case cases[] = {
      {"a thousand SHORTs", TiffTypeShort, 1000},
      {"256 Mi SHORTs", TiffTypeShort, 0x10000000u},
      {"256 Mi LONGs", TiffTypeLong, 0x10000000u},
      {"the largest LONG count whose bytes fit in 32 bits", TiffTypeLong, 0x3FFFFFFFu},
      {"a LONG count whose bytes pass 32 bits", TiffTypeLong, 0x40000000u},
      {"the largest count", TiffTypeShort, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder tiff;
    TiffDirectory& directory = tiff.AddDirectory();
    directory.Add(LongEntry(TagImageWidth, 8)).Add(RawEntry(TagColorMap, c.type, c.count, 8));
    platform::ClearFailures();
    EXPECT_EQ(ReadStructure(tiff.Build()).status, StatusBadFile);
    EXPECT_EQ(platform::CallCount(FailPoint::HeapAlloc), 0u);
  }
}

TEST(ValueArray, DeclaredCountIsHeldAgainstFilesOfEverySize) {
  // Sparse files of 2 GiB and more, holding little on disk: the declared arrays are held against their real
  // size, whatever it is, and against the largest offset a seek can reach.
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  struct Case {
    const char* name;
    uint64_t fileBytes;
    uint16_t type;
    uint32_t count;
    uint32_t offset;
    bool fits;
  };
  const Case kCases[] = {
      {"4 GiB of LONGs in a file of 2 GiB", 2 * kGiB + 4096, TiffTypeLong, 0x3FFFFFF0u, 8, false},
      {"2 GiB of SHORTs in a file of 2 GiB", 2 * kGiB + 4096, TiffTypeShort, 0x40000000u, 8, false},
      {"4 GiB of LONGs ending past a file of 5 GiB", 5 * kGiB, TiffTypeLong, 0x3FFFFFF0u, 0x7FFFFF00u, false},
      {"an offset no seek reaches, inside a file of 5 GiB", 5 * kGiB, TiffTypeShort, 3, 0x80000000u, false},
      {"3 SHORTs at the end of the first 2 GiB", 2 * kGiB + 4096, TiffTypeShort, 3, 0x7FFFFFF0u, true},
      {"3 LONGs in a file of 4 GiB and a little", 4 * kGiB + 4096, TiffTypeLong, 3, 0x7FFFF000u, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempFile file({'I', 'I', 42, 0, 8, 0, 0, 0});
    if (truncate(file.c_str(), off_t(c.fileBytes)) != 0) GTEST_SKIP() << "this file system makes no sparse file";
    HANDLE handle = OpenForReading(file);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    ASSERT_EQ(SetFilePointer(handle, 4, nullptr, FILE_BEGIN), 4u);
    platform::ClearFailures();
    const DirectoryEntry entry{TagColorMap, c.type, c.count, c.offset, 0};
    uint32_t* array = ReadValueArray(handle, entry, 0);
    EXPECT_EQ(platform::CallCount(FailPoint::HeapAlloc), c.fits ? 1u : 0u) << "memory is sized only for data there";
    if (c.fits) {
      ASSERT_NE(array, nullptr);
      EXPECT_EQ(std::vector<uint32_t>(array, array + ValueArrayCount(array)), std::vector<uint32_t>(c.count, 0));
      ReleaseValueArray(array);
    } else {
      EXPECT_EQ(array, nullptr);
    }
    EXPECT_EQ(CurrentPosition(handle), 4u);
    CloseHandle(handle);
  }
}

TEST(ValueArray, ShortArraysReadInOneBlockGiveEveryValueAndRefuseAShortFile) {
  // SHORT arrays of odd and even counts, in either byte order, read as one block and widened in place; and the
  // same arrays cut one byte short by the file's end.
  for (uint32_t count : {3u, 4u, 5u, 1001u, 65536u}) {
    std::vector<uint8_t> bytes = {'I', 'I', 42, 0, 8, 0, 0, 0};
    for (uint32_t i = 0; i < count; ++i) {
      bytes.push_back(uint8_t(i * 37 + 1));
      bytes.push_back(uint8_t(i >> 3));
    }
    for (uint32_t swapBytes : {0u, 1u}) {
      SCOPED_TRACE(std::to_string(count) + (swapBytes ? " values, swapped" : " values"));
      std::vector<uint32_t> expected;
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t first = bytes[8 + 2 * i], second = bytes[9 + 2 * i];
        expected.push_back(swapBytes ? (first << 8 | second) : (second << 8 | first));
      }
      for (bool cut : {false, true}) {
        std::vector<uint8_t> content = bytes;
        if (cut) content.pop_back();
        TempFile file(content);
        HANDLE handle = OpenForReading(file);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        uint32_t* array = ReadValueArray(handle, DirectoryEntry{TagColorMap, TiffTypeShort, count, 8, 0}, swapBytes);
        if (cut) {
          EXPECT_EQ(array, nullptr);
        } else {
          EXPECT_EQ(TakeArray(array), Array(expected));
        }
        CloseHandle(handle);
      }
    }
  }
}

TEST(ReadRational, ReadsPairAndPutsPositionBack) {
  const std::vector<uint8_t> bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0x96, 0, 0, 0, 2, 0, 0, 0};
  TempFile file(bytes);
  HANDLE handle = OpenForReading(file);
  for (uint32_t swapBytes : {0u, 1u}) {
    ASSERT_EQ(SetFilePointer(handle, 3, nullptr, FILE_BEGIN), 3u);
    uint32_t pair[2] = {0, 0};
    // The type and count are not looked at.
    ASSERT_TRUE(ReadRational(handle, DirectoryEntry{282, TiffTypeAscii, 0, 8, 0}, pair, swapBytes));
    EXPECT_EQ(pair[0], swapBytes ? 0x96000000u : 0x96u);
    EXPECT_EQ(pair[1], swapBytes ? 0x02000000u : 2u);
    EXPECT_EQ(CurrentPosition(handle), 3u);
  }
  uint32_t pair[2] = {0, 0};
  for (uint32_t offset : {9u, 16u, 1000u, 0x80000000u}) {
    EXPECT_FALSE(ReadRational(handle, DirectoryEntry{282, TiffTypeRational, 1, offset, 0}, pair, 0)) << offset;
  }
  CloseHandle(handle);
}

TEST(DirectoryEntries, ScalarsInEitherTypeAndByteOrder) {
  for (bool bigEndian : {false, true}) {
    for (uint16_t type : {TiffTypeShort, TiffTypeLong}) {
      SCOPED_TRACE(std::string(bigEndian ? "MM " : "II ") + (type == TiffTypeShort ? "SHORT" : "LONG"));
      const StructureRead read = ReadImageWith(
          [type](TiffDirectory& d) {
            d.Set(Entry(TagImageWidth, type, 1, {640})).Set(Entry(TagImageLength, type, 1, {480}));
            d.Set(LongEntry(TagRowsPerStrip, 480));
          },
          bigEndian);
      ASSERT_EQ(read.status, StatusOk);
      EXPECT_EQ(read.job.imageWidth, 640u);
      EXPECT_EQ(read.job.imageLength, 480u);
    }
  }
}

TEST(DirectoryEntries, StripOffsetsAndByteCounts) {
  struct Case {
    std::string name;
    TiffEntry offsets;
    std::optional<TiffEntry> byteCounts;  // after the offsets
    Status status;
    Array expectedOffsets;
    Array expectedByteCounts;
  };
  const Case cases[] = {
      {"SHORT, one", ShortEntry(TagStripOffsets, 300), std::nullopt, StatusOk, {{300}}, std::nullopt},
      {"SHORT, two in the entry",
       ShortEntry(TagStripOffsets, {300, 0xFFFF}),
       std::nullopt,
       StatusOk,
       {{300, 0xFFFF}},
       std::nullopt},
      {"SHORT, three in the file",
       ShortEntry(TagStripOffsets, {300, 301, 302}),
       std::nullopt,
       StatusOk,
       {{300, 301, 302}},
       std::nullopt},
      {"LONG, one", LongEntry(TagStripOffsets, 0x12345678), std::nullopt, StatusOk, {{0x12345678}}, std::nullopt},
      {"LONG, two in the file",
       LongEntry(TagStripOffsets, {70000, 70001}),
       std::nullopt,
       StatusOk,
       {{70000, 70001}},
       std::nullopt},
      {"BYTE", Entry(TagStripOffsets, TiffTypeByte, 1, {8}), std::nullopt, StatusBadFile, std::nullopt, std::nullopt},
      {"count 0", RawEntry(TagStripOffsets, TiffTypeLong, 0, 8), std::nullopt, StatusBadFile, std::nullopt,
       std::nullopt},
      {"fewer byte counts than strips",
       LongEntry(TagStripOffsets, {8, 9, 10}),
       LongEntry(TagStripByteCounts, {1, 1}),
       StatusOk,
       {{8, 9, 10}},
       std::nullopt},
      {"as many byte counts",
       LongEntry(TagStripOffsets, {8, 9, 10}),
       ShortEntry(TagStripByteCounts, {1, 2, 3}),
       StatusOk,
       {{8, 9, 10}},
       {{1, 2, 3}}},
      {"more byte counts",
       LongEntry(TagStripOffsets, {8, 9}),
       LongEntry(TagStripByteCounts, {1, 2, 3}),
       StatusOk,
       {{8, 9}},
       {{1, 2, 3}}},
      {"byte counts of type BYTE",
       LongEntry(TagStripOffsets, 8),
       Entry(TagStripByteCounts, TiffTypeByte, 1, {1}),
       StatusBadFile,
       {{8}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    for (bool bigEndian : {false, true}) {
      SCOPED_TRACE(c.name + (bigEndian ? ", MM" : ", II"));
      TiffBuilder tiff;
      tiff.bigEndian = bigEndian;
      TiffDirectory& directory = tiff.AddDirectory();
      directory.Add(LongEntry(TagImageWidth, 8)).Add(LongEntry(TagImageLength, 8)).Add(c.offsets);
      if (c.byteCounts) directory.Add(*c.byteCounts);
      const StructureRead read = ReadStructure(tiff.Build());
      EXPECT_EQ(read.status, c.status);
      EXPECT_EQ(read.stripOffsets, c.expectedOffsets);
      EXPECT_EQ(read.stripByteCounts, c.expectedByteCounts);
      if (c.expectedOffsets) {
        EXPECT_EQ(read.job.stripCount, c.expectedOffsets->size());
      }
    }
  }
}

TEST(DirectoryEntries, ByteCountsBeforeOffsetsAreKept) {
  // Before StripOffsets the strip count is still 0, so a single count is read, and the array stays shorter
  // than the strip list.
  TiffBuilder tiff;
  TiffDirectory& directory = tiff.AddDirectory();
  directory.Add(LongEntry(TagStripByteCounts, 5)).Add(LongEntry(TagStripOffsets, {8, 9, 10}));
  directory.Add(LongEntry(TagImageWidth, 8)).Add(LongEntry(TagImageLength, 8));
  const StructureRead read = ReadStructure(tiff.Build());
  ASSERT_EQ(read.status, StatusOk);
  EXPECT_EQ(read.stripByteCounts, (std::vector<uint32_t>{5}));
  EXPECT_EQ(read.job.stripCount, 3u);
}

TEST(DirectoryEntries, LaterDuplicateReplacesTheArray) {
  TiffBuilder tiff;
  TiffDirectory& image = tiff.Image({});
  image.Add(ShortEntry(TagColorMap, {1, 2, 3, 4, 5, 6})).Add(ShortEntry(TagColorMap, {9, 8}));
  image.Add(LongEntry(TagStripOffsets, {100, 200, 300}));
  image.Add(LongEntry(TagStripByteCounts, {7, 7, 7})).Add(LongEntry(TagStripByteCounts, {6, 6, 6, 6}));
  const StructureRead read = ReadStructure(tiff.Build());
  ASSERT_EQ(read.status, StatusOk);
  EXPECT_EQ(read.colorMap, (std::vector<uint32_t>{9, 8}));
  EXPECT_EQ(read.stripOffsets, (std::vector<uint32_t>{100, 200, 300}));
  EXPECT_EQ(read.job.stripCount, 3u);
  EXPECT_EQ(read.stripByteCounts, (std::vector<uint32_t>{6, 6, 6, 6}));
}

TEST(DirectoryEntries, BitsPerSample) {
  // Read into a zero-filled record without the directory defaults: 0 is "not stored".
  struct Case {
    std::string name;
    TiffEntry entry;
    Status status;
    uint32_t bitsPerSample, samplesPerPixel;
  };
  const Case cases[] = {
      {"count 1", ShortEntry(TagBitsPerSample, 8), StatusOk, 8, 0},
      {"count 1, any value", ShortEntry(TagBitsPerSample, 16), StatusOk, 16, 0},
      {"8, 8, 8", ShortEntry(TagBitsPerSample, {8, 8, 8}), StatusOk, 8, 3},
      {"8, 8, 8 as LONG", LongEntry(TagBitsPerSample, {8, 8, 8}), StatusOk, 8, 3},
      {"8, 8, 16", ShortEntry(TagBitsPerSample, {8, 8, 16}), StatusUnsupportedFormat, 0, 3},
      {"16, 8, 8", ShortEntry(TagBitsPerSample, {16, 8, 8}), StatusUnsupportedFormat, 0, 3},
      {"count 2", ShortEntry(TagBitsPerSample, {8, 8}), StatusBadFile, 0, 0},
      {"count 4", ShortEntry(TagBitsPerSample, {8, 8, 8, 8}), StatusBadFile, 0, 0},
      {"count 3 of type BYTE", Entry(TagBitsPerSample, TiffTypeByte, 3, {8, 8, 8}), StatusBadFile, 0, 3},
      {"count 3 past the end", RawEntry(TagBitsPerSample, TiffTypeShort, 3, 100000), StatusBadFile, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder tiff;
    tiff.AddDirectory().Add(c.entry);
    const EntriesRead read = ReadFirstDirectoryEntries(tiff.Build());
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(read.job.bitsPerSample, c.bitsPerSample);
    EXPECT_EQ(read.job.samplesPerPixel, c.samplesPerPixel);
  }
}

// Whether a directory is imported, skipped in favour of the next one, or refused.
enum class Outcome { Imported, Skipped, Refused };

TEST(DirectoryEntries, SubfileMarkers) {
  struct Case {
    TiffEntry marker;
    Outcome outcome;
  };
  const Case cases[] = {
      {LongEntry(TagNewSubfileType, 0), Outcome::Imported},
      {LongEntry(TagNewSubfileType, 8), Outcome::Imported},
      {LongEntry(TagNewSubfileType, 1), Outcome::Skipped},
      {LongEntry(TagNewSubfileType, 4), Outcome::Skipped},
      {LongEntry(TagNewSubfileType, 5), Outcome::Skipped},
      {LongEntry(TagNewSubfileType, 2), Outcome::Refused},
      {LongEntry(TagNewSubfileType, 3), Outcome::Refused},
      {LongEntry(TagNewSubfileType, 6), Outcome::Refused},
      {LongEntry(TagNewSubfileType, 7), Outcome::Refused},
      {ShortEntry(TagSubfileType, 1), Outcome::Imported},
      {ShortEntry(TagSubfileType, 2), Outcome::Skipped},
      {ShortEntry(TagSubfileType, 3), Outcome::Refused},
      {ShortEntry(TagPhotometricInterpretation, 4), Outcome::Skipped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "tag " << c.marker.tag << " value " << c.marker.values[0]);
    TiffBuilder tiff;
    tiff.Image({.width = 11}).Set(c.marker).SortByTag();
    tiff.Image({.width = 22});
    const StructureRead read = ReadStructure(tiff.Build());
    switch (c.outcome) {
      case Outcome::Imported:
        EXPECT_EQ(read.status, StatusOk);
        EXPECT_EQ(read.job.imageWidth, 11u);
        break;
      case Outcome::Skipped:
        EXPECT_EQ(read.status, StatusOk);
        EXPECT_EQ(read.job.imageWidth, 22u);
        break;
      case Outcome::Refused:
        EXPECT_EQ(read.status, StatusBadFile);
        break;
    }
  }
}

TEST(DirectoryEntries, SkipFlagIsRaisedNeverCleared) {
  // A mask keeps its photometric value while its directory is decoded; a later marker does not clear the flag.
  TiffBuilder tiff;
  tiff.AddDirectory()
      .Add(ShortEntry(TagPhotometricInterpretation, 4))
      .Add(LongEntry(TagNewSubfileType, 0))
      .Add(ShortEntry(TagSubfileType, 1));
  const EntriesRead mask = ReadFirstDirectoryEntries(tiff.Build());
  EXPECT_EQ(mask.status, StatusOk);
  EXPECT_EQ(mask.skipDirectory, 1u);
  EXPECT_EQ(mask.job.photometric, 4u);

  TiffBuilder image;
  image.AddDirectory().Add(LongEntry(TagNewSubfileType, 0)).Add(ShortEntry(TagPhotometricInterpretation, 1));
  EXPECT_EQ(ReadFirstDirectoryEntries(image.Build(), 0).skipDirectory, 0u);
  EXPECT_EQ(ReadFirstDirectoryEntries(image.Build(), 1).skipDirectory, 1u);
}

TEST(DirectoryEntries, ScalarFieldsAndRefusals) {
  struct Case {
    std::string name;
    TiffEntry entry;
    Status status;
    std::function<uint32_t(const ImportJob&)> field;  // the field the entry sets, when it is stored
    uint32_t expected;
  };
  auto compression = [](const ImportJob& j) { return j.compression; };
  auto predictor = [](const ImportJob& j) { return j.predictor; };
  auto faxOptions = [](const ImportJob& j) { return j.faxOptions; };
  auto reverse = [](const ImportJob& j) { return j.reverseBitOrder; };
  auto samples = [](const ImportJob& j) { return j.samplesPerPixel; };
  const Case cases[] = {
      {"Compression 1", ShortEntry(TagCompression, 1), StatusOk, compression, 1},
      {"Compression 2", ShortEntry(TagCompression, 2), StatusOk, compression, 2},
      {"Compression 5", ShortEntry(TagCompression, 5), StatusOk, compression, 5},
      {"Compression 32773", ShortEntry(TagCompression, 32773), StatusOk, compression, 32773},
      {"Compression 0", ShortEntry(TagCompression, 0), StatusUnsupportedCompression, nullptr, 0},
      {"Compression 3", ShortEntry(TagCompression, 3), StatusUnsupportedCompression, nullptr, 0},
      {"Compression 4", ShortEntry(TagCompression, 4), StatusUnsupportedCompression, nullptr, 0},
      {"Compression 6", ShortEntry(TagCompression, 6), StatusUnsupportedCompression, nullptr, 0},
      {"Compression 7", ShortEntry(TagCompression, 7), StatusUnsupportedCompression, nullptr, 0},
      {"Compression 32773 + 65536", LongEntry(TagCompression, 98309), StatusUnsupportedCompression, nullptr, 0},
      {"Predictor 1", ShortEntry(TagPredictor, 1), StatusOk, predictor, 1},
      {"Predictor 2", ShortEntry(TagPredictor, 2), StatusOk, predictor, 2},
      {"Predictor 0", ShortEntry(TagPredictor, 0), StatusUnsupportedCompression, nullptr, 0},
      {"Predictor 3", ShortEntry(TagPredictor, 3), StatusUnsupportedCompression, nullptr, 0},
      {"T4Options 7", LongEntry(TagT4Options, 7), StatusOk, faxOptions, 7},
      {"T4Options 8", LongEntry(TagT4Options, 8), StatusBadFile, nullptr, 0},
      {"T6Options 3", LongEntry(TagT6Options, 3), StatusOk, faxOptions, 3},
      {"T6Options 4", LongEntry(TagT6Options, 4), StatusBadFile, nullptr, 0},
      {"FillOrder 1", ShortEntry(TagFillOrder, 1), StatusOk, reverse, 0},
      {"FillOrder 2", ShortEntry(TagFillOrder, 2), StatusOk, reverse, 1},
      {"FillOrder 3", ShortEntry(TagFillOrder, 3), StatusOk, reverse, 0},
      {"Orientation 1", ShortEntry(TagOrientation, 1), StatusOk, nullptr, 0},
      {"Orientation 2", ShortEntry(TagOrientation, 2), StatusBadFile, nullptr, 0},
      {"PlanarConfiguration 1", ShortEntry(TagPlanarConfiguration, 1), StatusOk, nullptr, 0},
      {"PlanarConfiguration 2", ShortEntry(TagPlanarConfiguration, 2), StatusBadFile, nullptr, 0},
      {"SamplesPerPixel 2", ShortEntry(TagSamplesPerPixel, 2), StatusUnsupportedFormat, nullptr, 0},
      {"SamplesPerPixel 4", ShortEntry(TagSamplesPerPixel, 4), StatusUnsupportedFormat, nullptr, 0},
      {"SamplesPerPixel 3 with one 8", ShortEntry(TagSamplesPerPixel, 3), StatusOk, samples, 3},
      {"unknown tag", LongEntry(999, 12345), StatusOk, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StructureRead read = ReadImageWith([&c](TiffDirectory& d) {
      if (c.entry.tag == TagSamplesPerPixel) d.Set(ShortEntry(TagBitsPerSample, 8));
      d.Set(c.entry);
    });
    EXPECT_EQ(read.status, c.status);
    if (c.field) {
      EXPECT_EQ(c.field(read.job), c.expected);
    }
  }
}

TEST(DirectoryEntries, RefusalInASkippedDirectoryEndsTheImport) {
  TiffBuilder tiff;
  tiff.Image({}).Add(LongEntry(TagNewSubfileType, 1)).Add(ShortEntry(TagCompression, 7)).SortByTag();
  tiff.Image({});
  EXPECT_EQ(ReadStructure(tiff.Build()).status, StatusUnsupportedCompression);
}

TEST(DirectoryEntries, DirectoryCutByTheEndOfTheFile) {
  struct Case {
    std::string name;
    TiffEntry secondEntry;
    Status status;
  };
  const Case cases[] = {
      {"entries before the cut accepted", LongEntry(TagImageLength, 3), StatusBadFile},
      {"an entry before the cut refused", ShortEntry(TagCompression, 7), StatusUnsupportedCompression},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder tiff;
    tiff.AddDirectory().Add(LongEntry(TagImageWidth, 77)).Add(c.secondEntry).Add(LongEntry(TagStripOffsets, 8));
    std::vector<uint8_t> bytes = tiff.Build();
    bytes.resize(tiff.DirectoryOffset(0) + 2 + 2 * 12 + 5);  // the third entry is cut after 5 bytes
    const EntriesRead read = ReadFirstDirectoryEntries(bytes);
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(read.job.imageWidth, 77u);
  }
}

TEST(DirectoryEntries, ValuesOutsideTheFile) {
  struct Case {
    std::string name;
    TiffEntry entry;
  };
  const Case cases[] = {
      {"XResolution past the end", RawEntry(TagXResolution, TiffTypeRational, 1, 100000)},
      {"YResolution at 2^31", RawEntry(TagYResolution, TiffTypeRational, 1, 0x80000000u)},
      {"XPosition past the end", RawEntry(TagXPosition, TiffTypeRational, 1, 100000)},
      {"YPosition at 2^32 - 8", RawEntry(TagYPosition, TiffTypeRational, 1, 0xFFFFFFF8u)},
      {"ColorMap past the end", RawEntry(TagColorMap, TiffTypeShort, 48, 100000)},
      {"GrayResponseCurve at 2^31", RawEntry(TagGrayResponseCurve, TiffTypeShort, 16, 0x80000000u)},
      {"TransferFunction past the end", RawEntry(TagTransferFunction, TiffTypeShort, 2 * 3, 100000)},
      {"StripByteCounts past the end", RawEntry(TagStripByteCounts, TiffTypeLong, 2, 100000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadImageWith([&c](TiffDirectory& d) { d.Set(c.entry); }).status, StatusBadFile);
  }
  // A rational in the file's last 8 bytes is read; one byte further on it is cut short.
  TiffBuilder tiff;
  TiffDirectory& image = tiff.Image({});
  image.Set(RawEntry(TagXResolution, TiffTypeRational, 1, 0));
  const auto end = static_cast<uint32_t>(tiff.Build().size());
  tiff.AddBlobAt(end, {150, 0, 0, 0, 2, 0, 0, 0});
  image.Set(RawEntry(TagXResolution, TiffTypeRational, 1, end));
  const StructureRead read = ReadStructure(tiff.Build());
  EXPECT_EQ(read.status, StatusOk);
  EXPECT_EQ(read.job.xDpi, 75u);
  image.Set(RawEntry(TagXResolution, TiffTypeRational, 1, end + 1));
  EXPECT_EQ(ReadStructure(tiff.Build()).status, StatusBadFile);
}

TEST(DirectoryEntries, FailedAllocationsLeaveNothingBehind) {
  // Every array of the directory, inline and out of line, the temporary BitsPerSample one included.
  TiffBuilder tiff;
  TiffDirectory& image =
      tiff.Image({.length = 6, .bitsPerSample = 8, .samplesPerPixel = 3, .photometric = 2, .rowsPerStrip = 2});
  image.Add(ShortEntry(TagGrayResponseCurve, 5)).Add(ShortEntry(TagTransferFunction, {1, 2, 3}));
  image.Add(ShortEntry(TagColorMap, {1, 2})).SortByTag();
  const std::vector<uint8_t> bytes = tiff.Build();

  platform::ClearFailures();
  ASSERT_EQ(ReadStructure(bytes).status, StatusOk);
  const unsigned allocations = platform::CallCount(FailPoint::HeapAlloc);
  EXPECT_EQ(allocations, 6u);
  for (unsigned n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    platform::ClearFailures();
    platform::FailNth(FailPoint::HeapAlloc, n);
    EXPECT_EQ(ReadStructure(bytes).status, StatusBadFile);  // ReadStructure checks that nothing is left
  }
  platform::ClearFailures();
}

}  // namespace
}  // namespace mora
