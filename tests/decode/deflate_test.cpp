// The Deflate strip decoder: streams from zlib and libtiff at every level and block kind, streams longer and
// shorter than their strip, cut and corrupt streams, bombs, the working memory, and the same result from both
// decoders of the portable build.
#include "decode/deflate.h"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/module.h"
#include "platform/portable/hooks.h"
#include "tests/support/temp_file.h"

namespace mora {
namespace {

using platform::FailPoint;

constexpr uint8_t kGuard = 0xA5;  // fills the output buffer beyond the limit
constexpr uint32_t kGuardBytes = 64;
constexpr DeflateEngine kEngines[] = {DeflateEngine::Fastest, DeflateEngine::ZlibOnly};

const char* EngineName(DeflateEngine engine) {
  return engine == DeflateEngine::Fastest ? "fastest" : "zlib";
}

// Rows of an image with smooth areas, edges and noise, so that every block kind and match length occurs.
std::vector<uint8_t> ImageLikeBytes(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t x = i % 997;
    uint8_t value = static_cast<uint8_t>(x < 300 ? x / 3 : (x < 600 ? 200 : (i / 997) * 5));
    if (random() % 8 == 0) value = static_cast<uint8_t>(value + random() % 5);
    bytes[i] = value;
  }
  return bytes;
}

std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(count);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// A zlib stream of data made with the given level and strategy (Z_FIXED gives fixed-code blocks only, level 0
// stored blocks only).
std::vector<uint8_t> ZlibStream(const std::vector<uint8_t>& data, int level, int strategy = Z_DEFAULT_STRATEGY,
                                int windowBits = 15) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, windowBits, 8, strategy), Z_OK);
  std::vector<uint8_t> out(deflateBound(&stream, static_cast<uLong>(data.size())) + 16);
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

struct Decoded {
  Status status = StatusOk;
  uint32_t written = 0;
  DeflateStop stop;
  std::vector<uint8_t> output;  // limit bytes, then the guard
};

// Decodes into a buffer of limit bytes followed by guard bytes, which must come back untouched.
Decoded Decode(const std::vector<uint8_t>& stream, uint32_t limit, DeflateEngine engine) {
  Decoded result;
  result.output.assign(size_t{limit} + kGuardBytes, kGuard);
  // The input is copied into a block of exactly its size, so that AddressSanitizer sees any read past its end.
  std::vector<uint8_t> input(stream);
  result.status = DecodeDeflateStrip(input.empty() ? nullptr : input.data(), static_cast<uint32_t>(input.size()),
                                     result.output.data(), limit, result.written, result.stop, engine);
  for (uint32_t k = 0; k < kGuardBytes; ++k) {
    EXPECT_EQ(result.output[limit + k], kGuard) << "written past the limit at " << k;
  }
  result.output.resize(limit);
  return result;
}

class DeflateStrip : public ::testing::Test {
 protected:
  void SetUp() override { platform::ClearFailures(); }
  void TearDown() override { platform::ClearFailures(); }
};

TEST_F(DeflateStrip, StreamsFromZlibAtEveryLevelAndBlockKind) {
  struct Case {
    const char* name;
    int level;
    int strategy;
    int windowBits;
  };
  const Case kCases[] = {
      {"stored", 0, Z_DEFAULT_STRATEGY, 15},
      {"fastest", 1, Z_DEFAULT_STRATEGY, 15},
      {"default", 6, Z_DEFAULT_STRATEGY, 15},
      {"best", 9, Z_DEFAULT_STRATEGY, 15},
      {"fixed codes", 6, Z_FIXED, 15},
      {"Huffman only", 6, Z_HUFFMAN_ONLY, 15},
      {"runs only", 6, Z_RLE, 15},
      {"small window", 9, Z_DEFAULT_STRATEGY, 9},
  };
  const std::vector<uint8_t> kData[] = {ImageLikeBytes(200000, 1), RandomBytes(70000, 2),
                                        std::vector<uint8_t>(100000, 0x3C), std::vector<uint8_t>(1, 7)};
  for (const Case& c : kCases) {
    for (const std::vector<uint8_t>& data : kData) {
      const std::vector<uint8_t> stream = ZlibStream(data, c.level, c.strategy, c.windowBits);
      for (DeflateEngine engine : kEngines) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(data.size()) + " bytes, " + EngineName(engine));
        Decoded d = Decode(stream, static_cast<uint32_t>(data.size()), engine);
        EXPECT_EQ(d.status, StatusOk);
        EXPECT_EQ(d.written, data.size());
        EXPECT_TRUE(d.output == data);
        EXPECT_EQ(d.stop.inputOffset, stream.size()) << "the whole stream, its check included";
        EXPECT_EQ(d.stop.outputOffset, data.size());
      }
    }
  }
}

