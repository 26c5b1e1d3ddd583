// The statistics fold of one finished PHP request: the service record, one host-by-service
// (kind A) and one status-by-service (kind B) cell, the client address, the user agent, three
// SQL and one HTTP-call records, and the application context. The baseline does the same updates
// on plain unlocked hash maps; x_vs_plain is the tables' time per request divided by the
// baseline's in the same run.
//
// BM_StatFlushFullTables fills every table to its default limit and flushes them once, as the
// flusher does at a period end, while a writer keeps adding to the tables: it reports the flush's
// duration (flush_ms), the longest single add of the writer during it (writer_max_wait_us) and the
// heap the full tables took (heap_full_mb).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "agent/appctx/app_ctx_stat_collector.h"
#include "agent/stat/mtrace_key.h"
#include "agent/stat/stat_error.h"
#include "agent/stat/stat_httpc.h"
#include "agent/stat/stat_remote_ip.h"
#include "agent/stat/stat_remote_ip_url.h"
#include "agent/stat/stat_sql.h"
#include "agent/stat/stat_tranx.h"
#include "agent/stat/stat_tranx_domain.h"
#include "agent/stat/stat_tranx_gateway.h"
#include "agent/stat/stat_tranx_login.h"
#include "agent/stat/stat_tranx_mt_caller.h"
#include "agent/stat/stat_tranx_referer.h"
#include "agent/stat/stat_tranx_status.h"
#include "agent/stat/stat_user_agent.h"
#include "common/lang/tx_record.h"
#include "common/util/dateutil/clock.h"
#include "tests/testing/config_record.h"

namespace {

using namespace tarvek;
using namespace tarvek::agent;

// Bounds the service ids to 1000 to 1199. Host and status in RequestAt follow from the service, so
// the pair tables reach 200 keys rather than 600 (hosts) or 400 (statuses), and after the first
// 200 requests their updates hit existing cells.
constexpr int kServices = 200;

struct Request {
  int32_t service, host, address, agent, status, elapsed;
  bool error;
};
// Depends on n alone, so the tables and the baseline see the same sequence. For n = 250, s is 50:
// service 1050, host 52, address 0x0A000000 + 250, agent 80, status 404, elapsed 9250 % 3000 =
// 250, and error set, since 250 is a multiple of 50. The whole pattern repeats every 3000
// requests, and addresses every 1000.
Request RequestAt(uint64_t n) {
  const auto s = static_cast<int32_t>(n % kServices);
  return Request{1000 + s,
                 50 + s % 3,
                 0x0A000000 + static_cast<int32_t>(n % 1000),
                 70 + static_cast<int32_t>(n % 20),
                 n % 10 == 0 ? 404 : 200,
                 static_cast<int32_t>(n * 37 % 3000),
                 n % 50 == 0};
}

// Member order matters: the seams hold the address of clock and a callback that reads conf through
// this, and the tables are built from the seams. The captured this also means an instance must
// stay where it was built, so the benchmarks hold it by unique_ptr and never copy or move it.
struct Tables {
  dateutil::ManualClock clock{1'700'000'000'000};
  std::shared_ptr<const config::Config> conf =
      testing::ConfigWith([](config::Config& c) { c.AppContextEnabled = true; });
  // The send, text and log callbacks discard their arguments, so a flush is timed without
  // transmission or output. Nothing here advances the clock either.
  stat::StatSeams seams = [this] {
    stat::StatSeams s;
    s.config = [this] { return conf; };
    s.clock = &clock;
    s.send = [](pack::PackPtr) {};
    s.zip = [](pack::PackPtr) {};
    s.send_hash_text = [](contract::TextKind, int32_t, std::string_view) {};
    s.print = [](std::string_view, std::string_view) {};
    s.info = s.print;
    return s;
  }();
  stat::StatTranx tranx{seams};
  stat::StatSql sql{seams};
  stat::StatHttpc httpc{seams};
  stat::StatRemoteIp ip{seams};
  stat::StatUserAgent agent{seams};
  stat::StatTranxDomain domain{seams};
  stat::StatTranxStatus status{seams};
  appctx::AppCtxStatCollector ctx{{seams.config, &clock,
                                   [] { return std::make_shared<const secure::MasterState>(); },
                                   [](pack::PackPtr) {}, seams.print}};

