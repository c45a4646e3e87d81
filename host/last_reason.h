// The reason and warnings of the last import on each thread, kept for MoraLastReason once the import's
// record is gone.
#pragma once

#include "core/reason.h"
#include "core/status.h"
#include "host/filter_api.h"

namespace mora {

// Called by ImportGR as it returns.
void KeepLastReason(Status status, const ImportNotes& notes);

// One reason or warning as a host receives it: code, values, name and message.
void FillNote(const Reason& reason, MoraNote& note);

}  // namespace mora
