#include "host/last_reason.h"

#include <cstring>

namespace mora {
namespace {

#if !defined(_WIN32)
// What the last call on this thread recorded. Plain values, copied in once per call: formatting waits until a
// host asks.
struct LastReason {
  bool kept;
  Status status;
  ImportNotes notes;
};
thread_local LastReason t_lastReason{};
#endif

}  // namespace

void KeepLastReason([[maybe_unused]] Status status, [[maybe_unused]] const ImportNotes& notes) {
#if !defined(_WIN32)
  t_lastReason.kept = true;
  t_lastReason.status = status;
  t_lastReason.notes = notes;
#endif
}

void FillNote(const Reason& reason, MoraNote& note) {
  note = MoraNote{};
  note.code = reason.code;
  note.directory = reason.directory;
  static_assert(sizeof note.values == sizeof reason.values);
  std::memcpy(note.values, reason.values, sizeof note.values);
  if (reason.code == ReasonNone) return;
  const ReasonInfo* info = FindReason(reason.code);
  const char* name = info != nullptr ? info->name : "";
  std::strncpy(note.name, name, sizeof note.name - 1);
  FormatReason(reason, note.message, sizeof note.message);
}

}  // namespace mora

#if !defined(_WIN32)
extern "C" MORA_EXPORT int MoraLastReason(mora::MoraReason* reason) {
  using namespace mora;
  if (reason == nullptr) return 0;
  *reason = MoraReason{};
  const LastReason& last = t_lastReason;
  if (!last.kept) return 0;
  reason->status = last.status;
  FillNote(last.notes.reason, reason->refusal);
  const uint32_t kept = last.notes.warningCount < kMaxWarnings ? last.notes.warningCount : kMaxWarnings;
  reason->warningCount = kept < kMoraMaxWarnings ? kept : kMoraMaxWarnings;
  for (uint32_t i = 0; i < reason->warningCount; ++i) FillNote(last.notes.warnings[i], reason->warnings[i]);
  return 1;
}
#endif
