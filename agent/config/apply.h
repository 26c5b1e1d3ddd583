// The apply pass: builds the next configuration record from a key table.
//
// The pass starts from a copy of the current record (so fields set from outside the store carry
// over), logs the application type, reads the main keys in the order of the key table, then applies
// the sub-records in their order. While it runs, the key reader uses the pass's own use_env_first
// (off while that key itself is read) and the record's AppType. The log settings are handed to the
// log as soon as their keys are read. A failure raised inside leaves the record half built; the
// caller then publishes nothing of it.
//
// A value the pass does not take as given (not a number, out of its type's range, above a
// ceiling, not among the allowed values) is refused: the row takes its default, its ceiling or
// (FloatText) its previous value, and the pass logs one info line, "Config: <key>=<given> <why>,
// using <used>" (the given text quoted and cut to kMaxRefusedTextBytes). A pass is told what the
// pass before it refused, and logs a refusal only when the key's text changed since, so a file read
// again with the same bad value logs nothing more.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "agent/config/config.h"
#include "agent/config/config_log.h"
#include "agent/config/key_reader.h"
#include "agent/config/properties.h"
#include "agent/util/logutil/logutil.h"

namespace tarvek::agent::config {

// Refused values by key: the text that was refused.
using RefusedValues = std::map<std::string, std::string>;

inline constexpr size_t kMaxRefusedTextBytes = 64;

class ApplyPass {
 public:
  using LogHandOff = std::function<void(const logutil::LogSettings&)>;

  // `next` starts as a copy of `previous` and receives the keys. `shutdown_set_outside` keeps
  // Shutdown on whatever the key says. `log_settings` is the settings last handed to the log;
  // `hand_off` receives every change of them. `refused_before` is what the pass before refused.
  ApplyPass(Config& next, const Config& previous, std::shared_ptr<const Properties> table,
            ConfigLog& log, bool shutdown_set_outside, logutil::LogSettings log_settings,
            LogHandOff hand_off, RefusedValues refused_before = {});

  Config& next() { return next_; }
  const Config& previous() const { return previous_; }
  KeyReader& reader() { return reader_; }
  ConfigLog& log() { return log_; }
  bool shutdown_set_outside() const { return shutdown_set_outside_; }
  logutil::LogSettings& log_settings() { return log_settings_; }
  // Hands log_settings() to the log.
  void HandLogSettings();
  // Records that `key`'s text `given` was refused for `why` and `used` taken instead; logs it
  // under `code` unless this pass or the one before already refused the same text of the key.
  void Refuse(std::string_view code, const std::string& key, const std::string& given,
              std::string_view why, std::string_view used);
  // What this pass refused so far (hand it to the next pass).
  const RefusedValues& refused() const { return refused_; }

 private:
  Config& next_;
  const Config& previous_;
  KeyReader reader_;
  ConfigLog& log_;
  const bool shutdown_set_outside_;
  logutil::LogSettings log_settings_;
  LogHandOff hand_off_;
  const RefusedValues refused_before_;
  RefusedValues refused_;
};

// The warning line for the keys of `table` that the key table knows, written without the
// application prefix that `app_type` reads them with (so they are ignored): each named with its
// prefixed form. Empty when there is none or the type reads keys without a prefix.
std::string UnprefixedKeysWarning(const Properties& table, int32_t app_type);

// Runs the whole pass into pass.next().
void RunApplyPass(ApplyPass& pass);

}  // namespace tarvek::agent::config
