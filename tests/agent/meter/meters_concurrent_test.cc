// Writers add to the meters while the counter task takes their windows: every addition lands in
// exactly one of the windows taken, whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "agent/alert/hit_map_alert.h"
#include "agent/meter/meter_service.h"
#include "agent/meter/meter_status.h"
#include "common/util/dateutil/clock.h"
#include "tests/testing/config_record.h"

namespace tarvek::agent::meter {
namespace {

// Runs writer threads against a MeterService and a MeterStatus while the main thread keeps taking
// their windows, then compares the total of all that was taken with a total worked out from the
// plan. Plan depends on nothing but writer and index, so the expected sums are rebuilt afterwards
// without recording anything during the run. Take and TakeStatus add each window into one Sums,
// and a last take after the joins collects what the loop left.
constexpr int kWriters = 4;
constexpr int kPerWriter = 20000;
constexpr int64_t kOwnPcode = 77;

// What writer w adds as its i-th transaction.
struct Planned {
  int32_t elapsed;
  bool error;
  int64_t caller_pcode;
  int32_t caller_oid;
  int32_t status;
};
// The different moduli mix the cases. For w = 1, i = 15: elapsed is 555 + 1 = 556, no error as 15
// % 7 is 1, caller pcode 88, caller oid 0, and status kStatuses[16 % 6], which is 0.
Planned Plan(int w, int i) {
  constexpr int32_t kStatuses[] = {200, 302, 404, 500, 0, 201};
  return Planned{(i * 37 + w) % 30000, i % 7 == 0, i % 3 == 0 ? 88 : kOwnPcode,
                 i % 5 == 0 ? 0 : 1 + i % 40, kStatuses[(i + w) % 6]};
}

struct Sums {
  int64_t count = 0, timesum = 0, error = 0;
  // kind_count is kept apart from caller_count because the PKIND map counts the same calls a
  // second time.
  int64_t caller_count = 0, caller_time = 0, kind_count = 0, unknown = 0;
  int64_t class_count = 0, class_time = 0, status_count = 0, status_time = 0;
};

// Adds the counts (and times) of a caller map taken out; nothing for an absent one.
template <typename Map>
void SumCallers(const std::shared_ptr<Map>& map, int64_t& count, int64_t* time) {
  if (map == nullptr) return;
  for (const auto& key : map->KeyArray()) {
    const BucketSimplePtr b = map->Get(key);
    count += b->Count;
    if (time != nullptr) *time += b->Timesum;
  }
}

void TakeStatus(MeterStatus& status, Sums& s) {
  const StatusClassBuckets b = status.GetBucketReset();
  for (const StatusBucket& c : {b.Bucket200, b.Bucket400, b.Bucket500}) {
    s.class_count += c.Count;
    s.class_time += c.Time;
  }
  // A separate swap from the one above: an add that falls between the two shows up in this round's
  // table but in the next round's classes. Only the totals over all rounds can be compared.
  const auto table = status.ResetStat();
  for (int32_t key : table->KeyArray()) {
    s.status_count += table->Get(key)->Count;
    s.status_time += table->Get(key)->Time;
  }
}

void Take(MeterService& meter, Sums& s) {
  const HitBucketTotals t = meter.GetAndResetBucket()->Totals();
  s.count += t.Count;
  s.timesum += t.Timesum;
  s.error += t.Error;
  const CallerStats c = meter.ResetStat();
  // A call with a caller oid is expected once across the OID and POID maps together, so both go
  // into the same sums.
  SumCallers(c.StatByOID, s.caller_count, &s.caller_time);
  SumCallers(c.StatByPOID, s.caller_count, &s.caller_time);
  SumCallers(c.StatByPKIND, s.kind_count, nullptr);
  s.unknown += c.Unknown.Count;
}

TEST(MetersConcurrentTest, EveryAddLandsInOneTakenWindow) {
  dateutil::ManualClock clock(1'700'000'000'000);
  auto conf = testing::ConfigWith([](config::Config& c) { c.PCODE = kOwnPcode; });
  config::ConfigFn config = [conf] { return conf; };
  alert::HitMapAlerts alerts({config, &clock});
  MeterService meter({config, &clock, &alerts});
  MeterStatus status({config, &clock});

  // Starts at the full count rather than being raised by each thread, so the loop below cannot see
  // 0 before the writers have begun.
  std::atomic<int> running{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        const Planned p = Plan(w, i);
        lang::TxRecord tx;
        tx.Elapsed = p.elapsed;
        tx.ErrorLevel = p.error ? 20 : 0;
        meter.Add(tx, p.caller_pcode, 3, p.caller_oid);
        // A virtual transaction adds a hit but is not expected in count, timesum or error.
        if (i % 2 == 0) meter.AddVirtualTx(tx);
        status.Add(p.status, p.elapsed);
      }
      running.fetch_sub(1);
    });
  }
  Sums got;
  int64_t hits = 0;
  int windows = 0;
  while (running.load() > 0) {
    // Fetched before Take swaps it out; no other thread swaps, so this is the bucket being taken.
    // Its hits are read after the swap, since reading them first would lose a hit recorded in
    // between.
    auto bucket = meter.GetBucket();
    Take(meter, got);
    TakeStatus(status, got);
    const auto map = bucket->Hitmap();
    for (int32_t h : map->Hit) hits += h;
    ++windows;
  }
  // Once joined, no writer can add any more, so the take that follows is complete.
  for (auto& t : writers) t.join();
  auto last = meter.GetBucket();
  Take(meter, got);
  TakeStatus(status, got);
  const auto last_map = last->Hitmap();
  for (int32_t h : last_map->Hit) hits += h;

  Sums want;
  int64_t want_hits = 0;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) {
      const Planned p = Plan(w, i);
      ++want.count;
      want.timesum += p.elapsed;
      want.error += p.error ? 1 : 0;
      want_hits += i % 2 == 0 ? 2 : 1;
      if (p.status != 302 && p.status != 0) {
        ++want.class_count;
        want.class_time += p.elapsed;
      }
      // 302 has a table entry but no class, while 0 has neither.
      if (p.status != 0) {
        ++want.status_count;
        want.status_time += p.elapsed;
      }
      if (p.caller_oid == 0) {
        ++want.unknown;
      } else {
        ++want.caller_count;
        want.caller_time += p.elapsed;
        ++want.kind_count;
      }
    }
  }
  // At least two rounds began while a writer was still running; with fewer, the run would say
  // little about concurrent taking.
  EXPECT_GT(windows, 1);
  EXPECT_EQ(got.count, want.count);
  EXPECT_EQ(got.timesum, want.timesum);
  EXPECT_EQ(got.error, want.error);
  EXPECT_EQ(hits, want_hits);
  EXPECT_EQ(got.caller_count, want.caller_count);
  EXPECT_EQ(got.caller_time, want.caller_time);
  EXPECT_EQ(got.kind_count, want.kind_count);
  EXPECT_EQ(got.unknown, want.unknown);
  EXPECT_EQ(got.class_count, want.class_count);
  EXPECT_EQ(got.class_time, want.class_time);
  EXPECT_EQ(got.status_count, want.status_count);
  EXPECT_EQ(got.status_time, want.status_time);
}

}  // namespace
}  // namespace tarvek::agent::meter
