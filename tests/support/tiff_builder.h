// A TIFF writer for test fixtures that can write any file, valid or broken.
//
// The file is laid out as: the 8-byte header; the data blobs, in the order they were added, each at the next
// even offset; then each directory in turn, followed by the data of its entries that do not fit in the entry.
// Anything given a forced offset is written there instead, over whatever the layout put there, and the file
// grows with zero bytes to reach it. Entries are written in the order given unless the directory is sorted.
//
//   TiffBuilder tiff;
//   TiffDirectory& image = tiff.Image({.width = 9, .length = 4});
//   image.Set(ShortEntry(TagCompression, 32773));
//   image.Remove(TagXResolution);
//   TempFile file(tiff.Build());
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "core/tiff_codes.h"

namespace mora::test {

// One directory entry. Its values are written at the width of its type (1 byte for BYTE, ASCII, SBYTE and
// UNDEFINED; 2 for SHORT and SSHORT; 4 for every other type, a RATIONAL being two values: numerator and
// denominator) in the file's byte order. Data of 4 bytes or fewer go in the value field, left-aligned and
// padded with zeros; larger data go elsewhere and the value field holds their offset. count is written as
// given and need not match the values.
struct TiffEntry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  std::vector<uint32_t> values;
  // The value field is written as this 32-bit number and no data are placed: an offset anywhere, say.
  std::optional<uint32_t> rawValueField;
  // The data are placed at this offset (and the value field points there), even when they would fit.
  std::optional<uint32_t> dataOffset;
  // The data go after the directory even when they would fit in the value field.
  bool outOfLine = false;
};

// Entries with count = the number of values (for RATIONAL, of pairs).
TiffEntry ShortEntry(uint16_t tag, std::vector<uint32_t> values);
TiffEntry ShortEntry(uint16_t tag, uint32_t value);
TiffEntry LongEntry(uint16_t tag, std::vector<uint32_t> values);
TiffEntry LongEntry(uint16_t tag, uint32_t value);
TiffEntry RationalEntry(uint16_t tag, uint32_t numerator, uint32_t denominator);
// Any type and count, the values as given.
TiffEntry Entry(uint16_t tag, uint16_t type, uint32_t count, std::vector<uint32_t> values);
// An entry whose value field is written as fieldValue, with no data placed anywhere.
TiffEntry RawEntry(uint16_t tag, uint16_t type, uint32_t count, uint32_t fieldValue);

struct TiffDirectory {
  std::vector<TiffEntry> entries;
  // The directory is written at this offset instead of its place in the layout.
  std::optional<uint32_t> offset;
  // The entry count written instead of the number of entries.
  std::optional<uint16_t> entryCountField;
  // The next-directory offset written as this number.
  std::optional<uint32_t> nextOffset;
  // The next-directory offset points at this directory (index in the builder), a loop for instance.
  std::optional<size_t> nextDirectory;

  TiffDirectory& Add(TiffEntry entry);
  // Replaces the first entry with the same tag where it stands; appends when there is none.
  TiffDirectory& Set(TiffEntry entry);
  // Removes every entry with that tag.
  TiffDirectory& Remove(uint16_t tag);
  TiffEntry* Find(uint16_t tag);
  // Sorts the entries by tag, as TIFF asks; a stable sort keeps duplicates in their order.
  TiffDirectory& SortByTag();
};

// A common valid image directory.
struct TiffImage {
  uint32_t width = 8;
  uint32_t length = 8;
  uint32_t bitsPerSample = 1;
  uint32_t samplesPerPixel = 1;  // 3: BitsPerSample gets three values
  uint32_t photometric = 1;      // black is zero
  uint32_t compression = 1;
  uint32_t rowsPerStrip = 0;  // 0: the whole image in one strip
  // The strips' bytes; when empty, uncompressed strips of a fixed pattern sized from the geometry.
  std::vector<std::vector<uint8_t>> strips = {};
  bool resolution = true;  // XResolution, YResolution and ResolutionUnit entries
  uint32_t xResNum = 300, xResDen = 1, yResNum = 300, yResDen = 1;
  uint32_t resolutionUnit = 2;  // inch
};

struct TiffBuilder {
  bool bigEndian = false;  // "MM" instead of "II"
  // Header fields written instead of the usual ones.
  std::optional<uint16_t> byteOrderMark;  // the first two bytes, as a big-endian number: 0x4949 is "II"
  uint16_t version = 42;
  std::optional<uint32_t> firstDirectoryOffset;  // written as this number
  size_t firstDirectory = 0;                     // otherwise the offset of this directory (0 with no directory)
  std::deque<TiffDirectory> directories;         // a deque: references to directories stay valid

  TiffDirectory& AddDirectory();
  // Adds the strips as blobs and a directory with ImageWidth, ImageLength, BitsPerSample, Compression,
  // PhotometricInterpretation, StripOffsets, SamplesPerPixel, RowsPerStrip, StripByteCounts and the
  // resolution entries, sorted by tag.
  TiffDirectory& Image(const TiffImage& image);

  // Places bytes at the next even offset after the header and the earlier blobs; returns the offset.
  uint32_t AddBlob(std::vector<uint8_t> bytes);
  // Places bytes at a chosen offset, written over the layout.
  void AddBlobAt(uint32_t offset, std::vector<uint8_t> bytes);

  // Offset of a directory as the layout places it.
  uint32_t DirectoryOffset(size_t index) const;
  // Offset just after a directory's last entry, where its next-directory offset is.
  uint32_t NextOffsetFieldOffset(size_t index) const;

  std::vector<uint8_t> Build() const;

  struct Blob {
    uint32_t offset;
    std::vector<uint8_t> bytes;
  };
  std::vector<Blob> blobs;        // laid out after the header
  std::vector<Blob> forcedBlobs;  // written last, at their offsets
  uint32_t blobEnd = 8;           // where the next laid-out blob goes
};

// Bytes of one uncompressed row, unpadded: (bitsPerPixel * width + 7) / 8.
uint32_t RowBytes(uint32_t width, uint32_t bitsPerPixel);

}  // namespace mora::test
