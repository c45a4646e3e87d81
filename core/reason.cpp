#include "core/reason.h"

#include <cstdio>
#include <cstring>

#include "core/file_position.h"
#include "core/import_job.h"
#include "core/tiff_codes.h"

namespace mora {

const ReasonInfo kReasonTable[] = {
    {ReasonNone, StatusOk, "ReasonNone", "no reason recorded"},

    {ReasonNoDeviceContext, StatusBadArguments, "ReasonNoDeviceContext", "the host gave no reference device context"},
    {ReasonFileSpecUnreadable, StatusBadArguments, "ReasonFileSpecUnreadable",
     "the host's file record ({0} bytes) cannot be read"},
    {ReasonPathUnreadable, StatusBadArguments, "ReasonPathUnreadable",
     "the path in the host's file record cannot be read as a string of at most {0} characters"},
    {ReasonPictInfoUnwritable, StatusBadArguments, "ReasonPictInfoUnwritable",
     "the host's picture record ({0} bytes) cannot be written"},
    {ReasonNoJobMemory, StatusNoMemory, "ReasonNoJobMemory",
     "the module heap cannot give the {0} bytes of an import record"},
    {ReasonPrefsNotLocked, StatusNoWorkMemory, "ReasonPrefsNotLocked", "the preference block cannot be locked"},
    {ReasonCannotOpen, StatusBadArguments, "ReasonCannotOpen", "cannot be opened: {0:error}"},
    {ReasonNoMetafile, StatusNoMemory, "ReasonNoMetafile", "the metafile device context cannot be created"},
    {ReasonWidthDivisorZero, StatusFault, "ReasonWidthDivisorZero",
     "the device-scaled width divides by zoom denominator {0} x {1} dots per inch, which is 0 modulo 2^32"},
    {ReasonHeightDivisorZero, StatusFault, "ReasonHeightDivisorZero",
     "the device-scaled height divides by zoom denominator {0} x {1} dots per inch, which is 0 modulo 2^32"},
    {ReasonPictureTooLarge, StatusUnsupportedFormat, "ReasonPictureTooLarge",
     "the picture is {0} x {1} units; a metafile holds at most 32767"},
    {ReasonScaledPictureTooLarge, StatusUnsupportedFormat, "ReasonScaledPictureTooLarge",
     "the device-scaled picture is {0} x {1} units (the image is {2} x {3} pixels); a metafile holds at most 32767"},
    {ReasonMetafileNotClosed, StatusMetafileFailed, "ReasonMetafileNotClosed",
     "closing the metafile gave no metafile"},
    {ReasonFault, StatusFault, "ReasonFault", "a processor fault was caught during the import"},
    {ReasonPathUnterminated, StatusBadArguments, "ReasonPathUnterminated",
     "the path in the host's file record has no terminator within its {0} bytes"},
    {ReasonPrefsTooSmall, StatusNoWorkMemory, "ReasonPrefsTooSmall",
     "the preference block holds {0} bytes, fewer than its {1}"},

    {ReasonFileEmpty, StatusBadFile, "ReasonFileEmpty", "the file is empty"},
    {ReasonFileTooShort, StatusBadFile, "ReasonFileTooShort",
     "the file holds {0} bytes, fewer than the 8 of a TIFF header"},
    {ReasonHeaderUnreadable, StatusBadFile, "ReasonHeaderUnreadable", "the file's first 8 bytes cannot be read"},
    {ReasonNotTiffMark, StatusNotTiff, "ReasonNotTiffMark",
     "the file begins with the bytes {0:hex} {1:hex}, not with \"II\" or \"MM\""},
    {ReasonPngFile, StatusNotTiff, "ReasonPngFile", "it is a PNG picture, not a TIFF file"},
    {ReasonJpegFile, StatusNotTiff, "ReasonJpegFile", "it is a JPEG picture, not a TIFF file"},
    {ReasonGifFile, StatusNotTiff, "ReasonGifFile", "it is a GIF picture, not a TIFF file"},
    {ReasonBmpFile, StatusNotTiff, "ReasonBmpFile", "it is a BMP (device-independent bitmap) file, not a TIFF file"},
    {ReasonPdfFile, StatusNotTiff, "ReasonPdfFile", "it is a PDF document, not a TIFF file"},
    {ReasonMetafileFile, StatusNotTiff, "ReasonMetafileFile", "it is a Windows metafile, not a TIFF file"},
    {ReasonBigTiff, StatusBadVersion, "ReasonBigTiff",
     "it is a BigTIFF file (version 43, byte order {0:order}), whose 64-bit offsets are not read"},
    {ReasonBadVersion, StatusBadVersion, "ReasonBadVersion", "the version word is {0}, not 42"},
    {ReasonFirstDirectoryInHeader, StatusBadFile, "ReasonFirstDirectoryInHeader",
     "the first directory's offset is {0}, inside the 8-byte header"},

    {ReasonDirectoryPastEnd, StatusBadFile, "ReasonDirectoryPastEnd",
     "directory {d} at offset {0} lies past the end of the file ({1} bytes)"},
    {ReasonDirectoryUnreadable, StatusBadFile, "ReasonDirectoryUnreadable",
     "directory {d}: its entry count at offset {0} cannot be read"},
    {ReasonDirectoryEmpty, StatusBadFile, "ReasonDirectoryEmpty", "directory {d} at offset {0} has no entries"},
    {ReasonEntryUnreadable, StatusBadFile, "ReasonEntryUnreadable",
     "directory {d}: entry {0} of {1}, at offset {2}, cannot be read in full (the file holds {3} bytes)"},
    {ReasonNextLinkUnreadable, StatusBadFile, "ReasonNextLinkUnreadable",
     "directory {d}: the offset of the next directory, at {0}, cannot be read (the file holds {1} bytes)"},
    {ReasonDirectoryLoop, StatusBadFile, "ReasonDirectoryLoop",
     "directory {d} at offset {0} is directory {1} again: the chain of directories loops"},
    {ReasonTooManyDirectories, StatusBadFile, "ReasonTooManyDirectories",
     "more than {0} directories are skipped before an image"},
    {ReasonEveryDirectorySkipped, StatusBadFile, "ReasonEveryDirectorySkipped",
     "every directory ({0} of them) is a reduced-resolution image or a transparency mask: there is no image"},

    {ReasonPage, StatusBadFile, "ReasonPage",
     "directory {d} is marked as one page of a multi-page document (NewSubfileType {0})"},
    {ReasonOldPage, StatusBadFile, "ReasonOldPage",
     "directory {d} is marked as one page of a multi-page document (SubfileType {0})"},
    {ReasonBitsPerSampleCount, StatusBadFile, "ReasonBitsPerSampleCount",
     "directory {d}: BitsPerSample has {0} values; only 1 (one sample) or 3 (red, green, blue) are read"},
    {ReasonBitsPerSampleNotEight, StatusUnsupportedFormat, "ReasonBitsPerSampleNotEight",
     "directory {d}: BitsPerSample is {0}, {1}, {2}; three samples must have 8 bits each"},
    {ReasonCompression, StatusUnsupportedCompression, "ReasonCompression", "compression {0} ({0:compression})"},
    {ReasonOrientation, StatusBadFile, "ReasonOrientation",
     "directory {d}: Orientation {0}; only 1 (rows top to bottom, each left to right) is drawn"},
    {ReasonSamplesPerPixel, StatusUnsupportedFormat, "ReasonSamplesPerPixel",
     "directory {d}: SamplesPerPixel {0}; only 1 or 3 are imported"},
    {ReasonPlanarConfiguration, StatusBadFile, "ReasonPlanarConfiguration",
     "directory {d}: PlanarConfiguration {0}: the samples are stored in separate planes"},
    {ReasonT4Options, StatusBadFile, "ReasonT4Options",
     "directory {d}: T4Options {0} sets bits that no fax decoder knows (only bits 0 to 2 are defined)"},
    {ReasonT6Options, StatusBadFile, "ReasonT6Options",
     "directory {d}: T6Options {0} sets bits that no fax decoder knows (only bits 0 and 1 are defined)"},
    {ReasonPredictor, StatusUnsupportedCompression, "ReasonPredictor",
     "directory {d}: Predictor {0}; only 1 (none) and 2 (horizontal differencing) are decoded"},
    {ReasonRationalUnreadable, StatusBadFile, "ReasonRationalUnreadable",
     "directory {d}: the value of {0:tag} (tag {0}) at offset {1} cannot be read (the file holds {2} bytes)"},
    {ReasonArrayType, StatusBadFile, "ReasonArrayType",
     "directory {d}: {0:tag} (tag {0}) has type {1}; only arrays of SHORT (3) or LONG (4) values are read"},
    {ReasonArrayEmpty, StatusBadFile, "ReasonArrayEmpty", "directory {d}: {0:tag} (tag {0}) has no values"},
    {ReasonArrayPastEnd, StatusBadFile, "ReasonArrayPastEnd",
     "directory {d}: the {1} values of {0:tag} (tag {0}) at offset {2} reach past the end of the file ({3} bytes)"},
    {ReasonArrayTooLarge, StatusBadFile, "ReasonArrayTooLarge",
     "directory {d}: {0:tag} (tag {0}) declares {1} values, more than a 32-bit size can hold"},
    {ReasonArrayNoMemory, StatusBadFile, "ReasonArrayNoMemory",
     "directory {d}: the module heap cannot give the {1} values of {0:tag} (tag {0})"},
    {ReasonArrayUnreadable, StatusBadFile, "ReasonArrayUnreadable",
     "directory {d}: the {1} values of {0:tag} (tag {0}) at offset {2} cannot be read"},

    {ReasonNoStripOffsets, StatusBadFile, "ReasonNoStripOffsets",
     "directory {d} has no StripOffsets (tag 273): it does not say where its strips lie"},
    {ReasonTiled, StatusBadFile, "ReasonTiled",
     "the image is stored in tiles (TileWidth {0}, TileLength {1}), not strips"},
    {ReasonNoImageLength, StatusBadFile, "ReasonNoImageLength", "directory {d}: ImageLength is 0 or missing"},
    {ReasonNoImageWidth, StatusBadFile, "ReasonNoImageWidth", "directory {d}: ImageWidth is 0 or missing"},
    {ReasonZeroDenominator, StatusBadFile, "ReasonZeroDenominator",
     "directory {d}: {0:tag} (tag {0}) is {1}/0, a fraction with a denominator of 0"},
    {ReasonBitsPerPixel, StatusUnsupportedFormat, "ReasonBitsPerPixel",
     "BitsPerSample {0} x SamplesPerPixel {1} make {2} bits per pixel; only 1, 4, 8 and 24 are imported"},
    {ReasonBitsPerPixelOverflow, StatusUnsupportedFormat, "ReasonBitsPerPixelOverflow",
     "BitsPerSample {0} x SamplesPerPixel {1} make more than 2^32 bits per pixel"},
    {ReasonRowTooLong, StatusUnsupportedFormat, "ReasonRowTooLong",
     "a row of {0} pixels at {1} bits per pixel takes more than 2^32 bits"},

    {ReasonNoBitmapInfo, StatusNoMemory, "ReasonNoBitmapInfo",
     "the module heap cannot give the {0} bytes of the bitmap header and colour table"},
    {ReasonNoPaletteBlock, StatusNoMemory, "ReasonNoPaletteBlock",
     "the module heap cannot give the {0} bytes of the palette"},
    {ReasonGreyScaleZero, StatusFault, "ReasonGreyScaleZero",
     "GrayResponseUnit {0} makes the grey scale's full value 0 modulo 2^32, a divisor of 0"},
    {ReasonBandEdgeDivisorZero, StatusFault, "ReasonBandEdgeDivisorZero",
     "a band's device-scaled edge divides by zoom denominator {0} x {1} dots per inch, which is 0 modulo 2^32"},
    {ReasonNoBandDevice, StatusNoMemory, "ReasonNoBandDevice",
     "the memory device context or the {0} x {1} device bitmap of the band at row {2} cannot be obtained"},
    {ReasonReductionTooLarge, StatusUnsupportedFormat, "ReasonReductionTooLarge",
     "the picture is {0} x {1} units: reduced to fit a metafile, each pixel would average {2} x {3} pixels, more "
     "than 32-bit sums hold"},
    {ReasonNoReductionMemory, StatusNoMemory, "ReasonNoReductionMemory",
     "the module heap cannot give the {0} bytes that reduce the picture to fit a metafile"},

    {ReasonBandCapDivisorZero, StatusFault, "ReasonBandCapDivisorZero",
     "the device-scaled band height divides by zoom numerator {0} x {1} dots per inch, which is 0 modulo 2^32"},
    {ReasonNoBandMemory, StatusNoMemory, "ReasonNoBandMemory",
     "the module heap cannot give the {0} bytes of a band of {1} rows"},
    {ReasonNoWorkBlock, StatusNoWorkMemory, "ReasonNoWorkBlock",
     "the module heap cannot give the row decoder's work block ({0} bytes for bands of {1} rows)"},
    {ReasonTooFewStrips, StatusBadFile, "ReasonTooFewStrips",
     "image row {0} would lie in strip {1}, but the file has only {2} strips"},
    {ReasonStripBeyondReach, StatusBadFile, "ReasonStripBeyondReach",
     "{s} {0} (offset {1}) lies at or beyond 2^31 bytes, where no file position can be set"},
    {ReasonStripSeekFailed, StatusBadFile, "ReasonStripSeekFailed", "{s} {0}: the file position {1} cannot be set"},
    {ReasonStripReadFailed, StatusBadFile, "ReasonStripReadFailed", "{s} {0}: reading at offset {1} fails"},
    {ReasonStripPastEnd, StatusBadFile, "ReasonStripPastEnd",
     "{s} {0} (offset {1}, {2} bytes) ends past the end of the file ({3} bytes)"},
    {ReasonFaxNotBilevel, StatusBadFile, "ReasonFaxNotBilevel",
     "compression {0} ({0:compression}) codes 1 bit per pixel, but the image has {1}"},
    {ReasonRowEndsEarly, StatusBadFile, "ReasonRowEndsEarly",
     "{0:compression} {s} {1}, row {2} (at offset {3}): the file ends inside the row"},
    {ReasonRowLongerThanWindow, StatusBadFile, "ReasonRowLongerThanWindow",
     "{0:compression} {s} {1}, row {2} (at offset {3}) takes more than the 50000 bytes of the read window"},
    {ReasonPackBitsRunPastRow, StatusBadFile, "ReasonPackBitsRunPastRow",
     "{0:compression} {s} {1}, row {2} (at offset {3}): a run reaches past the row's end"},
    {ReasonFaxInvalidCode, StatusBadFile, "ReasonFaxInvalidCode",
     "{0:compression} {s} {1}, row {2} (at offset {3}): a code that is no run length"},
    {ReasonFaxRunPastRow, StatusBadFile, "ReasonFaxRunPastRow",
     "{0:compression} {s} {1}, row {2} (at offset {3}): the runs reach past the row's end"},
    {ReasonPredictorDepth, StatusUnsupportedCompression, "ReasonPredictorDepth",
     "Predictor 2 on one sample of {0} bits: only 8-bit samples and 24-bit pixels are differenced"},
    {ReasonStripTooLarge, StatusNoMemory, "ReasonStripTooLarge",
     "a strip of {0} rows of {1} bytes is larger than the decoder's blocks can be"},
    {ReasonNoStripMemory, StatusNoMemory, "ReasonNoStripMemory",
     "the module heap cannot give the {0} bytes that {s} {1} needs"},
    {ReasonLzwEmptyStrip, StatusBadFile, "ReasonLzwEmptyStrip", "LZW {s} {0} holds no data"},
    {ReasonLzwNoClearCode, StatusBadFile, "ReasonLzwNoClearCode",
     "LZW {s} {0}: the first code is {1}, not ClearCode (256)"},
    {ReasonLzwStringAfterClear, StatusBadFile, "ReasonLzwStringAfterClear",
     "LZW {s} {0}, code {1} at bit {2}: a string code right after ClearCode"},
    {ReasonLzwCodeNotInTable, StatusBadFile, "ReasonLzwCodeNotInTable",
     "LZW {s} {0}, code {1} at bit {2}: a code that is not yet in the table"},
    {ReasonLzwTableFull, StatusBadFile, "ReasonLzwTableFull",
     "LZW {s} {0}, code {1} at bit {2}: the table is full, so only ClearCode or EndOfInformation may follow"},
    {ReasonRowSizeMismatch, StatusBadFile, "ReasonRowSizeMismatch",
     "a row of {0} pixels at {1} bits per pixel does not fit its {2}-byte band row"},
    {ReasonPredictorSampleDepth, StatusUnsupportedCompression, "ReasonPredictorSampleDepth",
     "Predictor 2 on samples of {0} bits: only 8- and 16-bit samples are differenced"},
    {ReasonFaxUncompressedOption, StatusUnsupportedCompression, "ReasonFaxUncompressedOption",
     "compression {0} ({0:compression}) with fax options {1}: their uncompressed mode is not decoded"},
    {ReasonFaxFillOrder, StatusUnsupportedCompression, "ReasonFaxFillOrder",
     "compression {0} ({0:compression}) with FillOrder 2: codes stored with their bits reversed are not read"},
    {ReasonFaxTooWide, StatusBadFile, "ReasonFaxTooWide",
     "a fax row of {0} pixels: the decoder takes rows of 1 to {1} pixels"},
    {ReasonFaxBadCode, StatusBadFile, "ReasonFaxBadCode",
     "{0:compression} {s} {1}, row {2}, bit {3}: no valid code, an end of line inside the row, or a run past "
     "its end"},
    {ReasonFaxUncompressedRow, StatusBadFile, "ReasonFaxUncompressedRow",
     "{0:compression} {s} {1}, row {2}, bit {3}: the code that enters uncompressed mode, which is not decoded"},
    {ReasonFaxDataEnd, StatusBadFile, "ReasonFaxDataEnd",
     "{0:compression} {s} {1}, row {2}, bit {3}: the {s}'s data end inside the row"},
    {ReasonFaxRowLongerThanWindow, StatusBadFile, "ReasonFaxRowLongerThanWindow",
     "{0:compression} {s} {1}, row {2}, bit {3}: the row's codes are longer than the read window"},
    {ReasonExtendedSampleFormat, StatusUnsupportedFormat, "ReasonExtendedSampleFormat",
     "directory {d}: SampleFormat {0} ({0:sampleformat}): only samples that are unsigned integers are drawn"},
    {ReasonExtendedExtraSamples, StatusUnsupportedFormat, "ReasonExtendedExtraSamples",
     "directory {d}: ExtraSamples beside the colour samples ({0} samples per pixel), which the extended import "
     "does not draw"},
    {ReasonExtendedPhotometric, StatusUnsupportedFormat, "ReasonExtendedPhotometric",
     "directory {d}: photometric {0} ({0:photometric}), which the extended import does not draw"},
    {ReasonExtendedSamples, StatusUnsupportedFormat, "ReasonExtendedSamples",
     "directory {d}: photometric {0} ({0:photometric}) with {1} samples per pixel: RGB takes three, the others one"},
    {ReasonNoSuchPage, StatusBadFile, "ReasonNoSuchPage", "the file has {0} pages; page {1} was asked for"},
    {ReasonTooManyPages, StatusBadFile, "ReasonTooManyPages",
     "page {1} was asked for, and the file's first {0} directories hold {2} pages: the import reads no further"},
    {ReasonDeflateStripData, StatusBadFile, "ReasonDeflateStripData",
     "Deflate strip {0}: decoding stops at stored byte {1}, decoded byte {2}: {3:inflate}"},
    {ReasonDeflateTileData, StatusBadFile, "ReasonDeflateTileData",
     "Deflate tile {0}: decoding stops at stored byte {1}, decoded byte {2}: {3:inflate}"},
    {ReasonDeflateNoMemory, StatusNoWorkMemory, "ReasonDeflateNoMemory",
     "the module heap cannot give zlib's working memory (its state, and its 32 KB window for a strip decoded in "
     "pieces)"},
    {ReasonBitsPerSampleUnequal, StatusUnsupportedFormat, "ReasonBitsPerSampleUnequal",
     "directory {d}: BitsPerSample gives sample {0} {1} bits and sample 0 {2}: only samples of one depth are drawn"},
    {ReasonRationalArray, StatusBadFile, "ReasonRationalArray",
     "directory {d}: {0:tag} (tag {0}) has type {1} and {2} values; it takes {3} RATIONAL (5) values"},
    {ReasonLayoutNotDrawn, StatusUnsupportedFormat, "ReasonLayoutNotDrawn",
     "directory {d}: {0:tag} {1} with photometric {2} ({2:photometric}) at {3} bits per sample is a layout the "
     "extended import does not draw"},
    {ReasonTileSize, StatusBadFile, "ReasonTileSize",
     "directory {d}: tiles of {0} x {1} pixels at {2} bits per pixel of a plane: a tile's rows must hold whole "
     "bytes (and whole YCbCr blocks), and neither size may be 0"},
    {ReasonTooFewChunks, StatusBadFile, "ReasonTooFewChunks",
     "directory {d}: {0} strip or tile offsets, but the picture's {1} planes take {2} of them"},
    {ReasonChunkTooLarge, StatusUnsupportedFormat, "ReasonChunkTooLarge",
     "directory {d}: a strip or tile of {0} x {1} pixels at {2} bits per pixel takes more than 2^32 bytes"},
    {ReasonConvertedNoMemory, StatusNoMemory, "ReasonConvertedNoMemory",
     "the module heap cannot give the {0} bytes that converting the picture's samples takes"},
    {ReasonExtraSamplesUnreadable, StatusBadFile, "ReasonExtraSamplesUnreadable",
     "directory {d}: the {0} values of ExtraSamples at offset {1} cannot be read"},

    {WarningRawYCbCr, StatusOk, "WarningRawYCbCr",
     "photometric 6 (YCbCr): the samples are drawn as they are, as red, green and blue, so the colours are wrong"},
    {WarningRawCieLab, StatusOk, "WarningRawCieLab",
     "photometric 8 (CIELab): the samples are drawn as they are, as red, green and blue, so the colours are wrong"},
    {WarningEmptyPicture, StatusOk, "WarningEmptyPicture",
     "the device-scaled picture is {0} x {1} units: it shows nothing (the image is {2} x {3} pixels)"},
    {WarningResolutionNotSquare, StatusOk, "WarningResolutionNotSquare",
     "the resolution is {0} x {1} dots per inch, but the picture is drawn at {0} both ways: it shows at {2}% of "
     "its height"},
    {WarningSampleFormat, StatusOk, "WarningSampleFormat",
     "SampleFormat {0} ({0:sampleformat}): the samples are drawn as if they were unsigned integers"},
    {WarningMoreDirectories, StatusOk, "WarningMoreDirectories",
     "the file has more directories after the imported one (the next at offset {0}); only directory {d} is drawn"},
    {WarningPages, StatusOk, "WarningPages", "the file has {0} pages; page {1} is drawn"},
    {WarningPictureReduced, StatusOk, "WarningPictureReduced",
     "the picture is {0} x {1} units, more than a metafile's 32767: it is drawn reduced to {2} x {3}, at the same "
     "size"},
    {WarningChunkShort, StatusOk, "WarningChunkShort",
     "{s} {0} gives {1} of its {2} bytes: the rest of it is drawn as zero samples"},
    {WarningOrientationIgnored, StatusOk, "WarningOrientationIgnored",
     "Orientation is not one BYTE, SHORT or LONG value of 16 bits (it has type {0} and {1} values): it is "
     "ignored, and the picture is drawn as stored (orientation 1)"},
};

const unsigned kReasonCount = sizeof(kReasonTable) / sizeof(kReasonTable[0]);

const ReasonInfo* FindReason(ReasonCode code) {
  for (unsigned i = 0; i < kReasonCount; ++i) {
    if (kReasonTable[i].code == code) return &kReasonTable[i];
  }
  return nullptr;
}

namespace {

struct NamedNumber {
  uint32_t number;
  const char* name;
};

template <unsigned N>
const char* NameOf(const NamedNumber (&names)[N], uint32_t number) {
  for (const NamedNumber& entry : names) {
    if (entry.number == number) return entry.name;
  }
  return nullptr;
}

// The tags that messages name: the ones the filter reads, and those that explain a refusal.
constexpr NamedNumber kTagNames[] = {
    {TagNewSubfileType, "NewSubfileType"},
    {TagSubfileType, "SubfileType"},
    {TagImageWidth, "ImageWidth"},
    {TagImageLength, "ImageLength"},
    {TagBitsPerSample, "BitsPerSample"},
    {TagCompression, "Compression"},
    {TagPhotometricInterpretation, "PhotometricInterpretation"},
    {TagFillOrder, "FillOrder"},
    {TagStripOffsets, "StripOffsets"},
    {TagOrientation, "Orientation"},
    {TagSamplesPerPixel, "SamplesPerPixel"},
    {TagRowsPerStrip, "RowsPerStrip"},
    {TagStripByteCounts, "StripByteCounts"},
    {TagXResolution, "XResolution"},
    {TagYResolution, "YResolution"},
    {TagPlanarConfiguration, "PlanarConfiguration"},
    {TagXPosition, "XPosition"},
    {TagYPosition, "YPosition"},
    {TagGrayResponseUnit, "GrayResponseUnit"},
    {TagGrayResponseCurve, "GrayResponseCurve"},
    {TagT4Options, "T4Options"},
    {TagT6Options, "T6Options"},
    {TagResolutionUnit, "ResolutionUnit"},
    {TagTransferFunction, "TransferFunction"},
    {TagPredictor, "Predictor"},
    {TagColorMap, "ColorMap"},
    {TagTileWidth, "TileWidth"},
    {TagTileLength, "TileLength"},
    {TagTileOffsets, "TileOffsets"},
    {TagTileByteCounts, "TileByteCounts"},
    {TagExtraSamples, "ExtraSamples"},
    {TagSampleFormat, "SampleFormat"},
    {TagWhitePoint, "WhitePoint"},
    {TagInkSet, "InkSet"},
    {TagYCbCrCoefficients, "YCbCrCoefficients"},
    {TagYCbCrSubSampling, "YCbCrSubSampling"},
    {TagReferenceBlackWhite, "ReferenceBlackWhite"},
};

constexpr NamedNumber kSampleFormatNames[] = {
    {1, "unsigned integers"}, {2, "signed integers"},  {3, "floating point"},
    {4, "undefined"},         {5, "complex integers"}, {6, "complex floating point"},
};

// The system errors that opening a file gives, in the words a user knows from other programs.
constexpr NamedNumber kSystemErrors[] = {
    {ERROR_FILE_NOT_FOUND, "No such file or directory"},
    {ERROR_PATH_NOT_FOUND, "a folder on its path does not exist"},
    {ERROR_TOO_MANY_OPEN_FILES, "too many files are open"},
    {ERROR_ACCESS_DENIED, "Permission denied"},
    {ERROR_NOT_ENOUGH_MEMORY, "not enough memory"},
    {ERROR_GEN_FAILURE, "the system cannot open it"},
    {ERROR_SHARING_VIOLATION, "another program holds it open"},
    {ERROR_INVALID_NAME, "the name is not valid"},
    {ERROR_FILENAME_EXCED_RANGE, "the path is too long"},
};

// zlib's messages as zlib words them (inflate.c), in InflateFault order, then the decoder's own.
constexpr const char* kInflateFaultTexts[] = {
    "invalid compressed data",
    "incorrect header check",
    "unknown compression method",
    "invalid window size",
    "invalid block type",
    "invalid stored block lengths",
    "too many length or distance symbols",
    "invalid code lengths set",
    "invalid bit length repeat",
    "invalid code -- missing end-of-block",
    "invalid literal/lengths set",
    "invalid distances set",
    "invalid literal/length code",
    "invalid distance code",
    "invalid distance too far back",
    "incorrect data check",
    "there are no stored bytes",
    "the stream asks for a preset dictionary, which a TIFF file cannot give",
    "the compressed stream ends before the rows are complete",
    "the stored bytes end inside the compressed stream",
};
static_assert(sizeof kInflateFaultTexts / sizeof kInflateFaultTexts[0] == InflateFaultCount);

// Appends to a bounded buffer, always NUL-terminated, counting what would have been written.
struct Writer {
  char* text;
  uint32_t bytes;
  uint32_t length;

