// The configuration store: the agent's record, its key table, and the reload task. The agent's
// composition root owns one (with its observer registry and log) and hands it to the parts.
//
// First use (Get when nothing is published), under the store lock: the application type from the
// command line, the agent home exported as "tarvek.home" (before the first log line, so the log
// finds its home), an apply pass over an empty table (environment values and defaults) and one
// reload check. Later calls of Get take no lock while nothing changed (one atomic read against
// the calling thread's cached snapshot). No call starts a thread: the owner starts the reload task
// (StartReloadTask), the agent's boot sequence right after the first use.
//
// Reload check (by the reload task every check_interval_ms, never sooner than that after the last
// check on the corrected clock), under the store lock: the file is judged by its stamp (device and
// inode, size, modification time in nanoseconds), so that an edit within the same second, an edit
// that restores the time but changes the size, and a file renamed over the old one are all seen
// (an edit in place that keeps the size and restores the time to the nanosecond is not).
// A new stamp loads and applies the file, then runs the observers after the lock is released; a
// file that fails to load is not applied (the previous table and record stay, the next check
// tries again); a removed file applies an empty table without observers. Lines go through the
// print family; refused values (apply.h) through the info family, once per change of a key's text.
//
// Snapshots: a record and the key table it was built from are published together and never
// changed. The setters publish a copy with the new value, which every later pass carries over
// (Shutdown set here stays on whatever the file says). SetValues rewrites the file (rewrite.h);
// the next check applies it.
//
// The reload task ("tarvek-config") ends after a check that leaves Shutdown on, telling the agent
// log's own task to end as well, or when the store is stopped or destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/apply.h"
#include "agent/config/config.h"
#include "agent/config/config_log.h"
#include "agent/config/control_keys.h"
#include "agent/config/file_stamp.h"
#include "agent/config/key_reader.h"
#include "agent/config/observer.h"
#include "agent/config/properties.h"
#include "agent/util/logutil/logutil.h"
#include "common/base/mutex.h"
#include "common/util/dateutil/clock.h"
#include "common/util/task/periodic_task.h"

namespace tarvek::agent::config {

struct StoreOptions {
  std::vector<std::string> args;          // the command line after the program name
  dateutil::Clock* clock = nullptr;       // required; not owned
  ObserverRegistry* observers = nullptr;  // required; not owned
  ConfigLog* log = nullptr;               // required; not owned
  int64_t check_interval_ms = 3000;       // the reload period and least gap between checks
};

class ConfigStore {
 public:
  explicit ConfigStore(StoreOptions options);
  // Stops and joins the reload task.
  ~ConfigStore();
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // The current record; the first call builds it.
  std::shared_ptr<const Config> Get();
  // The agent home and the configuration file for the record's application type.
  std::string GetTarvekHome();
  std::string GetConfFile();
  // Readers of single keys over the current table, with the current record's use_env_first and
  // application type.
  KeyReader Reader();

  // One turn of the reload task: a reload check and, when it applied a changed file, the
  // observer pass.
  void ReloadCheck() EXCLUDES(mu_);
  // Rewrites the configuration file with `values` (rewrite.h).
  void SetValues(const std::map<std::string, std::string>& values) EXCLUDES(mu_);
  // Replaces the configuration file by a whole text, keeping its lines of the keys a control
  // request may not set and refusing new references (ReplaceConfigText, control_keys.h).
  TextReplacement ReplaceConfText(std::string_view text) EXCLUDES(mu_);

  // Fields set from outside the store.
  void SetAppType(int16_t app_type);
  void SetPcode(int64_t pcode);
  void SetOid(int64_t oid);
  // The action that a changed debug_close_tcp calls (the collector link sets it when it opens a
  // connection).
  void SetDebugCloseTcpFunc(CloseAction close);
  // Turns Shutdown on for good: no later pass turns it off.
  void SetShutdown();
  // Returns once a published record has Shutdown on (SetShutdown, or a reload that applies the
  // key), at once when the current one has; the wait itself takes no turns.
  void WaitForShutdown() EXCLUDES(mu_, publish_mu_);

