/*
 * Holds the captured bands and the armed failure in globals that outlive a single test, so a test
 * that needs a fresh start resets them before its producer runs.
 */
#include "tests/support/band_capture.h"

#include <cstring>

namespace mora::test {
namespace {
std::vector<CapturedBand> g_bands;
unsigned g_failIn = 0;
Status g_failStatus = StatusOk;
}  // namespace

std::vector<CapturedBand>& CapturedBands() {
  return g_bands;
}

std::ostream& operator<<(std::ostream& out, const BandShape& band) {
  return out << "{" << band.bandTop << ", " << band.bandRows << "}";
}

std::vector<BandShape> CapturedShapes() {
  std::vector<BandShape> shapes;
  for (const CapturedBand& band : g_bands) shapes.push_back({band.bandTop, band.bandRows});
  return shapes;
}

void ResetCapturedBands() {
  g_bands.clear();
  // g_failStatus can keep its old value, since it is read only after FailBandNth has set it again.
  g_failIn = 0;
}

void FailBandNth(unsigned n, Status status) {
  g_failIn = n;
  g_failStatus = status;
}

std::vector<uint8_t> AssembleImage(uint32_t imageLength, uint32_t rowBytes, uint32_t stride, uint8_t fill) {
  std::vector<uint8_t> image(size_t{imageLength} * rowBytes, fill);
  for (const CapturedBand& band : g_bands) {
    for (uint32_t i = 0; i < band.bandRows; ++i) {
      // With bandTop 4 and bandRows 3, i = 0 lands on row 6 and i = 2 on row 4.
      uint32_t row = band.bandTop + band.bandRows - 1 - i;  // bottom row first in memory
      if (row >= imageLength) continue;
      std::memcpy(&image[size_t{row} * rowBytes], &band.bytes[size_t{i} * stride], rowBytes);
    }
  }
  return image;
}

Status CaptureBand(ImportJob& job) {
  // Armed with 3, two calls record and the third returns the status; the counter then rests at 0,
  // so later calls record again.
  if (g_failIn != 0 && --g_failIn == 0) return g_failStatus;
  CapturedBand band{job.bandTop, job.bandRows, job.bandBytes, {}};
  if (job.bandBytes != 0) band.bytes.assign(job.bandBits, job.bandBits + job.bandBytes);
  g_bands.push_back(std::move(band));
  return StatusOk;
}

}  // namespace mora::test
