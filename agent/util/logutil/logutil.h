// The agent log: one process-wide writer of coded message lines.
//
// Line form: "yyyy/mm/dd hh:mm:ss [CODE] text\n", the prefix in LOCAL time. The file is
// <home>/logs/<id>-boot-<yyyymmdd>.log, the date of the system clock in UTC (the file changes at
// midnight UTC), or <home>/logs/<id>-boot.log with rotation off; <id> is "tarvek", or
// "velkarune" for application types 20 to 22. Until the maintenance task opens the file, lines
// go to standard output.
//
// Families (package functions below; each obtains the process-wide log first):
// - print (Println, Printf, PrintlnError): a line is dropped when a line of the same code was
//   printed less than log_interval seconds before; at most kMaxCodes codes are remembered, the
//   oldest one leaving first.
// - info (Infoln, Infof, Debugf, Errorf): never dropped; Errorf wraps its message in ANSI red.
// Println/Infoln join their values with no separator, except one blank between two neighbouring
// values of which neither is a text. The f-forms format with tarvek::Sprintf.
//
// Settings come from a provider (SetLogSettingsProvider), polled by the maintenance task, or are
// pushed at once with ApplyLogSettings. A setting is taken only when its value differs from the
// value last seen from the provider, so the "log_stdout_enabled" environment variable read at
// each file opening stays in force until the configured value changes.
//
// Maintenance (the task "logutil", started by the log's owner, every kTurnMs until Shutdown): its
// first turn opens the file at once; every turn reopens the file on a new UTC day or a changed
// rotation switch, and at most once a minute deletes the agent's own dated log files that are
// more than log_keep_days days old (rotation on only). Every turn then runs the program's
// hand-back of free memory (common/base/free_memory.h). Days and ages are those of
// the system clock (Clock::SystemNow), never of the clock a collector's time sync corrected, so
// no time sync can remove the file in use or a recent one.
//
// Console of a foreground agent (SetConsoleErrors, switched on by the program entry for an agent
// that runs in the foreground; a daemon and its child never): a warning or error line
// (IsWarningOrError) also goes to standard error, unless log_stdout_enabled (the key or the
// variable) copies every line to standard output already. Until the file is open such a line goes
// to standard output (the log's place then) as well. Other lines are unchanged.
//
// The log never reports a failure to its callers. While neither a file nor standard output is
// an output, lines go to standard error. The process-wide log also takes the message of a failing
// CHECK into its open file (Options::check_failure_sink).
//
// The text of a line may come from outside (names the collector assigns, file contents), so it
// is made safe as the line is formatted (EscapeLineText): one final line feed of the text is the
// line's own, every other control byte is escaped, and a long text is cut. No text can forge or
// flood lines.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/base/format.h"
#include "common/base/mutex.h"
#include "common/logger/logger.h"
#include "common/util/dateutil/clock.h"
#include "common/util/hmap/string_long_linked_map.h"
#include "common/util/task/periodic_task.h"

namespace tarvek::agent::logutil {

// What the log takes from the configuration. Defaults are those of the log's keys.
struct LogSettings {
  int64_t log_interval = 10;  // seconds of the print family's per-code limit; <= 0: no limit
  int64_t log_keep_days = 7;  // days to keep dated files; <= 0: keep all
  bool log_rotation_enabled = true;
  bool log_stdout_enabled = false;
  int32_t app_type = 3;        // 20 to 22 name the files "velkarune-..."
  std::string log_home = ".";  // the files lie in <log_home>/logs

  bool operator==(const LogSettings&) const = default;
};

// The log home, first that applies: the variable "tarvek.home"; for TARVEK_APP_TYPE 7 or 22 a
// non-empty TARVEK_DOTNET_HOME; for 4 or 21 a non-empty TARVEK_PHP_HOME; a non-empty
// TARVEK_HOME; else ".". Read afresh on every call.
std::string GetLogHome();

// The first part of the log files' names: "velkarune" for application types 20 to 22, else
// "tarvek".
std::string LogId(int32_t app_type);

// Whether a line is a warning or an error. The agent's codes carry no level, so the rule reads
// the line: the codes "ERROR" and "WARN" of the logger interface, and any text that holds, at the
// start of a word and in any case, one of: error, fail, recover (a caught fault), refuse, invalid,
// not set, not found, not a (a value of the wrong kind), out of range, above the ceiling, cannot,
// denied, overflow, ignored, in use, warn, panic. Lines of Errorf (red) are errors whatever they
// say.
bool IsWarningOrError(std::string_view code, std::string_view text);

// Switches the console routing of warnings and errors (see the file comment) of the process-wide
// log, whether or not it exists yet.
void SetConsoleErrors(bool on);

// The defaults above, with app_type from TARVEK_APP_TYPE (3 when unset or not a number) and
// log_home from GetLogHome().
LogSettings DefaultLogSettings();

// Installs the process-wide settings provider (DefaultLogSettings while none is installed; an
// empty function restores that). The provider is called from the log's maintenance task, never
// while a lock of the log is held; it may write log lines.
void SetLogSettingsProvider(std::function<LogSettings()> provider);

// Pushes settings into the process-wide log at once (the configuration's apply step). Only
// values that differ from those last seen are taken; a changed stdout switch reroutes the output
// at once. Does not call the provider.
void ApplyLogSettings(const LogSettings& settings);

class Logger final : public tarvek::logger::Logger {
 public:
  using Sink = std::function<void(std::string_view)>;

