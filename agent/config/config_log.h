// ConfigLog: the lines and settings that the configuration store hands to the agent log.
//
// The store writes through this interface so that a test can record what the store logs;
// AgentConfigLog forwards to the process-wide agent log (agent/util/logutil). Texts arrive
// finished; Join builds them from pieces the way the log's Println joins its values.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "agent/util/logutil/logutil.h"
#include "common/base/format.h"

namespace tarvek::agent::config {

class ConfigLog {
 public:
  virtual ~ConfigLog() = default;

  // Print family: at most one line per code and log interval.
  virtual void Println(std::string_view code, std::string_view text) = 0;
  // Info family: never limited.
  virtual void Infoln(std::string_view code, std::string_view text) = 0;
  // Error line (red), never limited.
  virtual void Errorf(std::string_view code, std::string_view text) = 0;
  // Hands the log settings to the log at once (only changed values take effect).
  virtual void ApplySettings(const logutil::LogSettings& settings) = 0;
  // Ends the log's own maintenance task.
  virtual void Shutdown() = 0;
};

// The process-wide agent log behind the ConfigLog interface.
class AgentConfigLog final : public ConfigLog {
 public:
  void Println(std::string_view code, std::string_view text) override;
  void Infoln(std::string_view code, std::string_view text) override;
  void Errorf(std::string_view code, std::string_view text) override;
  void ApplySettings(const logutil::LogSettings& settings) override;
  void Shutdown() override;
};

// The text of the pieces as the agent log's Println joins them.
template <typename... Args>
std::string Join(const Args&... pieces) {
  const FmtArg list[] = {FmtArg(pieces)..., FmtArg()};
  return logutil::JoinValues(std::span<const FmtArg>(list, sizeof...(Args)));
}

}  // namespace tarvek::agent::config
