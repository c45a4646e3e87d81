/* mora_tif.h: the interface between a document host and the mora_tif filter (mora_tif.flt).
 *
 * The filter turns one TIFF file into a Windows metafile per call:
 *
 *   HGLOBAL prefs = NULL;
 *   GetFilterInfo(0, NULL, &prefs);              once: the preference block, which the host keeps
 *   HostFileSpec fileSpec = {0};                 the TIFF file's path at fileSpec.path
 *   HostPictInfo picture;
 *   uint16_t status = ImportGR(refDC, &fileSpec, &picture, prefs);
 *   if (status == StatusOk) ... picture.metafile, picture.bounds, picture.unitsPerInch ...
 *
 * ImportGR may be called from several threads at once when each uses its own reference device context and
 * preference block. The host owns the metafile it receives and deletes it with DeleteMetaFile.
 *
 * On Windows this header takes its types from <windows.h>. Elsewhere (the portable build, an ELF shared object)
 * it declares them itself, as opaque handles, together with the few functions of the Win32 names that the
 * library exports so that a host can make a reference device and take the metafile out.
 *
 * Define MORA_TIF_NO_PROTOTYPES before including it to get the types and the function pointer types only, as a
 * host wants that loads the filter at run time (LoadLibrary or dlopen) and looks the functions up by name.
 */
#ifndef MORA_TIF_H
#define MORA_TIF_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#define MORA_TIF_CALL WINAPI
#else
#define MORA_TIF_CALL
typedef struct HDC__* HDC;
typedef struct HMETAFILE__* HMETAFILE;
typedef void* HGLOBAL;
typedef struct tagRECT {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
} RECT;
/* GetDeviceCaps indices a host may ask about its reference device. */
#define BITSPIXEL 12
#define PLANES 14
#define LOGPIXELSX 88
#define LOGPIXELSY 90
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The host's file record: 276 bytes, only read. path is NUL-terminated, at most 260 bytes with the NUL,
 * in the system's ANSI code page. */
typedef struct HostFileSpec {
  uint8_t unnamed0[12];
  char path[260];
  uint8_t unnamed1[4];
} HostFileSpec;

/* What a successful import hands the host: 28 bytes, left untouched when the import fails. */
#pragma pack(push, 4)
typedef struct HostPictInfo {
  HMETAFILE metafile;    /* the finished metafile; the host owns it */
  RECT bounds;           /* 0, 0, picture width, picture height */
  uint32_t unitsPerInch; /* bounds units in one inch */
} HostPictInfo;
#pragma pack(pop)

/* The preference block: 20 bytes of movable global memory from GetFilterInfo. Reach it with GlobalLock and
 * GlobalUnlock; free it with GlobalFree. */
typedef struct FilterPrefs {
  char signature[4];     /* "DBS0" */
  uint32_t formatNumber; /* 5 */
  uint8_t prefFlags;     /* PrefScaleToDevice, PrefWindowExtent, PrefExtendedImport */
  uint8_t unnamed0;
  uint16_t directMode;      /* written by the filter: 0 while an import takes the device-scaled mode, else 1 */
  uint16_t zoomNumerator;   /* zoom of the device-scaled mode */
  uint16_t zoomDenominator; /* must not be 0 with PrefScaleToDevice */
  uint16_t pageNumber;      /* with PrefExtendedImport: the page to import, 0 for the first */
  uint16_t pageCount;       /* with PrefExtendedImport, written by the filter: the pages of the file last
                             * imported (a page is a directory that is neither a reduced-resolution image nor
                             * a mask; at most 65535) */
} FilterPrefs;

/* Bits of FilterPrefs.prefFlags. */
enum {
  PrefScaleToDevice = 1, /* record device bitmaps sized for the reference device and the zoom */
  PrefWindowExtent = 4,  /* give the metafile a window origin and extent */
  PrefExtendedImport = 8 /* the extended import: admit what common TIFF readers agree on beyond the classic
                          * layouts; without it every status and byte stays as the classic import gives them */
};

/* The statuses ImportGR returns. */
enum {
  StatusOk = 0,
  StatusBadArguments = 5301,           /* a null device context, an unreadable record, a file that cannot be opened */
  StatusNotTiff = 5307,                /* the byte-order mark is neither "II" nor "MM" */
  StatusBadFile = 5309,                /* malformed, cut short, refused layout or corrupt data */
  StatusNoMemory = 5311,               /* memory, a device context or a bitmap could not be obtained */
  StatusMetafileFailed = 5313,         /* closing the metafile gave no metafile */
  StatusNoWorkMemory = 5315,           /* the preference block could not be locked, or no work memory */
  StatusUnsupportedCompression = 5341, /* compression other than 1, 2, 5, 32773; an unsupported predictor */
  StatusBadVersion = 5342,             /* the version word is not 42 */
  StatusUnsupportedFormat = 5343,      /* samples, bits per sample or bits per pixel the filter does not import */
  StatusFault = 5381                   /* a processor fault or a zero divisor, caught during the import */
};

