// Shared by the files of the portable platform layer: failure injection and the live-resource counters.
// Implemented in hooks.cpp. All of it is safe to call from several threads at once.
#pragma once

#include <cstddef>

#include "platform/portable/hooks.h"

namespace mora::platform {

// Counts one call of the operation and answers whether this call is the one a test asked to fail.
bool ShouldFail(FailPoint point);

// Runs the hook a test set with OnMetafileClosed, if any.
void RunMetafileClosedHook();

// Live-resource counters; delta is +1 when one is created, -1 when one is released.
void CountFile(int delta);
void CountGlobalBlock(int delta);
void CountGdiObject(int delta);
void CountDeviceContext(int delta);
void CountHeap(int delta);
// Blocks and bytes of every private heap together.
void CountHeapBlock(int blocksDelta, long long bytesDelta);

}  // namespace mora::platform
