// The one header through which the filter reaches the platform.
//
// On Windows it is <windows.h>. Elsewhere it declares our own types and functions under their Win32 names,
// with Win32's signatures and meanings, implemented in platform/portable/. The filter's code is therefore the
// same in both builds and makes the same calls, in the same order, with the same arguments.
#pragma once

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// Functions a host needs to take the metafile out; on Windows they are the system's own.
#define MORA_HOST_API

#else  // the portable build

#include <cstddef>
#include <cstdint>

// Names of ours that a host may call from the portable shared library; everything else stays hidden.
#define MORA_HOST_API __attribute__((visibility("default")))
#define WINAPI
#define CALLBACK
#define APIENTRY

typedef int BOOL;
typedef unsigned char BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef unsigned int UINT;
typedef int INT;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef char CHAR;
typedef size_t SIZE_T;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef DWORD* LPDWORD;
typedef LONG* PLONG;
typedef BYTE* LPBYTE;

#define TRUE 1
#define FALSE 0

// Handles are distinct opaque pointer types, as with STRICT on Windows.
typedef void* HANDLE;
#define MORA_DECLARE_HANDLE(name) \
  struct name##__ {               \
    int unused;                   \
  };                              \
  typedef struct name##__* name
MORA_DECLARE_HANDLE(HDC);
MORA_DECLARE_HANDLE(HBITMAP);
MORA_DECLARE_HANDLE(HPALETTE);
MORA_DECLARE_HANDLE(HMETAFILE);
MORA_DECLARE_HANDLE(HCURSOR);
MORA_DECLARE_HANDLE(HINSTANCE);
MORA_DECLARE_HANDLE(HBRUSH);
#undef MORA_DECLARE_HANDLE
typedef void* HGDIOBJ;
typedef void* HGLOBAL;
typedef HINSTANCE HMODULE;

typedef struct tagRECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT, *LPRECT;

typedef struct tagPOINT {
  LONG x;
  LONG y;
} POINT, *LPPOINT;

typedef struct tagSIZE {
  LONG cx;
  LONG cy;
} SIZE, *LPSIZE;

typedef struct tagBITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
} BITMAPINFOHEADER, *LPBITMAPINFOHEADER;

typedef struct tagRGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
} RGBQUAD;

typedef struct tagBITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
} BITMAPINFO, *LPBITMAPINFO;

typedef struct tagPALETTEENTRY {
  BYTE peRed;
  BYTE peGreen;
  BYTE peBlue;
  BYTE peFlags;
} PALETTEENTRY;

typedef struct tagLOGPALETTE {
  WORD palVersion;
  WORD palNumEntries;
  PALETTEENTRY palPalEntry[1];
} LOGPALETTE, *LPLOGPALETTE;

typedef struct _SECURITY_ATTRIBUTES SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;
typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED;

// Files.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER ((DWORD)-1)

// System error codes (GetLastError) that opening a file gives.
#define ERROR_SUCCESS 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_GEN_FAILURE 31
#define ERROR_SHARING_VIOLATION 32
#define ERROR_INVALID_PARAMETER 87
#define ERROR_INVALID_NAME 123
#define ERROR_FILENAME_EXCED_RANGE 206

// Memory.
#define HEAP_ZERO_MEMORY 0x00000008u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)

// Loader notifications.
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// Cursors.
#define MAKEINTRESOURCEA(i) ((LPSTR)(ULONG_PTR)((WORD)(i)))
#define IDC_ARROW MAKEINTRESOURCEA(32512)
#define IDC_WAIT MAKEINTRESOURCEA(32514)

// Device capabilities.
#define BITSPIXEL 12
#define PLANES 14
#define LOGPIXELSX 88
#define LOGPIXELSY 90

// Stretching modes.
#define BLACKONWHITE 1
#define WHITEONBLACK 2
#define COLORONCOLOR 3
#define HALFTONE 4

// Bitmaps and raster operations.
#define BI_RGB 0
#define BI_BITFIELDS 3
#define DIB_RGB_COLORS 0
#define SRCCOPY 0x00CC0020u
#define BLACKNESS 0x00000042u
#define WHITENESS 0x00FF0062u

// Stock objects.
#define DEFAULT_PALETTE 15

// Object types (GetObjectType).
#define OBJ_PAL 5
#define OBJ_DC 3
#define OBJ_METADC 4
#define OBJ_METAFILE 9
#define OBJ_MEMDC 10
#define OBJ_BITMAP 7

extern "C" {

// Kernel: files.
HANDLE WINAPI CreateFileA(LPCSTR fileName, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                          DWORD creation, DWORD flags, HANDLE templateFile);
DWORD WINAPI SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method);
BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped);
BOOL WINAPI CloseHandle(HANDLE object);
// The calling thread's last system error code, which a failing CreateFileA sets.
DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD error);

