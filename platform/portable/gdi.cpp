// Graphics objects: device contexts, bitmaps, palettes and their selection, device capabilities, modes.
//
// Deleting a palette or a bitmap that a device context still holds is deferred, as GDI may do: DeleteObject
// succeeds, the handle stays usable by that context, and the object is freed when the last context lets go
// of it (by selecting another one, or by being deleted). A palette in a metafile's handle table is not held
// by the table: only selection holds.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <new>
#include <unordered_set>

#include "platform/portable/checked_size.h"
#include "platform/portable/gdi_internal.h"
#include "platform/portable/internal.h"
#include "platform/win32.h"

namespace mora::platform::gdi {
namespace {

// A bitmap beyond this is a caller's mistake, not a picture: 32768 x 8192 pixels at 32 bits.
constexpr uint64_t kBitmapBytesLimit = uint64_t{1} << 30;

constexpr int kScreenDpi = 96;
constexpr int kScreenBitsPerPixel = 32;

constinit std::atomic<uint64_t> g_paletteSerial{1};

std::unordered_set<const void*>& LiveObjects() {
  static std::unordered_set<const void*> objects;
  return objects;
}

// The 20 colours of the system's default palette, in its order.
constexpr PALETTEENTRY kDefaultPaletteEntries[20] = {
    {0, 0, 0, 0},       {128, 0, 0, 0},     {0, 128, 0, 0},     {128, 128, 0, 0},   {0, 0, 128, 0},
    {128, 0, 128, 0},   {0, 128, 128, 0},   {192, 192, 192, 0}, {192, 220, 192, 0}, {166, 202, 240, 0},
    {255, 251, 240, 0}, {160, 160, 164, 0}, {128, 128, 128, 0}, {255, 0, 0, 0},     {0, 255, 0, 0},
    {255, 255, 0, 0},   {0, 0, 255, 0},     {255, 0, 255, 0},   {0, 255, 255, 0},   {255, 255, 255, 0},
};

bool IsDeviceContext(ObjectKind kind) {
  return kind == ObjectKind::ReferenceDC || kind == ObjectKind::MemoryDC || kind == ObjectKind::MetafileDC;
}

void FreeBitmapLocked(Bitmap* bitmap) {
  LiveObjects().erase(bitmap);
  delete bitmap;
  CountGdiObject(-1);
}

void FreePaletteLocked(Palette* palette) {
  LiveObjects().erase(palette);
  delete palette;
  CountGdiObject(-1);
}

void ReleaseBitmapLocked(Bitmap* bitmap) {
  if (bitmap == nullptr || bitmap->stock) return;
  bitmap->selectedInto = nullptr;
  if (bitmap->deletePending) FreeBitmapLocked(bitmap);
}

// The depth of the bitmaps a device of these capabilities holds: planes x bits per pixel, rounded up to a
// depth that a device-independent bitmap can describe.
int SurfaceDepth(const DeviceCaps& caps) {
  long long depth = static_cast<long long>(caps.planes) * caps.bitsPerPixel;
  if (depth <= 1) return 1;
  if (depth <= 4) return 4;
  if (depth <= 8) return 8;
  if (depth <= 16) return 16;
  if (depth <= 24) return 24;
  return 32;
}

// A zero-filled bitmap, registered and counted; null when it is too large or memory runs out.
Bitmap* NewBitmap(int width, int height, int bitsPerPixel) {
  if (width <= 0 || height <= 0) return nullptr;
  uint64_t stride = ((uint64_t(width) * uint64_t(bitsPerPixel) + 31) / 32) * 4;
  uint32_t bytes = 0;
  if (stride > kBitmapBytesLimit || !MultiplyChecked(uint32_t(stride), uint32_t(height), bytes) ||
      bytes > kBitmapBytesLimit) {
    return nullptr;
  }
  Bitmap* bitmap = new (std::nothrow) Bitmap{};
  if (bitmap == nullptr) return nullptr;
  bitmap->kind = ObjectKind::Bitmap;
  bitmap->width = width;
  bitmap->height = height;
  bitmap->bitsPerPixel = bitsPerPixel;
  bitmap->stride = static_cast<size_t>(stride);
  try {
    bitmap->bits.assign(bytes, 0);
  } catch (const std::bad_alloc&) {
    delete bitmap;
    return nullptr;
  }
  if (!RegisterObject(bitmap)) {
    delete bitmap;
    return nullptr;
  }
  CountGdiObject(+1);
  return bitmap;
}

// A bitmap of a size that GDI answers with a 1 x 1 monochrome bitmap (width or height 0).
HBITMAP SizedBitmap(int width, int height, int bitsPerPixel) {
  if (width < 0 || height < 0) return nullptr;
  if (width == 0 || height == 0) return reinterpret_cast<HBITMAP>(NewBitmap(1, 1, 1));
  return reinterpret_cast<HBITMAP>(NewBitmap(width, height, bitsPerPixel));
}

DeviceContext* NewDeviceContext(ObjectKind kind, const DeviceCaps& caps) {
  DeviceContext* dc = new (std::nothrow) DeviceContext{};
  if (dc == nullptr) return nullptr;
  dc->kind = kind;
  dc->caps = caps;
  dc->palette = DefaultPalette();
  if (kind == ObjectKind::MemoryDC) dc->bitmap = DefaultBitmap();
  if (!RegisterObject(dc)) {
    delete dc;
    return nullptr;
  }
  CountDeviceContext(+1);
  return dc;
}

}  // namespace

std::mutex& ObjectLock() {
  static std::mutex lock;
  return lock;
}

bool RegisterObject(GdiObject* object) {
  std::lock_guard<std::mutex> hold(ObjectLock());
  try {
    LiveObjects().insert(object);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void UnregisterObject(GdiObject* object) {
  std::lock_guard<std::mutex> hold(ObjectLock());
  LiveObjects().erase(object);
}

void UnregisterObjectLocked(GdiObject* object) {
  LiveObjects().erase(object);
}

GdiObject* FindObjectLocked(const void* handle) {
  if (handle == nullptr) return nullptr;
  if (handle == DefaultPalette()) return DefaultPalette();
  if (handle == DefaultBitmap()) return DefaultBitmap();
  if (LiveObjects().count(handle) == 0) return nullptr;
  return static_cast<GdiObject*>(const_cast<void*>(handle));
}

DeviceContext* FindDeviceContext(HDC dc) {
  std::lock_guard<std::mutex> hold(ObjectLock());
  GdiObject* object = FindObjectLocked(dc);
  return object != nullptr && IsDeviceContext(object->kind) ? static_cast<DeviceContext*>(object) : nullptr;
}

Bitmap* FindBitmap(HGDIOBJ bitmap) {
  std::lock_guard<std::mutex> hold(ObjectLock());
  GdiObject* object = FindObjectLocked(bitmap);
  return object != nullptr && object->kind == ObjectKind::Bitmap ? static_cast<Bitmap*>(object) : nullptr;
}

Palette* FindPalette(HGDIOBJ palette) {
  std::lock_guard<std::mutex> hold(ObjectLock());
  GdiObject* object = FindObjectLocked(palette);
  return object != nullptr && object->kind == ObjectKind::Palette ? static_cast<Palette*>(object) : nullptr;
}

Metafile* FindMetafile(HMETAFILE metafile) {
  std::lock_guard<std::mutex> hold(ObjectLock());
  GdiObject* object = FindObjectLocked(metafile);
  return object != nullptr && object->kind == ObjectKind::Metafile ? static_cast<Metafile*>(object) : nullptr;
}

Palette* DefaultPalette() {
  static Palette palette = [] {
    Palette p{};
    p.kind = ObjectKind::Palette;
    p.stock = true;
    p.entries.assign(std::begin(kDefaultPaletteEntries), std::end(kDefaultPaletteEntries));
    p.serial = NextPaletteSerial();
    return p;
  }();
  return &palette;
}

Bitmap* DefaultBitmap() {
  static Bitmap bitmap = [] {
    Bitmap b{};
    b.kind = ObjectKind::Bitmap;
    b.stock = true;
    b.width = 1;
    b.height = 1;
    b.bitsPerPixel = 1;
    b.stride = 4;
    b.bits.assign(4, 0);
    return b;
  }();
  return &bitmap;
}

uint64_t NextPaletteSerial() {
  return g_paletteSerial.fetch_add(1, std::memory_order_relaxed);
}

void HoldPaletteLocked(Palette* palette) {
  if (palette != nullptr && !palette->stock) ++palette->selections;
}

void ReleasePaletteLocked(Palette* palette) {
  if (palette == nullptr || palette->stock || palette->selections == 0) return;
  if (--palette->selections == 0 && palette->deletePending) FreePaletteLocked(palette);
}

}  // namespace mora::platform::gdi

using namespace mora::platform;
using namespace mora::platform::gdi;

extern "C" {

HDC MoraCreateReferenceDC(int dpiX, int dpiY, int planes, int bitsPerPixel) {
  // Any values are taken, zero and negative ones included: a test may need a device that reports nonsense.
  return reinterpret_cast<HDC>(
      NewDeviceContext(ObjectKind::ReferenceDC, DeviceCaps{dpiX, dpiY, planes, bitsPerPixel}));
}

HDC WINAPI CreateCompatibleDC(HDC dc) {
  if (ShouldFail(FailPoint::CreateCompatibleDC)) return nullptr;
  if (dc == nullptr) {
    // The screen: a reference device of 96 dots per inch and 32 bits per pixel.
    return reinterpret_cast<HDC>(
        NewDeviceContext(ObjectKind::ReferenceDC, DeviceCaps{kScreenDpi, kScreenDpi, 1, kScreenBitsPerPixel}));
  }
  DeviceContext* base = FindDeviceContext(dc);
  if (base == nullptr || base->kind == ObjectKind::MetafileDC) return nullptr;
  return reinterpret_cast<HDC>(NewDeviceContext(ObjectKind::MemoryDC, base->caps));
}

BOOL WINAPI DeleteDC(HDC dc) {
  DeviceContext* context = nullptr;
  {
    std::lock_guard<std::mutex> hold(ObjectLock());
    GdiObject* object = FindObjectLocked(dc);
    if (object == nullptr || !IsDeviceContext(object->kind)) return FALSE;
    context = static_cast<DeviceContext*>(object);
    LiveObjects().erase(context);
    ReleaseBitmapLocked(context->bitmap);
    ReleasePaletteLocked(context->palette);
  }
  // A metafile context deleted without being closed throws its recording away.
  DiscardRecording(*context);
  delete context;
  CountDeviceContext(-1);
  return TRUE;
}

int WINAPI GetDeviceCaps(HDC dc, int index) {
  DeviceContext* context = FindDeviceContext(dc);
  if (context == nullptr) return 0;
  // A metafile context answers for a 96-dot-per-inch, 32-bit screen (the caps it was created with).
  switch (index) {
    case LOGPIXELSX:
      return context->caps.dpiX;
    case LOGPIXELSY:
      return context->caps.dpiY;
    case PLANES:
      return context->caps.planes;
    case BITSPIXEL:
      return context->caps.bitsPerPixel;
    default:
      return 0;
  }
}

DWORD WINAPI GetObjectType(HGDIOBJ object) {
  std::lock_guard<std::mutex> hold(ObjectLock());
  GdiObject* found = FindObjectLocked(object);
  if (found == nullptr) return 0;
  switch (found->kind) {
    case ObjectKind::ReferenceDC:
      return OBJ_DC;
    case ObjectKind::MemoryDC:
      return OBJ_MEMDC;
    case ObjectKind::MetafileDC:
      return OBJ_METADC;
    case ObjectKind::Bitmap:
      return OBJ_BITMAP;
    case ObjectKind::Palette:
      return OBJ_PAL;
    case ObjectKind::Metafile:
      return OBJ_METAFILE;
  }
  return 0;
}

HPALETTE WINAPI CreatePalette(const LOGPALETTE* logPalette) {
  if (ShouldFail(FailPoint::CreatePalette)) return nullptr;
  if (logPalette == nullptr || logPalette->palNumEntries == 0) return nullptr;
  Palette* palette = new (std::nothrow) Palette{};
  if (palette == nullptr) return nullptr;
  palette->kind = ObjectKind::Palette;
  palette->serial = NextPaletteSerial();
  try {
    palette->entries.assign(logPalette->palPalEntry, logPalette->palPalEntry + logPalette->palNumEntries);
  } catch (const std::bad_alloc&) {
    delete palette;
    return nullptr;
  }
  if (!RegisterObject(palette)) {
    delete palette;
    return nullptr;
  }
  CountGdiObject(+1);
  return reinterpret_cast<HPALETTE>(palette);
}

HPALETTE WINAPI SelectPalette(HDC dc, HPALETTE palette, BOOL /*forceBackground*/) {
  DeviceContext* context = FindDeviceContext(dc);
  Palette* selected = FindPalette(palette);
  if (context == nullptr || selected == nullptr) return nullptr;
  if (context->kind == ObjectKind::MetafileDC && !RecordSelectPalette(*context, *selected)) return nullptr;
  std::lock_guard<std::mutex> hold(ObjectLock());
  // Looked up again under the lock: another thread may have deleted the palette meanwhile.
  if (FindObjectLocked(palette) != selected) return nullptr;
  Palette* previous = context->palette;
  HoldPaletteLocked(selected);
  context->palette = selected;
  ReleasePaletteLocked(previous);
  return reinterpret_cast<HPALETTE>(previous);
}

UINT WINAPI RealizePalette(HDC dc) {
  DeviceContext* context = FindDeviceContext(dc);
  if (context == nullptr) return 0;
  if (context->kind == ObjectKind::MetafileDC && !RecordParams(*context, kMetaRealizePalette, nullptr, 0)) {
    return 0;
  }
  // Pixels are drawn against the selected palette's colours whether it was realised or not: this layer's
  // devices have no system palette to map it into.
  return static_cast<UINT>(std::min<size_t>(context->palette->entries.size(), 256));
}

HGDIOBJ WINAPI GetStockObject(int object) {
  if (object == DEFAULT_PALETTE) return DefaultPalette();
  return nullptr;
}

HGDIOBJ WINAPI SelectObject(HDC dc, HGDIOBJ object) {
  std::lock_guard<std::mutex> hold(ObjectLock());
  GdiObject* found = FindObjectLocked(dc);
  GdiObject* selected = FindObjectLocked(object);
  if (found == nullptr || found->kind != ObjectKind::MemoryDC || selected == nullptr ||
      selected->kind != ObjectKind::Bitmap) {
    return nullptr;  // palettes go through SelectPalette; only memory contexts hold bitmaps
  }
  DeviceContext* context = static_cast<DeviceContext*>(found);
  Bitmap* bitmap = static_cast<Bitmap*>(selected);
  if (bitmap == context->bitmap) return bitmap;
  if (!bitmap->stock) {
    if (bitmap->selectedInto != nullptr || bitmap->deletePending) return nullptr;  // one context at a time
    // A memory context takes monochrome bitmaps and bitmaps of its own device's format.
    if (bitmap->bitsPerPixel != 1 && bitmap->bitsPerPixel != SurfaceDepth(context->caps)) return nullptr;
    bitmap->selectedInto = context;
  }
  Bitmap* previous = context->bitmap;
  context->bitmap = bitmap;
  ReleaseBitmapLocked(previous);
  return previous;
}

BOOL WINAPI DeleteObject(HGDIOBJ object) {
  std::lock_guard<std::mutex> hold(ObjectLock());
  GdiObject* found = FindObjectLocked(object);
  if (found == nullptr) return FALSE;
  if (found->stock) return TRUE;  // stock objects are never deleted; deleting one does no harm
  if (found->kind == ObjectKind::Palette) {
    Palette* palette = static_cast<Palette*>(found);
    if (palette->selections > 0) {
      palette->deletePending = true;
    } else {
      FreePaletteLocked(palette);
    }
    return TRUE;
  }
  if (found->kind == ObjectKind::Bitmap) {
    Bitmap* bitmap = static_cast<Bitmap*>(found);
    if (bitmap->selectedInto != nullptr) {
      bitmap->deletePending = true;
    } else {
      FreeBitmapLocked(bitmap);
    }
    return TRUE;
  }
  return FALSE;  // device contexts and metafiles have their own deletion calls
}

HBITMAP WINAPI CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits) {
  if (ShouldFail(FailPoint::CreateBitmap)) return nullptr;
  if (planes != 1) return nullptr;
  if (bitsPerPixel != 1 && bitsPerPixel != 4 && bitsPerPixel != 8 && bitsPerPixel != 16 && bitsPerPixel != 24 &&
      bitsPerPixel != 32) {
    return nullptr;
  }
  HBITMAP handle = SizedBitmap(width, height, static_cast<int>(bitsPerPixel));
  Bitmap* bitmap = reinterpret_cast<Bitmap*>(handle);
  if (bitmap != nullptr && bits != nullptr && width > 0 && height > 0) {
    // The initial bits of a device bitmap have rows padded to 16 bits, not 32.
    size_t rowBytes = ((size_t(width) * bitsPerPixel + 15) / 16) * 2;
    const uint8_t* source = static_cast<const uint8_t*>(bits);
    for (int y = 0; y < height; ++y) {
      std::memcpy(&bitmap->bits[size_t(y) * bitmap->stride], source + size_t(y) * rowBytes,
                  std::min(rowBytes, bitmap->stride));
    }
  }
  return handle;
}

HBITMAP WINAPI CreateCompatibleBitmap(HDC dc, int width, int height) {
  if (ShouldFail(FailPoint::CreateCompatibleBitmap)) return nullptr;
  int depth = 0;
  {
    std::lock_guard<std::mutex> hold(ObjectLock());
    GdiObject* found = FindObjectLocked(dc);
    if (found == nullptr || !IsDeviceContext(found->kind)) return nullptr;
    DeviceContext* context = static_cast<DeviceContext*>(found);
    if (context->kind == ObjectKind::MetafileDC) return nullptr;  // a metafile has no pixel format
    // A memory context's bitmaps take the format of the bitmap it holds: monochrome for a fresh one.
    depth = context->kind == ObjectKind::MemoryDC ? context->bitmap->bitsPerPixel : SurfaceDepth(context->caps);
  }
  return SizedBitmap(width, height, depth);
}

int WINAPI SetStretchBltMode(HDC dc, int mode) {
  DeviceContext* context = FindDeviceContext(dc);
  if (context == nullptr || mode < BLACKONWHITE || mode > HALFTONE) return 0;
  if (context->kind == ObjectKind::MetafileDC) {
    uint16_t param = Word(mode);
    if (!RecordParams(*context, kMetaSetStretchBltMode, &param, 1)) return 0;
  }
  int previous = context->stretchMode;
  context->stretchMode = mode;
  return previous;
}

int WINAPI GetStretchBltMode(HDC dc) {
  DeviceContext* context = FindDeviceContext(dc);
  return context != nullptr ? context->stretchMode : 0;
}

BOOL WINAPI SetWindowOrgEx(HDC dc, int x, int y, LPPOINT previous) {
  DeviceContext* context = FindDeviceContext(dc);
  if (context == nullptr) return FALSE;
  if (context->kind == ObjectKind::MetafileDC) {
    const uint16_t params[2] = {Word(y), Word(x)};  // the format stores y first
    if (!RecordParams(*context, kMetaSetWindowOrg, params, 2)) return FALSE;
  }
  if (previous != nullptr) *previous = context->windowOrg;
  context->windowOrg = POINT{x, y};
  return TRUE;
}

BOOL WINAPI SetWindowExtEx(HDC dc, int x, int y, LPSIZE previous) {
  DeviceContext* context = FindDeviceContext(dc);
  if (context == nullptr) return FALSE;
  if (previous != nullptr) *previous = context->windowExt;
  if (context->kind == ObjectKind::MetafileDC) {
    const uint16_t params[2] = {Word(y), Word(x)};
    if (!RecordParams(*context, kMetaSetWindowExt, params, 2)) return FALSE;
    context->windowExt = SIZE{x, y};
  }
  // Other contexts map in MM_TEXT, where the window extent is fixed at 1 x 1 and setting it is ignored.
  return TRUE;
}

}  // extern "C"
