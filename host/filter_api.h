// The library's interface with a document host: the three exported entry points and the records that cross
// the boundary.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32.h"

#if defined(_WIN32)
#define MORA_EXPORT
#else
#define MORA_EXPORT __attribute__((visibility("default")))
#endif

namespace mora {

// The host's file record: 276 bytes, only read. The path is NUL-terminated, at most 260 bytes.
struct HostFileSpec {
  uint8_t unnamed0[12];
  char path[260];
  uint8_t unnamed1[4];
};
static_assert(sizeof(HostFileSpec) == 276);
static_assert(offsetof(HostFileSpec, path) == 12);

// The picture information the host receives: 28 bytes, written only on success.
#pragma pack(push, 4)
struct HostPictInfo {
  HMETAFILE metafile;  // the finished metafile; the host owns it
  RECT bounds;         // 0, 0, picture width, picture height
  uint32_t unitsPerInch;
};
#pragma pack(pop)
static_assert(sizeof(HostPictInfo) == 28);
static_assert(offsetof(HostPictInfo, bounds) == 8);
static_assert(offsetof(HostPictInfo, unitsPerInch) == 24);

// The preference block: 20 bytes of movable global memory, little-endian.
struct FilterPrefs {
  char signature[4];      // "DBS0"
  uint32_t formatNumber;  // 5
  uint8_t prefFlags;      // bit 0: device-scaled mode; bit 2: window origin and extent; bit 3: extended
  uint8_t unnamed0;
  uint16_t directMode;  // 1 at creation; 0 while an attempt takes the device-scaled mode
  uint16_t zoomNumerator;
  uint16_t zoomDenominator;
  // The extended import's pages (a classic import leaves both alone): the page to import, 0 for the first;
  // and, written by the filter, how many pages the last import's file has (at most 65535).
  uint16_t pageNumber;
  uint16_t pageCount;
};
static_assert(sizeof(FilterPrefs) == 20);
static_assert(offsetof(FilterPrefs, directMode) == 10);
static_assert(offsetof(FilterPrefs, zoomNumerator) == 12);
static_assert(offsetof(FilterPrefs, pageNumber) == 16 && offsetof(FilterPrefs, pageCount) == 18);

// Bits of FilterPrefs::prefFlags that the library reads.
enum : uint8_t {
  PrefScaleToDevice = 1u << 0,
  PrefWindowExtent = 1u << 2,
  // Admit what common TIFF readers agree on beyond the classic layouts. Without it every status, record and
  // byte stays as the classic import gives them.
  PrefExtendedImport = 1u << 3,
};

// What the last import on a thread recorded besides its status (the portable library's MoraLastReason):
// why it refused the file, or what it doubts about the picture it drew. One reason or warning:
struct MoraNote {
  uint32_t code;       // a reason or warning code (core/reason.h), 0 for none
  uint32_t directory;  // for the checks of a directory: its place in the chain, counted from 0
  uint32_t values[4];  // the numbers its message names
  char name[40];       // "ReasonTiled"
  char message[224];   // "the image is stored in tiles (TileWidth 256, TileLength 256), not strips"
};
constexpr uint32_t kMoraMaxWarnings = 6;
struct MoraReason {
  uint32_t status;        // what ImportGR returned
  uint32_t warningCount;  // warnings kept below, at most kMoraMaxWarnings
  MoraNote refusal;       // code 0 when the import succeeded
  MoraNote warnings[kMoraMaxWarnings];
};
static_assert(sizeof(MoraNote) == 288);
static_assert(sizeof(MoraReason) == 8 + 7 * 288);

constexpr uint32_t kFilterPrefsBytes = 20;
constexpr uint32_t kFilterFormatNumber = 5;

}  // namespace mora

extern "C" {
// Creates a preference block and stores its handle in the 8 bytes at outPrefs. 2 when a block was created,
// 0 when none was. The first two arguments are not read.
MORA_EXPORT uint16_t WINAPI GetFilterInfo(int16_t first, char* second, HGLOBAL* outPrefs);
// Imports the TIFF file that fileSpec names into a metafile described in pictInfo; returns a status.
MORA_EXPORT uint16_t WINAPI ImportGR(HDC refDC, mora::HostFileSpec* fileSpec, mora::HostPictInfo* pictInfo,
                                     HGLOBAL prefs);
// Does nothing.
MORA_EXPORT void WINAPI GetFilterPref(void*, void*, void*, int16_t);

#if !defined(_WIN32)
// Fills reason with what the last ImportGR call on the calling thread recorded: its status, why it refused the
// file, and the warnings about a picture it imported. 1 when a call has run on this thread, else 0 (reason is
// then all zeros). Kept per thread because ImportGR releases its record before it returns, and a host may
// import on several threads at once. The Windows DLL keeps its three exports only, so it has no such function.
MORA_EXPORT int MoraLastReason(mora::MoraReason* reason);
#endif
}
