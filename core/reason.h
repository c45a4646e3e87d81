// Reasons and warnings: which check refused a file, or what is doubtful about a picture that was drawn, with
// the numbers that explain it.
//
// A status says what kind of failure ended an import; a reason says which check it was: a code of its own from
// one table (name, the status it goes with, a message), the values its message names, and for the checks of a
// directory that directory's place in the chain. A stage records it once, where it decides the status:
//
//   if (job.orientation != 1) return Refuse(job, ReasonOrientation, job.orientation);
//
// Refuse returns the status that the table gives the reason, so the status and its explanation cannot part.
// Nothing is recorded on the paths that succeed, so a reason costs nothing there.
//
// A warning is a doubt about a picture that is imported all the same (drawn from raw samples, shown at the
// wrong height, ...): Doubt adds one to the job's notes, up to kMaxWarnings; the status stays StatusOk. The
// table holds the warnings too, with StatusOk as their status.
//
// A new check adds a row to kReasonTable (core/reason.cpp) and a row to the table in docs/usage.md; codes are
// never reused or renumbered, as hosts and scripts may keep them.
#pragma once

#include <cstdint>

#include "core/status.h"

namespace mora {

struct ImportJob;

using ReasonCode = uint32_t;

enum : ReasonCode {
  ReasonNone = 0,

  // The host's arguments and the objects an attempt obtains.
  ReasonNoDeviceContext = 1,
  ReasonFileSpecUnreadable = 2,
  ReasonPathUnreadable = 3,
  ReasonPictInfoUnwritable = 4,
  ReasonNoJobMemory = 5,
  ReasonPrefsNotLocked = 6,
  ReasonCannotOpen = 7,
  ReasonNoMetafile = 8,
  ReasonWidthDivisorZero = 9,
  ReasonHeightDivisorZero = 10,
  ReasonPictureTooLarge = 11,
  ReasonScaledPictureTooLarge = 12,
  ReasonMetafileNotClosed = 13,
  ReasonFault = 14,
  ReasonPathUnterminated = 15,
  ReasonPrefsTooSmall = 16,

  // The file header.
  ReasonFileEmpty = 20,
  ReasonFileTooShort = 21,
  ReasonHeaderUnreadable = 22,
  ReasonNotTiffMark = 23,
  ReasonPngFile = 24,
  ReasonJpegFile = 25,
  ReasonGifFile = 26,
  ReasonBmpFile = 27,
  ReasonPdfFile = 28,
  ReasonMetafileFile = 29,
  ReasonBigTiff = 30,
  ReasonBadVersion = 31,
  ReasonFirstDirectoryInHeader = 32,

  // The directory chain.
  ReasonDirectoryPastEnd = 40,
  ReasonDirectoryUnreadable = 41,
  ReasonDirectoryEmpty = 42,
  ReasonEntryUnreadable = 43,
  ReasonNextLinkUnreadable = 44,
  ReasonDirectoryLoop = 45,
  ReasonTooManyDirectories = 46,
  ReasonEveryDirectorySkipped = 47,

  // Directory entries.
  ReasonPage = 50,
  ReasonOldPage = 51,
  ReasonBitsPerSampleCount = 52,
  ReasonBitsPerSampleNotEight = 53,
  ReasonCompression = 54,
  ReasonOrientation = 55,
  ReasonSamplesPerPixel = 56,
  ReasonPlanarConfiguration = 57,
  ReasonT4Options = 58,
  ReasonT6Options = 59,
  ReasonPredictor = 60,
  ReasonRationalUnreadable = 61,
  ReasonArrayType = 62,
  ReasonArrayEmpty = 63,
  ReasonArrayPastEnd = 64,
  ReasonArrayTooLarge = 65,
  ReasonArrayNoMemory = 66,
  ReasonArrayUnreadable = 67,

  // The checks once a directory is read.
  ReasonNoStripOffsets = 70,
  ReasonTiled = 71,
  ReasonNoImageLength = 72,
  ReasonNoImageWidth = 73,
  ReasonZeroDenominator = 74,
  ReasonBitsPerPixel = 75,
  ReasonBitsPerPixelOverflow = 76,
  ReasonRowTooLong = 77,

