// Test helpers of the host probe tests: fixture paths, a clock whose waits run a hook (to move a
// probe to its next fixture sample), temporary trees, and a recording log sink.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/base/mutex.h"
#include "common/util/dateutil/clock.h"
#include "tests/testing/source_tree.h"

namespace tarvek::agent::probe_test {

// A folder of the agent's tests: SourceDir("osinfo") is tests/agent/osinfo.
inline std::filesystem::path SourceDir(const std::string& package) {
  return tarvek::testing::SourceTree() / "tests" / "agent" / package;
}

// tests/agent/osinfo/testdata/<name>.
inline std::string OsinfoFixture(const std::string& name) {
  return (SourceDir("osinfo") / "testdata" / name).string();
}

// A manual clock whose Sleep moves the time forward and then runs `on_sleep`.
class StepClock final : public dateutil::Clock {
 public:
  explicit StepClock(int64_t start_ms = 1700000000000) : now_(start_ms) {}

  int64_t SystemNow() const override { return now_.load(); }
  void Sleep(int64_t ms) override {
    now_ += ms;
    ++sleeps_;
    if (on_sleep) on_sleep();
  }
  void WaitFor(MutexLock&, CondVar&, int64_t ms) override { now_ += ms; }
  void Advance(int64_t ms) { now_ += ms; }
  int Sleeps() const { return sleeps_.load(); }

  std::function<void()> on_sleep;

 private:
  std::atomic<int64_t> now_;
  std::atomic<int> sleeps_{0};
};

// A directory removed with its contents at scope end.
class TempTree {
 public:
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "probes-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& path() const { return path_; }
  // Writes `text` to <root>/<relative>, creating folders.
  void Write(const std::string& relative, const std::string& text) const {
    const std::filesystem::path file = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }

 private:
  std::string path_;
};

// Records the (code, text) lines given to it.
class LogRecorder {
 public:
  void operator()(std::string_view code, std::string_view text) {
    MutexLock hold(mu_);
    lines_.emplace_back(std::string(code), std::string(text));
  }
  std::vector<std::pair<std::string, std::string>> Lines() const {
    MutexLock hold(mu_);
    return lines_;
  }

 private:
  mutable Mutex mu_;
  std::vector<std::pair<std::string, std::string>> lines_ GUARDED_BY(mu_);
};

}  // namespace tarvek::agent::probe_test
