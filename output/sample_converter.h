// The sample converter of the extended import: turns the file's own decoded samples into the 1-, 4-, 8- or
// 24-bit bottom-up bitmap rows that OutputBand records, drawn as libtiff's RGBA reader draws them, composited
// over white.
//
// How a producer uses it (the classic import never does):
//   1. Fill a SampleFormat from the directory (SetDefaultSampleFormat first, for the fields' defaults) and call
//      PrepareSampleConverter into a SampleConverter the caller owns (module heap: it is about 13 KB). Anything
//      but SampleLayoutOk names the field that cannot be drawn.
//   2. Build the bitmap header from it: BuildConvertedBitmapInfo (output/bitmap_info.h). The bitmap has
//      displayWidth x displayLength pixels of outputBits bits.
//   3. Decode the strips or tiles as usual and hand their samples to ConvertRows, in FillOrder 1 bit order and
//      with Predictor 2 already undone, in the file's byte order (16-bit samples are read with bigEndian).
//      The row writer (output/converted_rows.h) does this and the band hand-off for every orientation: a
//      producer then only decodes its strips and passes their rows on, top first.
//
// Input layout. One plane (PlanarConfiguration 1: planes == 1) or one plane per sample (2: planes ==
// samplesPerPixel). A "group" is the unit the samples are stored in: one row, or for subsampled YCbCr one row
// of blocks (rowsPerGroup rows; each block holds subX * subY luma samples, then Cb, then Cr). Within a plane
// consecutive groups lie inputGroupBytes apart (a strip, or a band of tiles copied side by side: tile widths are
// multiples of 16, so a row of YCbCr tiles' block rows laid side by side and cut to inputGroupBytes is the
// picture's block row).
//
// Orientation. ConvertRows mirrors rows itself where the orientation asks for it (2, 3; for 5 to 8 it leaves the
// stored geometry). The rest is the caller's, by where it puts the rows:
//   - 1, 2: stored row r is display row r. In a bottom-up band the next stored row lies one stride lower:
//     outStep = -stride.
//   - 3, 4 (reversesRows): stored row r is display row storedLength - 1 - r. In a bottom-up band the next stored
//     row lies one stride higher: outStep = +stride. Read top first, the bands fill from the picture's bottom up.
//   - 5 to 8 (transposes): the display picture is the stored one turned; it needs the whole picture. Convert
//     every stored row, top first, into one block (outStep = +pictureStride, at least storedRowOutputBytes), then
//     take display rows out of it, top first, with TransposedRow. Memory: storedLength * pictureStride bytes
//     (the whole converted picture: at most width * length * 3 bytes), beside the band.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mora {

// The file's description of its samples, from the directory.
struct SampleFormat {
  uint32_t width;                // ImageWidth
  uint32_t length;               // ImageLength
  uint32_t bitsPerSample;        // every sample's depth: 1, 2, 4, 8 or 16
  uint32_t samplesPerPixel;      // colour samples and extra samples
  uint32_t photometric;          // 0, 1, 2, 3, 5, 6, 8 or 9
  uint32_t planarConfiguration;  // 1 or 2
  uint32_t extraSamples;         // count of ExtraSamples values; without the field 0 (the samples past the
                                 // colours are then unspecified extra samples, as libtiff takes them)
  uint32_t firstExtraSample;     // ExtraSamples[0]: 0 unspecified, 1 associated alpha, 2 unassociated alpha
  uint32_t bigEndian;            // 1 for an "MM" file: 16-bit samples have their high byte first
  uint32_t orientation;          // 1 to 8
  uint32_t inkSet;               // InkSet (1: CMYK); CMYK only
  uint32_t subsampleX;           // YCbCrSubSampling; YCbCr only
  uint32_t subsampleY;
  float lumaCoefficients[3];  // YCbCrCoefficients: red, green, blue
  float referenceBlackWhite[6];
  float whitePoint[2];       // WhitePoint x, y; CIELab only
  const uint32_t* colorMap;  // ColorMap: all red, then all green, then all blue values; palette only
  uint32_t colorMapCount;    // values in colorMap
};

// Sets what a directory without the optional fields means, as libtiff reads them: orientation 1, planar 1,
// InkSet 1, subsampling 2 x 2, coefficients 0.299/0.587/0.114, ReferenceBlackWhite 0 255 128 255 128 255 for
// YCbCr (0 255 0 255 0 255 otherwise: call again after setting photometric, or set it yourself), WhitePoint
// D50. The rest is zeroed.
void SetDefaultSampleFormat(SampleFormat& format, uint32_t photometric);

// Why a layout cannot be drawn; SampleLayoutOk when it can.
enum SampleLayoutProblem : uint32_t {
  SampleLayoutOk = 0,
  SampleLayoutBitsPerSample,        // a depth this photometric cannot have here
  SampleLayoutSamplesPerPixel,      // too few samples for the photometric, or extra samples it cannot have
  SampleLayoutPhotometric,          // 4 (transparency mask), 10 (ITU Lab) and the rest
  SampleLayoutPlanarConfiguration,  // not 1 or 2, or separate planes of subsampled YCbCr
  SampleLayoutOrientation,          // not 1 to 8
  SampleLayoutInkSet,               // separated, but not CMYK
  SampleLayoutSubsampling,          // not one of 1x1, 2x1, 2x2, 4x1, 4x2, 4x4, 1x2
  SampleLayoutCoefficients,         // YCbCrCoefficients or ReferenceBlackWhite out of range, green 0
  SampleLayoutWhitePoint,           // WhitePoint with y 0
  SampleLayoutColorMap,             // palette without 3 * 2^bits ColorMap values
  SampleLayoutSize,                 // width or length 0, or a row too long for 32-bit sizes
};

