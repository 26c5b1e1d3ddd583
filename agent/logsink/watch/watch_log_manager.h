// WatchLogManager: the log-file watcher. It keeps the watched logs built from the configuration
// and, on its task, runs a watch cycle every watchlog_check_interval ms while the watch switch
// (watchlog_enabled, forced on by logsink_enabled) is on.
//
// Two ways to name the watched logs, the first winning when both are configured:
//   - logsink.files: a comma-separated list of paths, each watched under its own name with
//     logsink_interval as check interval. A path whose expansion with the local date differs
//     from it ("app-%Y%m%d.log") is a date pattern: the watched name is today's expansion, the
//     category the pattern's last path element; when the expansion moves on, the new file is
//     read from its start and the old one stays watched for logsink_stop_interval ms.
//   - watchlog.<id>.enabled/.file/.words/.check_interval: one watched log per id, category = id.
//
// A reset (ResetDogList) rebuilds the list from the configuration; it runs at the task's start
// (every file read from its end) and after every applied reload (Run, observer
// "WatchLogManager"; with the switch flipped, every file again from its end). A watch cycle
// (process) follows the date patterns, checks each activated watched log in insertion order and
// drops the expired ones. Run and a watch cycle hold the manager's lock for their whole run.
//
// Log lines (the debug ones only with debug_logsink_enabled):
//   KX-LOGS-201..207, 209..216: debug lines of the cycle and the reset;
//   KX-LOGS-208 "resetDogList Recover<fault>,stack=" (print): a fault ended a reset early;
//   KX-LOGS-217 "process Recover <fault>, id=<id>" (print): a fault escaped the check of one
//     watched log, which is deactivated (a later reset of logsink.files activates it again);
//   KX-LOGS-218 "run Recover <fault>" (print): a fault escaped a turn of the task;
//   KX211-14 "Shutdown WatchLogManager" (info): the task ends with the configuration's shutdown.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "agent/logsink/watch/app_log.h"
#include "agent/logsink/watch/watch_env.h"
#include "agent/logsink/watch/watch_log.h"
#include "common/base/mutex.h"
#include "common/util/task/periodic_task.h"

namespace tarvek::agent::logsink::watch {

// A configured file name with date conversions and its expansions.
struct DateFormatFile {
  std::string file_name;       // the pattern as configured
  std::string prev_file_name;  // the expansion before the last change
  std::string cur_file_name;   // the current expansion
};

// The pause of the task while the watch switch is off, ms.
inline constexpr int64_t kWatchOffWaitMs = 5000;
// The least pause between two watch cycles, ms: a watchlog_check_interval of 0 or less would
// otherwise run cycles back to back.
inline constexpr int64_t kMinCycleWaitMs = 100;

class WatchLogManager {
 public:
  // Nothing is registered or started: the agent registers the observer and starts the task;
  // tests drive Run, ResetDogList, process and RunTurn themselves.
  explicit WatchLogManager(WatchEnv env);
  ~WatchLogManager();
  WatchLogManager(const WatchLogManager&) = delete;
  WatchLogManager& operator=(const WatchLogManager&) = delete;

  // The observer operation: a reset (every file from its end when the switch flipped), the
  // switch taken, the parser settings applied.
  void Run() EXCLUDES(mu_);

  // Rebuilds the watched logs from the configuration; `flag`: every one starts at the end of its
  // file.
  void ResetDogList(bool flag) EXCLUDES(mu_);
  // One watch cycle.
  void process() EXCLUDES(mu_);
  // Follows the date patterns to their current expansion (the first step of a watch cycle).
  void ProcessDateFormatFiles() EXCLUDES(mu_);
  // The watched log `id` (created at the end of the list when absent), configured with
  // `file_name`, `words`, the check interval (at least 1000) and, when not empty, `category`.
  // Its position and activation stay; an active log of the same file keeps its FileInfo.
  std::shared_ptr<WatchLog> Add(const std::string& id, const std::string& file_name,
                                const std::string& category, int64_t check_interval,
                                const std::vector<std::string>& words) EXCLUDES(mu_);

  // Starts the task (thread "watchlog"); false when it runs already.
  bool Start();
  // Stops the task and waits for it.
  void Stop();
  // One turn of the task on the caller's thread (the first turn is the start-up reset).
  task::Next RunTurn();

  // Views for tests and diagnostics.
  bool WatchEnabled() const EXCLUDES(mu_);
  std::vector<std::string> Ids() const EXCLUDES(mu_);  // in cycle order
  std::shared_ptr<WatchLog> Get(const std::string& id) const EXCLUDES(mu_);
  std::vector<DateFormatFile> DateFormatFiles() const EXCLUDES(mu_);  // in insertion order
  // The app-log parser settings in force.
  std::shared_ptr<const ParserSettings> parser_settings() const;

 private:
  // An insertion-ordered map: `order` holds the keys in insertion order.
  template <typename V>
  struct LinkedMap {
    std::vector<std::string> order;
    std::map<std::string, V> values;

    V* Find(const std::string& key);
    // Replaces the value of a present key in its place, or appends the key.
    void Put(const std::string& key, V value);
    void Remove(const std::string& key);
  };

  task::Next Turn() EXCLUDES(mu_);
  void ResetLocked(const config::Config& conf, bool flag) REQUIRES(mu_);
  void ResetFromFiles(const config::Config& conf, bool flag, std::vector<std::string>& ids)
      REQUIRES(mu_);
  void ResetFromKeys(const config::Config& conf, bool flag, std::vector<std::string>& ids)
      REQUIRES(mu_);
  void ProcessLocked() REQUIRES(mu_);
  void DateFilesLocked(const config::Config& conf) REQUIRES(mu_);
  std::shared_ptr<WatchLog> AddLocked(const config::Config& conf, const std::string& id,
                                      const std::string& file_name, const std::string& category,
                                      int64_t check_interval, const std::vector<std::string>& words)
      REQUIRES(mu_);
  // A debug line, written only with debug_logsink_enabled.
  void DebugPrint(const config::Config& conf, std::string_view code, std::string_view text) const;
  void DebugInfo(const config::Config& conf, std::string_view code, std::string_view text) const;

  // The app-log parser settings of the watched logs; env_ points at them.
  ParserSettingsSlot parser_;
  // The watched logs keep a pointer to env_: the manager never moves.
  const WatchEnv env_;
  mutable Mutex mu_;
  bool watch_enabled_ GUARDED_BY(mu_) = false;
  LinkedMap<std::shared_ptr<WatchLog>> table_ GUARDED_BY(mu_);
  LinkedMap<DateFormatFile> date_format_files_ GUARDED_BY(mu_);
  // Task state, touched only by the task's turns.
  bool started_ = false;
  bool process_next_ = false;
  task::PeriodicTask task_;
};

}  // namespace tarvek::agent::logsink::watch
