/*
 * Passes the store's finished lines and settings straight to the process-wide agent log and keeps
 * no state of its own.
 */
#include "agent/config/config_log.h"

namespace tarvek::agent::config {

void AgentConfigLog::Println(std::string_view code, std::string_view text) {
  logutil::Println(code, text);
}

void AgentConfigLog::Infoln(std::string_view code, std::string_view text) {
  logutil::Infoln(code, text);
}

void AgentConfigLog::Errorf(std::string_view code, std::string_view text) {
  // The text is an argument, so a percent sign in it is printed literally.
  logutil::Errorf(code, "%s", text);
}

void AgentConfigLog::ApplySettings(const logutil::LogSettings& settings) {
  logutil::ApplyLogSettings(settings);
}

void AgentConfigLog::Shutdown() { logutil::GetLogger().Shutdown(); }

}  // namespace tarvek::agent::config
