#include "decode/deflate.h"

#include <zlib.h>

#include <climits>
#include <cstring>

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

// The second reading: the strip decoded again under the rules libdeflate decodes by, where those take a
// stream that zlib refuses. The two differ only on streams that break RFC 1951 in four ways, which zlib refuses
// and libdeflate decodes:
//   - a dynamic block that declares more than 286 literal/length or 30 distance codes;
//   - the literal/length symbols 286 and 287 (read as a match of 258) and the distance symbols 30 and 31 (read
//     as distance 24577 and up, with 13 extra bits), in a fixed block or such a dynamic one;
//   - a repeat in the code lengths that runs past their end (the lengths past it are dropped);
//   - a code of a single symbol, whose one-bit code libdeflate reads for either bit (zlib only for 0), and an
//     empty distance code, which libdeflate reads as distance symbol 0 of one bit.
// A stream that libdeflate decodes therefore decodes here to the same bytes (libdeflate takes nothing beyond
// those), so the portable build, which asks libdeflate first, and the Windows filter, which has only zlib, give
// the same result. Like libdeflate's, the reading is taken only when the stream ends, checked, within the strip. It
// decodes a bit at a time: only such streams, never met in files real encoders write, come here.
class SecondReading {
 public:
  SecondReading(const uint8_t* input, uint32_t byteCount, uint8_t* output, uint32_t limit)
      : input_(input), byteCount_(byteCount), output_(output), limit_(limit) {}

  // true when the stream ends, with its check, within the limit.
  bool Decode() {
    if (byteCount_ < 2 || (input_[0] & 0x0F) != 8 || (input_[0] >> 4) > 7 || (input_[1] & 0x20) != 0 ||
        (uint32_t{input_[0]} << 8 | input_[1]) % 31 != 0) {
      return false;
    }
    at_ = 2;
    bool last = false;
    while (!last) {
      uint32_t header = 0;
      if (!Bits(3, header)) return false;
      last = (header & 1) != 0;
      bool ok = false;
      switch (header >> 1) {
        case 0:
          ok = Stored();
          break;
        case 1:
          ok = Fixed();
          break;
        case 2:
          ok = Dynamic();
          break;
        default:
          return false;
      }
      // A stream that outgrows the limit is not taken, as libdeflate does not take it: nothing past the limit
      // is checked, and damage that zlib stopped at would otherwise pass as the strip's rows.
      if (!ok || full_) return false;
    }
    // The Adler-32 check of the decoded bytes, most significant byte first, from the next whole byte.
    bitCount_ = 0;
    if (byteCount_ - at_ < 4) return false;
    const uint32_t check = uint32_t{input_[at_]} << 24 | uint32_t{input_[at_ + 1]} << 16 |
                           uint32_t{input_[at_ + 2]} << 8 | input_[at_ + 3];
    at_ += 4;
    return adler32(1, output_, written_) == check;
  }

  uint32_t written() const { return written_; }
  uint32_t consumed() const { return at_; }

 private:
  // A canonical code: how many codewords of each length, and the symbols in codeword order.
  struct Code {
    uint16_t counts[16];
    uint16_t symbols[288];
    uint16_t single;  // the symbol of a code of one one-bit codeword, or of an empty code (0)
    bool oneSymbol;   // one codeword (of one bit), or none at all: read for either bit
  };

