#include "agent/trace/tx_record_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "agent/trace/profile_sender.h"
#include "agent/trace/tx_handlers.h"
#include "agent/trace/tx_start_end.h"
#include "common/util/hash/hash.h"
#include "tests/agent/trace/trace_env_fixture.h"

namespace tarvek::agent::trace {
namespace {

constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();

// Transactions with the figures the language side reported, as start and end packets (or one
// start-and-end packet), and what the record built from them carries.
struct Case {
  const char* name;
  bool start_end;  // one packet 254: the start figures only, `elapsed` given
  int64_t start_time, end_time;
  int32_t elapsed;  // 254 only
  int64_t start_cpu, end_cpu, start_mem, end_mem;
  // The record of the profile (and of the meter at an end packet).
  int32_t want_elapsed, want_cpu;
  int64_t want_malloc;
  // The meter's record at a start-and-end packet: the figures themselves.
  int32_t want_meter_cpu = 0;
  int64_t want_meter_malloc = 0;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"honest", false, 1'000, 1'250, 0, 100, 250, 2'000, 5'000, 250, 150, 3'000},
      {"memory near the top", false, 0, 10, 0, 0, 0, 0, 9'000'000'000'000'000'000, 10, 0,
       9'000'000'000'000'000'000},
      {"memory from the bottom", false, 0, 10, 0, 0, 0, kMin64, 5, 10, 0, kMin64 + 5},
      {"memory end unknown", false, 0, 10, 0, 0, 0, kMax64, -1, 10, 0, -1},
      {"cpu from the top", false, 0, 10, 0, kMax64, 0, 0, 0, 10, 1, 0},
      {"cpu across the whole range", false, 0, 10, 0, kMin64, kMax64, 0, 0, 10, -1, 0},
      {"cpu end unknown", false, 0, 10, 0, 5, kMin64, 0, 0, 10, -1, 0},
      {"start after end", false, 5'000, 1'000, 0, 0, 0, 0, 0, -4'000, 0, 0},
      {"across the whole clock", false, kMax64, kMin64, 0, 0, 0, 0, 0, 1, 0, 0},
      {"beyond 32 bits of time", false, 0, (int64_t{1} << 32) + 7, 0, 0, 0, 0, 0, 7, 0, 0},
      {"the longest time", false, 0, kMax32, 0, 0, 0, 0, 0, kMax32, 0, 0},
      {"start-and-end at the top", true, 0, 0, kMax32, kMax64, 0, kMax64, 0, kMax32, 0, 0, -1,
       kMax64},
      {"start-and-end negative", true, 0, 0, kMin32, kMin64, 0, kMin64, 0, kMin32, -1, -1, -1, -1},
  };
  return cases;
}

struct Tx : testing::TraceEnvFixture {
  Tx() { RegisterTxHandlers(router, env); }

  // Sends the case's packets for `txid`; the context handed to the profile queue.
  TraceContextPtr Run(const Case& c, int64_t txid) {
    if (c.start_end) {
      auto p = pack::udp::NewUdpTxStartEndPack();
      Fill(*p, txid, c.start_time, c.start_cpu, c.start_mem);
      p->Elapsed = c.elapsed;
      router.Put(p.get());
    } else {
      auto s = pack::udp::NewUdpTxStartPack();
      Fill(*s, txid, c.start_time, c.start_cpu, c.start_mem);
      router.Put(s.get());
      auto e = pack::udp::NewUdpTxEndPack();
      e->Txid = txid;
      e->Time = c.end_time;
      e->Cpu = c.end_cpu;
      e->Mem = c.end_mem;
      router.Put(e.get());
    }
    std::vector<TraceContextPtr> queued = TakeProfiles();
    EXPECT_EQ(queued.size(), 1u);
    return queued.empty() ? nullptr : queued.front();
  }