// Strips written by libtiff's own encoder (compression 8 at several levels), read back raw from the file.
TEST_F(DeflateStrip, StripsWrittenByLibtiff) {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  constexpr uint32_t kWidth = 301, kRows = 70, kRowsPerStrip = 16;
  const std::vector<uint8_t> image = ImageLikeBytes(size_t{kWidth} * 3 * kRows, 9);
  for (int level : {1, 6, 9}) {
    SCOPED_TRACE("level " + std::to_string(level));
    test::TempFile file(std::vector<uint8_t>{});
    TIFF* out = TIFFOpen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, kRows);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip);
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(out, TIFFTAG_ZIPQUALITY, level);
    const size_t stripBytes = size_t{kWidth} * 3 * kRowsPerStrip;
    for (uint32_t s = 0; s * kRowsPerStrip < kRows; ++s) {
      const size_t begin = s * stripBytes;
      const size_t bytes = std::min(stripBytes, image.size() - begin);
      ASSERT_GE(TIFFWriteEncodedStrip(out, s, const_cast<uint8_t*>(&image[begin]), static_cast<tmsize_t>(bytes)), 0);
    }
    TIFFClose(out);

    TIFF* in = TIFFOpen(file.c_str(), "r");
    ASSERT_NE(in, nullptr);
    const uint32_t strips = TIFFNumberOfStrips(in);
    ASSERT_EQ(strips, (kRows + kRowsPerStrip - 1) / kRowsPerStrip);
    for (uint32_t s = 0; s < strips; ++s) {
      const tmsize_t rawBytes = TIFFRawStripSize(in, s);
      std::vector<uint8_t> raw(static_cast<size_t>(rawBytes));
      ASSERT_EQ(TIFFReadRawStrip(in, s, raw.data(), rawBytes), rawBytes);
      const size_t begin = s * stripBytes;
      const std::vector<uint8_t> expected(
          image.begin() + static_cast<ptrdiff_t>(begin),
          image.begin() + static_cast<ptrdiff_t>(std::min(begin + stripBytes, image.size())));
      for (DeflateEngine engine : kEngines) {
        Decoded d = Decode(raw, static_cast<uint32_t>(expected.size()), engine);
        EXPECT_EQ(d.status, StatusOk) << "strip " << s << ", " << EngineName(engine);
        EXPECT_TRUE(d.output == expected) << "strip " << s << ", " << EngineName(engine);
      }
    }
    TIFFClose(in);
  }
}

// A stream that holds more than its strip gives the strip's bytes; one that holds fewer gives what it holds.
TEST_F(DeflateStrip, StreamLongerOrShorterThanTheStrip) {
  const std::vector<uint8_t> data = ImageLikeBytes(50000, 4);
  for (int level : {0, 1, 9}) {
    const std::vector<uint8_t> stream = ZlibStream(data, level);
    for (uint32_t limit : {1u, 999u, 32768u, 49999u, 50000u, 50001u, 80000u}) {
      for (DeflateEngine engine : kEngines) {
        SCOPED_TRACE("level " + std::to_string(level) + ", limit " + std::to_string(limit) + ", " +
                     EngineName(engine));
        Decoded d = Decode(stream, limit, engine);
        const uint32_t expected = std::min<uint32_t>(limit, 50000);
        EXPECT_EQ(d.status, StatusOk);
        ASSERT_EQ(d.written, expected);
        EXPECT_EQ(std::memcmp(d.output.data(), data.data(), expected), 0);
        // Beyond the stream's end the buffer holds what it held.
        for (uint32_t k = expected; k < limit; ++k) ASSERT_EQ(d.output[k], kGuard) << k;
      }
    }
  }
  // The rest of a stream that is not needed is not read: a broken check behind it does not matter.
  std::vector<uint8_t> stream = ZlibStream(data, 6);
  stream.back() ^= 0xFF;
  for (DeflateEngine engine : kEngines) {
    EXPECT_EQ(Decode(stream, 20000, engine).status, StatusOk) << EngineName(engine);
    EXPECT_EQ(Decode(stream, 50000, engine).status, StatusBadFile) << EngineName(engine);
  }
}

