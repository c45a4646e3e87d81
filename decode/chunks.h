// The extended import's chunk reader: reads one chunk of the picture (a strip, or a tile) from the file and
// decodes it whole into rows of the file's own samples, for every compression the codec table admits.
//
// The producers of the converted layouts (strips in one or in separate planes, tiles) are built on it: they
// say which chunk they want and what shape its rows have, undo Predictor 2 on the rows, and pass them to the
// row writer (output/converted_rows.h). The classic import never uses it.
//
//   ChunkReader reader{};
//   Status status = BeginChunks(job, reader, largestChunkBytes);
//   for each chunk the producer needs:
//     if (status == StatusOk) status = ReadChunk(job, reader, index, shape, rows, decoded);
//   EndChunks(reader);                                                    // always
//
// Chunks are located through job.stripOffsets and job.stripByteCounts (for a tiled file the structure reader
// keeps TileOffsets and TileByteCounts there, and job.stripCount is the number of tiles). A chunk without a
// byte count is read as far as the data its codec needs can go, within a bound of its decoded size.
//
// The rows come out as the file stores them: in FillOrder 1 bit order (a FillOrder-2 file's stored bytes are
// reversed before decoding, as job.reverseInputBits says), in the file's byte order, Predictor 2 not undone.
#pragma once

#include <cstdint>

#include "core/import_job.h"
#include "core/status.h"

