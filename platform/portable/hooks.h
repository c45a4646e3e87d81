// Test hooks of the portable platform layer: failure injection and counters of live resources.
//
// Nothing in the filter calls these; tests use them to drive every error path and to check that an import
// gives back everything it obtained.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32.h"

namespace mora::platform {

// Operations whose failure the filter handles, and which a test can make fail.
enum class FailPoint : int {
  HeapAlloc,               // HeapAlloc and HeapReAlloc on any heap
  GlobalAlloc,             // GlobalAlloc
  GlobalLock,              // GlobalLock
  CreateFile,              // CreateFileA
  CreateMetaFile,          // CreateMetaFileA
  CloseMetaFile,           // CloseMetaFile
  CreateCompatibleDC,      // CreateCompatibleDC
  CreateBitmap,            // CreateBitmap
  CreateCompatibleBitmap,  // CreateCompatibleBitmap
  CreatePalette,           // CreatePalette
  RasterMemory,            // the working memory of StretchDIBits into a memory device context
  Count
};

// The nth call (1-based) of that operation from now on fails, once; 0 disarms the point.
void FailNth(FailPoint point, unsigned n);
// Disarms every point and resets the call counters.
void ClearFailures();
// Calls of that operation since the last ClearFailures().
unsigned CallCount(FailPoint point);

// Resources alive at this moment, process-wide.
struct LiveCounts {
  size_t heapBlocks;      // blocks allocated from every private heap and not freed
  size_t heapBytes;       // bytes in those blocks
  size_t heaps;           // private heaps not destroyed
  size_t globalBlocks;    // GlobalAlloc blocks not freed
  size_t openFiles;       // handles from CreateFileA not closed
  size_t gdiObjects;      // palettes, bitmaps and metafiles not deleted
  size_t deviceContexts;  // memory, reference and metafile device contexts not deleted or closed
};
LiveCounts GetLiveCounts();

// Called with context on the thread of every CloseMetaFile that yields a metafile, just before it returns; null
// removes it. Lets a test change the world at that moment, as another thread of a host might.
using MetafileClosedHook = void (*)(void* context);
void OnMetafileClosed(MetafileClosedHook hook, void* context);

// Bytes of the mappings of deleted metafiles that the recorder keeps for later recordings: at most 64 MiB, all
// given back when the library is unloaded.
size_t KeptMappingBytes();

// Live blocks and bytes of one private heap.
size_t HeapLiveBlocks(HANDLE heap);
size_t HeapLiveBytes(HANDLE heap);

// Whether the pointer probes may ask the kernel about one mapping at a time (on by default where the kernel
// can); off, they read the lines of /proc/self/maps as on older kernels.
void UseMappingQueries(bool enabled);
// Whether the probes may have the kernel copy from the range (process_vm_readv) and probe its words with futex
// calls (both on by default); with both off they judge by the mappings alone, as where a sandbox forbids the calls.
void UseProbeCalls(bool copies, bool futexes);

// The cursor state that LoadCursorA, SetCursor and ShowCursor keep.
HCURSOR CurrentCursor();
int CursorShowCount();

}  // namespace mora::platform

extern "C" {
// A reference device context with the given capabilities, as a host's screen or printer would be.
// Delete it with DeleteDC. CreateCompatibleDC(NULL) gives one with 96 x 96 dots per inch, 1 plane, 32 bits.
MORA_HOST_API HDC MoraCreateReferenceDC(int dpiX, int dpiY, int planes, int bitsPerPixel);
}