// A stored stream cut anywhere: the strip decodes exactly when the cut leaves every data byte.
TEST_F(DeflateStrip, StoredStreamCutAnywhere) {
  const std::vector<uint8_t> data = RandomBytes(600, 5);
  const std::vector<uint8_t> stream = ZlibStream(data, 0);
  constexpr size_t kHeader = 2, kBlockHeader = 5, kCheck = 4;
  ASSERT_EQ(stream.size(), kHeader + kBlockHeader + data.size() + kCheck);
  for (size_t cut = 0; cut < stream.size(); ++cut) {
    const std::vector<uint8_t> prefix(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(cut));
    for (DeflateEngine engine : kEngines) {
      SCOPED_TRACE("cut at " + std::to_string(cut) + ", " + EngineName(engine));
      Decoded d = Decode(prefix, static_cast<uint32_t>(data.size()), engine);
      if (cut >= kHeader + kBlockHeader + data.size()) {
        EXPECT_EQ(d.status, StatusOk);  // only the check is missing, and the strip is full before it
        EXPECT_TRUE(d.output == data);
      } else {
        EXPECT_EQ(d.status, StatusBadFile);
        EXPECT_EQ(d.stop.fault, cut == 0 ? InflateNoData : InflateDataEndInStream);
        EXPECT_LE(d.stop.inputOffset, cut);
        EXPECT_EQ(d.stop.outputOffset, d.written);
        EXPECT_EQ(d.written, cut > kHeader + kBlockHeader ? cut - kHeader - kBlockHeader : 0);
      }
    }
  }
}

// A compressed stream cut anywhere: refused, or (once every byte is decoded) the strip in full, never wrong bytes.
TEST_F(DeflateStrip, CompressedStreamCutAnywhere) {
  const std::vector<uint8_t> data = ImageLikeBytes(30000, 6);
  const std::vector<uint8_t> stream = ZlibStream(data, 9);
  for (size_t cut = 0; cut < stream.size(); ++cut) {
    const std::vector<uint8_t> prefix(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(cut));
    Decoded byZlib = Decode(prefix, static_cast<uint32_t>(data.size()), DeflateEngine::ZlibOnly);
    Decoded fastest = Decode(prefix, static_cast<uint32_t>(data.size()), DeflateEngine::Fastest);
    SCOPED_TRACE("cut at " + std::to_string(cut));
    // The last two bytes before the check may hold nothing but the end-of-block code and padding (22 bits at
    // most); a cut before them takes bits of the data.
    if (cut + 4 + 3 <= stream.size()) {
      EXPECT_EQ(byZlib.status, StatusBadFile);
    }
    if (byZlib.status == StatusOk) {
      EXPECT_TRUE(byZlib.output == data);
    } else {
      EXPECT_EQ(byZlib.stop.fault, cut == 0 ? InflateNoData : InflateDataEndInStream);
      EXPECT_LE(byZlib.stop.inputOffset, cut);
      EXPECT_EQ(std::memcmp(byZlib.output.data(), data.data(), byZlib.written), 0);
    }
    EXPECT_EQ(fastest.status, byZlib.status);
    EXPECT_EQ(fastest.written, byZlib.written);
  }
}