  static constexpr uint16_t kLengthBase[32] = {3,  4,   5,   6,   7,   8,   9,   10,  11,  13, 15,
                                               17, 19,  23,  27,  31,  35,  43,  51,  59,  67, 83,
                                               99, 115, 131, 163, 195, 227, 258, 258, 258, 258};
  static constexpr uint8_t kLengthExtra[32] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                               3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 0, 0, 0};
  static constexpr uint16_t kDistanceBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                                 49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                                 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 24577, 24577};
  static constexpr uint8_t kDistanceExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 13, 13};

  bool Bits(uint32_t count, uint32_t& value) {
    while (bitCount_ < count) {
      if (at_ >= byteCount_) return false;
      bitBuffer_ |= uint32_t{input_[at_++]} << bitCount_;
      bitCount_ += 8;
    }
    value = bitBuffer_ & ((1u << count) - 1);
    bitBuffer_ = count == 32 ? 0 : bitBuffer_ >> count;
    bitCount_ -= count;
    return true;
  }

  // A code from lengths[0 .. count - 1], taken as libdeflate takes it: complete, empty, or one codeword of one
  // bit; an over-subscribed or otherwise incomplete code is refused.
  static bool Build(Code& code, const uint8_t* lengths, uint32_t count) {
    code = Code{};
    for (uint32_t symbol = 0; symbol < count; ++symbol) ++code.counts[lengths[symbol]];
    uint32_t used = 0;  // of 2^15
    for (uint32_t length = 1; length <= 15; ++length) used += uint32_t{code.counts[length]} << (15 - length);
    if (used > (1u << 15)) return false;
    if (used < (1u << 15)) {
      if (used != 0 && (used != (1u << 14) || code.counts[1] != 1)) return false;
      code.oneSymbol = true;
      for (uint32_t symbol = 0; symbol < count; ++symbol) {
        if (lengths[symbol] != 0) code.single = static_cast<uint16_t>(symbol);
      }
      return true;
    }
    uint16_t offsets[16] = {};
    for (uint32_t length = 1; length < 15; ++length) {
      offsets[length + 1] = static_cast<uint16_t>(offsets[length] + code.counts[length]);
    }
    for (uint32_t symbol = 0; symbol < count; ++symbol) {
      if (lengths[symbol] != 0) code.symbols[offsets[lengths[symbol]]++] = static_cast<uint16_t>(symbol);
    }
    code.counts[0] = 0;
    return true;
  }

  bool Symbol(const Code& code, uint32_t& symbol) {
    uint32_t bit = 0;
    if (code.oneSymbol) {
      symbol = code.single;
      return Bits(1, bit);
    }
    int32_t codeword = 0;  // the codeword so far, first bit most significant
    int32_t first = 0;     // the first codeword of this length
    int32_t index = 0;     // where this length's symbols begin
    for (uint32_t length = 1; length <= 15; ++length) {
      if (!Bits(1, bit)) return false;
      codeword |= static_cast<int32_t>(bit);
      const int32_t count = code.counts[length];
      if (codeword - count < first) {
        symbol = code.symbols[index + (codeword - first)];
        return true;
      }
      index += count;
      first = (first + count) << 1;
      codeword <<= 1;
    }
    return false;  // not reached for a complete code
  }

  // Appends one byte; false (with full_ set) once the limit is reached.
  bool Put(uint8_t byte) {
    if (written_ == limit_) {
      full_ = true;
      return false;
    }
    output_[written_++] = byte;
    return true;
  }

  bool Stored() {
    bitBuffer_ = 0;
    bitCount_ = 0;
    if (byteCount_ - at_ < 4) return false;
    const uint32_t length = uint32_t{input_[at_]} | uint32_t{input_[at_ + 1]} << 8;
    const uint32_t complement = uint32_t{input_[at_ + 2]} | uint32_t{input_[at_ + 3]} << 8;
    at_ += 4;
    if (length != (~complement & 0xFFFFu)) return false;
    for (uint32_t k = 0; k < length; ++k) {
      if (at_ >= byteCount_) return false;
      if (!Put(input_[at_])) return true;
      ++at_;
    }
    return true;
  }

  bool Fixed() {
    uint8_t lengths[288 + 32];
    std::memset(lengths, 8, 144);
    std::memset(lengths + 144, 9, 112);
    std::memset(lengths + 256, 7, 24);
    std::memset(lengths + 280, 8, 8);
    std::memset(lengths + 288, 5, 32);
    return Build(literals_, lengths, 288) && Build(distances_, lengths + 288, 32) && Symbols();
  }

  bool Dynamic() {
    static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    uint32_t literalCount = 0, distanceCount = 0, precodeCount = 0;
    if (!Bits(5, literalCount) || !Bits(5, distanceCount) || !Bits(4, precodeCount)) return false;
    literalCount += 257;  // up to 288
    distanceCount += 1;   // up to 32
    precodeCount += 4;
    uint8_t precodeLengths[19] = {};
    for (uint32_t k = 0; k < precodeCount; ++k) {
      uint32_t length = 0;
      if (!Bits(3, length)) return false;
      precodeLengths[kOrder[k]] = static_cast<uint8_t>(length);
    }
    Code precode;
    if (!Build(precode, precodeLengths, 19)) return false;
    // Room for the longest repeat past the end, whose lengths are dropped.
    uint8_t lengths[288 + 32 + 138] = {};
    const uint32_t total = literalCount + distanceCount;
    for (uint32_t k = 0; k < total;) {
      uint32_t symbol = 0;
      if (!Symbol(precode, symbol)) return false;
      if (symbol < 16) {
        lengths[k++] = static_cast<uint8_t>(symbol);
        continue;
      }
      uint32_t repeat = 0;
      uint8_t value = 0;
      if (symbol == 16) {
        if (k == 0 || !Bits(2, repeat)) return false;
        value = lengths[k - 1];
        repeat += 3;
      } else if (symbol == 17) {
        if (!Bits(3, repeat)) return false;
        repeat += 3;
      } else {
        if (!Bits(7, repeat)) return false;
        repeat += 11;
      }
      for (uint32_t r = 0; r < repeat; ++r) lengths[k++] = value;
    }
    return Build(literals_, lengths, literalCount) && Build(distances_, lengths + literalCount, distanceCount) &&
           Symbols();
  }

  // The literals and matches of a block, up to its end-of-block code or the limit.
  bool Symbols() {
    for (;;) {
      uint32_t symbol = 0;
      if (!Symbol(literals_, symbol)) return false;
      if (symbol < 256) {
        if (!Put(static_cast<uint8_t>(symbol))) return true;
        continue;
      }
      if (symbol == 256) return true;
      uint32_t extra = 0;
      if (!Bits(kLengthExtra[symbol - 257], extra)) return false;
      const uint32_t length = kLengthBase[symbol - 257] + extra;
      if (!Symbol(distances_, symbol) || !Bits(kDistanceExtra[symbol], extra)) return false;
      const uint32_t distance = kDistanceBase[symbol] + extra;
      if (distance > written_) return false;
      for (uint32_t k = 0; k < length; ++k) {
        if (!Put(output_[written_ - distance])) return true;
      }
    }
  }

  const uint8_t* input_;
  uint32_t byteCount_;
  uint8_t* output_;
  uint32_t limit_;
  uint32_t at_ = 0;  // the next input byte
  uint32_t bitBuffer_ = 0;
  uint32_t bitCount_ = 0;
  uint32_t written_ = 0;
  bool full_ = false;
  Code literals_{};
  Code distances_{};
};

// The refusals of zlib's after which the second reading may still decode the stream (see SecondReading).
bool SecondReadingMayDecode(InflateFault fault) {
  return fault == InflateTooManySymbols || fault == InflateBitLengthRepeat || fault == InflateLiteralLengthCode ||
         fault == InflateDistanceCode;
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
  if (status == StatusBadFile && SecondReadingMayDecode(fault)) {
    SecondReading second(input, byteCount, output, limit);
    if (second.Decode()) {
      written = second.written();
      stop = DeflateStop{second.consumed(), written, InflateInvalidData};
      return StatusOk;
    }
  }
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
