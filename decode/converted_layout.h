// The extended import's converted layouts: how the picture's strips or tiles are laid out, planned once from the
// directory and the prepared sample converter, for the structure reader (which refuses what cannot be planned)
// and for the producers that read the chunks through the chunk reader (decode/chunks.h) and pass their rows to
// the row writer (output/converted_rows.h).
//
// A chunk is a strip or a tile. Strips are one chunk wide; tiles are laid side by side into full-width rows, one
// row of tiles at a time. With separate planes, plane p's chunk c is chunk p * chunksPerPlane + c.
#pragma once

#include <cstdint>

#include "core/import_job.h"
#include "core/status.h"

namespace mora {

struct ConvertedLayout {
  uint32_t planes;           // planes the chunks come in: 1, or every sample its own
  uint32_t chunkWidth;       // pixels of a chunk's row: the picture's width for strips, TileWidth for tiles
  uint32_t chunkRows;        // rows of a whole chunk: RowsPerStrip (at most the picture's length), or TileLength
  uint32_t chunksAcross;     // 1 for strips
  uint32_t chunksDown;       // strips, or rows of tiles
  uint32_t chunksPerPlane;   // chunksAcross * chunksDown
  uint32_t chunkGroupBytes;  // bytes of a group (a row, or a row of YCbCr blocks) of a chunk in one plane
  uint32_t chunkGroups;      // groups of a whole chunk
  uint32_t chunkBytes;       // chunkGroupBytes * chunkGroups
  // Tiles: the bytes of one plane's row of tiles laid side by side and cut to the picture's width (the
  // converter's group bytes times chunkGroups); 0 for strips, whose chunks are passed on as they are.
  uint32_t bandBytes;
};

// Whether the chunks' rows are differenced (Predictor 2): only the codecs that define a predictor (LZW and
// Deflate) difference them; the tag beside another compression says nothing, as libtiff reads it.
bool ChunksArePredicted(const ImportJob& job);

// Plans the layout of job.converter's picture from the job's strip or tile fields. Refuses, with a reason, tiles of
// no size or whose rows do not end on a byte (or a YCbCr block), strips of YCbCr that cut its blocks, fewer
// offsets than the planes take, and chunks whose sizes do not fit 32 bits.
Status PlanConvertedLayout(ImportJob& job, ConvertedLayout& layout);

// The producers: every chunk of a picture in strips (one plane or several) or in tiles, top first, through the
// chunk reader into the row writer.
Status ReadConvertedStrips(ImportJob& job);
Status ReadConvertedTiles(ImportJob& job);

}  // namespace mora
