// The metafile recorder: a metafile device context appends one standard WMF record per call to a byte stream
// in memory; CloseMetaFile ends it with META_EOF and fills in META_HEADER.
//
// Records are little-endian: a 32-bit size in 16-bit words, the 16-bit function, then the parameters. The
// handle table holds the palettes that were selected: a palette gets a slot (META_CREATEPALETTE) the first
// time it is selected and keeps it; deleting it records nothing, as GDI does for palettes.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/portable/gdi_internal.h"
#include "platform/portable/internal.h"
#include "platform/win32.h"

namespace mora::platform::gdi {

struct MetafileRecording {
  ByteStream bytes;                 // META_HEADER (filled in at close), then the records
  uint32_t largestRecordWords = 3;  // META_EOF, which every metafile ends with
  std::vector<uint64_t> slots;      // the handle table: palette serials, 0 for a free slot
  bool lost = false;                // a record could not be stored: the recording is incomplete
};

namespace {

// The header's size field counts 16-bit words in 32 bits, but GetMetaFileBitsEx hands a metafile out in at most
// 2^32 - 1 bytes: a recording is kept to what a host can take out.
constexpr uint64_t kLargestMetafileWords = UINT32_MAX / 2;
constexpr uint16_t kMemoryMetafile = 1;
constexpr uint16_t kHeaderWords = 9;
// Copies of at least this many bytes into a mapped stream are streamed past the caches.
constexpr size_t kStreamingCopyBytes = 1024;

void PutWord(uint8_t* at, uint16_t word) {
  at[0] = uint8_t(word);
  at[1] = uint8_t(word >> 8);
}

uint16_t WordAt(const uint8_t* at) {
  return uint16_t(at[0] | (at[1] << 8));
}

void FillHeader(MetafileRecording& recording) {
  uint8_t* h = recording.bytes.data;
  uint32_t sizeWords = uint32_t(recording.bytes.size / 2);
  PutWord(h + 0, kMemoryMetafile);
  PutWord(h + 2, kHeaderWords);
  PutWord(h + 4, kMetaVersion);
  PutWord(h + 6, uint16_t(sizeWords));
  PutWord(h + 8, uint16_t(sizeWords >> 16));
  PutWord(h + 10, uint16_t(recording.slots.size()));  // slots ever in use: none is ever freed
  PutWord(h + 12, uint16_t(recording.largestRecordWords));
  PutWord(h + 14, uint16_t(recording.largestRecordWords >> 16));
  PutWord(h + 16, 0);  // no parameters
}

}  // namespace

uint8_t* RecordWithTailInPlace(DeviceContext& dc, uint16_t function, const uint16_t* params, size_t count,
                               size_t tailBytes) {
  MetafileRecording* recording = dc.recording;
  if (recording == nullptr) return nullptr;
  if (recording->lost) return nullptr;
  uint64_t words = 3 + uint64_t(count) + (uint64_t(tailBytes) + 1) / 2;
  if (words + recording->bytes.size / 2 + 3 > kLargestMetafileWords) {
    recording->lost = true;
    return nullptr;
  }
  size_t recordBytes = size_t(words) * 2;
  if (!ReserveMore(recording->bytes, recordBytes)) {
    recording->lost = true;
    return nullptr;
  }
  // Every byte of the record is written here or by the caller: nothing is cleared first.
  uint8_t* r = recording->bytes.data + recording->bytes.size;
  PutWord(r, uint16_t(words));
  PutWord(r + 2, uint16_t(words >> 16));
  PutWord(r + 4, function);
  for (size_t i = 0; i < count; ++i) PutWord(r + 6 + 2 * i, params[i]);
  uint8_t* tail = r + 6 + 2 * count;
  if (tailBytes % 2 != 0) tail[tailBytes] = 0;  // an odd tail ends on a 0 byte
  recording->bytes.size += recordBytes;
  if (words > recording->largestRecordWords) recording->largestRecordWords = uint32_t(words);
  return tail;
}

void CopyIntoRecord(const DeviceContext& dc, uint8_t* tail, const void* source, size_t bytes) {
  const auto* from = static_cast<const uint8_t*>(source);
#if defined(__SSE2__)
  // A mapped stream is some megabytes: stores that bypass the caches write it without first reading every line
  // of it from memory. Small recordings stay in the caches, where the caller soon reads them.
  if (dc.recording != nullptr && dc.recording->bytes.mapped && bytes >= kStreamingCopyBytes) {
    const size_t head = (16 - (reinterpret_cast<uintptr_t>(tail) & 15)) & 15;
    std::memcpy(tail, from, head);
    size_t done = head;
    for (; done + 64 <= bytes; done += 64) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done + 32));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done + 48));
      _mm_stream_si128(reinterpret_cast<__m128i*>(tail + done), a);
      _mm_stream_si128(reinterpret_cast<__m128i*>(tail + done + 16), b);
      _mm_stream_si128(reinterpret_cast<__m128i*>(tail + done + 32), c);
      _mm_stream_si128(reinterpret_cast<__m128i*>(tail + done + 48), d);
    }
    std::memcpy(tail + done, from + done, bytes - done);
    _mm_sfence();  // the streamed bytes are in memory before the record is handed on
    return;
  }
