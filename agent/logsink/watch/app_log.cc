#include "agent/logsink/watch/app_log.h"

namespace tarvek::agent::logsink::watch {

// Filled in next.
std::shared_ptr<const ParserSettings> CurrentParserSettings() {
  return std::make_shared<const ParserSettings>();
}
void ApplyParserSettings(const config::Config&) {}
void ResetParserSettings() {}
bool MatchesAppLogPattern(std::string_view) { return false; }
bool ApplyAppLog(pack::LogSinkPack*, std::string_view, const LineFn&) { return false; }

}  // namespace tarvek::agent::logsink::watch
