// The TIFF structure reader: the file header, the directory chain, the directory entries and their values.
//
// Every number is read from the file's bytes in the byte order the header announces, so the reader gives the
// same record for the same image stored either way. The file is reached only by absolute seeks from the start
// (or the current position, to remember it) and exact reads.
#include "tiff/tiff_structure.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "core/checked_math.h"
#include "core/file_position.h"
#include "core/module.h"
#include "core/reason.h"
#include "core/tiff_codes.h"
#include "core/value_array.h"
#include "decode/codecs.h"
#include "decode/converted_layout.h"
#include "decode/predictor.h"
#include "output/sample_converter.h"

namespace mora {
namespace {

constexpr uint32_t kHeaderBytes = 8;
constexpr uint32_t kEntryCountBytes = 2;
constexpr uint32_t kEntryBytes = 12;
constexpr uint32_t kNextOffsetBytes = 4;
constexpr uint32_t kRationalBytes = 8;
constexpr uint16_t kTiffVersion = 42;
constexpr uint16_t kBigTiffVersion = 43;
// The header itself takes the first 8 bytes.
constexpr uint32_t kSmallestFirstDirectoryOffset = 8;
// Only skipped directories lead on to another; a real file has a handful before its image. The bound also keeps
// a chain of distinct, overlapping directories in a large file from being walked for minutes.
constexpr uint32_t kMaxDirectoriesWalked = 4096;

constexpr uint8_t kLittleEndianMark = 0x49;  // "II"
constexpr uint8_t kBigEndianMark = 0x4D;     // "MM"

// NewSubfileType bits.
constexpr uint32_t kSubfileReducedResolution = 1u << 0;
constexpr uint32_t kSubfilePage = 1u << 1;
constexpr uint32_t kSubfileMask = 1u << 2;
// SubfileType values.
constexpr uint32_t kOldSubfileReducedResolution = 2;
constexpr uint32_t kOldSubfilePage = 3;

constexpr uint32_t kSampleFormatUnsigned = 1;
constexpr uint32_t kFillOrderReversed = 2;
constexpr uint32_t kResolutionUnitCentimetre = 3;
// T4Options uses bits 0 to 2, T6Options bits 0 and 1; anything above is an option no decoder knows.
constexpr uint32_t kT4OptionsLimit = 8;
constexpr uint32_t kT6OptionsLimit = 4;
// RowsPerStrip's default, "one strip for the whole image".
constexpr uint32_t kRowsPerStripWholeImage = 0xFFFFFFFFu;

uint16_t Load16(const uint8_t* bytes, uint32_t swapBytes) {
  return swapBytes ? static_cast<uint16_t>(bytes[0] << 8 | bytes[1])
                   : static_cast<uint16_t>(bytes[1] << 8 | bytes[0]);
}

uint32_t Load32(const uint8_t* bytes, uint32_t swapBytes) {
  if (swapBytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
  }
  return uint32_t{bytes[3]} << 24 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[1]} << 8 | bytes[0];
}

bool CurrentPosition(HANDLE file, uint32_t& position) {
  const DWORD current = SetFilePointer(file, 0, nullptr, FILE_CURRENT);
  if (current == INVALID_SET_FILE_POINTER) return false;
  position = current;
  return true;
}

// A read that stops at the end of the file fails like a failed read.
bool ReadExactly(HANDLE file, void* buffer, uint32_t bytes) {
  DWORD delivered = 0;
  return ReadFile(file, buffer, bytes, &delivered, nullptr) && delivered == bytes;
}

// The file's size, for a reason's message; the largest 32-bit value when the file cannot tell. Moves the file
// position: only for a read that has already failed.
uint32_t FileSizeForReason(HANDLE file) {
  return SetFilePointer(file, 0, nullptr, FILE_END);
}

// Whether bytes of data at offset lie inside the file and can be reached by a seek, asked before memory is
// sized from a declared count. The file's size is asked for in 64 bits, so that the check holds for files of
// 2 GiB and more too; fileSize receives it (the largest 32-bit value above that), for a reason's message. Leaves
// the position at the end of the file. A size the seek cannot tell is left to the reads.
bool DataFitsInFile(HANDLE file, uint32_t offset, uint32_t bytes, uint32_t& fileSize) {
  fileSize = UINT32_MAX;
  if (offset > kLargestFileOffset) return false;
  uint64_t size = 0;
  if (!FileSizeOf(file, size)) return true;
  fileSize = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
  return offset <= size && bytes <= size - offset;
}

// Seeks to a directory and reads its entry count; 0 with a failure status when that fails or the count is 0.
uint32_t ReadEntryCountAt(HANDLE file, uint32_t offset, uint32_t swapBytes, Status& status, ImportNotes& notes) {
  uint8_t bytes[kEntryCountBytes];
  if (!SeekTo(file, offset) || !ReadExactly(file, bytes, kEntryCountBytes)) {
    const uint32_t fileSize = FileSizeForReason(file);
    status =
        fileSize != INVALID_SET_FILE_POINTER && (fileSize < kEntryCountBytes || offset > fileSize - kEntryCountBytes)
            ? Refuse(notes, ReasonDirectoryPastEnd, offset, fileSize)
            : Refuse(notes, ReasonDirectoryUnreadable, offset);
    return 0;
  }
  const uint32_t entryCount = Load16(bytes, swapBytes);
  status = entryCount == 0 ? Refuse(notes, ReasonDirectoryEmpty, offset) : StatusOk;
  return entryCount;
}

// What a file that is no TIFF file begins with: the formats a user is likely to pass by mistake.
Status RefuseOtherFormat(const uint8_t* header, ImportNotes& notes) {
  auto begins = [&](const char* signature, uint32_t length) { return std::memcmp(header, signature, length) == 0; };
  if (begins("\x89PNG", 4)) return Refuse(notes, ReasonPngFile);
  if (begins("\xFF\xD8\xFF", 3)) return Refuse(notes, ReasonJpegFile);
  if (begins("GIF8", 4)) return Refuse(notes, ReasonGifFile);
  if (begins("BM", 2)) return Refuse(notes, ReasonBmpFile);
  if (begins("%PDF", 4)) return Refuse(notes, ReasonPdfFile);
  // A placeable metafile's key, or the standard header of one in memory (type 1) or on disk (type 2).
  if (begins("\xD7\xCD\xC6\x9A", 4) || begins("\x01\x00\x09\x00", 4) || begins("\x02\x00\x09\x00", 4)) {
    return Refuse(notes, ReasonMetafileFile);
  }
  return Refuse(notes, ReasonNotTiffMark, header[0], header[1]);
}

uint32_t ReadHeaderAndFirstDirectory(HANDLE file, uint32_t& swapBytes, Status& status, uint32_t& directoryOffset,
                                     ImportNotes& notes) {
  swapBytes = 0;
  directoryOffset = 0;
  notes.directoryIndex = 0;
  uint8_t header[kHeaderBytes];
  if (!SeekTo(file, 0) || !ReadExactly(file, header, kHeaderBytes)) {
    const uint32_t fileSize = FileSizeForReason(file);
    status = fileSize == 0             ? Refuse(notes, ReasonFileEmpty)
             : fileSize < kHeaderBytes ? Refuse(notes, ReasonFileTooShort, fileSize)
                                       : Refuse(notes, ReasonHeaderUnreadable);
    return 0;
  }
  if (header[0] == kLittleEndianMark && header[1] == kLittleEndianMark) {
    swapBytes = 0;
  } else if (header[0] == kBigEndianMark && header[1] == kBigEndianMark) {
    swapBytes = 1;
  } else {
    status = RefuseOtherFormat(header, notes);
    return 0;
  }
  if (const uint32_t version = Load16(header + 2, swapBytes); version != kTiffVersion) {
    status = version == kBigTiffVersion ? Refuse(notes, ReasonBigTiff, swapBytes)
                                        : Refuse(notes, ReasonBadVersion, version);
    return 0;
  }
  directoryOffset = Load32(header + 4, swapBytes);
  if (directoryOffset < kSmallestFirstDirectoryOffset) {
    status = Refuse(notes, ReasonFirstDirectoryInHeader, directoryOffset);
    return 0;
  }
  return ReadEntryCountAt(file, directoryOffset, swapBytes, status, notes);
}

// linkOffset is where the link lies: just after the entries of the directory before.
uint32_t ReadNextDirectoryLink(HANDLE file, uint32_t swapBytes, Status& status, uint32_t& directoryOffset,
                               uint32_t linkOffset, ImportNotes& notes) {
  uint8_t bytes[kNextOffsetBytes];
  if (!ReadExactly(file, bytes, kNextOffsetBytes)) {
    status = Refuse(notes, ReasonNextLinkUnreadable, linkOffset, FileSizeForReason(file));
    return 0;
  }
  directoryOffset = Load32(bytes, swapBytes);
  if (directoryOffset == 0) {
    status = StatusOk;
    return 0;
  }
  // Unlike the first directory's, this offset has no lower bound.
  ++notes.directoryIndex;
  return ReadEntryCountAt(file, directoryOffset, swapBytes, status, notes);
}

// Where a directory's next-directory link lies, or where its entry i does; 64-bit, as a directory may sit near
// the end of the 32-bit range.
uint64_t EntryOffset(uint32_t directoryOffset, uint32_t i) {
  return uint64_t{directoryOffset} + kEntryCountBytes + uint64_t{i} * kEntryBytes;
}

uint32_t ClampTo32(uint64_t value) {
  return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

void ApplyDirectoryDefaults(ImportJob& job) {
  job.xResNum = 300;
  job.xResDen = 1;
  job.yResNum = 300;
  job.yResDen = 1;
  job.xPosNum = 0;
  job.xPosDen = 1;
  job.yPosNum = 0;
  job.yPosDen = 1;
  job.stripOffsets = nullptr;
  job.stripByteCounts = nullptr;
  job.grayResponseCurve = nullptr;
  job.colorMap = nullptr;
  job.transferFunction = nullptr;
  job.imageWidth = 0;
  job.imageLength = 0;
  job.rowBytes = 0;
  job.stripCount = 0;
  job.rowsPerStrip = 0;
  job.photometric = 0;
  job.orientation = 1;
  job.compression = 1;
  job.faxOptions = 0;
  job.predictor = 1;
  job.grayResponseUnit = 2;
  job.bitsPerPixel = 1;
  job.samplesPerPixel = 1;
  job.bitsPerSample = 1;
  job.reverseBitOrder = 0;
  job.reverseInputBits = 0;
  job.tiled = 0;
  job.tileWidth = 0;
  job.tileLength = 0;
  job.planarConfiguration = 1;
  job.extraSampleCount = 0;
  job.firstExtraSample = 0;
  job.sampleFormat = kSampleFormatUnsigned;
  job.inkSet = 1;
  job.subsampleX = 2;
  job.subsampleY = 2;
  job.lumaCoefficients[0] = 0.299F;
  job.lumaCoefficients[1] = 0.587F;
  job.lumaCoefficients[2] = 0.114F;
  job.hasReferenceBlackWhite = 0;
  job.hasWhitePoint = 0;
}

bool IsSupportedBitsPerPixel(uint32_t bits) {
  return bits == 1 || bits == 4 || bits == 8 || bits == 24;
}

Status RefuseMissingStrips(ImportJob& job);

// What every picture needs, whatever its samples: where its strips (or tiles) lie, its size, resolutions that are
// fractions, and the rows of a strip.
Status ValidateFrame(ImportJob& job) {
  if (job.stripCount == 0 || job.stripOffsets == nullptr) return RefuseMissingStrips(job);
  if (job.imageLength == 0) return Refuse(job, ReasonNoImageLength);
  if (job.imageWidth == 0) return Refuse(job, ReasonNoImageWidth);
  if (job.xResDen == 0) return Refuse(job, ReasonZeroDenominator, TagXResolution, job.xResNum);
  if (job.yResDen == 0) return Refuse(job, ReasonZeroDenominator, TagYResolution, job.yResNum);
  if (job.xPosDen == 0) return Refuse(job, ReasonZeroDenominator, TagXPosition, job.xPosNum);
  if (job.yPosDen == 0) return Refuse(job, ReasonZeroDenominator, TagYPosition, job.yPosNum);

  if (job.rowsPerStrip == 0 || job.rowsPerStrip == kRowsPerStripWholeImage || job.stripCount == 1) {
    job.rowsPerStrip = job.imageLength;
  }
  return StatusOk;
}

Status ValidateDirectory(ImportJob& job) {
  if (Status status = ValidateFrame(job); status != StatusOk) return status;

  // A product past 32 bits is no depth at all; its wrapped remainder could pass for a supported one.
  uint32_t bitsPerPixel = 0;
  if (!MultiplyChecked(job.bitsPerSample, job.samplesPerPixel, bitsPerPixel)) {
    return Refuse(job, ReasonBitsPerPixelOverflow, job.bitsPerSample, job.samplesPerPixel);
  }
  job.bitsPerPixel = bitsPerPixel;
  if (!IsSupportedBitsPerPixel(bitsPerPixel)) {
    return Refuse(job, ReasonBitsPerPixel, job.bitsPerSample, job.samplesPerPixel, bitsPerPixel);
  }

  // Every later buffer is sized from rowBytes: a row whose bit count does not fit in 32 bits is refused here.
  uint32_t rowBits = 0;
  if (!MultiplyChecked(bitsPerPixel, job.imageWidth, rowBits) || !AddChecked(rowBits, 7, rowBits)) {
    return Refuse(job, ReasonRowTooLong, job.imageWidth, bitsPerPixel);
  }
  job.rowBytes = rowBits / 8;

  job.xDpi = job.xResNum / job.xResDen;
  job.yDpi = job.yResNum / job.yResDen;
  return StatusOk;
}

DirectoryEntry DecodeEntry(const uint8_t* bytes, uint32_t swapBytes) {
  DirectoryEntry entry{};
  entry.tag = Load16(bytes, swapBytes);
  entry.type = Load16(bytes + 2, swapBytes);
  entry.count = Load32(bytes + 4, swapBytes);
  if (entry.type == TiffTypeShort && entry.count <= 2) {
    entry.value = Load16(bytes + 8, swapBytes);
    entry.secondValue = Load16(bytes + 10, swapBytes);
  } else {
    entry.value = Load32(bytes + 8, swapBytes);
  }
  return entry;
}

bool ReadElements(HANDLE file, const DirectoryEntry& entry, uint32_t dataBytes, uint32_t* array, uint32_t swapBytes) {
  if (entry.type == TiffTypeLong) {
    if (!ReadExactly(file, array, dataBytes)) return false;
    for (uint32_t i = 0; i < entry.count; ++i) {
      array[i] = Load32(reinterpret_cast<const uint8_t*>(&array[i]), swapBytes);
    }
    return true;
  }
  // SHORTs are read in one block into the front of the array and widened in place from the last one down:
  // element i's two bytes are read before its four are written, and those four hold bytes of elements i and
  // later only, which are already widened.
  if (!ReadExactly(file, array, dataBytes)) return false;
  const auto* raw = reinterpret_cast<const uint8_t*>(array);
  for (uint32_t i = entry.count; i-- > 0;) array[i] = Load16(raw + 2 * uint64_t{i}, swapBytes);
  return true;
}

// Why a value array could not be built: the reason's code and the numbers it names besides the tag.
struct ArrayFailure {
  ReasonCode code;
  uint32_t fileSize;
};

// Builds a value array for a SHORT or LONG entry; nullptr, with the failure, when it cannot be built.
uint32_t* BuildValueArray(HANDLE file, const DirectoryEntry& entry, uint32_t swapBytes, ArrayFailure& failure) {
  failure = ArrayFailure{ReasonArrayUnreadable, 0};
  if (entry.type != TiffTypeShort && entry.type != TiffTypeLong) {
    failure.code = ReasonArrayType;
    return nullptr;
  }
  if (entry.count == 0) {
    failure.code = ReasonArrayEmpty;
    return nullptr;
  }

  // One value, or two SHORTs, are held by the entry itself.
  if (entry.count == 1 || (entry.count == 2 && entry.type == TiffTypeShort)) {
    uint32_t* array = AllocateValueArray(entry.count);
    if (array == nullptr) {
      failure.code = ReasonArrayNoMemory;
      return nullptr;
    }
    array[0] = entry.value;
    if (entry.count == 2) array[1] = entry.secondValue;
    return array;
  }

  const uint32_t elementBytes = entry.type == TiffTypeShort ? 2 : 4;
  uint32_t dataBytes = 0;
  if (!MultiplyChecked(entry.count, elementBytes, dataBytes)) {
    failure.code = ReasonArrayTooLarge;
    return nullptr;
  }
  uint32_t position = 0;
  if (!CurrentPosition(file, position)) return nullptr;

  // The declared count is held against the file before a block is sized from it.
  uint32_t* array = nullptr;
  bool read = DataFitsInFile(file, entry.value, dataBytes, failure.fileSize);
  if (!read) failure.code = ReasonArrayPastEnd;
  if (read && (array = AllocateValueArray(entry.count)) == nullptr) {
    failure.code = ReasonArrayNoMemory;
    read = false;
  }
  read = read && SeekTo(file, entry.value) && ReadElements(file, entry, dataBytes, array, swapBytes);
  const bool restored = SeekTo(file, position);
  if (!read || !restored) {
    ReleaseValueArray(array);
    return nullptr;
  }
  return array;
}

Status RefuseArray(ImportJob& job, const DirectoryEntry& entry, const ArrayFailure& failure) {
  switch (failure.code) {
    case ReasonArrayType:
      return Refuse(job, ReasonArrayType, entry.tag, entry.type);
    case ReasonArrayPastEnd:
      return Refuse(job, ReasonArrayPastEnd, entry.tag, entry.count, entry.value, failure.fileSize);
    default:
      return Refuse(job, failure.code, entry.tag, entry.count, entry.value);
  }
}

// Reads the entries of the directory at offset again, one at a time, for the checks that explain a refusal or
// doubt a picture: visit(entry) for each, until it returns false. false when the directory cannot be read.
// Leaves the file just after the entries visited.
template <typename Visit>
bool VisitEntries(HANDLE file, uint32_t offset, uint32_t swapBytes, uint32_t& entryCount, Visit visit) {
  uint8_t bytes[kEntryBytes];
  entryCount = 0;
  if (!SeekTo(file, offset) || !ReadExactly(file, bytes, kEntryCountBytes)) return false;
  entryCount = Load16(bytes, swapBytes);
  for (uint32_t i = 0; i < entryCount; ++i) {
    if (!ReadExactly(file, bytes, kEntryBytes)) return false;
    if (!visit(DecodeEntry(bytes, swapBytes))) return true;
  }
  return true;
}

// A directory without strip offsets: a tiled image says so in its tile fields.
Status RefuseMissingStrips(ImportJob& job) {
  uint32_t tileWidth = 0, tileLength = 0, entryCount = 0;
  bool tiled = false;
  VisitEntries(job.file, job.notes.directoryOffset, job.notes.swapBytes, entryCount, [&](const DirectoryEntry& e) {
    if (e.tag == TagTileWidth) tileWidth = e.value;
    if (e.tag == TagTileLength) tileLength = e.value;
    tiled = tiled || e.tag == TagTileWidth || e.tag == TagTileLength || e.tag == TagTileOffsets;
    return true;
  });
  return tiled ? Refuse(job, ReasonTiled, tileWidth, tileLength) : Refuse(job, ReasonNoStripOffsets);
}

// The first value of a SHORT entry, also when it lies away from the entry.
bool FirstShort(HANDLE file, const DirectoryEntry& entry, uint32_t swapBytes, uint32_t& value) {
  if (entry.type != TiffTypeShort || entry.count == 0) return false;
  if (entry.count <= 2) {
    value = entry.value;
    return true;
  }
  uint8_t bytes[2];
  if (!SeekTo(file, entry.value) || !ReadExactly(file, bytes, sizeof bytes)) return false;
  value = Load16(bytes, swapBytes);
  return true;
}

// Builds the entry's array and puts it in place of the field's, releasing the one it replaces.
Status ReplaceArray(ImportJob& job, const DirectoryEntry& entry, uint32_t swapBytes, uint32_t*& field) {
  ArrayFailure failure{};
  uint32_t* array = BuildValueArray(job.file, entry, swapBytes, failure);
  if (array == nullptr) return RefuseArray(job, entry, failure);
  ReleaseValueArray(field);
  field = array;
  return StatusOk;
}

Status ReadRationalInto(ImportJob& job, const DirectoryEntry& entry, uint32_t swapBytes, uint32_t& numerator,
                        uint32_t& denominator) {
  uint32_t pair[2];
  if (!ReadRational(job.file, entry, pair, swapBytes)) {
    return Refuse(job, ReasonRationalUnreadable, entry.tag, entry.value, FileSizeForReason(job.file));
  }
  numerator = pair[0];
  denominator = pair[1];
  return StatusOk;
}

Status ApplyBitsPerSample(ImportJob& job, const DirectoryEntry& entry, uint32_t swapBytes) {
  if (entry.count == 1) {
    job.bitsPerSample = entry.value;  // the product with the samples is tested once the directory is read
    return StatusOk;
  }
  if (entry.count != 3) return Refuse(job, ReasonBitsPerSampleCount, entry.count);
  job.samplesPerPixel = 3;
  ArrayFailure failure{};
  uint32_t* bits = BuildValueArray(job.file, entry, swapBytes, failure);
  if (bits == nullptr) return RefuseArray(job, entry, failure);
  const uint32_t red = bits[0], green = bits[1], blue = bits[2];
  ReleaseValueArray(bits);
  if (red != 8 || green != 8 || blue != 8) return Refuse(job, ReasonBitsPerSampleNotEight, red, green, blue);
  job.bitsPerSample = 8;
  return StatusOk;
}

// The extended import's BitsPerSample: one value for every sample, or one per sample, all equal.
Status ApplyExtendedBitsPerSample(ImportJob& job, const DirectoryEntry& entry, uint32_t swapBytes) {
  if (entry.count == 1) {
    job.bitsPerSample = entry.value;
    return StatusOk;
  }
  ArrayFailure failure{};
  uint32_t* bits = BuildValueArray(job.file, entry, swapBytes, failure);
  if (bits == nullptr) return RefuseArray(job, entry, failure);
  uint32_t unequal = 0;
  for (uint32_t i = 1; i < entry.count && unequal == 0; ++i) {
    if (bits[i] != bits[0]) unequal = i;
  }
  const uint32_t first = bits[0];
  const uint32_t other = bits[unequal];
  ReleaseValueArray(bits);
  if (unequal != 0) return Refuse(job, ReasonBitsPerSampleUnequal, unequal, other, first);
  job.bitsPerSample = first;
  // As the classic import reads it: three depths without a SamplesPerPixel field are three samples.
  if (entry.count == 3) job.samplesPerPixel = 3;
  return StatusOk;
}

// A RATIONAL array of exactly count values, each as a float (a fraction with denominator 0 counts as 0, as
// libtiff reads it).
Status ReadRationalsInto(ImportJob& job, const DirectoryEntry& entry, uint32_t swapBytes, uint32_t count,
                         float* values) {
  if (entry.type != TiffTypeRational || entry.count != count) {
    return Refuse(job, ReasonRationalArray, entry.tag, entry.type, entry.count, count);
  }
  uint32_t position = 0;
  uint32_t fileSize = 0;
  uint8_t bytes[6 * kRationalBytes];
  const uint32_t dataBytes = count * kRationalBytes;  // count is at most 6
  if (!CurrentPosition(job.file, position) || !DataFitsInFile(job.file, entry.value, dataBytes, fileSize) ||
      !SeekTo(job.file, entry.value) || !ReadExactly(job.file, bytes, dataBytes) || !SeekTo(job.file, position)) {
    return Refuse(job, ReasonRationalUnreadable, entry.tag, entry.value, FileSizeForReason(job.file));
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t numerator = Load32(bytes + i * kRationalBytes, swapBytes);
    const uint32_t denominator = Load32(bytes + i * kRationalBytes + 4, swapBytes);
    values[i] = denominator == 0
                    ? 0.0F
                    : static_cast<float>(static_cast<double>(numerator) / static_cast<double>(denominator));
  }
  return StatusOk;
}

// A colour field of count RATIONAL values, refused when it cannot be read only for the photometric that uses it
// (CIELab's WhitePoint counts for ICC Lab too); present is set when it was read.
Status ReadColourField(ImportJob& job, const DirectoryEntry& entry, uint32_t swapBytes, uint32_t photometric,
                       uint32_t count, float* values, uint32_t* present) {
  float read[6] = {};
  const bool user =
      job.photometric == photometric || (photometric == PhotometricCieLab && job.photometric == PhotometricIccLab);
  ImportNotes kept = job.notes;
  const Status status = ReadRationalsInto(job, entry, swapBytes, count, read);
  if (status != StatusOk) {
    if (user) return status;
    job.notes = kept;  // the refusal is not this picture's
    return StatusOk;
  }
  for (uint32_t i = 0; i < count; ++i) values[i] = read[i];
  if (present != nullptr) *present = 1;
  return StatusOk;
}

// Whether the extended import takes an Orientation entry (its value already read as ExtendedScalar reads it): one
// value of an unsigned integer type that fits 16 bits. libtiff ignores, with a warning, one of other counts,
// of other types or out of range, and the picture is drawn as stored.
bool OrientationReadable(const DirectoryEntry& entry) {
  const bool integer = entry.type == TiffTypeByte || entry.type == TiffTypeShort || entry.type == TiffTypeLong;
  return integer && entry.count == 1 && entry.value <= 0xFFFF;
}

// The fields that the extended import reads for its converted layouts, and the ones whose classic refusals it
// does not make (it draws those layouts). applied is false for every other field, which ApplyEntry then applies.
Status ApplyExtendedEntry(ImportJob& job, const DirectoryEntry& entry, uint32_t swapBytes, bool& applied) {
  applied = true;
  const uint32_t value = entry.value;
  switch (entry.tag) {
    case TagBitsPerSample:
      return ApplyExtendedBitsPerSample(job, entry, swapBytes);
    case TagOrientation:
      // One that libtiff cannot read as one 16-bit value is ignored, as libtiff ignores it (DoubtDirectory warns).
      // The converter refuses what is not 1 to 8.
      job.orientation = OrientationReadable(entry) ? value : 1;
      return StatusOk;
    case TagSamplesPerPixel:
      job.samplesPerPixel = value;
      return StatusOk;
    case TagPlanarConfiguration:
      job.planarConfiguration = value;
      return StatusOk;
    case TagTileWidth:
      job.tiled = 1;
      job.tileWidth = value;
      return StatusOk;
    case TagTileLength:
      job.tiled = 1;
      job.tileLength = value;
      return StatusOk;
    case TagTileOffsets: {
      job.tiled = 1;
      // The tiles are read through the strip fields; strip byte counts read before them count nothing here.
      const Status status = ReplaceArray(job, entry, swapBytes, job.stripOffsets);
      if (status != StatusOk) return status;
      job.stripCount = entry.count;
      ReleaseValueArray(job.stripByteCounts);
      return StatusOk;
    }
    case TagTileByteCounts:
      job.tiled = 1;
      if (entry.count < job.stripCount) return StatusOk;  // of no use, as fewer strip byte counts are
      return ReplaceArray(job, entry, swapBytes, job.stripByteCounts);
    case TagExtraSamples: {
      job.extraSampleCount = entry.count;
      job.firstExtraSample = 0;
      if (entry.count == 0) return StatusOk;
      uint32_t first = 0;
      uint32_t position = 0;
      if (!CurrentPosition(job.file, position) || !FirstShort(job.file, entry, swapBytes, first) ||
          !SeekTo(job.file, position)) {
        return Refuse(job, ReasonExtraSamplesUnreadable, entry.count, entry.value);
      }
      job.firstExtraSample = first;
      return StatusOk;
    }
    case TagSampleFormat: {
      ArrayFailure failure{};
      uint32_t* formats = BuildValueArray(job.file, entry, swapBytes, failure);
      if (formats == nullptr) return RefuseArray(job, entry, failure);
      job.sampleFormat = kSampleFormatUnsigned;
      for (uint32_t i = 0; i < entry.count && job.sampleFormat == kSampleFormatUnsigned; ++i) {
        job.sampleFormat = formats[i];
      }
      ReleaseValueArray(formats);
      return StatusOk;
    }
    case TagInkSet:
      job.inkSet = value;
      return StatusOk;
    // The colour fields count only for the photometric that uses them (read before them in a sorted directory):
    // a malformed one beside another photometric is left alone, as it would be without the extended import.
    case TagYCbCrSubSampling:
      if (entry.type == TiffTypeShort && entry.count == 2) {
        job.subsampleX = value;
        job.subsampleY = entry.secondValue;
        return StatusOk;
      }
      return job.photometric == PhotometricYCbCr
                 ? Refuse(job, ReasonLayoutNotDrawn, TagYCbCrSubSampling, value, job.photometric, job.bitsPerSample)
                 : StatusOk;
    case TagYCbCrCoefficients:
      return ReadColourField(job, entry, swapBytes, PhotometricYCbCr, 3, job.lumaCoefficients, nullptr);
    case TagReferenceBlackWhite:
      return ReadColourField(job, entry, swapBytes, PhotometricYCbCr, 6, job.referenceBlackWhite,
                             &job.hasReferenceBlackWhite);
    case TagWhitePoint:
      return ReadColourField(job, entry, swapBytes, PhotometricCieLab, 2, job.whitePoint, &job.hasWhitePoint);
    default:
      applied = false;
      return StatusOk;
  }
}

// The extended import reads a single BYTE value from the first byte of its value field, whichever the byte
// order and whatever the other three bytes hold, as libtiff reads a BYTE where a SHORT or a LONG is defined (a
// big-endian file's 3 is not 0x03000000). The classic import reads the whole field.
DirectoryEntry ExtendedScalar(const DirectoryEntry& entry, uint32_t swapBytes) {
  DirectoryEntry read = entry;
  if (entry.type == TiffTypeByte && entry.count == 1) read.value = swapBytes ? entry.value >> 24 : entry.value & 0xFF;
  return read;
}

Status ApplyEntry(ImportJob& job, const DirectoryEntry& stored, uint32_t& skipDirectory, uint32_t swapBytes) {
  const bool extended = (job.options & ExtendedImport) != 0;
  const DirectoryEntry entry = extended ? ExtendedScalar(stored, swapBytes) : stored;
  if (extended) {
    bool applied = false;
    const Status status = ApplyExtendedEntry(job, entry, swapBytes, applied);
    if (applied) return status;
  }
  const uint32_t value = entry.value;
  switch (entry.tag) {
    case TagNewSubfileType:
      // Tested first: 3 and 6 are refused, not skipped. The extended import takes a page for what it is: the
      // page walk has already chosen this directory as the page to import.
      if ((value & kSubfilePage) && !(job.options & ExtendedImport)) return Refuse(job, ReasonPage, value);
      if (value & (kSubfileReducedResolution | kSubfileMask)) skipDirectory = 1;
      return StatusOk;
    case TagSubfileType:
      if (value == kOldSubfilePage && !(job.options & ExtendedImport)) return Refuse(job, ReasonOldPage, value);
      if (value == kOldSubfileReducedResolution) skipDirectory = 1;
      return StatusOk;
    case TagImageWidth:
      job.imageWidth = value;
      return StatusOk;
    case TagImageLength:
      job.imageLength = value;
      return StatusOk;
    case TagBitsPerSample:
      return ApplyBitsPerSample(job, entry, swapBytes);
    case TagCompression:
      job.compression = value;
      return FindCodec(job) != nullptr ? StatusOk : Refuse(job, ReasonCompression, value);
    case TagPhotometricInterpretation:
      job.photometric = value;
      if (value == PhotometricMask) skipDirectory = 1;
      return StatusOk;
    case TagFillOrder:
      job.reverseBitOrder = value == kFillOrderReversed ? 1 : 0;
      return StatusOk;
    case TagStripOffsets: {
      const Status status = ReplaceArray(job, entry, swapBytes, job.stripOffsets);
      if (status == StatusOk) job.stripCount = entry.count;
      return status;
    }
    case TagOrientation:
      job.orientation = value;
      return value == 1 ? StatusOk : Refuse(job, ReasonOrientation, value);
    case TagSamplesPerPixel:
      job.samplesPerPixel = value;
      return value == 1 || value == 3 ? StatusOk : Refuse(job, ReasonSamplesPerPixel, value);
    case TagRowsPerStrip:
      job.rowsPerStrip = value;
      return StatusOk;
    case TagStripByteCounts:
      // Fewer counts than strips (so far) are of no use: the strips are then read without them.
      if (entry.count < job.stripCount) return StatusOk;
      return ReplaceArray(job, entry, swapBytes, job.stripByteCounts);
    case TagXResolution:
      return ReadRationalInto(job, entry, swapBytes, job.xResNum, job.xResDen);
    case TagYResolution:
      return ReadRationalInto(job, entry, swapBytes, job.yResNum, job.yResDen);
    case TagPlanarConfiguration:
      return value == 1 ? StatusOk : Refuse(job, ReasonPlanarConfiguration, value);
    case TagXPosition:
      return ReadRationalInto(job, entry, swapBytes, job.xPosNum, job.xPosDen);
    case TagYPosition:
      return ReadRationalInto(job, entry, swapBytes, job.yPosNum, job.yPosDen);
    case TagGrayResponseUnit:
      job.grayResponseUnit = value;
      return StatusOk;
    case TagGrayResponseCurve:
      return ReplaceArray(job, entry, swapBytes, job.grayResponseCurve);
    case TagT4Options:
      if (value >= kT4OptionsLimit) return Refuse(job, ReasonT4Options, value);
      job.faxOptions = value;
      return StatusOk;
    case TagT6Options:
      if (value >= kT6OptionsLimit) return Refuse(job, ReasonT6Options, value);
      job.faxOptions = value;
      return StatusOk;
    case TagResolutionUnit:
      if (value == kResolutionUnitCentimetre) {
        // Pixels per centimetre become pixels per inch (x 2.54). The fields are 32-bit: the products wrap on
        // purpose, and a denominator that wraps to 0 is refused by the validation.
        job.xResNum = job.xResNum * 254u;
        job.yResNum = job.yResNum * 254u;
        job.xResDen = job.xResDen * 100u;
        job.yResDen = job.yResDen * 100u;
      }
      return StatusOk;
    case TagTransferFunction:
      return ReplaceArray(job, entry, swapBytes, job.transferFunction);
    case TagPredictor:
      job.predictor = value;
      return value == 1 || value == 2 ? StatusOk : Refuse(job, ReasonPredictor, value);
    case TagColorMap:
      return ReplaceArray(job, entry, swapBytes, job.colorMap);
    default:
      return StatusOk;  // a field the filter does not use
  }
}

// What the extended import looks at in a directory while it walks the chain for its pages.
struct DirectoryScan {
  bool isPage = true;  // neither a reduced-resolution image nor a mask
};

// Scans the entryCount entries that start at the current position; false when they cannot be read. Nothing
// else of the directory is applied, so a page that would be refused still counts as one. Leaves the position at
// the next-directory link.
bool ScanDirectory(HANDLE file, uint32_t entryCount, uint32_t swapBytes, DirectoryScan& scan) {
  scan = DirectoryScan{};
  constexpr uint32_t kEntriesPerRead = 64;
  uint8_t bytes[kEntriesPerRead * kEntryBytes];
  for (uint32_t done = 0; done < entryCount;) {
    const uint32_t entries = entryCount - done < kEntriesPerRead ? entryCount - done : kEntriesPerRead;
    if (!ReadExactly(file, bytes, entries * kEntryBytes)) return false;
    for (uint32_t i = 0; i < entries; ++i) {
      const DirectoryEntry entry = DecodeEntry(bytes + i * kEntryBytes, swapBytes);
      switch (entry.tag) {
        case TagNewSubfileType:
          if (entry.value & (kSubfileReducedResolution | kSubfileMask)) scan.isPage = false;
          break;
        case TagSubfileType:
          if (entry.value == kOldSubfileReducedResolution) scan.isPage = false;
          break;
        case TagPhotometricInterpretation:
          if (entry.value == PhotometricMask) scan.isPage = false;
          break;
        default:
          break;
      }
    }
    done += entries;
  }
  return true;
}

// Whether the classic producers draw the layout as it is: strips of one plane, no extra samples, a photometric
// of 0 to 3 with the samples it takes, a depth they draw, upright. Those pictures stay exactly as the classic
// producers draw them; every other layout goes through the sample converter.
bool DrawnByClassicProducers(const ImportJob& job) {
  uint32_t bitsPerPixel = 0;
  if (!MultiplyChecked(job.bitsPerSample, job.samplesPerPixel, bitsPerPixel)) return false;
  return !job.tiled && job.planarConfiguration == 1 && job.orientation == 1 && job.extraSampleCount == 0 &&
         job.photometric <= PhotometricPalette && (job.photometric == PhotometricRgb) == (job.samplesPerPixel == 3) &&
         IsSupportedBitsPerPixel(bitsPerPixel) && (bitsPerPixel != 24 || job.samplesPerPixel == 3);
}

// The converter's problem as the field it names, and that field's value, for the reason.
void ProblemField(const ImportJob& job, SampleLayoutProblem problem, uint32_t& tag, uint32_t& value) {
  switch (problem) {
    case SampleLayoutBitsPerSample:
      tag = TagBitsPerSample, value = job.bitsPerSample;
      return;
    case SampleLayoutSamplesPerPixel:
      tag = TagSamplesPerPixel, value = job.samplesPerPixel;
      return;
    case SampleLayoutPlanarConfiguration:
      tag = TagPlanarConfiguration, value = job.planarConfiguration;
      return;
    case SampleLayoutOrientation:
      tag = TagOrientation, value = job.orientation;
      return;
    case SampleLayoutInkSet:
      tag = TagInkSet, value = job.inkSet;
      return;
    case SampleLayoutSubsampling:
      tag = TagYCbCrSubSampling, value = job.subsampleX * 10 + job.subsampleY;
      return;
    case SampleLayoutCoefficients:
      tag = TagYCbCrCoefficients, value = 0;
      return;
    case SampleLayoutWhitePoint:
      tag = TagWhitePoint, value = 0;
      return;
    case SampleLayoutColorMap:
      tag = TagColorMap, value = 0;
      return;
    case SampleLayoutSize:
      tag = TagImageWidth, value = job.imageWidth;
      return;
    default:
      tag = TagPhotometricInterpretation, value = job.photometric;
      return;
  }
}

// A layout the classic producers do not draw: the converter is prepared, the strips or tiles are planned, and
// the job's geometry becomes the upright picture's.
Status PrepareConvertedLayout(ImportJob& job, uint32_t swapBytes) {
  if (Status status = ValidateFrame(job); status != StatusOk) return status;
  SampleFormat format{};
  SetDefaultSampleFormat(format, job.photometric);
  format.width = job.imageWidth;
  format.length = job.imageLength;
  format.bitsPerSample = job.bitsPerSample;
  format.samplesPerPixel = job.samplesPerPixel;
  format.planarConfiguration = job.planarConfiguration;
  format.extraSamples = job.extraSampleCount;
  format.firstExtraSample = job.firstExtraSample;
  format.bigEndian = swapBytes;
  format.orientation = job.orientation;
  format.inkSet = job.inkSet;
  format.subsampleX = job.subsampleX;
  format.subsampleY = job.subsampleY;
  for (uint32_t i = 0; i < 3; ++i) format.lumaCoefficients[i] = job.lumaCoefficients[i];
  if (job.hasReferenceBlackWhite) {
    for (uint32_t i = 0; i < 6; ++i) format.referenceBlackWhite[i] = job.referenceBlackWhite[i];
  }
  if (job.hasWhitePoint) {
    format.whitePoint[0] = job.whitePoint[0];
    format.whitePoint[1] = job.whitePoint[1];
  }
  format.colorMap = job.colorMap;
  format.colorMapCount = job.colorMap != nullptr ? ValueArrayCount(job.colorMap) : 0;

  job.converter = static_cast<SampleConverter*>(HeapAlloc(g_heap, 0, sizeof(SampleConverter)));
  if (job.converter == nullptr) return Refuse(job, ReasonConvertedNoMemory, sizeof(SampleConverter));
  const SampleLayoutProblem problem = PrepareSampleConverter(format, *job.converter);
  if (problem != SampleLayoutOk) {
    uint32_t tag = 0;
    uint32_t value = 0;
    ProblemField(job, problem, tag, value);
    return Refuse(job, ReasonLayoutNotDrawn, tag, value, job.photometric, job.bitsPerSample);
  }
  if (ChunksArePredicted(job)) {
    if (Status status = CheckPredictor(job); status != StatusOk) return status;
  }
  ConvertedLayout layout{};
  if (Status status = PlanConvertedLayout(job, layout); status != StatusOk) return status;

  // The samples are converted in FillOrder 1: a FillOrder-2 file's stored bytes are reversed before decoding.
  job.reverseInputBits = job.reverseBitOrder;
  job.reverseBitOrder = 0;

  const SampleConverter& c = *job.converter;
  uint32_t rowBits = 0;
  if (!MultiplyChecked(c.outputBits, c.displayWidth, rowBits) || !AddChecked(rowBits, 7, rowBits)) {
    return Refuse(job, ReasonRowTooLong, c.displayWidth, c.outputBits);
  }
  job.imageWidth = c.displayWidth;
  job.imageLength = c.displayLength;
  job.bitsPerPixel = c.outputBits;
  job.rowBytes = rowBits / 8;
  if (c.transposes) {
    // The stored picture's columns are the upright one's rows: its resolutions change places too.
    std::swap(job.xResNum, job.yResNum);
    std::swap(job.xResDen, job.yResDen);
  }
  job.xDpi = job.xResNum / job.xResDen;
  job.yDpi = job.yResNum / job.yResDen;
  return StatusOk;
}

// What the extended import decides once the directory is read: a layout the classic producers draw is validated
// as the classic import validates it; every other one is prepared for the sample converter.
Status ApplyExtendedLayout(ImportJob& job, uint32_t swapBytes) {
  if (job.sampleFormat != kSampleFormatUnsigned) return Refuse(job, ReasonExtendedSampleFormat, job.sampleFormat);
  // One sample in a plane of its own is stored as it is in one plane.
  if (job.planarConfiguration == 2 && job.samplesPerPixel == 1) job.planarConfiguration = 1;
  if (!DrawnByClassicProducers(job)) return PrepareConvertedLayout(job, swapBytes);
  if (Status status = ValidateDirectory(job); status != StatusOk) return status;
  // Programs that write FillOrder 2 compress the bit-reversed bytes: they are reversed before decoding.
  if (job.reverseBitOrder && job.compression != 1) {
    job.reverseInputBits = 1;
    job.reverseBitOrder = 0;
  }
  return StatusOk;
}

// The extended import's directory choice: the whole chain is walked and its pages counted, and the page the
// host asked for is read. A chain that breaks after that page still gives it; one that breaks before it is a
// broken file, as in the classic import.
Status ReadExtendedStructure(ImportJob& job, DirectoryChoice& choice) {
  uint32_t swapBytes = 0;
  Status status = StatusOk;
  uint32_t directoryOffset = 0;
  uint32_t entryCount = ReadHeaderAndFirstDirectory(job.file, swapBytes, status, directoryOffset, job.notes);
  if (entryCount == 0) return status;
  choice.headerRead = true;
  choice.swapBytes = swapBytes;

  uint32_t visited[kMaxDirectoriesWalked];
  uint32_t visitedCount = 0;
  uint32_t pages = 0;
  bool chosen = false;
  uint32_t chosenOffset = 0;
  uint32_t chosenEntries = 0;
  for (;;) {
    visited[visitedCount++] = directoryOffset;
    DirectoryScan scan;
    if (!ScanDirectory(job.file, entryCount, swapBytes, scan)) {
      if (!chosen) return Refuse(job, ReasonDirectoryUnreadable, directoryOffset);
      break;
    }
    if (scan.isPage) {
      if (pages == job.pageNumber) {
        chosen = true;
        choice.directoryIndex = visitedCount - 1;
        chosenOffset = directoryOffset;
        chosenEntries = entryCount;
      }
      ++pages;
    }
    entryCount = ReadNextDirectoryLink(job.file, swapBytes, status, directoryOffset, 0, job.notes);
    if (entryCount == 0) {
      if (status != StatusOk && !chosen) return status;
      break;
    }
    // The walk ends at its limit or where the chain comes back; pages past the chosen one are not counted then.
    if (visitedCount == kMaxDirectoriesWalked) {
      if (!chosen) return Refuse(job, ReasonTooManyPages, kMaxDirectoriesWalked, job.pageNumber + 1, pages);
      break;
    }
    uint32_t again = visitedCount;
    for (uint32_t i = 0; i < visitedCount && again == visitedCount; ++i) {
      if (visited[i] == directoryOffset) again = i;
    }
    if (again < visitedCount) {
      if (!chosen) return Refuse(job, ReasonDirectoryLoop, directoryOffset, again);
      break;
    }
  }
  job.pageCount = pages;
  // no page at all, or fewer pages than the one asked for
  if (!chosen) return Refuse(job, ReasonNoSuchPage, pages, job.pageNumber + 1);

  // The chosen directory is the one the later checks explain and doubt.
  job.notes.directoryIndex = choice.directoryIndex;
  job.notes.directoryOffset = chosenOffset;
  job.notes.swapBytes = swapBytes;
  ApplyDirectoryDefaults(job);
  if (!SeekTo(job.file, chosenOffset + kEntryCountBytes)) return Refuse(job, ReasonDirectoryUnreadable, chosenOffset);
  uint32_t skipDirectory = 0;
  status = ReadDirectoryEntries(job, chosenEntries, skipDirectory, swapBytes);
  if (status != StatusOk) return status;
  choice.directoryFound = true;
  choice.directoryOffset = chosenOffset;
  return ApplyExtendedLayout(job, swapBytes);
}

}  // namespace

uint32_t ReadTiffHeader(HANDLE file, uint32_t& swapBytes, Status& status) {
  uint32_t directoryOffset = 0;
  ImportNotes notes{};
  return ReadHeaderAndFirstDirectory(file, swapBytes, status, directoryOffset, notes);
}

uint32_t ReadNextDirectory(HANDLE file, uint32_t swapBytes, Status& status) {
  uint32_t directoryOffset = 0;
  ImportNotes notes{};
  return ReadNextDirectoryLink(file, swapBytes, status, directoryOffset, 0, notes);
}

Status ReadTiffStructure(ImportJob& job) {
  DirectoryChoice choice{};
  return ReadTiffStructure(job, choice);
}

Status ReadTiffStructure(ImportJob& job, DirectoryChoice& choice) {
  choice = DirectoryChoice{};
  if (job.options & ExtendedImport) return ReadExtendedStructure(job, choice);
  ImportNotes& notes = job.notes;
  uint32_t swapBytes = 0;
  Status status = StatusOk;
  uint32_t directoryOffset = 0;
  uint32_t entryCount = ReadHeaderAndFirstDirectory(job.file, swapBytes, status, directoryOffset, notes);
  if (entryCount == 0) return status;
  choice.headerRead = true;
  choice.swapBytes = swapBytes;
  notes.swapBytes = swapBytes;

  // The offsets of the directories read so far: a chain that comes back to one of them would never end.
  uint32_t visited[kMaxDirectoriesWalked];
  uint32_t visitedCount = 0;
  bool everyDirectorySkipped = false;
  for (;;) {
    notes.directoryOffset = directoryOffset;
    visited[visitedCount++] = directoryOffset;
    ApplyDirectoryDefaults(job);
    uint32_t skipDirectory = 0;
    status = ReadDirectoryEntries(job, entryCount, skipDirectory, swapBytes);
    if (status != StatusOk) return status;
    if (!skipDirectory) {
      // the image: the chain is not followed further
      choice.directoryFound = true;
      choice.directoryIndex = visitedCount - 1;
      choice.directoryOffset = directoryOffset;
      break;
    }

    ReleaseJobResources(job);
    const uint32_t linkOffset = ClampTo32(EntryOffset(directoryOffset, entryCount));
    entryCount = ReadNextDirectoryLink(job.file, swapBytes, status, directoryOffset, linkOffset, notes);
    if (entryCount == 0) {
      if (status != StatusOk) return status;
      everyDirectorySkipped = true;  // the validation finds no strips
      break;
    }
    if (visitedCount == kMaxDirectoriesWalked) return Refuse(job, ReasonTooManyDirectories, kMaxDirectoriesWalked);
    for (uint32_t i = 0; i < visitedCount; ++i) {
      if (visited[i] == directoryOffset) return Refuse(job, ReasonDirectoryLoop, directoryOffset, i);
    }
  }
  status = ValidateDirectory(job);
  if (status != StatusOk && everyDirectorySkipped) {
    notes.directoryIndex = visitedCount - 1;
    return Refuse(job, ReasonEveryDirectorySkipped, visitedCount);
  }
  return status;
}

Status ReadDirectoryEntries(ImportJob& job, uint32_t entryCount, uint32_t& skipDirectory, uint32_t swapBytes) {
  for (uint32_t i = 0; i < entryCount; ++i) {
    uint8_t bytes[kEntryBytes];
    if (!ReadExactly(job.file, bytes, kEntryBytes)) {
      return Refuse(job, ReasonEntryUnreadable, i, entryCount, ClampTo32(EntryOffset(job.notes.directoryOffset, i)),
                    FileSizeForReason(job.file));
    }
    const DirectoryEntry entry = DecodeEntry(bytes, swapBytes);
    const Status status = ApplyEntry(job, entry, skipDirectory, swapBytes);
    if (status != StatusOk) return status;
  }
  return StatusOk;
}

void DoubtDirectory(ImportJob& job) {
  const ImportNotes& notes = job.notes;
  uint32_t sampleFormat = 0;
  bool found = false;
  uint32_t entryCount = 0;
  DirectoryEntry sampleFormatEntry{};
  DirectoryEntry orientation{};
  bool orientationFound = false;
  const bool read =
      VisitEntries(job.file, notes.directoryOffset, notes.swapBytes, entryCount, [&](const DirectoryEntry& e) {
        if (e.tag == TagSampleFormat) {
          sampleFormatEntry = e;
          found = true;
        }
        if (e.tag == TagOrientation) {
          orientation = ExtendedScalar(e, notes.swapBytes);
          orientationFound = true;
        }
        return true;
      });
  if ((job.options & ExtendedImport) != 0 && orientationFound && !OrientationReadable(orientation)) {
    Doubt(job, WarningOrientationIgnored, orientation.type, orientation.count);
  }
  // The extended import has counted the pages: a file of several is told as pages, which says more than the
  // next directory's offset (reduced-resolution images and masks after a single page are still told so).
  // Otherwise the file stands just after the entries, at the link to the next directory.
  uint8_t link[kNextOffsetBytes];
  if (job.pageCount > 1) {
    Doubt(job, WarningPages, job.pageCount, job.pageNumber + 1);
  } else if (read && ReadExactly(job.file, link, kNextOffsetBytes)) {
    const uint32_t next = Load32(link, notes.swapBytes);
    if (next != 0) Doubt(job, WarningMoreDirectories, next);
  }
  if (found && FirstShort(job.file, sampleFormatEntry, notes.swapBytes, sampleFormat) && sampleFormat != 1) {
    Doubt(job, WarningSampleFormat, sampleFormat);
  }
}

bool ReadRational(HANDLE file, const DirectoryEntry& entry, uint32_t* pair, uint32_t swapBytes) {
  uint32_t position = 0;
  if (!CurrentPosition(file, position)) return false;
  uint8_t bytes[kRationalBytes];
  if (!SeekTo(file, entry.value) || !ReadExactly(file, bytes, kRationalBytes)) return false;
  pair[0] = Load32(bytes, swapBytes);
  pair[1] = Load32(bytes + 4, swapBytes);
  return SeekTo(file, position);
}

uint32_t* ReadValueArray(HANDLE file, const DirectoryEntry& entry, uint32_t swapBytes) {
  ArrayFailure failure{};
  return BuildValueArray(file, entry, swapBytes, failure);
}

}  // namespace mora
