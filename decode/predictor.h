// The horizontal predictor (Predictor 2), and the placing of a whole decoded strip's rows into a band: shared by
// the strip readers that expand a strip at once.
#pragma once

#include <cstdint>

#include "core/import_job.h"
#include "core/status.h"

namespace mora {

// StatusUnsupportedCompression for Predictor 2 on a one-sample image whose depth is not 8 bits: differencing is
// undone here on whole bytes only (8-bit samples, or the three of a 24-bit pixel). StatusOk otherwise.
// The extended import admits Predictor 2 on 8- and 16-bit samples, any number of them per pixel, and refuses it
// on every other depth, as libtiff does.
Status CheckPredictor(ImportJob& job);

// Predictor 2 undone on one row in place: each byte was stored as its difference to the byte distance before
// it (the same sample one pixel to the left).
void UndoHorizontalDifferencing(uint8_t* row, uint32_t rowBytes, uint32_t distance);

// The same on 16-bit samples in the file's byte order (bigEndian for "MM"): each sample was stored as its
// difference, modulo 2^16, to the sample distance samples before it. A last odd byte is left as it is.
void UndoHorizontalDifferencing16(uint8_t* row, uint32_t rowBytes, uint32_t distance, bool bigEndian);

// The extended import's producers undo Predictor 2 on every row of a plane with this, before the sample
// converter: samples of bitsPerSample bits (8 or 16), samplesPerPixel of them per pixel in the plane (1 when
// each sample has a plane of its own).
void UndoPredictorRow(uint8_t* row, uint32_t rowBytes, uint32_t bitsPerSample, uint32_t samplesPerPixel,
                      bool bigEndian);

// The strip's rows (top row first, job.rowBytes apart in strip) go into band bottom row first, stride apart,
// with red and blue exchanged in 24-bit pixels. Under Predictor 2 the differencing is undone in the strip
// buffer as well, so that a later, shorter strip that keeps this one's bytes keeps them restored.
void PlaceStripRows(const ImportJob& job, uint8_t* strip, uint8_t* band, uint32_t rows, uint32_t stride);

}  // namespace mora
