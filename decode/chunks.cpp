// The chunk reader: each chunk (a strip or a tile) read whole from the file into one input block and decoded
// by the chunk column of its codec's row in the codec table.
//
// A chunk's stored bytes are its byte count, checked against the file's size before any memory is sized from
// it. A chunk without a byte count is read up to the most its codec can store the chunk's decoded bytes in (the
// codec's storedBound), or to the end of the file, whichever comes first: every byte a valid chunk of that
// shape can need, and a bound that a file cannot raise.
#include "decode/chunks.h"

#include <algorithm>
#include <cstring>

#include "core/checked_math.h"
#include "core/file_position.h"
#include "core/module.h"
#include "core/reason.h"
#include "core/tiff_codes.h"
#include "core/value_array.h"
#include "decode/ccitt.h"
#include "decode/codecs.h"
#include "decode/deflate.h"
#include "decode/lzw.h"
#include "decode/row_decoder.h"
#include "output/band_output.h"  // bit reversal
#include "platform/win32.h"

namespace mora {
namespace {

// The input block keeps a sixteenth to spare, so that a run of growing chunks does not re-size it every time.
constexpr uint32_t kInputSpareDivisor = 16;

// The reader's own block (reader.state): what every codec shares, then each codec's working memory.
struct ChunkState {
  uint64_t fileSize;           // UINT64_MAX when the file cannot tell it: the reads find its end
  uint32_t largestChunkBytes;  // decoded bytes of the largest chunk BeginChunks was asked for
  // LZW: the string table and the lane a chunk is expanded into, with the literal bytes in front of it.
  LzwStringEntry* lzwTable;
  uint8_t* lzwLane;
  // T.4 and T.6: the coding, and the change lists of rows up to faxWidth pixels.
  FaxCoding faxCoding;
  uint32_t faxWidth;
  uint32_t faxListBytes;
  uint32_t* faxLists;
  FaxChanges faxChanges;
  // Deflate: zlib's stream, for chunks decoded a window at a time.
  DeflateStream deflate;
  // The chunk being read in pieces: where it is, and how far it has come.
  uint32_t pieceIndex;
  uint32_t pieceChunkBytes;
  uint32_t pieceStored;
  bool pieceCounted;
  uint32_t pieceProduced;  // bytes of the chunk handed out so far
  uint32_t pieceRowBytes;
  uint32_t pieceWidth;         // pixels of a row (the fax codes count their rows in pixels)
  uint32_t pieceWindow;        // stored bytes read at a time (the reader's pieceWindowBytes, or the default)
  uint32_t pieceLargestBytes;  // the most one piece takes
  // Where the chunk's next stored bytes lie in the file: readers of several planes read their chunks in turn
  // from one file, each seeking to its own place first.
  uint64_t pieceFileAt;
  ImportJob* pieceJob;
  // LZW in pieces: the decoder, over the region block (its links, then the literal bytes in front of the region).
  LzwPieces lzwPieces;
  uint8_t* lzwRegionBlock;
  uint32_t lzwRegionBlockBytes;
  // Deflate in pieces: stored bytes still in the file, read and not yet taken, and where they are.
  uint32_t deflateUnread;
  uint32_t deflateAvailable;
  uint32_t deflateInputAt;
  bool deflateEnded;
  // Compression 1 in pieces: stored bytes still in the file.
  uint32_t storedUnread;
  // Fax codes in pieces: stored bytes still in the file, the window (its usable bytes, those in it, and the
  // chunk's byte at its start), the next row's first bit in it, the rows decoded so far, and whether the data
  // have ended.
  uint32_t faxUnread;
  uint32_t faxRowBytesBehind;  // compression 2: the row area's bytes behind the window
  uint32_t faxWindowBytes;
  uint32_t faxFilled;
  uint32_t faxWindowAt;
  uint64_t faxBit;
  uint32_t faxRowsDone;
  bool faxDataEnded;
  // PackBits in pieces: stored bytes still in the file, the window's bytes and the next one's place in it, and
  // the rest of a run that a piece ended inside.
  uint32_t packUnread;
  uint32_t packFilled;
  uint32_t packAt;
  uint32_t packLiteral;  // literal bytes of the run still to copy, at the window's packAt
  uint32_t packRepeat;   // bytes of packRepeatByte still to write
  uint8_t packRepeatByte;
  bool packDataEnded;
};

ChunkState& StateOf(ChunkReader& reader) {
  return *static_cast<ChunkState*>(reader.state);
}

void* ObtainBlock(uint64_t bytes, DWORD flags = 0) {
  if (bytes > UINT32_MAX) return nullptr;
  return HeapAlloc(g_heap, flags, static_cast<SIZE_T>(bytes));
}

void ReleaseBlock(void* block) {
  if (block != nullptr) HeapFree(g_heap, 0, block);
}

// A size or a bit position for a reason's message, which carries 32-bit values.
uint32_t Clamped(uint64_t value) {
  return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

// Makes room in the input block for needed bytes, with a sixteenth to spare.
Status GrowInput(ImportJob& job, ChunkReader& reader, uint32_t needed, uint32_t index) {
  if (needed <= reader.inputCapacity && reader.input != nullptr) return StatusOk;
  const uint64_t spare = uint64_t{needed} + needed / kInputSpareDivisor;
  const uint32_t capacity = spare > UINT32_MAX ? needed : static_cast<uint32_t>(spare);
  void* grown =
      reader.input == nullptr ? HeapAlloc(g_heap, 0, capacity) : HeapReAlloc(g_heap, 0, reader.input, capacity);
  // a block that cannot grow stays valid and is released by EndChunks
  if (grown == nullptr) return Refuse(job, ReasonNoStripMemory, capacity, index);
  reader.input = static_cast<uint8_t*>(grown);
  reader.inputCapacity = capacity;
  return StatusOk;
}

// Reads count bytes at the file position into target; delivered receives what the file gave.
bool ReadBytes(const ImportJob& job, uint8_t* target, uint32_t count, uint32_t& delivered) {
  DWORD got = 0;
  const bool read = count == 0 || ReadFile(job.file, target, count, &got, nullptr);
  delivered = read ? got : 0;
  return read;
}

// ---- Compression 1: the stored bytes are the rows.

uint64_t UncompressedBound(const ChunkShape&, uint64_t chunkBytes) {
  return chunkBytes;
}

// ---- PackBits: the chunk is one run stream, as libtiff decodes it. A run that reaches past the chunk's end
// is cut at the end (the bytes beyond it are not wanted); a run whose bytes the data do not hold ends the data.
//
// Encoders code each row on its own, so rows are first decoded one at a time by the row decoder (the fast way,
// into the row area behind the stored bytes, then copied into place); from the first row whose runs do not end
// at its end, or whose data end inside it, the rest of the chunk is decoded as one run stream.

// The run stream from in into out, up to outEnd; returns where the output stopped.
uint8_t* DecodePackBitsRuns(const uint8_t* in, const uint8_t* end, uint8_t* out, uint8_t* outEnd) {
  while (in < end && out < outEnd) {
    const int control = static_cast<int8_t>(*in++);
    const size_t room = static_cast<size_t>(outEnd - out);
    if (control >= 0) {
      const size_t count = std::min(static_cast<size_t>(control) + 1, room);
      if (static_cast<size_t>(end - in) < count) break;
      std::memcpy(out, in, count);
      in += count;
      out += count;
    } else if (control != -128) {  // -128 is no run
      if (in == end) break;
      const size_t count = std::min(static_cast<size_t>(1 - control), room);
      std::memset(out, *in++, count);
      out += count;
    }
  }
  return out;
}

Status DecodePackBitsChunk(ImportJob&, ChunkReader& reader, uint32_t, const ChunkShape& shape, uint32_t storedBytes,
                           uint8_t* output, uint32_t& decoded) {
  const uint32_t rowArea = (storedBytes + 7u) & ~7u;  // within the block: ReadChunk made room for it
  uint32_t inputOffset = 0;
  uint32_t row = 0;
  for (; row < shape.rows && shape.rowBytes != 0; ++row) {
    const uint32_t result =
        DecodePackBitsRow(reader.input, inputOffset, rowArea, storedBytes - inputOffset, shape.rowBytes);
    if (result != shape.rowBytes) break;
    std::memcpy(output + size_t{row} * shape.rowBytes, reader.input + rowArea, shape.rowBytes);
  }
  uint8_t* const outEnd = output + size_t{shape.rows} * shape.rowBytes;
  uint8_t* const out = DecodePackBitsRuns(reader.input + inputOffset, reader.input + storedBytes,
                                          output + size_t{row} * shape.rowBytes, outEnd);
  decoded = static_cast<uint32_t>(out - output);
  return StatusOk;
}

// The longest a chunk's PackBits stream can be without runs that give nothing: a control byte for every byte.
uint64_t PackBitsBound(const ChunkShape&, uint64_t chunkBytes) {
  return 2 * chunkBytes;
}

// ---- Compression 2 (CCITT modified Huffman): every row starts on a byte boundary and is decoded by
// DecodeFaxRow into the row area behind the stored bytes, then copied into its place.

Status DecodeModifiedHuffmanChunk(ImportJob& job, ChunkReader& reader, uint32_t index, const ChunkShape& shape,
                                  uint32_t storedBytes, uint8_t* output, uint32_t& decoded) {
  if (shape.width == 0 || (uint64_t{shape.width} + 7) / 8 != shape.rowBytes) {
    return Refuse(job, ReasonRowSizeMismatch, shape.width, 1, shape.rowBytes);
  }
  const uint32_t rowArea = (storedBytes + 7u) & ~7u;  // within the block: ReadChunk made room for it
  uint32_t inputOffset = 0;
  uint32_t row = 0;
  for (; row < shape.rows; ++row) {
    const uint32_t rowStart = inputOffset;
    const uint32_t result = DecodeFaxRow(reader.input, inputOffset, rowArea, storedBytes - inputOffset, shape.width);
    if (result == 0) break;  // the data end inside the row
    if (result != shape.width) {
      return Refuse(job, result == kRowOverrun ? ReasonFaxRunPastRow : ReasonFaxInvalidCode, job.compression, index,
                    row, job.stripOffsets[index] + rowStart);
    }
    std::memcpy(output + size_t{row} * shape.rowBytes, reader.input + rowArea, shape.rowBytes);
  }
  decoded = row * shape.rowBytes;
  return StatusOk;
}

// Eight bits for every pixel of a row, more than any code takes, and room for an end of line and fill.
uint64_t FaxBound(const ChunkShape& shape, uint64_t) {
  return uint64_t{shape.rows} * (uint64_t{shape.width} + 16);
}

// ---- LZW: DecodeLzwStripExtended expands the chunk into the lane (the literal bytes in front, the slack of its
// 16-byte copies behind), from which the decoded bytes are copied out.

Status BeginLzw(ImportJob& job, ChunkReader& reader, uint32_t largestChunkBytes) {
  ChunkState& state = StateOf(reader);
  // The lane's literals, chunk and slack must fit in 32 bits, as DecodeLzwStrip counts in them.
  uint32_t laneBytes = 0;
  if (!AddChecked(largestChunkBytes, kLzwLiteralBytes + kLzwOutputSlack, laneBytes)) {
    return Refuse(job, ReasonStripTooLarge, 1, largestChunkBytes);
  }
  const uint32_t tableBytes = kLzwTableEntries * uint32_t{sizeof(LzwStringEntry)};
  state.lzwTable = static_cast<LzwStringEntry*>(ObtainBlock(tableBytes));
  if (state.lzwTable == nullptr) return Refuse(job, ReasonNoStripMemory, tableBytes, 0);
  state.lzwLane = static_cast<uint8_t*>(ObtainBlock(laneBytes));
  if (state.lzwLane == nullptr) return Refuse(job, ReasonNoStripMemory, laneBytes, 0);
  reader.stateBytes += tableBytes + laneBytes;  // both far below 2^32 together with the state record
  PresetLzwStringTable(state.lzwTable);
  PresetLzwLiterals(state.lzwLane);
  return StatusOk;
}

Status DecodeLzwChunk(ImportJob& job, ChunkReader& reader, uint32_t index, const ChunkShape& shape,
                      uint32_t storedBytes, uint8_t* output, uint32_t& decoded) {
  ChunkState& state = StateOf(reader);
  const uint32_t chunkBytes = shape.rows * shape.rowBytes;  // checked by ReadChunk
  uint8_t* const lane = state.lzwLane + kLzwLiteralBytes;
  uint32_t written = 0;
  LzwFailure failure{};
  const Status status =
      DecodeLzwStripExtended(reader.input, storedBytes, state.lzwTable, lane, chunkBytes, written, &failure);
  if (status != StatusOk) {
    return Refuse(job, failure.reason, index, failure.code, Clamped(failure.bit));
  }
  std::memcpy(output, lane, written);
  decoded = written;
  return StatusOk;
}

// A code of at most 12 bits for every decoded byte, and the ClearCodes an encoder puts in when its table is
// full (one every few thousand codes).
uint64_t LzwBound(const ChunkShape&, uint64_t chunkBytes) {
  return chunkBytes + chunkBytes / 2 + chunkBytes / 256 + 8;
}

// ---- Compressions 3 (T.4) and 4 (T.6): DecodeFaxRows decodes the chunk's rows straight into place, each
// coded against the row before it, the first against an all-white row.

// T4Options and T6Options bit 1: uncompressed mode, which is not decoded; T4Options bit 0: two-dimensional rows.
constexpr uint32_t kFaxUncompressedOption = 1u << 1;
constexpr uint32_t kFaxTwoDimensionalOption = 1u << 0;

// Change lists for rows of width pixels: both in one block, obtained again only for a wider chunk.
Status ObtainFaxLists(ImportJob& job, ChunkReader& reader, uint32_t width, uint32_t index) {
  ChunkState& state = StateOf(reader);
  if (width == 0 || width > kFaxLargestWidth) return Refuse(job, ReasonFaxTooWide, width, kFaxLargestWidth);
  if (state.faxLists != nullptr && width <= state.faxWidth) return StatusOk;
  const size_t elements = FaxChangesElements(width);
  const uint64_t bytes = uint64_t{elements} * 2 * sizeof(uint32_t);
  auto* lists = static_cast<uint32_t*>(ObtainBlock(bytes));
  if (lists == nullptr) return Refuse(job, ReasonNoStripMemory, Clamped(bytes), index);
  ReleaseBlock(state.faxLists);
  reader.stateBytes = reader.stateBytes - state.faxListBytes + static_cast<uint32_t>(bytes);
  state.faxListBytes = static_cast<uint32_t>(bytes);
  state.faxLists = lists;
  state.faxWidth = width;
  state.faxChanges = FaxChanges{lists, lists + elements};
  return StatusOk;
}

Status BeginFax(ImportJob& job, ChunkReader& reader, uint32_t) {
  ChunkState& state = StateOf(reader);
  if ((job.faxOptions & kFaxUncompressedOption) != 0) {
    return Refuse(job, ReasonFaxUncompressedOption, job.compression, job.faxOptions);
  }
  if (job.bitsPerPixel != 1) return Refuse(job, ReasonFaxNotBilevel, job.compression, job.bitsPerPixel);
  if (job.compression == CompressionCcittFax4) {
    state.faxCoding = FaxCoding::Group4;
  } else {
    state.faxCoding =
        (job.faxOptions & kFaxTwoDimensionalOption) != 0 ? FaxCoding::TwoDimensional : FaxCoding::OneDimensional;
  }
  // The lists for the picture's rows; a tile wider than the picture obtains wider ones when it is read.
  return ObtainFaxLists(job, reader, job.imageWidth, 0);
}

Status DecodeFaxChunk(ImportJob& job, ChunkReader& reader, uint32_t index, const ChunkShape& shape,
                      uint32_t storedBytes, uint8_t* output, uint32_t& decoded) {
  if ((uint64_t{shape.width} + 7) / 8 != shape.rowBytes) {
    return Refuse(job, ReasonRowSizeMismatch, shape.width, 1, shape.rowBytes);
  }
  if (Status status = ObtainFaxLists(job, reader, shape.width, index); status != StatusOk) return status;
  ChunkState& state = StateOf(reader);
  ResetFaxReference(state.faxChanges, shape.width);
  const FaxRowsResult result = DecodeFaxRows(state.faxCoding, shape.width, reader.input, storedBytes, 0,
                                             state.faxChanges, output, shape.rowBytes, shape.rows);
  // The rows the data gave; data that end inside a row end the chunk there.
  if (result.stop == FaxStop::BadCode || result.stop == FaxStop::Uncompressed) {
    return Refuse(job, result.stop == FaxStop::Uncompressed ? ReasonFaxUncompressedRow : ReasonFaxBadCode,
                  job.compression, index, result.rows, Clamped(result.badBit));
  }
  decoded = result.rows * shape.rowBytes;
  return StatusOk;
}

// ---- Deflate (compressions 8 and 32946): a chunk is one zlib stream, decoded by DecodeDeflateStrip when it is
// read whole and by zlib's stream a window at a time when it is larger. A stream that ends before the chunk's
// rows, or stored bytes that end inside it, are data that end early; a bad stream is refused with zlib's words.

Status RefuseDeflate(ImportJob& job, uint32_t index, const DeflateStop& stop, Status status) {
  if (status == StatusNoWorkMemory) return Refuse(job, ReasonDeflateNoMemory);
  return Refuse(job, job.tiled != 0 ? ReasonDeflateTileData : ReasonDeflateStripData, index, stop.inputOffset,
                stop.outputOffset, stop.fault);
}

Status BeginDeflate(ImportJob& job, ChunkReader& reader, uint32_t) {
  DeflateStop stop;
  if (OpenDeflateStream(StateOf(reader).deflate, stop) != StatusOk) return Refuse(job, ReasonDeflateNoMemory);
  return StatusOk;
}

Status DecodeDeflateChunk(ImportJob& job, ChunkReader& reader, uint32_t index, const ChunkShape& shape,
                          uint32_t storedBytes, uint8_t* output, uint32_t& decoded) {
  const uint32_t chunkBytes = shape.rows * shape.rowBytes;  // checked by ReadChunk
  uint32_t written = 0;
  DeflateStop stop;
  const Status status = DecodeDeflateStrip(reader.input, storedBytes, output, chunkBytes, written, stop);
  if (status != StatusOk && !(status == StatusBadFile && stop.fault == InflateDataEndInStream)) {
    return RefuseDeflate(job, index, stop, status);
  }
  decoded = written;
  return StatusOk;
}

Status StreamDeflateChunk(ImportJob& job, ChunkReader& reader, uint32_t index, const ChunkShape& shape,
                          uint32_t storedBytes, bool counted, uint8_t* output, uint32_t& decoded) {
  const uint32_t chunkBytes = shape.rows * shape.rowBytes;  // checked by ReadChunk
  if (Status status = GrowInput(job, reader, kChunkWholeReadBytes, index); status != StatusOk) return status;
  DeflateStream& stream = StateOf(reader).deflate;
  RestartDeflateStream(stream);
  DeflateStop stop;
  uint32_t unread = storedBytes;  // stored bytes still in the file
  uint32_t available = 0;         // read and not yet taken by zlib
  uint32_t inputAt = 0;
  uint32_t filled = 0;
  bool ended = false;
  while (filled < chunkBytes && !ended) {
    if (available == 0) {
      if (unread == 0) break;  // the stored bytes end inside the stream
      const uint32_t want = std::min(unread, kChunkWholeReadBytes);
      uint32_t got = 0;
      if (!ReadBytes(job, reader.input, want, got) || (counted && got < want)) {
        return Refuse(job, ReasonStripReadFailed, index, job.stripOffsets[index]);
      }
      if (got == 0) break;                                           // the file ends
      if (job.reverseInputBits) ReverseBitOrder(reader.input, got);  // FillOrder 2: stored bit-reversed
      unread = got < want ? 0 : unread - got;
      available = got;
      inputAt = 0;
    }
    uint32_t consumed = 0;
    uint32_t written = 0;
    const Status status = InflateSome(stream, reader.input + inputAt, available, consumed, output + filled,
                                      chunkBytes - filled, written, ended, stop);
    if (status != StatusOk) return RefuseDeflate(job, index, stop, status);
    inputAt += consumed;
    available -= consumed;
    filled += written;
  }
  decoded = filled;
  return StatusOk;
}

// zlib's stored blocks, the most a stream can grow by, add 5 bytes to every 65535; the bound leaves far more
// room than that, for encoders that flush often, and the header and check.
uint64_t DeflateBound(const ChunkShape&, uint64_t chunkBytes) {
  return chunkBytes + chunkBytes / 16 + 64;
}

// ---- Chunks in pieces.

// Reads up to count of the chunk's next stored bytes (from the chunk's own place in the file) into target, in
// FillOrder 1 bit order.
bool ReadNextStoredBytes(ImportJob& job, ChunkState& state, uint8_t* target, uint32_t count, uint32_t& delivered) {
  if (!SeekTo(job.file, state.pieceFileAt) || !ReadBytes(job, target, count, delivered)) return false;
  state.pieceFileAt += delivered;
  if (job.reverseInputBits) ReverseBitOrder(target, delivered);  // FillOrder 2: stored bit-reversed
  return true;
}

// Stored bytes are read this many at a time when a chunk is read in pieces.
constexpr uint32_t kPieceWindowBytes = 1u << 16;
// The least window a reader may be given (a PackBits run of 128 literal bytes, a code of 12 bits, a few fax rows).
constexpr uint32_t kLeastPieceWindowBytes = 4096;
// zlib's inflate state and its 32 KiB window.
constexpr uint32_t kDeflateStreamBytes = 48u << 10;

// Compressions 2, 3 and 4: the stored bytes come through a window that starts at the byte holding
// the next row's first bit. A row that runs past the window is decoded again once it is refilled; one that runs
// past a full window (more codes than any encoder spends on a row) doubles the window. So the rows, the bytes
// the data give and the refusals are those of the chunk read whole.

// The block behind the window: for compression 2 a row area from the first multiple of 8 after it.
uint64_t FaxPieceBlockBytes(const ChunkState& state, uint32_t windowBytes) {
  return state.faxRowBytesBehind != 0 ? ((uint64_t{windowBytes} + 7) & ~uint64_t{7}) + state.faxRowBytesBehind
                                      : windowBytes;
}

Status StartFaxPiecesCommon(ImportJob& job, ChunkReader& reader, uint32_t rowBytesBehind) {
  ChunkState& state = StateOf(reader);
  state.faxRowBytesBehind = rowBytesBehind;
  state.faxWindowBytes = state.pieceWindow;
  if (Status status =
          GrowInput(job, reader, Clamped(FaxPieceBlockBytes(state, state.faxWindowBytes)), state.pieceIndex);
      status != StatusOk) {
    return status;
  }
  state.faxUnread = state.pieceStored;
  state.faxFilled = 0;
  state.faxWindowAt = 0;
  state.faxBit = 0;
  state.faxRowsDone = 0;
  state.faxDataEnded = false;
  return StatusOk;
}

// Moves the window on to the byte that holds bit faxBit (doubling it when that byte is already its first) and
// fills it up. fresh is false when no more bytes came: the data have ended.
Status RefillFaxWindow(ImportJob& job, ChunkReader& reader, bool& fresh) {
  ChunkState& state = StateOf(reader);
  fresh = false;
  if (state.faxUnread == 0) return StatusOk;
  const auto skipped = static_cast<uint32_t>(state.faxBit >> 3);
  if (skipped == 0 && state.faxFilled == state.faxWindowBytes) {
    if (state.faxWindowBytes > UINT32_MAX / 4) return Refuse(job, ReasonNoStripMemory, UINT32_MAX, state.pieceIndex);
    const uint32_t doubled = state.faxWindowBytes * 2;
    if (Status status = GrowInput(job, reader, Clamped(FaxPieceBlockBytes(state, doubled)), state.pieceIndex);
        status != StatusOk) {
      return status;
    }
    state.faxWindowBytes = doubled;
  }
  std::memmove(reader.input, reader.input + skipped, state.faxFilled - skipped);
  state.faxFilled -= skipped;
  state.faxWindowAt += skipped;
  state.faxBit &= 7;
  const uint32_t wanted = std::min(state.faxUnread, state.faxWindowBytes - state.faxFilled);
  uint32_t delivered = 0;
  if (!ReadNextStoredBytes(job, state, reader.input + state.faxFilled, wanted, delivered) ||
      (state.pieceCounted && delivered < wanted)) {
    return Refuse(job, ReasonStripReadFailed, state.pieceIndex, job.stripOffsets[state.pieceIndex]);
  }
  state.faxUnread = delivered < wanted ? 0 : state.faxUnread - delivered;  // short: the file ends
  state.faxFilled += delivered;
  fresh = delivered != 0;
  return StatusOk;
}

Status StartFaxPieces(ImportJob& job, ChunkReader& reader, uint32_t) {
  ChunkState& state = StateOf(reader);
  if ((uint64_t{state.pieceWidth} + 7) / 8 != state.pieceRowBytes) {
    return Refuse(job, ReasonRowSizeMismatch, state.pieceWidth, 1, state.pieceRowBytes);
  }
  if (Status status = ObtainFaxLists(job, reader, state.pieceWidth, state.pieceIndex); status != StatusOk) {
    return status;
  }
  ResetFaxReference(state.faxChanges, state.pieceWidth);
  return StartFaxPiecesCommon(job, reader, 0);
}

Status ReadFaxPiece(ImportJob& job, ChunkReader& reader, uint32_t bytes, uint8_t* output, uint32_t& decoded) {
  ChunkState& state = StateOf(reader);
  const uint32_t rowBytes = state.pieceRowBytes;
  const uint32_t wanted = bytes / rowBytes;  // pieces hold whole rows
  uint32_t rows = 0;
  while (rows < wanted && !state.faxDataEnded) {
    const FaxRowsResult result =
        DecodeFaxRows(state.faxCoding, state.pieceWidth, reader.input, state.faxFilled, state.faxBit,
                      state.faxChanges, output + size_t{rows} * rowBytes, rowBytes, wanted - rows);
    state.faxBit = result.bitPosition;
    rows += result.rows;
    state.faxRowsDone += result.rows;
    if (result.stop == FaxStop::RowsDone) continue;
    if (result.stop != FaxStop::InputEnded) {
      return Refuse(job, result.stop == FaxStop::Uncompressed ? ReasonFaxUncompressedRow : ReasonFaxBadCode,
                    job.compression, state.pieceIndex, state.faxRowsDone,
                    Clamped(uint64_t{state.faxWindowAt} * 8 + result.badBit));
    }
    bool fresh = false;
    if (Status status = RefillFaxWindow(job, reader, fresh); status != StatusOk) return status;
    state.faxDataEnded = !fresh;  // the data end inside a row: the chunk ends there
  }
  decoded = rows * rowBytes;
  return StatusOk;
}

// Compression 2: rows start on a byte and are decoded by DecodeFaxRow into the row area behind the window.
Status StartModifiedHuffmanPieces(ImportJob& job, ChunkReader& reader, uint32_t) {
  ChunkState& state = StateOf(reader);
  if (state.pieceWidth == 0 || (uint64_t{state.pieceWidth} + 7) / 8 != state.pieceRowBytes) {
    return Refuse(job, ReasonRowSizeMismatch, state.pieceWidth, 1, state.pieceRowBytes);
  }
  return StartFaxPiecesCommon(job, reader, state.pieceRowBytes);
}

Status ReadModifiedHuffmanPiece(ImportJob& job, ChunkReader& reader, uint32_t bytes, uint8_t* output,
                                uint32_t& decoded) {
  ChunkState& state = StateOf(reader);
  const uint32_t rowBytes = state.pieceRowBytes;
  const uint32_t wanted = bytes / rowBytes;
  uint32_t rows = 0;
  while (rows < wanted && !state.faxDataEnded) {
    const uint32_t rowArea = (state.faxWindowBytes + 7u) & ~7u;
    auto rowStart = static_cast<uint32_t>(state.faxBit >> 3);
    uint32_t inputOffset = rowStart;
    const uint32_t result =
        DecodeFaxRow(reader.input, inputOffset, rowArea, state.faxFilled - inputOffset, state.pieceWidth);
    if (result == state.pieceWidth) {
      std::memcpy(output + size_t{rows} * rowBytes, reader.input + rowArea, rowBytes);
      state.faxBit = uint64_t{inputOffset} * 8;
      ++rows;
      ++state.faxRowsDone;
      continue;
    }
    if (result != 0) {
      return Refuse(job, result == kRowOverrun ? ReasonFaxRunPastRow : ReasonFaxInvalidCode, job.compression,
                    state.pieceIndex, state.faxRowsDone,
                    job.stripOffsets[state.pieceIndex] + state.faxWindowAt + rowStart);
    }
    bool fresh = false;
    if (Status status = RefillFaxWindow(job, reader, fresh); status != StatusOk) return status;
    state.faxDataEnded = !fresh;
  }
  decoded = rows * rowBytes;
  return StatusOk;
}

// Compression 1: the next bytes of the stored rows, read from the file straight into the piece; what the chunk's
// stored bytes do not reach stays for ReadChunkPiece to clear, as ReadStoredRows leaves it for ReadChunk.
Status StartUncompressedPieces(ImportJob&, ChunkReader& reader, uint32_t) {
  ChunkState& state = StateOf(reader);
  state.storedUnread = state.pieceStored;
  return StatusOk;
}

Status ReadUncompressedPiece(ImportJob& job, ChunkReader& reader, uint32_t bytes, uint8_t* output,
                             uint32_t& decoded) {
  ChunkState& state = StateOf(reader);
  const uint32_t wanted = std::min(bytes, state.storedUnread);
  uint32_t delivered = 0;
  if ((wanted != 0 && !ReadNextStoredBytes(job, state, output, wanted, delivered)) ||
      (state.pieceCounted && delivered < wanted)) {
    return Refuse(job, ReasonStripReadFailed, state.pieceIndex, job.stripOffsets[state.pieceIndex]);
  }
  // A chunk without a byte count ends where the file does.
  state.storedUnread = delivered < wanted ? 0 : state.storedUnread - delivered;
  decoded = delivered;
  return StatusOk;
}

// LZW: DecodeLzwPiece over the stored bytes read from the file a window at a time.
bool ReadPieceBytes(void* context, uint8_t* target, uint32_t count, uint32_t& delivered) {
  auto& state = *static_cast<ChunkState*>(context);
  return ReadNextStoredBytes(*state.pieceJob, state, target, count, delivered);
}

Status StartLzwChunkPieces(ImportJob& job, ChunkReader& reader, uint32_t pieceBytes) {
  ChunkState& state = StateOf(reader);
  // The region keeps a bounded history of the output and the piece being decoded.
  const uint32_t history =
      reader.pieceHistoryBytes == 0 ? kLzwHistoryBytes : std::max(reader.pieceHistoryBytes, kLzwLeastHistoryBytes);
  const uint64_t regionBytes = uint64_t{history} + pieceBytes + 2 * kLzwLongestString;
  const uint64_t blockBytes = kLzwLinkBytes + kLzwLiteralBytes + regionBytes + kLzwOutputSlack;
  if (blockBytes > UINT32_MAX) return Refuse(job, ReasonStripTooLarge, 1, pieceBytes);
  if (state.lzwRegionBlock == nullptr || state.lzwRegionBlockBytes < blockBytes) {
    ReleaseBlock(state.lzwRegionBlock);
    state.lzwRegionBlockBytes = 0;
    state.lzwRegionBlock = static_cast<uint8_t*>(ObtainBlock(blockBytes));
    if (state.lzwRegionBlock == nullptr) return Refuse(job, ReasonNoStripMemory, Clamped(blockBytes), 0);
    state.lzwRegionBlockBytes = static_cast<uint32_t>(blockBytes);
    PresetLzwLiterals(state.lzwRegionBlock + kLzwLinkBytes);
  }
  if (Status status = GrowInput(job, reader, state.pieceWindow, state.pieceIndex); status != StatusOk) return status;
  LzwPieces& pieces = state.lzwPieces;
  pieces.table = state.lzwTable;
  pieces.links = reinterpret_cast<uint16_t*>(state.lzwRegionBlock);
  pieces.region = state.lzwRegionBlock + kLzwLinkBytes + kLzwLiteralBytes;
  pieces.regionBytes = static_cast<uint32_t>(regionBytes);
  pieces.window = reader.input;
  pieces.historyBytes = history;
  pieces.windowBytes = state.pieceWindow;
  pieces.source = LzwByteSource{ReadPieceBytes, &state};
  StartLzwPieces(pieces, state.pieceStored, state.pieceCounted, state.pieceChunkBytes);
  return StatusOk;
}

Status ReadLzwPiece(ImportJob& job, ChunkReader& reader, uint32_t bytes, uint8_t* output, uint32_t& decoded) {
  ChunkState& state = StateOf(reader);
  LzwPieces& pieces = state.lzwPieces;
  const uint32_t keep = state.pieceProduced;
  const uint32_t target = keep + bytes;  // within the chunk: checked by ReadChunkPiece
  LzwFailure failure{};
  while (!pieces.ended && pieces.written < target) {
    if (DecodeLzwPiece(pieces, keep, target, &failure) == StatusOk) continue;
    if (pieces.readFailed)
      return Refuse(job, ReasonStripReadFailed, state.pieceIndex, job.stripOffsets[state.pieceIndex]);
    return Refuse(job, failure.reason, state.pieceIndex, failure.code, Clamped(failure.bit));
  }
  decoded = std::min(pieces.written, target) - std::min(pieces.written, keep);
  std::memcpy(output, pieces.region + (keep - pieces.regionStart), decoded);
  return StatusOk;
}

// Deflate: zlib's stream over windows of stored bytes, as StreamDeflateChunk, going on at the next piece.
Status StartDeflatePieces(ImportJob& job, ChunkReader& reader, uint32_t) {
  ChunkState& state = StateOf(reader);
  if (Status status = GrowInput(job, reader, state.pieceWindow, state.pieceIndex); status != StatusOk) {
    return status;
  }
  RestartDeflateStream(state.deflate);
  state.deflateUnread = state.pieceStored;
  state.deflateAvailable = 0;
  state.deflateInputAt = 0;
  state.deflateEnded = false;
  return StatusOk;
}

Status ReadDeflatePiece(ImportJob& job, ChunkReader& reader, uint32_t bytes, uint8_t* output, uint32_t& decoded) {
  ChunkState& state = StateOf(reader);
  const uint32_t index = state.pieceIndex;
  DeflateStop stop;
  uint32_t filled = 0;
  while (filled < bytes && !state.deflateEnded) {
    if (state.deflateAvailable == 0) {
      if (state.deflateUnread == 0) break;  // the stored bytes end inside the stream
      const uint32_t want = std::min(state.deflateUnread, state.pieceWindow);
      uint32_t got = 0;
      if (!ReadNextStoredBytes(job, state, reader.input, want, got) || (state.pieceCounted && got < want)) {
        return Refuse(job, ReasonStripReadFailed, index, job.stripOffsets[index]);
      }
      if (got == 0) {  // the file ends
        state.deflateUnread = 0;
        break;
      }
      state.deflateUnread = got < want ? 0 : state.deflateUnread - got;
      state.deflateAvailable = got;
      state.deflateInputAt = 0;
    }
    uint32_t consumed = 0;
    uint32_t written = 0;
    const Status status = InflateSome(state.deflate, reader.input + state.deflateInputAt, state.deflateAvailable,
                                      consumed, output + filled, bytes - filled, written, state.deflateEnded, stop);
    if (status != StatusOk) return RefuseDeflate(job, index, stop, status);
    state.deflateInputAt += consumed;
    state.deflateAvailable -= consumed;
    filled += written;
  }
  decoded = filled;
  return StatusOk;
}

// PackBits: the chunk's one run stream (DecodePackBitsChunk decodes its rows one at a time only as long as that
// gives the same bytes), over windows of stored bytes, a run that a piece ends inside going on at the next.

// Makes at least count bytes from packAt on stand in the window where the stored bytes hold them; false when
// they do not (or the file cannot be read: failed).
bool HoldPackBitsBytes(ImportJob& job, ChunkReader& reader, uint32_t count, bool& failed) {
  ChunkState& state = StateOf(reader);
  if (state.packFilled - state.packAt >= count) return true;
  std::memmove(reader.input, reader.input + state.packAt, state.packFilled - state.packAt);
  state.packFilled -= state.packAt;
  state.packAt = 0;
  while (state.packFilled < count && state.packUnread > 0) {
    const uint32_t want = std::min(state.packUnread, state.pieceWindow - state.packFilled);
    uint32_t got = 0;
    if (!ReadNextStoredBytes(job, state, reader.input + state.packFilled, want, got) ||
        (state.pieceCounted && got < want)) {
      failed = true;
      return false;
    }
    state.packFilled += got;
    state.packUnread = got < want ? 0 : state.packUnread - got;
  }
  return state.packFilled >= count;
}

Status StartPackBitsPieces(ImportJob& job, ChunkReader& reader, uint32_t) {
  ChunkState& state = StateOf(reader);
  if (Status status = GrowInput(job, reader, state.pieceWindow, state.pieceIndex); status != StatusOk) return status;
  state.packUnread = state.pieceStored;
  state.packFilled = 0;
  state.packAt = 0;
  state.packLiteral = 0;
  state.packRepeat = 0;
  state.packDataEnded = false;
  return StatusOk;
}

Status ReadPackBitsPiece(ImportJob& job, ChunkReader& reader, uint32_t bytes, uint8_t* output, uint32_t& decoded) {
  ChunkState& state = StateOf(reader);
  // The chunk's bytes after this piece's: a run is cut at the chunk's end, as DecodePackBitsRuns cuts it.
  const uint32_t after = state.pieceChunkBytes - state.pieceProduced - bytes;
  uint32_t filled = 0;
  bool failed = false;
  while (filled < bytes) {
    if (state.packRepeat != 0) {
      const uint32_t count = std::min(state.packRepeat, bytes - filled);
      std::memset(output + filled, state.packRepeatByte, count);
      state.packRepeat -= count;
      filled += count;
      continue;
    }
    if (state.packLiteral != 0) {
      const uint32_t count = std::min(state.packLiteral, bytes - filled);  // in the window: held at its control
      std::memcpy(output + filled, reader.input + state.packAt, count);
      state.packAt += count;
      state.packLiteral -= count;
      filled += count;
      continue;
    }
    if (state.packDataEnded || !HoldPackBitsBytes(job, reader, 1, failed)) break;
    const int control = static_cast<int8_t>(reader.input[state.packAt]);
    const uint32_t room = bytes - filled + after;
    if (control >= 0) {
      // A literal run counts only when the data hold all of its bytes up to the chunk's end.
      const uint32_t count = std::min(static_cast<uint32_t>(control) + 1, room);
      if (!HoldPackBitsBytes(job, reader, count + 1, failed)) break;
      ++state.packAt;
      state.packLiteral = count;
    } else if (control != -128) {  // -128 is no run
      if (!HoldPackBitsBytes(job, reader, 2, failed)) break;
      state.packRepeatByte = reader.input[state.packAt + 1];
      state.packAt += 2;
      state.packRepeat = std::min(static_cast<uint32_t>(1 - control), room);
    } else {
      ++state.packAt;
    }
  }
  if (failed) return Refuse(job, ReasonStripReadFailed, state.pieceIndex, job.stripOffsets[state.pieceIndex]);
  if (filled < bytes) state.packDataEnded = true;  // the data end: nothing more comes from this chunk
  decoded = filled;
  return StatusOk;
}

// Where chunk index lies and how many stored bytes it takes, with the refusals of a chunk the file cannot hold.
Status LocateChunk(ImportJob& job, ChunkReader& reader, uint32_t index, const ChunkShape& shape, uint32_t chunkBytes,
                   uint32_t& stored, bool& counted) {
  const ChunkState& state = StateOf(reader);
  const ChunkCodec& chunks = *reader.codec->chunks;
  if (index >= job.stripCount || index >= ValueArrayCount(job.stripOffsets)) {
    return Refuse(job, ReasonTooFewStrips, 0, index, job.stripCount);
  }
  // The stored bytes: the byte count, which the file must hold, or as much as the codec can need.
  const uint32_t offset = job.stripOffsets[index];
  counted = index < ValueArrayCount(job.stripByteCounts);
  if (counted) {
    stored = job.stripByteCounts[index];
    if (offset > state.fileSize || stored > state.fileSize - offset) {
      return Refuse(job, ReasonStripPastEnd, index, offset, stored, Clamped(state.fileSize));
    }
  } else {
    if (offset > state.fileSize) {
      return Refuse(job, ReasonStripPastEnd, index, offset, 0, Clamped(state.fileSize));
    }
    stored = static_cast<uint32_t>(
        std::min<uint64_t>({chunks.storedBound(shape, chunkBytes), state.fileSize - offset, UINT32_MAX}));
  }
  if (!SeekTo(job.file, offset)) return RefuseStripSeek(job, index, offset);
  return StatusOk;
}

// Rows stored as they are, read straight into place.
Status ReadStoredRows(ImportJob& job, uint32_t index, uint32_t stored, bool counted, uint8_t* output,
                      uint32_t chunkBytes, uint32_t& produced) {
  const uint32_t wanted = std::min(stored, chunkBytes);
  if (!ReadBytes(job, output, wanted, produced) || (counted && produced < wanted)) {
    return Refuse(job, ReasonStripReadFailed, index, job.stripOffsets[index]);
  }
  if (job.reverseInputBits) ReverseBitOrder(output, produced);
  return StatusOk;
}

// The stored bytes read whole into the input block (with the row area behind them where the codec wants it),
// and decoded.
Status ReadAndDecode(ImportJob& job, ChunkReader& reader, uint32_t index, const ChunkShape& shape, uint32_t stored,
                     bool counted, uint8_t* output, uint32_t& produced) {
  const ChunkCodec& chunks = *reader.codec->chunks;
  uint64_t blockBytes = stored;
  if (chunks.rowAreaBehindInput) blockBytes = ((blockBytes + 7) & ~uint64_t{7}) + shape.rowBytes;
  if (blockBytes > UINT32_MAX) return Refuse(job, ReasonNoStripMemory, UINT32_MAX, index);
  if (Status status = GrowInput(job, reader, static_cast<uint32_t>(blockBytes), index); status != StatusOk) {
    return status;
  }
  uint32_t delivered = 0;
  if (!ReadBytes(job, reader.input, stored, delivered) || (counted && delivered < stored)) {
    return Refuse(job, ReasonStripReadFailed, index, job.stripOffsets[index]);
  }
  if (job.reverseInputBits) ReverseBitOrder(reader.input, delivered);  // FillOrder 2: stored bit-reversed
  return chunks.decode(job, reader, index, shape, delivered, output, produced);
}

}  // namespace

// What a reader of pieces keeps of its codec's own: the LZW table, links and least region; zlib's stream; the
// fax change lists of the picture's rows.
uint64_t LzwPieceStateBytes(const ImportJob&) {
  return uint64_t{kLzwTableEntries} * sizeof(LzwStringEntry) + kLzwLinkBytes + kLzwLiteralBytes +
         kLzwLeastHistoryBytes + 2 * kLzwLongestString + kLzwOutputSlack;
}
uint64_t DeflatePieceStateBytes(const ImportJob&) {
  return kDeflateStreamBytes;
}
uint64_t FaxPieceStateBytes(const ImportJob& job) {
  return uint64_t{FaxChangesElements(job.imageWidth)} * 2 * sizeof(uint32_t);
}

const ChunkCodec kUncompressedChunks = {
    nullptr, nullptr, UncompressedBound, false, nullptr, StartUncompressedPieces, ReadUncompressedPiece, nullptr};
const ChunkCodec kModifiedHuffmanChunks = {nullptr,
                                           DecodeModifiedHuffmanChunk,
                                           FaxBound,
                                           true,
                                           nullptr,
                                           StartModifiedHuffmanPieces,
                                           ReadModifiedHuffmanPiece,
                                           nullptr};
const ChunkCodec kLzwChunks = {BeginLzw, DecodeLzwChunk,      LzwBound,     false,
                               nullptr,  StartLzwChunkPieces, ReadLzwPiece, LzwPieceStateBytes};
const ChunkCodec kPackBitsChunks = {nullptr, DecodePackBitsChunk, PackBitsBound,     true,
                                    nullptr, StartPackBitsPieces, ReadPackBitsPiece, nullptr};
const ChunkCodec kFaxChunks = {BeginFax, DecodeFaxChunk, FaxBound,     false,
                               nullptr,  StartFaxPieces, ReadFaxPiece, FaxPieceStateBytes};
const ChunkCodec kDeflateChunks = {BeginDeflate,       DecodeDeflateChunk, DeflateBound,     false,
                                   StreamDeflateChunk, StartDeflatePieces, ReadDeflatePiece, DeflatePieceStateBytes};

Status BeginChunks(ImportJob& job, ChunkReader& reader, uint32_t largestChunkBytes) {
  reader.codec = FindCodec(job);
  if (reader.codec == nullptr || reader.codec->chunks == nullptr)
    return Refuse(job, ReasonCompression, job.compression);
  auto* const state = static_cast<ChunkState*>(ObtainBlock(sizeof(ChunkState), HEAP_ZERO_MEMORY));
  if (state == nullptr) return Refuse(job, ReasonNoStripMemory, uint32_t{sizeof(ChunkState)}, 0);
  reader.state = state;
  reader.stateBytes = sizeof(ChunkState);
  state->largestChunkBytes = largestChunkBytes;
  // A size the file cannot tell is left to the reads.
  if (!FileSizeOf(job.file, state->fileSize)) state->fileSize = UINT64_MAX;
  const ChunkCodec& chunks = *reader.codec->chunks;
  return chunks.begin != nullptr ? chunks.begin(job, reader, largestChunkBytes) : StatusOk;
}

Status ReadChunk(ImportJob& job, ChunkReader& reader, uint32_t index, const ChunkShape& shape, uint8_t* output,
                 uint32_t& decoded) {
  decoded = 0;
  const ChunkState& state = StateOf(reader);
  const ChunkCodec& chunks = *reader.codec->chunks;
  uint32_t chunkBytes = 0;
  if (!MultiplyChecked(shape.rows, shape.rowBytes, chunkBytes) || chunkBytes > state.largestChunkBytes) {
    return Refuse(job, ReasonStripTooLarge, shape.rows, shape.rowBytes);
  }
  uint32_t stored = 0;
  bool counted = false;
  if (Status status = LocateChunk(job, reader, index, shape, chunkBytes, stored, counted); status != StatusOk) {
    return status;
  }

  uint32_t produced = 0;
  Status status = StatusOk;
  if (chunks.decode == nullptr) {
    status = ReadStoredRows(job, index, stored, counted, output, chunkBytes, produced);
  } else if (chunks.stream != nullptr && stored > kChunkWholeReadBytes) {
    status = chunks.stream(job, reader, index, shape, stored, counted, output, produced);
  } else {
    status = ReadAndDecode(job, reader, index, shape, stored, counted, output, produced);
  }
  if (status != StatusOk) return status;
  // The bytes the chunk's data do not reach are 0.
  std::memset(output + produced, 0, chunkBytes - produced);
  decoded = produced;
  return StatusOk;
}

bool ChunkPiecesAdmitted(const ImportJob& job) {
  const Codec* const codec = FindCodec(job);
  return codec != nullptr && codec->chunks != nullptr && codec->chunks->readPiece != nullptr;
}

uint64_t ChunkPieceReaderBytes(const ImportJob& job) {
  const Codec* const codec = FindCodec(job);
  const uint64_t own = codec != nullptr && codec->chunks != nullptr && codec->chunks->pieceStateBytes != nullptr
                           ? codec->chunks->pieceStateBytes(job)
                           : 0;
  return sizeof(ChunkState) + kLeastPieceWindowBytes + own;
}

Status StartChunkPieces(ImportJob& job, ChunkReader& reader, uint32_t index, const ChunkShape& shape,
                        uint32_t pieceRows) {
  ChunkState& state = StateOf(reader);
  const ChunkCodec& chunks = *reader.codec->chunks;
  uint32_t chunkBytes = 0;
  uint32_t pieceBytes = 0;
  if (chunks.readPiece == nullptr || !MultiplyChecked(shape.rows, shape.rowBytes, chunkBytes) ||
      !MultiplyChecked(std::min(pieceRows, shape.rows), shape.rowBytes, pieceBytes)) {
    return Refuse(job, ReasonStripTooLarge, shape.rows, shape.rowBytes);
  }
  state.pieceIndex = index;
  state.pieceChunkBytes = chunkBytes;
  state.pieceProduced = 0;
  state.pieceRowBytes = shape.rowBytes;
  state.pieceWidth = shape.width;
  state.pieceWindow =
      reader.pieceWindowBytes == 0 ? kPieceWindowBytes : std::max(reader.pieceWindowBytes, kLeastPieceWindowBytes);
  state.pieceLargestBytes = pieceBytes;
  state.pieceJob = &job;
  if (Status status = LocateChunk(job, reader, index, shape, chunkBytes, state.pieceStored, state.pieceCounted);
      status != StatusOk) {
    return status;
  }
  state.pieceFileAt = job.stripOffsets[index];
  return chunks.startPieces(job, reader, pieceBytes);
}

Status ReadChunkPiece(ImportJob& job, ChunkReader& reader, uint32_t rows, uint8_t* output, uint32_t& decoded) {
  decoded = 0;
  ChunkState& state = StateOf(reader);
  const uint64_t bytes = uint64_t{rows} * state.pieceRowBytes;
  if (bytes > state.pieceLargestBytes || bytes > state.pieceChunkBytes - state.pieceProduced) {
    return Refuse(job, ReasonStripTooLarge, rows, state.pieceRowBytes);
  }
  uint32_t produced = 0;
  const auto pieceBytes = static_cast<uint32_t>(bytes);
  if (Status status = reader.codec->chunks->readPiece(job, reader, pieceBytes, output, produced);
      status != StatusOk) {
    return status;
  }
  // The bytes the chunk's data do not reach are 0.
  std::memset(output + produced, 0, pieceBytes - produced);
  state.pieceProduced += pieceBytes;
  decoded = produced;
  return StatusOk;
}

void EndChunks(ChunkReader& reader) {
  if (reader.state != nullptr) {
    ChunkState& state = StateOf(reader);
    ReleaseBlock(state.lzwTable);
    ReleaseBlock(state.lzwLane);
    ReleaseBlock(state.faxLists);
    CloseDeflateStream(state.deflate);
    ReleaseBlock(state.lzwRegionBlock);
    ReleaseBlock(reader.state);
  }
  ReleaseBlock(reader.input);
  reader = ChunkReader{};
}

}  // namespace mora