  void Put(const char* piece) {
    for (; *piece != '\0'; ++piece) {
      if (length + 1 < bytes) text[length] = *piece;
      ++length;
    }
  }
  void PutNumber(uint32_t value) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%u", value);
    Put(digits);
  }
  void Finish() {
    if (bytes != 0) text[length < bytes ? length : bytes - 1] = '\0';
  }
};

void PutNamed(Writer& out, const char* kind, uint32_t value) {
  char scratch[48];
  const char* name = nullptr;
  if (std::strcmp(kind, "compression") == 0) {
    name = CompressionName(value);
    if (name == nullptr) name = "not a registered compression";
  } else if (std::strcmp(kind, "tag") == 0) {
    name = ReasonTagName(value);
    if (name == nullptr) name = "an unknown tag";
  } else if (std::strcmp(kind, "photometric") == 0) {
    name = PhotometricName(value);
    if (name == nullptr) name = "not a registered interpretation";
  } else if (std::strcmp(kind, "sampleformat") == 0) {
    name = ReasonSampleFormatName(value);
    if (name == nullptr) name = "not a registered format";
  } else if (std::strcmp(kind, "error") == 0) {
    name = SystemErrorText(value);
    if (name == nullptr) {
      std::snprintf(scratch, sizeof scratch, "system error %u", value);
      name = scratch;
    }
  } else if (std::strcmp(kind, "hex") == 0) {
    std::snprintf(scratch, sizeof scratch, "0x%02X", value);
    name = scratch;
  } else if (std::strcmp(kind, "order") == 0) {
    name = value != 0 ? "MM" : "II";
  } else if (std::strcmp(kind, "inflate") == 0) {
    name = InflateFaultText(value);
    if (name == nullptr) name = kInflateFaultTexts[InflateInvalidData];
  } else {
    out.PutNumber(value);
    return;
  }
  out.Put(name);
}

}  // namespace

