// The test TIFF builder itself: what it writes must be what it was asked for, so that the tests that use it
// show faults of the filter and not of their fixtures. libtiff reads its images as an independent reader.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <vector>

#include "tests/support/temp_file.h"
#include "tests/support/tiff_builder.h"

namespace mora::test {
namespace {

// at() throws for a position outside the file, so a wrong offset fails the test instead of reading
// stray memory.
uint32_t Read32(const std::vector<uint8_t>& bytes, uint32_t at, bool bigEndian) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t shift = bigEndian ? 8 * (3 - i) : 8 * i;
    value |= uint32_t{bytes.at(at + i)} << shift;
  }
  return value;
}

uint16_t Read16(const std::vector<uint8_t>& bytes, uint32_t at, bool bigEndian) {
  return bigEndian ? static_cast<uint16_t>(bytes.at(at) << 8 | bytes.at(at + 1))
                   : static_cast<uint16_t>(bytes.at(at + 1) << 8 | bytes.at(at));
}

TEST(TiffBuilder, LibtiffReadsTheImageInEitherByteOrder) {
  // A row is 9 * 3 = 27 bytes. Five rows at two to a strip give strips of 54, 54 and 27 bytes, and
  // the different fill values would show strips that were swapped.
  const std::vector<std::vector<uint8_t>> strips = {std::vector<uint8_t>(54, 0x11), std::vector<uint8_t>(54, 0x22),
                                                    std::vector<uint8_t>(27, 0x33)};
  for (bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian ? "MM" : "II");
    TiffBuilder tiff;
    tiff.bigEndian = bigEndian;
    tiff.Image({.width = 9,
                .length = 5,
                .bitsPerSample = 8,
                .samplesPerPixel = 3,
                .photometric = 2,
                .rowsPerStrip = 2,
                .strips = strips,
                .xResNum = 150,
                .xResDen = 2});
    TempFile file(tiff.Build());
    TIFF* image = TIFFOpen(file.c_str(), "r");
    ASSERT_NE(image, nullptr);
    // libtiff reports swapping relative to the host's own order, so this equality is the one for a
    // little-endian host.
    EXPECT_EQ(TIFFIsByteSwapped(image) != 0, bigEndian);
    // TIFFGetField writes through untyped variadic pointers, so each variable must have the width
    // libtiff uses for its tag: 32 bits for these three, 16 for the next four. Starting from zero
    // makes a tag that was not found fail its check.
    uint32_t width = 0, length = 0, rowsPerStrip = 0;
    uint16_t bits = 0, samples = 0, photometric = 0, compression = 0;
    float xResolution = 0;
    TIFFGetField(image, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(image, TIFFTAG_IMAGELENGTH, &length);
    TIFFGetField(image, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    TIFFGetField(image, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(image, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(image, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(image, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(image, TIFFTAG_XRESOLUTION, &xResolution);
    EXPECT_EQ(width, 9u);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(rowsPerStrip, 2u);
    EXPECT_EQ(bits, 8);
    EXPECT_EQ(samples, 3);
    EXPECT_EQ(photometric, 2);
    EXPECT_EQ(compression, 1);
    // The rational 150 / 2.
    EXPECT_FLOAT_EQ(xResolution, 75.0f);
    ASSERT_EQ(TIFFNumberOfStrips(image), strips.size());
    for (uint32_t s = 0; s < strips.size(); ++s) {
      // Eight spare bytes let a StripByteCounts value that is too large show in the returned
      // length; an exact buffer would cut the read to the expected size.
      std::vector<uint8_t> raw(strips[s].size() + 8);
      ASSERT_EQ(TIFFReadRawStrip(image, s, raw.data(), static_cast<tmsize_t>(raw.size())),
                static_cast<tmsize_t>(strips[s].size()));
      raw.resize(strips[s].size());
      EXPECT_EQ(raw, strips[s]) << "strip " << s;
    }
    EXPECT_FALSE(TIFFReadDirectory(image));  // one directory
    TIFFClose(image);
  }
}

TEST(TiffBuilder, WritesWhatItIsAskedFor) {
  for (bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian ? "MM" : "II");
    TiffBuilder tiff;
    tiff.bigEndian = bigEndian;
    TiffDirectory& first = tiff.AddDirectory();
    // ImageLength has the higher tag number, so putting it first shows that Build leaves an
    // unsorted directory as it is.
    first.Add(ShortEntry(TagImageLength, 0x1234)).Add(LongEntry(TagImageWidth, {5, 6}));
    // 99 SHORTs would need 198 bytes elsewhere; the raw field stands in their place.
    first.Add(RawEntry(TagColorMap, TiffTypeShort, 99, 0xABCDEF01));
    TiffDirectory& second = tiff.AddDirectory();
    second.Add(ShortEntry(TagCompression, 1));
    second.entryCountField = 300;
    second.nextDirectory = 0;
    // Far beyond the layout, which needs fewer than 100 bytes here, so the file has to grow to
    // reach it.
    tiff.AddBlobAt(0x300, {0xEE, 0xEF});
    const std::vector<uint8_t> bytes = tiff.Build();

    const uint32_t at = tiff.DirectoryOffset(0);
    EXPECT_EQ(Read32(bytes, 4, bigEndian), at);
    // A directory is a 2-byte count followed by 12-byte entries, each with its tag at 0, type at
    // 2, count at 4 and value field at 8. The three entries therefore start at at + 2, at + 14 and
    // at + 26.
    EXPECT_EQ(Read16(bytes, at, bigEndian), 3);
    // Entries in the order given, a SHORT left-aligned in its field, larger data behind the directory.
    EXPECT_EQ(Read16(bytes, at + 2, bigEndian), TagImageLength);
    // Read as 16 bits because the value fills the first two bytes of the field in either order; as
    // 32 bits, the big-endian file would give 0x12340000.
    EXPECT_EQ(Read16(bytes, at + 2 + 8, bigEndian), 0x1234);
    EXPECT_EQ(Read16(bytes, at + 14, bigEndian), TagImageWidth);
    EXPECT_EQ(Read32(bytes, at + 14 + 4, bigEndian), 2u);
    // Two LONGs take 8 bytes, more than the field holds, so the field is an offset to them.
    const uint32_t data = Read32(bytes, at + 14 + 8, bigEndian);
    EXPECT_EQ(Read32(bytes, data, bigEndian), 5u);
    EXPECT_EQ(Read32(bytes, data + 4, bigEndian), 6u);
    EXPECT_EQ(Read32(bytes, at + 26 + 4, bigEndian), 99u);
    EXPECT_EQ(Read32(bytes, at + 26 + 8, bigEndian), 0xABCDEF01u);
    // The chain: the first points to the second, the second back to the first with its forced count.
    EXPECT_EQ(Read32(bytes, tiff.NextOffsetFieldOffset(0), bigEndian), tiff.DirectoryOffset(1));
    EXPECT_EQ(Read16(bytes, tiff.DirectoryOffset(1), bigEndian), 300);
    // Holds when the position follows the one real entry and not the forced count: 300 entries
    // would put it 3602 bytes into the directory, past the end of the file.
    EXPECT_EQ(Read32(bytes, tiff.NextOffsetFieldOffset(1), bigEndian), at);
    // The blob's two bytes end the file. An ASSERT, since the next line indexes without a bounds
    // check.
    ASSERT_EQ(bytes.size(), 0x302u);
    EXPECT_EQ(bytes[0x300], 0xEE);
  }
  // With no directories or blobs the file is the 8-byte header alone. The forced mark does not
  // alter the byte order, which stays little-endian, so 43 is written as 43, 0.
  TiffBuilder forced;
  forced.byteOrderMark = 0x4D49;
  forced.version = 43;
  forced.firstDirectoryOffset = 0xFFFFFFFFu;
  const std::vector<uint8_t> header = forced.Build();
  EXPECT_EQ(header, (std::vector<uint8_t>{'M', 'I', 43, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace mora::test
