#include "agent/util/logutil/logutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "common/base/check.h"
#include "common/base/env.h"
#include "common/base/free_memory.h"
#include "common/base/no_destructor.h"
#include "common/base/strconv.h"
#include "common/base/unique_fd.h"
#include "common/util/ansi/ansi_print.h"
#include "common/util/dateutil/date_util.h"
#include "common/util/fileutil/fileutil.h"

namespace tarvek::agent::logutil {

std::string LogId(int32_t app_type) {
  return app_type >= 20 && app_type <= 22 ? "velkarune" : "tarvek";
}

namespace {

constexpr std::string_view kOname = "boot";
constexpr mode_t kLogDirMode = 0750;
constexpr mode_t kLogFileMode = 0640;

std::string ErrnoText(int err) {
  std::string text = std::generic_category().message(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// The form of the log's own notices: the values separated by one blank each.
std::string Notice(std::initializer_list<std::string_view> values) {
  std::string out;
  bool first = true;
  for (std::string_view v : values) {
    if (!first) out += ' ';
    out += v;
    first = false;
  }
  return out;
}

int32_t EnvAppType() {
  const auto text = LookupEnv("TARVEK_APP_TYPE");
  if (!text) return 3;
  const Parsed<int64_t> parsed = ParseInt(*text, 10, 32);
  return parsed.ok() ? static_cast<int32_t>(parsed.value) : 3;
}

std::string NonEmptyEnv(const std::string& name) { return LookupEnv(name).value_or(""); }

// "yyyy/mm/dd hh:mm:ss " of the local time at epoch ms t.
std::string LocalPrefix(int64_t t) {
  int64_t secs = t / 1000;
  if (t % 1000 < 0) --secs;
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The date text of an agent's own dated log file, or "" for any other name: exactly one of the
// prefixes, eight digits and ".log".
std::string_view DatedLogDate(std::string_view name, std::span<const std::string> prefixes) {
  constexpr std::string_view kExt = ".log";
  for (const std::string& prefix : prefixes) {
    if (name.size() != prefix.size() + 8 + kExt.size()) continue;
    if (!name.starts_with(prefix) || !name.ends_with(kExt)) continue;
    const std::string_view date = name.substr(prefix.size(), 8);
    bool digits = true;
    for (char c : date) digits = digits && c >= '0' && c <= '9';
    if (digits) return date;
  }
  return {};
}

// The process-wide console switch (SetConsoleErrors).
std::atomic<bool> g_console_errors{false};

// Whether the variable "log_stdout_enabled" holds a boolean text, and which.
std::optional<bool> EnvStdout() {
  if (const auto env = LookupEnv("log_stdout_enabled")) {
    if (const Parsed<bool> b = ParseBool(*env); b.ok()) return b.value;
  }
  return std::nullopt;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether `word` (lower case) occurs in `text` at the start of a word, in any case.
bool HasWordStart(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (i > 0 && IsAsciiLetter(text[i - 1])) continue;
    size_t k = 0;
    while (k < word.size() && AsciiLower(text[i + k]) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

// The file that a failing CHECK is written to (-1: none): the file of the log whose options ask
// for it.
std::atomic<int> g_check_fd{-1};

// Writes the message of a failing CHECK to the log's file as one dated line, in one call and
// without the log's locks (the failing thread may hold them); best effort.
void WriteCheckFailure(std::string_view message) {
  const int fd = g_check_fd.load();
  if (fd < 0) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm tm{};
  localtime_r(&now.tv_sec, &tm);
  char prefix[64];
  const int n =
      std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  char line_end[] = "\n";
  iovec parts[] = {{prefix, n > 0 ? static_cast<size_t>(n) : 0},
                   {const_cast<char*>(message.data()), message.size()},
                   {line_end, 1}};
  [[maybe_unused]] const ssize_t written = ::writev(fd, parts, 3);
}

const Logger::Options& Checked(const Logger::Options& options) {
  CHECK(options.clock != nullptr && options.settings && options.stdout_sink && options.stderr_sink)
      << "agent log without its clock, settings or outputs";
  return options;
}

class DirCloser {
 public:
  explicit DirCloser(DIR* dir) : dir_(dir) {}
  ~DirCloser() { ::closedir(dir_); }
  DirCloser(const DirCloser&) = delete;
  DirCloser& operator=(const DirCloser&) = delete;

 private:
  DIR* dir_;
};

// The process-wide settings provider.
struct ProviderSlot {
  Mutex mu;
  std::function<LogSettings()> provider GUARDED_BY(mu);
};

ProviderSlot& Provider() {
  static NoDestructor<ProviderSlot> slot;
  return *slot;
}

LogSettings ProcessSettings() {
  std::function<LogSettings()> provider;
  {
    ProviderSlot& slot = Provider();
    MutexLock guard(slot.mu);
    provider = slot.provider;
  }
  return provider ? provider() : DefaultLogSettings();
}

}  // namespace

bool IsWarningOrError(std::string_view code, std::string_view text) {
  if (code == "ERROR" || code == "WARN") return true;
  static constexpr std::string_view kWords[] = {
      "error",   "fail",      "recover",  "refuse",       "invalid",
      "not set", "not found", "not a ",   "out of range", "above the ceiling",
      "cannot",  "denied",    "overflow", "ignored",      "in use",
      "warn",    "panic"};
  for (std::string_view word : kWords) {
    if (HasWordStart(text, word)) return true;
  }
  return false;
}

void SetConsoleErrors(bool on) { g_console_errors.store(on); }

std::string GetLogHome() {
  if (std::string home = NonEmptyEnv("tarvek.home"); !home.empty()) return home;
  const int32_t app_type = EnvAppType();
  if (app_type == 7 || app_type == 22) {
    if (std::string home = NonEmptyEnv("TARVEK_DOTNET_HOME"); !home.empty()) return home;
  }
  if (app_type == 4 || app_type == 21) {
    if (std::string home = NonEmptyEnv("TARVEK_PHP_HOME"); !home.empty()) return home;
  }
  if (std::string home = NonEmptyEnv("TARVEK_HOME"); !home.empty()) return home;
  return ".";
}

LogSettings DefaultLogSettings() {
  LogSettings s;
  s.app_type = EnvAppType();
  s.log_home = GetLogHome();
  return s;
}

void SetLogSettingsProvider(std::function<LogSettings()> provider) {
  ProviderSlot& slot = Provider();
  MutexLock guard(slot.mu);
  slot.provider = std::move(provider);
}

void ApplyLogSettings(const LogSettings& settings) {
  internal::Guard([&](Logger& log) { log.ApplySettings(settings); });
}

Logger::Logger(Options options)
    : clock_(*Checked(options).clock),
      provider_(std::move(options.settings)),
      stdout_sink_(std::move(options.stdout_sink)),
      stderr_sink_(std::move(options.stderr_sink)),
      settings_(DefaultLogSettings()),
      last_seen_(settings_),
      console_errors_(options.console_errors),
      follow_console_switch_(options.follow_console_switch),
      check_sink_(options.check_failure_sink),
      task_(MaintenanceTask()) {
  {
    MutexLock guard(write_mu_);
    stdout_wanted_ = EnvStdout().value_or(settings_.log_stdout_enabled);
  }
  interval_s_.store(settings_.log_interval);
  last_log_.SetMax(kMaxCodes);
  const int64_t now = clock_.SystemNow();
  last_clean_ = now;
  last_date_unit_ = dateutil::GetDateUnit(now);
  last_file_rotation_ = settings_.log_rotation_enabled;
  if (check_sink_) SetCheckFailureSink(&WriteCheckFailure);
}

Logger::~Logger() {
  Stop();
  MutexLock guard(write_mu_);
  const int fd = fd_;
  SetFileLocked(-1, "");
  if (fd >= 0) ::close(fd);
}

void Logger::SetFileLocked(int fd, std::string path) {
  fd_ = fd;
  file_path_ = std::move(path);
  if (check_sink_) g_check_fd.store(fd);
}

bool Logger::CheckOk(std::string_view code) {
  const int64_t interval = interval_s_.load();
  if (interval <= 0) return true;
  // The system clock: a collector's time sync far behind must not silence every code.
  const int64_t now = clock_.SystemNow();
  MutexLock guard(last_log_mu_);
  const int64_t last = last_log_.Get(code);
  // last + interval x 1000, saturated: a huge interval means "never again", not a wrap.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t window = interval > kMax / 1000 ? kMax : interval * 1000;
  const int64_t until = last > kMax - window ? kMax : last + window;
  if (now < until) return false;
  last_log_.Put(code, now);
  return true;
}

void Logger::WriteMessage(std::string_view code, std::string_view text) {
  std::string message;
  message.reserve(code.size() + text.size() + 3);
  message += '[';
  message += code;
  message += "] ";
  message += text;
  if (!message.empty() && message.back() == '\n') message.pop_back();
  WriteSafeLine(EscapeLineText(message), IsWarningOrError(code, text));
}

void Logger::WriteRedMessage(std::string_view code, std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Escaped before the colour codes go around it, which must stay as they are.
  WriteSafeLine(ansi::Red(EscapeLineText(Sprintf("[%s] %s", code, text))), true);
}

void Logger::Print(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  WriteSafeLine(EscapeLineText(message), IsWarningOrError("", message));
}

void Logger::WriteSafeLine(std::string_view text, bool severe) {
  std::string line = LocalPrefix(clock_.SystemNow());
  line += text;
  line += '\n';
  MutexLock guard(write_mu_);
  WriteLineLocked(line, severe);
}

bool Logger::ConsoleErrors() const {
  return console_errors_.load() || (follow_console_switch_ && g_console_errors.load());
}

bool Logger::WriteLineLocked(std::string_view line, bool severe) {
  bool written = false;
  if (fd_ >= 0) written = WriteAll(fd_, line);
  if (to_stdout_) {
    stdout_sink_(line);
    written = true;
  }
  // Neither output took the line (no file, or the file write failed, and no copy to standard
  // output): standard error keeps it visible. A foreground agent's warning or error goes there
  // too, unless every line is copied to standard output anyway.
  if (!written || (severe && !stdout_wanted_ && ConsoleErrors())) {
    stderr_sink_(line);
    return true;
  }
  return false;
}

LogSettings Logger::Settings() const {
  MutexLock guard(settings_mu_);
  return settings_;
}

void Logger::ApplySettings(const LogSettings& s) {
  MutexLock step(mu_);
  bool reroute = false;
  {
    MutexLock guard(settings_mu_);
    if (s.log_interval != last_seen_.log_interval) {
      settings_.log_interval = s.log_interval;
      interval_s_.store(s.log_interval);
    }
    if (s.log_keep_days != last_seen_.log_keep_days) settings_.log_keep_days = s.log_keep_days;
    if (s.log_rotation_enabled != last_seen_.log_rotation_enabled) {
      settings_.log_rotation_enabled = s.log_rotation_enabled;
    }
    if (s.app_type != last_seen_.app_type) settings_.app_type = s.app_type;
    if (s.log_home != last_seen_.log_home) settings_.log_home = s.log_home;
    if (s.log_stdout_enabled != last_seen_.log_stdout_enabled) {
      reroute = settings_.log_stdout_enabled != s.log_stdout_enabled;
      settings_.log_stdout_enabled = s.log_stdout_enabled;
    }
    last_seen_ = s;
  }
  if (reroute) {
    MutexLock guard(write_mu_);
    to_stdout_ = s.log_stdout_enabled;
    stdout_wanted_ = s.log_stdout_enabled;
  }
}

void Logger::RefreshSettings() { ApplySettings(provider_()); }

void Logger::Process() {
  try {
    RefreshSettings();
  } catch (const std::exception& fault) {
    Print(Notice({"KX10005", " Recover", fault.what()}));
  }
  MutexLock step(mu_);
  try {
    const LogSettings s = Settings();
    // The system clock, never the one a time sync corrected: a collector's clock must not
    // rename the file in use nor age files into the clean-up.
    const int64_t now = clock_.SystemNow();
    if (now > last_clean_ + kCleanUpMs) {
      last_clean_ = now;
      ClearOldLog(s, now);
    }
    const int64_t unit = dateutil::GetDateUnit(now);
    bool open;
    {
      MutexLock guard(write_mu_);
      open = fd_ >= 0;
    }
    if (s.log_rotation_enabled != last_file_rotation_ || unit != last_date_unit_ || !open) {
      last_file_rotation_ = s.log_rotation_enabled;
      last_date_unit_ = unit;
      OpenFile(s, now);
    }
  } catch (const std::exception& fault) {
    Print(Notice({"KX10005", " Recover", fault.what()}));
  }
}

void Logger::OpenFile(const LogSettings& s, int64_t now) {
  const std::filesystem::path dir = std::filesystem::path(s.log_home) / "logs";
  std::string name = LogId(s.app_type) + "-" + std::string(kOname);
  if (s.log_rotation_enabled) name += "-" + dateutil::YYYYMMDD(now);
  name += ".log";
  const std::string path = (dir / name).string();

  // Modes of our own, whatever the creation mask of the launcher: the directory 0750, the files
  // 0640. A failure to make the directory shows in the file's opening below.
  fileutil::MakeDirectories(dir.string(), kLogDirMode);
  // Only a regular file, never one reached through a symbolic link: the agent may run as root.
  const fileutil::OpenFileResult opened =
      fileutil::OpenRegularFile(path, O_WRONLY | O_APPEND | O_CREAT, kLogFileMode);
  int fd = -1;
  if (opened.fd.get() >= 0) {
    ::fchmod(opened.fd.get(), kLogFileMode);
    // The log's own descriptor from here on (closed when replaced and by the destructor).
    fd = ::fcntl(opened.fd.get(), F_DUPFD_CLOEXEC, 0);
  }
  const std::string open_error =
      fd >= 0 ? ""
              : (opened.error ? opened.error->message : "open " + path + ": " + ErrnoText(errno));

  bool on;
  {
    MutexLock guard(settings_mu_);
    if (const std::optional<bool> env = EnvStdout()) settings_.log_stdout_enabled = *env;
    on = settings_.log_stdout_enabled;
  }

  MutexLock guard(write_mu_);
  stdout_wanted_ = on;
  // The previous file is closed and replaced in one hold of the output lock, so no line is
  // written into a closed file and none is lost in between.
  const int previous = fd_;
  SetFileLocked(-1, "");
  if (previous >= 0) ::close(previous);
  const auto notice = [&](const std::string& text) REQUIRES(write_mu_) {
    WriteLineLocked(LocalPrefix(clock_.SystemNow()) + text + "\n");
  };
  if (fd < 0) {
    // Lines go on to standard output (to standard error once a file was open, unless standard
    // output is on); the reason is on standard error in any case, where an operator looks.
    const std::string line = LocalPrefix(clock_.SystemNow()) +
                             Notice({"KX10004", "openFile Recover ", open_error}) + "\n";
    if (!WriteLineLocked(line, true) && to_stdout_) stderr_sink_(line);
  }
  if (on) {
    notice(fd >= 0 ? Notice({"KX1000402", "Logger is set up by multiwriter have file and stdout"})
                   : Notice({"KX1000401", "Logger is set up by stdout"}));
    to_stdout_ = true;
  } else if (fd >= 0) {
    to_stdout_ = false;
  } else {
    return;
  }
  if (fd >= 0) SetFileLocked(fd, path);
  notice("");
  notice(Notice({"## OPEN LOG FILE ", kOname, "", dateutil::TimeStamp(clock_.Now()) + " ##"}));
  notice("");
}

void Logger::ClearOldLog(const LogSettings& s, int64_t now) {
  if (!s.log_rotation_enabled || s.log_keep_days <= 0) return;
  const std::string dir_path = (std::filesystem::path(s.log_home) / "logs").string();
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) return;
  DirCloser closer(dir);
  const int dir_fd = ::dirfd(dir);
  const std::string id = LogId(s.app_type);
  const std::string prefixes[] = {"tarvek-boot-", "tarvek-hook-",
                                  id + "-" + std::string(kOname) + "-", id + "-hook-"};
  const int64_t today = dateutil::GetDateUnit(now);

  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    const std::string_view date = DatedLogDate(name, prefixes);
    if (date.empty()) continue;
    try {
      // Only regular files directly in the directory; a symbolic link is never followed.
      struct stat st {};
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode)) continue;
      const int64_t file_unit = dateutil::GetDateUnit(dateutil::GetYmdTime(date));
      if (today - file_unit <= s.log_keep_days) continue;
      if (::unlinkat(dir_fd, entry->d_name, 0) != 0) {
        const int err = errno;
        Print(Notice({"KX10007", " File Remove Error",
                      "remove " + dir_path + "/" + std::string(name) + ": " + ErrnoText(err)}));
      }
    } catch (const std::exception& fault) {
      Print(Notice({"KX10006", " File Delete Error", fault.what()}));
    }
  }
}

task::TaskOptions Logger::MaintenanceTask() {
  task::TaskOptions o;
  o.name = "logutil";
  o.clock = &clock_;
  o.turn = [this] {
    Process();
    // The agent's one upkeep turn that always runs also hands the allocator's free memory back,
    // so that a burst's memory leaves an idle agent without a task of its own.
    HandBackFreeMemory();
    return task::Next::Wait(kTurnMs);
  };
  // Process reports its own faults; this catches what escapes it.
  o.on_fault = [this](const std::exception& fault) {
    Print(Notice({"KX10005", " Recover", fault.what()}));
    return task::Next::Wait(kTurnMs);
  };
  o.on_exit = [this] { WriteMessage("KX211-19", "Shutdown logutil"); };
  return o;
}

bool Logger::Start() { return task_.Start(); }

void Logger::Shutdown() { task_.Stop(); }

void Logger::Stop() {
  task_.Stop();
  task_.Join();
}

std::string Logger::LogDir() const {
  return (std::filesystem::path(Settings().log_home) / "logs").string();
}

std::string Logger::OpenFilePath() const {
  MutexLock guard(write_mu_);
  return file_path_;
}

void Logger::SetLevel(int64_t level) { level_.store(level); }

void Logger::DoDebug(Values values) { WriteMessage("DEBUG", JoinValues(values)); }
void Logger::DoDebugf(std::string_view text) { WriteMessage("DEBUG", text); }
void Logger::DoError(Values values) { LimitedMessage("ERROR", JoinValues(values)); }
void Logger::DoErrorf(std::string_view text) { LimitedMessage("ERROR", text); }
void Logger::DoInfo(Values values) { LimitedMessage("INFO", JoinValues(values)); }
void Logger::DoInfof(std::string_view text) { LimitedMessage("INFO", text); }
void Logger::DoInfoln(Values values) { LimitedMessage("INFO", JoinValues(values)); }
void Logger::DoPrintf(std::string_view code, std::string_view text) { LimitedMessage(code, text); }
void Logger::DoPrintln(std::string_view code, Values values) {
  LimitedMessage(code, JoinValues(values));
}
void Logger::DoWarn(Values values) { LimitedMessage("WARN", JoinValues(values)); }
void Logger::DoWarnf(std::string_view text) { LimitedMessage("WARN", text); }

void Logger::LimitedMessage(std::string_view code, std::string_view text) {
  if (CheckOk(code)) WriteMessage(code, text);
}

Logger::Options ProcessLoggerOptions() {
  Logger::Options options;
  options.clock = &dateutil::SystemClock();
  options.settings = ProcessSettings;
  options.stdout_sink = [](std::string_view s) { WriteAll(1, s); };
  options.stderr_sink = [](std::string_view s) { WriteAll(2, s); };
  options.check_failure_sink = true;
  options.follow_console_switch = true;
  return options;
}

Logger& GetLogger() {
  static NoDestructor<Logger> log(ProcessLoggerOptions());
  return *log;
}

std::string JoinValues(std::span<const FmtArg> values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0 && values[i - 1].kind() != FmtArg::Kind::kText &&
        values[i].kind() != FmtArg::Kind::kText) {
      out += ' ';
    }
    out += SprintfArgs("%v", values.subspan(i, 1));
  }
  return out;
}

namespace {

// The length of the UTF-8 character that starts with `lead`; 1 for any other byte.
size_t Utf8Length(unsigned char lead) {
  if (lead >= 0xf0 && lead <= 0xf7) return 4;
  if (lead >= 0xe0) return lead <= 0xef ? 3 : 1;
  if (lead >= 0xc0) return 2;
  return 1;
}

}  // namespace

std::string EscapeLineText(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxLineText));
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char piece[4] = {static_cast<char>(c)};
    size_t n = 1;
    if (c == '\n' || c == '\r' || c == '\t') {
      piece[0] = '\\';
      piece[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
      n = 2;
    } else if (c < 0x20 || c == 0x7f) {
      constexpr char kHex[] = "0123456789abcdef";
      piece[0] = '\\';
      piece[1] = 'x';
      piece[2] = kHex[c >> 4];
      piece[3] = kHex[c & 0xf];
      n = 4;
    }
    if (out.size() + n > kMaxLineText) break;
    out.append(piece, n);
  }
  if (i == text.size()) return out;
  // Cut: a UTF-8 character whose last bytes did not fit goes whole (escapes are plain ASCII).
  size_t start = out.size();
  while (start > 0 && out.size() - start < 3 &&
         (static_cast<unsigned char>(out[start - 1]) & 0xc0) == 0x80) {
    --start;
  }
  if (start > 0) {
    const unsigned char lead = static_cast<unsigned char>(out[start - 1]);
    if (lead >= 0xc0 && out.size() - (start - 1) < Utf8Length(lead)) out.resize(start - 1);
  }
  out += Sprintf("...[cut: %d bytes]", static_cast<int64_t>(text.size()));
  return out;
}

void PrintlnError(std::string_view code, std::string_view text, const std::exception& error) {
  PrintlnError(code, text, std::string_view(error.what()));
}

void PrintlnError(std::string_view code, std::string_view text, std::string_view error) {
  internal::Guard([&](Logger& log) {
    if (!log.CheckOk(code)) return;
    std::string message(text);
    message += error;
    log.WriteMessage(code, message);
  });
}

namespace internal {

void ReportFault(const std::exception& fault) noexcept {
  const std::string line = Notice({"KX10002", "println Recover", fault.what()});
  try {
    GetLogger().Print(line);
  } catch (...) {
    WriteAll(2, line);
    WriteAll(2, "\n");
  }
}

}  // namespace internal
}  // namespace tarvek::agent::logutil
