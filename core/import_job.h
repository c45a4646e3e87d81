// ImportJob: the record that carries one import attempt from the TIFF file to the metafile.
//
// ImportGR obtains it zero-filled from the module heap, passes it to every stage and releases it, with what it
// owns, when the attempt ends. The stages talk to each other only through it and their statuses.
#pragma once

#include <cstdint>

#include "core/reason.h"
#include "core/status.h"
#include "platform/win32.h"

namespace mora {

struct ImportJob;
struct ReducedBands;
struct SampleConverter;

// Where the strip producers hand their bands. Before each call the producer sets job.bandBits (the band's
// bottom row, in a buffer it owns), job.bandTop, job.bandRows (0 allowed) and job.bandBytes (bandRows *
// stride). Bands come in image order, top band first. The sink may rewrite the band's bytes in place and keeps
// no reference to them. An import hands them to OutputBand, which records them into the metafile.
using BandSink = Status (*)(ImportJob& job);

// Bits of ImportJob::options.
enum : uint32_t {
  ScaleToDevice = 1u << 0,    // record device bitmaps sized for the reference device
  SetWindowExtent = 1u << 1,  // give the metafile a window origin and extent
  ExtendedImport = 1u << 2,   // admit the extended import's layouts; without it the classic import runs unchanged
};

struct ImportJob {
  // TIFF values of the directory being imported (reset before each directory).
  uint32_t xResNum;
  uint32_t xResDen;
  uint32_t yResNum;
  uint32_t yResDen;
  uint32_t xPosNum;
  uint32_t xPosDen;
  uint32_t yPosNum;
  uint32_t yPosDen;
  uint32_t* stripOffsets;       // value array of stripCount elements
  uint32_t* stripByteCounts;    // value array, or none
  uint32_t* grayResponseCurve;  // value array, or none
  uint32_t* colorMap;           // value array: all red, then all green, then all blue values
  uint32_t* transferFunction;   // value array, only released
  uint32_t imageWidth;
  uint32_t imageLength;
  uint32_t rowBytes;  // (bitsPerPixel * imageWidth + 7) / 8, not padded
  uint32_t stripCount;
  uint32_t rowsPerStrip;
  uint32_t photometric;
  uint32_t orientation;
  uint32_t compression;
  uint32_t faxOptions;
  uint32_t predictor;
  uint32_t grayResponseUnit;
  uint32_t bitsPerPixel;
  uint32_t samplesPerPixel;
  uint32_t bitsPerSample;
  uint32_t reverseBitOrder;  // FillOrder 2: reverse the bits of every band byte before output
  // FillOrder 2 in the extended import with a compression: the producer reverses the bits of every stored
  // byte before it decodes them (as libtiff does), and reverseBitOrder stays 0. Every producer of a
  // compressed layout honours it.
  uint32_t reverseInputBits;

  // The extended import's converted layouts: what the sample converter and the chunk producers read. The
  // classic import leaves them at their defaults and never reads them.
  uint32_t tiled;       // 1 when the directory has any of the tile fields
  uint32_t tileWidth;   // TileWidth, or 0
  uint32_t tileLength;  // TileLength, or 0
  // Tile offsets and byte counts are kept in stripOffsets, stripByteCounts and stripCount.
  uint32_t planarConfiguration;  // 1, or 2 for separate planes: plane p's chunk c is p * chunksPerPlane + c
  uint32_t extraSampleCount;     // ExtraSamples' count of values; 0 without the field
  uint32_t firstExtraSample;     // ExtraSamples[0]
  uint32_t sampleFormat;         // SampleFormat: the first value that is not 1 (unsigned), else 1
  uint32_t inkSet;               // InkSet (1: CMYK)
  uint32_t subsampleX;           // YCbCrSubSampling
  uint32_t subsampleY;
  uint32_t bigEndian;            // 1 for an "MM" file: its 16-bit samples have their high byte first
  float lumaCoefficients[3];     // YCbCrCoefficients
  float referenceBlackWhite[6];  // ReferenceBlackWhite
  uint32_t hasReferenceBlackWhite;
  float whitePoint[2];  // WhitePoint x, y
  uint32_t hasWhitePoint;
  // The converted layout's prepared converter (module heap, output/sample_converter.h), or none: a picture that
  // the classic producers do not draw. With one, imageWidth, imageLength, bitsPerPixel, rowBytes and the
  // resolutions describe the upright picture the bitmap shows (for orientation 5 to 8 the stored one turned);
  // the stored picture's geometry is the converter's.
  SampleConverter* converter;
  // While an uncompressed converted picture's large strips are read in pieces, its own strip offsets and byte
  // counts are kept here (the pieces' stand in the strip fields); none otherwise.
  uint32_t* wholeStripOffsets;
  uint32_t* wholeStripByteCounts;

  // File and output objects.
  HANDLE file;             // INVALID_HANDLE_VALUE while none is open
  BandSink bandSink;       // takes every band the producer decodes
  uint8_t* bandBits;       // first byte of the current band's bottom row, in the producer's buffer
  BITMAPINFO* bitmapInfo;  // module-heap block: header and colour table
  HDC refDC;               // the host's reference device; never released here
  HDC metaDC;              // the metafile being recorded
  HPALETTE palette;        // logical palette, or none
  // The extended import's reduction of a picture too large for a metafile (output/reduced_bands.h): one
  // module-heap block, or none.
  ReducedBands* reducedBands;

  // The current band.
  uint32_t bandTop;    // image row of the band's top row
  uint32_t bandRows;   // rows in the band; 0 is allowed
  uint32_t bandBytes;  // bandRows * padded row size
  // The bands come bottom band first (the extended import's orientation 3 and 4, read top first), each one
  // still whole; otherwise top band first, each starting where the one before ended.
  bool bandsBottomFirst;

  // Options and device-scaled geometry.
  uint32_t options;  // ScaleToDevice, SetWindowExtent, ExtendedImport
  // The extended import's pages: a page is a directory that is neither a reduced-resolution image nor a
  // mask. pageNumber (from 0) is the page the host asked for; the structure reader counts the file's pages
  // into pageCount (0 until it has), for a warning that a multi-page file gave one page.
  uint32_t pageNumber;
  uint32_t pageCount;
  // The extended import's direct-mode picture when its resolution is not square: the image stretched along
  // its coarser axis to square units, directWidth x directHeight of them at the finer resolution
  // (directInch). 0 when the bands are recorded at the image's own size.
  uint32_t directWidth;
  uint32_t directHeight;
  uint32_t directInch;
  uint32_t xDpi;
  uint32_t yDpi;
  uint32_t deviceDpiX;
  uint32_t deviceDpiY;
  uint32_t zoomNum;
  uint32_t zoomDen;
  uint32_t scaledWidth;
  uint32_t scaledStride;
  uint32_t scaledBottom;
  uint32_t deviceBitDepth;

  // Why the attempt failed and what it doubts about the picture (core/reason.h); never read by the stages.
  ImportNotes notes;
};

// Releases the value arrays, the sample converter, the bitmap header, the reduction's block and the palette
// that the record holds, each only if present, and sets them to none: on a skipped directory, and at the end of
// every attempt.
void ReleaseJobResources(ImportJob& job);

}  // namespace mora