#endif
  std::memcpy(tail, from, bytes);
}

bool RecordWithTail(DeviceContext& dc, uint16_t function, const uint16_t* params, size_t count, const uint8_t* tail,
                    size_t tailBytes) {
  uint8_t* at = RecordWithTailInPlace(dc, function, params, count, tailBytes);
  if (at == nullptr) return false;
  if (tailBytes != 0) std::memcpy(at, tail, tailBytes);
  return true;
}

bool RecordParams(DeviceContext& dc, uint16_t function, const uint16_t* params, size_t count) {
  return RecordWithTail(dc, function, params, count, nullptr, 0);
}

bool RecordSelectPalette(DeviceContext& dc, const Palette& palette) {
  MetafileRecording* recording = dc.recording;
  if (recording == nullptr) return false;
  size_t slot = 0;
  while (slot < recording->slots.size() && recording->slots[slot] != palette.serial) ++slot;
  if (slot == recording->slots.size()) {
    slot = 0;
    while (slot < recording->slots.size() && recording->slots[slot] != 0) ++slot;
    if (slot >= 0xFFFF) return false;  // slot numbers are 16-bit
    // META_CREATEPALETTE: the LOGPALETTE as it stands, version 0x0300, then red, green, blue, flags.
    std::vector<uint16_t> params;
    try {
      params.reserve(2 + 2 * palette.entries.size());
    } catch (const std::bad_alloc&) {
      recording->lost = true;
      return false;
    }
    params.push_back(kMetaVersion);
    params.push_back(uint16_t(palette.entries.size()));
    for (const PALETTEENTRY& e : palette.entries) {
      params.push_back(uint16_t(e.peRed | (e.peGreen << 8)));
      params.push_back(uint16_t(e.peBlue | (e.peFlags << 8)));
    }
    if (!RecordParams(dc, kMetaCreatePalette, params.data(), params.size())) return false;
    try {
      if (slot == recording->slots.size()) recording->slots.push_back(0);
    } catch (const std::bad_alloc&) {
      recording->lost = true;
      return false;
    }
    recording->slots[slot] = palette.serial;
  }
  uint16_t index = uint16_t(slot);
  return RecordParams(dc, kMetaSelectPalette, &index, 1);
}

void DiscardRecording(DeviceContext& dc) {
  delete dc.recording;
  dc.recording = nullptr;
}

void MarkRecordingLost(DeviceContext& dc) {
  if (dc.recording != nullptr) dc.recording->lost = true;
}

}  // namespace mora::platform::gdi

using namespace mora::platform;
using namespace mora::platform::gdi;