uint32_t FormatReason(const Reason& reason, char* text, uint32_t bytes) {
  Writer out{text, bytes, 0};
  const ReasonInfo* info = FindReason(reason.code);
  if (info == nullptr) {
    out.Put("reason ");
    out.PutNumber(reason.code);
    out.Finish();
    return out.length;
  }
  for (const char* p = info->message; *p != '\0'; ++p) {
    const char* close = *p == '{' ? std::strchr(p, '}') : nullptr;
    if (close == nullptr) {
      const char piece[2] = {*p, '\0'};
      out.Put(piece);
      continue;
    }
    if (p[1] == 'd') {
      out.PutNumber(reason.directory);
    } else if (p[1] == 's') {
      out.Put(reason.tiles != 0 ? "tile" : "strip");
    } else if (p[1] >= '0' && p[1] < static_cast<char>('0' + kReasonValues)) {
      const uint32_t value = reason.values[p[1] - '0'];
      char kind[16] = {};
      if (p[2] == ':') {
        const size_t length = static_cast<size_t>(close - (p + 3));
        std::memcpy(kind, p + 3, length < sizeof kind - 1 ? length : sizeof kind - 1);
      }
      PutNamed(out, kind, value);
    }
    p = close;
  }
  out.Finish();
  return out.length;
}