  // The settings last handed to the agent log (the log's settings provider).
  logutil::LogSettings LogSettingsNow() const EXCLUDES(log_settings_mu_);
  // Starts the reload task (its first check one period later); false when it runs already or was
  // stopped.
  bool StartReloadTask();
  // Stops and joins the reload task; it never starts afterwards.
  void StopReloadTask();

  // The registry every applied reload runs, and the log the store writes to.
  ObserverRegistry& observers() { return observers_; }
  ConfigLog& log() { return log_; }

 private:
  struct Snapshot {
    Config config;
    std::shared_ptr<const Properties> table;
  };
  enum class FileState { kNeverApplied, kApplied, kRemoved };

  // The published snapshot (null before the first use ends).
  std::shared_ptr<const Snapshot> Current() EXCLUDES(publish_mu_);
  void Publish(std::shared_ptr<const Snapshot> snapshot) EXCLUDES(publish_mu_);
  std::shared_ptr<const Config> FirstUse() EXCLUDES(mu_);
  // Runs an apply pass from `base` over `table` and publishes the result with the table; on a
  // failure of the pass publishes `base` with the table.
  void ApplyLocked(const Config& base, std::shared_ptr<const Properties> table) REQUIRES(mu_);
  // The reload check; true when a changed file was applied (observers due).
  bool CheckLocked() REQUIRES(mu_);
  // Publishes a copy of the current record changed by `change` (called with mu_ held).
  template <typename F>
  void PublishChange(F&& change) EXCLUDES(mu_);
  void HandToLog(const logutil::LogSettings& settings) EXCLUDES(log_settings_mu_);
  task::TaskOptions ReloadTask();
  // One turn of the reload task: the check, then the end of the task once Shutdown is on.
  task::Next ReloadTurn();

  dateutil::Clock& clock_;
  ObserverRegistry& observers_;
  ConfigLog& log_;
  const std::vector<std::string> args_;
  const int64_t check_interval_ms_;

  // The published snapshot; version_ counts publications (0: none yet). Readers take the snapshot
  // through a per-thread cache checked against version_ (Current), so that only the first read
  // after a change takes publish_mu_.
  const uint64_t id_;
  Mutex publish_mu_;
  std::shared_ptr<const Snapshot> published_ GUARDED_BY(publish_mu_);
  CondVar shutdown_published_;  // notified with publish_mu_ held by a record with Shutdown on
  std::atomic<uint64_t> version_{0};

  mutable Mutex log_settings_mu_;
  logutil::LogSettings log_settings_ GUARDED_BY(log_settings_mu_);

  // The store lock: first use, reload checks, rewrites and changes from outside, one at a time.
  // Publication and the log settings are taken inside it.
  Mutex mu_ ACQUIRED_BEFORE(publish_mu_, log_settings_mu_);
  int64_t last_check_ GUARDED_BY(mu_) = 0;
  // The stamp of the file last applied; kRemoved once an applied file is gone.
  FileState file_state_ GUARDED_BY(mu_) = FileState::kNeverApplied;
  FileStamp file_stamp_ GUARDED_BY(mu_);
  // The values the last pass refused (each logged once until its text changes).
  RefusedValues refused_ GUARDED_BY(mu_);
  bool shutdown_set_outside_ GUARDED_BY(mu_) = false;

  // Last: stopped and joined before the other members go.
  task::PeriodicTask task_;
};

// A store's options for the agent process: the command line read from /proc/self/cmdline, the
// system clock, and `observers` and `log`, which must outlive the store.
StoreOptions ProcessStoreOptions(ObserverRegistry& observers, ConfigLog& log);

// A replaceable read of the configuration record: components take one in their options so that a
// test can hand them a record of its own.
using ConfigFn = std::function<std::shared_ptr<const Config>()>;
// Reads `store`, which must outlive the function.
ConfigFn ReadFrom(ConfigStore& store);

// Whether tracing ignores a service: its CRC-32 `hash` is in TraceIgnoreUrlSet, or the prefix
// switch is on and `url` begins with TraceIgnoreUrlPrefix. False while the set is absent.
bool IsIgnoreTrace(const Config& config, int32_t hash, std::string_view url);

}  // namespace tarvek::agent::config
