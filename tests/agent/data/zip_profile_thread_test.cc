#include "agent/data/zip_profile_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/data/send.h"
#include "common/io/data_input_x.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/profile_pack.h"
#include "common/lang/pack/zip_pack.h"
#include "common/lang/step/sql_step_x.h"
#include "tests/agent/data/data_fixture.h"
#include "tests/agent/data/profile_golden.h"
#include "tests/agent/data/zip_fixture.h"

namespace tarvek::agent::data {
namespace {

using testing::AsZip;
using testing::ManualTurns;
using testing::Queued;
using testing::RawRecords;
using testing::SenderFixture;

constexpr int64_t kStart = testing::kZipStart;

// A profile as the sender hands it over: header identity 0, pack time = the end time. With
// `bytes`, its TxName is grown until its WritePack form holds exactly that many bytes.
std::unique_ptr<pack::ProfilePack> Profile(int64_t txid, int64_t time, int bytes = 0) {
  auto p = pack::NewProfilePack();
  p->SetTime(time);
  p->Transaction.Txid = txid;
  p->Transaction.EndTime = time;
  p->SetProfile(step::StepList{});
  if (bytes > 0) {
    const int base = static_cast<int>(pack::ToBytesPack(*p).size());
    if (bytes > base) p->Transaction.TxName.assign(bytes - base, 'x');
  }
  return p;
}

// The profile batcher with the test's sender, clock and log.
class ProfileHarness : public testing::ZipHarness {
 public:
  explicit ProfileHarness(Sender& sender,
                          const std::function<void(config::Config&)>& change = nullptr,
                          ZipBatcher::Options o = ManualTurns())
      : ZipHarness(sender, change, std::move(o), ZipProfileThread::kKind) {}
};

TEST(ZipProfileThreadTest, ThreeProfilesLeaveAsOneZipAfterTheIdleWaitWithZeroInnerHeaders) {
  SenderFixture target;  // encrypt_level 2
  ProfileHarness h(target.sender());
  for (int64_t dt : {0, 100, 300}) h.zip().Add(Profile(dt + 1, kStart + dt));
  h.Turns(3);
  EXPECT_TRUE(target.Take().empty());
  h.Turns(1);  // nothing for profile_zip_max_wait_time (not the 5000 ms of max_wait2)
  EXPECT_EQ(h.clock().SystemNow(), kStart + 1000);
  auto q = target.Take();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].level, QueueLevel::kLow);
  EXPECT_EQ(q[0].flag, net::SecurityFlag::kPlain);
  EXPECT_FALSE(q[0].flush);
  auto zip = AsZip(q[0]);
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip->RecordCount, 3);
  EXPECT_EQ(zip->Status, pack::kZipStatusGzip);  // 3 x 79 bytes
  EXPECT_EQ(zip->header.Time, kStart + 1000);
  EXPECT_EQ(zip->header.Pcode, 1234);
  EXPECT_EQ(zip->header.Oid, 77);
  EXPECT_EQ(zip->header.Okind, 11);
  EXPECT_EQ(zip->header.Onode, 22);
  const auto recs = RawRecords(*zip);
  ASSERT_EQ(recs.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    auto p = std::dynamic_pointer_cast<pack::ProfilePack>(recs[i]);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Transaction.Txid, std::vector<int64_t>({1, 101, 301})[i]);
    EXPECT_EQ(p->header.Pcode, 0);
    EXPECT_EQ(p->header.Oid, 0);
    EXPECT_EQ(p->header.Okind, 0);
  }
}

