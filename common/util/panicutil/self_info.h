// The optional debug log of the agent's host probes.
//
// Debug does nothing while is_debug is off (the default; nothing in the agent turns it on). While
// it is on, each call appends one line to kDebugLogPath through a RotatingWriter (new file at
// 10 MB, at most 2 old files, none older than 37 days) made at the first such call and kept for
// the life of the process. A line: the local time "yyyy/mm/dd hh:mm:ss", " [DEBUG] ", a blank,
// the values as one list "[a b c]" (each in its %v form), and a line feed.
#pragma once

#include <atomic>
#include <span>
#include <string>

#include "common/base/format.h"

namespace tarvek::panicutil {

inline std::atomic<bool> is_debug{false};
inline constexpr const char* kDebugLogPath = "/var/log/tarvek_infrad.log";

// The debug line for `values`, with the current local time.
std::string DebugLine(std::span<const FmtArg> values);
// Appends DebugLine(values) to the debug log (no check of is_debug).
void WriteDebug(std::span<const FmtArg> values);

template <typename... Args>
void Debug(const Args&... values) {
  if (!is_debug.load(std::memory_order_relaxed)) return;
  const FmtArg list[] = {FmtArg(values)..., FmtArg()};
  WriteDebug(std::span<const FmtArg>(list, sizeof...(Args)));
}

}  // namespace tarvek::panicutil