namespace mora {

struct Codec;

// The rows one chunk decodes to.
struct ChunkShape {
  uint32_t width;     // pixels per row (the fax codes count their rows in pixels)
  uint32_t rowBytes;  // bytes per decoded row: (width * bits per sample * samples in the plane + 7) / 8
  uint32_t rows;      // rows the chunk holds (the last strip of a picture may hold fewer than RowsPerStrip)
};

// Working memory of a run of chunks: the input block and the codec's own state (the LZW string table, the fax
// change lists, zlib's stream), obtained once for the picture and reused for every chunk. Zero-initialise it;
// end it with EndChunks.
struct ChunkReader {
  const Codec* codec;
  uint8_t* input;          // module-heap block of the chunk's stored bytes
  uint32_t inputCapacity;  // its size
  void* state;             // the codec's own state, or none
  uint32_t stateBytes;
  // A chunk read in pieces: its stored bytes read this many at a time (at least 4096) and, for LZW, the history
  // its decoder keeps (at least kLzwLeastHistoryBytes); 0 for the defaults, 64 KiB and kLzwHistoryBytes. A
  // producer that runs many readers side by side gives each less.
  uint32_t pieceWindowBytes;
  uint32_t pieceHistoryBytes;
};

// Finds the job's codec and obtains what every chunk up to largestChunkBytes decoded bytes needs.
// StatusUnsupportedCompression (with its reason) for a compression the job's import does not admit;
// StatusNoMemory when the blocks cannot be had.
Status BeginChunks(ImportJob& job, ChunkReader& reader, uint32_t largestChunkBytes);

// Reads chunk index and decodes it into output: shape.rows rows of shape.rowBytes bytes, one after another.
// decoded receives how many of those bytes the chunk's data gave; every byte after them is 0. Data that end
// before the chunk does are no fault here (the caller notes the doubt); data that cannot be decoded end with
// StatusBadFile and a reason naming the chunk and where in it decoding stopped. A chunk past the end of the
// file, or one that cannot be read, ends with the reason the strip readers give.
Status ReadChunk(ImportJob& job, ChunkReader& reader, uint32_t index, const ChunkShape& shape, uint8_t* output,
                 uint32_t& decoded);

// Releases the blocks; safe on a reader that BeginChunks could not complete, and more than once.
void EndChunks(ChunkReader& reader);

// A chunk read a piece of its rows at a time, for the chunks too large to be decoded whole, where the codec can
// (ChunkPiecesAdmitted: no compression, LZW, Deflate and PackBits):
//
//   Status status = StartChunkPieces(job, reader, index, shape, pieceRows);   // the whole chunk's shape
//   for each piece, top first:
//     if (status == StatusOk) status = ReadChunkPiece(job, reader, rows, output, decoded);
//
// The pieces together give ReadChunk's rows of the chunk, with its refusals (a refusal may come at a later
// piece, after earlier rows went out), except that Deflate is decoded by zlib alone (see decode/deflate.h). The
// working memory stays within a window of stored bytes and, for LZW, a bounded history of its output (about
// kLzwHistoryBytes) and one piece, whatever the chunk declares. PackBits is decoded as one run stream,
// which gives the bytes that DecodePackBitsChunk's rows give.
bool ChunkPiecesAdmitted(const ImportJob& job);
// About the least memory one reader of pieces takes for the job's codec (its state, its codec's own blocks, the
// least window and history): what a producer that runs readers side by side weighs against holding whole chunks.
uint64_t ChunkPieceReaderBytes(const ImportJob& job);
// Locates chunk index as ReadChunk does (with its refusals) and makes the reader ready for pieces of at most
// pieceRows rows. Each reader reads its chunk from its own place in the file, so that the chunks of several
// planes, each with a reader of its own, can be read in pieces in turn.
Status StartChunkPieces(ImportJob& job, ChunkReader& reader, uint32_t index, const ChunkShape& shape,
                        uint32_t pieceRows);
// Decodes the chunk's next rows rows (at most pieceRows, and no more than the chunk has left) into output;
// decoded receives how many of their bytes the data gave, every byte after them being 0.
Status ReadChunkPiece(ImportJob& job, ChunkReader& reader, uint32_t rows, uint8_t* output, uint32_t& decoded);

// How the chunk reader decodes one compression: the chunk column of the codec table (decode/codecs.h).
struct ChunkCodec {
  // Obtains the codec's own state for chunks of up to largestChunkBytes decoded bytes (reader.state holds the
  // reader's block, whose codec part it fills); nullptr when the codec needs none.
  Status (*begin)(ImportJob& job, ChunkReader& reader, uint32_t largestChunkBytes);
  // Decodes the stored bytes of chunk index (storedBytes of them at reader.input, bits already in FillOrder 1
  // order) into output, writing no byte beyond the chunk's rows; decoded receives how many of them the data
  // gave (ReadChunk clears the rest). nullptr: the stored bytes are the rows themselves, read straight into
  // output.
  Status (*decode)(ImportJob& job, ChunkReader& reader, uint32_t index, const ChunkShape& shape, uint32_t storedBytes,
                   uint8_t* output, uint32_t& decoded);
  // The most stored bytes that chunkBytes decoded bytes of this shape can take: what is read of a chunk the file
  // gives no byte count for (no more than the file holds from the chunk's offset on).
  uint64_t (*storedBound)(const ChunkShape& shape, uint64_t chunkBytes);
  // The decoder writes each row into a row area of shape.rowBytes behind the stored bytes in the input block (from
  // the first multiple of 8 after them) before it copies the row out, as the row decoders want their rows in the
  // block they read.
  bool rowAreaBehindInput;
  // Decodes a chunk of more than kChunkWholeReadBytes stored bytes from the file, reading them a window at a
  // time from the chunk's offset (the file position stands there), so that the input block never holds more
  // than a window of them; counted says that storedBytes is the chunk's byte count. nullptr: every chunk is
  // read whole.
  Status (*stream)(ImportJob& job, ChunkReader& reader, uint32_t index, const ChunkShape& shape, uint32_t storedBytes,
                   bool counted, uint8_t* output, uint32_t& decoded);
  // Pieces (StartChunkPieces, ReadChunkPiece): makes the codec ready for the located chunk (the file position at
  // its first stored byte), and decodes its next bytes (whole rows) into output. nullptr: no pieces.
  Status (*startPieces)(ImportJob& job, ChunkReader& reader, uint32_t pieceBytes);
  Status (*readPiece)(ImportJob& job, ChunkReader& reader, uint32_t bytes, uint8_t* output, uint32_t& decoded);
  // About the least memory of the codec's own that a reader of pieces keeps (its tables, its least history);
  // nullptr: none beyond the reader's state and window. ChunkPieceReaderBytes adds them.
  uint64_t (*pieceStateBytes)(const ImportJob& job);
};

// The most stored bytes a codec with a stream decoder reads at once.
constexpr uint32_t kChunkWholeReadBytes = 1u << 20;

// The chunk columns of the codec table's rows.
extern const ChunkCodec kUncompressedChunks;
extern const ChunkCodec kModifiedHuffmanChunks;
extern const ChunkCodec kLzwChunks;
extern const ChunkCodec kPackBitsChunks;
extern const ChunkCodec kFaxChunks;      // compressions 3 and 4
extern const ChunkCodec kDeflateChunks;  // compressions 8 and 32946

}  // namespace mora