// Streams broken in one place each: every one is refused with a message and a position within the input.
TEST_F(DeflateStrip, CorruptStreamsAreRefusedWithWhere) {
  const std::vector<uint8_t> data = ImageLikeBytes(5000, 7);
  const std::vector<uint8_t> dynamic = ZlibStream(data, 9);
  const std::vector<uint8_t> stored = ZlibStream(data, 0);
  auto withByte = [](std::vector<uint8_t> stream, size_t at, uint8_t value) {
    stream[at] = value;
    return stream;
  };
  // A header with the given first byte and flag bits, its check bits set so that the pair is a multiple of 31.
  auto withHeader = [](std::vector<uint8_t> stream, uint8_t method, uint8_t flags) {
    stream[0] = method;
    stream[1] = static_cast<uint8_t>(flags + (31 - (method * 256u + flags) % 31) % 31);
    return stream;
  };
  std::vector<uint8_t> badCheck = dynamic;
  badCheck[badCheck.size() - 1] ^= 1;
  // A fixed-code block whose first code is a match reaching before the start of the output: 0x78 0x9C, then
  // BFINAL 1, BTYPE 01, length code 257 (0000001), distance code 0 (00000).
  const std::vector<uint8_t> tooFarBack = {0x78, 0x9C, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00};
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    InflateFault fault;
  };
  const Case kCases[] = {
      {"header check", withByte(dynamic, 1, static_cast<uint8_t>(dynamic[1] ^ 1)), InflateHeaderCheck},
      {"method other than 8", withHeader(dynamic, 0x77, 0x80), InflateUnknownMethod},
      {"window larger than 32 KB", withHeader(dynamic, 0x88, 0x80), InflateWindowSize},
      {"preset dictionary", withHeader(dynamic, 0x78, 0x20), InflateNeedsDictionary},
      {"block type 3", withByte(stored, 2, 0x07), InflateBlockType},
      {"stored length and its complement", withByte(stored, 5, static_cast<uint8_t>(stored[5] ^ 0x10)),
       InflateStoredLengths},
      {"distance too far back", tooFarBack, InflateDistanceTooFar},
      {"check", badCheck, InflateDataCheck},
      {"no input", {}, InflateNoData},
  };
  for (const Case& c : kCases) {
    for (DeflateEngine engine : kEngines) {
      SCOPED_TRACE(std::string(c.name) + ", " + EngineName(engine));
      Decoded d = Decode(c.stream, static_cast<uint32_t>(data.size()), engine);
      EXPECT_EQ(d.status, StatusBadFile);
      EXPECT_EQ(d.stop.fault, c.fault) << InflateFaultText(d.stop.fault);
      EXPECT_LE(d.stop.inputOffset, c.stream.size());
      EXPECT_EQ(d.stop.outputOffset, d.written);
    }
  }
}

// A bomb: a few hundred kilobytes that expand to far more than the strip. Only the strip is decoded, nothing
// past the limit is written, and the working memory stays zlib's own.
TEST_F(DeflateStrip, BombStopsAtTheLimit) {
  constexpr size_t kExpanded = size_t{64} << 20;
  z_stream stream{};
  ASSERT_EQ(deflateInit(&stream, 9), Z_OK);
  std::vector<uint8_t> zeros(size_t{1} << 20, 0);
  std::vector<uint8_t> bomb(1 << 20);
  for (size_t fed = 0; fed < kExpanded; fed += zeros.size()) {
    stream.next_in = zeros.data();
    stream.avail_in = static_cast<uInt>(zeros.size());
    const int flush = fed + zeros.size() == kExpanded ? Z_FINISH : Z_NO_FLUSH;
    do {
      if (stream.total_out + 65536 > bomb.size()) bomb.resize(bomb.size() * 2);
      stream.next_out = bomb.data() + stream.total_out;
      stream.avail_out = static_cast<uInt>(bomb.size() - stream.total_out);
      deflate(&stream, flush);
    } while (stream.avail_in != 0 || (flush == Z_FINISH && stream.avail_out == 0));
  }
  bomb.resize(stream.total_out);
  deflateEnd(&stream);
  ASSERT_LT(bomb.size(), kExpanded / 500);

  for (uint32_t limit : {1u, 65536u, 3000000u}) {
    for (DeflateEngine engine : kEngines) {
      SCOPED_TRACE("limit " + std::to_string(limit) + ", " + EngineName(engine));
      Decoded d = Decode(bomb, limit, engine);
      EXPECT_EQ(d.status, StatusOk);
      EXPECT_EQ(d.written, limit);
      EXPECT_EQ(d.output, std::vector<uint8_t>(limit, 0));
    }
  }
}

