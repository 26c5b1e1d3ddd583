// The split collector (collecting mode 4) with its two senders, and the large collector (mode 3)
// on the step-split sender: contexts from a pool bound to the test's own senders, a manual clock,
// and the packs, dictionary offers, meter calls and log lines captured.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/data/data_text.h"
#include "agent/trace/profile_split_tx_collector.h"
#include "agent/trace/profile_step_thread.h"
#include "agent/trace/profile_virtual_tx_thread.h"
#include "agent/trace/trace_context.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/pack/profile_pack.h"
#include "common/lang/pack/profile_step_split_pack.h"
#include "common/lang/step/dbc_step.h"
#include "common/lang/step/httpc_step_x.h"
#include "common/lang/step/message_step.h"
#include "common/lang/step/result_set_step.h"
#include "common/lang/step/sql_step_x.h"
#include "common/lang/step/step_list.h"
#include "common/lang/value/map_value.h"
#include "common/util/dateutil/clock.h"
#include "common/util/hash/hash.h"
#include "tests/agent/net/link_fixture.h"
#include "tests/agent/trace/config_slot.h"
#include "tests/agent/trace/trace_env_fixture.h"

namespace tarvek::agent::trace {
namespace {

constexpr int64_t kT = 1'700'000'000'000;
constexpr int64_t kParentTxid = 7007;

step::StepPtr Sql(int32_t start = 0, int32_t elapsed = 0) {
  auto s = std::make_shared<step::SqlStepX>();
  s->SetStartTime(start);
  s->Elapsed = elapsed;
  return s;
}

// Everything the senders hand beyond themselves.
class Captured {
 public:
  void Text(contract::TextKind kind, int32_t hash, std::string_view text) EXCLUDES(mu_) {
    MutexLock l(mu_);
    texts_.push_back({contract::WireByte(kind), hash, std::string(text)});
  }
  void Pack(pack::PackPtr p) EXCLUDES(mu_) {
    MutexLock l(mu_);
    packs_.push_back(std::move(p));
  }
  void Meter(const lang::TxRecord& rec) EXCLUDES(mu_) {
    MutexLock l(mu_);
    metered_.push_back(rec);
  }
  void Line(std::string_view code, std::string_view text) EXCLUDES(mu_) {
    MutexLock l(mu_);
    lines_.push_back(std::string(code) + " " + std::string(text));
  }
  std::vector<testing::HashText> Texts() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return texts_;
  }
  std::vector<std::shared_ptr<pack::Pack>> Packs() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return packs_;
  }
  std::vector<lang::TxRecord> Metered() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return metered_;
  }
  std::vector<std::string> Lines() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return lines_;
  }

 private:
  mutable Mutex mu_;
  std::vector<testing::HashText> texts_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<pack::Pack>> packs_ GUARDED_BY(mu_);
  std::vector<lang::TxRecord> metered_ GUARDED_BY(mu_);
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

std::shared_ptr<const secure::MasterState> Identity() {
  auto m = std::make_shared<secure::MasterState>();
  m->PCODE = 55;
  m->OID = 66;
  return m;
}

// The two senders (tasks not started unless asked) and a pool whose contexts use them.
struct SplitRig {
  explicit SplitRig(int mode = 4, int32_t max = 1024, int64_t queue = 1000,
                    dateutil::Clock* task_clock = nullptr, bool start_tasks = false)
      : conf([=](config::Config& c) {
          c.InternalTraceCollectingMode = mode;
          c.ProfileStepMaxCount = max;
          c.TraceTxSplitQueueSize = queue;
          c.Shutdown = false;
        }),
        clock(kT) {
    dateutil::Clock* tc = task_clock != nullptr ? task_clock : &clock;
    steps = std::make_unique<ProfileStepThread>(ProfileStepThread::Options{
        .config = conf.Fn(),
        .clock = tc,
        .identity = Identity,
        .zip = [this](pack::PackPtr p) { out.Pack(std::move(p)); },
        .print = [this](std::string_view c, std::string_view t) { out.Line(c, t); },
        .info = [this](std::string_view c, std::string_view t) { out.Line(c, t); },
    });
    children = std::make_unique<ProfileVirtualTxThread>(ProfileVirtualTxThread::Options{
        .config = conf.Fn(),
        .clock = tc,
        .identity = Identity,
        .send_hash_text = [this](contract::TextKind k, int32_t h,
                                 std::string_view t) { out.Text(k, h, t); },
        .add_virtual_tx = [this](const lang::TxRecord& r) { out.Meter(r); },
        .zip = [this](pack::PackPtr p) { out.Pack(std::move(p)); },
        .info = [this](std::string_view c, std::string_view t) { out.Line(c, t); },
    });
    if (start_tasks) {
      steps->Start();
      children->Start();
    }
    pool = TraceContextPool::Make(ContextSeams{
        conf.Fn(), &clock, steps.get(), children.get(),
        [this](contract::TextKind k, int32_t h, std::string_view t) { out.Text(k, h, t); }});
  }

