// The meter work of one finished PHP request: MeterService::Add with a caller, MeterStatus::Add,
// AddMeterUsers, three MeterSQL::Add and one MeterHTTPC::Add. The baseline does the same
// arithmetic on plain unlocked structs (fixed slots instead of the keyed tables). The counter
// x_vs_plain is the meters' time per transaction divided by the baseline's, measured in the same
// run; with 4 threads the meters are shared (one lock each) while each baseline thread has
// structs of its own.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include "agent/alert/hit_map_alert.h"
#include "agent/meter/meter_httpc.h"
#include "agent/meter/meter_service.h"
#include "agent/meter/meter_sql.h"
#include "agent/meter/meter_status.h"
#include "agent/meter/meter_users.h"
#include "common/lang/pack/hit_map_pack1.h"
#include "common/util/dateutil/clock.h"
#include "tests/testing/config_record.h"

namespace {

using namespace tarvek;
using namespace tarvek::agent;

constexpr int64_t kOwnPcode = 77;
constexpr int kUsers = 5000;  // distinct users in the steady state (the table holds 7000)
constexpr int kCallers = 20;
constexpr int32_t kConnections[3] = {1001, 1002, 1003};
constexpr int32_t kHost = 2001;

// The n-th request's shape: elapsed time, caller, user.
struct Request {
  int32_t elapsed;
  int32_t caller_oid;
  int64_t user;
  bool error;
};
Request RequestAt(uint64_t n) {
  return Request{static_cast<int32_t>(n * 37 % 6000), static_cast<int32_t>(1 + n % kCallers),
                 static_cast<int64_t>(1 + n * 7919 % kUsers), n % 50 == 0};
}

struct Meters {
  dateutil::ManualClock clock{1'700'000'000'000};
  std::shared_ptr<const config::Config> conf =
      testing::ConfigWith([](config::Config& c) { c.PCODE = kOwnPcode; });
  config::ConfigFn config = [this] { return conf; };
  alert::HitMapAlerts alerts{{config, &clock}};
  meter::MeterService service{{config, &clock, &alerts}};
  meter::MeterStatus status{{config, &clock}};
  meter::MeterUsers users{{config, &clock}};
  meter::MeterSQL sql{{config, &clock}};
  meter::MeterHTTPC httpc{{config, &clock}};

  void Add(uint64_t n) {
    const Request r = RequestAt(n);
    lang::TxRecord tx;
    tx.Elapsed = r.elapsed;
    tx.SqlTime = 30;
    tx.HttpcTime = 20;
    tx.ErrorLevel = r.error ? 20 : 0;
    users.AddMeterUsers(r.user);
    for (int32_t dbc : kConnections) sql.Add(dbc, 10, false);
    httpc.Add(kHost, 20, false);
    service.Add(tx, kOwnPcode, 3, r.caller_oid);
    status.Add(r.error ? 500 : 200, r.elapsed);
  }
};

Meters& SharedMeters() {
  static Meters* meters = new Meters();  // shared by the benchmark threads, never destroyed
  return *meters;
}

// The same sums on plain structs.
struct Plain {
  struct Sums {
    int32_t count = 0, satisfied = 0, tolerated = 0, total = 0, error = 0, min = 0, max = 0;
    int64_t time = 0, dbc = 0, sql = 0, httpc = 0, sqr = 0;
  } bucket;
  std::array<int32_t, pack::kHitMapColumns> hits{}, errors{};
  struct Simple {
    int32_t count = 0, error = 0;
    int64_t time = 0, dbc = 0, sql = 0, httpc = 0;
  };
  std::array<Simple, kCallers + 1> callers{};
  Simple kind;
  std::array<Simple, 6> status_class{};
  std::array<Simple, 600> by_status{};
  std::array<int64_t, kUsers + 1> last_seen{};
  Simple sql_bucket, httpc_bucket;
  std::array<Simple, 3> by_dbc{};
  Simple by_host;
  int64_t now = 1'700'000'000'000;

  static void Count(Simple& s, int64_t t, bool error) {
    ++s.count;
    s.time += t;
    if (error) ++s.error;
  }

  void Add(uint64_t n) {
    const Request r = RequestAt(n);
    last_seen[r.user] = now;
    for (int i = 0; i < 3; ++i) {
      Count(sql_bucket, 10, false);
      Count(by_dbc[i], 10, false);
    }
    Count(httpc_bucket, 20, false);
    Count(by_host, 20, false);
    const int64_t t = r.elapsed;
    ++bucket.count;
    bucket.time += t;
    bucket.sql += 30;
    bucket.httpc += 20;
    ++bucket.total;
    if (r.error) {
      ++bucket.error;
    } else if (t <= 1200) {
      ++bucket.satisfied;
    } else if (t <= 4800) {
      ++bucket.tolerated;
    }
    bucket.sqr += t * t;
    if (r.elapsed > bucket.max) bucket.max = r.elapsed;
    if (bucket.min == 0 || bucket.min > r.elapsed) bucket.min = r.elapsed;
    const int column = pack::HitMapIndex(t);
    ++hits[column];
    if (r.error) ++errors[column];
    Simple& caller = callers[r.caller_oid];
    Count(caller, t, r.error);
    caller.sql += 30;
    caller.httpc += 20;
    Count(kind, t, r.error);
    const int32_t code = r.error ? 500 : 200;
    Count(status_class[code / 100], t, false);
    Count(by_status[code], t, false);
  }
};

// Nanoseconds per baseline transaction on one thread, measured once per process.
double PlainNs() {
  static const double ns = [] {
    auto plain = std::make_unique<Plain>();
    constexpr uint64_t kRounds = 5'000'000;
    for (uint64_t n = 0; n < kRounds / 10; ++n) plain->Add(n);
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t n = 0; n < kRounds; ++n) plain->Add(n);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(plain->bucket);
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / kRounds;
  }();
  return ns;
}

// Runs `add` per iteration and reports ns per transaction (averaged over the threads) and the
// ratio to the plain baseline.
template <typename Add>
void Measure(benchmark::State& state, Add add) {
  const double baseline = PlainNs();
  uint64_t n = static_cast<uint64_t>(state.thread_index()) * 1'000'003;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) add(n++);
  const auto t1 = std::chrono::steady_clock::now();
  const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() /
                    static_cast<double>(state.iterations());
  state.counters["ns_per_tx"] = benchmark::Counter(ns, benchmark::Counter::kAvgThreads);
  state.counters["x_vs_plain"] = benchmark::Counter(ns / baseline, benchmark::Counter::kAvgThreads);
}

void BM_MetersPlainBaseline(benchmark::State& state) {
  auto plain = std::make_unique<Plain>();
  Measure(state, [&](uint64_t n) { plain->Add(n); });
  benchmark::DoNotOptimize(plain->bucket);
}
BENCHMARK(BM_MetersPlainBaseline)->Threads(1)->Threads(4)->UseRealTime();

void BM_MetersTransaction(benchmark::State& state) {
  Meters& meters = SharedMeters();
  if (state.thread_index() == 0) {
    // Steady state: every user and caller already known.
    for (uint64_t n = 0; n < 2 * kUsers; ++n) meters.Add(n);
  }
  Measure(state, [&](uint64_t n) { meters.Add(n); });
}
BENCHMARK(BM_MetersTransaction)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