TEST(ZipProfileThreadTest, BatchesFromTheMinimumSizeOnAreCompressed) {
  const struct {
    int bytes;
    uint8_t status;
  } cases[] = {{80, pack::kZipStatusPlain},
               {99, pack::kZipStatusPlain},
               {100, pack::kZipStatusGzip},
               {180, pack::kZipStatusGzip}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    SenderFixture target;
    ProfileHarness h(target.sender());
    auto p = Profile(7, kStart, c.bytes);
    const Bytes plain = pack::ToBytesPack(*p);
    ASSERT_EQ(plain.size(), static_cast<size_t>(c.bytes));
    h.zip().Add(std::move(p));
    h.Turns(2);
    auto q = target.Take();
    ASSERT_EQ(q.size(), 1u);
    auto zip = AsZip(q[0]);
    EXPECT_EQ(zip->Status, c.status);
    EXPECT_EQ(zip->RecordCount, 1);
    if (c.status == pack::kZipStatusPlain) {
      EXPECT_EQ(*zip->Records, plain);
    }
    const auto recs = RawRecords(*zip);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(pack::ToBytesPack(*recs[0]), plain);
  }
}

TEST(ZipProfileThreadTest, APackAtTheMaximumWaitAfterTheFirstClosesTheBatchIncludingItself) {
  SenderFixture target;
  ProfileHarness h(target.sender());
  for (int64_t t : {kStart, kStart + 500, kStart + 999}) h.zip().Add(Profile(t, t));
  h.Turns(3);
  EXPECT_TRUE(target.Take().empty());
  h.zip().Add(Profile(1, kStart + 1000));
  h.zip().Add(Profile(2, kStart + 1001));
  h.Turns(1);
  auto q = target.Take();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(AsZip(q[0])->RecordCount, 4);
  EXPECT_EQ(AsZip(q[0])->header.Time, kStart);  // no wait passed: the take found a pack
  // The next pack starts a new batch, sent at the idle wait.
  h.Turns(2);
  q = target.Take();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(AsZip(q[0])->RecordCount, 1);
}

TEST(ZipProfileThreadTest, FullQueueSendsTheProfileAloneAndPerBatchLines) {
  SenderFixture target;
  ProfileHarness h(target.sender(), [](config::Config& c) {
    c.TraceZipQueueSize = 2;
    c.DebugTraceZipEnabled = true;
    c.DebugTraceZipInterval = 0;  // a line per batch
  });
  for (int i = 0; i < 3; ++i) h.zip().Add(Profile(i, kStart));
  EXPECT_EQ(h.zip().NoZipSent(), 1);
  auto q = target.Take();
  ASSERT_EQ(q.size(), 1u);  // the third, sent with Send: high level, hidden at level 2, stamped
  EXPECT_EQ(q[0].level, QueueLevel::kHigh);
  EXPECT_EQ(q[0].flag, net::SecurityFlag::kHide);
  EXPECT_FALSE(q[0].flush);
  ASSERT_EQ(q[0].pack->GetPackType(), pack::PACK_PROFILE);
  EXPECT_EQ(std::static_pointer_cast<pack::ProfilePack>(q[0].pack)->Transaction.Txid, 2);
  EXPECT_EQ(std::static_pointer_cast<pack::ProfilePack>(q[0].pack)->header.Oid, 77);

  h.Turns(3);
  q = target.Take();
  ASSERT_EQ(q.size(), 1u);
  auto zip = AsZip(q[0]);
  const size_t raw = 2 * pack::ToBytesPack(*Profile(0, kStart)).size();
  const std::string expected = "PROFILE \x1b[32m status=1 records=2 | " + std::to_string(raw) +
                               "=>" + std::to_string(zip->Records->size()) + " queue=0\x1b[0m|";
  EXPECT_EQ(h.Logs(), std::vector<std::string>{expected});
}

