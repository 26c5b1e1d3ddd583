/*
 * Covers the life of a trace context: taken from the pool, filled, registered in the manager under
 * its transaction id, removed, and cleared for reuse once its last reference is gone. Packets
 * reach handlers through a router that holds the trace lock while a handler runs, and the manager
 * closes lost transactions by putting packets through that same router. The single-threaded tests
 * pin down clearing, ordering and bounds. The last one lets two threads share the table, router
 * and pool, then balances the counts of ended and missed transactions.
 */
#include "agent/trace/trace_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/trace/trace_context_manager.h"
#include "agent/trace/tx_put.h"
#include "common/lang/pack/udp/tx_start_end_packs.h"
#include "common/lang/pack/udp/tx_step_packs.h"
#include "common/lang/step/sql_step_x.h"
#include "common/lang/value/text_values.h"
#include "common/util/dateutil/clock.h"
#include "tests/agent/trace/config_slot.h"

namespace tarvek::agent::trace {
namespace {

// The fields whose empty value is 0, false or the empty text.
// clang-format off
#define PLAIN_FIELDS(X) \
  X(Txid) X(IsStaticContents) X(ProfileSeq) X(Pid) X(ThreadId) X(StartCpu) X(StartMalloc) \
  X(EndCpu) X(EndMalloc) X(StartTime) X(EndTime) X(Elapsed) X(Status) X(ServiceHash) \
  X(ServiceName) X(RemoteIp) X(ErrorStep) X(Error) X(ErrorLevel) X(HttpMethod) \
  X(HttpContentType) X(HttpHost) X(HttpHostHash) X(SqlCount) X(SqlTime) X(DbcTime) \
  X(FetchCount) X(FetchTime) X(ExecutedSqlhash) X(ActiveSqlhash) X(ActiveDbc) X(HttpcCount) \
  X(HttpcTime) X(HttpcUrl) X(ActiveHttpcHash) X(WClientId) X(UserAgent) X(UserAgentString) \
  X(Referer) X(Login) X(ProfileActive) X(RsCount) X(RsTime) X(Mtid) X(Mdepth) X(McallerTxid) \
  X(McallerPcode) X(McallerSpec) X(McallerUrl) X(McallerUrlHash) X(McallerOid) \
  X(McallerOkind) X(McallerPoidKey) X(McallerStepId) X(OriginURL) X(AppCtx)
// clang-format on

void Poison(bool& v) { v = true; }
// Needed beside the template: assigning 7 to a std::string compiles and would store a single
// control character.
void Poison(std::string& v) { v = "poison"; }
template <typename N>
void Poison(N& v) {
  v = 7;
}

// Gives the fields a value other than their empty one, so that a field Clear forgets shows up in
// ExpectSameFields. A new plain field belongs in PLAIN_FIELDS, which feeds both the poisoning and
// the comparison; left out, it goes unchecked.
void PoisonAll(TraceContext& c) {
#define POISON(f) Poison(c.f);
  PLAIN_FIELDS(POISON)
#undef POISON
  c.ServiceURL = urlutil::NewURL("http://h/a?b=1");
  c.RefererURL = urlutil::NewURL("http://r/x");
  c.Thr = stat::ErrorThrowable{"t", "C", 3, "m", {1, 2}};
  c.SetExtraFieldString("k", "v");
  // These stay pending outside the map, so Clear has to drop them separately from Fields.
  c.SetEndFields({.x_trace_id = "t", .parent_id = 7, .php_usage = true});
  c.Profile->Add(step::NewSqlStepX());
}

void ExpectSameFields(TraceContext& got, const TraceContext& want) {
#define SAME(f) EXPECT_EQ(got.f, want.f) << #f;
  PLAIN_FIELDS(SAME)
#undef SAME
  EXPECT_EQ(got.ServiceURL.String(), want.ServiceURL.String());
  EXPECT_EQ(got.ServiceURL.Url, want.ServiceURL.Url);
  EXPECT_EQ(got.RefererURL.Url, want.RefererURL.Url);
  EXPECT_EQ(got.Thr.ErrorType, want.Thr.ErrorType);
  EXPECT_EQ(got.Thr.ErrorClassName, want.Thr.ErrorClassName);
  EXPECT_EQ(got.Thr.ErrorCode, want.Thr.ErrorCode);
  EXPECT_EQ(got.Thr.ErrorMessage, want.Thr.ErrorMessage);
  EXPECT_EQ(got.Thr.ErrorStack, want.Thr.ErrorStack);
  // This compares pointers, so for two separate contexts it holds when both are null. It must come
  // before the ExtraFields() call below, which creates the map.
  EXPECT_EQ(got.Fields, want.Fields);
  // The cleared context's held-back end fields went with it.
  EXPECT_EQ(got.ExtraFields()->Size(), 0);
  ASSERT_NE(got.Profile, nullptr);
  EXPECT_FALSE(got.Profile->HasStep());
}

// Members are initialised in the order declared, and the pool's initialiser uses conf and clock,
// so both must stay above it. The bound of 8 is what the pool counts in later tests rest on.
struct Env {
  testing::ConfigSlot conf;
  dateutil::ManualClock clock{1'000'000};
  std::shared_ptr<TraceContextPool> pool =
      TraceContextPool::Make(ContextSeams{conf.Fn(), &clock}, /*max_pooled=*/8);
};

TEST(TraceContextTest, ClearMakesAPoisonedContextEqualToANewOneWithACollectorOfTheCurrentMode) {
  Env env;
  TraceContextPtr used = env.pool->Take();
  PoisonAll(*used);

  // The mode changes after the context was taken, so Clear has to read the current configuration
  // rather than keep the collector it has.
  env.conf.Set([](config::Config& c) { c.InternalTraceCollectingMode = 2; });
  used->Clear();
  TraceContextPtr fresh = env.pool->Take();

  ExpectSameFields(*used, *fresh);
  EXPECT_NE(dynamic_cast<ProfileCircularCollector*>(used->Profile.get()), nullptr);
}

// Clear keeps the context's collector, emptied, while the mode and limits stay; a change of either
// gets a new one.
TEST(TraceContextTest, ClearKeepsTheCollectorUnlessTheModeOrLimitsChanged) {
  Env env;
  TraceContextPtr c = env.pool->Take();
  const IProfileCollector* first = c->Profile.get();
  c->Profile->Add(step::NewSqlStepX());
  c->Clear();
  EXPECT_EQ(c->Profile.get(), first);
  EXPECT_FALSE(c->Profile->HasStep());

  // The collector then is one of the new limits (its address may be the old one's again).
  env.conf.Set([](config::Config& k) { k.ProfileStepNormalCount = 5; });
  c->Clear();
  ASSERT_NE(dynamic_cast<ProfileNormalCollector*>(c->Profile.get()), nullptr);
  // Adds two steps more than the new limit of 5, so a collector still on the old limits would hold
  // 7.
  for (int i = 0; i < 7; ++i) c->Profile->Add(step::NewSqlStepX());
  EXPECT_EQ(c->Profile->GetSteps().size(), 5u);
}

TEST(TraceContextTest, APooledContextComesBackClearedAfterItsLastReferenceIsDropped) {
  Env env;
  TraceContextPtr first = env.pool->Take();
  // The raw address is kept only to recognise the record later, since first is moved from.
  TraceContext* address = first.get();
  PoisonAll(*first);
  TraceContextPtr holder = first;
  CloseTraceContext(std::move(first));
  EXPECT_EQ(env.pool->Pooled(), 0u) << "still held";
  // Clearing must wait for the last reference, because a holder may still be reading the fields.
  EXPECT_EQ(holder->OriginURL, "poison");
  holder.reset();
  EXPECT_EQ(env.pool->Pooled(), 1u);

  TraceContextPtr again = env.pool->Take();
  EXPECT_EQ(again.get(), address);
  EXPECT_EQ(again->OriginURL, "");
  EXPECT_EQ(again->AppCtx, "");
  EXPECT_EQ(again->Fields, nullptr);
  EXPECT_EQ(again->SqlCount, 0);
  EXPECT_FALSE(again->Profile->HasStep());
  CloseTraceContext(nullptr);  // ignored
}

// The map of a finished record may still travel in packs: the next transaction of the pooled
// record gets a map of its own, empty, and writes nothing into the old one.
TEST(TraceContextTest, AReusedRecordNeverSharesItsFieldsMap) {
  Env env;
  TraceContextPtr first = env.pool->Take();
  TraceContext* address = first.get();
  first->SetExtraFieldString("x-trace-id", "one");
  const std::shared_ptr<value::MapValue> carried = first->Fields;
  CloseTraceContext(std::move(first));

  // The second round covers a map that was created on an already reused record. Closing at the end
  // of each round puts the record back, so the next Take returns the same address.
  for (int round = 0; round < 2; ++round) {
    TraceContextPtr again = env.pool->Take();
    ASSERT_EQ(again.get(), address);
    EXPECT_EQ(again->Fields, nullptr);
    EXPECT_TRUE(again->ExtraFields()->IsEmpty());
    // ExtraFields() on the line before has created the new map, so two real maps are compared
    // here, not null with the old one.
    EXPECT_NE(again->Fields, carried);
    again->SetExtraFieldString("x-trace-id", "two");
    CloseTraceContext(std::move(again));
  }
  EXPECT_EQ(carried->Size(), 1);
  EXPECT_EQ(carried->GetString("x-trace-id"), "one");
}

TEST(TraceContextTest, ThePoolKeepsItsBoundAndFreesTheRest) {
  Env env;
  std::vector<TraceContextPtr> held;
  // All 12 are held at once, so none can be reused. Dropping them together offers 12 to a pool
  // that keeps 8, and the other 4 are freed.
  for (int i = 0; i < 12; ++i) held.push_back(env.pool->Take());
  held.clear();
  EXPECT_EQ(env.pool->Pooled(), 8u);
}

TEST(TraceContextTest, ExtraFieldsKeepTheOrderOfFirstSetting) {
  Env env;
  TraceContextPtr c = env.pool->Take();
  EXPECT_EQ(c->GetExtraField("x-trace-id"), nullptr);
  ASSERT_NE(c->Fields, nullptr) << "a read leaves an empty map behind";
  EXPECT_TRUE(c->ExtraFields()->IsEmpty());

  c->SetExtraFieldString("x-trace-id", "one");
  c->SetExtraField("user", value::NewTextValue("u"));
  // Setting a key again replaces the value but keeps its place, so x-trace-id still comes before
  // user.
  c->SetExtraFieldString("x-trace-id", "two");
  EXPECT_EQ(c->ExtraFields()->Size(), 2);
  EXPECT_EQ(c->ExtraFields()->GetString("x-trace-id"), "two");
  auto keys = c->ExtraFields()->Keys();
  ASSERT_TRUE(keys->HasMoreElements());
  EXPECT_EQ(keys->NextString(), "x-trace-id");
  EXPECT_EQ(keys->NextString(), "user");
}

// End fields stay plain until the map is asked for, then take their place in the setting order:
// after what was set before them, before what is set after.
TEST(TraceContextTest, EndFieldsJoinTheMapInTheirPlaceWhenItIsAskedFor) {
  Env env;
  TraceContextPtr c = env.pool->Take();
  c->SetExtraFieldString("before", "b");
  c->SetEndFields({.x_trace_id = "t", .parent_id = 9});
  // Reads Fields directly, because ExtraFields() would move the pending end fields into the map.
  EXPECT_EQ(c->Fields->Size(), 1) << "held back until asked for";
  // Setting a field has to bring in the pending end fields first, or "after" would land ahead of
  // them.
  c->SetExtraFieldString("after", "a");
  std::vector<std::string> keys;
  for (auto k = c->ExtraFields()->Keys(); k->HasMoreElements();) keys.push_back(k->NextString());
  EXPECT_EQ(keys, (std::vector<std::string>{"before", "x-trace-id", "x-parent-id", "after"}));
  EXPECT_EQ(c->ExtraFields()->GetString("x-trace-id"), "t");

  // Read first: the end fields of a second end packet go after those of the first.
  TraceContextPtr d = env.pool->Take();
  d->SetEndFields({.x_trace_id = "one"});
  // The pending fields of the first packet must not be lost or doubled: x-trace-id takes the newer
  // value and counts once among the 8 keys.
  d->SetEndFields({.x_trace_id = "two", .php_usage = true});
  EXPECT_NE(d->GetExtraField("peak-memory"), nullptr);
  EXPECT_EQ(d->ExtraFields()->GetString("x-trace-id"), "two");
  EXPECT_EQ(d->ExtraFields()->Size(), 8);
}

TEST(TraceContextTest, ElapsedTimeIsTheSystemClockMinusTheStart) {
  Env env;
  TraceContextPtr c = env.pool->Take();
  c->StartTime = 999'000;
  env.clock.Advance(250);
  // The clock stands at 1,000,000 + 250, and less the start of 999,000 that leaves 1250.
  EXPECT_EQ(c->GetElapsedTime(), 1250);
}

// Adds a router and a manager to Env. The manager is given pointers to the router and the clock,
// so it is declared after the router and is destroyed before both.
struct ManagerEnv : Env {
  explicit ManagerEnv(int64_t max_count = 5000) {
    TraceContextManager::Options o;
    o.max_count = max_count;
    o.router = &router;
    o.clock = &clock;
    manager = std::make_unique<TraceContextManager>(o);
  }
  // Uses one number as table key, Txid and ProfileSeq. When the caller ignores the returned
  // pointer, the table holds the only reference, so removing the entry sends the context back to
  // the pool.
  TraceContextPtr Open(int64_t txid, int64_t start = 0) {
    TraceContextPtr c = pool->Take();
    c->Txid = txid;
    c->ProfileSeq = txid;
    c->StartTime = start;
    manager->PutContext(txid, c);
    return c;
  }
  TxRouter router;
  std::unique_ptr<TraceContextManager> manager;
};

TEST(TraceContextManagerTest, AFullTableDropsTheOldestAndAReplacementKeepsItsPlace) {
  ManagerEnv env(/*max_count=*/2);
  env.Open(1);
  env.Open(2);
  env.Open(3);
  EXPECT_FALSE(env.manager->ContainsTxid(1));
  EXPECT_TRUE(env.manager->ContainsTxid(2));
  EXPECT_TRUE(env.manager->ContainsTxid(3));
  EXPECT_EQ(env.pool->Pooled(), 1u) << "the dropped context went back to the pool";

  TraceContextPtr second = env.manager->GetContext(2);
  // Take returns the context that was dropped for transaction 1, now cleared, which is why its
  // Txid reads 0. It takes over the place of 2, ahead of 3.
  TraceContextPtr replaced = env.manager->PutContext(2, env.pool->Take());
  EXPECT_EQ(replaced, second);
  std::vector<int64_t> order;
  for (const OpenContext& o : env.manager->SnapshotOpenContexts()) order.push_back(o.Txid);
  EXPECT_EQ(order, (std::vector<int64_t>{0, 3})) << "the new context under 2 has Txid 0";
  EXPECT_EQ(env.manager->RemoveContext(3)->Txid, 3);
  EXPECT_EQ(env.manager->RemoveContext(3), nullptr);
  EXPECT_EQ(env.manager->GetContext(42), nullptr);
}

TEST(TraceContextManagerTest, ClearReturnsEveryOpenContextToThePool) {
  ManagerEnv env;
  env.Open(1);
  env.Open(2);
  env.Open(3);
  env.manager->Clear();
  EXPECT_EQ(env.manager->Size(), 0);
  EXPECT_EQ(env.pool->Pooled(), 3u);
}

TEST(TraceContextManagerTest, SnapshotCopiesWhatTheCounterTaskReads) {
  ManagerEnv env;
  env.Open(5, 100)->WClientId = -9;
  env.Open(6, 200);
  const auto snap = env.manager->SnapshotOpenContexts();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].Txid, 5);
  EXPECT_EQ(snap[0].ProfileSeq, 5);
  EXPECT_EQ(snap[0].StartTime, 100);
  EXPECT_EQ(snap[0].WClientId, -9);
  EXPECT_EQ(snap[1].Txid, 6);
}

