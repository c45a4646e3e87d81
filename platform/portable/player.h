// Playing a metafile onto a device context, with a report of what could not be drawn.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/win32.h"

namespace mora::platform {

// Plays metafile onto dc as PlayMetaFile does. undrawnFunctions, when given, receives the function of every
// record that was not drawn (an unknown record, or one whose parameters do not hold together), once per
// record. false when a record was not drawn or the metafile is malformed.
bool PlayMetaFileReport(HDC dc, HMETAFILE metafile, std::vector<uint16_t>* undrawnFunctions);

}  // namespace mora::platform
