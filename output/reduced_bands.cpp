// The extended import's reduced picture: block averages of the producer's bands, recorded a band at a time.
#include "output/reduced_bands.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "core/module.h"
#include "core/reason.h"
#include "output/band_output.h"

namespace mora {
namespace {

// A metafile places its bands and states its extent in signed 16-bit coordinates.
constexpr uint32_t kLargestSide = 32767;
// The most source pixels one reduced pixel may average: its sums of 8-bit levels, and half the count added to
// round them, must stay within 32 bits.
constexpr uint64_t kMostPixelsAveraged = UINT32_MAX / 256;
constexpr uint32_t kTrueColourBits = 24;
constexpr uint32_t kGreyEntries = 256;

uint64_t DivideRoundingUp(uint64_t value, uint64_t divisor) {
  return (value + divisor - 1) / divisor;
}

size_t RoundUpToEight(size_t bytes) {
  return (bytes + 7) & ~size_t{7};
}

// Adds one source row into the sums: each reduced column takes factorX pixels (fewer at the right edge), each
// pixel its colour from the table, or at 24 bits its own blue, green and red.
template <uint32_t Bits, uint32_t Channels>
void AddRow(ReducedBands& r, const uint8_t* row) {
  uint32_t* sums = r.sums;
  const uint32_t width = r.sourceWidth;
  const uint32_t factor = r.factorX;
  uint32_t x = 0;
  for (uint32_t column = 0; column < r.width; ++column, sums += Channels) {
    const uint32_t end = x + std::min(factor, width - x);
    uint32_t sum0 = sums[0];
    uint32_t sum1 = Channels == 3 ? sums[1] : 0;
    uint32_t sum2 = Channels == 3 ? sums[2] : 0;
    for (; x < end; ++x) {
      const uint8_t* colour = nullptr;
      if constexpr (Bits == kTrueColourBits) {
        colour = row + size_t{x} * 3;
      } else if constexpr (Bits == 8) {
        colour = r.colours[row[x]];
      } else if constexpr (Bits == 4) {
        colour = r.colours[(row[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0x0F];
      } else {
        colour = r.colours[(row[x / 8] >> (7 - x % 8)) & 1];
      }
      sum0 += colour[0];
      if constexpr (Channels == 3) {
        sum1 += colour[1];
        sum2 += colour[2];
      }
    }
    sums[0] = sum0;
    if constexpr (Channels == 3) {
      sums[1] = sum1;
      sums[2] = sum2;
    }
  }
}

void AddSourceRow(ReducedBands& r, const uint8_t* row) {
  const bool colour = r.channels == 3;
  switch (r.sourceBits) {
    case 1:
      return colour ? AddRow<1, 3>(r, row) : AddRow<1, 1>(r, row);
    case 4:
      return colour ? AddRow<4, 3>(r, row) : AddRow<4, 1>(r, row);
    case 8:
      return colour ? AddRow<8, 3>(r, row) : AddRow<8, 1>(r, row);
    default:
      return AddRow<kTrueColourBits, 3>(r, row);
  }
}

// OutputBand draws the band that the job describes, at the picture size the job holds: for this one call they
// are the reduced picture's. The producer's own are put back after it, since it reads them for its next band.
Status RecordBand(ImportJob& job, ReducedBands& r) {
  const uint32_t imageWidth = job.imageWidth;
  const uint32_t imageLength = job.imageLength;
  const uint32_t directWidth = job.directWidth;
  const uint32_t directHeight = job.directHeight;
  const uint32_t reverseBitOrder = job.reverseBitOrder;
  BITMAPINFO* const bitmapInfo = job.bitmapInfo;
  uint8_t* const bandBits = job.bandBits;
  const uint32_t bandTop = job.bandTop;
  const uint32_t bandRows = job.bandRows;
  const uint32_t bandBytes = job.bandBytes;

  const bool stretched = r.pictureWidth != r.width || r.pictureHeight != r.length;
  job.imageWidth = r.width;
  job.imageLength = r.length;
  job.directWidth = stretched ? r.pictureWidth : 0;
  job.directHeight = stretched ? r.pictureHeight : 0;
  job.reverseBitOrder = 0;  // the source's bits were put in order before they were summed
  job.bitmapInfo = r.info;
  job.bandBits = r.band + size_t{r.bandCapacity - r.bandRows} * r.stride;
  job.bandTop = r.bandTop;
  job.bandRows = r.bandRows;
  job.bandBytes = r.bandRows * r.stride;
  const Status status = OutputBand(job);

  job.imageWidth = imageWidth;
  job.imageLength = imageLength;
  job.directWidth = directWidth;
  job.directHeight = directHeight;
  job.reverseBitOrder = reverseBitOrder;
  job.bitmapInfo = bitmapInfo;
  job.bandBits = bandBits;
  job.bandTop = bandTop;
  job.bandRows = bandRows;
  job.bandBytes = bandBytes;

  r.bandTop += r.bandRows;
  r.bandRows = 0;
  return status;
}

// Turns the sums into the next reduced row of the band, rounding each average to the nearest level, and
// records the band when it is full or the picture's last row is in.
Status EndReducedRow(ImportJob& job, ReducedBands& r) {
  uint8_t* out = r.band + size_t{r.bandCapacity - 1 - r.bandRows} * r.stride;
  const uint32_t* sums = r.sums;
  uint32_t x = 0;
  for (uint32_t column = 0; column < r.width; ++column, x += r.factorX) {
    const uint32_t pixels = r.rowsSummed * std::min(r.factorX, r.sourceWidth - x);
    for (uint32_t c = 0; c < r.channels; ++c) *out++ = static_cast<uint8_t>((*sums++ + pixels / 2) / pixels);
  }
  std::memset(r.sums, 0, size_t{r.width} * r.channels * sizeof(uint32_t));
  r.rowsSummed = 0;
  ++r.bandRows;
  if (r.bandRows == r.bandCapacity || r.sourceRow == r.sourceLength) return RecordBand(job, r);
  return StatusOk;
}

// Each colour-table entry as the reduced bitmap writes it; true when every entry is grey.
bool FillColours(ReducedBands& r, const BITMAPINFO& source) {
  if (r.sourceBits == kTrueColourBits) return false;
  const uint32_t entries = 1u << r.sourceBits;
  bool grey = true;
  for (uint32_t i = 0; i < entries; ++i) {
    const RGBQUAD& q = source.bmiColors[i];
    r.colours[i][0] = q.rgbBlue;
    r.colours[i][1] = q.rgbGreen;
    r.colours[i][2] = q.rgbRed;
    grey = grey && q.rgbBlue == q.rgbGreen && q.rgbGreen == q.rgbRed;
  }
  return grey;
}

}  // namespace

Status BeginReducedBands(ImportJob& job, uint32_t& pictureWidth, uint32_t& pictureHeight, uint32_t& unitsPerInch) {
  const BITMAPINFOHEADER& source = job.bitmapInfo->bmiHeader;
  const uint32_t sourceWidth = static_cast<uint32_t>(source.biWidth);
  const uint32_t sourceLength = static_cast<uint32_t>(source.biHeight);  // the whole picture's, before any band
  const uint64_t wide = std::max(pictureWidth, 1u);
  const uint64_t high = std::max(pictureHeight, 1u);

  // The smallest whole factor that brings both sides within a metafile's coordinates.
  const uint64_t factor = std::max(DivideRoundingUp(wide, kLargestSide), DivideRoundingUp(high, kLargestSide));
  const uint64_t reducedWidth = DivideRoundingUp(wide, factor);
  const uint64_t reducedHeight = DivideRoundingUp(high, factor);
  // Along an axis that a resolution that is not square stretches, fewer source pixels go into a reduced one,
  // so that what is left of the stretch only widens: no source row or column is dropped.
  // A block is never larger than the bitmap.
  const uint64_t factorX = std::min<uint64_t>(DivideRoundingUp(uint64_t{sourceWidth} * factor, wide), sourceWidth);
  const uint64_t factorY = std::min<uint64_t>(DivideRoundingUp(uint64_t{sourceLength} * factor, high), sourceLength);
  if (factorX > kMostPixelsAveraged || factorY > kMostPixelsAveraged || factorX * factorY > kMostPixelsAveraged) {
    return Refuse(job, ReasonReductionTooLarge, pictureWidth, pictureHeight,
                  static_cast<uint32_t>(std::min<uint64_t>(factorX, UINT32_MAX)),
                  static_cast<uint32_t>(std::min<uint64_t>(factorY, UINT32_MAX)));
  }

  ReducedBands plan{};
  plan.sourceWidth = sourceWidth;
  plan.sourceLength = sourceLength;
  plan.sourceBits = source.biBitCount;
  plan.sourceStride = static_cast<uint32_t>((uint64_t{plan.sourceBits} * sourceWidth + 31) / 32 * 4);
  plan.factorX = static_cast<uint32_t>(factorX);
  plan.factorY = static_cast<uint32_t>(factorY);
  plan.width = static_cast<uint32_t>(DivideRoundingUp(sourceWidth, factorX));
  plan.length = static_cast<uint32_t>(DivideRoundingUp(sourceLength, factorY));
  plan.pictureWidth = static_cast<uint32_t>(reducedWidth);
  plan.pictureHeight = static_cast<uint32_t>(reducedHeight);
  plan.channels = FillColours(plan, *job.bitmapInfo) ? 1 : 3;
  plan.stride = (plan.width * plan.channels + 3) & ~3u;
  plan.bandCapacity = std::clamp(kReducedBandBytes / plan.stride, 1u, plan.length);

  // One block: the record, the reduced bitmap's header (with its grey ramp), the sums and the band.
  const uint32_t tableEntries = plan.channels == 1 ? kGreyEntries : 0;
  const size_t recordBytes = RoundUpToEight(sizeof(ReducedBands));
  const size_t infoBytes = RoundUpToEight(sizeof(BITMAPINFOHEADER) + size_t{tableEntries} * sizeof(RGBQUAD));
  const size_t sumBytes = size_t{plan.width} * plan.channels * sizeof(uint32_t);
  const size_t bandBytes = size_t{plan.bandCapacity} * plan.stride;
  const size_t blockBytes = recordBytes + infoBytes + sumBytes + bandBytes;
  auto* block = static_cast<uint8_t*>(HeapAlloc(g_heap, HEAP_ZERO_MEMORY, blockBytes));
  if (block == nullptr) return Refuse(job, ReasonNoReductionMemory, static_cast<uint32_t>(blockBytes));
  auto* r = reinterpret_cast<ReducedBands*>(block);
  *r = plan;
  r->info = reinterpret_cast<BITMAPINFO*>(block + recordBytes);
  r->sums = reinterpret_cast<uint32_t*>(block + recordBytes + infoBytes);
  r->band = block + recordBytes + infoBytes + sumBytes;  // zero-filled: the rows' padding stays 0

  BITMAPINFOHEADER& header = r->info->bmiHeader;
  header.biSize = sizeof(BITMAPINFOHEADER);
  header.biWidth = static_cast<LONG>(r->width);
  header.biHeight = static_cast<LONG>(r->length);
  header.biPlanes = 1;
  header.biBitCount = static_cast<WORD>(8 * r->channels);
  header.biCompression = BI_RGB;
  header.biClrUsed = tableEntries;
  for (uint32_t i = 0; i < tableEntries; ++i) {
    const auto level = static_cast<uint8_t>(i);
    r->info->bmiColors[i] = RGBQUAD{level, level, level, 0};
  }

  // The physical size is kept along the longer side, where a partly covered last block weighs least: its units
  // over the units per inch are the picture's inches as nearly as a whole number of units per inch allows.
  if (unitsPerInch > 1) {
    const bool across = wide >= high;
    const uint64_t units = across ? reducedWidth : reducedHeight;
    const uint64_t whole = across ? wide : high;
    const uint64_t perInch = (uint64_t{unitsPerInch} * units * 2 + whole) / (2 * whole);
    unitsPerInch = static_cast<uint32_t>(std::max<uint64_t>(perInch, 1));
  }
  Doubt(job, WarningPictureReduced, pictureWidth, pictureHeight, r->pictureWidth, r->pictureHeight);
  pictureWidth = r->pictureWidth;
  pictureHeight = r->pictureHeight;
  job.reducedBands = r;
  job.bandSink = ReduceBand;
  return StatusOk;
}

Status ReduceBand(ImportJob& job) {
  ReducedBands& r = *job.reducedBands;
  if (job.reverseBitOrder) ReverseBitOrder(job.bandBits, job.bandBytes);
  // Rows run bottom-up in the band: the band's top row is its last.
  for (uint32_t i = job.bandRows; i-- > 0 && r.sourceRow < r.sourceLength;) {
    AddSourceRow(r, job.bandBits + size_t{i} * r.sourceStride);
    ++r.sourceRow;
    ++r.rowsSummed;
    if (r.rowsSummed == r.factorY || r.sourceRow == r.sourceLength) {
      if (Status status = EndReducedRow(job, r); status != StatusOk) return status;
    }
  }
  return StatusOk;
}

Status FinishReducedBands(ImportJob& job) {
  if (job.reducedBands == nullptr) return StatusOk;
  ReducedBands& r = *job.reducedBands;
  if (r.rowsSummed != 0) {
    if (Status status = EndReducedRow(job, r); status != StatusOk) return status;
  }
  return r.bandRows != 0 ? RecordBand(job, r) : StatusOk;
}

}  // namespace mora
