// The file header and the directory chain: byte orders, refused headers, the walk past skipped directories
// (with its loop and length bounds), the validation order and the derived values.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/value_array.h"
#include "platform/win32.h"
#include "tests/support/temp_file.h"
#include "tests/support/tiff_builder.h"
#include "tiff/tiff_structure.h"

namespace mora {
namespace {

using namespace mora::test;
using Array = std::optional<std::vector<uint32_t>>;

// One read by ReadStructure, with everything a test may compare. The arrays are copied into
// optionals so that they outlive the release of the originals; nullopt means the record held no
// array, which differs from an empty one. Tests use these copies, not the pointers in job.
struct StructureRead {
  Status status = StatusOk;
  ImportJob job{};  // as the reader left it; its arrays were copied out and released
  Array stripOffsets, stripByteCounts, grayResponseCurve, colorMap, transferFunction;
};

// Moves one array of the record into a vector. ValueArrayCount needs the live array, so the copy
// comes before the release. A null pointer gives nullopt, which lets the same call serve refused
// reads that did not get as far as this array.
Array TakeArray(uint32_t*& array) {
  if (array == nullptr) return std::nullopt;
  std::vector<uint32_t> values(array, array + ValueArrayCount(array));
  ReleaseValueArray(array);
  return values;
}

// Runs ReadTiffStructure on a fresh zero-filled record over the bytes, then releases what the record owns.
StructureRead ReadStructure(const std::vector<uint8_t>& bytes) {
  StructureRead read;
  {
    TempFile file(bytes);
    read.job.file = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(read.job.file, INVALID_HANDLE_VALUE);
    read.status = ReadTiffStructure(read.job);
    // A successful read must own exactly stripCount strip offsets; a refused one may have stopped
    // before it had any.
    if (read.status == StatusOk) {
      EXPECT_NE(read.job.stripOffsets, nullptr);
      EXPECT_EQ(ValueArrayCount(read.job.stripOffsets), read.job.stripCount);
    }
    // Done whatever the status is: a refused read can already hold some of these arrays, and this
    // is where they are freed.
    read.stripOffsets = TakeArray(read.job.stripOffsets);
    read.stripByteCounts = TakeArray(read.job.stripByteCounts);
    read.grayResponseCurve = TakeArray(read.job.grayResponseCurve);
    read.colorMap = TakeArray(read.job.colorMap);
    read.transferFunction = TakeArray(read.job.transferFunction);
    EXPECT_EQ(read.job.bitmapInfo, nullptr);
    EXPECT_EQ(read.job.palette, nullptr);
    // Closed inside the block, before TempFile is destroyed at its end. The field is then
    // overwritten so that the returned job does not carry a closed handle.
    CloseHandle(read.job.file);
    read.job.file = INVALID_HANDLE_VALUE;
  }
  return read;
}

// The record's values, for comparing two reads whole.
auto Fields(const ImportJob& j) {
  // Pointers and the file handle are left out, since they can differ between two equal reads.
  // ExpectSameRead compares the arrays by content.
  return std::make_tuple(j.xResNum, j.xResDen, j.yResNum, j.yResDen, j.xPosNum, j.xPosDen, j.yPosNum, j.yPosDen,
                         j.imageWidth, j.imageLength, j.rowBytes, j.stripCount, j.rowsPerStrip, j.photometric,
                         j.orientation, j.compression, j.faxOptions, j.predictor, j.grayResponseUnit, j.bitsPerPixel,
                         j.samplesPerPixel, j.bitsPerSample, j.reverseBitOrder, j.xDpi, j.yDpi);
}

// EXPECT rather than ASSERT lets one run show every difference. Two reads refused in the same way
// also compare equal, so a caller that needs a successful read must check that itself.
void ExpectSameRead(const StructureRead& a, const StructureRead& b) {
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(Fields(a.job), Fields(b.job));
  EXPECT_EQ(a.stripOffsets, b.stripOffsets);
  EXPECT_EQ(a.stripByteCounts, b.stripByteCounts);
  EXPECT_EQ(a.grayResponseCurve, b.grayResponseCurve);
  EXPECT_EQ(a.colorMap, b.colorMap);
  EXPECT_EQ(a.transferFunction, b.transferFunction);
}

// An image that sets every field the reader keeps to something other than its default, arrays out of line.
TiffBuilder RichImage(bool bigEndian) {
  TiffBuilder tiff;
  tiff.bigEndian = bigEndian;
  TiffDirectory& image = tiff.Image({.width = 9,
                                     .length = 5,
                                     .bitsPerSample = 4,
                                     .photometric = 3,
                                     .compression = 5,
                                     .rowsPerStrip = 2,
                                     .xResNum = 150,
                                     .xResDen = 2,
                                     .yResNum = 100,
                                     .yResDen = 3});
  image.Add(ShortEntry(TagFillOrder, 2));
  image.Add(RationalEntry(TagXPosition, 7, 2));
  image.Add(RationalEntry(TagYPosition, 9, 4));
  image.Add(ShortEntry(TagGrayResponseUnit, 3));
  // Five SHORTs take 10 bytes, more than the 4 an entry can hold, so the entry stores an offset
  // instead. A missed byte swap would show: 0x1234 would come back as 0x3412.
  image.Add(ShortEntry(TagGrayResponseCurve, std::vector<uint32_t>{0x1234, 0xFEDC, 3, 4, 5}));
  image.Add(LongEntry(TagT4Options, 5));
  image.Add(ShortEntry(TagTransferFunction, std::vector<uint32_t>{0x8001, 2, 65535}));
  image.Add(ShortEntry(TagPredictor, 2));
  // A colour map has three runs of 2^bitsPerSample values, so 3 * 16 for 4 bits. The step of
  // 0x0501 keeps the last value, 47 * 1281 = 60207, within a SHORT.
  std::vector<uint32_t> colours(3 * 16);
  for (uint32_t i = 0; i < colours.size(); ++i) colours[i] = i * 0x0501;
  image.Add(ShortEntry(TagColorMap, colours));
  image.SortByTag();
  return tiff;
}

// Appends a directory that the classic walk passes over as a reduced-resolution image. Its entries
// are already in tag order, and HeaderAndNextDirectoryReaders relies on there being two. The width
// of 3 differs from the 4 of AddMinimalImage, so taking the wrong directory would show. Callers
// use the returned reference to redirect the link to the next directory.
TiffDirectory& AddSkippedDirectory(TiffBuilder& tiff) {
  TiffDirectory& directory = tiff.AddDirectory();
  directory.Add(LongEntry(TagNewSubfileType, 1)).Add(LongEntry(TagImageWidth, 3));
  return directory;
}

TEST(TiffHeader, ByteOrdersGiveIdenticalRecords) {
  const StructureRead little = ReadStructure(RichImage(false).Build());
  const StructureRead big = ReadStructure(RichImage(true).Build());
  // Needed before the comparison, which would also pass if both files were refused in the same
  // way.
  ASSERT_EQ(little.status, StatusOk);
  ExpectSameRead(little, big);
  // Two equal records could still be equally wrong, so some values are checked against what
  // RichImage wrote.
  EXPECT_EQ(little.job.imageWidth, 9u);
  EXPECT_EQ(little.job.xPosNum, 7u);
  EXPECT_EQ(little.job.faxOptions, 5u);
  EXPECT_EQ(little.grayResponseCurve, (std::vector<uint32_t>{0x1234, 0xFEDC, 3, 4, 5}));
  EXPECT_EQ(little.transferFunction, (std::vector<uint32_t>{0x8001, 2, 65535}));
  ASSERT_TRUE(little.colorMap);
  EXPECT_EQ(little.colorMap->at(47), 47u * 0x0501);
}

TEST(TiffHeader, RefusedHeaders) {
  const std::vector<uint8_t> valid = RichImage(false).Build();
  // Wraps one change to an otherwise valid file as a build that runs later, in the loop, which is
  // why change is captured by value. The image is added first so that a change can reach
  // directories[0].
  auto withHeader = [](std::function<void(TiffBuilder&)> change) {
    return [change] {
      TiffBuilder tiff;
      tiff.Image({});
      change(tiff);
      return tiff.Build();
    };
  };
  struct Case {
    std::string name;
    std::function<std::vector<uint8_t>()> bytes;
    Status status;
  };
  // The status tells which check refused the file: the byte order mark gives StatusNotTiff, the
  // version StatusBadVersion, and a header cut short or a first directory that cannot be read
  // StatusBadFile.
  const std::vector<Case> cases = {
      {"empty file", [] { return std::vector<uint8_t>{}; }, StatusBadFile},
      {"seven bytes", [&] { return std::vector<uint8_t>(valid.begin(), valid.begin() + 7); }, StatusBadFile},
      {"mark IM", withHeader([](TiffBuilder& t) { t.byteOrderMark = 0x494D; }), StatusNotTiff},
      {"mark MI", withHeader([](TiffBuilder& t) { t.byteOrderMark = 0x4D49; }), StatusNotTiff},
      {"mark of zeros", withHeader([](TiffBuilder& t) { t.byteOrderMark = 0; }), StatusNotTiff},
      {"mark ii", withHeader([](TiffBuilder& t) { t.byteOrderMark = 0x6969; }), StatusNotTiff},
      {"version 43", withHeader([](TiffBuilder& t) { t.version = 43; }), StatusBadVersion},
      {"version 0", withHeader([](TiffBuilder& t) { t.version = 0; }), StatusBadVersion},
      // 42 written little-endian under "MM" reads as 0x2A00.
      {"MM, version in the other order", withHeader([](TiffBuilder& t) {
         t.bigEndian = true;
         t.version = 0x2A00;
       }),
       StatusBadVersion},
      {"header only", [&] { return std::vector<uint8_t>(valid.begin(), valid.begin() + 8); }, StatusBadFile},
      {"first offset past the end", withHeader([](TiffBuilder& t) { t.firstDirectoryOffset = 100000; }),
       StatusBadFile},
      {"first offset 2^31", withHeader([](TiffBuilder& t) { t.firstDirectoryOffset = 0x80000000u; }), StatusBadFile},
      {"first offset 2^32 - 1", withHeader([](TiffBuilder& t) { t.firstDirectoryOffset = 0xFFFFFFFFu; }),
       StatusBadFile},
      {"zero-entry first directory", withHeader([](TiffBuilder& t) { t.directories[0].entryCountField = 0; }),
       StatusBadFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadStructure(c.bytes()).status, c.status);
  }

  // First-directory offsets 0 to 7 point into the header itself and are refused.
  for (uint32_t offset = 0; offset < 8; ++offset) {
    SCOPED_TRACE(offset);
    TiffBuilder tiff;
    tiff.Image({});
    tiff.firstDirectoryOffset = offset;
    EXPECT_EQ(ReadStructure(tiff.Build()).status, StatusBadFile);
  }
  // The entry count is cut by the end of the file: one byte of it is there, then none.
  for (uint32_t end : {9u, 8u}) {
    std::vector<uint8_t> bytes = {0x49, 0x49, 42, 0, 8, 0, 0, 0, 1};
    bytes.resize(end);
    EXPECT_EQ(ReadStructure(bytes).status, StatusBadFile) << end;
  }
  // An offset at the file's last byte, and one just past it.
  TiffBuilder atEnd;
  atEnd.Image({});
  // At size - 1 one byte is left, too little for the 2-byte entry count; at size there is nothing
  // to read.
  const uint32_t size = static_cast<uint32_t>(atEnd.Build().size());
  for (uint32_t offset : {size - 1, size}) {
    atEnd.firstDirectoryOffset = offset;
    EXPECT_EQ(ReadStructure(atEnd.Build()).status, StatusBadFile) << offset;
  }
}

TEST(TiffHeader, HeaderAndNextDirectoryReaders) {
  // ReadTiffHeader writes both out-values on every path and leaves the file at the first entry.
  for (bool bigEndian : {false, true}) {
    TiffBuilder tiff;
    tiff.bigEndian = bigEndian;
    tiff.Image({});
    AddSkippedDirectory(tiff);
    TempFile file(tiff.Build());
    HANDLE handle = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    // 7 and StatusFault are markers: swapBytes must come back as 0 or 1 and the status as
    // StatusOk, so an out-value left unwritten fails the checks.
    uint32_t swapBytes = 7;
    Status status = StatusFault;
    EXPECT_EQ(ReadTiffHeader(handle, swapBytes, status), tiff.directories[0].entries.size());
    EXPECT_EQ(status, StatusOk);
    EXPECT_EQ(swapBytes, bigEndian ? 1u : 0u);
    // The reader has consumed the 2-byte entry count, so the file stands 2 bytes past the
    // directory's start. Seeking by 0 from FILE_CURRENT only reports the position.
    EXPECT_EQ(SetFilePointer(handle, 0, nullptr, FILE_CURRENT), tiff.DirectoryOffset(0) + 2);

    // From the first directory's next-offset field to the second directory, then to the end of the chain.
    ASSERT_EQ(SetFilePointer(handle, tiff.NextOffsetFieldOffset(0), nullptr, FILE_BEGIN),
              tiff.NextOffsetFieldOffset(0));
    // Set back to a failure, so that the StatusOk left by ReadTiffHeader cannot pass for one from
    // ReadNextDirectory.
    status = StatusFault;
    EXPECT_EQ(ReadNextDirectory(handle, swapBytes, status), 2u);
    EXPECT_EQ(status, StatusOk);
    EXPECT_EQ(SetFilePointer(handle, 0, nullptr, FILE_CURRENT), tiff.DirectoryOffset(1) + 2);
    ASSERT_EQ(SetFilePointer(handle, tiff.NextOffsetFieldOffset(1), nullptr, FILE_BEGIN),
              tiff.NextOffsetFieldOffset(1));
    status = StatusFault;
    // A count of 0 alone does not tell the end of the chain from a failure; the StatusOk beside it
    // does.
    EXPECT_EQ(ReadNextDirectory(handle, swapBytes, status), 0u);
    EXPECT_EQ(status, StatusOk);
    CloseHandle(handle);
  }

  TempFile notTiff(std::vector<uint8_t>{'I', 'M', 42, 0, 8, 0, 0, 0});
  HANDLE handle = CreateFileA(notTiff.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  uint32_t swapBytes = 7;
  // Seeded the other way round here, because the refusal must overwrite a StatusOk. swapBytes must
  // become 0 even though no byte order was recognised.
  Status status = StatusOk;
  EXPECT_EQ(ReadTiffHeader(handle, swapBytes, status), 0u);
  EXPECT_EQ(status, StatusNotTiff);
  EXPECT_EQ(swapBytes, 0u);
  CloseHandle(handle);

  // No open file: the first seek fails.
  ImportJob job{};
  job.file = INVALID_HANDLE_VALUE;
  EXPECT_EQ(ReadTiffStructure(job), StatusBadFile);
}

// What every later stage relies on once the reader has said StatusOk.
void ExpectRecordInvariants(const StructureRead& read) {
  const ImportJob& j = read.job;
  ASSERT_TRUE(read.stripOffsets);
  EXPECT_EQ(read.stripOffsets->size(), j.stripCount);
  EXPECT_GE(j.stripCount, 1u);
  EXPECT_GE(j.imageWidth, 1u);
  EXPECT_GE(j.imageLength, 1u);
  EXPECT_GE(j.rowsPerStrip, 1u);
  // 24 is three samples of 8 bits. A product such as 3 * 4 = 12 has to be refused by the reader
  // before a record gets this far.
  EXPECT_TRUE(j.bitsPerPixel == 1 || j.bitsPerPixel == 4 || j.bitsPerPixel == 8 || j.bitsPerPixel == 24);
  EXPECT_TRUE(j.samplesPerPixel == 1 || j.samplesPerPixel == 3);
  EXPECT_TRUE(j.compression == 1 || j.compression == 2 || j.compression == 5 || j.compression == 32773);
  EXPECT_TRUE(j.predictor == 1 || j.predictor == 2);
  // Computed in 64 bits, so a row size that had wrapped in 32 bits would not match. For the
  // unchanged RichImage it is (4 * 9 + 7) / 8 = 5 bytes.
  EXPECT_EQ(uint64_t{j.rowBytes}, (uint64_t{j.bitsPerPixel} * j.imageWidth + 7) / 8);
  EXPECT_TRUE(j.xResDen != 0 && j.yResDen != 0 && j.xPosDen != 0 && j.yPosDen != 0);
}

// Two sweeps over a file that uses many fields. Every cut must be refused. A flipped byte may be
// refused or accepted, but an accepted read must still keep the invariants that
// ExpectRecordInvariants checks.
TEST(TiffHeader, TruncationAndByteFlipSweeps) {
  for (bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian ? "MM" : "II");
    const std::vector<uint8_t> bytes = RichImage(bigEndian).Build();
    // The directory and its data come last: every cut takes something the image needs.
    for (size_t size = 0; size < bytes.size(); ++size) {
      const StructureRead read = ReadStructure(std::vector<uint8_t>(bytes.begin(), bytes.begin() + size));
      EXPECT_NE(read.status, StatusOk) << "cut at " << size;
    }
    for (size_t at = 0; at < bytes.size(); ++at) {
      // 0x01 and 0x80 change the lowest and the highest bit of a byte, so a count or offset moves
      // slightly or by a large step; 0xFF inverts the whole byte.
      for (uint8_t flip : {0x01, 0x80, 0xFF}) {
        std::vector<uint8_t> changed = bytes;
        changed[at] ^= flip;
        const StructureRead read = ReadStructure(changed);
        // No status is expected for a flip: one in the strip data, for example, can leave a valid
        // file.
        if (read.status == StatusOk) {
          SCOPED_TRACE(testing::Message() << "byte " << at << " ^ " << int{flip});
          ExpectRecordInvariants(read);
        }
      }
    }
  }
}

// A directory of the three entries an image cannot do without.
TiffDirectory& AddMinimalImage(TiffBuilder& tiff) {
  TiffDirectory& directory = tiff.AddDirectory();
  // The entries are in tag order already, so no sort is needed. These tests decode no pixels, so
  // the strip offset only has to be present. Everything else takes the reader's defaults, among
  // them 300 dots per inch and no strip byte counts.
  directory.Add(LongEntry(TagImageWidth, 4)).Add(LongEntry(TagImageLength, 2)).Add(LongEntry(TagStripOffsets, 8));
  return directory;
}

// Puts RichImage, marked to be skipped, before the minimal image and expects the same read as from
// the minimal image alone. RichImage sets its fields away from their defaults, so a value or array
// kept from it would show.
TEST(DirectoryChain, SkippedDirectoryLeavesNothingBehind) {
  TiffBuilder alone;
  AddMinimalImage(alone);
  const StructureRead expected = ReadStructure(alone.Build());
  ASSERT_EQ(expected.status, StatusOk);
  EXPECT_EQ(expected.job.xDpi, 300u);
  EXPECT_FALSE(expected.stripByteCounts);

  struct Case {
    std::string name;
    TiffEntry marker;
  };
  const Case cases[] = {
      {"reduced resolution", LongEntry(TagNewSubfileType, 1)},
      {"transparency mask", LongEntry(TagNewSubfileType, 4)},
      {"reduced-resolution mask", LongEntry(TagNewSubfileType, 5)},
      {"old-style reduced resolution", ShortEntry(TagSubfileType, 2)},
      {"mask photometric", ShortEntry(TagPhotometricInterpretation, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder tiff = RichImage(false);
    // In the mask photometric case this replaces RichImage's 3 with 4. After the sort the subfile
    // tags stand before the other entries but the photometric stands among them, so there the skip
    // is decided only after the width and length have gone by.
    tiff.directories[0].Set(c.marker).SortByTag();
    AddMinimalImage(tiff);
    ExpectSameRead(ReadStructure(tiff.Build()), expected);
  }
}

TEST(DirectoryChain, EveryDirectorySkippedOrChainBroken) {
  struct Case {
    std::string name;
    std::function<void(TiffBuilder&)> build;
    bool cutNextOffset = false;
  };
  // No case offers a directory that can be imported, but the walk ends in different ways: at the
  // end of the chain, at an offset outside the file, at a next directory that is empty or cut
  // short, or at a link that is itself cut. The status is the same for all.
  const Case cases[] = {
      {"only a mask",
       [](TiffBuilder& t) { t.Image({}).Set(ShortEntry(TagPhotometricInterpretation, 4)).SortByTag(); }},
      {"three skipped directories",
       [](TiffBuilder& t) {
         for (int i = 0; i < 3; ++i) t.Image({}).Add(LongEntry(TagNewSubfileType, 1)).SortByTag();
       }},
      {"next offset past the end", [](TiffBuilder& t) { AddSkippedDirectory(t).nextOffset = 100000; }},
      {"next offset 2^31", [](TiffBuilder& t) { AddSkippedDirectory(t).nextOffset = 0x80000000u; }},
      {"next offset 2^32 - 2", [](TiffBuilder& t) { AddSkippedDirectory(t).nextOffset = 0xFFFFFFFEu; }},
      {"next directory has no entries",
       [](TiffBuilder& t) {
         AddSkippedDirectory(t);
         AddMinimalImage(t).entryCountField = 0;
       }},
      {"next directory cut short",
       [](TiffBuilder& t) {
         AddSkippedDirectory(t);
         // 200 entries of 12 bytes would take 2400 bytes, far more than the file has left.
         AddMinimalImage(t).entryCountField = 200;
       }},
      {"next-offset field cut by the end of the file", [](TiffBuilder& t) { AddSkippedDirectory(t); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder tiff;
    c.build(tiff);
    std::vector<uint8_t> bytes = tiff.Build();
    // Keeps 2 of the 4 bytes of the next-offset field, so the entries are whole and only the link
    // cannot be read.
    if (c.cutNextOffset) bytes.resize(tiff.NextOffsetFieldOffset(0) + 2);
    EXPECT_EQ(ReadStructure(bytes).status, StatusBadFile);
  }
}

TEST(DirectoryChain, NextOffsetsBelowEightAreFollowed) {
  // The skipped directory at 0x10000 leads to offset 6, where the high half of the first-directory offset
  // reads as an entry count of 1; its one entry, at offset 8, is a compression the filter refuses. The refusal
  // shows that the offset was followed.
  std::vector<uint8_t> entry = {0x03, 0x01, 3, 0, 1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0};
  TiffBuilder tiff;
  // The test depends on this position: a directory at 6 has its 2-byte count at 6 and 7 and its
  // first entry at 8, so the blob must lie directly behind the header.
  ASSERT_EQ(tiff.AddBlob(entry), 8u);
  TiffDirectory& skipped = AddSkippedDirectory(tiff);
  // Written little-endian at offset 4, 0x10000 becomes the bytes 00 00 01 00. The last two, at
  // offsets 6 and 7, read as a count of 1.
  skipped.offset = 0x10000;
  skipped.nextOffset = 6;
  EXPECT_EQ(ReadStructure(tiff.Build()).status, StatusUnsupportedCompression);
}

// All directories here are skipped ones, so no image ends the walk; it has to stop by itself.
TEST(DirectoryChain, LoopsEndWithBadFile) {
  struct Case {
    std::string name;
    int directories;
    size_t lastLinksTo;
  };
  const Case cases[] = {
      {"a directory that points to itself", 1, 0},
      {"two directories pointing at each other", 2, 0},
      {"a loop that does not include the first", 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder tiff;
    for (int i = 0; i < c.directories; ++i) AddSkippedDirectory(tiff);
    // Only the last link is redirected; the others lead to the next directory. With three
    // directories and lastLinksTo 1 the walk goes 0, 1, 2, 1, 2 and does not return to 0, so
    // watching for the first directory alone would miss the loop.
    tiff.directories.back().nextDirectory = c.lastLinksTo;
    EXPECT_EQ(ReadStructure(tiff.Build()).status, StatusBadFile);
  }
}

TEST(DirectoryChain, LongChainsAreBounded) {
  // 4096 directories are walked; the image behind 4095 skipped ones is found, behind 4096 it is not.
  for (uint32_t skipped : {4095u, 4096u}) {
    SCOPED_TRACE(skipped);
    TiffBuilder tiff;
    for (uint32_t i = 0; i < skipped; ++i) AddSkippedDirectory(tiff);
    AddMinimalImage(tiff);
    const StructureRead read = ReadStructure(tiff.Build());
    // The image is the 4096th directory in the first run, the last one walked, and the 4097th in
    // the second.
    EXPECT_EQ(read.status, skipped < 4096 ? StatusOk : StatusBadFile);
    if (read.status == StatusOk) {
      EXPECT_EQ(read.job.imageWidth, 4u);
    }
  }
}

// Checks the overload that also reports, in a DirectoryChoice, which directory was taken. The
// header's result and the directory's are separate: a header can be read without a directory being
// found, and a directory stays found when the validation refuses it afterwards.
TEST(DirectoryChain, ChoiceNamesTheImportedDirectory) {
  struct Case {
    std::string name;
    std::function<void(TiffBuilder&)> build;
    Status status;
    bool headerRead;
    std::optional<size_t> image;  // the directory the reader takes, by index in the builder
  };
  const Case cases[] = {
      {"the first directory", [](TiffBuilder& t) { AddMinimalImage(t); }, StatusOk, true, 0},
      {"behind three skipped ones",
       [](TiffBuilder& t) {
         for (int i = 0; i < 3; ++i) AddSkippedDirectory(t);
         AddMinimalImage(t);
       },
       StatusOk, true, 3},
      {"big-endian, behind one skipped",
       [](TiffBuilder& t) {
         t.bigEndian = true;
         AddSkippedDirectory(t);
         AddMinimalImage(t);
       },
       StatusOk, true, 1},
      {"taken, then refused by the validation",
       [](TiffBuilder& t) {
         AddSkippedDirectory(t);
         // The entries can all be read, so the directory is chosen; the missing strip offsets are
         // noticed only by the validation. The choice therefore names directory 1 although the
         // status is StatusBadFile.
         AddMinimalImage(t).Remove(TagStripOffsets);
       },
       StatusBadFile, true, 1},
      {"refused while its entries are read",
       [](TiffBuilder& t) { AddMinimalImage(t).Set(ShortEntry(TagCompression, 7)); }, StatusUnsupportedCompression,
       true, std::nullopt},
      {"every directory skipped",
       [](TiffBuilder& t) {
         AddSkippedDirectory(t);
         AddSkippedDirectory(t);
       },
       StatusBadFile, true, std::nullopt},
      {"a loop of skipped directories",
       [](TiffBuilder& t) {
         AddSkippedDirectory(t);
         AddSkippedDirectory(t).nextDirectory = 0;
       },
       StatusBadFile, true, std::nullopt},
      {"version 43",
       [](TiffBuilder& t) {
         // The byte order mark is valid here, yet headerRead must be false: a refused version
         // means the header does not count as read.
         t.version = 43;
         AddMinimalImage(t);
       },
       StatusBadVersion, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder tiff;
    c.build(tiff);
    TempFile file(tiff.Build());
    ImportJob job{};
    job.file = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    ASSERT_NE(job.file, INVALID_HANDLE_VALUE);
    DirectoryChoice choice{};
    choice.directoryIndex = 99;  // every field is written on every path
    EXPECT_EQ(ReadTiffStructure(job, choice), c.status);
    ReleaseJobResources(job);
    CloseHandle(job.file);
    EXPECT_EQ(choice.headerRead, c.headerRead);
    // After a refused header swapBytes is not compared, so callers should not rely on it there.
    if (c.headerRead) {
      EXPECT_EQ(choice.swapBytes, tiff.bigEndian ? 1u : 0u);
    }
    EXPECT_EQ(choice.directoryFound, c.image.has_value());
    // Where no directory was found the index must be 0, which also proves that the 99 was
    // overwritten.
    EXPECT_EQ(choice.directoryIndex, c.image.value_or(0));
    EXPECT_EQ(choice.directoryOffset, c.image ? tiff.DirectoryOffset(*c.image) : 0u);
  }
}

// The classic walk stops at the first directory it does not skip. Whatever follows, be it a broken
// link or a refused directory, must leave the read identical to that of the image alone.
TEST(DirectoryChain, DirectoryAfterTheImageIsNeverRead) {
  TiffBuilder alone;
  AddMinimalImage(alone);
  const StructureRead expected = ReadStructure(alone.Build());

  struct Case {
    std::string name;
    std::function<void(TiffBuilder&)> after;
  };
  const Case cases[] = {
      {"next offset past the end", [](TiffBuilder& t) { t.directories[0].nextOffset = 100000; }},
      {"next offset 2^31", [](TiffBuilder& t) { t.directories[0].nextOffset = 0x80000000u; }},
      {"next offset into the header", [](TiffBuilder& t) { t.directories[0].nextOffset = 3; }},
      {"points to itself", [](TiffBuilder& t) { t.directories[0].nextDirectory = 0; }},
      {"a zero-entry directory", [](TiffBuilder& t) { t.AddDirectory(); }},
      {"a refused directory",
       [](TiffBuilder& t) {
         AddMinimalImage(t).Add(ShortEntry(TagCompression, 7)).Add(LongEntry(TagNewSubfileType, 2));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder tiff;
    AddMinimalImage(tiff);
    c.after(tiff);
    ExpectSameRead(ReadStructure(tiff.Build()), expected);
  }
  // Nor is a next-offset field that the end of the file cuts off.
  TiffBuilder cut;
  AddMinimalImage(cut);
  std::vector<uint8_t> bytes = cut.Build();
  // Cuts at the start of the field, so none of its 4 bytes remains. The minimal image keeps its
  // values inside the entries and needs nothing from beyond the cut.
  bytes.resize(cut.NextOffsetFieldOffset(0));
  ExpectSameRead(ReadStructure(bytes), expected);
}

// The cases with two faults fix the order of the checks: missing strip offsets, a length of 0 or a
// denominator of 0 gives StatusBadFile even beside a depth that alone would give
// StatusUnsupportedFormat.
TEST(DirectoryValidation, RefusalsInOrder) {
  struct Case {
    std::string name;
    std::function<void(TiffDirectory&)> change;
    Status status;
  };
  const Case cases[] = {
      {"valid", [](TiffDirectory&) {}, StatusOk},
      {"no strip offsets", [](TiffDirectory& d) { d.Remove(TagStripOffsets); }, StatusBadFile},
      {"no strip offsets, unsupported depth",
       [](TiffDirectory& d) { d.Remove(TagStripOffsets).Set(ShortEntry(TagBitsPerSample, 2)); }, StatusBadFile},
      {"no image length", [](TiffDirectory& d) { d.Remove(TagImageLength); }, StatusBadFile},
      {"image length 0", [](TiffDirectory& d) { d.Set(LongEntry(TagImageLength, 0)); }, StatusBadFile},
      {"image length 0, unsupported depth",
       [](TiffDirectory& d) { d.Set(LongEntry(TagImageLength, 0)).Set(ShortEntry(TagBitsPerSample, 16)); },
       StatusBadFile},
      {"no image width", [](TiffDirectory& d) { d.Remove(TagImageWidth); }, StatusBadFile},
      {"image width 0", [](TiffDirectory& d) { d.Set(LongEntry(TagImageWidth, 0)); }, StatusBadFile},
      {"XResolution over 0", [](TiffDirectory& d) { d.Set(RationalEntry(TagXResolution, 300, 0)); }, StatusBadFile},
      {"YResolution over 0", [](TiffDirectory& d) { d.Set(RationalEntry(TagYResolution, 300, 0)); }, StatusBadFile},
      {"XPosition over 0", [](TiffDirectory& d) { d.Add(RationalEntry(TagXPosition, 1, 0)); }, StatusBadFile},
      {"YPosition over 0", [](TiffDirectory& d) { d.Add(RationalEntry(TagYPosition, 1, 0)); }, StatusBadFile},
      {"XResolution over 0, unsupported depth",
       [](TiffDirectory& d) { d.Set(RationalEntry(TagXResolution, 300, 0)).Set(ShortEntry(TagBitsPerSample, 2)); },
       StatusBadFile},
      // 2^31 * 100 wraps to 0 in 32 bits: refused, never divided by.
      {"centimetre denominator wrapping to 0",
       [](TiffDirectory& d) {
         d.Set(RationalEntry(TagXResolution, 300, 0x80000000u)).Set(ShortEntry(TagResolutionUnit, 3));
       },
       StatusBadFile},
      {"unsupported depth", [](TiffDirectory& d) { d.Set(ShortEntry(TagBitsPerSample, 2)); },
       StatusUnsupportedFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder tiff;
    c.change(tiff.Image({}));
    tiff.directories[0].SortByTag();
    const StructureRead read = ReadStructure(tiff.Build());
    EXPECT_EQ(read.status, c.status);
    if (c.status == StatusUnsupportedFormat) {
      // The derived values after the depth are not computed.
      EXPECT_EQ(read.job.rowBytes, 0u);
      // Still the zero of the fresh record: the depth is refused before the resolutions are turned
      // into dots per inch.
      EXPECT_EQ(read.job.xDpi, 0u);
    }
  }
}

// The image has 50 rows. A missing entry, 0 or the largest value is read as 50, and a single strip
// covers the whole image, so its entry of 5 is overruled. With several strips other values stand:
// 16 stays 16, and 100 is kept although it exceeds the image.
TEST(DirectoryValidation, RowsPerStripFixUps) {
  struct Case {
    std::string name;
    uint32_t imageRowsPerStrip;          // how the strips are cut, 0: one strip
    std::optional<uint32_t> entryValue;  // the RowsPerStrip entry, none: no entry
    uint32_t rowsPerStrip;
  };
  const Case cases[] = {
      {"absent, one strip", 0, std::nullopt, 50},
      {"absent, four strips", 16, std::nullopt, 50},
      {"0, four strips", 16, 0, 50},
      {"largest value, four strips", 16, 0xFFFFFFFFu, 50},
      {"5 with one strip", 0, 5, 50},
      {"16 with four strips", 16, 16, 16},
      {"larger than the image, two strips", 25, 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder tiff;
    TiffDirectory& image = tiff.Image({.length = 50, .rowsPerStrip = c.imageRowsPerStrip});
    // Any entry that Image wrote is taken out first, so a case can give a value that disagrees
    // with how the strips are really cut.
    image.Remove(TagRowsPerStrip);
    if (c.entryValue) image.Add(LongEntry(TagRowsPerStrip, *c.entryValue)).SortByTag();
    const StructureRead read = ReadStructure(tiff.Build());
    ASSERT_EQ(read.status, StatusOk);
    EXPECT_EQ(read.job.rowsPerStrip, c.rowsPerStrip);
  }
}

// bitsPerPixel is depth times samples, and rowBytes is the row's bits rounded up to whole bytes: 9
// pixels of 1 bit give (9 + 7) / 8 = 2, 5 pixels of 4 bits give (20 + 7) / 8 = 3. One
// BitsPerSample value stands for all samples, and without the entry the depth is 1.
TEST(DirectoryValidation, BitsPerPixelAndRowBytes) {
  struct Case {
    std::string name;
    std::vector<uint32_t> bitsPerSample;
    std::optional<uint32_t> samplesPerPixel;
    uint32_t width;
    Status status;
    // Compared for refused layouts too: 4 bits and three samples leave 12. After the product that
    // wraps, the field reads 1 and not 8, which would pass for a valid depth.
    uint32_t bitsPerPixel;
    // 0 where the layout is refused. At 24 bits, 178956970 pixels make 4294967280 bits, and 7 more
    // still stay below 2^32 = 4294967296; one more pixel makes 4294967304, which does not fit.
    uint32_t rowBytes;
  };
  const Case cases[] = {
      {"1 bit, width 9", {1}, std::nullopt, 9, StatusOk, 1, 2},
      {"4 bits, width 5", {4}, std::nullopt, 5, StatusOk, 4, 3},
      {"8 bits, width 1", {8}, 1, 1, StatusOk, 8, 1},
      {"8, 8, 8, width 3", {8, 8, 8}, 3, 3, StatusOk, 24, 9},
      {"one 8 for three samples", {8}, 3, 3, StatusOk, 24, 9},
      {"no BitsPerSample", {}, std::nullopt, 17, StatusOk, 1, 3},
      {"2 bits", {2}, std::nullopt, 8, StatusUnsupportedFormat, 2, 0},
      {"16 bits", {16}, std::nullopt, 8, StatusUnsupportedFormat, 16, 0},
      {"0 bits", {0}, std::nullopt, 8, StatusUnsupportedFormat, 0, 0},
      {"4 bits, three samples", {4}, 3, 8, StatusUnsupportedFormat, 12, 0},
      // 0x55555558 * 3 wraps to 8 in 32 bits: no real depth, refused.
      {"depth product past 32 bits", {0x55555558u}, 3, 8, StatusUnsupportedFormat, 1, 0},
      // The widest rows whose bit count, plus 7, still fits in 32 bits, and one pixel more.
      {"widest 24-bit row", {8, 8, 8}, 3, 178956970, StatusOk, 24, 536870910},
      {"24-bit row too wide", {8, 8, 8}, 3, 178956971, StatusUnsupportedFormat, 24, 0},
      {"widest 8-bit row", {8}, std::nullopt, 0x1FFFFFFF, StatusOk, 8, 0x1FFFFFFF},
      {"8-bit row too wide", {8}, std::nullopt, 0x20000000, StatusUnsupportedFormat, 8, 0},
      {"widest 1-bit row", {1}, std::nullopt, 0xFFFFFFF8u, StatusOk, 1, 0x1FFFFFFF},
      {"1-bit row too wide", {1}, std::nullopt, 0xFFFFFFF9u, StatusUnsupportedFormat, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder tiff;
    // The strip is given outright as three bytes, so the file stays small while the width entry
    // set below claims up to billions of pixels. The structure reader does not refuse that
    // mismatch.
    TiffDirectory& image = tiff.Image({.strips = {{1, 2, 3}}});
    image.Remove(TagBitsPerSample).Remove(TagSamplesPerPixel).Set(LongEntry(TagImageWidth, c.width));
    if (!c.bitsPerSample.empty()) {
      // A value past 16 bits needs a LONG entry.
      const bool wide = c.bitsPerSample[0] > 0xFFFF;
      image.Add(wide ? LongEntry(TagBitsPerSample, c.bitsPerSample) : ShortEntry(TagBitsPerSample, c.bitsPerSample));
    }
    if (c.samplesPerPixel) image.Add(ShortEntry(TagSamplesPerPixel, *c.samplesPerPixel));
    image.SortByTag();
    const StructureRead read = ReadStructure(tiff.Build());
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(read.job.bitsPerPixel, c.bitsPerPixel);
    EXPECT_EQ(read.job.rowBytes, c.rowBytes);
  }
}

// The quotient is cut to a whole number, so 100 / 3 gives 33. Unit 3 first scales by 254 / 100:
// 118 per centimetre gives 29972 / 100 = 299. Units 1 and 2 leave the numbers as they are.
TEST(DirectoryValidation, DotsPerInch) {
  struct Case {
    std::string name;
    std::function<void(TiffDirectory&)> change;
    uint32_t xDpi, yDpi;
  };
  auto resolutions = [](uint32_t xNum, uint32_t xDen, uint32_t yNum, uint32_t yDen, uint32_t unit) {
    return [=](TiffDirectory& d) {
      d.Set(RationalEntry(TagXResolution, xNum, xDen))
          .Set(RationalEntry(TagYResolution, yNum, yDen))
          .Set(ShortEntry(TagResolutionUnit, unit));
    };
  };
  const Case cases[] = {
      {"150/2 and 100/3 per inch", resolutions(150, 2, 100, 3, 2), 75, 33},
      {"no resolution entries", [](TiffDirectory& d) { d.Remove(TagXResolution).Remove(TagYResolution); }, 300, 300},
      {"per centimetre", resolutions(100, 1, 118, 1, 3), 254, 299},
      {"no unit", resolutions(100, 1, 118, 1, 1), 100, 118},
      {"per inch", resolutions(100, 1, 118, 1, 2), 100, 118},
      {"per centimetre, no resolution entries",
       [](TiffDirectory& d) {
         // The default of 300 is converted like a stored value: 300 * 254 / 100 = 762.
         d.Remove(TagXResolution).Remove(TagYResolution).Set(ShortEntry(TagResolutionUnit, 3));
       },
       762, 762},
      // Entries out of tag order: the unit converts only what the fields hold when it is applied.
      {"XResolution after the centimetre unit",
       [](TiffDirectory& d) {
         d.Remove(TagXResolution).Remove(TagYResolution).Remove(TagResolutionUnit);
         // When the unit is applied both resolutions still hold the default, so both become 762.
         // The XResolution that follows then replaces the first with an unconverted 100 / 1.
         d.Add(ShortEntry(TagResolutionUnit, 3)).Add(RationalEntry(TagXResolution, 100, 1));
       },
       100, 762},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder tiff;
    TiffDirectory& image = tiff.Image({});
    c.change(image);
    // The entries are not sorted here, unlike in the other validation tests, because the last case
    // depends on the order in which its change adds them.
    image.Add(RationalEntry(TagXPosition, 7, 2));
    const StructureRead read = ReadStructure(tiff.Build());
    ASSERT_EQ(read.status, StatusOk);
    EXPECT_EQ(read.job.xDpi, c.xDpi);
    EXPECT_EQ(read.job.yDpi, c.yDpi);
    // Positions are never converted.
    EXPECT_EQ(read.job.xPosNum, 7u);
    EXPECT_EQ(read.job.xPosDen, 2u);
  }
}

}  // namespace
}  // namespace mora
