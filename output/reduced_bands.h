// The extended import's reduced picture: a picture wider or taller than a metafile's coordinates (32767 units)
// is drawn reduced by a whole factor, keeping its physical size through its units per inch.
//
// The reduction sits between the producers and OutputBand, as the job's band sink, so it takes the bands of
// every producer, classic or converted, as the bitmap header describes them (1, 4, 8 or 24 bits). Each reduced
// pixel is the average of the block of source pixels it covers, taken in the colours of the bitmap's colour
// table, so thin lines and text stay visible as grey instead of vanishing: 8-bit grey when the table is grey,
// 24-bit colour otherwise. A block at the right or bottom edge averages the pixels it has.
//
//   uint32_t width = ..., height = ..., unitsPerInch = ...;         // the picture as it would be drawn
//   status = BeginReducedBands(job, width, height, unitsPerInch);    // reduced; job.bandSink now reduces
//   status = ReadImageStrips(job);
//   status = FinishReducedBands(job);                                // the last, partly covered, reduced rows
//
// Memory: the sums of one reduced row (its width x channels x 4 bytes, at most 384 KiB) and one band of reduced
// rows (kReducedBandBytes, or one row if that is longer), in one module-heap block that the job record holds
// (reducedBands) and ReleaseJobResources frees.
#pragma once

#include <cstdint>

#include "core/import_job.h"
#include "core/status.h"
#include "platform/win32.h"

namespace mora {

// A band of reduced rows: big enough that a picture takes few records, small against the metafile.
constexpr uint32_t kReducedBandBytes = 256 * 1024;

struct ReducedBands {
  // The producer's bitmap, as its header describes it.
  uint32_t sourceWidth;
  uint32_t sourceLength;
  uint32_t sourceBits;
  uint32_t sourceStride;
  // Source pixels averaged into one reduced pixel, across and down.
  uint32_t factorX;
  uint32_t factorY;
  // The reduced bitmap, and the units it is drawn into (larger along an axis that a resolution that is not
  // square stretches; else the same).
  uint32_t width;
  uint32_t length;
  uint32_t pictureWidth;
  uint32_t pictureHeight;
  uint32_t channels;  // 1 (grey) or 3 (blue, green, red)
  uint32_t stride;    // reduced row bytes, padded to 4
  uint32_t bandCapacity;
  // Progress: the next source row the sums take, the source rows in them, the reduced rows in the band and the
  // reduced row at the band's top.
  uint32_t sourceRow;
  uint32_t rowsSummed;
  uint32_t bandRows;
  uint32_t bandTop;
  uint8_t colours[256][3];  // each index's colour as the reduced bitmap writes it: grey in [0], or B, G, R
  uint32_t* sums;           // width x channels
  uint8_t* band;            // bandCapacity rows of stride bytes, bottom-up: the band's top row is the last
  BITMAPINFO* info;         // the reduced bitmap's header, with a grey ramp for 8 bits
};

// The reduction for a picture of pictureWidth x pictureHeight units that does not fit: the smallest whole
// factor that brings both sides within 32767, the reduced bounds into pictureWidth and pictureHeight, and the
// units per inch that keep the picture's physical size (unchanged when it is 0 or 1: the file knows no
// resolution). Installs ReduceBand as job.bandSink. StatusUnsupportedFormat when a reduced pixel would average
// more source pixels than 32-bit sums hold; StatusNoMemory when the block cannot be had.
Status BeginReducedBands(ImportJob& job, uint32_t& pictureWidth, uint32_t& pictureHeight, uint32_t& unitsPerInch);

// The band sink: adds the band's rows into the sums and records every band of reduced rows they complete.
Status ReduceBand(ImportJob& job);

// Records what is left once the producer is done: a reduced row that the picture's last rows only partly cover,
// and the band holding it. Does nothing when no reduction was begun.
Status FinishReducedBands(ImportJob& job);

}  // namespace mora
