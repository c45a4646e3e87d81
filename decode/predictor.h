// The horizontal predictor (Predictor 2), and the placing of a whole decoded strip's rows into a band: shared by
// the strip readers that expand a strip at once.
#pragma once

#include <cstdint>

#include "core/import_job.h"
#include "core/status.h"

namespace mora {

// StatusUnsupportedCompression for Predictor 2 on a one-sample image whose depth is not 8 bits: differencing is
// undone here on whole bytes only (8-bit samples, or the three of a 24-bit pixel). StatusOk otherwise.
Status CheckPredictor(const ImportJob& job);

// Predictor 2 undone on one row in place: each byte was stored as its difference to the byte distance before
// it (the same sample one pixel to the left).
void UndoHorizontalDifferencing(uint8_t* row, uint32_t rowBytes, uint32_t distance);

// The strip's rows (top row first, job.rowBytes apart in strip) go into band bottom row first, stride apart,
// with red and blue exchanged in 24-bit pixels. Under Predictor 2 the differencing is undone in the strip
// buffer as well, so that a later, shorter strip that keeps this one's bytes keeps them restored.
void PlaceStripRows(const ImportJob& job, uint8_t* strip, uint8_t* band, uint32_t rows, uint32_t stride);

}  // namespace mora
