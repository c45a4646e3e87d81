// The strip producers: each reads the strips of one kind of data, decodes them into bottom-up bitmap rows and
// hands the bands to the job's band sink.
#pragma once

#include <cstdint>

#include "core/import_job.h"
#include "core/status.h"

namespace mora {

// Compression 1.
Status ReadUncompressedStrips(ImportJob& job);

// Compressions whose codec names a row decoder (2 and 32773): rows coded one at a time, read through a
// window of kReadWindowBytes.
Status DecodeRowCodedStrips(ImportJob& job);

// Compressions 3 (T.4, one- or two-dimensional) and 4 (T.6), bilevel.
Status DecodeFaxStrips(ImportJob& job);

// Compression 5, with or without Predictor 2.
Status DecodeLzwStrips(ImportJob& job);

// Compressions 8 and 32946 (Deflate), with or without Predictor 2; extended import only.
Status DecodeDeflateStrips(ImportJob& job);

}  // namespace mora