  template <typename P>
  static void Fill(P& p, int64_t txid, int64_t time, int64_t cpu, int64_t mem) {
    p.Txid = txid;
    p.Time = time;
    p.Cpu = cpu;
    p.Mem = mem;
    p.Host = "web1";
    p.Uri = "/cart";
    p.HttpMethod = "GET";
    p.Process();
  }
};

// Every case three times through the transaction end (meter) and the profile sender (record and
// service statistics): the figures wrap and the sums wrap, with no signed overflow anywhere.
TEST(TxRecordBuilderTest, ExtremeFiguresThroughTheMeterAndTheProfileSender) {
  Tx f;
  const std::shared_ptr<const config::Config> conf = f.conf.Fn()();
  // The expected sums, added in unsigned arithmetic.
  uint64_t count = 0, time_sum = 0, time_std = 0, malloc_sum = 0, cpu_sum = 0;
  int64_t txid = 0;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    for (int repeat = 0; repeat < 3; ++repeat) {
      TraceContextPtr ctx = f.Run(c, ++txid);
      ASSERT_NE(ctx, nullptr);
      const TxEndKind kind = c.start_end ? TxEndKind::kStartEnd : TxEndKind::kEnd;
      const lang::TxRecord meter = MeterTxRecord(f.env, *ctx, kind);
      auto pack = NewProfilePackOf(f.env, *conf, *ctx);
      const lang::TxRecord& profile = pack->Transaction;

      EXPECT_EQ(profile.Elapsed, c.want_elapsed);
      EXPECT_EQ(profile.CpuTime, c.want_cpu);
      EXPECT_EQ(profile.Malloc, c.want_malloc);
      EXPECT_EQ(meter.Elapsed, c.want_elapsed);
      EXPECT_EQ(meter.CpuTime, c.start_end ? c.want_meter_cpu : c.want_cpu);
      EXPECT_EQ(meter.Malloc, c.start_end ? c.want_meter_malloc : c.want_malloc);

      SendProfile(f.env, *ctx, std::move(pack));
      const uint64_t elapsed = c.want_elapsed < 0 ? 0 : static_cast<uint64_t>(c.want_elapsed);
      ++count;
      time_sum += elapsed;
      time_std += elapsed * elapsed;
      malloc_sum += static_cast<uint64_t>(c.want_malloc);
      cpu_sum += static_cast<uint64_t>(int64_t{c.want_cpu});
    }
  }

  const std::shared_ptr<service::TransactionRec> tx =
      f.stat_tranx.GetService(hash::HashStr("/cart"));
  ASSERT_NE(tx, nullptr);
  EXPECT_EQ(tx->Count, static_cast<int32_t>(count));
  EXPECT_EQ(tx->TimeSum, static_cast<int64_t>(time_sum));
  EXPECT_EQ(tx->TimeStd, static_cast<int64_t>(time_std));
  EXPECT_EQ(tx->MallocSum, static_cast<int64_t>(malloc_sum));
  EXPECT_EQ(tx->CpuSum, static_cast<int64_t>(cpu_sum));
  EXPECT_EQ(tx->TimeMax, kMax32);

  const meter::HitBucketTotals metered = f.meter_service.GetBucket()->Totals();
  EXPECT_EQ(metered.Count, static_cast<int32_t>(count));
  EXPECT_EQ(metered.Timesum, static_cast<int64_t>(time_sum));
  EXPECT_EQ(metered.TimeSqrSum, static_cast<int64_t>(time_std));
}

// The step counters of the context as the language side may have driven them, and the end's
// record: the fetch time is cut to 32 bits, the rest copied.
TEST(TxRecordBuilderTest, CountersAtTheirBoundsAreCopied) {
  testing::TraceEnvFixture f;
  TraceContextPtr ctx = f.pool->Take();
  ctx->SqlCount = kMin32;
  ctx->SqlTime = kMax32;
  ctx->RsCount = kMin32;
  ctx->RsTime = (int64_t{1} << 32) - 1;
  ctx->HttpcCount = kMax32;
  ctx->HttpcTime = kMin32;
  ctx->DbcTime = -1;
  for (TxEndKind kind : {TxEndKind::kEnd, TxEndKind::kStartEnd}) {
    lang::TxRecord r;
    BuildTxRecord(*ctx, 0, kind, nullptr, r);
    EXPECT_EQ(r.SqlCount, kMin32);
    EXPECT_EQ(r.SqlTime, kMax32);
    EXPECT_EQ(r.SqlFetchCount, kMin32);
    EXPECT_EQ(r.SqlFetchTime, -1);
    EXPECT_EQ(r.HttpcCount, kMax32);
    EXPECT_EQ(r.HttpcTime, kMin32);
    EXPECT_EQ(r.DbcTime, -1);
  }
}

}  // namespace
}  // namespace tarvek::agent::trace