// Every module-heap allocation zlib asks for may fail: the strip ends with StatusNoWorkMemory, nothing leaks.
TEST_F(DeflateStrip, WorkingMemoryFailures) {
  const std::vector<uint8_t> data = ImageLikeBytes(100000, 8);
  const std::vector<uint8_t> stream = ZlibStream(data, 6);
  // Longer than the strip, so that zlib also takes its window.
  platform::ClearFailures();
  Decoded complete = Decode(stream, 60000, DeflateEngine::ZlibOnly);
  ASSERT_EQ(complete.status, StatusOk);
  const unsigned allocations = platform::CallCount(FailPoint::HeapAlloc);
  ASSERT_GE(allocations, 2u);
  for (unsigned n = 1; n <= allocations; ++n) {
    platform::ClearFailures();
    platform::FailNth(FailPoint::HeapAlloc, n);
    Decoded d = Decode(stream, 60000, DeflateEngine::ZlibOnly);
    EXPECT_EQ(d.status, StatusNoWorkMemory) << "allocation " << n;
  }
}

// Streams changed at random: both decoders of the portable build give the same status, count and bytes.
TEST_F(DeflateStrip, BothDecodersAgreeOnDamagedStreams) {
  const std::vector<uint8_t> data = ImageLikeBytes(4000, 10);
  const std::vector<uint8_t> sources[] = {ZlibStream(data, 9), ZlibStream(data, 1, Z_FIXED), ZlibStream(data, 0)};
  std::mt19937 random(11);
  int refused = 0, accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> stream = sources[round % 3];
    const int changes = 1 + static_cast<int>(random() % 3);
    for (int k = 0; k < changes; ++k) {
      const size_t at = random() % stream.size();
      if (random() % 2 == 0) {
        stream[at] = static_cast<uint8_t>(stream[at] ^ (1u << (random() % 8)));
      } else {
        stream[at] = static_cast<uint8_t>(random());
      }
    }
    if (random() % 4 == 0) stream.resize(random() % stream.size());
    const uint32_t limit = random() % 2 == 0 ? 4000 : static_cast<uint32_t>(random() % 6000);
    Decoded byZlib = Decode(stream, limit, DeflateEngine::ZlibOnly);
    Decoded fastest = Decode(stream, limit, DeflateEngine::Fastest);
    ASSERT_EQ(fastest.status, byZlib.status) << "round " << round;
    ASSERT_EQ(fastest.written, byZlib.written) << "round " << round;
    ASSERT_EQ(std::memcmp(fastest.output.data(), byZlib.output.data(), byZlib.written), 0) << "round " << round;
    (byZlib.status == StatusOk ? accepted : refused) += 1;
  }
  // The changes reach both outcomes often.
  EXPECT_GT(refused, 300);
  EXPECT_GT(accepted, 300);
}

// Writes a Deflate stream bit by bit: fields least significant bit first, Huffman codewords first bit first.
class BitWriter {
 public:
  void Put(uint32_t value, uint32_t count) {
    for (uint32_t k = 0; k < count; ++k) PutBit((value >> k) & 1);
  }
  void PutCode(uint32_t codeword, uint32_t length) {
    for (uint32_t k = length; k-- > 0;) PutBit((codeword >> k) & 1);
  }
  // The whole stream in a zlib wrapper, with the Adler-32 of data.
  std::vector<uint8_t> ZlibStream(const std::vector<uint8_t>& data) const {
    std::vector<uint8_t> stream(bytes_.size() + 2);
    stream[0] = 0x78;
    stream[1] = 0x01;
    std::copy(bytes_.begin(), bytes_.end(), stream.begin() + 2);
    const uLong check = adler32(1, data.data(), static_cast<uInt>(data.size()));
    for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<uint8_t>(check >> shift));
    return stream;
  }

 private:
  void PutBit(uint32_t bit) {
    if (used_ == 0) bytes_.push_back(0);
    bytes_.back() = static_cast<uint8_t>(bytes_.back() | bit << used_);
    used_ = (used_ + 1) % 8;
  }
  std::vector<uint8_t> bytes_;
  uint32_t used_ = 0;
};

// The canonical code of a list of lengths (RFC 1951, 3.2.2): each symbol's codeword.
std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t>& lengths) {
  uint32_t counts[16] = {}, next[16] = {};
  for (uint8_t length : lengths) ++counts[length];
  counts[0] = 0;
  for (uint32_t length = 1, code = 0; length < 16; ++length) next[length] = code = (code + counts[length - 1]) << 1;
  std::vector<uint32_t> codes(lengths.size());
  for (size_t symbol = 0; symbol < lengths.size(); ++symbol) {
    if (lengths[symbol] != 0) codes[symbol] = next[lengths[symbol]]++;
  }
  return codes;
}

