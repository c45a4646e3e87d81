// The producer of converted layouts in tiles: a band is one row of tiles. Each plane's tiles of the row are read
// whole, one at a time, each into its own place in the band, and the converter takes every stored row from them
// a tile's width at a time. Where it cannot (a tile's bitmap pixels would not start on a whole byte, or the tiles
// kept apart would not fit 32-bit sizes), the tiles are laid side by side into full-width rows (the edge tiles
// cut to the picture) instead. Either way the rows then go to the row writer, Predictor 2 undone before, or by
// the converter where it can sum the differences in the same pass.
//
// A row of tiles too large to be held (large tiles, or many of them across a wide picture) is decoded in pieces
// of its rows instead, where the codec can: every tile of the row has a chunk reader of its own, and each piece
// takes the same rows of every tile, so that the band holds only those rows.
#include <algorithm>
#include <cstring>

#include "core/module.h"
#include "core/reason.h"
#include "decode/converted_chunks.h"
#include "decode/converted_layout.h"
#include "decode/lzw.h"
#include "output/sample_converter.h"
#include "platform/win32.h"

namespace mora {
namespace {

// A row of tiles is read whole while it (of every plane read) and twice a tile (the stored bytes of the tile
// being read, and the LZW decoder's own copy of its rows) take no more than this; a larger one is decoded in
// pieces of its rows, each piece of the row within kPieceBandBytes.
constexpr uint64_t kLargestWholeTileRowBytes = 10u << 20;
constexpr uint32_t kPieceBandBytes = 1u << 19;
// What the readers of a row share: their windows of stored bytes (each at most the default 64 KiB), and for LZW
// the history each decoder keeps (each at most the default 1 MiB).
constexpr uint32_t kPieceWindowsBytes = 1u << 19;
constexpr uint32_t kPieceHistoriesBytes = 2u << 20;

// A row of tiles too large to be read whole is decoded in pieces where its readers, one a tile of every plane
// read, take less than the row would (for LZW some 70 KB a reader at the least: 128 LZW tiles of 256 x 256
// across the widest picture keep within the metafile and 16 MB).
bool DecodedInPieces(const ImportJob& job, const ConvertedLayout& layout, uint32_t planesRead) {
  const uint64_t readers = uint64_t{planesRead} * layout.chunksAcross;
  const uint64_t whole = uint64_t{layout.chunkBytes} * (readers + 2);
  return whole > kLargestWholeTileRowBytes && ChunkPiecesAdmitted(job) &&
         readers * ChunkPieceReaderBytes(job) < whole && !StoredRowsComeBottomFirst(job, *job.converter);
}

// The rows of tiles decoded in pieces of pieceGroups groups, kept apart in the band (the converter set to take
// them pieceBytes apart).
Status ReadTilesInPieces(ImportJob& job, const ConvertedLayout& layout, uint32_t pieceGroups) {
  const SampleConverter& c = *job.converter;
  ConvertedLayout pieceLayout = layout;
  pieceLayout.chunkGroups = pieceGroups;
  pieceLayout.chunkBytes = pieceGroups * layout.chunkGroupBytes;         // within the whole tile's checked size
  pieceLayout.bandBytes = layout.chunksAcross * pieceLayout.chunkBytes;  // within kPieceBandBytes, or one group
  ConvertedWork work{};
  Status status = BeginConverted(job, pieceLayout, work);
  // One reader a tile of the row: the work's own for the first, the rest in one block, with the count of bytes
  // each tile's data gave.
  const uint32_t readerCount = work.planesRead * layout.chunksAcross;  // within the plan's checked sizes
  const size_t readersBytes = sizeof(ChunkReader) * readerCount;
  auto* const block = static_cast<uint8_t*>(HeapAlloc(g_heap, HEAP_ZERO_MEMORY, readersBytes + 4 * readerCount));
  auto* const extra = reinterpret_cast<ChunkReader*>(block);
  auto* const decodedInTiles = reinterpret_cast<uint32_t*>(block + readersBytes);
  if (status == StatusOk && block == nullptr) {
    status = Refuse(job, ReasonConvertedNoMemory, static_cast<uint32_t>(readersBytes + 4 * readerCount));
  }
  auto readerOf = [&](uint32_t k) -> ChunkReader& { return k == 0 ? work.reader : extra[k - 1]; };
  // Reader k reads tile k % chunksAcross of the row in plane k / chunksAcross.
  auto tileOf = [&](uint32_t k, uint32_t tileRow) {
    return k / layout.chunksAcross * layout.chunksPerPlane + tileRow * layout.chunksAcross + k % layout.chunksAcross;
  };
  // Those read only pieces, and no chunk whole: none needs a block for a whole chunk's decoded bytes.
  for (uint32_t k = 1; k < readerCount && status == StatusOk; ++k) status = BeginChunks(job, readerOf(k), 0);
  for (uint32_t k = 0; k < readerCount && block != nullptr; ++k) {
    readerOf(k).pieceWindowBytes = std::min<uint32_t>(kPieceWindowsBytes / readerCount, 1u << 16);
    readerOf(k).pieceHistoryBytes = std::min<uint32_t>(kPieceHistoriesBytes / readerCount, kLzwHistoryBytes);
  }
  const uint8_t* planes[kPlanesDecoded] = {};
  for (uint32_t p = 0; p < work.planesRead; ++p) planes[p] = work.bands + size_t{p} * pieceLayout.bandBytes;
  const ChunkShape shape{layout.chunkWidth, layout.chunkGroupBytes, layout.chunkGroups};
  const uint32_t tileBytes = layout.chunkBytes;
  for (uint32_t tileRow = 0; tileRow < layout.chunksDown && status == StatusOk; ++tileRow) {
    const uint32_t top = tileRow * layout.chunkRows;  // below the picture's length, which the plan divided
    const uint32_t rows = c.storedLength - top < layout.chunkRows ? c.storedLength - top : layout.chunkRows;
    for (uint32_t k = 0; k < readerCount && status == StatusOk; ++k) {
      status = StartChunkPieces(job, readerOf(k), tileOf(k, tileRow), shape, pieceGroups);
    }
    // Every tile is decoded to its end (a bottom tile's rows past the picture too), so that a tile whose data end
    // early is noted as when it is read whole.
    for (uint32_t k = 0; k < readerCount; ++k) decodedInTiles[k] = 0;
    for (uint32_t done = 0; done < layout.chunkGroups && status == StatusOk;) {
      const uint32_t count = layout.chunkGroups - done < pieceGroups ? layout.chunkGroups - done : pieceGroups;
      for (uint32_t k = 0; k < readerCount && status == StatusOk; ++k) {
        uint8_t* const piece = work.bands + size_t{k / layout.chunksAcross} * pieceLayout.bandBytes +
                               size_t{k % layout.chunksAcross} * pieceLayout.chunkBytes;
        uint32_t decoded = 0;
        status = ReadChunkPiece(job, readerOf(k), count, piece, decoded);
        decodedInTiles[k] += decoded;
        if (status == StatusOk) UndoChunkPredictor(job, layout, piece, count);
      }
      if (status != StatusOk) break;
      // The picture's rows in this piece: none past its length.
      const uint32_t firstRow = done * c.rowsPerGroup;
      const uint32_t pieceRows = firstRow >= rows                           ? 0
                                 : rows - firstRow < count * c.rowsPerGroup ? rows - firstRow
                                                                            : count * c.rowsPerGroup;
      if (pieceRows != 0) status = WriteConvertedRows(job, work.writer, planes, pieceRows);
      done += count;
    }
    for (uint32_t k = 0; k < readerCount && status == StatusOk; ++k) {
      if (decodedInTiles[k] < tileBytes)
        Doubt(job, WarningChunkShort, tileOf(k, tileRow), decodedInTiles[k], tileBytes);
    }
  }
  if (status == StatusOk) status = FinishConvertedRows(job, work.writer);
  if (block != nullptr) {
    for (uint32_t k = 1; k < readerCount; ++k) EndChunks(extra[k - 1]);
    HeapFree(g_heap, 0, block);
  }
  EndConverted(work);
  return status;
}

}  // namespace

Status ReadConvertedTiles(ImportJob& job) {
  ConvertedLayout layout{};
  if (Status status = PlanConvertedLayout(job, layout); status != StatusOk) return status;
  SampleConverter& c = *job.converter;
  const uint32_t pictureGroupBytes = c.inputGroupBytes;
  const uint32_t planesRead = c.planes < kPlanesDecoded ? c.planes : kPlanesDecoded;
  // Kept apart, a plane's row of tiles takes whole tiles: the last one's columns past the picture too.
  const uint64_t apartBytes = uint64_t{layout.chunksAcross} * layout.chunkBytes;
  const bool apart = apartBytes * planesRead <= UINT32_MAX &&
                     SetInputColumns(c, layout.chunkWidth, layout.chunkGroupBytes, layout.chunkBytes);
  if (apart) layout.bandBytes = static_cast<uint32_t>(apartBytes);
  // Predictor 2 undone by the converter where it can, in its one pass over the rows of tiles.
  const bool differenced = ChunksArePredicted(job) && SetInputDifferenced(c, true);
  if (apart && DecodedInPieces(job, layout, planesRead)) {
    // Pieces of whole groups, as many as kPieceBandBytes holds for the row, and at least one; the converter then
    // takes each tile's part of a piece pieceBytes apart.
    const uint64_t groupRow = uint64_t{layout.chunkGroupBytes} * layout.chunksAcross * planesRead;
    const uint64_t most = kPieceBandBytes / groupRow;
    const uint32_t pieceGroups = most == 0                   ? 1
                                 : most < layout.chunkGroups ? static_cast<uint32_t>(most)
                                                             : layout.chunkGroups;
    if (SetInputColumns(c, layout.chunkWidth, layout.chunkGroupBytes, pieceGroups * layout.chunkGroupBytes)) {
      const Status status = ReadTilesInPieces(job, layout, pieceGroups);
      SetInputColumns(c, c.storedWidth, pictureGroupBytes, 0);
      if (differenced) SetInputDifferenced(c, false);
      return status;
    }
    SetInputColumns(c, layout.chunkWidth, layout.chunkGroupBytes, layout.chunkBytes);  // as it was
  }

  ConvertedWork work{};
  Status status = BeginConverted(job, layout, work);
  const uint8_t* planes[kPlanesDecoded] = {};
  for (uint32_t p = 0; p < work.planesRead; ++p) planes[p] = work.bands + size_t{p} * layout.bandBytes;
  // Orientation 3 and 4 of a reduced picture draw the last stored row first: the rows of tiles are read bottom
  // first.
  const bool bottomFirst = StoredRowsComeBottomFirst(job, c);
  for (uint32_t n = 0; n < layout.chunksDown && status == StatusOk; ++n) {
    const uint32_t tileRow = bottomFirst ? layout.chunksDown - 1 - n : n;
    const uint32_t top = tileRow * layout.chunkRows;  // below the picture's length, which the plan divided
    const uint32_t rows = c.storedLength - top < layout.chunkRows ? c.storedLength - top : layout.chunkRows;
    for (uint32_t p = 0; p < work.planesRead && status == StatusOk; ++p) {
      uint8_t* band = work.bands + size_t{p} * layout.bandBytes;
      for (uint32_t column = 0; column < layout.chunksAcross && status == StatusOk; ++column) {
        const uint32_t index = p * layout.chunksPerPlane + tileRow * layout.chunksAcross + column;
        if (apart) {
          status = ReadConvertedChunk(job, work.reader, layout, index, layout.chunkGroups,
                                      band + size_t{column} * layout.chunkBytes);
          continue;
        }
        status = ReadConvertedChunk(job, work.reader, layout, index, layout.chunkGroups, work.chunks);
        if (status != StatusOk) break;
        // Tile rows end on whole bytes (the plan says so): column's bytes start at a byte of the band's rows.
        const size_t offset = size_t{column} * layout.chunkGroupBytes;
        const size_t left = pictureGroupBytes - offset;
        const size_t bytes = left < layout.chunkGroupBytes ? left : layout.chunkGroupBytes;
        for (uint32_t g = 0; g < layout.chunkGroups; ++g) {
          std::memcpy(band + size_t{g} * pictureGroupBytes + offset, work.chunks + size_t{g} * layout.chunkGroupBytes,
                      bytes);
        }
      }
    }
    if (status == StatusOk) status = WriteConvertedRows(job, work.writer, planes, rows);
  }
  if (status == StatusOk) status = FinishConvertedRows(job, work.writer);
  EndConverted(work);
  // The converter as prepared: whole rows.
  if (apart) SetInputColumns(c, c.storedWidth, pictureGroupBytes, 0);
  if (differenced) SetInputDifferenced(c, false);
  return status;
}

}  // namespace mora
