// The codec table: the one place that says which compressions the filter reads, in which imports, and with
// which strip producer (and, for schemes coded a row at a time, which row decoder). The structure reader
// refuses a compression the table does not admit, the dispatcher runs the row's producer, and mora-tif info
// lists the rows.
#pragma once

#include <cstdint>
#include <span>

#include "core/import_job.h"
#include "core/status.h"
#include "decode/row_decoder.h"

namespace mora {

struct ChunkCodec;

// Decodes every strip of the job into bottom-up bitmap rows and hands them, a band at a time, to job.bandSink.
using StripProducer = Status (*)(ImportJob& job);

// The imports that admit a codec.
enum class CodecImports : uint8_t {
  StrictAndExtended,  // every import
  ExtendedOnly,       // only the extended import
};

struct Codec {
  uint32_t compression;  // the Compression value
  CodecImports imports;
  StripProducer readStrips;
  // The row decoder that DecodeRowCodedStrips runs, for schemes whose rows are coded one at a time and start on
  // byte boundaries; nullptr when the producer decodes whole strips itself.
  RowDecoder decodeRow;
  // The row decoder counts a row in pixels of one bit each (the fax codes) instead of in bytes.
  bool bilevelRows;
  // How the extended import's chunk reader (decode/chunks.h) decodes one strip or tile; nullptr when it does not.
  const ChunkCodec* chunks;
};

// Every row, in compression order.
std::span<const Codec> Codecs();

// The row for compression when an import of that kind admits it; nullptr otherwise.
const Codec* FindCodec(uint32_t compression, bool extendedImport);
// The row for the job's compression when the job's import admits it; nullptr otherwise.
const Codec* FindCodec(const ImportJob& job);

// The dispatcher: runs the producer of the job's codec; StatusUnsupportedCompression when there is none.
Status ReadImageStrips(ImportJob& job);

}  // namespace mora
