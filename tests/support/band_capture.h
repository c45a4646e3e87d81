// A band sink for the strip producers' tests: set as the job's bandSink, it keeps a copy of every band that a
// producer hands over, with the fields of the hand-off.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "core/import_job.h"
#include "core/status.h"

namespace mora::test {

struct CapturedBand {
  uint32_t bandTop;
  uint32_t bandRows;
  uint32_t bandBytes;
  std::vector<uint8_t> bytes;  // bandBytes bytes from bandBits, bottom row first
};

// Where a band lies: its top row and its row count.
struct BandShape {
  uint32_t bandTop;
  uint32_t bandRows;
  bool operator==(const BandShape&) const = default;
};
std::ostream& operator<<(std::ostream& out, const BandShape& band);

// The sink: copies the band; or, when FailBandNth has armed it, returns the status set there.
Status CaptureBand(ImportJob& job);

// The shapes of the bands captured so far, in order.
std::vector<BandShape> CapturedShapes();

// Bands captured since the last ResetCapturedBands().
std::vector<CapturedBand>& CapturedBands();
void ResetCapturedBands();

// Makes the nth call (1-based) from now return status instead of recording; 0 disarms.
void FailBandNth(unsigned n, Status status);

// The captured rows assembled top-down into an image of rowBytes per row (rows never handed over stay
// as fill).
std::vector<uint8_t> AssembleImage(uint32_t imageLength, uint32_t rowBytes, uint32_t stride, uint8_t fill = 0xCD);

}  // namespace mora::test
