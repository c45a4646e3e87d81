// The graphics objects of the portable platform layer and what its files share about them.
//
// A handle is the address of its object. Every live object is listed in one process-wide table guarded by a
// mutex, so a stale or foreign handle is refused instead of followed. A device context belongs to the thread
// that uses it: drawing runs without the lock, and only the links between objects (which bitmap or palette a
// context holds, deferred deletion) change under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/win32.h"

namespace mora::platform::gdi {

enum class ObjectKind : uint8_t { ReferenceDC, MemoryDC, MetafileDC, Bitmap, Palette, Metafile };

struct GdiObject {
  ObjectKind kind;
  bool stock = false;  // stock objects are shared, never counted and never deleted
};

struct Palette : GdiObject {
  std::vector<PALETTEENTRY> entries;
  // Never reused, unlike addresses: a metafile's handle table knows its palettes by serial.
  uint64_t serial = 0;
  unsigned selections = 0;     // device contexts holding it now
  bool deletePending = false;  // DeleteObject came while it was selected; freed when the last context lets go
};

struct Bitmap : GdiObject {
  int width = 0;
  int height = 0;
  int bitsPerPixel = 1;  // 1, 4, 8, 16, 24 or 32
  size_t stride = 0;     // bytes per row; rows run top-down, each padded to four bytes as in a DIB
  std::vector<uint8_t> bits;
  const void* selectedInto = nullptr;  // the memory device context holding it, if any
  bool deletePending = false;
  // A drawing into it failed for want of memory: its pixels are not what was drawn, and a metafile that
  // records them is incomplete.
  bool incomplete = false;
};

struct DeviceCaps {
  int dpiX = 96;
  int dpiY = 96;
  int planes = 1;
  int bitsPerPixel = 32;
};

struct MetafileRecording;  // metafile.cpp

struct DeviceContext : GdiObject {
  DeviceCaps caps;
  POINT windowOrg{0, 0};
  SIZE windowExt{1, 1};
  int stretchMode = BLACKONWHITE;
  Bitmap* bitmap = nullptr;    // memory contexts: the drawing surface
  Palette* palette = nullptr;  // the selected palette; the stock default one until another is selected
  MetafileRecording* recording = nullptr;
};

// Bytes in one block that grows without copying what it holds. A small stream is a malloc block grown with
// realloc; a large one is an anonymous mapping on huge-page boundaries, marked for transparent huge pages
// (fresh memory faulted in 2 MiB at a time costs a fraction of 4 KiB pages) and moved by mremap when it grows,
// so a recording of tens of megabytes is never resident twice.
struct ByteStream {
  uint8_t* data = nullptr;
  size_t size = 0;      // bytes in use
  size_t capacity = 0;  // bytes in the block
  bool mapped = false;  // data is a mapping of capacity bytes, not a malloc block