namespace {

void Record(Reason& target, ReasonCode code, uint32_t directory, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  target.code = code;
  target.directory = directory;
  target.values[0] = a;
  target.values[1] = b;
  target.values[2] = c;
  target.values[3] = d;
  target.tiles = 0;
}

Status StatusOf(ReasonCode code) {
  const ReasonInfo* info = FindReason(code);
  return info != nullptr ? info->status : StatusBadFile;
}

}  // namespace

Status Refuse(ImportNotes& notes, ReasonCode code, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  Record(notes.reason, code, notes.directoryIndex, a, b, c, d);
  return StatusOf(code);
}

Status Refuse(ImportJob& job, ReasonCode code, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  const Status status = Refuse(job.notes, code, a, b, c, d);
  job.notes.reason.tiles = job.tiled != 0 ? 1u : 0u;
  return status;
}

Status RefuseInDirectory(ImportJob& job, ReasonCode code, uint32_t directory, uint32_t a, uint32_t b, uint32_t c,
                         uint32_t d) {
  Record(job.notes.reason, code, directory, a, b, c, d);
  return StatusOf(code);
}

Status RefuseStripSeek(ImportJob& job, uint32_t strip, uint64_t offset) {
  const uint32_t shown = offset > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(offset);
  return Refuse(job, offset > kLargestFileOffset ? ReasonStripBeyondReach : ReasonStripSeekFailed, strip, shown);
}