  struct Options {
    dateutil::Clock* clock = nullptr;       // required; not owned
    std::function<LogSettings()> settings;  // required: polled by Process()
    Sink stdout_sink;                       // required: standard output
    Sink stderr_sink;                       // required: standard error
    // A failing CHECK writes its message into this log's open file before the process aborts
    // (one log of the process at a time: the process-wide one).
    bool check_failure_sink = false;
    // Console routing of warnings and errors from the start; follow_console_switch: also when the
    // process-wide SetConsoleErrors is on.
    bool console_errors = false;
    bool follow_console_switch = false;
  };

  static constexpr int64_t kTurnMs = 10000;     // maintenance period
  static constexpr int64_t kCleanUpMs = 60000;  // least time between two clean-ups
  static constexpr int64_t kMaxCodes = 1000;    // codes remembered by the per-code limit

  // Starts no thread.
  explicit Logger(Options options);
  // Stops and joins the maintenance task, closes the file.
  ~Logger() override;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Per-code limit of the print family: true (and the code's time set to now) when the line may
  // be printed.
  bool CheckOk(std::string_view code) EXCLUDES(last_log_mu_);
  // Writes "[code] text" as one line, without a limit.
  void WriteMessage(std::string_view code, std::string_view text);
  // Writes ESC "[31m" "[code] text" ESC "[0m" as one line, without a limit.
  void WriteRedMessage(std::string_view code, std::string_view text);
  // Writes the text as one line: prefix added, the text without its final line feed escaped and
  // cut (EscapeLineText), one line feed at the end.
  void Print(std::string_view text) EXCLUDES(write_mu_);
  // Console routing of warnings and errors (see the file comment).
  void SetConsoleErrors(bool on) { console_errors_.store(on); }

  // Takes the values that differ from those last seen (see the file comment).
  void ApplySettings(const LogSettings& settings) EXCLUDES(mu_);
  // Polls the provider and applies its values.
  void RefreshSettings();

  // One maintenance step: refresh the settings, clean up old files at most once a minute,
  // (re)open the file when none is open, the UTC day changed or the rotation switch changed.
  void Process() EXCLUDES(mu_);
  // Starts the maintenance task; false when it runs already or was stopped.
  bool Start();
  // Ends the maintenance task at its next turn; it writes its closing line as it leaves.
  void Shutdown();
  bool IsShutdown() const { return task_.Stopping(); }
  // Shutdown() and join the task (never from the task itself). Lines can still be written
  // afterwards.
  void Stop();

  // The settings in force.
  LogSettings Settings() const EXCLUDES(settings_mu_);
  // The log directory and the path of the open file ("" while none is open).
  std::string LogDir() const;
  std::string OpenFilePath() const EXCLUDES(write_mu_);
  int64_t Level() const { return level_.load(); }

  // tarvek::logger::Logger: Debug* go unlimited under code "DEBUG"; Error*, Info*, Warn* go
  // through the per-code limit under "ERROR", "INFO" and "WARN"; Printf/Println keep the code.
  void SetLevel(int64_t level) override;
  void DoDebug(Values values) override;
  void DoDebugf(std::string_view text) override;
  void DoError(Values values) override;
  void DoErrorf(std::string_view text) override;
  void DoInfo(Values values) override;
  void DoInfof(std::string_view text) override;
  void DoInfoln(Values values) override;
  void DoPrintf(std::string_view code, std::string_view text) override;
  void DoPrintln(std::string_view code, Values values) override;
  void DoWarn(Values values) override;
  void DoWarnf(std::string_view text) override;

 private:
  task::TaskOptions MaintenanceTask();
  // Writes the safe text `text` as one line: prefix and line feed added; `severe` for a warning or
  // an error.
  void WriteSafeLine(std::string_view text, bool severe) EXCLUDES(write_mu_);
  // Writes a line to the current outputs; true when standard error received it.
  bool WriteLineLocked(std::string_view line, bool severe = false) REQUIRES(write_mu_);
  bool ConsoleErrors() const;
  // The open file (-1 and "" for none), also for the CHECK failure sink.
  void SetFileLocked(int fd, std::string path) REQUIRES(write_mu_);
  void LimitedMessage(std::string_view code, std::string_view text);
  void OpenFile(const LogSettings& settings, int64_t now) REQUIRES(mu_);
  void ClearOldLog(const LogSettings& settings, int64_t now) REQUIRES(mu_);

  dateutil::Clock& clock_;
  const std::function<LogSettings()> provider_;
  const Sink stdout_sink_;
  const Sink stderr_sink_;

  // Settings in force; read by writers without mu_.
  std::atomic<int64_t> interval_s_;
  mutable Mutex settings_mu_;
  LogSettings settings_ GUARDED_BY(settings_mu_);
  LogSettings last_seen_ GUARDED_BY(settings_mu_);

  // Per-code limit.
  Mutex last_log_mu_;
  hmap::StringLongLinkedMap last_log_ GUARDED_BY(last_log_mu_);

  // Output: the open file and whether standard output is an output.
  mutable Mutex write_mu_;
  int fd_ GUARDED_BY(write_mu_) = -1;
  std::string file_path_ GUARDED_BY(write_mu_);
  bool to_stdout_ GUARDED_BY(write_mu_) = true;
  // Whether log_stdout_enabled (key or variable) copies every line to standard output.
  bool stdout_wanted_ GUARDED_BY(write_mu_) = false;

  // One maintenance step or settings change at a time; the settings and output locks are taken
  // inside it.
  Mutex mu_ ACQUIRED_BEFORE(settings_mu_, write_mu_);
  int64_t last_clean_ GUARDED_BY(mu_) = 0;
  int64_t last_date_unit_ GUARDED_BY(mu_) = 0;
  bool last_file_rotation_ GUARDED_BY(mu_) = true;

  std::atomic<int64_t> level_{0};
  std::atomic<bool> console_errors_;
  const bool follow_console_switch_;
  const bool check_sink_;
  // Last: stopped and joined before the other members go.
  task::PeriodicTask task_;
};

// The process-wide log's options: the system clock, the process-wide settings provider (see
// SetLogSettingsProvider), standard output and standard error, and the CHECK failure sink.
Logger::Options ProcessLoggerOptions();

// The process-wide log (ProcessLoggerOptions), created by the first caller without its task: the
// boot sequence starts it (Start) once the configuration has exported the agent home. It stays
// process-wide because every package writes through the families below and a failing CHECK
// writes into its file from a plain function. Never destroyed.
Logger& GetLogger();

// The text of Println/Infoln values (see the file comment).
std::string JoinValues(std::span<const FmtArg> values);

// The longest text of a line, in bytes after escaping (the cut marker comes on top).
inline constexpr size_t kMaxLineText = 4096;
// `text` as it is written into a line: "\n", "\r" and "\t" become the two characters "\\n",
// "\\r", "\\t"; every other byte below 0x20 and 0x7f becomes "\\xNN" (two lower-case hex
// digits); other bytes stay. Beyond kMaxLineText bytes the escaped text is cut (never inside an
// escape or a UTF-8 character) and "...[cut: N bytes]" follows, N the length of `text`.
std::string EscapeLineText(std::string_view text);

namespace internal {
// Reports a fault raised inside a log call as a plain line (standard error when even that
// fails).
void ReportFault(const std::exception& fault) noexcept;
// Runs call(GetLogger()); a fault inside never reaches the caller.
template <typename F>
void Guard(F&& call) noexcept {
  try {
    call(GetLogger());
  } catch (const std::exception& fault) {
    ReportFault(fault);
  }
}
}  // namespace internal

// Print family: limited per code.
template <typename... Args>
void Println(std::string_view code, const Args&... values) {
  internal::Guard([&](Logger& log) {
    if (!log.CheckOk(code)) return;
    const FmtArg list[] = {FmtArg(values)..., FmtArg()};
    log.WriteMessage(code, JoinValues(std::span<const FmtArg>(list, sizeof...(Args))));
  });
}
template <typename... Args>
void Printf(std::string_view code, std::string_view format, const Args&... values) {
  internal::Guard([&](Logger& log) {
    if (log.CheckOk(code)) log.WriteMessage(code, Sprintf(format, values...));
  });
}
// The text directly followed by the error's message.
void PrintlnError(std::string_view code, std::string_view text, const std::exception& error);
void PrintlnError(std::string_view code, std::string_view text, std::string_view error);

// Info family: never limited.
template <typename... Args>
void Infoln(std::string_view code, const Args&... values) {
  internal::Guard([&](Logger& log) {
    const FmtArg list[] = {FmtArg(values)..., FmtArg()};
    log.WriteMessage(code, JoinValues(std::span<const FmtArg>(list, sizeof...(Args))));
  });
}
template <typename... Args>
void Infof(std::string_view code, std::string_view format, const Args&... values) {
  internal::Guard([&](Logger& log) { log.WriteMessage(code, Sprintf(format, values...)); });
}
template <typename... Args>
void Debugf(std::string_view code, std::string_view format, const Args&... values) {
  internal::Guard([&](Logger& log) { log.WriteMessage(code, Sprintf(format, values...)); });
}
template <typename... Args>
void Errorf(std::string_view code, std::string_view format, const Args&... values) {
  internal::Guard([&](Logger& log) { log.WriteRedMessage(code, Sprintf(format, values...)); });
}

}  // namespace tarvek::agent::logutil
