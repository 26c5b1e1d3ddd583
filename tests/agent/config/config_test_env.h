// Test helpers of the configuration tests: environment variables restored at scope end, a
// temporary directory, and a ConfigLog that records what it is given.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/config/config_log.h"
#include "common/base/env.h"
#include "common/base/mutex.h"

namespace tarvek::agent::config::config_test {

// Sets and unsets variables through the environment facade; restores every touched variable.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // Puts back what each touched variable held before its first change: the old value, or no
  // variable at all where the lookup had found none.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        SetEnv(name, *value);
      } else {
        UnsetEnv(name);
      }
    }
  }
  void Set(const std::string& name, const std::string& value) {
    Save(name);
    SetEnv(name, value);
  }
  void Unset(const std::string& name) {
    Save(name);
    UnsetEnv(name);
  }

 private:
  // Must run before the change, since it reads the current value. Only the first call for a name
  // stores anything: after Set("A", "1") and Set("A", "2") the map still holds what A was before
  // both.
  void Save(const std::string& name) {
    if (saved_.count(name) == 0) saved_.emplace(name, LookupEnv(name));
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "config-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer of a local
    // string; path_ keeps its own copy of the result.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // Given an error code, remove_all does not throw, so a failed cleanup cannot end the test
    // program from inside a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Returns the bytes unchanged. A file that cannot be opened reads as an empty string, the same as
// an empty file.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file, so a read that follows sees the whole text.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Records every call; safe from any thread.
class RecordingLog final : public ConfigLog {
 public:
  // Owns its strings, because the views passed to the log calls may dangle once the call returns.
  struct Line {
    std::string family;  // "print", "info" or "error"
    std::string code;
    std::string text;
  };

  void Println(std::string_view code, std::string_view text) override { Add("print", code, text); }
  void Infoln(std::string_view code, std::string_view text) override { Add("info", code, text); }
  void Errorf(std::string_view code, std::string_view text) override { Add("error", code, text); }
  void ApplySettings(const logutil::LogSettings& settings) override {
    MutexLock lock(mu_);
    settings_.push_back(settings);
    events_.push_back("settings");
  }
  void Shutdown() override {
    MutexLock lock(mu_);
    ++shutdowns_;
  }

  std::vector<Line> Lines() const {
    MutexLock lock(mu_);
    return lines_;
  }
  // The codes logged so far, in order.
  std::vector<std::string> Codes() const {
    MutexLock lock(mu_);
    std::vector<std::string> codes;
    for (const Line& line : lines_) codes.push_back(line.code);
    return codes;
  }
  // Lines and settings hand-offs in order: "settings" or the code.
  std::vector<std::string> Events() const {
    MutexLock lock(mu_);
    return events_;
  }
  std::vector<logutil::LogSettings> Settings() const {
    MutexLock lock(mu_);
    return settings_;
  }
  int shutdowns() const {
    MutexLock lock(mu_);
    return shutdowns_;
  }
  // Leaves shutdowns_ alone, so that count covers the whole life of the object.
  void Clear() {
    MutexLock lock(mu_);
    lines_.clear();
    events_.clear();
    settings_.clear();
  }

 private:
  // Both vectors grow under one lock, so lines_ and events_ agree on the order of lines even when
  // several threads log.
  void Add(std::string_view family, std::string_view code, std::string_view text) {
    MutexLock lock(mu_);
    lines_.push_back({std::string(family), std::string(code), std::string(text)});
    events_.emplace_back(code);
  }

  mutable Mutex mu_;
  std::vector<Line> lines_ GUARDED_BY(mu_);
  std::vector<std::string> events_ GUARDED_BY(mu_);
  std::vector<logutil::LogSettings> settings_ GUARDED_BY(mu_);
  int shutdowns_ GUARDED_BY(mu_) = 0;
};

}  // namespace tarvek::agent::config::config_test