  // A context of service "S" that started now.
  TraceContextPtr Open() {
    TraceContextPtr c = pool->Take();
    c->Txid = c->ProfileSeq = kParentTxid;
    c->ServiceName = "S";
    c->StartTime = clock.SystemNow();
    return c;
  }

  // Runs the virtual sender on every queued child.
  void SendChildren() {
    while (children->QueueSize() > 0) children->Turn();
  }

  std::vector<std::shared_ptr<pack::ProfilePack>> Profiles() const {
    std::vector<std::shared_ptr<pack::ProfilePack>> v;
    for (const auto& p : out.Packs()) {
      if (auto pp = std::dynamic_pointer_cast<pack::ProfilePack>(p)) v.push_back(pp);
    }
    return v;
  }
  std::vector<std::shared_ptr<pack::ProfileStepSplitPack>> Splits() const {
    std::vector<std::shared_ptr<pack::ProfileStepSplitPack>> v;
    for (const auto& p : out.Packs()) {
      if (auto sp = std::dynamic_pointer_cast<pack::ProfileStepSplitPack>(p)) v.push_back(sp);
    }
    return v;
  }

  testing::ConfigSlot conf;
  dateutil::ManualClock clock;
  Captured out;
  std::unique_ptr<ProfileStepThread> steps;
  std::unique_ptr<ProfileVirtualTxThread> children;
  std::shared_ptr<TraceContextPool> pool;
};

std::shared_ptr<step::MessageStep> AsMessage(const step::StepPtr& s) {
  return std::dynamic_pointer_cast<step::MessageStep>(s);
}

int64_t FieldLong(const lang::TxRecord& rec, const char* key) { return rec.Fields->GetLong(key); }

