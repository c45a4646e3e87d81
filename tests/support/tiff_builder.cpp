#include "tests/support/tiff_builder.h"

#include <algorithm>
#include <utility>

namespace mora::test {
namespace {

constexpr uint32_t kHeaderBytes = 8;
constexpr uint32_t kEntryBytes = 12;
constexpr uint32_t kValueFieldBytes = 4;

uint32_t ValueWidth(uint16_t type) {
  switch (type) {
    case TiffTypeByte:
    case TiffTypeAscii:
    case TiffTypeSByte:
    case TiffTypeUndefined:
      return 1;
    case TiffTypeShort:
    case TiffTypeSShort:
      return 2;
    default:
      return 4;
  }
}

uint32_t EvenUp(uint32_t offset) {
  return offset + (offset & 1u);
}

struct Writer {
  bool bigEndian;
  std::vector<uint8_t>& bytes;

  void Reach(size_t end) {
    if (bytes.size() < end) bytes.resize(end, 0);
  }
  void PutBytes(uint32_t offset, const std::vector<uint8_t>& data) {
    Reach(size_t{offset} + data.size());
    std::copy(data.begin(), data.end(), bytes.begin() + offset);
  }
  void Put(uint32_t offset, uint32_t value, uint32_t width) {
    Reach(size_t{offset} + width);
    for (uint32_t i = 0; i < width; ++i) {
      const uint32_t shift = bigEndian ? 8 * (width - 1 - i) : 8 * i;
      bytes[offset + i] = static_cast<uint8_t>(value >> shift);
    }
  }
};

// The entry's values as they go into the file.
std::vector<uint8_t> EntryData(const TiffEntry& entry, bool bigEndian) {
  std::vector<uint8_t> data;
  Writer writer{bigEndian, data};
  const uint32_t width = ValueWidth(entry.type);
  for (size_t i = 0; i < entry.values.size(); ++i) {
    writer.Put(static_cast<uint32_t>(i * width), entry.values[i], width);
  }
  return data;
}

bool DataInField(const TiffEntry& entry, const std::vector<uint8_t>& data) {
  return !entry.outOfLine && !entry.dataOffset && data.size() <= kValueFieldBytes;
}

// Bytes a directory takes in the layout: count, entries, next offset, then its entries' data.
uint32_t DirectoryBytes(const TiffDirectory& directory, bool bigEndian) {
  uint32_t size = 2 + kEntryBytes * static_cast<uint32_t>(directory.entries.size()) + 4;
  for (const TiffEntry& entry : directory.entries) {
    if (entry.rawValueField) continue;
    const std::vector<uint8_t> data = EntryData(entry, bigEndian);
    if (DataInField(entry, data) || entry.dataOffset) continue;
    size = EvenUp(size + static_cast<uint32_t>(data.size()));
  }
  return size;
}

std::vector<uint32_t> LayOutDirectories(const TiffBuilder& builder) {
  std::vector<uint32_t> offsets;
  uint32_t cursor = EvenUp(builder.blobEnd);
  for (const TiffDirectory& directory : builder.directories) {
    if (directory.offset) {
      offsets.push_back(*directory.offset);
      continue;
    }
    offsets.push_back(cursor);
    cursor = EvenUp(cursor + DirectoryBytes(directory, builder.bigEndian));
  }
  return offsets;
}

}  // namespace

TiffEntry Entry(uint16_t tag, uint16_t type, uint32_t count, std::vector<uint32_t> values) {
  TiffEntry entry;
  entry.tag = tag;
  entry.type = type;
  entry.count = count;
  entry.values = std::move(values);
  return entry;
}

TiffEntry ShortEntry(uint16_t tag, std::vector<uint32_t> values) {
  const auto count = static_cast<uint32_t>(values.size());
  return Entry(tag, TiffTypeShort, count, std::move(values));
}
TiffEntry ShortEntry(uint16_t tag, uint32_t value) {
  return ShortEntry(tag, std::vector<uint32_t>{value});
}

TiffEntry LongEntry(uint16_t tag, std::vector<uint32_t> values) {
  const auto count = static_cast<uint32_t>(values.size());
  return Entry(tag, TiffTypeLong, count, std::move(values));
}
TiffEntry LongEntry(uint16_t tag, uint32_t value) {
  return LongEntry(tag, std::vector<uint32_t>{value});
}

TiffEntry RationalEntry(uint16_t tag, uint32_t numerator, uint32_t denominator) {
  return Entry(tag, TiffTypeRational, 1, {numerator, denominator});
}

TiffEntry RawEntry(uint16_t tag, uint16_t type, uint32_t count, uint32_t fieldValue) {
  TiffEntry entry = Entry(tag, type, count, {});
  entry.rawValueField = fieldValue;
  return entry;
}

TiffDirectory& TiffDirectory::Add(TiffEntry entry) {
  entries.push_back(std::move(entry));
  return *this;
}

TiffDirectory& TiffDirectory::Set(TiffEntry entry) {
  if (TiffEntry* existing = Find(entry.tag)) {
    *existing = std::move(entry);
  } else {
    entries.push_back(std::move(entry));
  }
  return *this;
}

TiffDirectory& TiffDirectory::Remove(uint16_t tag) {
  std::erase_if(entries, [tag](const TiffEntry& entry) { return entry.tag == tag; });
  return *this;
}

TiffEntry* TiffDirectory::Find(uint16_t tag) {
  auto found = std::find_if(entries.begin(), entries.end(), [tag](const TiffEntry& e) { return e.tag == tag; });
  return found == entries.end() ? nullptr : &*found;
}

TiffDirectory& TiffDirectory::SortByTag() {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
  return *this;
}

TiffDirectory& TiffBuilder::AddDirectory() {
  return directories.emplace_back();
}

uint32_t RowBytes(uint32_t width, uint32_t bitsPerPixel) {
  return static_cast<uint32_t>((uint64_t{width} * bitsPerPixel + 7) / 8);
}

TiffDirectory& TiffBuilder::Image(const TiffImage& image) {
  const uint32_t rowsPerStrip = image.rowsPerStrip == 0 ? image.length : image.rowsPerStrip;
  std::vector<std::vector<uint8_t>> strips = image.strips;
  if (strips.empty()) {
    const uint32_t rowBytes = RowBytes(image.width, image.bitsPerSample * image.samplesPerPixel);
    uint32_t pattern = 0;
    for (uint32_t top = 0; top < image.length; top += rowsPerStrip) {
      const uint32_t rows = std::min(rowsPerStrip, image.length - top);
      std::vector<uint8_t> strip(size_t{rowBytes} * rows);
      for (uint8_t& byte : strip) byte = static_cast<uint8_t>(pattern++ * 37 + 11);
      strips.push_back(std::move(strip));
    }
  }
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> byteCounts;
  for (std::vector<uint8_t>& strip : strips) {
    byteCounts.push_back(static_cast<uint32_t>(strip.size()));
    offsets.push_back(AddBlob(std::move(strip)));
  }

  TiffDirectory& directory = AddDirectory();
  directory.Add(LongEntry(TagImageWidth, image.width));
  directory.Add(LongEntry(TagImageLength, image.length));
  if (image.samplesPerPixel == 3) {
    directory.Add(ShortEntry(TagBitsPerSample, {image.bitsPerSample, image.bitsPerSample, image.bitsPerSample}));
  } else {
    directory.Add(ShortEntry(TagBitsPerSample, image.bitsPerSample));
  }
  directory.Add(ShortEntry(TagCompression, image.compression));
  directory.Add(ShortEntry(TagPhotometricInterpretation, image.photometric));
  directory.Add(LongEntry(TagStripOffsets, offsets));
  directory.Add(ShortEntry(TagSamplesPerPixel, image.samplesPerPixel));
  directory.Add(LongEntry(TagRowsPerStrip, rowsPerStrip));
  directory.Add(LongEntry(TagStripByteCounts, byteCounts));
  if (image.resolution) {
    directory.Add(RationalEntry(TagXResolution, image.xResNum, image.xResDen));
    directory.Add(RationalEntry(TagYResolution, image.yResNum, image.yResDen));
    directory.Add(ShortEntry(TagResolutionUnit, image.resolutionUnit));
  }
  return directory;
}

uint32_t TiffBuilder::AddBlob(std::vector<uint8_t> bytes) {
  const uint32_t offset = blobEnd;
  blobEnd = EvenUp(offset + static_cast<uint32_t>(bytes.size()));
  blobs.push_back({offset, std::move(bytes)});
  return offset;
}

void TiffBuilder::AddBlobAt(uint32_t offset, std::vector<uint8_t> bytes) {
  forcedBlobs.push_back({offset, std::move(bytes)});
}

uint32_t TiffBuilder::DirectoryOffset(size_t index) const {
  return LayOutDirectories(*this).at(index);
}

uint32_t TiffBuilder::NextOffsetFieldOffset(size_t index) const {
  return DirectoryOffset(index) + 2 + kEntryBytes * static_cast<uint32_t>(directories.at(index).entries.size());
}

std::vector<uint8_t> TiffBuilder::Build() const {
  std::vector<uint8_t> bytes(kHeaderBytes, 0);
  Writer writer{bigEndian, bytes};
  const std::vector<uint32_t> offsets = LayOutDirectories(*this);

  const uint16_t mark = byteOrderMark.value_or(bigEndian ? 0x4D4D : 0x4949);
  bytes[0] = static_cast<uint8_t>(mark >> 8);
  bytes[1] = static_cast<uint8_t>(mark);
  writer.Put(2, version, 2);
  uint32_t first = 0;
  if (firstDirectoryOffset) {
    first = *firstDirectoryOffset;
  } else if (firstDirectory < offsets.size()) {
    first = offsets[firstDirectory];
  }
  writer.Put(4, first, 4);

  for (const Blob& blob : blobs) writer.PutBytes(blob.offset, blob.bytes);

  for (size_t index = 0; index < directories.size(); ++index) {
    const TiffDirectory& directory = directories[index];
    const uint32_t at = offsets[index];
    const auto entryCount = static_cast<uint32_t>(directory.entries.size());
    writer.Put(at, directory.entryCountField.value_or(static_cast<uint16_t>(entryCount)), 2);

    uint32_t dataCursor = at + 2 + kEntryBytes * entryCount + 4;
    for (uint32_t i = 0; i < entryCount; ++i) {
      const TiffEntry& entry = directory.entries[i];
      const uint32_t entryAt = at + 2 + kEntryBytes * i;
      writer.Put(entryAt, entry.tag, 2);
      writer.Put(entryAt + 2, entry.type, 2);
      writer.Put(entryAt + 4, entry.count, 4);
      const uint32_t fieldAt = entryAt + 8;
      if (entry.rawValueField) {
        writer.Put(fieldAt, *entry.rawValueField, 4);
        continue;
      }
      std::vector<uint8_t> data = EntryData(entry, bigEndian);
      if (DataInField(entry, data)) {
        data.resize(kValueFieldBytes, 0);
        writer.PutBytes(fieldAt, data);
        continue;
      }
      uint32_t dataAt = 0;
      if (entry.dataOffset) {
        dataAt = *entry.dataOffset;
      } else {
        dataAt = dataCursor;
        dataCursor = EvenUp(dataCursor + static_cast<uint32_t>(data.size()));
      }
      writer.Put(fieldAt, dataAt, 4);
      writer.PutBytes(dataAt, data);
    }

    uint32_t next = 0;
    if (directory.nextOffset) {
      next = *directory.nextOffset;
    } else if (directory.nextDirectory) {
      next = offsets.at(*directory.nextDirectory);
    } else if (index + 1 < directories.size()) {
      next = offsets[index + 1];
    }
    writer.Put(at + 2 + kEntryBytes * entryCount, next, 4);
  }

  for (const Blob& blob : forcedBlobs) writer.PutBytes(blob.offset, blob.bytes);
  return bytes;
}

}  // namespace mora::test