// The name of a problem's field, for the reason ("BitsPerSample", ...).
const char* SampleLayoutProblemField(SampleLayoutProblem problem);

struct ConvertedColour {
  uint8_t red;
  uint8_t green;
  uint8_t blue;
};

// Prepared once per picture; read-only while rows are converted (several threads may share one).
struct SampleConverter {
  // The bitmap: outputBits per pixel (1, 4, 8 or 24), with colours entries in table (0 for 24 bits).
  uint32_t outputBits;
  uint32_t colours;
  ConvertedColour table[256];
  uint32_t displayWidth;  // the upright picture
  uint32_t displayLength;
  uint32_t storedWidth;  // the picture as stored
  uint32_t storedLength;
  uint32_t storedRowOutputBytes;  // bytes ConvertRows writes per stored row: (outputBits * storedWidth + 7) / 8
  bool reversesRows;              // orientation 3, 4: see the header's comment
  bool transposes;                // orientation 5 to 8
  bool mirrorsRows;               // orientation 2, 3: ConvertRows mirrors each row

  // The input.
  uint32_t planes;           // pointers ConvertRows takes
  uint32_t rowsPerGroup;     // 1, or the vertical subsampling of subsampled YCbCr
  uint32_t inputGroupBytes;  // bytes of one group in one plane
  uint32_t columnWidth;      // pixels of a column (storedWidth, or 0: rows lie whole); see SetInputColumns
  uint32_t columnBytes;      // from one column to the next in a plane
  bool inputDifferenced;     // the rows come with Predictor 2 not undone; see SetInputDifferenced

  // Internal: what ConvertRows does and its tables.
  uint32_t kind;
  uint32_t orientation;
  uint32_t bitsPerSample;
  uint32_t samplesPerPixel;
  uint32_t bigEndian;
  uint32_t alpha;      // 0 none, 1 associated, 2 unassociated
  uint32_t labOffset;  // 128 for ICC Lab (a and b stored unsigned), else 0
  uint32_t subsampleX;
  uint32_t subsampleY;
  uint32_t colorMapShift;  // 8 for a 16-bit ColorMap, 0 for one whose values all lie below 256
  const uint32_t* colorMap;
  uint8_t greyMap[256];    // sample (high byte at 16 bits) to display grey
  int32_t lumaTable[256];  // YCbCr: as libtiff's TIFFYCbCrToRGBInit builds them
  int32_t crRed[256];
  int32_t cbBlue[256];
  int32_t crGreen[256];
  int32_t cbGreen[256];
  float labWhite[3];     // reference white X, Y, Z
  float labGamma[1501];  // luminance step to display value
};

SampleLayoutProblem PrepareSampleConverter(const SampleFormat& format, SampleConverter& converter);

// Converts rows stored rows (a whole number of groups, except that the picture's last group may be cut short)
// starting at planes[0 .. planes-1], into bitmap rows: the first stored row's at out, each next one outStep bytes
// further (negative for upward). Writes storedRowOutputBytes per row and nothing else; the bits of a 1- or 4-bit
// row's last byte beyond the picture are 0.
void ConvertRows(const SampleConverter& converter, const uint8_t* const* planes, uint32_t rows, uint8_t* out,
                 ptrdiff_t outStep);

// Rows in columns: a producer of tiles may keep its tiles apart rather than lay them side by side. Each stored
// row is then columns of columnWidth pixels (the last one the rest of the row), column k of a plane at
// planes[p] + k * columnBytes; within a column consecutive groups lie groupBytes apart, which becomes
// inputGroupBytes. False, and nothing changed, when a column's bitmap pixels would not start on a whole byte.
// SetInputColumns(converter, storedWidth, the prepared inputGroupBytes, 0) gives back the whole rows.
bool SetInputColumns(SampleConverter& converter, uint32_t columnWidth, uint32_t groupBytes, uint32_t columnBytes);

// Predictor 2 undone in the conversion: a producer whose rows are stored as differences may pass them on so where
// the converter sums them itself, in the same pass as the rest (chunky 8-bit RGB without alpha, and 8-bit grey or
// palette of one sample). True, and ConvertRows then takes every row (in columns, every column's part of it) as
// differences from its first pixel; false, and nothing changed, for every other layout, whose producer undoes
// them first (UndoPredictorRow).
// SetInputDifferenced(converter, false) gives back rows as they are.
bool SetInputDifferenced(SampleConverter& converter, bool differenced);

// Orientation 5 to 8: display row displayRow (0 at the top) of the upright picture, displayWidth pixels, from
// the whole stored picture as ConvertRows wrote it (stored row r at picture + r * pictureStride). Writes
// (outputBits * displayWidth + 7) / 8 bytes.
void TransposedRow(const SampleConverter& converter, const uint8_t* picture, size_t pictureStride,
                   uint32_t displayRow, uint8_t* out);

}  // namespace mora
