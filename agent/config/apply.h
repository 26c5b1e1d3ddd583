// The apply pass: builds the next configuration record from a key table.
//
// The pass starts from a copy of the current record (so fields set from outside the store carry
// over), logs the application type, reads the main keys in the order of the key table, then applies
// the sub-records in their order. While it runs, the key reader uses the pass's own use_env_first
// (off while that key itself is read) and the record's AppType. The log settings are handed to the
// log as soon as their keys are read. A failure raised inside leaves the record half built; the
// caller then publishes nothing of it.
#pragma once

#include <functional>
#include <memory>

#include "agent/config/config.h"
#include "agent/config/config_log.h"
#include "agent/config/key_reader.h"
#include "agent/config/properties.h"
#include "agent/util/logutil/logutil.h"

namespace tarvek::agent::config {

class ApplyPass {
 public:
  using LogHandOff = std::function<void(const logutil::LogSettings&)>;

  // `next` starts as a copy of `previous` and receives the keys. `shutdown_set_outside` keeps
  // Shutdown on whatever the key says. `log_settings` is the settings last handed to the log;
  // `hand_off` receives every change of them.
  ApplyPass(Config& next, const Config& previous, std::shared_ptr<const Properties> table,
            ConfigLog& log, bool shutdown_set_outside, logutil::LogSettings log_settings,
            LogHandOff hand_off);

  Config& next() { return next_; }
  const Config& previous() const { return previous_; }
  KeyReader& reader() { return reader_; }
  ConfigLog& log() { return log_; }
  bool shutdown_set_outside() const { return shutdown_set_outside_; }
  logutil::LogSettings& log_settings() { return log_settings_; }
  // Hands log_settings() to the log.
  void HandLogSettings();

 private:
  Config& next_;
  const Config& previous_;
  KeyReader reader_;
  ConfigLog& log_;
  const bool shutdown_set_outside_;
  logutil::LogSettings log_settings_;
  LogHandOff hand_off_;
};

// Runs the whole pass into pass.next().
void RunApplyPass(ApplyPass& pass);

}  // namespace tarvek::agent::config
