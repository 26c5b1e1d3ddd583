// Scaffolding of the watcher tests: a WatchEnv on a manual clock whose packs and log lines are
// kept, with the configuration record, the single keys and the pack identity the test chooses; a
// temporary directory for the watched files; the time zone fixed to UTC while the fixture lives.
// Everything the env hands out is guarded, so a watcher task may run against it.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/config/key_reader.h"
#include "agent/config/properties.h"
#include "agent/logsink/watch/app_log.h"
#include "agent/logsink/watch/watch_env.h"
#include "common/base/env.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/pack/log_sink_pack.h"
#include "common/util/dateutil/clock.h"
#include "tests/testing/config_record.h"

namespace tarvek::agent::logsink::watch::testing {

// The tags of a pack as (name, value) pairs in the pack's order.
inline std::vector<std::pair<std::string, std::string>> TagsOf(const pack::LogSinkPack& p) {
  std::vector<std::pair<std::string, std::string>> out;
  auto keys = p.Tags->Keys();
  while (keys->HasMoreElements()) {
    const std::string k = keys->NextString();
    out.emplace_back(k, p.Tags->GetString(k));
  }
  return out;
}

inline constexpr int64_t kClockStart = 1'700'000'000'000;  // 2023-11-14 22:13:20 UTC

// One pack the watcher sent: through the zip batcher's queue ("zip") or SendFlush ("flush").
struct SentPack {
  std::string route;
  bool flush = false;                       // SendFlush's flag
  std::shared_ptr<pack::LogSinkPack> pack;  // shared: the test reads it after it was sent
};

struct LogLine {
  std::string family;  // "print" or "info"
  std::string code;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

class WatchFixture {
 public:
  WatchFixture() {
    saved_tz_ = LookupEnv("TZ");
    SetEnv("TZ", "UTC");
    ::tzset();
    std::string pattern = (std::filesystem::temp_directory_path() / "watch-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    config_ = tarvek::agent::testing::ConfigWith();
    identity_ = std::make_shared<const secure::MasterState>();
    keys_ = std::make_shared<const config::Properties>(config::Properties::Parse(""));

    env_.config = [this] {
      MutexLock l(mu_);
      return config_;
    };
    env_.keys = [this] {
      MutexLock l(mu_);
      return config::KeyReader(keys_, false, config_->AppType, key_log_);
    };
    env_.clock = &clock;
    env_.parser = &parser_;
    env_.identity = [this] {
      MutexLock l(mu_);
      return identity_;
    };
    env_.zip_add = [this](pack::PackPtr p) { Keep("zip", false, std::move(p)); };
    env_.send_flush = [this](pack::PackPtr p, bool flush) { Keep("flush", flush, std::move(p)); };
    env_.print = [this](std::string_view code, std::string_view text) {
      Note("print", code, text);
    };
    env_.info = [this](std::string_view code, std::string_view text) { Note("info", code, text); };
  }
  ~WatchFixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (saved_tz_) {
      SetEnv("TZ", *saved_tz_);
    } else {
      UnsetEnv("TZ");
    }
    ::tzset();
  }
  WatchFixture(const WatchFixture&) = delete;
  WatchFixture& operator=(const WatchFixture&) = delete;

  dateutil::ManualClock clock{kClockStart};
  const WatchEnv& env() const { return env_; }
  // The app-log parser settings of the env's watched logs.
  ParserSettingsSlot& parser() { return parser_; }

  // The key defaults of application type 3, changed by `change`.
  void SetConfig(const std::function<void(config::Config&)>& change) {
    auto next = tarvek::agent::testing::ConfigWith(change);
    MutexLock l(mu_);
    config_ = std::move(next);
  }
  // The single keys, as a configuration file's text ("watchlog.a.file=/x\n...").
  void SetKeys(std::string_view properties) {
    auto next = std::make_shared<const config::Properties>(config::Properties::Parse(properties));
    MutexLock l(mu_);
    keys_ = std::move(next);
  }
  void SetIdentity(secure::MasterState state) {
    auto next = std::make_shared<const secure::MasterState>(std::move(state));
    MutexLock l(mu_);
    identity_ = std::move(next);
  }

  std::vector<SentPack> Packs() const {
    MutexLock l(mu_);
    return packs_;
  }
  // The Content of every pack sent, in order.
  std::vector<std::string> Contents() const {
    std::vector<std::string> out;
    for (const SentPack& p : Packs()) out.push_back(p.pack->Content);
    return out;
  }
  // The Contents sent since the last call.
  std::vector<std::string> TakeContents() {
    std::vector<std::string> out;
    MutexLock l(mu_);
    for (const SentPack& p : packs_) out.push_back(p.pack->Content);
    packs_.clear();
    return out;
  }
  std::vector<LogLine> Lines() const {
    MutexLock l(mu_);
    return lines_;
  }
  std::vector<LogLine> LinesWith(std::string_view code) const {
    std::vector<LogLine> out;
    for (LogLine& line : Lines()) {
      if (line.code == code) out.push_back(std::move(line));
    }
    return out;
  }

  const std::string& dir() const { return dir_; }
  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // Replaces the file's content (creating it).
  void Write(std::string_view name, std::string_view text) const {
    std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << text;
  }
  void Append(std::string_view name, std::string_view text) const {
    std::ofstream(Path(name), std::ios::binary | std::ios::app) << text;
  }

 private:
  void Keep(std::string route, bool flush, pack::PackPtr p) {
    std::shared_ptr<pack::LogSinkPack> log = pack::PackAs<pack::LogSinkPack>(p);
    MutexLock l(mu_);
    packs_.push_back(SentPack{std::move(route), flush, std::move(log)});
  }
  void Note(std::string family, std::string_view code, std::string_view text) {
    MutexLock l(mu_);
    lines_.push_back(LogLine{std::move(family), std::string(code), std::string(text)});
  }

  std::optional<std::string> saved_tz_;
  std::string dir_;
  tarvek::agent::testing::SilentConfigLog key_log_;
  ParserSettingsSlot parser_;
  WatchEnv env_;
  mutable Mutex mu_;
  std::shared_ptr<const config::Config> config_ GUARDED_BY(mu_);
  std::shared_ptr<const config::Properties> keys_ GUARDED_BY(mu_);
  std::shared_ptr<const secure::MasterState> identity_ GUARDED_BY(mu_);
  std::vector<SentPack> packs_ GUARDED_BY(mu_);
  std::vector<LogLine> lines_ GUARDED_BY(mu_);
};

}  // namespace tarvek::agent::logsink::watch::testing