// No context 77 is open here, yet both packets are put: the manager leaves it to the end handler
// to find out whether the transaction still exists.
TEST(TraceContextManagerTest, RemoveLostContextPutsAMessageAndThenAnEndEachUnderTheLock) {
  ManagerEnv env;
  std::vector<std::string> seen;
  env.router.On<pack::udp::UdpTxMessagePack>([&](pack::udp::UdpTxMessagePack& p) {
    // TryLock fails even on the thread that is running the handler, so the lock is not re-entrant
    // and a handler must not try to take it.
    EXPECT_FALSE(env.router.lock().TryLock()) << "handled under the trace lock";
    seen.push_back("11 ver=" + std::to_string(p.Ver) + " flush=" + std::to_string(p.Flush) +
                   " time=" + std::to_string(p.Time) + " txid=" + std::to_string(p.Txid) + " " +
                   p.Hash + "|" + p.Value + "|" + p.Desc);
  });
  env.router.On<pack::udp::UdpTxEndPack>([&](pack::udp::UdpTxEndPack& p) {
    EXPECT_FALSE(env.router.lock().TryLock());
    seen.push_back("255 ver=" + std::to_string(p.Ver) + " flush=" + std::to_string(p.Flush) +
                   " time=" + std::to_string(p.Time) + " txid=" + std::to_string(p.Txid) + " cpu=" +
                   std::to_string(p.Cpu) + " mem=" + std::to_string(p.Mem) + " host=" + p.Host +
                   " uri=" + p.Uri + " url=" + std::to_string(p.ServiceURL.has_value()));
  });

  env.manager->RemoveLostContext(77);

  EXPECT_EQ(seen, (std::vector<std::string>{
                      "11 ver=50100 flush=0 time=1000000 txid=77 Lost Connection|0|",
                      "255 ver=50100 flush=1 time=1000000 txid=77 cpu=-1 mem=-1 host= uri= url=0",
                  }));
  // A successful TryLock takes the lock, so it has to be released again.
  ASSERT_TRUE(env.router.lock().TryLock()) << "released after each packet";
  env.router.lock().Unlock();
}

