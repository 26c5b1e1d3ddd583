#include "agent/logsink/zip/zip_send_proxy_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/data/send.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/pack/log_sink_pack.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/zip_pack.h"
#include "common/util/compressutil/compressutil.h"
#include "tests/agent/data/data_fixture.h"
#include "tests/agent/data/zip_fixture.h"

namespace tarvek::agent::logsink::zip {
namespace {

using data::QueueLevel;
using data::testing::AsZip;
using data::testing::ManualTurns;
using data::testing::Queued;
using data::testing::RawRecords;
using data::testing::SenderFixture;
using data::testing::TakeOneZip;

constexpr int64_t kStart = data::testing::kZipStart;

// A log line as the producers make it; with `bytes`, its Content is sized so that its WritePack
// form holds exactly that many bytes.
std::unique_ptr<pack::LogSinkPack> LogPack(int64_t time, int bytes = 0, int64_t line = 1) {
  auto p = pack::NewLogSinkPack();
  p->SetTime(time);
  p->Category = "app";
  p->Line = line;
  p->Tags->PutString("file", "a.log");
  if (bytes > 0) {
    const int base = static_cast<int>(pack::ToBytesPack(*p).size());
    for (int c = std::max(0, bytes - base - 4); c <= std::max(0, bytes - base); ++c) {
      p->Content.assign(c, 'x');
      if (static_cast<int>(pack::ToBytesPack(*p).size()) == bytes) return p;
    }
    ADD_FAILURE() << "no log pack of " << bytes << " bytes";
  }
  return p;
}

// The log batcher sending through `sender`, on the harness's record (the key defaults, then
// `change`), clock (a manual one unless `o` has one) and log, its lines kept with their family.
// By default the task does not run: the test drives the turns.
class LogHarness : public data::testing::ZipHarness {
 public:
  explicit LogHarness(data::Sender& sender,
                      const std::function<void(config::Config&)>& change = nullptr,
                      ZipSendProxyThread::Options o = ManualTurns())
      : ZipHarness(sender, change, std::move(o), ZipSendProxyThread::kKind,
                   data::testing::ZipLogs::kWithFamily) {}
};

std::vector<int64_t> RecordCounts(const std::vector<Queued>& queued) {
  std::vector<int64_t> out;
  for (const Queued& q : queued) {
    auto zip = AsZip(q);
    out.push_back(zip ? zip->RecordCount : -1);
  }
  return out;
}

TEST(ZipSendProxyThreadTest, LonePackLeavesPlainThroughSendAfterTheIdleWait) {
  SenderFixture target;  // encrypt_level 2
  LogHarness h(target.sender());
  auto p = LogPack(kStart - 60000, 50);
  p->header.Oid = 5;  // the producer's header stays inside
  const Bytes written = pack::ToBytesPack(*p);
  h.zip().Add(std::move(p));
  h.Turns(1);
  EXPECT_TRUE(target.Take().empty());
  h.Turns(1);  // nothing for max_wait_time
  auto q = target.Take();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].level, QueueLevel::kHigh);  // Sender::Send
  EXPECT_EQ(q[0].flag, net::SecurityFlag::kHide);
  EXPECT_EQ(q[0].flush, data::IsFlushByPack(pack::PACK_ZIP));
  auto zip = AsZip(q[0]);
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip->Status, pack::kZipStatusPlain);
  EXPECT_EQ(zip->RecordCount, 1);
  EXPECT_EQ(*zip->Records, written);
  EXPECT_EQ(zip->header.Time, kStart + 2000);  // the local clock when the batch left
  EXPECT_EQ(zip->header.Pcode, 1234);
  EXPECT_EQ(zip->header.Oid, 77);
  EXPECT_EQ(zip->header.Okind, 11);
  EXPECT_EQ(zip->header.Onode, 22);
  EXPECT_TRUE(h.Logs().empty());
}

