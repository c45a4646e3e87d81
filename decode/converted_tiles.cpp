// The producer of converted layouts in tiles: a band is one row of tiles. Each plane's tiles of the row are read
// whole, one at a time, each into its own place in the band, and the converter takes every stored row from them
// a tile's width at a time. Where it cannot (a tile's bitmap pixels would not start on a whole byte, or the tiles
// kept apart would not fit 32-bit sizes), the tiles are laid side by side into full-width rows (the edge tiles
// cut to the picture) instead. Either way the rows then go to the row writer, Predictor 2 undone before, or by
// the converter where it can sum the differences in the same pass.
#include <cstring>

#include "core/reason.h"
#include "decode/converted_chunks.h"
#include "decode/converted_layout.h"
#include "output/sample_converter.h"

namespace mora {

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
