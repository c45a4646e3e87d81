// Band output: records one band of bottom-up bitmap rows into the metafile, in either mode. It is the band
// sink (see BandSink) of every import.
#pragma once

#include <cstdint>

#include "core/import_job.h"
#include "core/status.h"

namespace mora {

Status OutputBand(ImportJob& job);

// Reverses the bit order of each of count bytes, in place.
void ReverseBitOrder(uint8_t* bytes, uint32_t count);

// Entry i is i with its eight bits in reverse order.
extern const uint8_t g_bitReversalTable[256];

}  // namespace mora