struct HuffmanCode {
  std::vector<uint8_t> lengths;
  std::vector<uint32_t> codes;
  explicit HuffmanCode(std::vector<uint8_t> l) : lengths(std::move(l)), codes(CanonicalCodes(lengths)) {}
  void Write(BitWriter& out, uint32_t symbol) const { out.PutCode(codes[symbol], lengths[symbol]); }
};

// A dynamic block's header: the counts, the precode's lengths, then the code lengths as the given precode
// symbols (with their extra bits).
struct PrecodeSymbol {
  uint32_t symbol, extra, extraBits;
};
void WriteDynamicHeader(BitWriter& out, bool last, uint32_t literalCount, uint32_t distanceCount,
                        const HuffmanCode& precode, const std::vector<PrecodeSymbol>& lengths) {
  static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  out.Put(last ? 1 : 0, 1);
  out.Put(2, 2);
  out.Put(literalCount - 257, 5);
  out.Put(distanceCount - 1, 5);
  out.Put(19 - 4, 4);
  for (uint8_t symbol : kOrder) out.Put(precode.lengths[symbol], 3);
  for (const PrecodeSymbol& p : lengths) {
    precode.Write(out, p.symbol);
    out.Put(p.extra, p.extraBits);
  }
}

std::vector<PrecodeSymbol> Repeated(uint32_t symbol, uint32_t times) {
  return std::vector<PrecodeSymbol>(times, PrecodeSymbol{symbol, 0, 0});
}

