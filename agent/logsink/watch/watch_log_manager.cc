/*
 * Keeps a table of watched logs in step with the configuration and checks each active one in
 * insertion order. The task's turns, the reload observer and the direct calls take mu_ themselves
 * and then hand over to the ...Locked functions, which expect it held. A reset fills the table
 * from one of two configuration forms, collects the ids it named and removes the other entries. A
 * cycle first moves date patterns to their current file names, then checks the logs, then drops
 * those past their expiration time. The recorded date patterns link the two: a reset writes them
 * and each cycle follows them.
 */
#include "agent/logsink/watch/watch_log_manager.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <utility>

#include "agent/logsink/watch/app_log.h"
#include "common/base/check.h"
#include "common/base/unicode.h"
#include "common/util/dateutil/date_name.h"

namespace tarvek::agent::logsink::watch {

namespace {

// `env` reading the parser settings of `parser`.
WatchEnv WithParser(WatchEnv env, const ParserSettingsSlot& parser) {
  env.parser = &parser;
  return env;
}

constexpr std::string_view kKeyPrefix = "watchlog.";
constexpr std::string_view kKeySuffix = ".enabled";

std::string BoolText(bool b) { return b ? "true" : "false"; }

// A null `fault` stands for something thrown that is not a std::exception, as the catch (...)
// branches pass it.
std::string FaultText(const std::exception* fault) {
  return fault != nullptr ? fault->what() : "unknown fault";
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The first place at or after `from` where `word` (ASCII, lower case) occurs in `text`, ignoring
// ASCII case; npos when nowhere.
size_t FindFold(std::string_view text, std::string_view word, size_t from = 0) {
  if (word.size() > text.size()) return std::string_view::npos;
  // The bound adds to `i` instead of subtracting from the text size, so the unsigned arithmetic
  // cannot wrap when `word` is the longer one.
  for (size_t i = from; i + word.size() <= text.size(); ++i) {
    bool same = true;
    for (size_t j = 0; j < word.size() && same; ++j) same = LowerAscii(text[i + j]) == word[j];
    if (same) return i;
  }
  return std::string_view::npos;
}

// The id of a key of the second way: the text between the first "watchlog." and the following
// ".enabled", trimmed; none when the key does not end with ".enabled" (any case) or has no id.
std::optional<std::string> KeyId(std::string_view key) {
  // The size test comes first because the subtraction would wrap on a shorter key. Searching from
  // size - 8 leaves one place where the suffix fits, which makes this an ends-with test.
  if (key.size() < kKeySuffix.size() ||
      FindFold(key, kKeySuffix, key.size() - kKeySuffix.size()) == std::string_view::npos) {
    return std::nullopt;
  }
  const size_t prefix = FindFold(key, kKeyPrefix);
  if (prefix == std::string_view::npos) return std::nullopt;
  const size_t start = prefix + kKeyPrefix.size();
  // For "WatchLog.app1.Enabled" the prefix is at 0, `start` is 9 and `end` is 13, giving "app1".
  // In "watchlog.enabled" the only ".enabled" begins at 8, before `start`, so nothing is found and
  // the key has no id.
  const size_t end = FindFold(key, kKeySuffix, start);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view id = TrimSpace(key.substr(start, end - start));
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::string ItemsText(std::string_view id, std::string_view file, bool enabled) {
  return "id=" + std::string(id) + ",file=" + std::string(file) + ",enabled=" + BoolText(enabled);
}

}  // namespace

template <typename V>
V* WatchLogManager::LinkedMap<V>::Find(const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? nullptr : &it->second;
}

template <typename V>
void WatchLogManager::LinkedMap<V>::Put(const std::string& key, V value) {
  // insert_or_assign reports whether the key is new. Only then is it appended, so `order` holds
  // each key once and a replaced value keeps its place in the cycle.
  auto [it, added] = values.insert_or_assign(key, std::move(value));
  (void)it;
  if (added) order.push_back(key);
}

template <typename V>
void WatchLogManager::LinkedMap<V>::Remove(const std::string& key) {
  // Erasing shifts the elements of `order`, so a loop that may remove entries has to walk a copy
  // of it.
  if (values.erase(key) == 0) return;
  order.erase(std::find(order.begin(), order.end(), key));
}

// parser_ is declared before env_, so the slot exists when its address is stored, and task_ is
// declared last, after the members its callbacks use. A fault that escapes a turn is printed and
// followed by a pause of 5 s.
WatchLogManager::WatchLogManager(WatchEnv env)
    : env_(WithParser(std::move(env), parser_)),
      task_(task::TaskOptions{
          .name = "watchlog",
          .clock = env_.clock,
          .turn = [this] { return Turn(); },
          .on_fault =
              [this](const std::exception& fault) {
                env_.print("KX-LOGS-218", std::string("run Recover ") + fault.what());
                return task::Next::Wait(kWatchOffWaitMs);
              },
          .on_exit = nullptr,
          .interrupt = nullptr,
          .first_wait_ms = 0,
      }) {
  CHECK(env_.config && env_.keys && env_.clock && env_.print && env_.info);
}

WatchLogManager::~WatchLogManager() { Stop(); }

bool WatchLogManager::Start() { return task_.Start(); }

void WatchLogManager::Stop() {
  // The stop request has to precede the join: without it the task would go on with its turns and
  // the join would keep waiting.
  task_.Stop();
  task_.Join();
}

task::Next WatchLogManager::RunTurn() { return task_.RunTurn(); }

// The task: the start-up reset (every file from its end) with the switch and the parser
// settings; then, until shutdown, a pause of watchlog_check_interval and a watch cycle while
// the switch is on, or a pause of 5 s while it is off. A turn runs the cycle that the previous
// turn's pause was for, then decides the next pause.
task::Next WatchLogManager::Turn() {
  if (!started_) {
    // Set before the work, so the start-up reset is attempted once even if a fault escapes this
    // turn.
    started_ = true;
    MutexLock lock(mu_);
    const auto conf = env_.config();
    ResetLocked(*conf, true);
    watch_enabled_ = conf->WatchLogEnabled;
    parser_.Apply(*conf);
  } else if (process_next_) {
    // Cleared before the cycle: after a fault that escapes it, the next turn only decides a pause
    // and does not repeat the cycle at once.
    process_next_ = false;
    MutexLock lock(mu_);
    ProcessLocked();
  }
  // Read afresh after the cycle. A shutdown set during the pause is therefore noticed only after
  // the cycle that pause was for.
  const auto conf = env_.config();
  if (conf->Shutdown) {
    env_.info("KX211-14", "Shutdown WatchLogManager");
    return task::Next::End();
  }
  MutexLock lock(mu_);
  if (!watch_enabled_) return task::Next::Wait(kWatchOffWaitMs);
  process_next_ = true;
  // An interval of 0 gives a pause of 100 ms; 3000 stays 3000.
  return task::Next::Wait(std::max(conf->WatchLogCheckInterval, kMinCycleWaitMs));
}

void WatchLogManager::Run() {
  MutexLock lock(mu_);
  const auto conf = env_.config();
  // The comparison needs the old switch value, so the reset comes before the assignment. Going
  // from off to on passes true, and lines written while the switch was off are skipped.
  ResetLocked(*conf, conf->WatchLogEnabled != watch_enabled_);
  watch_enabled_ = conf->WatchLogEnabled;
  parser_.Apply(*conf);
}

void WatchLogManager::ResetDogList(bool flag) {
  MutexLock lock(mu_);
  ResetLocked(*env_.config(), flag);
}

void WatchLogManager::process() {
  MutexLock lock(mu_);
  ProcessLocked();
}

void WatchLogManager::ProcessDateFormatFiles() {
  MutexLock lock(mu_);
  DateFilesLocked(*env_.config());
}

std::shared_ptr<WatchLog> WatchLogManager::Add(const std::string& id, const std::string& file_name,
                                               const std::string& category, int64_t check_interval,
                                               const std::vector<std::string>& words) {
  MutexLock lock(mu_);
  return AddLocked(*env_.config(), id, file_name, category, check_interval, words);
}

void WatchLogManager::DebugPrint(const config::Config& conf, std::string_view code,
                                 std::string_view text) const {
  if (conf.DebugLogSinkEnabled) env_.print(code, text);
}

void WatchLogManager::DebugInfo(const config::Config& conf, std::string_view code,
                                std::string_view text) const {
  if (conf.DebugLogSinkEnabled) env_.info(code, text);
}

void WatchLogManager::ResetLocked(const config::Config& conf, bool flag) {
  // A fault leaves the try block before the removal step, so entries the reset had not reached
  // stay in the table.
  try {
    std::vector<std::string> ids;
    if (!conf.LogSinkFiles.empty()) {
      ResetFromFiles(conf, flag, ids);
    } else {
      ResetFromKeys(conf, flag, ids);
    }
    const std::set<std::string> keep(ids.begin(), ids.end());
    // A copy, since Remove changes table_.order during the loop.
    const std::vector<std::string> present = table_.order;
    for (const std::string& id : present) {
      if (keep.count(id) != 0) continue;
      table_.Remove(id);
      DebugPrint(conf, "KX-LOGS-216", "clear. remove " + id);
    }
  } catch (const std::exception& fault) {
    env_.print("KX-LOGS-208", "resetDogList Recover" + FaultText(&fault) + ",stack=");
  } catch (...) {
    env_.print("KX-LOGS-208", "resetDogList Recover" + FaultText(nullptr) + ",stack=");
  }
}

// The first way: one watched log per item of logsink.files; the date patterns among them are
// recorded and watched under today's expansion.
void WatchLogManager::ResetFromFiles(const config::Config& conf, bool flag,
                                     std::vector<std::string>& ids) {
  std::vector<std::string> items;
  for (const std::string& item : conf.LogSinkFiles) items.emplace_back(TrimSpace(item));
  std::sort(items.begin(), items.end());
  // One instant for the whole list, so all patterns expand for the same date.
  const int64_t now = env_.clock->SystemNow();
  for (const std::string& item : items) {
    DebugPrint(conf, "KX-LOGS-209", "resetDogList logsink " + ItemsText(item, item, true));
    if (item.empty()) continue;
    std::string name = item;
    std::string category;
    const std::optional<std::string> expanded = dateutil::ExpandDateName(item, now);
    if (expanded && *expanded != item) {
      // Both expansions start equal. DateFilesLocked acts once the expansion differs from
      // cur_file_name.
      date_format_files_.Put(item, DateFormatFile{item, *expanded, *expanded});
      DebugInfo(conf, "KX-LOGS-210", "resetDogList add dateformatFile " + item + ", " + *expanded);
      name = *expanded;
      // The category comes from the pattern, so it stays the same when the dated file name
      // changes.
      category = LastPathElement(item);
    }
    const std::shared_ptr<WatchLog> log =
        AddLocked(conf, name, name, category, conf.LogSinkInterval, {});
    // Must precede Activate, which leaves the position of an already active log alone: with `flag`
    // that log goes to the end, without it the log resumes where it was. An inactive log gets its
    // position from Activate.
    if (flag) log->FilePos = -1;
    DebugPrint(conf, "KX-LOGS-211", "Activate " + ItemsText(item, item, true));
    log->Activate();
    // The table is keyed by the expanded name, so that name, not the pattern, protects the entry
    // from removal.
    ids.push_back(name);
  }
  const std::set<std::string> patterns(items.begin(), items.end());
  const std::vector<std::string> recorded = date_format_files_.order;
  for (const std::string& pattern : recorded) {
    if (patterns.count(pattern) == 0) date_format_files_.Remove(pattern);
  }
}

// The second way: one watched log per id of the keys watchlog.<id>.enabled, each new.
void WatchLogManager::ResetFromKeys(const config::Config& conf, bool flag,
                                    std::vector<std::string>& ids) {
  const config::KeyReader keys = env_.keys();
  // The set merges keys that yield the same id and makes the order of new entries alphabetical.
  std::set<std::string> found;
  for (const auto& [key, value] : keys.FilterPrefix(kKeyPrefix)) {
    if (auto id = KeyId(key)) found.insert(std::move(*id));
  }
  for (const std::string& id : found) {
    ids.push_back(id);
    const std::string base = std::string(kKeyPrefix) + id;
    const bool enabled = keys.GetBoolean(base + ".enabled", false);
    const std::string file = keys.GetValue(base + ".file");
    const std::vector<std::string> words = keys.GetStringArray(base + ".words", ",");
    const int32_t interval = keys.GetInt(base + ".check_interval", 1000);
    DebugPrint(conf, "KX-LOGS-213", "resetDogList " + ItemsText(id, file, enabled));
    if (file.empty()) continue;
    // The position of a log already in the table is not carried over; Activate places the new one
    // at the size Config found, or leaves it to the next check to go to the end.
    std::shared_ptr<WatchLog> log = NewWatchLog(id, &env_);
    log->Config(id, file);
    log->Words = words;
    log->CheckInterval = std::max<int64_t>(interval, kMinCheckIntervalMs);
    if (flag) log->FilePos = -1;
    if (enabled) {
      DebugPrint(conf, "KX-LOGS-214", "Activate " + ItemsText(id, file, enabled));
      log->Activate();
    } else {
      DebugPrint(conf, "KX-LOGS-215", "Stop " + ItemsText(id, file, enabled));
      log->Stop();
    }
    // A disabled log is stored too; the cycle passes over it because it is not active.
    table_.Put(id, std::move(log));
  }
  // Files named by keys are not expanded. Patterns left from logsink.files would otherwise make
  // the next cycle add their files again.
  date_format_files_ = {};
}

std::shared_ptr<WatchLog> WatchLogManager::AddLocked(
    const config::Config& conf, const std::string& id, const std::string& file_name,
    const std::string& category, int64_t check_interval, const std::vector<std::string>& words) {
  std::shared_ptr<WatchLog> log;
  bool keep_facts = false;
  if (std::shared_ptr<WatchLog>* present = table_.Find(id)) {
    log = *present;
    DebugInfo(conf, "KX-LOGS-206", "exists " + id);
    // Evaluated before Config overwrites FileName; afterwards the names would always match.
    keep_facts = log->IsActive() && log->FileName == file_name;
  } else {
    log = NewWatchLog(id, &env_);
    table_.Put(id, log);
    DebugInfo(conf, "KX-LOGS-207", "add " + id);
  }
  // An active log keeps the facts its last check recorded: the next check compares the file
  // found under the name with them, so that a file replaced by a rename since then is read from
  // its start even when a reload comes first.
  const std::optional<FileFacts> facts = log->FileInfo;
  // Config also sets FileInfo and Category, so the kept facts and the caller's category must be
  // assigned after it.
  log->Config(id, file_name);
  if (keep_facts) log->FileInfo = facts;
  log->Words = words;
  log->CheckInterval = std::max(check_interval, kMinCheckIntervalMs);
  if (!category.empty()) log->Category = category;
  return log;
}

void WatchLogManager::DateFilesLocked(const config::Config& conf) {
  const int64_t now = env_.clock->SystemNow();
  for (const std::string& pattern : date_format_files_.order) {
    // The reference stays valid through AddLocked, which changes table_ and not the recorded
    // patterns.
    DateFormatFile& record = *date_format_files_.Find(pattern);
    const std::optional<std::string> expanded = dateutil::ExpandDateName(pattern, now);
    if (!expanded || *expanded == record.cur_file_name) continue;
    record.prev_file_name = record.cur_file_name;
    record.cur_file_name = *expanded;
    AddLocked(conf, *expanded, *expanded, LastPathElement(pattern), conf.LogSinkInterval, {})
        ->ActivateFirst();
    DebugInfo(conf, "KX-LOGS-204",
              "add new dateformatfile to WatchLog " + pattern + ", id=" + *expanded);
    // The old log may already be gone from the table, for instance after a reset. If present, it
    // gets a deadline: with now at 1000000 and a stop interval of 300000, it is dropped by the
    // first cycle starting after 1300000.
    if (std::shared_ptr<WatchLog>* previous = table_.Find(record.prev_file_name)) {
      (*previous)->ExpirationTime = now + conf.LogSinkStopInterval;
      DebugInfo(conf, "KX-LOGS-205",
                "set expiration time " + pattern + ",id=" + record.prev_file_name +
                    ", interval=" + std::to_string(conf.LogSinkStopInterval));
    }
  }
}

void WatchLogManager::ProcessLocked() {
  const auto conf = env_.config();
  // Done before the ids are copied, so a newly dated file is checked in this same cycle.
  DateFilesLocked(*conf);
  const int64_t now = env_.clock->SystemNow();
  DebugInfo(*conf, "KX-LOGS-201", " process ids size " + std::to_string(table_.order.size()));
  const std::vector<std::string> ids = table_.order;
  for (const std::string& id : ids) {
    // The lock is held and the loop removes only the current id, so the look-up succeeds. The
    // shared_ptr copy keeps the log alive for the debug line after Remove.
    const std::shared_ptr<WatchLog> log = *table_.Find(id);
    DebugInfo(*conf, "KX-LOGS-202", "process execute dog " + id);
    // The try block encloses a single log, so a fault in one does not keep the rest from being
    // checked.
    try {
      if (log->IsActive()) log->Process();
    } catch (const std::exception& fault) {
      env_.print("KX-LOGS-217", "process Recover " + FaultText(&fault) + ", id=" + id);
      log->Stop();
    } catch (...) {
      env_.print("KX-LOGS-217", "process Recover " + FaultText(nullptr) + ", id=" + id);
      log->Stop();
    }
    // Tested after the check, so an active log is read one last time before it is dropped.
    // Inactive logs expire as well.
    if (log->ExpirationTime != 0 && now > log->ExpirationTime) {
      log->Stop();
      table_.Remove(id);
      DebugInfo(*conf, "KX-LOGS-203",
                "expire dog id=" + id + ", " + std::to_string(log->ExpirationTime));
    }
  }
}

bool WatchLogManager::WatchEnabled() const {
  MutexLock lock(mu_);
  return watch_enabled_;
}

std::vector<std::string> WatchLogManager::Ids() const {
  MutexLock lock(mu_);
  return table_.order;
}

std::shared_ptr<WatchLog> WatchLogManager::Get(const std::string& id) const {
  MutexLock lock(mu_);
  // Searches the map directly because LinkedMap::Find is not const.
  auto it = table_.values.find(id);
  return it == table_.values.end() ? nullptr : it->second;
}

std::shared_ptr<const ParserSettings> WatchLogManager::parser_settings() const {
  return parser_.Current();
}

std::vector<DateFormatFile> WatchLogManager::DateFormatFiles() const {
  MutexLock lock(mu_);
  std::vector<DateFormatFile> out;
  // Walks `order` because the map itself would give the patterns alphabetically. The records are
  // copied, so the caller can use them without the lock.
  for (const std::string& pattern : date_format_files_.order) {
    out.push_back(date_format_files_.values.at(pattern));
  }
  return out;
}

}  // namespace tarvek::agent::logsink::watch