  ByteStream() = default;
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;
  ByteStream(ByteStream&& other) noexcept
      : data(std::exchange(other.data, nullptr)),
        size(std::exchange(other.size, 0)),
        capacity(std::exchange(other.capacity, 0)),
        mapped(std::exchange(other.mapped, false)) {}
  ByteStream& operator=(ByteStream&& other) noexcept {
    std::swap(data, other.data);
    std::swap(size, other.size);
    std::swap(capacity, other.capacity);
    std::swap(mapped, other.mapped);
    return *this;
  }
  ~ByteStream();
};

// The streams' memory (byte_stream.cpp). Makes room for more bytes past size, growing the block by at least half;
// false when memory runs out (the stream keeps what it holds). The new bytes are not cleared.
bool ReserveMore(ByteStream& stream, size_t more);
// Gives back the block's room beyond size, for a stream that will not grow again.
void ShrinkToSize(ByteStream& stream);

struct Metafile : GdiObject {
  ByteStream bytes;  // the standard WMF stream: META_HEADER, then the records
};

// The table of live objects.
std::mutex& ObjectLock();
// Both take the lock themselves.
bool RegisterObject(GdiObject* object);  // false when the table cannot grow
void UnregisterObject(GdiObject* object);
void UnregisterObjectLocked(GdiObject* object);
// With the lock held: the object behind a handle, or null when the handle names no live object.
GdiObject* FindObjectLocked(const void* handle);

// Each takes the lock to look the handle up; null when it names no object of that kind.
DeviceContext* FindDeviceContext(HDC dc);
Bitmap* FindBitmap(HGDIOBJ bitmap);
Palette* FindPalette(HGDIOBJ palette);  // the stock default palette included
Metafile* FindMetafile(HMETAFILE metafile);

// The stock objects.
Palette* DefaultPalette();
Bitmap* DefaultBitmap();  // the 1 x 1 monochrome bitmap that a new memory context holds

uint64_t NextPaletteSerial();

// Selection bookkeeping, with the lock held: a palette stays alive while a context holds it.
void HoldPaletteLocked(Palette* palette);
void ReleasePaletteLocked(Palette* palette);

// The layout of a device-independent bitmap, from its header.
struct DibLayout {
  int width = 0;
  int height = 0;  // rows: |biHeight|, which may be 0
  bool topDown = false;
  int bitsPerPixel = 0;
  size_t headerBytes = 0;  // biSize
  size_t colorCount = 0;   // colour-table entries between the header and the bits
  size_t stride = 0;
  size_t bitsBytes = 0;  // stride x rows
};
// false for what this layer does not take: compressed bitmaps, headers of an unknown size, depths other than 1, 4, 8,
// 16, 24 and 32, sizes whose bytes do not fit the limit.
// tooLarge, when given, is set when the header is refused only for the size of its bits.
bool DescribeDib(const BITMAPINFOHEADER& header, DibLayout& out, bool* tooLarge = nullptr);

// The colours a surface of that depth can hold, in pixel-value order, given the palette selected into the
// context that draws or reads it. Empty for 16 bits and more, whose pixels are colours themselves.
std::vector<RGBQUAD> SurfaceColors(int bitsPerPixel, const Palette* palette);

// A bitmap's rectangle as a packed DIB (BITMAPINFOHEADER, colour table, bottom-up rows) of 1, 4, 8 or 24
// bits, as a metafile stores it. The rectangle lies inside the bitmap. PackedDibBytes gives its size;
// ExportPackedDib writes exactly that many bytes at out.
size_t PackedDibBytes(const Bitmap& bitmap, int width, int height);
void ExportPackedDib(const Bitmap& bitmap, const Palette* palette, int x, int y, int width, int height, uint8_t* out);

// Metafile recording (metafile.cpp); each returns false when the record could not be stored.
bool RecordParams(DeviceContext& dc, uint16_t function, const uint16_t* params, size_t count);
bool RecordWithTail(DeviceContext& dc, uint16_t function, const uint16_t* params, size_t count, const uint8_t* tail,
                    size_t tailBytes);
// Stores a record whose parameters end in tailBytes that the caller writes in place, and returns where they go
// (any padding byte after an odd tail is already 0); null when the record could not be stored.
uint8_t* RecordWithTailInPlace(DeviceContext& dc, uint16_t function, const uint16_t* params, size_t count,
                               size_t tailBytes);
// Copies bytes into the tail that RecordWithTailInPlace returned for dc's recording. Large recordings are
// written past the caches: their bytes are not read again while the picture is being recorded.
void CopyIntoRecord(const DeviceContext& dc, uint8_t* tail, const void* source, size_t bytes);
// Records META_CREATEPALETTE the first time the palette enters the metafile's handle table, then
// META_SELECTPALETTE of its slot.
bool RecordSelectPalette(DeviceContext& dc, const Palette& palette);
void DiscardRecording(DeviceContext& dc);
// A drawing call that the recording could not take: the picture would be incomplete, so closing fails.
void MarkRecordingLost(DeviceContext& dc);

// A coordinate or size as a record stores it: its low 16 bits, the way GDI truncates what a metafile cannot hold.
inline uint16_t Word(int value) {
  return static_cast<uint16_t>(value);
}

// WMF record functions.
constexpr uint16_t kMetaEof = 0x0000;
constexpr uint16_t kMetaRealizePalette = 0x0035;
constexpr uint16_t kMetaSetStretchBltMode = 0x0107;
constexpr uint16_t kMetaDeleteObject = 0x01F0;
constexpr uint16_t kMetaSetWindowOrg = 0x020B;
constexpr uint16_t kMetaSetWindowExt = 0x020C;
constexpr uint16_t kMetaSelectPalette = 0x0234;
constexpr uint16_t kMetaDibBitBlt = 0x0940;
constexpr uint16_t kMetaStretchDib = 0x0F43;
constexpr uint16_t kMetaCreatePalette = 0x00F7;

// META_HEADER: 9 words.
constexpr size_t kMetaHeaderBytes = 18;
constexpr uint16_t kMetaVersion = 0x0300;  // the version with device-independent bitmaps

}  // namespace mora::platform::gdi