TEST(TxRouterTest, AThrowingHandlerLeavesTheTraceLockFreeAndOtherTypesAreIgnored) {
  TxRouter router;
  router.On<pack::udp::UdpTxErrorPack>(
      [](pack::udp::UdpTxErrorPack&) { throw std::runtime_error("bad packet"); });
  auto error = pack::udp::NewUdpTxErrorPack();
  EXPECT_THROW(router.Put(error.get()), std::runtime_error);
  ASSERT_TRUE(router.lock().TryLock());
  router.lock().Unlock();

  auto method = pack::udp::NewUdpTxMethodPack();
  router.Put(method.get());  // no handler: ignored
  router.Put(nullptr);
  ASSERT_TRUE(router.lock().TryLock());
  router.lock().Unlock();
}

// The datagram worker opens, fills and ends transactions while the counter task snapshots the
// open ones and closes those it finds lost, all contexts going round through the pool.
TEST(TraceContextConcurrent, TxPutRacesSnapshotsAndLostContextClosing) {
  // The default bound of 5000 is above the 3000 transactions used, so no context is evicted and
  // each one must be closed by an end packet.
  ManagerEnv env;
  TraceContextManager& m = *env.manager;
  std::atomic<int> ended{0};
  std::atomic<int> not_found{0};
  env.router.On<pack::udp::UdpTxStartPack>([&](pack::udp::UdpTxStartPack& p) {
    TraceContextPtr c = env.pool->Take();
    c->Txid = p.Txid;
    c->ProfileSeq = p.Txid;
    c->StartTime = p.Time;
    m.PutContext(p.Txid, std::move(c));
  });
  env.router.On<pack::udp::UdpTxMessagePack>([&](pack::udp::UdpTxMessagePack& p) {
    if (TraceContextPtr c = m.GetContext(p.Txid)) {
      // Neither the profile nor SqlCount is guarded here; only the router's lock keeps the two
      // threads from touching them together.
      c->Profile->Add(step::NewSqlStepX());
      c->SqlCount++;
    }
  });
  env.router.On<pack::udp::UdpTxEndPack>([&](pack::udp::UdpTxEndPack& p) {
    // Removal decides who closes a transaction: the first end packet gets the context, and a later
    // one for the same id gets null and is counted.
    TraceContextPtr c = m.RemoveContext(p.Txid);
    if (c == nullptr) {
      not_found++;
      return;
    }
    EXPECT_EQ(c->Txid, p.Txid);
    // Both grow by one in the message handler, so a leftover of only one of them from an earlier
    // use of the pooled context would break the match.
    EXPECT_EQ(static_cast<int>(c->Profile->GetSteps().size()), c->SqlCount);
    ended++;
    CloseTraceContext(std::move(c));
  });

  constexpr int kTx = 3000;
  std::atomic<int64_t> newest{0};
  std::thread worker([&] {
    for (int64_t id = 1; id <= kTx; ++id) {
      auto start = pack::udp::NewUdpTxStartPack();
      start->Txid = id;
      start->Time = id;
      env.router.Put(start.get());
      auto msg = pack::udp::NewUdpTxMessagePack();
      msg->Txid = id;
      env.router.Put(msg.get());
      // Every third transaction gets no end packet, which leaves 1000 of the 3000 for the snapshot
      // loop to close.
      if (id % 3 != 0) {
        auto end = pack::udp::NewUdpTxEndPack();
        end->Txid = id;
        env.router.Put(end.get());
      }
      // Published after the packets of this id, so the loop below does not take a transaction for
      // lost while its message is still to come.
      newest = id;
    }
  });
  int lost = 0;
  // Both conditions are needed, since the table can be empty for a moment while the worker is
  // still opening transactions.
  while (newest.load() < kTx || m.Size() > 0) {
    for (const OpenContext& o : m.SnapshotOpenContexts()) {
      // StartTime is the id, so this measures lag in transactions: id 3 counts as lost once newest
      // reaches 24. After the last id, whatever is still open is closed. The worker may have ended
      // the transaction since the snapshot, and the lost end then finds nothing.
      if (o.StartTime + 20 < newest.load() || newest.load() == kTx) {
        // ProfileSeq works as the key because the start handler sets it to the Txid.
        m.RemoveLostContext(o.ProfileSeq);
        ++lost;
      }
    }
  }
  worker.join();
  m.Clear();

  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(ended.load(), kTx) << "every transaction ended exactly once";
  // The ends put are one per lost call plus the worker's 2000; of these, 3000 found a context and
  // the rest did not. With 1004 lost calls, 4 ends must have found nothing.
  EXPECT_EQ(not_found.load() + kTx, lost + kTx * 2 / 3) << "lost ends of closed ids not found";
  EXPECT_LE(env.pool->Pooled(), 8u);
}

}  // namespace
}  // namespace tarvek::agent::trace
