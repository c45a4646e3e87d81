// Deflate (compressions 8 and 32946): the strip decoder.
//
// A strip is one zlib stream (RFC 1950: a two-byte header, Deflate blocks, an Adler-32 check). It is decoded in
// one call into the caller's buffer, as far as the buffer's limit or the end of the stream, whichever comes first:
// the bytes of a stream longer than its strip are not decoded, as every TIFF reader leaves them.
//
// zlib gives the result. Where the portable build has libdeflate (MORA_HAVE_LIBDEFLATE), a strip goes through
// libdeflate first, which decodes whole buffers about twice as fast; only its plain success (a complete stream,
// checked, within the limit) is taken, and every other outcome is decoded again by zlib. The two libraries
// differ on a few streams that RFC 1951 does not allow (more than 286 literal/length or 30 distance codes, the
// symbols beyond those, a run of code lengths past their end, a one-codeword code read as 1), which libdeflate
// decodes and zlib refuses: after such a refusal of zlib's the strip is read a second time under libdeflate's
// rules. So the bytes, the count and the status are the same in both builds, the Windows filter having only
// zlib. The stream decoded in pieces (below) is zlib's alone and refuses those streams.
#pragma once

#include <cstdint>

#include "core/reason.h"
#include "core/status.h"

namespace mora {

// Where decoding stopped, and why, for the reason a refusal gives (ReasonDeflateStripData and its tile twin).
struct DeflateStop {
  uint32_t inputOffset = 0;                 // bytes of the strip's input consumed when decoding stopped
  uint32_t outputOffset = 0;                // bytes written by then
  InflateFault fault = InflateInvalidData;  // zlib's words, or this decoder's own kind; only after a fault
};

// Which decoder DecodeDeflateStrip uses; the tests compare the two.
enum class DeflateEngine { Fastest, ZlibOnly };

// Decodes the zlib stream of one strip of byteCount bytes from input into output, writing at most limit bytes;
// written receives the number of bytes decoded. Only input[0] to input[byteCount - 1] are read and only
// output[0] to output[limit - 1] are written. Working memory (zlib's state, some 7 KB, and its 32 KB window when
// the stream is longer than the strip) comes from the module heap and is released before the call returns.
//
// StatusOk: the stream ended (with a valid check) after written <= limit bytes, or limit bytes were decoded
// before it ended (the rest of the stream is not read); stop says how many input bytes that took. A strip whose
// stream ends early is the caller's to judge.
// StatusBadFile: no input; a bad header, block or check; a preset dictionary; or the input ends before the
// stream and before limit bytes (stop says where, and why).
// StatusNoWorkMemory: zlib's working memory could not be obtained.
Status DecodeDeflateStrip(const uint8_t* input, uint32_t byteCount, uint8_t* output, uint32_t limit,
                          uint32_t& written, DeflateStop& stop, DeflateEngine engine = DeflateEngine::Fastest);

// A zlib stream decoded in pieces, for strips too large to be decoded (or read) at once: zlib alone, over input
// and output given a window at a time. zlib decodes the same bytes and finds the same faults however its input
// and output are cut, so the pieces make what DecodeDeflateStrip makes of the whole strip.
struct DeflateStream {
  void* state = nullptr;  // zlib's stream record, on the module heap
};

// Obtains zlib's state for a run of strips. StatusNoWorkMemory when it cannot be had.
Status OpenDeflateStream(DeflateStream& stream, DeflateStop& stop);
// Makes the stream ready for the next strip's zlib stream.
void RestartDeflateStream(DeflateStream& stream);
// Releases zlib's state (also after a failed open).
void CloseDeflateStream(DeflateStream& stream);

// Decodes from the available bytes at input into output until room bytes are written, the zlib stream ends
// (ended), or the input is used up; consumed and written say how far it got. Only input[0] to
// input[available - 1] are read and only output[0] to output[room - 1] are written.
// StatusOk: decoding stopped for one of those three reasons (input used up is no fault here: the caller gives
// more, or judges a strip that ends too soon). StatusBadFile: a bad header, block or check, or a preset
// dictionary; StatusNoWorkMemory: zlib's window could not be had. stop counts the strip's stream from its start.
Status InflateSome(DeflateStream& stream, const uint8_t* input, uint32_t available, uint32_t& consumed,
                   uint8_t* output, uint32_t room, uint32_t& written, bool& ended, DeflateStop& stop);

}  // namespace mora
