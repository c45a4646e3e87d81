#include "decode/deflate.h"

#include <zlib.h>

#include <climits>

#include "core/module.h"
#include "platform/win32.h"

#ifdef MORA_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace mora {
namespace {

static_assert(sizeof(uInt) >= sizeof(uint32_t), "zlib's counts must hold a 32-bit strip");

// zlib asks for items x size bytes; both are small (its state, its window), but the product is checked anyway.
voidpf AllocateFromModuleHeap(voidpf, uInt items, uInt size) {
  const uint64_t bytes = uint64_t{items} * size;
  if (bytes > UINT32_MAX) return Z_NULL;
  return HeapAlloc(g_heap, 0, static_cast<SIZE_T>(bytes));
}

void FreeToModuleHeap(voidpf, voidpf block) {
  HeapFree(g_heap, 0, block);
}

Status Stopped(const z_stream& stream, Status status, InflateFault fault, DeflateStop& stop) {
  stop.inputOffset = static_cast<uint32_t>(stream.total_in);
  stop.outputOffset = static_cast<uint32_t>(stream.total_out);
  stop.fault = fault;
  return status;
}

Status DecodeWithZlib(const uint8_t* input, uint32_t byteCount, uint8_t* output, uint32_t limit, uint32_t& written,
                      DeflateStop& stop) {
  z_stream stream{};
  stream.zalloc = AllocateFromModuleHeap;
  stream.zfree = FreeToModuleHeap;
  stream.opaque = Z_NULL;
  stream.next_in = const_cast<Bytef*>(input);  // zlib reads through a non-const pointer and never writes
  stream.avail_in = byteCount;
  if (inflateInit(&stream) != Z_OK) return Stopped(stream, StatusNoWorkMemory, InflateInvalidData, stop);
  stream.next_out = output;
  stream.avail_out = limit;
  // One call over the whole strip. With Z_FINISH zlib needs no window for a stream that ends within the limit.
  const int result = inflate(&stream, Z_FINISH);
  written = static_cast<uint32_t>(stream.total_out);
  Status status = StatusOk;
  InflateFault fault = InflateInvalidData;
  switch (result) {
    case Z_STREAM_END:
      break;
    case Z_BUF_ERROR:
      // No progress possible: either the strip is full (the rest of the stream is not needed) or the input ran out.
      if (stream.avail_out != 0) {
        status = StatusBadFile;
        fault = InflateDataEndInStream;
      }
      break;
    case Z_NEED_DICT:
      status = StatusBadFile;
      fault = InflateNeedsDictionary;
      break;
    case Z_MEM_ERROR:
      status = StatusNoWorkMemory;
      break;
    default:  // Z_DATA_ERROR: zlib names what is wrong
      status = StatusBadFile;
      fault = InflateFaultOf(stream.msg);
      break;
  }
  Stopped(stream, status, fault, stop);
  inflateEnd(&stream);
  return status;
}

#ifdef MORA_HAVE_LIBDEFLATE
// True when libdeflate decoded the whole stream within the limit; anything else is left to zlib.
bool DecodeWithLibdeflate(const uint8_t* input, uint32_t byteCount, uint8_t* output, uint32_t limit,
                          uint32_t& written, DeflateStop& stop) {
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  if (decompressor == nullptr) return false;
  size_t consumed = 0;
  size_t produced = 0;
  const libdeflate_result result =
      libdeflate_zlib_decompress_ex(decompressor, input, byteCount, output, limit, &consumed, &produced);
  libdeflate_free_decompressor(decompressor);
  if (result != LIBDEFLATE_SUCCESS) return false;
  written = static_cast<uint32_t>(produced);
  stop.inputOffset = static_cast<uint32_t>(consumed);
  stop.outputOffset = written;
  return true;
}
#endif

// What zlib's result means for a stream decoded in pieces; Z_BUF_ERROR only says that no progress was possible.
Status JudgeResult(int result, const z_stream& stream, DeflateStop& stop) {
  switch (result) {
    case Z_OK:
    case Z_STREAM_END:
    case Z_BUF_ERROR:
      return StatusOk;
    case Z_NEED_DICT:
      return Stopped(stream, StatusBadFile, InflateNeedsDictionary, stop);
    case Z_MEM_ERROR:
      return Stopped(stream, StatusNoWorkMemory, InflateInvalidData, stop);
    default:
      return Stopped(stream, StatusBadFile, InflateFaultOf(stream.msg), stop);
  }
}

}  // namespace

Status OpenDeflateStream(DeflateStream& stream, DeflateStop& stop) {
  stop = DeflateStop{};
  auto* state = static_cast<z_stream*>(HeapAlloc(g_heap, HEAP_ZERO_MEMORY, sizeof(z_stream)));
  if (state == nullptr) return StatusNoWorkMemory;
  state->zalloc = AllocateFromModuleHeap;
  state->zfree = FreeToModuleHeap;
  if (inflateInit(state) != Z_OK) {
    HeapFree(g_heap, 0, state);
    return StatusNoWorkMemory;
  }
  stream.state = state;
  return StatusOk;
}

void RestartDeflateStream(DeflateStream& stream) {
  inflateReset(static_cast<z_stream*>(stream.state));
}

void CloseDeflateStream(DeflateStream& stream) {
  if (stream.state == nullptr) return;
  inflateEnd(static_cast<z_stream*>(stream.state));
  HeapFree(g_heap, 0, stream.state);
  stream.state = nullptr;
}

Status InflateSome(DeflateStream& stream, const uint8_t* input, uint32_t available, uint32_t& consumed,
                   uint8_t* output, uint32_t room, uint32_t& written, bool& ended, DeflateStop& stop) {
  z_stream& z = *static_cast<z_stream*>(stream.state);
  z.next_in = const_cast<Bytef*>(input);  // zlib reads through a non-const pointer and never writes
  z.avail_in = available;
  z.next_out = output;
  z.avail_out = room;
  const int result = room == 0 ? Z_OK : inflate(&z, Z_NO_FLUSH);
  consumed = available - z.avail_in;
  written = room - z.avail_out;
  ended = result == Z_STREAM_END;
  return JudgeResult(result, z, stop);
}

Status DecodeDeflateStrip(const uint8_t* input, uint32_t byteCount, uint8_t* output, uint32_t limit,
                          uint32_t& written, DeflateStop& stop, DeflateEngine engine) {
  written = 0;
  stop = DeflateStop{};
  if (byteCount == 0) {
    stop.fault = InflateNoData;
    return StatusBadFile;
  }
  if (limit == 0) return StatusOk;  // nothing to decode: the stream is not looked at
#ifdef MORA_HAVE_LIBDEFLATE
  if (engine == DeflateEngine::Fastest && DecodeWithLibdeflate(input, byteCount, output, limit, written, stop)) {
    return StatusOk;
  }
#else
  (void)engine;
#endif
  return DecodeWithZlib(input, byteCount, output, limit, written, stop);
}

}  // namespace mora