// Kernel: private heaps.
HANDLE WINAPI HeapCreate(DWORD options, SIZE_T initialSize, SIZE_T maximumSize);
BOOL WINAPI HeapDestroy(HANDLE heap);
LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
LPVOID WINAPI HeapReAlloc(HANDLE heap, DWORD flags, LPVOID block, SIZE_T bytes);
BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, LPVOID block);

// Kernel: movable global memory.
HGLOBAL WINAPI GlobalAlloc(UINT flags, SIZE_T bytes);
MORA_HOST_API LPVOID WINAPI GlobalLock(HGLOBAL memory);
MORA_HOST_API BOOL WINAPI GlobalUnlock(HGLOBAL memory);
MORA_HOST_API HGLOBAL WINAPI GlobalFree(HGLOBAL memory);
// Bytes of the block as allocated; 0 for a handle that names no block.
SIZE_T WINAPI GlobalSize(HGLOBAL memory);

// Kernel: pointer probes. Non-zero when the range cannot be read (written).
BOOL WINAPI IsBadReadPtr(const void* address, UINT_PTR bytes);
BOOL WINAPI IsBadWritePtr(LPVOID address, UINT_PTR bytes);
BOOL WINAPI IsBadStringPtrA(LPCSTR string, UINT_PTR maxChars);

// User interface: the cursor.
HCURSOR WINAPI LoadCursorA(HINSTANCE instance, LPCSTR name);
HCURSOR WINAPI SetCursor(HCURSOR cursor);
int WINAPI ShowCursor(BOOL show);

// Graphics: device contexts and capabilities.
MORA_HOST_API HDC WINAPI CreateCompatibleDC(HDC dc);
MORA_HOST_API BOOL WINAPI DeleteDC(HDC dc);
MORA_HOST_API int WINAPI GetDeviceCaps(HDC dc, int index);
DWORD WINAPI GetObjectType(HGDIOBJ object);

// Graphics: metafiles.
HDC WINAPI CreateMetaFileA(LPCSTR fileName);
HMETAFILE WINAPI CloseMetaFile(HDC dc);
MORA_HOST_API UINT WINAPI GetMetaFileBitsEx(HMETAFILE metafile, UINT bytes, LPVOID buffer);
HMETAFILE WINAPI SetMetaFileBitsEx(UINT bytes, const BYTE* data);
MORA_HOST_API BOOL WINAPI DeleteMetaFile(HMETAFILE metafile);
// The portable build's own: a read-only view of the metafile's bytes, as GetMetaFileBitsEx would copy them,
// valid until DeleteMetaFile; null (and 0 bytes) for a bad handle. Lets a host write a metafile out uncopied.
MORA_HOST_API const BYTE* WINAPI MoraMetaFileBits(HMETAFILE metafile, UINT* bytes);
BOOL WINAPI PlayMetaFile(HDC dc, HMETAFILE metafile);
BOOL WINAPI SetWindowOrgEx(HDC dc, int x, int y, LPPOINT previous);
BOOL WINAPI SetWindowExtEx(HDC dc, int x, int y, LPSIZE previous);

// Graphics: palettes and objects.
HPALETTE WINAPI CreatePalette(const LOGPALETTE* palette);
HPALETTE WINAPI SelectPalette(HDC dc, HPALETTE palette, BOOL forceBackground);
UINT WINAPI RealizePalette(HDC dc);
HGDIOBJ WINAPI GetStockObject(int object);
HGDIOBJ WINAPI SelectObject(HDC dc, HGDIOBJ object);
BOOL WINAPI DeleteObject(HGDIOBJ object);

// Graphics: bitmaps and transfers.
HBITMAP WINAPI CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits);
HBITMAP WINAPI CreateCompatibleBitmap(HDC dc, int width, int height);
int WINAPI SetStretchBltMode(HDC dc, int mode);
int WINAPI GetStretchBltMode(HDC dc);
int WINAPI StretchDIBits(HDC dc, int xDest, int yDest, int destWidth, int destHeight, int xSrc, int ySrc,
                         int srcWidth, int srcHeight, const void* bits, const BITMAPINFO* info, UINT usage,
                         DWORD rop);
BOOL WINAPI BitBlt(HDC dc, int x, int y, int width, int height, HDC source, int xSrc, int ySrc, DWORD rop);
BOOL WINAPI PatBlt(HDC dc, int x, int y, int width, int height, DWORD rop);
int WINAPI GetDIBits(HDC dc, HBITMAP bitmap, UINT startScan, UINT scanLines, LPVOID bits, LPBITMAPINFO info,
                     UINT usage);

}  // extern "C"

#endif  // _WIN32
