// LineLog: a logger for tests that keeps every line it is given.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/format.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/logger/logger.h"

namespace tarvek::testing {

// Lines as "<code>|<values>" (Println, Printf) or "<level>|<values>" (Debug, Info, Warn, Error and
// their f forms), the values in their %v forms run together. A Debug line whose first value is
// `fail_on` throws instead.
class LineLog final : public logger::Logger {
 public:
  std::string fail_on;

  std::vector<std::string> Lines() const {
    MutexLock l(mu_);
    return lines_;
  }
  // Every line, each followed by a line feed.
  std::string All() const {
    std::string out;
    for (const std::string& line : Lines()) out += line + "\n";
    return out;
  }
  std::vector<std::string> LinesWith(std::string_view prefix) const {
    std::vector<std::string> out;
    for (std::string& line : Lines()) {
      if (std::string_view(line).starts_with(prefix)) out.push_back(std::move(line));
    }
    return out;
  }

  void SetLevel(int64_t) override {}
  void DoDebug(Values v) override {
    if (!fail_on.empty() && !v.empty() && Text(v.first(1)) == fail_on) {
      throw std::runtime_error("log sink gone");
    }
    Note("debug|" + Text(v));
  }
  void DoDebugf(std::string_view t) override { Note("debug|" + std::string(t)); }
  void DoError(Values v) override { Note("error|" + Text(v)); }
  void DoErrorf(std::string_view t) override { Note("error|" + std::string(t)); }
  void DoInfo(Values v) override { Note("info|" + Text(v)); }
  void DoInfof(std::string_view t) override { Note("info|" + std::string(t)); }
  void DoInfoln(Values v) override { Note("info|" + Text(v)); }
  void DoPrintf(std::string_view c, std::string_view t) override {
    Note(std::string(c) + "|" + std::string(t));
  }
  void DoPrintln(std::string_view c, Values v) override { Note(std::string(c) + "|" + Text(v)); }
  void DoWarn(Values v) override { Note("warn|" + Text(v)); }
  void DoWarnf(std::string_view t) override { Note("warn|" + std::string(t)); }

 private:
  static std::string Text(Values values) {
    std::string out;
    for (const FmtArg& v : values) out += SprintfArgs("%v", std::span<const FmtArg>(&v, 1));
    return out;
  }
  void Note(std::string line) {
    MutexLock l(mu_);
    lines_.push_back(std::move(line));
  }
  mutable Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

}  // namespace tarvek::testing