  // The bitmap header, the palette and the band output.
  ReasonNoBitmapInfo = 80,
  ReasonNoPaletteBlock = 81,
  ReasonGreyScaleZero = 82,
  ReasonBandEdgeDivisorZero = 83,
  ReasonNoBandDevice = 84,
  ReasonReductionTooLarge = 85,
  ReasonNoReductionMemory = 86,

  // The strips and their codecs.
  ReasonBandCapDivisorZero = 90,
  ReasonNoBandMemory = 91,
  ReasonNoWorkBlock = 92,
  ReasonTooFewStrips = 93,
  ReasonStripBeyondReach = 94,
  ReasonStripSeekFailed = 95,
  ReasonStripReadFailed = 96,
  ReasonStripPastEnd = 97,
  ReasonFaxNotBilevel = 98,
  ReasonRowEndsEarly = 99,
  ReasonRowLongerThanWindow = 100,
  ReasonPackBitsRunPastRow = 101,
  ReasonFaxInvalidCode = 102,
  ReasonFaxRunPastRow = 103,
  ReasonPredictorDepth = 104,
  ReasonStripTooLarge = 105,
  ReasonNoStripMemory = 106,
  ReasonLzwEmptyStrip = 107,
  ReasonLzwNoClearCode = 108,
  ReasonLzwStringAfterClear = 109,
  ReasonLzwCodeNotInTable = 110,
  ReasonLzwTableFull = 111,
  ReasonRowSizeMismatch = 112,
  ReasonPredictorSampleDepth = 113,
  ReasonFaxUncompressedOption = 114,
  ReasonFaxFillOrder = 115,
  ReasonFaxTooWide = 116,
  ReasonFaxBadCode = 117,
  ReasonFaxUncompressedRow = 118,
  ReasonFaxDataEnd = 119,
  ReasonFaxRowLongerThanWindow = 120,
  ReasonExtendedSampleFormat = 121,
  ReasonExtendedExtraSamples = 122,
  ReasonExtendedPhotometric = 123,
  ReasonExtendedSamples = 124,
  ReasonNoSuchPage = 125,
  ReasonTooManyPages = 126,
  ReasonDeflateStripData = 140,
  ReasonDeflateTileData = 141,
  ReasonDeflateNoMemory = 142,
  // The extended import's converted layouts (strips in planes, tiles, the converter's samples).
  ReasonBitsPerSampleUnequal = 150,
  ReasonRationalArray = 151,
  ReasonLayoutNotDrawn = 152,
  ReasonTileSize = 153,
  ReasonTooFewChunks = 154,
  ReasonChunkTooLarge = 155,
  ReasonConvertedNoMemory = 156,
  ReasonExtraSamplesUnreadable = 157,

