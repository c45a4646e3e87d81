#include "decode/codecs.h"

#include "core/reason.h"
#include "core/tiff_codes.h"
#include "decode/chunks.h"
#include "decode/converted_layout.h"
#include "decode/strip_producers.h"

namespace mora {
namespace {

constexpr Codec kCodecs[] = {
    {CompressionNone, CodecImports::StrictAndExtended, ReadUncompressedStrips, nullptr, false, &kUncompressedChunks},
    {CompressionCcittRle, CodecImports::StrictAndExtended, DecodeRowCodedStrips, DecodeFaxRow, true,
     &kModifiedHuffmanChunks},
    {CompressionCcittFax3, CodecImports::ExtendedOnly, DecodeFaxStrips, nullptr, false, &kFaxChunks},
    {CompressionCcittFax4, CodecImports::ExtendedOnly, DecodeFaxStrips, nullptr, false, &kFaxChunks},
    {CompressionLzw, CodecImports::StrictAndExtended, DecodeLzwStrips, nullptr, false, &kLzwChunks},
    {CompressionAdobeDeflate, CodecImports::ExtendedOnly, DecodeDeflateStrips, nullptr, false, &kDeflateChunks},
    {CompressionPackBits, CodecImports::StrictAndExtended, DecodeRowCodedStrips, DecodePackBitsRow, false,
     &kPackBitsChunks},
    {CompressionDeflate, CodecImports::ExtendedOnly, DecodeDeflateStrips, nullptr, false, &kDeflateChunks},
};

}  // namespace

std::span<const Codec> Codecs() {
  return kCodecs;
}

const Codec* FindCodec(uint32_t compression, bool extendedImport) {
  for (const Codec& codec : kCodecs) {
    if (codec.compression != compression) continue;
    if (codec.imports == CodecImports::ExtendedOnly && !extendedImport) return nullptr;
    return &codec;
  }
  return nullptr;
}

const Codec* FindCodec(const ImportJob& job) {
  return FindCodec(job.compression, (job.options & ExtendedImport) != 0);
}

Status ReadImageStrips(ImportJob& job) {
  // The extended import's layouts that the classic producers do not draw go through the sample converter.
  if (job.converter != nullptr) return job.tiled ? ReadConvertedTiles(job) : ReadConvertedStrips(job);
  const Codec* codec = FindCodec(job);
  return codec != nullptr ? codec->readStrips(job) : Refuse(job, ReasonCompression, job.compression);
}

}  // namespace mora