  // The constants in the service record mirror the other calls: three SQL adds of 3 give SqlCount
  // 3 and SqlTime 9, and the HTTP call of 15 gives HttpcTime 15. A change here needs the same
  // change in Plain::Add, or x_vs_plain compares different work.
  void Add(uint64_t n) {
    const Request r = RequestAt(n);
    for (int32_t sql_hash : {11, 12, 13}) sql.AddSqlTime(r.service, 7, sql_hash, 3, false);
    httpc.AddHttpcTime(r.service, 21, 22, 443, 15, false);
    tranx.UpdateService(r.service, [&](service::TransactionRec& rec) {
      ++rec.Count;
      rec.TimeSum += r.elapsed;
      if (r.error) ++rec.Error;
      rec.SqlCount += 3;
      rec.SqlTime += 9;
      ++rec.HttpcCount;
      rec.HttpcTime += 15;
    });
    domain.UpdateService(r.host, r.service,
                         [&](service::TimeCount& c) { c.Add(r.elapsed, r.error); });
    status.Add(r.status, r.service, r.elapsed, r.error ? 1 : 0);
    ip.IncRemoteIp(r.address);
    agent.IncUserAgent(r.agent);
    lang::TxRecord tx;
    tx.Elapsed = r.elapsed;
    ctx.EndTx("/shop", tx);
  }
};

// The same updates on plain unlocked hash maps.
struct Plain {
  struct Cell {
    int32_t count = 0, error = 0;
    int64_t time = 0;
  };
  struct Record {
    int32_t count = 0, error = 0, min = 0, max = 0;
    int64_t time = 0, std = 0;
    int32_t service = 0;
  };
  std::unordered_map<int32_t, service::TransactionRec> tranx;
  std::unordered_map<int64_t, Record> sql, httpc;
  std::unordered_map<int64_t, Cell> domain, status;
  std::unordered_map<int32_t, int32_t> ip, agent;
  std::unordered_map<std::string, Cell> ctx;

  // Going through unsigned keeps a negative low half from spreading its sign bits over the high
  // half. Pair(7, 11) is 7 * 2^32 + 11 = 30064771083, and Pair(0, -1) is 0xFFFFFFFF, not -1.
  static int64_t Pair(int32_t high, int32_t low) {
    return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32 |
                                static_cast<uint32_t>(low));
  }
  // min starts at 0, so the first call has to set it whatever t is; otherwise no positive time
  // would ever replace it. std accumulates squares, widened before the multiplication so that a
  // large t does not overflow 32 bits: two calls with t = 3 leave time 6 and std 18.
  static void Time(Record& r, int32_t service, int32_t t, bool error) {
    ++r.count;
    r.time += t;
    r.std += int64_t{t} * t;
    if (r.count == 1 || t < r.min) r.min = t;
    if (t > r.max) r.max = t;
    if (error) ++r.error;
    r.service = service;
  }

  void Add(uint64_t n) {
    const Request r = RequestAt(n);
    for (int32_t sql_hash : {11, 12, 13}) Time(sql[Pair(7, sql_hash)], r.service, 3, false);
    // The port is mixed into the low half of the key: 22 ^ 443 = 429. The inputs are constant, so
    // this map holds a single record.
    Time(httpc[Pair(21, 22) ^ 443], r.service, 15, false);
    // operator[] value-initialises a missing record, so new keys count from zero. References into
    // an unordered_map survive later insertions.
    service::TransactionRec& rec = tranx[r.service];
    ++rec.Count;
    rec.TimeSum += r.elapsed;
    if (r.error) ++rec.Error;
    rec.SqlCount += 3;
    rec.SqlTime += 9;
    ++rec.HttpcCount;
    rec.HttpcTime += 15;
    Cell& d = domain[Pair(r.host, r.service)];
    ++d.count;
    d.time += r.elapsed;
    if (r.error) ++d.error;
    Cell& s = status[Pair(r.status, r.service)];
    ++s.count;
    s.time += r.elapsed;
    if (r.error) ++s.error;
    ++ip[r.address];
    ++agent[r.agent];
    Cell& c = ctx["/shop"];
    ++c.count;
    c.time += r.elapsed;
  }
};

// Nanoseconds per baseline request, measured once per process.
double PlainNs() {
  // The static initialiser runs once, on first use. Its 200,000 warm-up rounds insert every key
  // that RequestAt can produce, so the timed 2,000,000 rounds measure updates and not insertions
  // or rehashing.
  static const double ns = [] {
    Plain plain;
    constexpr uint64_t kRounds = 2'000'000;
    for (uint64_t n = 0; n < kRounds / 10; ++n) plain.Add(n);
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t n = 0; n < kRounds; ++n) plain.Add(n);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(plain.tranx);
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / kRounds;
  }();
  return ns;
}

// The baseline is fetched before t0, since its first call runs the whole baseline loop. Taking add
// by its own lambda type lets the call be inlined, which keeps dispatch cost out of the ratio.
template <typename Add>
void Measure(benchmark::State& state, Add add) {
  const double baseline = PlainNs();
  uint64_t n = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) add(n++);
  const auto t1 = std::chrono::steady_clock::now();
  const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() /
                    static_cast<double>(state.iterations());
  state.counters["ns_per_tx"] = ns;
  state.counters["x_vs_plain"] = ns / baseline;
}

// Divides Plain::Add by its own cost from PlainNs, so x_vs_plain should be near 1; the distance
// from 1 shows the noise of the run.
void BM_StatPlainBaseline(benchmark::State& state) {
  Plain plain;
  Measure(state, [&](uint64_t n) { plain.Add(n); });
}
BENCHMARK(BM_StatPlainBaseline);

void BM_StatFoldOneTransaction(benchmark::State& state) {
  auto tables = std::make_unique<Tables>();
  Measure(state, [&](uint64_t n) { tables->Add(n); });
}
BENCHMARK(BM_StatFoldOneTransaction);

