/*
 * Turns a list of values into one time-stamped line and appends it to a log shared by the whole
 * process. WriteDebug joins the two halves: DebugLine builds the text, and the writer made on
 * first use takes it.
 */
#include "common/util/panicutil/self_info.h"

#include <ctime>

#include "common/base/no_destructor.h"
#include "common/util/panicutil/rotating_writer.h"

namespace tarvek::panicutil {
namespace {

constexpr int64_t kMaxBytes = 10 * 1024 * 1024;
constexpr int kMaxBackups = 2;
constexpr int kMaxAgeDays = 37;

// Made at the first debug line, never destroyed.
RotatingWriter& DebugWriter() {
  // Initialisation of a function-local static runs once, even when several threads arrive
  // together.
  static NoDestructor<RotatingWriter> writer(kDebugLogPath, kMaxBytes, kMaxBackups, kMaxAgeDays);
  return *writer;
}

}  // namespace

std::string DebugLine(std::span<const FmtArg> values) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = Sprintf("%04d/%02d/%02d %02d:%02d:%02d [DEBUG]  [", tm.tm_year + 1900,
                             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) line += ' ';
    line += SprintfArgs("%v", values.subspan(i, 1));
  }
  line += "]\n";
  return line;
}

void WriteDebug(std::span<const FmtArg> values) { DebugWriter().Write(DebugLine(values)); }

}  // namespace tarvek::panicutil
