// The app-log parser: an application embeds a JSON object of string members in its log line
// between two markers ("-- {...} --" by default); ApplyAppLog turns the members into tags of the
// line's pack, and a member named TxIdTag moves the pack into AppLogCategory.
//
// The parser settings live in a ParserSettingsSlot, one per watcher. They start with their
// built-in values and change only through Apply (the watcher applies them at its start and after
// every reload): an empty key, a threshold below 1 or a pattern that does not compile leaves the
// value in force (a reload never restores a built-in value); the debug switch always follows
// debug_logsink_enabled. Patterns use RE2 syntax (leftmost-first, "." stops at a line end).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/config/config.h"
#include "agent/logsink/watch/watch_env.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/pack/log_sink_pack.h"

namespace re2 {
class RE2;
}

namespace tarvek::agent::logsink::watch {

inline constexpr std::string_view kDefaultTxIdTag = "@txid";
inline constexpr std::string_view kDefaultAppLogCategory = "AppLog";
inline constexpr std::string_view kDefaultAppLogPattern = "-- (\\{.*\\}) --";
inline constexpr int32_t kDefaultLogSendThreshold = 500;

struct ParserSettings {
  std::string TxIdTag{kDefaultTxIdTag};
  std::string AppLogCategory{kDefaultAppLogCategory};
  std::shared_ptr<const re2::RE2> AppLogPattern;  // never null
  int32_t LogSendThreshold = kDefaultLogSendThreshold;
  bool DebugAppLogParser = false;
};

// The settings in force, replaced whole by Apply: a reader keeps an immutable snapshot.
class ParserSettingsSlot {
 public:
  // The built-in values.
  ParserSettingsSlot();

  std::shared_ptr<const ParserSettings> Current() const EXCLUDES(mu_);
  // Applies logsink_txidtag, logsink_applogcategory, logsink_applogpattern,
  // logsink_sendthreshold and debug_logsink_enabled of `config` as the file comment says.
  void Apply(const config::Config& config) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::shared_ptr<const ParserSettings> current_ GUARDED_BY(mu_);
};

// Whether `line` holds a match of the pattern of `settings` (the multi-line pass's record
// start). Bytes that are not valid UTF-8 are matched as U+FFFD, here and in ApplyAppLog.
bool MatchesAppLogPattern(const ParserSettings& settings, std::string_view line);

// Takes every JSON object found between the markers of `text`, as `settings` set them, into the
// tags of `pack`: all non-overlapping matches in order, each first group that is present and not
// empty decoded as an object of string members (document order, a repeated member keeps its last
// value; invalid UTF-8 is read as U+FFFD). A member named TxIdTag sets the category to
// AppLogCategory; each member replaces a tag of its name. An object that does not decode adds
// nothing; with the debug switch on, "KX-ALP-39" "Error :" and the decoder's message goes to
// `print`. True when at least one object was taken (an empty one too); false for a null pack or an
// empty text.
bool ApplyAppLog(const ParserSettings& settings, pack::LogSinkPack* pack, std::string_view text,
                 const LineFn& print);

}  // namespace tarvek::agent::logsink::watch