TEST(SplitCollectorTest, WorkedExampleCutsNamedChildrenAndKeepsOneMessageStepEach) {
  SplitRig rig;
  TraceContextPtr ctx = rig.Open();
  ASSERT_NE(dynamic_cast<ProfileSplitTxCollector*>(ctx->Profile.get()), nullptr);

  for (int i = 0; i < 1024; ++i) ctx->Profile->Add(Sql(i));
  EXPECT_EQ(rig.children->QueueSize(), 0);
  rig.clock.Set(kT + 9000);
  step::StepPtr first_of_second = Sql(9500);
  ctx->Profile->Add(first_of_second);

  StepList steps = ctx->Profile->GetSteps();
  ASSERT_EQ(steps.size(), 2u);
  auto m1 = AsMessage(steps[0]);
  ASSERT_NE(m1, nullptr);
  EXPECT_EQ(steps[1], first_of_second) << "the 1025th step is the first of the next child";
  EXPECT_EQ(first_of_second->GetIndex(), 1024);
  EXPECT_EQ(m1->GetStartTime(), 0);
  EXPECT_EQ(m1->Time, 9000);
  EXPECT_EQ(m1->Hash, hash::HashStr("Virtual-Tx"));
  EXPECT_EQ(m1->GetIndex(), 0);
  EXPECT_EQ(m1->Value, 0);

  for (int i = 0; i < 1023; ++i) ctx->Profile->Add(Sql(10000 + i));
  rig.clock.Set(kT + 15000);
  ctx->Profile->Add(Sql(15000));
  steps = ctx->Profile->GetSteps();
  ASSERT_EQ(steps.size(), 3u);
  auto m2 = AsMessage(steps[1]);
  ASSERT_NE(m2, nullptr);
  EXPECT_EQ(m2->GetStartTime(), 9000);
  EXPECT_EQ(m2->Time, 6000);
  EXPECT_EQ(ctx->Profile->GetSplitCount(), 0);
  EXPECT_EQ(ctx->Profile->GetStep4Error().size(), 1u) << "the last steps are the child chunk's";

  // The children at the sender, and the records they become.
  rig.SendChildren();
  const auto profiles = rig.Profiles();
  ASSERT_EQ(profiles.size(), 2u);
  const lang::TxRecord& c1 = profiles[0]->Transaction;
  const lang::TxRecord& c2 = profiles[1]->Transaction;
  EXPECT_EQ(m1->Desc, "S-1 <" + std::to_string(c1.Txid) + ">");
  EXPECT_EQ(m2->Desc, "S-2 <" + std::to_string(c2.Txid) + ">");
  EXPECT_NE(c1.Txid, c2.Txid);
  EXPECT_EQ(c1.Service, hash::HashStr("S-1"));
  EXPECT_EQ(c1.Elapsed, 9000);
  EXPECT_EQ(c2.Elapsed, 6000);
  EXPECT_EQ(c1.EndTime, kT + 9000);
  EXPECT_EQ(profiles[0]->GetTime(), kT + 9000);
  EXPECT_EQ(c2.Mcaller, kParentTxid);
  EXPECT_EQ(c2.Fields->GetString("TxType"), "Virtual");
  EXPECT_EQ(FieldLong(c2, "ParentTxid"), kParentTxid);
  EXPECT_EQ(FieldLong(c1, "FirstStepIdx"), 0);
  EXPECT_EQ(FieldLong(c2, "FirstStepIdx"), 1024);
  EXPECT_EQ(FieldLong(c2, "ParentElapsed"), 15000);
  EXPECT_EQ(c2.Apdex, 0);
  EXPECT_EQ(c2.Error, 0);
  EXPECT_EQ(profiles[0]->header.Pcode, 55);
  EXPECT_EQ(profiles[0]->header.Oid, 66);
  EXPECT_EQ(profiles[0]->header.Okind, 0);

  // Rebased to the child's own start: 9500 becomes 500.
  EXPECT_EQ(first_of_second->GetStartTime(), 500);
  const StepList wire = step::ToStepList(*profiles[1]->Steps);
  ASSERT_EQ(wire.size(), 1024u);
  EXPECT_EQ(wire[0]->GetStartTime(), 500);
  EXPECT_EQ(wire[0]->GetIndex(), 1024);
  EXPECT_EQ(c2.SqlCount, 1024);

  // The marker text once, the children's names as services, each child metered once.
  std::vector<testing::HashText> want = {
      {contract::WireByte(contract::TextKind::kMessage), hash::HashStr("Virtual-Tx"), "Virtual-Tx"},
      {contract::WireByte(contract::TextKind::kService), hash::HashStr("S-1"), "S-1"},
      {contract::WireByte(contract::TextKind::kService), hash::HashStr("S-2"), "S-2"}};
  EXPECT_EQ(rig.out.Texts(), want);
  ASSERT_EQ(rig.out.Metered().size(), 2u);
  EXPECT_EQ(rig.out.Metered()[1].Elapsed, 6000);
}

