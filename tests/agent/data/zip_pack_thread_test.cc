#include "agent/data/zip_pack_thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "agent/data/send.h"
#include "agent/stat/stat_seams.h"
#include "common/lang/list/typed_lists.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/param_pack.h"
#include "common/lang/pack/stat_general_pack.h"
#include "common/lang/pack/zip_pack.h"
#include "tests/agent/data/data_fixture.h"
#include "tests/agent/data/zip_fixture.h"

namespace tarvek::agent::data {
namespace {

using testing::AsZip;
using testing::ManualTurns;
using testing::Queued;
using testing::SenderFixture;
using testing::ZipHarness;

constexpr int64_t kStart = testing::kZipStart;

// A statistics pack of about `bytes` bytes.
std::unique_ptr<pack::StatGeneralPack> StatPack(const std::string& id, int64_t time, int bytes) {
  auto p = pack::NewStatGeneralPack();
  p->Id = id;
  p->SetTime(time);
  auto urls = list::NewStringList(0);
  for (int i = 0; i * 40 < bytes; ++i) {
    std::string url = id + "/url/" + std::to_string(i * 7919);
    url.resize(39, 'x');  // 40 bytes with its length tag
    urls->AddString(url);
  }
  p->Put("url", urls);
  return p;
}

std::unique_ptr<pack::ParamPack> Small(int64_t time) {
  auto p = net::testing::Param("s");
  p->SetTime(time);
  return p;
}

TEST(ZipPackThreadTest, ThreeStatisticsPacksLeaveAsOneCompressedZipAfterTheIdleWait) {
  SenderFixture target;  // encrypt_level 2
  ZipHarness h(target.sender(), nullptr, ManualTurns());
  for (const char* id : {"ip-url", "gw", "url-status"}) h.zip().Add(StatPack(id, kStart, 30000));
  h.Turns(3);
  EXPECT_TRUE(target.Take().empty());
  h.Turns(1);  // nothing for profile_zip_max_wait2_time
  auto q = target.Take();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].level, QueueLevel::kLow);
  EXPECT_EQ(q[0].flag, net::SecurityFlag::kPlain);
  EXPECT_FALSE(q[0].flush);
  auto zip = AsZip(q[0]);
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip->Status, pack::kZipStatusGzip);
  EXPECT_EQ(zip->RecordCount, 3);
  EXPECT_EQ(zip->header.Time, h.clock().SystemNow());
  EXPECT_EQ(zip->header.Pcode, 1234);
  EXPECT_EQ(zip->header.Oid, 77);
  EXPECT_EQ(zip->header.Okind, 11);
  EXPECT_EQ(zip->header.Onode, 22);
  auto recs = zip->GetRecords();
  ASSERT_TRUE(recs.has_value());
  ASSERT_EQ(recs->size(), 3u);
  EXPECT_EQ(static_cast<const pack::StatGeneralPack&>(*(*recs)[2]).Id, "url-status");
}

TEST(ZipPackThreadTest, SizeAndTimeSpanRulesAndRawSmallBatches) {
  SenderFixture target;
  ZipHarness h(
      target.sender(), [](config::Config& c) { c.TraceZipMaxBufferSize = 4000; }, ManualTurns());
  const Bytes small = pack::ToBytesPack(*Small(kStart));
  ASSERT_LT(small.size(), 100u);

  // One small pack leaves raw with Status 0 at the idle wait.
  h.zip().Add(Small(kStart));
  h.Turns(2);
  auto q = target.Take();
  ASSERT_EQ(q.size(), 1u);
  auto first = AsZip(q[0]);
  EXPECT_EQ(first->Status, pack::kZipStatusPlain);
  EXPECT_EQ(first->RecordCount, 1);
  EXPECT_EQ(*first->Records, small);

  // A first pack at the buffer size leaves at once, alone.
  h.zip().Add(StatPack("big", kStart, 5000));
  h.Turns(1);
  q = target.Take();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(AsZip(q[0])->RecordCount, 1);

  // A later pack that brings the buffer to the size closes the batch, itself included.
  h.zip().Add(StatPack("a", kStart, 1900));
  h.zip().Add(StatPack("b", kStart, 2100));
  h.Turns(2);
  q = target.Take();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(AsZip(q[0])->RecordCount, 2);

  // Equal times never close a batch; a pack 1000 ms after the first one does.
  for (int64_t t : {kStart, kStart, kStart + 999, kStart + 1000}) h.zip().Add(Small(t));
  h.Turns(3);
  EXPECT_TRUE(target.Take().empty());
  h.Turns(1);
  q = target.Take();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(AsZip(q[0])->RecordCount, 4);

  // Every batch kept its own bytes.
  EXPECT_EQ(*first->Records, small);
}