void Doubt(ImportJob& job, ReasonCode code, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  ImportNotes& notes = job.notes;
  if (notes.warningCount < kMaxWarnings) {
    Record(notes.warnings[notes.warningCount], code, notes.directoryIndex, a, b, c, d);
    notes.warnings[notes.warningCount].tiles = job.tiled != 0 ? 1u : 0u;
  }
  ++notes.warningCount;
}

const char* ReasonTagName(uint32_t tag) {
  return NameOf(kTagNames, tag);
}

const char* ReasonSampleFormatName(uint32_t sampleFormat) {
  return NameOf(kSampleFormatNames, sampleFormat);
}

const char* SystemErrorText(uint32_t error) {
  return NameOf(kSystemErrors, error);
}

InflateFault InflateFaultOf(const char* zlibMessage) {
  if (zlibMessage == nullptr) return InflateInvalidData;
  for (uint32_t fault = InflateInvalidData; fault < InflateNoData; ++fault) {
    if (std::strcmp(kInflateFaultTexts[fault], zlibMessage) == 0) return static_cast<InflateFault>(fault);
  }
  return InflateInvalidData;
}

const char* InflateFaultText(uint32_t fault) {
  return fault < InflateFaultCount ? kInflateFaultTexts[fault] : nullptr;
}

}  // namespace mora