extern "C" {

HDC WINAPI CreateMetaFileA(LPCSTR fileName) {
  if (ShouldFail(FailPoint::CreateMetaFile)) return nullptr;
  if (fileName != nullptr) return nullptr;  // only metafiles in memory are recorded here
  DeviceContext* dc = new (std::nothrow) DeviceContext{};
  MetafileRecording* recording = new (std::nothrow) MetafileRecording{};
  bool ready = dc != nullptr && recording != nullptr && ReserveMore(recording->bytes, kMetaHeaderBytes);
  if (ready) {
    std::memset(recording->bytes.data, 0, kMetaHeaderBytes);  // filled in at close
    recording->bytes.size = kMetaHeaderBytes;
  }
  if (ready) {
    dc->kind = ObjectKind::MetafileDC;
    dc->palette = DefaultPalette();
    dc->recording = recording;
    ready = RegisterObject(dc);
  }
  if (!ready) {
    delete recording;
    delete dc;
    return nullptr;
  }
  CountDeviceContext(+1);
  return reinterpret_cast<HDC>(dc);
}

HMETAFILE WINAPI CloseMetaFile(HDC dc) {
  DeviceContext* context = FindDeviceContext(dc);
  if (context == nullptr || context->kind != ObjectKind::MetafileDC) return nullptr;
  // On failure the context stays open: the caller may still delete it with DeleteDC.
  if (ShouldFail(FailPoint::CloseMetaFile)) return nullptr;
  if (!RecordParams(*context, kMetaEof, nullptr, 0)) return nullptr;  // incomplete recordings yield nothing
  MetafileRecording& recording = *context->recording;
  FillHeader(recording);
  Metafile* metafile = new (std::nothrow) Metafile{};
  if (metafile == nullptr) {
    recording.bytes.size -= 6;  // take META_EOF back off; closing may be retried
    return nullptr;
  }
  metafile->kind = ObjectKind::Metafile;
  metafile->bytes = std::move(recording.bytes);
  if (!RegisterObject(metafile)) {
    recording.bytes = std::move(metafile->bytes);
    recording.bytes.size -= 6;
    delete metafile;
    return nullptr;
  }
  ShrinkToSize(metafile->bytes);  // the room the last growth left unused
  CountGdiObject(+1);
  DeleteDC(dc);
  RunMetafileClosedHook();
  return reinterpret_cast<HMETAFILE>(metafile);
}

UINT WINAPI GetMetaFileBitsEx(HMETAFILE metafile, UINT bytes, LPVOID buffer) {
  Metafile* found = FindMetafile(metafile);
  if (found == nullptr) return 0;
  if (found->bytes.size > UINT32_MAX) return 0;
  if (buffer == nullptr) return UINT(found->bytes.size);
  size_t copied = std::min<size_t>(bytes, found->bytes.size);
  std::memcpy(buffer, found->bytes.data, copied);
  return UINT(copied);
}

const BYTE* WINAPI MoraMetaFileBits(HMETAFILE metafile, UINT* bytes) {
  if (bytes != nullptr) *bytes = 0;
  Metafile* found = FindMetafile(metafile);
  // the same bytes GetMetaFileBitsEx would hand out, and none when it would hand out none
  if (found == nullptr || found->bytes.size > UINT32_MAX) return nullptr;
  if (bytes != nullptr) *bytes = UINT(found->bytes.size);
  return found->bytes.data;
}

HMETAFILE WINAPI SetMetaFileBitsEx(UINT bytes, const BYTE* data) {
  if (data == nullptr || bytes < kMetaHeaderBytes) return nullptr;
  uint16_t type = WordAt(data), headerWords = WordAt(data + 2), version = WordAt(data + 4);
  uint32_t sizeWords = WordAt(data + 6) | (uint32_t(WordAt(data + 8)) << 16);
  if ((type != 1 && type != 2) || headerWords != kHeaderWords || (version != 0x0100 && version != kMetaVersion)) {
    return nullptr;
  }
  if (sizeWords < kHeaderWords || uint64_t(sizeWords) * 2 > bytes) return nullptr;
  Metafile* metafile = new (std::nothrow) Metafile{};
  if (metafile == nullptr) return nullptr;
  metafile->kind = ObjectKind::Metafile;
  size_t size = size_t(sizeWords) * 2;
  if (!ReserveMore(metafile->bytes, size)) {
    delete metafile;
    return nullptr;
  }
  std::memcpy(metafile->bytes.data, data, size);
  metafile->bytes.size = size;
  if (!RegisterObject(metafile)) {
    delete metafile;
    return nullptr;
  }
  CountGdiObject(+1);
  return reinterpret_cast<HMETAFILE>(metafile);
}

BOOL WINAPI DeleteMetaFile(HMETAFILE metafile) {
  Metafile* found = nullptr;
  {
    std::lock_guard<std::mutex> hold(ObjectLock());
    GdiObject* object = FindObjectLocked(metafile);
    if (object == nullptr || object->kind != ObjectKind::Metafile) return FALSE;
    found = static_cast<Metafile*>(object);
    UnregisterObjectLocked(found);
  }
  delete found;
  CountGdiObject(-1);
  return TRUE;
}

}  // extern "C"
