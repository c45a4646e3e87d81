// Band output: records one band of bottom-up bitmap rows into the metafile, in either mode.
//
// The band hand-off contract: before each call the producer sets job.bandBits (the band's bottom row, in a
// buffer it owns), job.bandTop, job.bandRows (0 allowed) and job.bandBytes (bandRows * stride). Bands come in
// image order, top band first. OutputBand may rewrite the band's bytes in place and keeps no reference to them.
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