TEST(ZipProfileThreadTest, SummaryLineOncePerIntervalCountsTheBypassedPacks) {
  SenderFixture target;
  ProfileHarness h(target.sender(), [](config::Config& c) {
    c.TraceZipQueueSize = 1;
    c.DebugTraceZipEnabled = true;
    c.DebugTraceZipInterval = 5000;
  });
  auto batch = [&] {
    h.zip().Add(Profile(1, kStart));
    h.Turns(2);  // append, then 1000 ms idle
  };
  batch();  // at +1000: more than 5000 ms since the (never written) last line
  h.zip().Add(Profile(2, kStart));
  h.zip().Add(Profile(3, kStart));  // the queue holds 1: sent alone
  h.Turns(2);                       // at +2000: not written
  h.clock().Advance(3000);
  batch();  // at +6000: exactly the interval, not more
  h.clock().Advance(1);
  batch();  // at +7001: written with the three batches since the first line
  const std::string one = std::to_string(pack::ToBytesPack(*Profile(1, kStart)).size());
  const auto logs = h.Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0],
            "PROFILE \x1b[32mzip_sent=1 records=1 | " + one + "=>" + one + " queue=0\x1b[0m|");
  EXPECT_EQ(logs[1], "PROFILE \x1b[32mzip_sent=3 records=1 | " + one + "=>" + one +
                         " queue=0 no_zip_sent=1\x1b[0m|");
}

// Producers on many threads add while the task runs: every profile leaves exactly once, batched
// or (when the small queue is full) alone, and the bypass count has no lost update.
TEST(ZipProfileThreadConcurrentTest, ProfilesAddedFromManyThreadsLeaveOnce) {
  SenderFixture target;
  testing::FastClock fast(kStart);
  ZipBatcher::Options o;
  o.clock = &fast;
  ProfileHarness h(
      target.sender(), [](config::Config& c) { c.TraceZipQueueSize = 8; }, std::move(o));
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&h, t] {
      for (int i = 0; i < kEach; ++i) h.zip().Add(Profile(t * kEach + i + 1, kStart));
    });
  }
  for (auto& p : producers) p.join();

  std::vector<int> seen(kThreads * kEach + 1, 0);
  int64_t alone = 0;
  int64_t total = 0;
  auto collect = [&] {
    for (const Queued& q : target.Take()) {
      std::vector<std::shared_ptr<pack::Pack>> packs;
      if (auto zip = AsZip(q)) {
        auto records = zip->GetRecords();
        for (pack::PackPtr& r : records.value()) packs.push_back(std::move(r));
      } else {
        ++alone;
        packs.push_back(q.pack);
      }
      for (const auto& p : packs) {
        ++seen[std::static_pointer_cast<pack::ProfilePack>(p)->Transaction.Txid];
        ++total;
      }
    }
    return total == kThreads * kEach;
  };
  ASSERT_TRUE(net::testing::Eventually(collect));
  h.zip().Stop();
  collect();
  EXPECT_EQ(total, kThreads * kEach);
  for (size_t i = 1; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "txid " << i;
  EXPECT_EQ(h.zip().NoZipSent(), alone);
  EXPECT_EQ(h.Logs().back(), "KX211-13|Shutdown ZipProfileThread");
}

// Every member of `want` (the C++ reader's JSON) is in `got` (the simulator's printed line) with
// the same value; the simulator prints 64-bit numbers beyond 2^53 as decimal texts and may carry
// members of its own.
void ExpectSame(const nlohmann::json& want, const nlohmann::json& got, const std::string& path) {
  if (want.is_object()) {
    ASSERT_TRUE(got.is_object()) << path << ": " << got.dump();
    for (const auto& [key, w] : want.items()) {
      ASSERT_TRUE(got.contains(key)) << path << "." << key << " missing in " << got.dump();
      ExpectSame(w, got[key], path + "." + key);
    }
  } else if (want.is_array()) {
    ASSERT_TRUE(got.is_array()) << path;
    ASSERT_EQ(want.size(), got.size()) << path;
    for (size_t i = 0; i < want.size(); ++i) {
      ExpectSame(want[i], got[i], path + "[" + std::to_string(i) + "]");
    }
  } else if (want.is_number_integer() && got.is_string()) {
    EXPECT_EQ(want.dump(), got.get<std::string>()) << path;
  } else {
    EXPECT_EQ(want, got) << path;
  }
}

