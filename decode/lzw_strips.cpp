// The LZW strip reader: reads each strip whole, expands it with DecodeLzwStrip and hands its rows on as one band.
// In the extended import a strip that expands to more than kLargestWholeStripBytes is decoded in pieces instead
// (DecodeLzwPiece): its stored bytes read a window at a time, its rows handed on a band at a time, so that a large
// strip, or a small file that declares one, costs a few megabytes beside the metafile.
#include <algorithm>
#include <cstring>

#include "core/checked_math.h"
#include "core/file_position.h"
#include "core/module.h"
#include "core/reason.h"
#include "core/tiff_codes.h"
#include "core/value_array.h"
#include "decode/band_height.h"
#include "decode/lzw.h"
#include "decode/predictor.h"
#include "decode/strip_producers.h"
#include "output/band_output.h"  // bit reversal
#include "platform/win32.h"

namespace mora {
namespace {

// LZW can make a strip larger than its raw rows; the input area keeps a sixteenth to spare for that.
constexpr uint32_t kInputSpareDivisor = 16;

// The largest input area this decoder takes: 1 431 655 764 bytes, the most for which three times the size and
// two bytes still fit in 32 bits. Larger strips are refused with StatusNoMemory. The bound once made room for an
// array of codes behind the strip's bytes; the codes are now read straight from the bytes, and the bound stays
// so that the same strips are refused.
bool InputCapacityWithinLimit(uint32_t capacity) {
  uint32_t tripled = 0;
  uint32_t bytes = 0;
  return MultiplyChecked(capacity, 3, tripled) && AddChecked(tripled, 2, bytes);
}

// A strip's output area in the strip block: the literal bytes, the strip's bytes and the slack behind them.
bool StripLaneBytes(uint32_t stripBytes, uint32_t& bytes) {
  return AddChecked(stripBytes, kLzwLiteralBytes + kLzwOutputSlack, bytes);
}

// The working blocks, obtained once per image. The strip block holds one lane, or two when the image has
// more than one strip: strips are then decoded into the lanes in turn, so that the bytes a short strip's
// codes do not reach can be taken from the lane of the strip before it (the copies may have overwritten a few
// of them).
struct LzwWorkBlocks {
  uint8_t* input;
  uint8_t* strips;
  uint8_t* band;
  LzwStringEntry* table;
  uint32_t inputCapacity;
  uint32_t laneBytes;
  uint32_t lanes;
};

uint8_t* LaneOutput(const LzwWorkBlocks& blocks, uint32_t lane) {
  return blocks.strips + size_t{lane} * blocks.laneBytes + kLzwLiteralBytes;
}

// Makes room for a strip of count bytes, with a sixteenth to spare so that a run of growing strips does not
// re-size the block every time.
Status GrowInputBlock(ImportJob& job, LzwWorkBlocks& blocks, uint32_t count, uint32_t strip) {
  uint32_t spare = 0;
  uint32_t roundedUp = 0;
  if (!AddChecked(count, count / kInputSpareDivisor, spare) || !AddChecked(count, 1, roundedUp)) {
    return Refuse(job, ReasonNoStripMemory, count, strip);
  }
  uint32_t capacity = std::max(spare & ~1u, roundedUp & ~1u);
  if (!InputCapacityWithinLimit(capacity)) return Refuse(job, ReasonNoStripMemory, capacity, strip);
  void* grown = HeapReAlloc(g_heap, 0, blocks.input, capacity);
  // the old block stays valid and is released by the caller
  if (grown == nullptr) return Refuse(job, ReasonNoStripMemory, capacity, strip);
  blocks.input = static_cast<uint8_t*>(grown);
  blocks.inputCapacity = capacity;
  return StatusOk;
}

Status DecodeStrips(ImportJob& job, LzwWorkBlocks& blocks, uint32_t firstStripRows, uint32_t stride) {
  PresetLzwStringTable(blocks.table);
  for (uint32_t lane = 0; lane < blocks.lanes; ++lane) PresetLzwLiterals(LaneOutput(blocks, lane) - kLzwLiteralBytes);

  uint32_t stripRows = firstStripRows;
  uint32_t stripBytes = job.rowBytes * stripRows;  // both checked when the blocks were sized
  job.bandBits = blocks.band;
  job.bandRows = stripRows;
  job.bandBytes = stride * stripRows;
  uint32_t rowsRemaining = job.imageLength;
  uint32_t rowsDone = 0;
  bool haveReadEnd = false;
  uint32_t readEnd = 0;
  // The extended import reads the codes as libtiff does (see DecodeLzwStripExtended).
  const bool extended = (job.options & ExtendedImport) != 0;

  // A StripByteCounts array read before StripOffsets may be shorter than the strip list: the strips beyond
  // it are read as if the file gave no byte counts.
  const uint32_t byteCountsKnown = ValueArrayCount(job.stripByteCounts);
  // A byte count is checked against the file's size, whatever it is, before any memory is sized from it; a
  // size the seek cannot tell is left to the reads. The position this leaves does not matter: the first strip
  // always seeks.
  uint64_t fileSize = 0;
  if (byteCountsKnown != 0 && !FileSizeOf(job.file, fileSize)) fileSize = UINT64_MAX;

  for (uint32_t index = 0; index < job.stripCount; ++index) {
    const uint32_t offset = job.stripOffsets[index];
    if ((!haveReadEnd || offset != readEnd) && !SeekTo(job.file, offset)) return RefuseStripSeek(job, index, offset);

    DWORD bytesRead = 0;
    if (index < byteCountsKnown) {
      const uint32_t count = job.stripByteCounts[index];
      // The read would come short: refuse before the input block is grown for a count the file cannot hold.
      if (offset > fileSize || count > fileSize - offset) {
        // The reason carries the size in 32 bits: a file of 4 GiB or more is told as the largest value.
        const uint32_t sizeForReason = fileSize > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(fileSize);
        return Refuse(job, ReasonStripPastEnd, index, offset, count, sizeForReason);
      }
      if (count > blocks.inputCapacity) {
        Status grown = GrowInputBlock(job, blocks, count, index);
        if (grown != StatusOk) return grown;
      }
      if (!ReadFile(job.file, blocks.input, count, &bytesRead, nullptr) || bytesRead < count) {
        return Refuse(job, ReasonStripReadFailed, index, offset);
      }
    } else {
      // Without a byte count the strip is whatever one read of inputCapacity bytes delivers.
      if (!ReadFile(job.file, blocks.input, blocks.inputCapacity, &bytesRead, nullptr)) {
        return Refuse(job, ReasonStripReadFailed, index, offset);
      }
    }
    haveReadEnd = true;
    readEnd = offset + bytesRead;  // below 2^32: the seek above reached offset within a 32-bit file position
    if (job.reverseInputBits) ReverseBitOrder(blocks.input, bytesRead);

    // The strip buffer as the previous strip left it: the other lane (or, for the first strip, the zero-filled
    // block); this strip's lane becomes the strip buffer.
    uint8_t* const strip = LaneOutput(blocks, index % blocks.lanes);
    const uint8_t* const before = LaneOutput(blocks, (index + 1) % blocks.lanes);
    uint32_t written = 0;
    LzwFailure failure{};
    Status status =
        extended ? DecodeLzwStripExtended(blocks.input, bytesRead, blocks.table, strip, stripBytes, written, &failure)
                 : DecodeLzwStrip(blocks.input, bytesRead, blocks.table, strip, stripBytes, written, &failure);
    if (status != StatusOk) {
      const uint32_t bit = failure.bit > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(failure.bit);
      return Refuse(job, failure.reason, index, failure.code, bit);
    }
    if (written < stripBytes) {
      // A strip that yields fewer bytes than it should keeps the previous strip's bytes from there on; the
      // extended import fills it with 0 bytes instead, as libtiff does (and as its strips decoded in pieces do).
      if (blocks.lanes == 1 || extended) {
        std::memset(strip + written, 0, stripBytes - written);  // one strip is decoded over zero bytes anyway
      } else {
        std::memcpy(strip + written, before + written, stripBytes - written);
      }
    }

    PlaceStripRows(job, strip, blocks.band, stripRows, stride);
    job.bandTop = rowsDone;
    status = job.bandSink(job);
    if (status != StatusOk) return status;

    rowsRemaining -= stripRows;
    rowsDone += stripRows;
    if (rowsRemaining < stripRows) {
      // The last, shorter strip; after it every surplus strip goes over as a band of 0 rows.
      stripRows = rowsRemaining;
      job.bandRows = stripRows;
      stripBytes = job.rowBytes * stripRows;
      job.bandBytes = stride * stripRows;
    }
  }
  return StatusOk;
}

// ---- The extended import's strips decoded in pieces.

// The most decoded bytes of a strip the extended import expands whole (three blocks of about this size: the
// stored bytes, the expanded strip and its band); larger strips are decoded in pieces.
constexpr uint32_t kLargestWholeStripBytes = 2u << 20;
// A piece's rows: about this many bytes of them (at least one row) go to the band sink at a time.
constexpr uint32_t kPieceBytes = 1u << 19;
// Stored bytes are read this many at a time.
constexpr uint32_t kPieceWindowBytes = 1u << 16;

struct PieceWork {
  LzwPieces pieces;
  uint8_t* regionBlock;  // the decoder's links, the literal bytes, the region and its slack
  // One piece's rows taken out of the region (whose bytes the table may still name), top row first: where
  // Predictor 2 is undone, or where a strip that falls short is filled up.
  uint8_t* rows;
  uint8_t* band;  // the band handed over: rows stride apart, bottom row first
  uint32_t bandRows;
};

bool ReadStoredBytes(void* context, uint8_t* target, uint32_t count, uint32_t& delivered) {
  ImportJob& job = *static_cast<ImportJob*>(context);
  DWORD got = 0;
  if (!ReadFile(job.file, target, count, &got, nullptr)) return false;
  delivered = got;
  if (job.reverseInputBits) ReverseBitOrder(target, delivered);  // FillOrder 2: stored bit-reversed
  return true;
}

// One strip of stripRows rows, the file standing at its first stored byte. A strip that yields fewer bytes than
// its rows take is drawn with 0 bytes from there on, as libtiff fills it.
Status DecodeStripInPieces(ImportJob& job, PieceWork& work, uint32_t index, uint32_t storedBytes, bool counted,
                           uint32_t stripRows, uint32_t stride, uint32_t rowsDone) {
  LzwPieces& pieces = work.pieces;
  const uint32_t rowBytes = job.rowBytes;
  StartLzwPieces(pieces, storedBytes, counted, rowBytes * stripRows);  // within the strip's checked size
  const bool predicted = job.predictor == PredictorHorizontal;
  uint32_t keep = 0;
  for (uint32_t sent = 0; sent < stripRows;) {
    const uint32_t rows = std::min(work.bandRows, stripRows - sent);
    const uint32_t target = (sent + rows) * rowBytes;
    LzwFailure failure{};
    while (!pieces.ended && pieces.written < target) {
      if (DecodeLzwPiece(pieces, keep, target, &failure) == StatusOk) continue;
      if (pieces.readFailed) return Refuse(job, ReasonStripReadFailed, index, job.stripOffsets[index]);
      const uint32_t bit = failure.bit > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(failure.bit);
      return Refuse(job, failure.reason, index, failure.code, bit);
    }
    uint8_t* const decodedRows = pieces.region + (keep - pieces.regionStart);
    if (pieces.written >= target && !predicted) {
      PlaceStripRows(job, decodedRows, work.band, rows, stride);  // reads the rows, changes none of them
    } else {
      const uint32_t decoded = std::min(pieces.written, target) - std::min(pieces.written, keep);
      std::memcpy(work.rows, decodedRows, decoded);
      std::memset(work.rows + decoded, 0, target - keep - decoded);
      PlaceStripRows(job, work.rows, work.band, rows, stride);
    }
    job.bandBits = work.band;
    job.bandRows = rows;
    job.bandBytes = rows * stride;
    job.bandTop = rowsDone + sent;
    if (Status status = job.bandSink(job); status != StatusOk) return status;
    sent += rows;
    keep = target;
  }
  return StatusOk;
}

Status DecodeStripsInPieces(ImportJob& job, PieceWork& work, uint32_t firstStripRows, uint32_t stride,
                            uint32_t uncountedBytes) {
  const uint32_t byteCountsKnown = ValueArrayCount(job.stripByteCounts);
  uint64_t fileSize = 0;
  if (!FileSizeOf(job.file, fileSize)) fileSize = UINT64_MAX;
  work.pieces.source = LzwByteSource{ReadStoredBytes, &job};
  uint32_t rowsLeft = job.imageLength;
  uint32_t rowsDone = 0;
  // The strips that hold the picture's rows; surplus strips are not read.
  for (uint32_t index = 0; index < job.stripCount && rowsLeft > 0; ++index) {
    const uint32_t stripRows = std::min(firstStripRows, rowsLeft);
    const uint32_t offset = job.stripOffsets[index];
    const bool counted = index < byteCountsKnown;
    uint32_t storedBytes = uncountedBytes;  // as the whole strips' reader reads a strip without a byte count
    if (counted) {
      storedBytes = job.stripByteCounts[index];
      if (offset > fileSize || storedBytes > fileSize - offset) {
        const uint32_t sizeForReason = fileSize > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(fileSize);
        return Refuse(job, ReasonStripPastEnd, index, offset, storedBytes, sizeForReason);
      }
    }
    if (!SeekTo(job.file, offset)) return RefuseStripSeek(job, index, offset);
    Status status = DecodeStripInPieces(job, work, index, storedBytes, counted, stripRows, stride, rowsDone);
    if (status != StatusOk) return status;
    rowsLeft -= stripRows;
    rowsDone += stripRows;
  }
  return StatusOk;
}

Status DecodeLzwStripsInPieces(ImportJob& job, uint32_t firstStripRows, uint32_t stride, uint32_t uncountedBytes) {
  uint32_t bandRows = 0;
  if (Status status = ComputeBandHeight(job, kPieceBytes, stride, bandRows); status != StatusOk) return status;
  bandRows = std::min(bandRows, firstStripRows);
  // The region keeps a bounded history of the output, and the piece being decoded.
  uint32_t pieceBytes = 0;
  uint32_t bandBytes = 0;
  uint64_t regionBytes = 0;
  if (!MultiplyChecked(job.rowBytes, bandRows, pieceBytes) || !MultiplyChecked(stride, bandRows, bandBytes) ||
      (regionBytes = uint64_t{kLzwHistoryBytes} + pieceBytes + 2 * kLzwLongestString) + kLzwLinkBytes +
              kLzwLiteralBytes + kLzwOutputSlack >
          UINT32_MAX) {
    return Refuse(job, ReasonStripTooLarge, bandRows, job.rowBytes);
  }
  const auto regionBlockBytes =
      static_cast<uint32_t>(kLzwLinkBytes + kLzwLiteralBytes + regionBytes + kLzwOutputSlack);
  const uint32_t tableBytes = kLzwTableEntries * uint32_t{sizeof(LzwStringEntry)};

  PieceWork work{};
  work.bandRows = bandRows;
  LzwPieces& pieces = work.pieces;
  pieces.regionBytes = static_cast<uint32_t>(regionBytes);
  pieces.windowBytes = kPieceWindowBytes;
  work.regionBlock = static_cast<uint8_t*>(HeapAlloc(g_heap, 0, regionBlockBytes));
  if (work.regionBlock != nullptr) work.rows = static_cast<uint8_t*>(HeapAlloc(g_heap, 0, pieceBytes));
  // Zero-filled: the bytes of a row beyond rowBytes are never written.
  if (work.rows != nullptr) work.band = static_cast<uint8_t*>(HeapAlloc(g_heap, HEAP_ZERO_MEMORY, bandBytes));
  if (work.band != nullptr) pieces.window = static_cast<uint8_t*>(HeapAlloc(g_heap, 0, kPieceWindowBytes));
  if (pieces.window != nullptr) pieces.table = static_cast<LzwStringEntry*>(HeapAlloc(g_heap, 0, tableBytes));
  Status status = StatusOk;
  if (pieces.table != nullptr) {
    PresetLzwStringTable(pieces.table);
    PresetLzwLiterals(work.regionBlock + kLzwLinkBytes);
    pieces.links = reinterpret_cast<uint16_t*>(work.regionBlock);
    pieces.region = work.regionBlock + kLzwLinkBytes + kLzwLiteralBytes;
    status = DecodeStripsInPieces(job, work, firstStripRows, stride, uncountedBytes);
  } else {
    const uint32_t missing = work.regionBlock == nullptr ? regionBlockBytes
                             : work.rows == nullptr      ? pieceBytes
                             : work.band == nullptr      ? bandBytes
                             : pieces.window == nullptr  ? kPieceWindowBytes
                                                         : tableBytes;
    status = Refuse(job, ReasonNoStripMemory, missing, 0);
  }
  if (pieces.table != nullptr) HeapFree(g_heap, 0, pieces.table);
  if (pieces.window != nullptr) HeapFree(g_heap, 0, pieces.window);
  if (work.band != nullptr) HeapFree(g_heap, 0, work.band);
  if (work.rows != nullptr) HeapFree(g_heap, 0, work.rows);
  if (work.regionBlock != nullptr) HeapFree(g_heap, 0, work.regionBlock);
  return status;
}

}  // namespace

Status DecodeLzwStrips(ImportJob& job) {
  if (Status status = CheckPredictor(job); status != StatusOk) return status;

  // A strip never holds more rows than the image, even when RowsPerStrip says more.
  const uint32_t firstStripRows = std::min(job.rowsPerStrip, job.imageLength);
  const uint32_t stride = RoundUpToFour(job.rowBytes);
  uint32_t stripBytes = 0;
  uint32_t bandBytes = 0;
  uint32_t spare = 0;
  uint32_t laneBytes = 0;
  uint32_t stripBlockBytes = 0;
  // Two lanes when a strip can follow another: see LzwWorkBlocks.
  const uint32_t lanes = job.stripCount > 1 ? 2 : 1;
  // Blocks beyond 32-bit sizes are beyond this decoder: refuse them before anything is sized from them.
  if (!MultiplyChecked(job.rowBytes, firstStripRows, stripBytes) ||
      !MultiplyChecked(stride, firstStripRows, bandBytes) ||
      !AddChecked(stripBytes, stripBytes / kInputSpareDivisor, spare) || !InputCapacityWithinLimit(spare & ~1u) ||
      !StripLaneBytes(stripBytes, laneBytes) || !MultiplyChecked(laneBytes, lanes, stripBlockBytes)) {
    return Refuse(job, ReasonStripTooLarge, firstStripRows, job.rowBytes);
  }
  if ((job.options & ExtendedImport) != 0 && stripBytes > kLargestWholeStripBytes) {
    return DecodeLzwStripsInPieces(job, firstStripRows, stride, spare & ~1u);
  }

  LzwWorkBlocks blocks{};
  blocks.inputCapacity = spare & ~1u;
  blocks.laneBytes = laneBytes;
  blocks.lanes = lanes;
  Status status = StatusNoMemory;
  blocks.input = static_cast<uint8_t*>(HeapAlloc(g_heap, 0, blocks.inputCapacity));
  // Zero-filled, so that bytes the first strip's codes do not reach are 0.
  if (blocks.input != nullptr) {
    blocks.strips = static_cast<uint8_t*>(HeapAlloc(g_heap, HEAP_ZERO_MEMORY, stripBlockBytes));
  }
  // Zero-filled: the bytes of a row beyond rowBytes are never written.
  if (blocks.strips != nullptr) blocks.band = static_cast<uint8_t*>(HeapAlloc(g_heap, HEAP_ZERO_MEMORY, bandBytes));
  if (blocks.band != nullptr) {
    blocks.table =
        static_cast<LzwStringEntry*>(HeapAlloc(g_heap, 0, size_t{kLzwTableEntries} * sizeof(LzwStringEntry)));
  }
  if (blocks.table != nullptr) {
    status = DecodeStrips(job, blocks, firstStripRows, stride);
  } else {
    const uint32_t missing = blocks.input == nullptr    ? blocks.inputCapacity
                             : blocks.strips == nullptr ? stripBlockBytes
                             : blocks.band == nullptr   ? bandBytes
                                                        : kLzwTableEntries * uint32_t{sizeof(LzwStringEntry)};
    status = Refuse(job, ReasonNoStripMemory, missing, 0);
  }

  if (blocks.table != nullptr) HeapFree(g_heap, 0, blocks.table);
  if (blocks.band != nullptr) HeapFree(g_heap, 0, blocks.band);
  if (blocks.strips != nullptr) HeapFree(g_heap, 0, blocks.strips);
  if (blocks.input != nullptr) HeapFree(g_heap, 0, blocks.input);
  return status;
}

}  // namespace mora
