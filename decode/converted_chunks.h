// What the producers of the converted layouts share: their blocks, the chunk reader and the row writer of one
// picture, and the reading of one chunk.
#pragma once

#include <cstdint>

#include "core/import_job.h"
#include "core/status.h"
#include "decode/chunks.h"
#include "decode/converted_layout.h"
#include "output/converted_rows.h"

namespace mora {

// The planes whose chunks are decoded: the converter reads no more (the rest are extra samples it ignores).
constexpr uint32_t kPlanesDecoded = 8;

struct ConvertedWork {
  uint32_t planesRead;  // the converter's planes, at most kPlanesDecoded
  // Strips: one chunk of each plane read, layout.chunkBytes apart. Tiles: one tile.
  uint8_t* chunks;
  // Tiles: a row of tiles of each plane read, layout.bandBytes apart; none for strips.
  uint8_t* bands;
  ChunkReader reader;
  ConvertedRowWriter writer;
};

// Obtains the blocks, the chunk reader and the row writer (each refusal with its reason). End it with
// EndConverted, also when this fails.
Status BeginConverted(ImportJob& job, const ConvertedLayout& layout, ConvertedWork& work);
void EndConverted(ConvertedWork& work);

// Undoes Predictor 2 on groups groups of one plane's chunk rows at rows (layout.chunkGroupBytes apart) where the
// chunks are differenced and the converter does not sum the differences itself.
void UndoChunkPredictor(const ImportJob& job, const ConvertedLayout& layout, uint8_t* rows, uint32_t groups);

// Reads chunk index whole into output: groups groups (layout.chunkGroups, or fewer for the picture's last strip),
// notes a chunk whose data end early, and undoes Predictor 2 on each of its rows.
Status ReadConvertedChunk(ImportJob& job, ChunkReader& reader, const ConvertedLayout& layout, uint32_t index,
                          uint32_t groups, uint8_t* output);

}  // namespace mora
