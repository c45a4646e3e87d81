// A band output that records nothing, linked in place of the real one so that the benchmark times the strip
// producers' decoding alone. It reads one byte of every band so that no producer's work can be left out.
#include "output/band_output.h"

namespace mora {

volatile uint8_t g_benchBandByteSum = 0;

Status OutputBand(ImportJob& job) {
  if (job.bandBytes != 0) g_benchBandByteSum = static_cast<uint8_t>(g_benchBandByteSum + job.bandBits[0]);
  return StatusOk;
}

}  // namespace mora