/* The filter's entry points, as pointer types for a host that looks them up by name. */
typedef uint16_t(MORA_TIF_CALL* GetFilterInfoProc)(int16_t first, char* second, HGLOBAL* outPrefs);
typedef uint16_t(MORA_TIF_CALL* ImportGRProc)(HDC refDC, HostFileSpec* fileSpec, HostPictInfo* pictInfo,
                                              HGLOBAL prefs);
typedef void(MORA_TIF_CALL* GetFilterPrefProc)(void*, void*, void*, int16_t);

#if !defined(_WIN32)
/* Why the last ImportGR call on a thread refused its file, and what it doubted about a picture it imported:
 * MoraLastReason. The codes, their names and their messages are listed in docs/usage.md; codes are never
 * reused. One reason or warning: */
typedef struct MoraNote {
  uint32_t code;      /* 0 for none */
  uint32_t directory; /* for the checks of a directory: its place in the chain, counted from 0 */
  uint32_t values[4]; /* the numbers its message names, in order */
  char name[40];      /* "ReasonTiled" */
  char message[224];  /* "the image is stored in tiles (TileWidth 256, TileLength 256), not strips" */
} MoraNote;
#define MORA_MAX_WARNINGS 6
typedef struct MoraReason {
  uint32_t status;       /* what ImportGR returned */
  uint32_t warningCount; /* warnings below, at most MORA_MAX_WARNINGS */
  MoraNote refusal;      /* code 0 when the import succeeded */
  MoraNote warnings[MORA_MAX_WARNINGS];
} MoraReason;

/* What the portable library exports for hosts beyond the entry points. */
typedef HDC (*MoraCreateReferenceDCProc)(int dpiX, int dpiY, int planes, int bitsPerPixel);
typedef HDC (*CreateCompatibleDCProc)(HDC dc);
typedef int (*DeleteDCProc)(HDC dc);
typedef int (*GetDeviceCapsProc)(HDC dc, int index);
typedef void* (*GlobalLockProc)(HGLOBAL memory);
typedef int (*GlobalUnlockProc)(HGLOBAL memory);
typedef HGLOBAL (*GlobalFreeProc)(HGLOBAL memory);
typedef unsigned int (*GetMetaFileBitsExProc)(HMETAFILE metafile, unsigned int bytes, void* buffer);
typedef int (*DeleteMetaFileProc)(HMETAFILE metafile);
typedef int (*MoraLastReasonProc)(MoraReason* reason);
#endif

#if !defined(MORA_TIF_NO_PROTOTYPES)
/* Creates a preference block and stores its handle at outPrefs (8 bytes). 2 when a block was created, 0 when
 * none was. The first two arguments are not read. */
uint16_t MORA_TIF_CALL GetFilterInfo(int16_t first, char* second, HGLOBAL* outPrefs);
/* Imports the TIFF file that fileSpec names; fills pictInfo and returns StatusOk, or returns another status.
 * prefs may be NULL: the direct mode, without a window extent. */
uint16_t MORA_TIF_CALL ImportGR(HDC refDC, HostFileSpec* fileSpec, HostPictInfo* pictInfo, HGLOBAL prefs);
/* Does nothing. */
void MORA_TIF_CALL GetFilterPref(void*, void*, void*, int16_t);

#if !defined(_WIN32)
/* A reference device context with the given capabilities, as a host's screen or printer would be. Delete it
 * with DeleteDC. CreateCompatibleDC(NULL) gives one of 96 x 96 dots per inch, 1 plane, 32 bits per pixel. */
HDC MoraCreateReferenceDC(int dpiX, int dpiY, int planes, int bitsPerPixel);
HDC CreateCompatibleDC(HDC dc);
int DeleteDC(HDC dc);
int GetDeviceCaps(HDC dc, int index);
void* GlobalLock(HGLOBAL memory);
int GlobalUnlock(HGLOBAL memory);
HGLOBAL GlobalFree(HGLOBAL memory);
/* With buffer NULL, the metafile's size in bytes; else copies up to bytes of the standard WMF stream. */
unsigned int GetMetaFileBitsEx(HMETAFILE metafile, unsigned int bytes, void* buffer);
int DeleteMetaFile(HMETAFILE metafile);
/* Fills reason with what the last ImportGR call on the calling thread recorded; 1 when one has run on this
 * thread, else 0 (reason is then all zeros). The Windows filter has only its three entry points. */
int MoraLastReason(MoraReason* reason);
#endif
#endif

#ifdef __cplusplus
}
#endif

#endif /* MORA_TIF_H */
