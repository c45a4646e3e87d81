// The numbers TIFF gives its field types, tags, compressions and photometric interpretations, shared by the
// structure reader, the decoders, the band output, the tools and the tests.
#pragma once

#include <cstdint>

namespace mora {

// Field types of a directory entry.
enum : uint16_t {
  TiffTypeByte = 1,
  TiffTypeAscii = 2,
  TiffTypeShort = 3,
  TiffTypeLong = 4,
  TiffTypeRational = 5,
  TiffTypeSByte = 6,
  TiffTypeUndefined = 7,
  TiffTypeSShort = 8,
  TiffTypeSLong = 9,
  TiffTypeSRational = 10,
  TiffTypeFloat = 11,
  TiffTypeDouble = 12,
};

// Tags of the baseline and extension fields.
enum : uint16_t {
  TagNewSubfileType = 254,
  TagSubfileType = 255,
  TagImageWidth = 256,
  TagImageLength = 257,
  TagBitsPerSample = 258,
  TagCompression = 259,
  TagPhotometricInterpretation = 262,
  TagThreshholding = 263,
  TagCellWidth = 264,
  TagCellLength = 265,
  TagFillOrder = 266,
  TagDocumentName = 269,
  TagImageDescription = 270,
  TagMake = 271,
  TagModel = 272,
  TagStripOffsets = 273,
  TagOrientation = 274,
  TagSamplesPerPixel = 277,
  TagRowsPerStrip = 278,
  TagStripByteCounts = 279,
  TagMinSampleValue = 280,
  TagMaxSampleValue = 281,
  TagXResolution = 282,
  TagYResolution = 283,
  TagPlanarConfiguration = 284,
  TagPageName = 285,
  TagXPosition = 286,
  TagYPosition = 287,
  TagFreeOffsets = 288,
  TagFreeByteCounts = 289,
  TagGrayResponseUnit = 290,
  TagGrayResponseCurve = 291,
  TagT4Options = 292,
  TagT6Options = 293,
  TagResolutionUnit = 296,
  TagPageNumber = 297,
  TagTransferFunction = 301,
  TagSoftware = 305,
  TagDateTime = 306,
  TagArtist = 315,
  TagHostComputer = 316,
  TagPredictor = 317,
  TagWhitePoint = 318,
  TagPrimaryChromaticities = 319,
  TagColorMap = 320,
  TagHalftoneHints = 321,
  TagTileWidth = 322,
  TagTileLength = 323,
  TagTileOffsets = 324,
  TagTileByteCounts = 325,
  TagSubIfds = 330,
  TagInkSet = 332,
  TagInkNames = 333,
  TagNumberOfInks = 334,
  TagDotRange = 336,
  TagTargetPrinter = 337,
  TagExtraSamples = 338,
  TagSampleFormat = 339,
  TagSMinSampleValue = 340,
  TagSMaxSampleValue = 341,
  TagTransferRange = 342,
  TagJpegTables = 347,
  TagJpegProc = 512,
  TagJpegInterchangeFormat = 513,
  TagJpegInterchangeFormatLength = 514,
  TagJpegRestartInterval = 515,
  TagJpegLosslessPredictors = 517,
  TagJpegPointTransforms = 518,
  TagJpegQTables = 519,
  TagJpegDcTables = 520,
  TagJpegAcTables = 521,
  TagYCbCrCoefficients = 529,
  TagYCbCrSubSampling = 530,
  TagYCbCrPositioning = 531,
  TagReferenceBlackWhite = 532,
  TagCopyright = 33432,
};

// Compression schemes: every number registered for TIFF that a file may carry.
enum : uint32_t {
  CompressionNone = 1,
  CompressionCcittRle = 2,   // CCITT Group 3 one-dimensional modified Huffman, rows byte-aligned
  CompressionCcittFax3 = 3,  // CCITT T.4 (Group 3)
  CompressionCcittFax4 = 4,  // CCITT T.6 (Group 4)
  CompressionLzw = 5,
  CompressionOldJpeg = 6,
  CompressionJpeg = 7,
  CompressionAdobeDeflate = 8,
  CompressionJbigBw = 9,
  CompressionJbigColor = 10,
  CompressionNext = 32766,
  CompressionCcittRlew = 32771,
  CompressionPackBits = 32773,
  CompressionThunderScan = 32809,
  CompressionIt8CtPad = 32895,
  CompressionIt8Lw = 32896,
  CompressionIt8Mp = 32897,
  CompressionIt8Bl = 32898,
  CompressionPixarFilm = 32908,
  CompressionPixarLog = 32909,
  CompressionDeflate = 32946,
  CompressionKodakDcs = 32947,
  CompressionJbig = 34661,
  CompressionSgiLog = 34676,
  CompressionSgiLog24 = 34677,
  CompressionJpeg2000 = 34712,
  CompressionLerc = 34887,
  CompressionLossyJpeg = 34892,
  CompressionLzma = 34925,
  CompressionZstd = 50000,
  CompressionWebp = 50001,
  CompressionJpegXl = 52546,
};

// PhotometricInterpretation values.
enum : uint32_t {
  PhotometricWhiteIsZero = 0,
  PhotometricBlackIsZero = 1,
  PhotometricRgb = 2,
  PhotometricPalette = 3,
  PhotometricMask = 4,
  PhotometricSeparated = 5,
  PhotometricYCbCr = 6,
  PhotometricCieLab = 8,
  PhotometricIccLab = 9,
  PhotometricItuLab = 10,
  PhotometricCfa = 32803,
  PhotometricLogL = 32844,
  PhotometricLogLuv = 32845,
  PhotometricLinearRaw = 34892,
};

// ExtraSamples values: what an extra sample holds.
enum : uint32_t {
  ExtraUnspecified = 0,
  ExtraAssociatedAlpha = 1,  // premultiplied
  ExtraUnassociatedAlpha = 2,
};

// Predictor values.
enum : uint32_t {
  PredictorNone = 1,
  PredictorHorizontal = 2,  // each sample stored as its difference to the same sample one pixel to the left
  PredictorFloatingPoint = 3,
};

// The name of a registered compression ("LZW", "PackBits"), or nullptr for a number not registered.
const char* CompressionName(uint32_t compression);

// The name of a PhotometricInterpretation value ("RGB", "palette"), or nullptr for another number.
const char* PhotometricName(uint32_t photometric);

}  // namespace mora