TEST(SplitCollectorTest, ChildRecordSumsItsStepsAndCopiesTheParentsCountersAtTheCut) {
  struct Case {
    const char* name;
    ParentSnapshot parent;
    std::vector<std::pair<const char*, int64_t>> fields;  // the parent fields expected
  };
  ParentSnapshot quiet;
  quiet.Txid = 9;
  ParentSnapshot busy = quiet;
  busy.SqlCount = 3;
  busy.SqlTime = 40;
  busy.HttpcCount = 2;
  busy.HttpcTime = 300;
  busy.RsCount = 5;
  busy.RsTime = (int64_t{1} << 32) + 7;  // cut to 32 bits
  busy.DbcTime = 11;
  const std::vector<Case> cases = {
      {"no SQL, no calls", quiet, {{"ParentElapsed", 1100}}},
      {"every counter",
       busy,
       {{"ParentElapsed", 1100},
        {"ParentSqlCount", 3},
        {"ParentSqlTime", 40},
        {"ParentHttpCallCount", 2},
        {"ParentHttpCallTime", 300},
        {"ParentFetchCount", 5},
        {"ParentFetchTime", 7},
        {"ParentDbcTime", 11}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rs = std::make_shared<step::ResultSetStep>();
    rs->Fetch = 30;
    rs->Elapsed = 4;
    auto httpc = std::make_shared<step::HttpcStepX>();
    httpc->Elapsed = 20;
    auto dbc = std::make_shared<step::DBCStep>();
    dbc->Elapsed = 6;
    StepList steps = {Sql(1000, 5), Sql(1001, 7), rs, httpc, dbc};
    for (auto& s : steps) s->SetStartTime(1000 + s->GetStartTime() % 1000);
    steps[0]->SetIndex(12);
    auto child =
        NewChildTx(kT, "S-3", 77, /*child_start=*/1000, /*child_elapsed=*/100, c.parent, steps);
    const lang::TxRecord rec = NewVirtualTxRecord(*child);
    EXPECT_EQ(rec.SqlCount, 2);
    EXPECT_EQ(rec.SqlTime, 12);
    EXPECT_EQ(rec.SqlFetchCount, 30);
    EXPECT_EQ(rec.SqlFetchTime, 4);
    EXPECT_EQ(rec.HttpcCount, 1);
    EXPECT_EQ(rec.HttpcTime, 20);
    EXPECT_EQ(rec.DbcTime, 6);
    EXPECT_EQ(steps[0]->GetStartTime(), 0);
    EXPECT_EQ(FieldLong(rec, "FirstStepIdx"), 12);
    std::vector<std::pair<std::string, int64_t>> got;
    for (auto keys = rec.Fields->Keys(); keys->HasMoreElements();) {
      const std::string key = keys->NextString();
      if (key.rfind("Parent", 0) == 0 && key != "ParentTxid") {
        got.push_back({key, rec.Fields->GetLong(key)});
      }
    }
    std::vector<std::pair<std::string, int64_t>> want(c.fields.begin(), c.fields.end());
    EXPECT_EQ(got, want);
  }
}

TEST(SplitCollectorTest, ACutCopiesTheContextsCountersAndNoReferenceToIt) {
  SplitRig rig(/*mode=*/4, /*max=*/1);
  TraceContextPtr ctx = rig.Open();
  ctx->SqlCount = 2;
  ctx->SqlTime = 30;
  ctx->Profile->Add(Sql());
  ctx->Profile->Add(Sql());  // cuts S-1 with the counters as they are now
  ctx->SqlCount = 99;
  CloseTraceContext(std::move(ctx));  // back to the pool, cleared, before the child is sent
  rig.SendChildren();
  const auto profiles = rig.Profiles();
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(FieldLong(profiles[0]->Transaction, "ParentSqlCount"), 2);
  EXPECT_EQ(FieldLong(profiles[0]->Transaction, "ParentSqlTime"), 30);
}

TEST(SplitCollectorTest, The1025thChildShipsTheFullParentChunkFirst) {
  SplitRig rig;
  TraceContextPtr ctx = rig.Open();
  const step::StepPtr s = Sql();  // one step object stored over and over keeps memory small
  for (int i = 0; i < 1024 * 1025; ++i) ctx->Profile->Add(s);
  EXPECT_EQ(ctx->Profile->GetSplitCount(), 0);
  EXPECT_TRUE(rig.Splits().empty());
  // The queue of children took the first 1000; the rest were refused and still numbered.
  EXPECT_EQ(rig.children->QueueSize(), 1000);
  EXPECT_EQ(ctx->Profile->GetSteps().size(), 1024u + 1024u);

  rig.clock.Advance(5);
  ctx->Profile->Add(s);  // cuts child 1025
  EXPECT_EQ(ctx->Profile->GetSplitCount(), 1);
  ASSERT_EQ(rig.steps->QueueSize(), 1);
  rig.steps->Turn();
  const auto splits = rig.Splits();
  ASSERT_EQ(splits.size(), 1u);
  EXPECT_EQ(splits[0]->Inx, 0);
  EXPECT_EQ(splits[0]->Txid, kParentTxid);
  EXPECT_EQ(splits[0]->GetTime(), kT + 5);
  EXPECT_EQ(splits[0]->header.Pcode, 55);
  EXPECT_EQ(splits[0]->header.Oid, 66);
  EXPECT_EQ(splits[0]->header.Okind, 0);
  const StepList shipped = step::ToStepList(*splits[0]->Steps);
  ASSERT_EQ(shipped.size(), 1024u);
  EXPECT_EQ(AsMessage(shipped[0])->Desc.rfind("S-1 <", 0), 0u);
  EXPECT_EQ(AsMessage(shipped[1023])->Desc.rfind("S-1024 <", 0), 0u);

  // The 1025th message step starts the next parent chunk.
  const StepList steps = ctx->Profile->GetSteps();
  ASSERT_EQ(steps.size(), 2u);
  ASSERT_NE(AsMessage(steps[0]), nullptr);
  EXPECT_EQ(AsMessage(steps[0])->Desc.rfind("S-1025 <", 0), 0u);
  EXPECT_TRUE(rig.out.Lines().empty()) << "refusals are silent";
}

TEST(SplitCollectorTest, FullQueuesLoseChunksAndChildrenSilentlyAndStillCount) {
  // Mode 3: the step-split queue holds 1000 chunks; the 1001st is lost and counted.
  {
    SplitRig rig(/*mode=*/3, /*max=*/1);
    TraceContextPtr ctx = rig.Open();
    ASSERT_NE(dynamic_cast<ProfileLargeCollector*>(ctx->Profile.get()), nullptr);
    for (int i = 0; i < 1002; ++i) ctx->Profile->Add(Sql());
    EXPECT_EQ(rig.steps->QueueSize(), 1000);
    EXPECT_EQ(ctx->Profile->GetSplitCount(), 1001);
    EXPECT_TRUE(rig.out.Lines().empty());
  }
  // Mode 4 with one place in each queue: a refused child still takes its number, a refused
  // parent chunk is still counted.
  {
    SplitRig rig(/*mode=*/4, /*max=*/1, /*queue=*/1);
    TraceContextPtr ctx = rig.Open();
    for (int i = 0; i < 4; ++i) ctx->Profile->Add(Sql());  // cuts S-1, S-2, S-3
    EXPECT_EQ(ctx->Profile->GetSplitCount(), 2);
    EXPECT_EQ(rig.steps->QueueSize(), 1);
    EXPECT_EQ(rig.children->QueueSize(), 1);
    const StepList steps = ctx->Profile->GetSteps();
    EXPECT_EQ(AsMessage(steps[0])->Desc.rfind("S-3 <", 0), 0u);
    rig.SendChildren();
    ASSERT_EQ(rig.Profiles().size(), 1u);
    EXPECT_EQ(rig.Profiles()[0]->Transaction.Service, hash::HashStr("S-1"));
    EXPECT_TRUE(rig.out.Lines().empty());
  }
}

// Split senders that accept everything and count it.
struct CountingSinks final : StepSplitSink, VirtualTxSink {
  bool Offer(std::unique_ptr<StepSplit>) override { return ++chunks, true; }
  bool Offer(std::unique_ptr<ChildTx>) override { return ++children, true; }
  std::atomic<int> chunks{0};
  std::atomic<int> children{0};
};

TEST(SplitCollectorTest, ASlotHandsOverToTheSendersInstalledThen) {
  testing::ConfigSlot conf([](config::Config& c) {
    c.InternalTraceCollectingMode = 4;
    c.ProfileStepMaxCount = 1;
    c.TraceTxSplitQueueSize = 1000;
  });
  dateutil::ManualClock clock(kT);
  SplitSenderSlot slot;
  const std::shared_ptr<TraceContextPool> pool = TraceContextPool::Make(ContextSeams{
      conf.Fn(), &clock, &slot, &slot, [](contract::TextKind, int32_t, std::string_view) {}});
  const auto run = [&] {
    TraceContextPtr c = pool->Take();
    c->Txid = c->ProfileSeq = kParentTxid;
    c->ServiceName = "S";
    c->StartTime = clock.SystemNow();
    for (int i = 0; i < 4; ++i) c->Profile->Add(Sql());  // cuts S-1, S-2, S-3
  };
  const auto sinks = std::make_shared<CountingSinks>();
  slot.Install({.step_split = sinks, .virtual_tx = sinks});
  run();
  const int chunks = sinks->chunks;
  EXPECT_GT(chunks, 0);
  EXPECT_EQ(sinks->children, 3);

  // Once uninstalled, the senders get nothing more: the items are lost as by a full queue.
  const SplitSenders replaced = slot.Install({});
  EXPECT_EQ(replaced.step_split, sinks);
  EXPECT_EQ(replaced.virtual_tx, sinks);
  run();
  EXPECT_EQ(sinks->chunks, chunks);
  EXPECT_EQ(sinks->children, 3);
}

TEST(SplitCollectorTest, PushPopAndOwnIndexesFollowTheCommonNumbering) {
  SplitRig rig(/*mode=*/4, /*max=*/2);
  TraceContextPtr ctx = rig.Open();
  IProfileCollector& c = *ctx->Profile;
  EXPECT_FALSE(c.HasStep());
  const step::StepPtr outer = Sql();
  c.Push(outer);  // index 0, not stored
  EXPECT_FALSE(c.HasStep());
  const step::StepPtr inner = Sql();
  c.Add(inner);
  EXPECT_EQ(inner->GetIndex(), 1);
  EXPECT_EQ(inner->GetParent(), 0);
  c.Pop(outer);
  const step::StepPtr placed = Sql();
  placed->SetIndex(40);
  placed->SetParent(3);
  placed->SetTrue(step::kOptIndexSupplied);
  c.Add(placed);  // the child chunk is full: cuts S-1 with inner and outer
  const step::StepPtr next = Sql();
  c.Add(next);
  EXPECT_EQ(placed->GetIndex(), 40);
  EXPECT_EQ(placed->GetParent(), 3);
  EXPECT_EQ(next->GetIndex(), 41);
  EXPECT_EQ(next->GetParent(), -1);
  c.AppendParentOffsetTime(100, {Sql(5)});  // cuts S-2
  EXPECT_EQ(c.GetLastSteps(5).back()->GetStartTime(), 105);
  EXPECT_EQ(c.GetSteps().size(), 3u);  // two message steps and the last step
}

TEST(SplitCollectorTest, AChildWithoutStepsIsDroppedAndTheSenderGoesOn) {
  SplitRig rig;
  ParentSnapshot parent;
  parent.Txid = 1;
  EXPECT_TRUE(rig.children->Add(kT, "S-1", 11, 0, 10, parent, {}));
  EXPECT_TRUE(rig.children->Add(kT, "S-2", 12, 0, 10, parent, {Sql()}));
  EXPECT_FALSE(rig.children->Offer(nullptr));
  rig.SendChildren();
  ASSERT_EQ(rig.Profiles().size(), 1u);
  EXPECT_EQ(rig.Profiles()[0]->Transaction.Txid, 12);
  EXPECT_EQ(rig.out.Metered().size(), 1u);
  EXPECT_EQ(rig.out.Texts().size(), 1u);
}

TEST(SplitCollectorTest, TheStepSenderLogsAFaultAndGoesOn) {
  testing::ConfigSlot conf([](config::Config& c) { c.Shutdown = false; });
  dateutil::ManualClock clock(kT);
  Captured out;
  bool fail = true;
  ProfileStepThread sender(ProfileStepThread::Options{
      .config = conf.Fn(),
      .clock = &clock,
      .identity = Identity,
      .zip =
          [&](pack::PackPtr p) {
            if (fail) throw std::runtime_error("zip gone");
            out.Pack(std::move(p));
          },
      .print = [&](std::string_view c, std::string_view t) { out.Line(c, t); },
      .info = [&](std::string_view c, std::string_view t) { out.Line(c, t); },
  });
  const auto chunk = [] {
    auto c = std::make_unique<StepSplit>();
    c->Txid = 3;
    return c;
  };
  EXPECT_TRUE(sender.Offer(chunk()));
  sender.Turn();
  EXPECT_EQ(out.Lines(), (std::vector<std::string>{"KX1300 Recover zip gone"}));
  fail = false;
  EXPECT_TRUE(sender.Offer(chunk()));
  sender.Turn();
  sender.Turn();  // nothing waiting: the take times out on the manual clock
  EXPECT_EQ(out.Packs().size(), 1u);

  // The observer takes the capacity of a reload.
  conf.Set([](config::Config& c) { c.TraceTxSplitQueueSize = 1; });
  sender.Run();
  EXPECT_TRUE(sender.Offer(chunk()));
  EXPECT_FALSE(sender.Offer(chunk()));
}

TEST(SplitCollectorTest, TheVirtualSenderBlocksUntilAnItemAndStopsOnTheSentinel) {
  SplitRig rig(/*mode=*/4, /*max=*/1024, /*queue=*/1000, &dateutil::SystemClock(),
               /*start_tasks=*/true);
  ParentSnapshot parent;
  EXPECT_TRUE(rig.children->Add(kT, "S-1", 11, 0, 10, parent, {Sql()}));
  ASSERT_TRUE(net::testing::Eventually([&] { return rig.Profiles().size() == 1; }));
  rig.children->Stop();  // its task waits in Get: the sentinel releases it
  rig.steps->Stop();
  const std::vector<std::string> lines = rig.out.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "KX211-10 Shutdown ProfileVirtualTxThread"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "KX211-09 Shutdown ProfileStepThread"), 1);
}