std::vector<PrecodeSymbol> Joined(std::initializer_list<std::vector<PrecodeSymbol>> parts) {
  std::vector<PrecodeSymbol> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::vector<uint8_t> Lengths(std::initializer_list<std::pair<uint32_t, uint8_t>> runs) {
  std::vector<uint8_t> lengths;
  for (const auto& [count, length] : runs) lengths.insert(lengths.end(), count, length);
  return lengths;
}

// Streams that RFC 1951 does not allow but libdeflate decodes (zlib refuses them): both builds decode them the
// same way, to the bytes libdeflate gives, whether or not libdeflate is there; with the strip full early too.
TEST_F(DeflateStrip, StreamsZlibRefusesAndLibdeflateTakesDecodeAlike) {
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    std::vector<uint8_t> data;
  };
  std::vector<Case> cases;
  {
    // 288 literal/length codes (224 of 8 bits, 64 of 9, so the code is complete) and 32 distance codes of 5 bits:
    // "hello", then symbol 286 (a match of 258) at distance 1.
    BitWriter out;
    const HuffmanCode precode(Lengths({{5, 0}, {1, 2}, {2, 0}, {2, 2}, {8, 0}, {1, 2}}));  // 5, 8, 9, 18
    WriteDynamicHeader(out, true, 288, 32, precode, Joined({Repeated(8, 224), Repeated(9, 64), Repeated(5, 32)}));
    const HuffmanCode literals(Lengths({{224, 8}, {64, 9}}));
    const HuffmanCode distances(Lengths({{32, 5}}));
    for (char c : std::string("hello")) literals.Write(out, static_cast<uint8_t>(c));
    literals.Write(out, 286);
    distances.Write(out, 0);
    literals.Write(out, 256);
    std::vector<uint8_t> data = {'h', 'e', 'l', 'l', 'o'};
    data.insert(data.end(), 258, 'o');
    cases.push_back({"288 literal/length and 32 distance codes, symbol 286 used", out.ZlibStream(data), data});
  }
  {
    // A fixed block: 30000 literals, then symbol 287 at distance symbol 31 (24577 + 100) and symbol 286 at
    // distance symbol 30 (24577).
    BitWriter out;
    out.Put(1, 1);
    out.Put(1, 2);
    const HuffmanCode literals(Lengths({{144, 8}, {112, 9}, {24, 7}, {8, 8}}));
    const HuffmanCode distances(Lengths({{32, 5}}));
    std::vector<uint8_t> data;
    for (uint32_t k = 0; k < 30000; ++k) {
      data.push_back(static_cast<uint8_t>(k * 7 % 251));
      literals.Write(out, data.back());
    }
    for (const auto& [symbol, distanceSymbol, extra] : {std::tuple{287u, 31u, 100u}, std::tuple{286u, 30u, 0u}}) {
      literals.Write(out, symbol);
      distances.Write(out, distanceSymbol);
      out.Put(extra, 13);
      const size_t distance = 24577 + extra;
      for (int k = 0; k < 258; ++k) data.push_back(data[data.size() - distance]);
    }
    literals.Write(out, 256);
    cases.push_back(
        {"literal/length symbols 286, 287 and distance symbols 30, 31 in a fixed block", out.ZlibStream(data), data});
  }
  {
    // 257 literal/length codes and 1 distance code, the last run of zeros 10 longer than the lengths left.
    BitWriter out;
    const HuffmanCode precode(Lengths({{8, 0}, {1, 1}, {1, 2}, {8, 0}, {1, 2}}));  // 8, 9, 18
    WriteDynamicHeader(out, true, 257, 1, precode,
                       Joined({Repeated(8, 255), Repeated(9, 2), {PrecodeSymbol{18, 0, 7}}}));
    const HuffmanCode literals(Lengths({{255, 8}, {2, 9}}));
    for (char c : std::string("abc")) literals.Write(out, static_cast<uint8_t>(c));
    literals.Write(out, 256);
    cases.push_back({"a run of code lengths past their end", out.ZlibStream({'a', 'b', 'c'}), {'a', 'b', 'c'}});
  }
  {
    // A distance code of one codeword of one bit, written as 1: "x", then a match of 3 at distance 1.
    BitWriter out;
    const HuffmanCode precode(Lengths({{1, 0}, {1, 2}, {6, 0}, {1, 1}, {1, 2}, {9, 0}}));  // 1, 8, 9
    WriteDynamicHeader(out, true, 258, 1, precode, Joined({Repeated(8, 254), Repeated(9, 4), Repeated(1, 1)}));
    const HuffmanCode literals(Lengths({{254, 8}, {4, 9}}));
    literals.Write(out, 'x');
    literals.Write(out, 257);
    out.PutCode(1, 1);
    literals.Write(out, 256);
    cases.push_back(
        {"a one-codeword distance code read as 1", out.ZlibStream({'x', 'x', 'x', 'x'}), {'x', 'x', 'x', 'x'}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // zlib alone refuses each of them.
    std::vector<uint8_t> scratch(c.data.size() + 1);
    uLongf size = static_cast<uLongf>(scratch.size());
    ASSERT_EQ(uncompress(scratch.data(), &size, c.stream.data(), static_cast<uLong>(c.stream.size())), Z_DATA_ERROR);
    for (DeflateEngine engine : kEngines) {
      SCOPED_TRACE(EngineName(engine));
      for (uint32_t limit : {static_cast<uint32_t>(c.data.size()), static_cast<uint32_t>(c.data.size() + 50)}) {
        Decoded d = Decode(c.stream, limit, engine);
        ASSERT_EQ(d.status, StatusOk) << "limit " << limit;
        EXPECT_EQ(d.written, c.data.size());
        EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), d.output.begin()));
      }
      // A strip shorter than the stream: neither library takes it whole, so zlib's verdict on the strip's bytes
      // stands (full before the fault, or refused at it).
      z_stream z{};
      ASSERT_EQ(inflateInit(&z), Z_OK);
      uint8_t two[2];
      z.next_in = const_cast<Bytef*>(c.stream.data());
      z.avail_in = static_cast<uInt>(c.stream.size());
      z.next_out = two;
      z.avail_out = 2;
      const bool zlibRefuses = inflate(&z, Z_FINISH) == Z_DATA_ERROR;
      inflateEnd(&z);
      Decoded cut = Decode(c.stream, 2, engine);
      EXPECT_EQ(cut.status, zlibRefuses ? StatusBadFile : StatusOk);
      if (zlibRefuses) {
        EXPECT_NE(cut.stop.fault, InflateInvalidData);
      } else {
        EXPECT_TRUE(std::equal(c.data.begin(), c.data.begin() + 2, cut.output.begin()));
      }
      // With a wrong check it is refused, in zlib's words.
      std::vector<uint8_t> badCheck = c.stream;
      badCheck.back() ^= 1;
      Decoded refused = Decode(badCheck, static_cast<uint32_t>(c.data.size()), engine);
      EXPECT_EQ(refused.status, StatusBadFile);
      EXPECT_NE(refused.stop.fault, InflateInvalidData);
    }
  }
}

}  // namespace
}  // namespace mora