TEST(ZipPackThreadTest, FullQueueSendsDirectlyAndProgressLinesCountIt) {
  SenderFixture target;
  ZipHarness h(
      target.sender(),
      [](config::Config& c) {
        c.TraceZipQueueSize = 2;
        c.DebugTraceZipEnabled = true;
        c.DebugTraceZipInterval = 0;  // a line per batch
      },
      ManualTurns());
  for (int i = 0; i < 3; ++i) h.zip().Add(Small(kStart));
  EXPECT_EQ(h.zip().NoZipSent(), 1);
  auto q = target.Take();
  ASSERT_EQ(q.size(), 1u);  // the third, sent with Send: high level, hidden at level 2
  EXPECT_EQ(q[0].level, QueueLevel::kHigh);
  EXPECT_EQ(q[0].flag, net::SecurityFlag::kHide);
  EXPECT_EQ(q[0].pack->GetPackType(), pack::PACK_PARAM);

  h.Turns(3);
  q = target.Take();
  ASSERT_EQ(q.size(), 1u);
  const size_t raw = AsZip(q[0])->Records->size();
  const std::string expected = "ZipPackTrhead \x1b[32mzip_sent=0 records=2 | " +
                               std::to_string(raw) + "=>" + std::to_string(raw) +
                               " queue=0 no_zip_sent=1\x1b[0m|";
  EXPECT_EQ(h.Logs(), std::vector<std::string>{expected});

  // The observer takes a new queue size.
  h.Change([](config::Config& c) { c.TraceZipQueueSize = 3; });
  h.zip().Run();
  for (int i = 0; i < 3; ++i) h.zip().Add(Small(kStart));
  EXPECT_EQ(h.zip().QueueSize(), 3);
  EXPECT_EQ(h.zip().NoZipSent(), 1);
}

TEST(ZipPackThreadTest, ProgressLineOncePerInterval) {
  SenderFixture target;
  ZipHarness h(
      target.sender(), [](config::Config& c) { c.DebugTraceZipEnabled = true; }, ManualTurns());
  auto batch = [&] {
    h.zip().Add(Small(kStart));
    h.Turns(2);  // append, then 5000 ms idle
  };
  batch();  // 1st: more than 5000 ms since the (never written) last line
  batch();  // 5000 ms later: not more than the interval
  h.clock().Advance(1);
  batch();  // 5001 ms: written with the two batches since
  const auto logs = h.Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_NE(logs[0].find("zip_sent=1 records=1 |"), std::string::npos) << logs[0];
  EXPECT_NE(logs[1].find("zip_sent=2 records=1 |"), std::string::npos) << logs[1];
  EXPECT_EQ(logs[1].find("no_zip_sent"), std::string::npos);
}

TEST(ZipPackThreadTest, FailedCompressionSendsTheRawBatch) {
  EXPECT_EQ(testing::FailedCompressionLogs(ZipPackThread::kKind, StatPack("ip-url", kStart, 1000)),
            std::vector<std::string>{"KX11111|Error dozip no memory"});
}

// The statistics tables' seam: packs to zip go to the batcher handed in, or alone without one.
TEST(ZipPackThreadTest, StatisticsPacksGoToTheBatcherHandedInElseAlone) {
  SenderFixture target;
  dateutil::ManualClock clock(kStart);
  ZipPackThread::Options o = ManualTurns();
  o.sender = &target.sender();
  o.config = [] {
    return testing::ConfigWith([](config::Config& c) { c.TraceZipQueueSize = 10; });
  };
  o.clock = &clock;
  o.zip = [](const Bytes& in) { return compressutil::DoZip(&in); };
  o.print = [](std::string_view, std::string_view) {};
  o.info = o.print;
  const auto zip = std::make_shared<ZipPackThread>(std::move(o));

  stat::ProcessStatSeams(nullptr, nullptr, nullptr, target.sender()).zip(Small(kStart));
  EXPECT_EQ(target.Take().size(), 1u);
  stat::ProcessStatSeams(nullptr, zip, nullptr, target.sender()).zip(Small(kStart));
  EXPECT_TRUE(target.Take().empty());
  EXPECT_EQ(zip->QueueSize(), 1);
}