TEST(SplitCollectorConcurrent, ContextsOnManyThreadsCutChildrenIntoRunningSenders) {
  constexpr int kThreads = 4;
  constexpr int kStepsEach = 64 * 8 + 1;  // eight cuts per transaction at 64 steps a chunk
  SplitRig rig(/*mode=*/4, /*max=*/64, /*queue=*/100000, &dateutil::SystemClock(),
               /*start_tasks=*/true);
  std::vector<std::thread> threads;
  std::atomic<int> split_total{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&rig, &split_total] {
      TraceContextPtr ctx = rig.Open();
      for (int i = 0; i < kStepsEach; ++i) {
        ctx->SqlCount = i;
        ctx->Profile->Add(Sql(i));
      }
      split_total.fetch_add(ctx->Profile->GetSplitCount());
      EXPECT_EQ(ctx->Profile->GetSteps().size(), 8u + 1u);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(net::testing::Eventually(
      [&] { return rig.Profiles().size() == static_cast<size_t>(kThreads) * 8; }));
  rig.children->Stop();
  rig.steps->Stop();
  EXPECT_EQ(split_total.load(), 0);
  std::vector<int64_t> ids;
  for (const auto& p : rig.Profiles()) ids.push_back(p->Transaction.Txid);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "child ids repeat";
  EXPECT_EQ(rig.out.Metered().size(), static_cast<size_t>(kThreads) * 8);
}

TEST(SplitCollectorTest, ClearingAContextGivesAFreshCollectorOfTheModeConfiguredThen) {
  SplitRig rig(/*mode=*/4, /*max=*/1);
  TraceContextPtr ctx = rig.pool->Take();
  ASSERT_NE(dynamic_cast<ProfileSplitTxCollector*>(ctx->Profile.get()), nullptr);
  rig.conf.Set([](config::Config& c) {
    c.InternalTraceCollectingMode = 3;
    c.ProfileStepMaxCount = 1;
  });
  ctx->Clear();
  ASSERT_NE(dynamic_cast<ProfileLargeCollector*>(ctx->Profile.get()), nullptr);
  // The rebound collector reads the cleared context, not the record it replaced.
  ctx->Txid = 31;
  ctx->Profile->Add(Sql());
  ctx->Profile->Add(Sql());
  rig.steps->Turn();
  ASSERT_EQ(rig.Splits().size(), 1u);
  EXPECT_EQ(rig.Splits()[0]->Txid, 31);
  EXPECT_EQ(rig.Splits()[0]->GetTime(), kT) << "the large collector's corrected clock";
}

}  // namespace
}  // namespace tarvek::agent::trace