// Packs added, one turn each: the batches that left at once, then those that left at the idle
// wait that follows (max_buffer_size 65536, max_wait_time 2000).
TEST(ZipSendProxyThreadTest, BatchesCloseBySizeAgeAndIdleWait) {
  struct Pack {
    int bytes;
    int64_t time;
  };
  const struct {
    std::string name;
    std::vector<Pack> packs;
    std::vector<int64_t> at_once, at_idle;
  } cases[] = {
      {"a lone pack waits for the idle wait", {{50, kStart}}, {}, {1}},
      {"the pack that reaches the size closes the batch, itself included",
       {{20000, kStart}, {20000, kStart}, {20000, kStart}, {5536, kStart}, {50, kStart}},
       {4},
       {1}},
      {"one byte short of the size stays open",
       {{20000, kStart}, {20000, kStart}, {20000, kStart}, {5535, kStart}},
       {},
       {4}},
      {"a first pack of the size leaves alone", {{65536, kStart}, {50, kStart}}, {1}, {1}},
      {"a pack of 100000 bytes leaves alone", {{100000, kStart}}, {1}, {}},
      {"a pack 2000 ms after the first closes the batch, itself included",
       {{50, kStart}, {50, kStart + 1999}, {50, kStart + 2000}, {50, kStart + 2001}},
       {3},
       {1}},
      {"an earlier pack never closes by age",
       {{50, kStart}, {50, kStart - 5000}, {50, kStart + 1999}},
       {},
       {3}},
      {"age counts from the first pack, not the earliest",
       {{50, kStart}, {50, kStart - 5000}, {50, kStart + 2000}},
       {3},
       {}},
      {"a first pack of time 0 opens the batch", {{50, 0}, {50, kStart}, {50, kStart}}, {2}, {1}},
      {"a later pack of time 0 never closes by age", {{50, kStart}, {50, 0}}, {}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SenderFixture target;
    LogHarness h(target.sender());
    for (const Pack& p : c.packs) h.zip().Add(LogPack(p.time, p.bytes));
    h.Turns(static_cast<int>(c.packs.size()));
    EXPECT_EQ(RecordCounts(target.Take()), c.at_once);
    h.Turns(1);
    EXPECT_EQ(RecordCounts(target.Take()), c.at_idle);
  }
}

TEST(ZipSendProxyThreadTest, BatchesFromTheMinimumSizeOnAreCompressed) {
  const struct {
    int bytes;
    uint8_t status;
  } cases[] = {{99, pack::kZipStatusPlain}, {100, pack::kZipStatusGzip}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    SenderFixture target;
    LogHarness h(target.sender());
    auto p = LogPack(kStart, c.bytes);
    const Bytes written = pack::ToBytesPack(*p);
    h.zip().Add(std::move(p));
    h.Turns(2);
    auto zip = TakeOneZip(target);
    ASSERT_NE(zip, nullptr);
    EXPECT_EQ(zip->Status, c.status);
    const auto recs = RawRecords(*zip);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(pack::ToBytesPack(*recs[0]), written);
  }
}

// The compressed batch gunzips into RecordCount log packs (type 5898) that read back as written,
// each with the header its producer gave it.
TEST(ZipSendProxyThreadTest, CompressedBatchReadsBackAsTheLogPacks) {
  SenderFixture target;
  LogHarness h(target.sender());
  std::vector<std::shared_ptr<pack::LogSinkPack>> sent;
  for (int i = 0; i < 3; ++i) {
    auto p = LogPack(kStart + i, 0, 10 + i);
    p->Category = i == 1 ? "otel" : "app";
    p->Content = "line " + std::to_string(i) + std::string(100, 'z');
    p->Tags->PutString("traceID", "abc" + std::to_string(i));
    if (i == 2) p->Fields->PutLong("n", 42);
    p->header.Oid = i;
    h.zip().Add(std::make_unique<pack::LogSinkPack>(*p));
    sent.push_back(std::move(p));
  }
  h.Turns(4);
  auto zip = TakeOneZip(target);
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(zip->Status, pack::kZipStatusGzip);
  ASSERT_EQ(zip->RecordCount, 3);
  const auto recs = RawRecords(*zip);
  ASSERT_EQ(recs.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(recs[i]->GetPackType(), 5898);
    auto back = std::static_pointer_cast<pack::LogSinkPack>(recs[i]);
    EXPECT_EQ(back->GetTime(), kStart + i);
    EXPECT_EQ(back->header.Oid, i);
    EXPECT_EQ(back->header.Pcode, 0);
    EXPECT_EQ(back->Category, sent[i]->Category);
    EXPECT_EQ(back->Content, sent[i]->Content);
    EXPECT_EQ(back->Line, 10 + i);
    EXPECT_EQ(back->GetTabAsBytes(), sent[i]->GetTabAsBytes());
    EXPECT_EQ(pack::ToBytesPack(*back), pack::ToBytesPack(*sent[i]));
  }
}

TEST(ZipSendProxyThreadTest, QueueBoundsDropPacksAndLogOncePerInterval) {
  SenderFixture target;
  LogHarness h(target.sender(), [](config::Config& c) { c.LogInterval = 10; });
  h.zip().Add(nullptr);
  h.zip().Add(net::testing::Param("not a log pack"));
  EXPECT_EQ(h.zip().QueueSize(), 0);

  for (int i = 0; i < 1001; ++i) h.zip().Add(LogPack(kStart, 50));
  EXPECT_EQ(h.zip().QueueSize(), 1000);
  EXPECT_EQ(h.zip().Dropped(), 1);
  EXPECT_EQ(h.zip().QueueBytes(), 50000);
  EXPECT_TRUE(target.Take().empty());  // dropped, not sent alone

  const std::string line = "print KX-LOGS-104|ZipSendProxyThread queue full, log packs dropped: ";
  h.Turns(1);
  EXPECT_EQ(h.Logs(), std::vector<std::string>{line + "1 (by bytes 0)"});
  for (int i = 0; i < 3; ++i) h.zip().Add(LogPack(kStart, 50));  // one fits
  EXPECT_EQ(h.zip().Dropped(), 3);
  h.Turns(1);
  EXPECT_EQ(h.Logs().size(), 1u);  // within the interval
  h.clock().Advance(10000);
  h.Turns(1);
  EXPECT_EQ(h.Logs().back(), line + "2 (by bytes 0)");
  h.clock().Advance(10000);
  h.Turns(1);
  EXPECT_EQ(h.Logs().size(), 2u);  // nothing new dropped

  // The byte bound: 3 packs of 300 bytes fit in 1000, the 4th does not until one is taken; a pack
  // larger than the bound enters an empty queue.
  SenderFixture target2;
  LogHarness b(target2.sender(), [](config::Config& c) { c.LogSinkQueueMaxBytes = 1000; });
  for (int i = 0; i < 4; ++i) b.zip().Add(LogPack(kStart, 300));
  EXPECT_EQ(b.zip().QueueSize(), 3);
  EXPECT_EQ(b.zip().QueueBytes(), 900);
  EXPECT_EQ(b.zip().DroppedByBytes(), 1);
  b.Turns(1);
  EXPECT_EQ(b.zip().QueueBytes(), 600);
  EXPECT_EQ(b.Logs(), std::vector<std::string>{line + "1 (by bytes 1)"});
  b.zip().Add(LogPack(kStart, 300));
  EXPECT_EQ(b.zip().QueueBytes(), 900);
  b.Turns(4);  // three taken, then the idle wait sends the batch of four
  EXPECT_EQ(RecordCounts(target2.Take()), std::vector<int64_t>{4});
  b.zip().Add(LogPack(kStart, 1500));
  EXPECT_EQ(b.zip().QueueBytes(), 1500);
  b.zip().Add(LogPack(kStart, 50));
  EXPECT_EQ(b.zip().DroppedByBytes(), 2);
}

// max_wait_time 0 or less: the queue wait is 100 ms, and the age rule takes the value as it is,
// so a second pack of the same time or later closes the batch.
TEST(ZipSendProxyThreadTest, NonPositiveMaxWaitTimeFloorsOnlyTheQueueWait) {
  for (int32_t wait : {0, -1}) {
    SCOPED_TRACE(wait);
    SenderFixture target;
    LogHarness h(target.sender(), [wait](config::Config& c) { c.MaxWaitTime = wait; });
    for (int i = 0; i < 3; ++i) h.zip().Add(LogPack(kStart, 50));
    h.Turns(3);
    EXPECT_EQ(RecordCounts(target.Take()), std::vector<int64_t>{2});
    h.Turns(1);
    auto q = target.Take();
    ASSERT_EQ(RecordCounts(q), std::vector<int64_t>{1});
    EXPECT_EQ(q[0].pack->GetTime(), kStart + ZipSendProxyThread::kMinQueueWaitMs);
  }
}

TEST(ZipSendProxyThreadTest, FailedCompressionLeavesPlain) {
  EXPECT_EQ(data::testing::FailedCompressionLogs(ZipSendProxyThread::kKind, LogPack(kStart, 500),
                                                 data::testing::ZipLogs::kWithFamily),
            std::vector<std::string>{"print KX-LOGS-103|Compress Error no memory"});
}

TEST(ZipSendProxyThreadTest, DebugLineKeepsItsSpacing) {
  SenderFixture target;
  ZipSendProxyThread::Options o = ManualTurns();
  o.zip = [](const Bytes&) { return Result<Bytes>(Bytes(200, 1)); };
  LogHarness h(
      target.sender(), [](config::Config& c) { c.DebugLogSinkZipEnabled = true; }, std::move(o));
  for (int bytes : {166, 167, 167}) h.zip().Add(LogPack(kStart, bytes));
  h.Turns(4);
  ASSERT_EQ(target.Take().size(), 1u);
  EXPECT_EQ(h.Logs(), std::vector<std::string>{
                          "print KX-LOGS-102|LogSink  \x1b[32mZip status= 1  records= 3  "
                          "|  500 => 200\n\x1b[0m\n"});
}

// A fault of a turn is logged and the task goes on; the batch being sent is lost.
TEST(ZipSendProxyThreadTest, FaultOfATurnIsLoggedAndTheNextBatchLeaves) {
  SenderFixture target;
  auto fail = std::make_shared<std::atomic<bool>>(true);
  ZipSendProxyThread::Options o = ManualTurns();
  o.zip = [fail](const Bytes& in) -> Result<Bytes> {
    if (fail->exchange(false)) throw std::runtime_error("boom");
    return compressutil::DoZip(&in);
  };
  LogHarness h(target.sender(), nullptr, std::move(o));
  h.zip().Add(LogPack(kStart, 200));
  h.Turns(2);
  EXPECT_EQ(h.Logs(), std::vector<std::string>{"print KX-LOGS-101|Recover Append boom"});
  h.zip().Add(LogPack(kStart, 200));
  h.Turns(2);
  EXPECT_EQ(RecordCounts(target.Take()), std::vector<int64_t>{1});
}

// The configuration's shutdown flag ends the task: the open batch is not sent, and the info line
// says so.
TEST(ZipSendProxyThreadConcurrentTest, ShutdownDropsTheOpenBatch) {
  SenderFixture target;
  data::testing::FrozenClock frozen(kStart);
  ZipSendProxyThread::Options o;
  o.clock = &frozen;
  LogHarness h(target.sender(), nullptr, std::move(o));
  h.zip().Add(LogPack(kStart, 50));
  ASSERT_TRUE(net::testing::Eventually([&h] { return h.zip().QueueSize() == 0; }));
  h.Change([](config::Config& c) { c.Shutdown = true; });
  h.zip().Add(LogPack(kStart, 50));  // wakes the take
  ASSERT_TRUE(net::testing::Eventually([&h] { return !h.Logs().empty(); }));
  h.zip().Stop();
  EXPECT_TRUE(target.Take().empty());
  EXPECT_EQ(h.Logs(), std::vector<std::string>{"info KX211-20|Shutdown ZipSendProxyThread"});
}

// A sender thread writes and reads each queued ZipPack while the batcher's task fills the next
// batches: every pack keeps the bytes it had when it was queued, and every line arrives once.
TEST(ZipSendProxyThreadConcurrentTest, QueuedZipPackStaysIntactWhileTheNextBatchFills) {
  struct Handed {
    std::shared_ptr<pack::ZipPack> zip;
    Bytes records;  // as queued
  };
  Mutex mu;
  CondVar cv;
  std::deque<Handed> handed;
  bool done = false;
  SenderFixture target([&](QueueLevel, net::SecurityFlag, pack::PackPtr p, bool) {
    std::shared_ptr<pack::ZipPack> zip = pack::PackAs<pack::ZipPack>(std::move(p));
    ASSERT_NE(zip, nullptr);
    MutexLock lock(mu);
    handed.push_back({zip, *zip->Records});
    cv.NotifyAll();
  });
  data::testing::FastClock fast(kStart);
  ZipSendProxyThread::Options o;
  o.clock = &fast;
  LogHarness h(
      target.sender(),
      [](config::Config& c) {
        c.MaxBufferSize = 2000;
        c.LogSinkQueueSize = 10000;
      },
      std::move(o));

  constexpr int kLines = 3000;
  std::map<int64_t, int> seen;
  std::thread sender([&] {
    MutexLock lock(mu);
    while (true) {
      while (handed.empty() && !done) cv.Wait(lock);
      if (handed.empty()) return;
      Handed next = std::move(handed.front());
      handed.pop_front();
      lock.Unlock();
      const Bytes wire = pack::ToBytesPack(*next.zip);
      std::this_thread::yield();
      EXPECT_EQ(*next.zip->Records, next.records);
      EXPECT_EQ(pack::ToBytesPack(*next.zip), wire);
      std::vector<int64_t> lines;
      for (const auto& r : RawRecords(*next.zip)) {
        lines.push_back(std::static_pointer_cast<pack::LogSinkPack>(r)->Line);
      }
      lock.Lock();
      for (int64_t l : lines) ++seen[l];
    }
  });
  for (int i = 0; i < kLines; ++i) h.zip().Add(LogPack(kStart + i, 120, i));
  const bool all = net::testing::Eventually([&] {
    MutexLock lock(mu);
    return seen.size() == static_cast<size_t>(kLines) && handed.empty();
  });
  h.zip().Stop();
  {
    MutexLock lock(mu);
    done = true;
    cv.NotifyAll();
  }
  sender.join();
  ASSERT_TRUE(all);
  EXPECT_EQ(h.zip().Dropped(), 0);
  for (const auto& [line, n] : seen) ASSERT_EQ(n, 1) << "line " << line;
}

}  // namespace
}  // namespace tarvek::agent::logsink::zip
