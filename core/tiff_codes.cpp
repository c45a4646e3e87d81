/*
 * Turns compression and photometric numbers into short names for messages. Each kind has its own
 * table, and both public functions pass theirs to one shared linear search.
 */
#include "core/tiff_codes.h"

#include <span>

namespace mora {
namespace {

struct CodeName {
  uint32_t code;
  const char* name;
};

// A name here does not mean that the scheme can be decoded: 7 yields "JPEG", though
// StatusUnsupportedCompression covers it. The two Deflate numbers, 8 and 32946, keep distinct
// names so that a message shows which one the file carries.
constexpr CodeName kCompressionNames[] = {
    {CompressionNone, "none"},
    {CompressionCcittRle, "CCITT modified Huffman"},
    {CompressionCcittFax3, "CCITT Group 3"},
    {CompressionCcittFax4, "CCITT Group 4"},
    {CompressionLzw, "LZW"},
    {CompressionOldJpeg, "old JPEG"},
    {CompressionJpeg, "JPEG"},
    {CompressionAdobeDeflate, "Deflate (Adobe)"},
    {CompressionJbigBw, "JBIG B&W"},
    {CompressionJbigColor, "JBIG colour"},
    {CompressionNext, "NeXT"},
    {CompressionCcittRlew, "CCITT RLEW"},
    {CompressionPackBits, "PackBits"},
    {CompressionThunderScan, "ThunderScan"},
    {CompressionIt8CtPad, "IT8 CT with padding"},
    {CompressionIt8Lw, "IT8 line work"},
    {CompressionIt8Mp, "IT8 monochrome picture"},
    {CompressionIt8Bl, "IT8 binary line art"},
    {CompressionPixarFilm, "Pixar film"},
    {CompressionPixarLog, "Pixar log"},
    {CompressionDeflate, "Deflate"},
    {CompressionKodakDcs, "Kodak DCS"},
    {CompressionJbig, "JBIG"},
    {CompressionSgiLog, "SGI LogLuv"},
    {CompressionSgiLog24, "SGI LogLuv 24"},
    {CompressionJpeg2000, "JPEG 2000"},
    {CompressionLerc, "LERC"},
    {CompressionLossyJpeg, "lossy JPEG"},
    {CompressionLzma, "LZMA"},
    {CompressionZstd, "Zstandard"},
    {CompressionWebp, "WebP"},
    {CompressionJpegXl, "JPEG XL"},
};

// Kept apart from the compressions because the numbers overlap: 34892 is "linear raw" here but
// "lossy JPEG" above.
constexpr CodeName kPhotometricNames[] = {
    {PhotometricWhiteIsZero, "white is zero"},
    {PhotometricBlackIsZero, "black is zero"},
    {PhotometricRgb, "RGB"},
    {PhotometricPalette, "palette"},
    {PhotometricMask, "transparency mask"},
    {PhotometricSeparated, "separated"},
    {PhotometricYCbCr, "YCbCr"},
    {PhotometricCieLab, "CIE L*a*b*"},
    {PhotometricIccLab, "ICC L*a*b*"},
    {PhotometricItuLab, "ITU L*a*b*"},
    {PhotometricCfa, "colour filter array"},
    {PhotometricLogL, "LogL"},
    {PhotometricLogLuv, "LogLuv"},
    {PhotometricLinearRaw, "linear raw"},
};

// The span carries the table's length, so one function serves arrays of different sizes. Numbers
// in a gap, such as photometric 7, run through the whole table and give nullptr.
const char* NameIn(std::span<const CodeName> table, uint32_t code) {
  for (const CodeName& row : table) {
    if (row.code == code) return row.name;
  }
  return nullptr;
}

}  // namespace

// Callers must test for nullptr before printing, as no substitute text is supplied here.
const char* CompressionName(uint32_t compression) {
  return NameIn(kCompressionNames, compression);
}

const char* PhotometricName(uint32_t photometric) {
  return NameIn(kPhotometricNames, photometric);
}

}  // namespace mora
