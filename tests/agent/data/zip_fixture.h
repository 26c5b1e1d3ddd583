// Helpers of the zip batcher tests: a batcher of any kind whose turns the test drives on a manual
// clock (or whose task runs on a clock of the test's), with its configuration record and its log
// lines kept as "code|text" (or, for the kinds whose lines go through both families, as
// "print code|text" and "info code|text").
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/data/zip_pack_thread.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/io/data_input_x.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/param_pack.h"
#include "common/lang/pack/zip_pack.h"
#include "common/util/compressutil/compressutil.h"
#include "tests/agent/data/data_fixture.h"

namespace tarvek::agent::data::testing {

inline constexpr int64_t kZipStart = 1'700'000'000'000;

// How the harness keeps a log line.
enum class ZipLogs {
  kCode,        // "code|text", whatever the family
  kWithFamily,  // "print code|text" or "info code|text"
};

class ZipHarness {
 public:
  // The batcher sends through `sender`. The record holds the defaults of the profile_zip_ keys,
  // then `change`. Seams left empty in `o` are filled: the harness's manual clock, gzip, the kept
  // log.
  explicit ZipHarness(Sender& sender, const std::function<void(config::Config&)>& change = nullptr,
                      ZipBatcher::Options o = {}, const ZipBatcherKind& kind = ZipPackThread::kKind,
                      ZipLogs logs = ZipLogs::kCode) {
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
    o.sender = &sender;
    if (!o.clock) o.clock = &clock_;
    if (!o.zip) o.zip = [](const Bytes& in) { return compressutil::DoZip(&in); };
    const bool family = logs == ZipLogs::kWithFamily;
    o.print = [this, family](std::string_view code, std::string_view text) {
      Keep(family ? "print " : "", code, text);
    };
    o.info = [this, family](std::string_view code, std::string_view text) {
      Keep(family ? "info " : "", code, text);
    };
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
  void Keep(std::string_view family, std::string_view code, std::string_view text) {
    MutexLock lock(mu_);
    logs_.push_back(std::string(family) + std::string(code) + "|" + std::string(text));
  }

  dateutil::ManualClock clock_{kZipStart};
  Mutex mu_;
  std::shared_ptr<const config::Config> config_ GUARDED_BY(mu_);
  std::vector<std::string> logs_ GUARDED_BY(mu_);
  std::unique_ptr<ZipBatcher> zip_;
};

inline std::shared_ptr<pack::ZipPack> AsZip(const Queued& q) {
  return std::dynamic_pointer_cast<pack::ZipPack>(q.pack);
}

// The one ZipPack queued since the last take; null, after a failure, when there is not exactly
// one pack or it is not a ZipPack.
inline std::shared_ptr<pack::ZipPack> TakeOneZip(SenderFixture& target) {
  const std::vector<Queued> q = target.Take();
  EXPECT_EQ(q.size(), 1u);
  auto zip = q.size() == 1 ? AsZip(q[0]) : nullptr;
  EXPECT_NE(zip, nullptr);
  return zip;
}

// The packs of the batch as they stand in Records (GetRecords would give them the ZipPack's
// identity).
inline std::vector<std::shared_ptr<pack::Pack>> RawRecords(const pack::ZipPack& zip) {
  const Bytes bytes = zip.Status == pack::kZipStatusGzip
                          ? pack::UnZipRecords(*zip.Records, pack::kMaxZipRecordsBytes)
                          : *zip.Records;
  io::DataInputX in(bytes);
  std::vector<std::shared_ptr<pack::Pack>> out;
  for (int64_t i = 0; i < zip.RecordCount; ++i) out.push_back(pack::ReadPack(in));
  EXPECT_EQ(in.Available(), 0);
  return out;
}

// Options for a batcher without a running task: the test drives Turn().
inline ZipBatcher::Options ManualTurns() {
  ZipBatcher::Options o;
  o.start_task = false;
  return o;
}

// `p` alone through a batcher of `kind` (test-driven turns) whose compression fails with
// "no memory": the batch leaves at the idle wait, plain, holding `p` as written. Returns the
// batcher's log lines.
inline std::vector<std::string> FailedCompressionLogs(const ZipBatcherKind& kind, pack::PackPtr p,
                                                      ZipLogs logs = ZipLogs::kCode) {
  SenderFixture target;
  ZipBatcher::Options o = ManualTurns();
  o.zip = [](const Bytes&) { return Result<Bytes>::Failure("no memory"); };
  ZipHarness h(target.sender(), nullptr, std::move(o), kind, logs);
  const Bytes written = pack::ToBytesPack(*p);
  h.zip().Add(std::move(p));
  h.Turns(2);
  if (auto zip = TakeOneZip(target)) {
    EXPECT_EQ(zip->Status, pack::kZipStatusPlain);
    EXPECT_EQ(zip->RecordCount, 1);
    EXPECT_EQ(*zip->Records, written);
  }
  return h.Logs();
}

}  // namespace tarvek::agent::data::testing
