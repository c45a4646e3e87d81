// Deflate (compressions 8 and 32946): the strip decoder.
//
// A strip is one zlib stream (RFC 1950: a two-byte header, Deflate blocks, an Adler-32 check). It is decoded in
// one call into the caller's buffer, as far as the buffer's limit or the end of the stream, whichever comes first:
// the bytes of a stream longer than its strip are not decoded, as every TIFF reader leaves them.
//
// zlib gives the result. Where the portable build has libdeflate (MORA_HAVE_LIBDEFLATE), a strip goes through
// libdeflate first, which decodes whole buffers about twice as fast; only its plain success (a complete stream,
// checked, within the limit) is taken, and every other outcome is decoded again by zlib, so the bytes, the count
// and the status are the same in both builds.
#pragma once

#include <cstdint>

#include "core/status.h"

namespace mora {

// Where decoding stopped, for the reason a refusal gives.
struct DeflateStop {
  uint32_t inputOffset = 0;       // bytes of the strip's input consumed when decoding stopped
  uint32_t outputOffset = 0;      // bytes written by then
  const char* message = nullptr;  // zlib's message (a static text), or this decoder's own; null after success
};

// Which decoder DecodeDeflateStrip uses; the tests compare the two.
enum class DeflateEngine { Fastest, ZlibOnly };

// Decodes the zlib stream of one strip of byteCount bytes from input into output, writing at most limit bytes;
// written receives the number of bytes decoded. Only input[0] to input[byteCount - 1] are read and only
// output[0] to output[limit - 1] are written. Working memory (zlib's state, some 7 KB, and its 32 KB window when
// the stream is longer than the strip) comes from the module heap and is released before the call returns.
//
// StatusOk: the stream ended (with a valid check) after written <= limit bytes, or limit bytes were decoded
// before it ended (the rest of the stream is not read). A strip whose stream ends early is the caller's to judge.
// StatusBadFile: no input; a bad header, block or check; a preset dictionary; or the input ends before the
// stream and before limit bytes (stop says where, and why).
// StatusNoWorkMemory: zlib's working memory could not be obtained.
Status DecodeDeflateStrip(const uint8_t* input, uint32_t byteCount, uint8_t* output, uint32_t limit,
                          uint32_t& written, DeflateStop& stop, DeflateEngine engine = DeflateEngine::Fastest);

}  // namespace mora