// Heap bytes in use (freed memory that the allocator keeps does not count).
int64_t HeapInUse() { return static_cast<int64_t>(mallinfo2().uordblks); }

// Every table filled to its default limit, then one flush while a writer keeps updating.
void BM_StatFlushFullTables(benchmark::State& state) {
  // Every iteration builds and fills new tables. The counters are assigned, not summed, so the
  // report shows the last iteration's values.
  for (auto _ : state) {
    state.PauseTiming();
    const int64_t heap_before = HeapInUse();
    auto t = std::make_unique<Tables>();
    // These tables use callbacks and a clock that live inside *t, so they must not be called after
    // t.reset().
    stat::StatTranxLogin login(t->seams);
    stat::StatTranxReferer referer(t->seams);
    stat::StatTranxMtCaller mt(t->seams);
    stat::StatRemoteIPURL ip_url(t->seams);
    stat::StatTranxGateway gateway(t->seams);
    stat::StatError errors(t->seams);
    // A kind-B table holds 700 keys until its first send, then up to its limit.
    t->status.Add(200, 1, 1, 0);
    t->status.Send(1);
    ip_url.UpdateService(1, 1, [](service::TimeCount&) {});
    ip_url.Send(1);
    gateway.Add(1, 1, 1, 1, 1, 0);
    gateway.Send(1);
    auto count = [](service::TimeCount& c) { c.Add(5, false); };
    for (int32_t i = 0; i < 5000; ++i) {
      t->tranx.UpdateService(i, [](service::TransactionRec& r) { ++r.Count; });
      t->sql.AddSqlTime(1, i, i + 1, 3, false);
      t->httpc.AddHttpcTime(1, i + 1, 2, 80, 3, false);
    }
    for (int32_t i = 0; i < 7000; ++i) {
      t->domain.UpdateService(i, 1, count);
      login.UpdateService(i, 1, count);
      referer.UpdateService(i, 1, count);
      mt.UpdateService(stat::MtraceKEY(1, 2, 3, 4, i), count);
    }
    for (int32_t i = 0; i < 10000; ++i) {
      t->ip.IncRemoteIp(i + 1);
      ip_url.UpdateService(i + 1, 1, count);
      // The service i differs on each pass, so these are 10,000 distinct pairs although the status
      // cycles through 300 values.
      t->status.Add(200 + i % 300, i, 5, 0);
      gateway.Add(i, 200, 5, 1, 1, 0);
    }
    stat::ErrorThrowable e;
    for (int32_t i = 0; i < 500; ++i) {
      e.ErrorClassName = "E" + std::to_string(i);
      errors.AddError(e, "m", 1, false, nullptr, 0, 0);
      t->agent.IncUserAgent(i + 1);
    }
    // Read before the writer thread starts, so its allocations stay out of the figure.
    const int64_t heap_full = HeapInUse();

    // A writer updating existing records while the flush runs.
    std::atomic<bool> flushing{true};
    // The writer alone stores here, so a separate load and store suffice without a
    // compare-exchange.
    std::atomic<int64_t> max_wait_ns{0};
    // Keys stay within the ranges filled above: n = 7000 updates SQL key 2000 and domain key 0.
    // One measured time spans an SQL add and a domain add together, and measuring starts before
    // the first Send.
    std::thread writer([&] {
      uint64_t n = 0;
      while (flushing.load()) {
        const auto a = std::chrono::steady_clock::now();
        t->sql.AddSqlTime(1, static_cast<int32_t>(n % 5000), static_cast<int32_t>(n % 5000) + 1, 3,
                          false);
        t->domain.UpdateService(static_cast<int32_t>(n % 7000), 1, count);
        const auto b = std::chrono::steady_clock::now();
        const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
        if (ns > max_wait_ns.load()) max_wait_ns.store(ns);
        ++n;
      }
    });
    state.ResumeTiming();
    const auto f0 = std::chrono::steady_clock::now();
    t->tranx.Send(2);
    t->domain.Send(2);
    mt.Send(2);
    login.Send(2);
    referer.Send(2);
    t->sql.Send(2);
    t->httpc.Send(2);
    errors.Send(2);
    t->ip.Send(2);
    ip_url.Send(2);
    t->agent.Send(2);
    t->status.Send(2);
    gateway.Send(2);
    const auto f1 = std::chrono::steady_clock::now();
    state.PauseTiming();
    // The join must come before t.reset(), because the writer uses *t, and before max_wait_ns is
    // read, so that the maximum is final.
    flushing.store(false);
    writer.join();
    state.counters["flush_ms"] = std::chrono::duration<double, std::milli>(f1 - f0).count();
    state.counters["writer_max_wait_us"] = static_cast<double>(max_wait_ns.load()) / 1000.0;
    state.counters["heap_full_mb"] = static_cast<double>(heap_full - heap_before) / (1 << 20);
    t.reset();
    state.ResumeTiming();
  }
}
// The count is fixed because the library would otherwise choose it from the timed flush alone,
// repeating the costly untimed fill many more times.
BENCHMARK(BM_StatFlushFullTables)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