  // Warnings: the picture is drawn, but not as the file means it.
  WarningRawYCbCr = 200,
  WarningRawCieLab = 201,
  WarningEmptyPicture = 202,
  WarningResolutionNotSquare = 203,
  WarningSampleFormat = 204,
  WarningMoreDirectories = 205,
  WarningPages = 206,
  WarningPictureReduced = 210,
  WarningChunkShort = 211,
  WarningOrientationIgnored = 212,
};

// How many numbers a reason carries, besides the directory.
constexpr uint32_t kReasonValues = 4;
// The warnings one import keeps; further ones are counted but not kept.
constexpr uint32_t kMaxWarnings = 6;

struct Reason {
  ReasonCode code;                 // ReasonNone while nothing failed
  uint32_t directory;              // the directory's place in the chain, for the checks of a directory
  uint32_t values[kReasonValues];  // in the order the message names them
  uint32_t tiles;                  // the picture is stored in tiles: a message's "{s}" reads "tile", not "strip"
};

// What one import attempt records besides its status. Lives in the job record, zero-filled with it.
struct ImportNotes {
  Reason reason;
  uint32_t warningCount;  // may exceed kMaxWarnings: only the first ones are kept
  Reason warnings[kMaxWarnings];
  // The directory being read (its place and offset) and the file's byte order, for the checks that explain a
  // refusal or doubt a picture from the directory's other entries.
  uint32_t directoryIndex;
  uint32_t directoryOffset;
  uint32_t swapBytes;
};

struct ReasonInfo {
  ReasonCode code;
  Status status;     // the status that goes with it; StatusOk for a warning
  const char* name;  // "ReasonTiled"
  // The message. "{0}" to "{3}" stand for the values, "{d}" for the directory; "{0:compression}" for a
  // value's compression name, and likewise ":tag", ":photometric", ":sampleformat", ":error" (a system error
  // code), ":hex" (a byte as 0x..), ":order" (0 for "II", 1 for "MM") and ":inflate" (an InflateFault).
  const char* message;
};

// Why the decoding of a Deflate strip or tile stopped: the value a reason's ":inflate" field names. zlib's own
// messages come first, in the words zlib gives them (InflateFaultOf finds them); the kinds after them are the
// decoder's own.
enum InflateFault : uint32_t {
  InflateInvalidData = 0,  // zlib said nothing, or something this table does not know
  InflateHeaderCheck,
  InflateUnknownMethod,
  InflateWindowSize,
  InflateBlockType,
  InflateStoredLengths,
  InflateTooManySymbols,
  InflateCodeLengthsSet,
  InflateBitLengthRepeat,
  InflateMissingEndOfBlock,
  InflateLiteralLengthsSet,
  InflateDistancesSet,
  InflateLiteralLengthCode,
  InflateDistanceCode,
  InflateDistanceTooFar,
  InflateDataCheck,
  InflateNoData,           // the strip or tile has no stored bytes
  InflateNeedsDictionary,  // the stream asks for a preset dictionary, which a TIFF file cannot give
  InflateStreamEndsEarly,  // the stream ends, checked, before the rows are complete
  InflateDataEndInStream,  // the stored bytes end inside the stream
  InflateFaultCount
};

// The kind for zlib's message (a stream's msg), InflateInvalidData for one not in the table or none.
InflateFault InflateFaultOf(const char* zlibMessage);
// The words for a kind; nullptr for a number that is none.
const char* InflateFaultText(uint32_t fault);

// Every reason and warning, in code order.
extern const ReasonInfo kReasonTable[];
extern const unsigned kReasonCount;

// The row for code, or nullptr for a code not in the table.
const ReasonInfo* FindReason(ReasonCode code);

// The reason's message with its values, NUL-terminated within bytes (cut short when it does not fit).
// Returns the length of the whole message. A code outside the table gives "reason N".
uint32_t FormatReason(const Reason& reason, char* text, uint32_t bytes);

// The most a formatted message takes, with its NUL.
constexpr uint32_t kReasonTextBytes = 256;

// Records why the attempt fails (replacing any reason recorded before) and returns the reason's status. The
// directory is the one being read (notes.directoryIndex).
Status Refuse(ImportJob& job, ReasonCode code, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0);
Status Refuse(ImportNotes& notes, ReasonCode code, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0);
// The same for a reason that names a directory other than the one being read.
Status RefuseInDirectory(ImportJob& job, ReasonCode code, uint32_t directory, uint32_t a = 0, uint32_t b = 0,
                         uint32_t c = 0, uint32_t d = 0);
// A strip whose file position cannot be set: ReasonStripBeyondReach for an offset that no position reaches,
// else ReasonStripSeekFailed.
Status RefuseStripSeek(ImportJob& job, uint32_t strip, uint64_t offset);
// Adds a warning about the picture being drawn.
void Doubt(ImportJob& job, ReasonCode code, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0);

// Names used in messages, also for the tools: a tag the filter reads or reports, a
// SampleFormat, a system error code. nullptr for a number without a name.
const char* ReasonTagName(uint32_t tag);
const char* ReasonSampleFormatName(uint32_t sampleFormat);
const char* SystemErrorText(uint32_t error);

}  // namespace mora
