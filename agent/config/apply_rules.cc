#include "agent/config/apply_rules.h"

#include "common/base/unicode.h"

namespace tarvek::agent::config::rows {

bool IfEnabled(const Config& next) { return next.Enabled; }
bool IfStatEnabled(const Config& next) { return next.StatEnabled; }

std::string ServerHostKey(const Config& next) {
  return next.AppType == 20 || next.AppType == 21 ? "velkarune.server.host" : "tarvek.server.host";
}
std::string ServerPortKey(const Config& next) {
  return next.AppType == 20 || next.AppType == 21 ? "velkarune.server.port" : "tarvek.server.port";
}

bool ActiveStackDefault(const Config& next) {
  switch (next.AppType) {
    case 4:
    case 8:
    case 21:
    case 23:
      return false;
    default:
      return true;
  }
}

void BeginEnvFirst(ApplyPass& pass) { pass.reader().set_use_env_first(pass.next().UseEnvFirst); }

void KeepShutdownSetOutside(ApplyPass& pass) {
  if (pass.shutdown_set_outside()) pass.next().Shutdown = true;
}

void HandRotationToLog(ApplyPass& pass) {
  pass.log_settings().log_rotation_enabled = pass.next().LogRotationEnabled;
  pass.HandLogSettings();
}
void HandKeepDaysToLog(ApplyPass& pass) {
  pass.log_settings().log_keep_days = pass.next().LogKeepDays;
  pass.HandLogSettings();
}
void HandIntervalToLog(ApplyPass& pass) {
  pass.log_settings().log_interval = pass.next().LogInterval;
  pass.HandLogSettings();
}
void HandStdoutToLog(ApplyPass& pass) {
  pass.log_settings().log_stdout_enabled = pass.next().LogStdoutEnabled;
  pass.HandLogSettings();
}

void DeriveIsTraceIgnoreUrlPrefix(ApplyPass& pass) {
  pass.next().IsTraceIgnoreUrlPrefix = !TrimSpace(pass.next().TraceIgnoreUrlPrefix).empty();
}

}  // namespace tarvek::agent::config::rows
