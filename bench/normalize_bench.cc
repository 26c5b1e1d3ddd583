// The normalisers of the transaction intake, each against a baseline in the same run.
//
// BM_SqlNormalize: the SQL literal normaliser over a realistic mix (OLTP statements with literals,
// IN lists, comments, UTF-8 text and one 32 KiB statement), in bytes per second; x_vs_copy is its
// time divided by a byte copy of the same input.
// BM_ServiceNormalizeCachedHit / BM_ServiceNormalizeTreeMiss: ServiceURLPatternDetector::Normalize
// on paths answered from the result cache, and on more distinct unmatched paths than the miss
// cache holds (so they walk the pattern tree); x_vs_hashcode is the time per path divided by
// stringutil::HashCode of the same paths.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/trace/service_url_pattern_detector.h"
#include "agent/util/sqlutil/escape_literal_sql.h"
#include "common/util/dateutil/clock.h"
#include "common/util/stringutil/stringutil.h"
#include "tests/testing/config_record.h"

namespace {

using namespace tarvek;
using namespace tarvek::agent;

std::vector<std::string> SqlMix() {
  std::vector<std::string> mix = {
      "select id, name, price from product where id = 42 and status = 'active'",
      "update orders set total = 99.95, note = 'ok' where order_id = 123456",
      "insert into audit (user_id, action, at) values (7, 'login', '2024-03-01 10:05:00')",
      "select * from t where code in (1, 2, 3, 4, 5, 6, 7, 8, 9, 10) /* report */",
      "delete from cart where user_id = 9 -- stale\n and created < '2024-01-01'",
      "select name from city where label = 'Zürich' or label = 'Göteborg'",
  };
  std::string big = "insert into blob_table values ('";
  big.append(32 * 1024 - big.size() - 3, 'x');
  big += "')";
  mix.push_back(big);
  return mix;
}

size_t TotalBytes(const std::vector<std::string>& texts) {
  size_t n = 0;
  for (const auto& t : texts) n += t.size();
  return n;
}

template <typename F>
double NsPerRound(F round, int rounds) {
  for (int i = 0; i < rounds / 10 + 1; ++i) round();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) round();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / rounds;
}

void BM_SqlNormalize(benchmark::State& state) {
  const auto mix = SqlMix();
  std::vector<char> sink(64 * 1024);
  const double copy_ns = NsPerRound(
      [&] {
        for (const auto& s : mix) {
          std::memcpy(sink.data(), s.data(), s.size());
          benchmark::ClobberMemory();
        }
      },
      2000);
  auto normalize_all = [&] {
    for (const auto& s : mix) {
      sqlutil::EscapeLiteralSQL e(s, 4);
      e.SetIncludeComment(false).Process();
      benchmark::DoNotOptimize(e.GetParsedSql().data());
    }
  };
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) normalize_all();
  const auto t1 = std::chrono::steady_clock::now();
  const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() /
                    static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes(mix)));
  state.counters["x_vs_copy"] = ns / copy_ns;
}
BENCHMARK(BM_SqlNormalize);

struct Detector {
  dateutil::ManualClock clock{1'700'000'000'000};
  std::shared_ptr<const config::Config> conf = testing::ConfigWith([](config::Config& c) {
    c.TraceNormalizeEnabled = true;
    c.TraceNormalizeUrls = "/orders/{id},/users/{uid}/cart,/products/{pid}/reviews/{rid}";
  });
  trace::ServiceURLPatternDetector detector{{[this] { return conf; }, &clock}};
};

void RunPaths(benchmark::State& state, const std::vector<std::string>& paths) {
  Detector d;
  for (const auto& p : paths) benchmark::DoNotOptimize(d.detector.Normalize(p));
  const double hash_ns = NsPerRound(
                             [&] {
                               for (const auto& p : paths)
                                 benchmark::DoNotOptimize(stringutil::HashCode(p));
                             },
                             20) /
                         static_cast<double>(paths.size());
  size_t i = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.detector.Normalize(paths[i]));
    if (++i == paths.size()) i = 0;
  }
  const auto t1 = std::chrono::steady_clock::now();
  const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() /
                    static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["x_vs_hashcode"] = ns / hash_ns;
}

void BM_ServiceNormalizeCachedHit(benchmark::State& state) {
  std::vector<std::string> paths;
  for (int i = 0; i < 100; ++i) paths.push_back("/orders/" + std::to_string(1000 + i));
  RunPaths(state, paths);
}
BENCHMARK(BM_ServiceNormalizeCachedHit);

void BM_ServiceNormalizeTreeMiss(benchmark::State& state) {
  std::vector<std::string> paths;
  for (int i = 0; i < 50000; ++i) paths.push_back("/static/assets/" + std::to_string(i) + ".js");
  RunPaths(state, paths);
}
BENCHMARK(BM_ServiceNormalizeTreeMiss);

}  // namespace

BENCHMARK_MAIN();
