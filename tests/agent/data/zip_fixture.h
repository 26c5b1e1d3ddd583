// Helpers of the zip batcher tests: a batcher of either kind whose turns the test drives on a
// manual clock (or whose task runs on a clock of the test's), with its configuration record and
// its log lines kept as "code|text".
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/data/zip_pack_thread.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/pack/param_pack.h"
#include "common/lang/pack/zip_pack.h"
#include "common/util/compressutil/compressutil.h"
#include "tests/agent/data/data_fixture.h"

namespace tarvek::agent::data::testing {

inline constexpr int64_t kZipStart = 1'700'000'000'000;

class ZipHarness {
 public:
  // The record holds the defaults of the profile_zip_ keys, then `change`. Seams left empty in
  // `o` are filled: the harness's manual clock, gzip, the kept log.
  explicit ZipHarness(const std::function<void(config::Config&)>& change = nullptr,
                      ZipBatcher::Options o = {},
                      const ZipBatcherKind& kind = ZipPackThread::kKind) {
    config_ = ConfigWith([&](config::Config& c) {
      c.TraceZipQueueSize = 1000;
      c.TraceZipMaxWaitTime = 1000;
      c.TraceZipMaxWait2Time = 5000;
      c.TraceZipMaxBufferSize = 1048576;
      c.TraceZipMinSize = 100;
      c.DebugTraceZipEnabled = false;
      c.DebugTraceZipInterval = 5000;
      c.Shutdown = false;
      if (change) change(c);
    });
    o.config = [this] {
      MutexLock lock(mu_);
      return config_;
    };
    if (!o.clock) o.clock = &clock_;
    if (!o.zip) o.zip = [](const Bytes& in) { return compressutil::DoZip(&in); };
    o.print = [this](std::string_view code, std::string_view text) {
      MutexLock lock(mu_);
      logs_.push_back(std::string(code) + "|" + std::string(text));
    };
    o.info = o.print;
    zip_ = std::make_unique<ZipBatcher>(kind, std::move(o));
  }
  ZipBatcher& zip() { return *zip_; }
  dateutil::ManualClock& clock() { return clock_; }
  void Change(const std::function<void(config::Config&)>& change) {
    MutexLock lock(mu_);
    auto c = std::make_shared<config::Config>(*config_);
    change(*c);
    config_ = c;
  }
  std::vector<std::string> Logs() {
    MutexLock lock(mu_);
    return logs_;
  }
  void Turns(int n) {
    for (int i = 0; i < n; ++i) zip_->Turn();
  }

 private:
  dateutil::ManualClock clock_{kZipStart};
  Mutex mu_;
  std::shared_ptr<const config::Config> config_ GUARDED_BY(mu_);
  std::vector<std::string> logs_ GUARDED_BY(mu_);
  std::unique_ptr<ZipBatcher> zip_;
};

inline std::shared_ptr<pack::ZipPack> AsZip(const Queued& q) {
  return std::dynamic_pointer_cast<pack::ZipPack>(q.pack);
}

// Options for a batcher without a running task: the test drives Turn().
inline ZipBatcher::Options ManualTurns() {
  ZipBatcher::Options o;
  o.start_task = false;
  return o;
}

}  // namespace tarvek::agent::data::testing
