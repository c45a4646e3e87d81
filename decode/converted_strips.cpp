// The producer of converted layouts in strips: in one plane, or in one plane per sample, each strip of every plane
// read whole (a large uncompressed one in pieces of its rows) and its rows passed on to the row writer, top strip
// first (bottom first where the row writer wants them so: orientation 3 and 4 of a reduced picture). A large LZW,
// Deflate or PackBits strip read top first is decoded in pieces of its rows instead (StartChunkPieces), the planes'
// strips side by side, so that it does not take its size in memory beside the metafile either.
#include "core/checked_math.h"
#include "core/reason.h"
#include "core/tiff_codes.h"
#include "core/value_array.h"
#include "decode/converted_chunks.h"
#include "decode/converted_layout.h"
#include "output/sample_converter.h"

namespace mora {
namespace {

// An uncompressed strip larger than this is read in pieces of whole rows (of whole YCbCr blocks) no larger, so
// that a picture stored in one large strip does not take that strip's size in memory beside the metafile.
constexpr uint32_t kLargestWholeStripBytes = 1u << 20;

// The rows of a piece: the most rows, a multiple of the rows of a group, that divide a strip's rows (any, for a
// single strip a plane) and whose bytes stay within kLargestWholeStripBytes; at least one group.
uint32_t PieceRows(const ConvertedLayout& layout, uint32_t rowsPerGroup) {
  const uint32_t most = kLargestWholeStripBytes / layout.chunkGroupBytes * rowsPerGroup;
  for (uint32_t rows = most < layout.chunkRows ? most : layout.chunkRows; rows > rowsPerGroup; rows -= rowsPerGroup) {
    if (layout.chunksDown == 1 || layout.chunkRows % rows == 0) return rows;
  }
  return rowsPerGroup;
}

// Puts pieces of pieceRows rows in place of the strips: their offsets and byte counts stand in the strip fields,
// the strips' own are kept in the whole-strip fields until RestoreWholeStrips.
Status SplitUncompressedStrips(ImportJob& job, const ConvertedLayout& layout, uint32_t pieceRows) {
  const SampleConverter& c = *job.converter;
  const uint32_t piecesDown = c.storedLength / pieceRows + (c.storedLength % pieceRows != 0 ? 1u : 0u);
  const uint32_t perStrip = layout.chunkRows / pieceRows + (layout.chunkRows % pieceRows != 0 ? 1u : 0u);
  uint32_t count = 0;
  if (!MultiplyChecked(piecesDown, layout.planes, count)) return Refuse(job, ReasonConvertedNoMemory, UINT32_MAX);
  uint32_t* offsets = AllocateValueArray(count);
  uint32_t* counts = job.stripByteCounts != nullptr ? AllocateValueArray(count) : nullptr;
  if (offsets == nullptr || (job.stripByteCounts != nullptr && counts == nullptr)) {
    ReleaseValueArray(offsets);
    ReleaseValueArray(counts);
    return Refuse(job, ReasonConvertedNoMemory, count * 8);
  }
  const uint64_t pieceBytes = uint64_t{pieceRows / c.rowsPerGroup} * layout.chunkGroupBytes;
  for (uint32_t p = 0; p < layout.planes; ++p) {
    for (uint32_t j = 0; j < piecesDown; ++j) {
      const uint32_t strip = p * layout.chunksPerPlane + j / perStrip;  // within the offsets, as planned
      const uint64_t start = (j % perStrip) * pieceBytes;
      const uint64_t offset = job.stripOffsets[strip] + start;
      offsets[p * piecesDown + j] = offset > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(offset);
      if (counts != nullptr) {
        const uint64_t total = strip < ValueArrayCount(job.stripByteCounts) ? job.stripByteCounts[strip] : 0;
        const uint64_t left = start < total ? total - start : 0;
        counts[p * piecesDown + j] = static_cast<uint32_t>(left < pieceBytes ? left : pieceBytes);
      }
    }
  }
  job.wholeStripOffsets = job.stripOffsets;
  job.wholeStripByteCounts = job.stripByteCounts;
  job.stripOffsets = offsets;
  job.stripByteCounts = counts;
  job.stripCount = count;
  job.rowsPerStrip = pieceRows;
  return StatusOk;
}

void RestoreWholeStrips(ImportJob& job, uint32_t stripCount, uint32_t rowsPerStrip) {
  if (job.wholeStripOffsets == nullptr) return;
  ReleaseValueArray(job.stripOffsets);
  ReleaseValueArray(job.stripByteCounts);
  job.stripOffsets = job.wholeStripOffsets;
  job.stripByteCounts = job.wholeStripByteCounts;
  job.wholeStripOffsets = nullptr;
  job.wholeStripByteCounts = nullptr;
  job.stripCount = stripCount;
  job.rowsPerStrip = rowsPerStrip;
}

// The strips decoded in pieces of pieceGroups groups: the chunk block holds one piece of each plane, and each
// plane after the first has a chunk reader of its own, so that the planes' strips are decoded side by side.
Status ReadStripsInPieces(ImportJob& job, const ConvertedLayout& layout, uint32_t pieceGroups) {
  const SampleConverter& c = *job.converter;
  ConvertedLayout pieceLayout = layout;
  pieceLayout.chunkGroups = pieceGroups;
  pieceLayout.chunkBytes = pieceGroups * layout.chunkGroupBytes;  // within the whole chunk's checked size
  ConvertedWork work{};
  Status status = BeginConverted(job, pieceLayout, work);
  ChunkReader planeReaders[kPlanesDecoded] = {};
  ChunkReader* readers[kPlanesDecoded] = {&work.reader};
  uint8_t* planes[kPlanesDecoded] = {};
  for (uint32_t p = 0; p < work.planesRead; ++p) {
    planes[p] = work.chunks + size_t{p} * pieceLayout.chunkBytes;
    if (p == 0) continue;
    readers[p] = &planeReaders[p];
    if (status == StatusOk) status = BeginChunks(job, planeReaders[p], pieceLayout.chunkBytes);
  }
  for (uint32_t strip = 0; strip < layout.chunksDown && status == StatusOk; ++strip) {
    const uint32_t top = strip * layout.chunkRows;  // below the picture's length, which the plan divided
    const uint32_t rows = c.storedLength - top < layout.chunkRows ? c.storedLength - top : layout.chunkRows;
    const uint32_t groups = rows / c.rowsPerGroup + (rows % c.rowsPerGroup != 0 ? 1u : 0u);
    const ChunkShape shape{layout.chunkWidth, layout.chunkGroupBytes, groups};
    uint32_t decodedInStrip[kPlanesDecoded] = {};
    for (uint32_t p = 0; p < work.planesRead && status == StatusOk; ++p) {
      status = StartChunkPieces(job, *readers[p], p * layout.chunksPerPlane + strip, shape, pieceGroups);
    }
    for (uint32_t done = 0; done < groups && status == StatusOk;) {
      const uint32_t count = groups - done < pieceGroups ? groups - done : pieceGroups;
      for (uint32_t p = 0; p < work.planesRead && status == StatusOk; ++p) {
        uint32_t decoded = 0;
        status = ReadChunkPiece(job, *readers[p], count, planes[p], decoded);
        decodedInStrip[p] += decoded;
        if (status == StatusOk) UndoChunkPredictor(job, layout, planes[p], count);
      }
      if (status != StatusOk) break;
      // The picture's rows in this piece: whole groups, but for the picture's last.
      const uint32_t firstRow = done * c.rowsPerGroup;
      const uint32_t pieceRows = rows - firstRow < count * c.rowsPerGroup ? rows - firstRow : count * c.rowsPerGroup;
      status = WriteConvertedRows(job, work.writer, planes, pieceRows);
      done += count;
    }
    const uint32_t bytes = groups * layout.chunkGroupBytes;
    for (uint32_t p = 0; p < work.planesRead && status == StatusOk; ++p) {
      if (decodedInStrip[p] < bytes) {
        Doubt(job, WarningChunkShort, p * layout.chunksPerPlane + strip, decodedInStrip[p], bytes);
      }
    }
  }
  if (status == StatusOk) status = FinishConvertedRows(job, work.writer);
  for (uint32_t p = 1; p < kPlanesDecoded; ++p) EndChunks(planeReaders[p]);
  EndConverted(work);
  return status;
}

// A large compressed strip that must be held whole (its rows are passed on bottom first) decoded into its place a
// piece at a time, as ReadConvertedChunk reads it, so that its stored bytes (and for LZW a second copy of its
// decoded bytes) are not held beside it.
Status ReadWholeChunkInPieces(ImportJob& job, ChunkReader& reader, const ConvertedLayout& layout, uint32_t index,
                              uint32_t groups, uint8_t* output) {
  const uint32_t most = kLargestWholeStripBytes / layout.chunkGroupBytes;
  const uint32_t pieceGroups = most == 0 ? 1 : most;
  const ChunkShape shape{layout.chunkWidth, layout.chunkGroupBytes, groups};
  Status status = StartChunkPieces(job, reader, index, shape, pieceGroups);
  uint32_t decodedInChunk = 0;
  for (uint32_t done = 0; done < groups && status == StatusOk;) {
    const uint32_t count = groups - done < pieceGroups ? groups - done : pieceGroups;
    uint32_t decoded = 0;
    status = ReadChunkPiece(job, reader, count, output + size_t{done} * layout.chunkGroupBytes, decoded);
    decodedInChunk += decoded;
    done += count;
  }
  if (status != StatusOk) return status;
  const uint32_t bytes = layout.chunkGroupBytes * groups;
  if (decodedInChunk < bytes) Doubt(job, WarningChunkShort, index, decodedInChunk, bytes);
  UndoChunkPredictor(job, layout, output, groups);
  return StatusOk;
}

Status ReadStrips(ImportJob& job, const ConvertedLayout& layout) {
  const SampleConverter& c = *job.converter;
  const bool inPieces =
      job.compression != CompressionNone && layout.chunkBytes > kLargestWholeStripBytes && ChunkPiecesAdmitted(job);
  ConvertedWork work{};
  Status status = BeginConverted(job, layout, work);
  const uint8_t* planes[kPlanesDecoded] = {};
  for (uint32_t p = 0; p < work.planesRead; ++p) planes[p] = work.chunks + size_t{p} * layout.chunkBytes;
  // Orientation 3 and 4 of a reduced picture draw the last stored row first: the strips are read bottom first.
  const bool bottomFirst = StoredRowsComeBottomFirst(job, c);
  for (uint32_t n = 0; n < layout.chunksDown && status == StatusOk; ++n) {
    const uint32_t strip = bottomFirst ? layout.chunksDown - 1 - n : n;
    const uint32_t top = strip * layout.chunkRows;  // below the picture's length, which the plan divided
    const uint32_t rows = c.storedLength - top < layout.chunkRows ? c.storedLength - top : layout.chunkRows;
    // The last strip holds only the picture's rows.
    const uint32_t groups = rows / c.rowsPerGroup + (rows % c.rowsPerGroup != 0 ? 1u : 0u);
    for (uint32_t p = 0; p < work.planesRead && status == StatusOk; ++p) {
      uint8_t* const chunk = work.chunks + size_t{p} * layout.chunkBytes;
      const uint32_t index = p * layout.chunksPerPlane + strip;
      status = inPieces ? ReadWholeChunkInPieces(job, work.reader, layout, index, groups, chunk)
                        : ReadConvertedChunk(job, work.reader, layout, index, groups, chunk);
    }
    if (status == StatusOk) status = WriteConvertedRows(job, work.writer, planes, rows);
  }
  if (status == StatusOk) status = FinishConvertedRows(job, work.writer);
  EndConverted(work);
  return status;
}

}  // namespace

Status ReadConvertedStrips(ImportJob& job) {
  ConvertedLayout layout{};
  if (Status status = PlanConvertedLayout(job, layout); status != StatusOk) return status;
  if (layout.chunkBytes <= kLargestWholeStripBytes) return ReadStrips(job, layout);
  if (job.compression != CompressionNone) {
    // Pieces of a strip come top first.
    if (StoredRowsComeBottomFirst(job, *job.converter) || !ChunkPiecesAdmitted(job)) return ReadStrips(job, layout);
    const uint32_t groups = kLargestWholeStripBytes / layout.chunkGroupBytes;
    return ReadStripsInPieces(job, layout, groups == 0 ? 1 : groups);
  }
  const uint32_t stripCount = job.stripCount;
  const uint32_t rowsPerStrip = job.rowsPerStrip;
  Status status = SplitUncompressedStrips(job, layout, PieceRows(layout, job.converter->rowsPerGroup));
  if (status == StatusOk) status = PlanConvertedLayout(job, layout);
  if (status == StatusOk) status = ReadStrips(job, layout);
  RestoreWholeStrips(job, stripCount, rowsPerStrip);
  return status;
}

}  // namespace mora
