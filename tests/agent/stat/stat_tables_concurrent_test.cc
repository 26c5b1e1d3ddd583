// Writers count into StatSql and StatTranx while the running flusher sends them every few
// milliseconds: every addition leaves in exactly one pack.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "agent/stat/stat_sql.h"
#include "agent/stat/stat_tranx.h"
#include "agent/stat/timing_sender.h"
#include "common/lang/pack/stat_sql_pack.h"
#include "common/lang/pack/stat_transaction_pack1.h"
#include "tests/agent/stat/stat_harness.h"

namespace tarvek::agent::stat {
namespace {

using testing::OfType;
using testing::StatHarness;

constexpr int kWriters = 4;
constexpr int kPerWriter = 20000;

TEST(StatTablesConcurrentTest, EveryAdditionLeavesInExactlyOnePack) {
  StatHarness h([](config::Config& c) { c.Stat1MEnabled = true; });
  testing::SteppedClock clock(testing::kBefore1005);
  StatSql sql(h.Seams(&clock));
  StatTranx tranx(h.Seams(&clock));
  std::atomic<int> flushes{0};
  TimingSender sender(
      TimingSender::Options{h.Seams(&clock),
                            {{"StatTranx",
                              [&](int64_t t) {
                                tranx.Send(t);
                                flushes.fetch_add(1);
                              },
                              [&] { tranx.Clear(); }},
                             {"StatSql", [&](int64_t t) { sql.Send(t); }, [&] { sql.Clear(); }}}});
  sender.Start();

  std::atomic<int> running{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const int before = flushes.load();
      for (int i = 0; i < kPerWriter; ++i) {
        // Half-way, wait for a flush, so that additions surely fall on either side of one.
        if (i == kPerWriter / 2) {
          while (flushes.load() == before) std::this_thread::yield();
        }
        if (w % 2 == 0) {
          sql.AddSqlTime(w, i % 7, 1 + i % 50, 1 + i % 3, i % 5 == 0);
        } else {
          tranx.UpdateService(i % 70, [&](service::TransactionRec& r) {
            ++r.Count;
            r.TimeSum += 1 + i % 3;
          });
        }
      }
      running.fetch_sub(1);
    });
  }
  // Minute marks pass every millisecond or so while the writers run.
  while (running.load() > 0) {
    clock.Advance(30000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& t : writers) t.join();
  // What the last flush left behind; the flusher may be flushing at the same time.
  tranx.Send(clock.Now());
  sql.Send(clock.Now());
  sender.Stop();

  int64_t sql_count = 0, sql_errors = 0, sql_time = 0, tx_count = 0, tx_time = 0;
  const auto sent = h.TakeSent();
  for (const auto& p : OfType<pack::StatSqlPack>(sent)) {
    for (const auto& r : p->GetRecords()) {
      sql_count += r->CountTotal;
      sql_errors += r->CountError;
      sql_time += r->TimeSum;
    }
  }
  for (const auto& p : OfType<pack::StatTransactionPack1>(sent)) {
    const auto records = p->GetRecords();
    ASSERT_TRUE(records.has_value());
    for (const auto& r : *records) {
      tx_count += r->Count;
      tx_time += r->TimeSum;
    }
  }
  int64_t want_errors = 0, want_time = 0;
  for (int i = 0; i < kPerWriter; ++i) {
    want_errors += i % 5 == 0;
    want_time += 1 + i % 3;
  }
  constexpr int kHalf = kWriters / 2;
  EXPECT_EQ(sql_count, int64_t{kHalf} * kPerWriter);
  EXPECT_EQ(sql_errors, kHalf * want_errors);
  EXPECT_EQ(sql_time, kHalf * want_time);
  EXPECT_EQ(tx_count, int64_t{kHalf} * kPerWriter);
  EXPECT_EQ(tx_time, kHalf * want_time);
  EXPECT_GE(flushes.load(), 1);
}

}  // namespace
}  // namespace tarvek::agent::stat