// The JSON of a pack of type P read back by the agent's reader from the writer's bytes (the
// factory has no entry for the split pack, so the type is given).
template <class P>
nlohmann::json ReadBack(const P& p) {
  const Bytes bytes = pack::ToBytesPack(p);
  io::DataInputX in(bytes);
  EXPECT_EQ(in.ReadShort(), P::kType);
  P back;
  back.Read(in);
  return nlohmann::json::parse(back.ToJson().dump());
}

// The running batcher sends a profile and a split chunk through the link to the collector
// simulator, which decodes both itself, every record field and step as the agent's own reader
// reads the same bytes.
TEST(ZipProfileThreadConcurrentTest, ProfilesReachTheCollectorDecodedAsTheReaderReadsThem) {
  if (!net::testing::NodeAvailable()) GTEST_SKIP() << "node not installed";
  testing::SimLink link;
  ASSERT_TRUE(link.WaitConnected());
  std::atomic<int64_t> records_queued{0};
  SenderFixture target([&](QueueLevel level, net::SecurityFlag flag, pack::PackPtr p, bool flush) {
    if (const auto* zip = dynamic_cast<const pack::ZipPack*>(p.get())) {
      records_queued.fetch_add(zip->RecordCount);
    }
    link.Queue(level, flag, std::move(p), flush);
  });
  testing::FastClock fast(kStart);
  ZipBatcher::Options o;
  o.clock = &fast;
  ProfileHarness h(target.sender(), nullptr, std::move(o));
  const size_t from = link.sim().Count();
  auto profile = testing::GoldenProfile();
  auto split = testing::GoldenSplit();
  const nlohmann::json want_profile = ReadBack(*profile);
  const nlohmann::json want_split = ReadBack(*split);
  const int64_t profile_time = profile->GetTime();
  h.zip().Add(std::move(profile));
  h.zip().Add(std::move(split));
  ASSERT_TRUE(net::testing::Eventually([&] { return records_queued.load() == 2; }));
  h.zip().Stop();
  link.SendAll();
  ASSERT_TRUE(link.sim().WaitText("end-of-batch", 5000, nullptr, from));

  std::vector<nlohmann::json> records;
  for (const auto& z : testing::PacksNamed(link.sim(), from, "ZipPack")) {
    EXPECT_EQ(z["frame"]["code"], 0);
    EXPECT_EQ(z["pack"]["Pcode"], 1234);
    EXPECT_EQ(z["pack"]["Oid"], 77);
    for (const auto& r : z["pack"]["records"]) records.push_back(r);
  }
  ASSERT_EQ(records.size(), 2u);
  const nlohmann::json& p = records[0];
  EXPECT_EQ(p["name"], "ProfilePack");
  EXPECT_EQ(p["Pcode"], 0);
  EXPECT_EQ(p["Time"], profile_time);
  nlohmann::json tx = want_profile["Transaction"];
  tx.erase("Fields");  // the simulator keeps the typed form of the values
  ExpectSame(tx, p["profile"]["Transaction"], "Transaction");
  EXPECT_EQ(p["profile"]["Transaction"]["Fields"],
            nlohmann::json::parse(R"({"trace_id":{"text":"abc"},"peak":{"decimal":1234567}})"));
  EXPECT_EQ(p["profile"]["Transaction"]["ErrorLevel"], 20);
  ExpectSame(want_profile["StepsBytes"], p["profile"]["StepsBytes"], "StepsBytes");
  ExpectSame(want_profile["steps"], p["profile"]["steps"], "steps");
  EXPECT_EQ(p["profile"]["steps"].size(), 12u);
  EXPECT_FALSE(p["profile"].contains("stepsError"));

  const nlohmann::json& s = records[1];
  EXPECT_EQ(s["type"], pack::PACK_PROFILE_STEP_SPLIT);
  ExpectSame(want_split["Txid"], s["Txid"], "Txid");
  EXPECT_EQ(s["Inx"], 3);
  ExpectSame(want_split["steps"], s["profile"]["steps"], "split steps");
}

}  // namespace
}  // namespace tarvek::agent::data