// Every seam is required: a missing one stops the construction with its name. The production
// wiring sets them all.
TEST(ZipPackThreadDeathTest, EverySeamIsRequired) {
  using Drop = void (*)(ZipPackThread::Options&);
  const std::pair<std::string, Drop> drops[] = {
      {"config", [](ZipPackThread::Options& o) { o.config = nullptr; }},
      {"clock", [](ZipPackThread::Options& o) { o.clock = nullptr; }},
      {"sender", [](ZipPackThread::Options& o) { o.sender = nullptr; }},
      {"zip", [](ZipPackThread::Options& o) { o.zip = nullptr; }},
      {"log", [](ZipPackThread::Options& o) { o.print = nullptr; }},
      {"log", [](ZipPackThread::Options& o) { o.info = nullptr; }},
  };
  Sender refusing(testing::RefusingTarget());
  for (const auto& [seam, drop] : drops) {
    SCOPED_TRACE(seam);
    ZipPackThread::Options o =
        ProcessZipBatcherOptions([] { return std::make_shared<const config::Config>(); }, refusing);
    o.start_task = false;
    drop(o);
    EXPECT_DEATH({ ZipPackThread zip(std::move(o)); }, "ZipPackThread without a " + seam);
  }
}

// Stop releases the task's idle wait (the frozen clock never ends it) and the open batch is not
// sent.
TEST(ZipPackThreadConcurrentTest, StopReleasesTheIdleWaitAndDropsTheOpenBatch) {
  SenderFixture target;
  testing::FrozenClock frozen(kStart);
  ZipPackThread::Options o;
  o.clock = &frozen;
  ZipHarness h(target.sender(), nullptr, std::move(o));
  h.zip().Add(Small(kStart));
  ASSERT_TRUE(net::testing::Eventually([&h] { return h.zip().QueueSize() == 0; }));
  h.zip().Stop();
  EXPECT_TRUE(target.Take().empty());
  EXPECT_EQ(h.Logs(), std::vector<std::string>{"KX211D-01|Shutdown ZipPackThread"});
}

// The running task sends three statistics packs to the collector as one ZipPack whose three
// records decode after decompression; the stop ends the task with its shutdown line.
TEST(ZipPackThreadConcurrentTest, StatisticsReachTheCollectorAsOneZip) {
  if (!net::testing::NodeAvailable()) GTEST_SKIP() << "node not installed";
  testing::SimLink link;
  ASSERT_TRUE(link.WaitConnected());  // a link that never connects fails instead of hanging
  std::atomic<int> zips_queued{0};
  SenderFixture target([&](QueueLevel level, net::SecurityFlag flag, pack::PackPtr p, bool flush) {
    if (p->GetPackType() == pack::PACK_ZIP) zips_queued.fetch_add(1);
    link.Queue(level, flag, std::move(p), flush);
  });
  std::vector<pack::PackPtr> stats;
  int64_t batch_bytes = 0;
  for (const char* id : {"ip-url", "gw", "url-status"}) {
    stats.push_back(StatPack(id, kStart, 30000));
    batch_bytes += static_cast<int64_t>(pack::ToBytesPack(*stats.back()).size());
  }
  // The batch closes when the third pack fills the buffer; the idle wait of 5 s on the real clock
  // is far beyond the three adds however busy the machine is.
  ZipPackThread::Options o;
  o.clock = &dateutil::SystemClock();
  ZipHarness h(
      target.sender(), [&](config::Config& c) { c.TraceZipMaxBufferSize = batch_bytes; },
      std::move(o));
  const size_t from = link.sim().Count();
  for (auto& p : stats) h.zip().Add(std::move(p));
  ASSERT_TRUE(net::testing::Eventually([&] { return zips_queued.load() == 1; }));
  h.zip().Stop();
  EXPECT_EQ(h.Logs().back(), "KX211D-01|Shutdown ZipPackThread");
  link.SendAll();
  ASSERT_TRUE(link.sim().WaitText("end-of-batch", 5000, nullptr, from));

  const auto zips = testing::PacksNamed(link.sim(), from, "ZipPack");
  ASSERT_EQ(zips.size(), 1u);
  const auto& z = zips[0];
  EXPECT_EQ(z["frame"]["code"], 0);
  EXPECT_EQ(z["pack"]["Status"], 1);
  EXPECT_EQ(z["pack"]["RecordCount"], 3);
  EXPECT_EQ(z["pack"]["Pcode"], 1234);
  const auto& recs = z["pack"]["records"];
  if (testing::FindPackdump().empty()) {
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["undecoded"], 3);
  } else {
    ASSERT_EQ(recs.size(), 3u) << z.dump();
    for (const auto& r : recs) EXPECT_EQ(r["name"], "StatGeneralPack") << r.dump();
  }
}

}  // namespace
}  // namespace tarvek::agent::data
