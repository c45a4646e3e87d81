// The plan of a converted layout's strips or tiles, and what its producers share: reading one chunk, with its
// short data noted and Predictor 2 undone, and the blocks they work in.
#include "decode/converted_layout.h"

#include "core/checked_math.h"
#include "core/module.h"
#include "core/reason.h"
#include "core/tiff_codes.h"
#include "decode/converted_chunks.h"
#include "decode/predictor.h"
#include "output/sample_converter.h"

namespace mora {
namespace {

uint32_t CeilDivide(uint32_t a, uint32_t b) {
  return a / b + (a % b != 0 ? 1u : 0u);
}

// Bytes of one group of width pixels in one plane, as the converter lays its groups out.
uint64_t GroupBytes(const SampleConverter& c, uint32_t width) {
  if (c.rowsPerGroup > 1 || c.subsampleX > 1) {
    return (uint64_t{width} + c.subsampleX - 1) / c.subsampleX * (c.subsampleX * c.subsampleY + 2);
  }
  const uint64_t perPlane = c.planes == 1 ? c.samplesPerPixel : 1;
  return (uint64_t{width} * perPlane * c.bitsPerSample + 7) / 8;
}

bool Fits(uint64_t value, uint32_t& out) {
  if (value > 0xFFFFFFFFu) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

bool ChunksArePredicted(const ImportJob& job) {
  const bool predictedCodec = job.compression == CompressionLzw || job.compression == CompressionAdobeDeflate ||
                              job.compression == CompressionDeflate;
  return predictedCodec && job.predictor == PredictorHorizontal;
}

Status PlanConvertedLayout(ImportJob& job, ConvertedLayout& layout) {
  const SampleConverter& c = *job.converter;
  layout = ConvertedLayout{};
  layout.planes = c.planes;
  const bool blocks = c.subsampleX > 1 || c.rowsPerGroup > 1;
  const uint32_t planeBits = c.bitsPerSample * (c.planes == 1 ? c.samplesPerPixel : 1);  // checked by the converter
  if (blocks && ChunksArePredicted(job)) {
    return Refuse(job, ReasonLayoutNotDrawn, TagPredictor, job.predictor, job.photometric, job.bitsPerSample);
  }
  if (job.tiled) {
    const bool wholeBytes = (uint64_t{job.tileWidth} * planeBits) % 8 == 0;
    const bool wholeBlocks = !blocks || (job.tileWidth % c.subsampleX == 0 && job.tileLength % c.subsampleY == 0);
    if (job.tileWidth == 0 || job.tileLength == 0 || !wholeBytes || !wholeBlocks) {
      return Refuse(job, ReasonTileSize, job.tileWidth, job.tileLength, planeBits);
    }
    layout.chunkWidth = job.tileWidth;
    layout.chunkRows = job.tileLength;
    layout.chunksAcross = CeilDivide(c.storedWidth, job.tileWidth);
  } else {
    layout.chunkWidth = c.storedWidth;
    layout.chunkRows = job.rowsPerStrip < c.storedLength ? job.rowsPerStrip : c.storedLength;
    // A strip of YCbCr holds whole rows of blocks, but for the picture's last.
    if (layout.chunkRows % c.rowsPerGroup != 0 && layout.chunkRows != c.storedLength) {
      return Refuse(job, ReasonLayoutNotDrawn, TagRowsPerStrip, job.rowsPerStrip, job.photometric, job.bitsPerSample);
    }
    layout.chunksAcross = 1;
  }
  layout.chunksDown = CeilDivide(c.storedLength, layout.chunkRows);
  uint32_t needed = 0;
  if (!MultiplyChecked(layout.chunksAcross, layout.chunksDown, layout.chunksPerPlane) ||
      !MultiplyChecked(layout.chunksPerPlane, layout.planes, needed)) {
    needed = UINT32_MAX;
  }
  if (job.stripCount < needed) return Refuse(job, ReasonTooFewChunks, job.stripCount, layout.planes, needed);

  layout.chunkGroups = CeilDivide(layout.chunkRows, c.rowsPerGroup);
  uint64_t band = 0;
  if (job.tiled) band = uint64_t{c.inputGroupBytes} * layout.chunkGroups * layout.planes;
  if (!Fits(GroupBytes(c, layout.chunkWidth), layout.chunkGroupBytes) ||
      !Fits(uint64_t{layout.chunkGroupBytes} * layout.chunkGroups * layout.planes, layout.chunkBytes) ||
      !Fits(band, layout.bandBytes)) {
    return Refuse(job, ReasonChunkTooLarge, layout.chunkWidth, layout.chunkRows, planeBits);
  }
  layout.chunkBytes = layout.chunkGroupBytes * layout.chunkGroups;  // within the checked product with the planes
  if (job.tiled) layout.bandBytes = c.inputGroupBytes * layout.chunkGroups;
  return StatusOk;
}

void UndoChunkPredictor(const ImportJob& job, const ConvertedLayout& layout, uint8_t* rows, uint32_t groups) {
  const SampleConverter& c = *job.converter;
  if (!ChunksArePredicted(job) || c.inputDifferenced) return;  // else the converter sums them
  const uint32_t samples = c.planes == 1 ? c.samplesPerPixel : 1;
  for (uint32_t g = 0; g < groups; ++g) {
    UndoPredictorRow(rows + size_t{g} * layout.chunkGroupBytes, layout.chunkGroupBytes, c.bitsPerSample, samples,
                     c.bigEndian != 0);
  }
}

Status ReadConvertedChunk(ImportJob& job, ChunkReader& reader, const ConvertedLayout& layout, uint32_t index,
                          uint32_t groups, uint8_t* output) {
  const ChunkShape shape{layout.chunkWidth, layout.chunkGroupBytes, groups};
  const uint32_t bytes = layout.chunkGroupBytes * groups;  // groups are at most the plan's chunkGroups
  uint32_t decoded = 0;
  if (Status status = ReadChunk(job, reader, index, shape, output, decoded); status != StatusOk) return status;
  if (decoded < bytes) Doubt(job, WarningChunkShort, index, decoded, bytes);
  UndoChunkPredictor(job, layout, output, groups);
  return StatusOk;
}

Status BeginConverted(ImportJob& job, const ConvertedLayout& layout, ConvertedWork& work) {
  work = ConvertedWork{};
  const SampleConverter& c = *job.converter;
  work.planesRead = c.planes < kPlanesDecoded ? c.planes : kPlanesDecoded;
  // The chunks of every plane read, and for tiles one plane's row of tiles for each; the plan checked both sizes.
  const uint32_t chunkBlock = layout.chunkBytes * (layout.bandBytes != 0 ? 1 : work.planesRead);
  const uint32_t bandBlock = layout.bandBytes * work.planesRead;
  work.chunks = static_cast<uint8_t*>(HeapAlloc(g_heap, 0, chunkBlock));
  if (work.chunks == nullptr) return Refuse(job, ReasonConvertedNoMemory, chunkBlock);
  if (bandBlock != 0) {
    // Zero-filled: a row of tiles that a short file never fills shows as zero samples.
    work.bands = static_cast<uint8_t*>(HeapAlloc(g_heap, HEAP_ZERO_MEMORY, bandBlock));
    if (work.bands == nullptr) return Refuse(job, ReasonConvertedNoMemory, bandBlock);
  }
  if (Status status = BeginChunks(job, work.reader, layout.chunkBytes); status != StatusOk) return status;
  if (BeginConvertedRows(job, c, work.writer) != StatusOk) {
    // The most the row writer asks for: one band, and for a turned picture the whole converted picture beside it.
    const uint64_t picture = c.transposes
                                 ? (uint64_t{c.storedRowOutputBytes} + 3) * c.storedLength
                                 : uint64_t{kConvertedBandBytes} + (uint64_t{c.storedRowOutputBytes} + 3) * 4;
    return Refuse(job, ReasonConvertedNoMemory, picture > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(picture));
  }
  return StatusOk;
}

void EndConverted(ConvertedWork& work) {
  EndConvertedRows(work.writer);
  EndChunks(work.reader);
  if (work.chunks != nullptr) HeapFree(g_heap, 0, work.chunks);
  if (work.bands != nullptr) HeapFree(g_heap, 0, work.bands);
  work.chunks = nullptr;
  work.bands = nullptr;
}

}  // namespace mora
