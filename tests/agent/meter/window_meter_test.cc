// The window meters (window_meter.h) run through one suite; what each counts beyond the shared
// part (SQL fetches, status classes) is tested beside its meter.
#include "agent/meter/window_meter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "agent/config/config.h"
#include "agent/meter/meter_httpc.h"
#include "agent/meter/meter_sql.h"
#include "agent/meter/meter_status.h"
#include "tests/agent/meter/meter_fixture.h"

namespace tarvek::agent::meter {
namespace {

// The window sums or a key's entry, as plain numbers.
struct Sums {
  int64_t count = 0;
  int64_t time = 0;
  int64_t error = 0;
};

// A key and whether the per-key table takes it (with the meter on).
struct KeyCase {
  const char* name;
  int32_t key;
  // Says nothing about the window: a key the table refuses may still be counted there, which
  // InWindow tells.
  bool in_table;
};

// How the suite drives each meter. Every add is one event of elapsed ms, an error or not.
template <typename M>
struct Probe;

// The suite reaches a meter's own API through these members alone. Enable sets its config switch,
// Add feeds it one event, and Of turns a window bucket or a table entry into Sums. A further meter
// needs a specialization like this one and a place in Meters.
template <>
struct Probe<MeterHTTPC> {
  static void Enable(config::Config& c, bool on) { c.HttpcHostMeterEnabled = on; }
  static void Add(MeterHTTPC& m, int32_t key, int32_t ms, bool error) { m.Add(key, ms, error); }
  static Sums Of(const HTTPCBucket& b) { return {b.Count, b.Time, b.Error}; }
  // Whether the error flag reaches the sums; where false, the tests expect 0 errors.
  static constexpr bool kErrors = true;
  static bool InWindow(int32_t) { return true; }
  static std::vector<KeyCase> Keys() { return {{"host 7", 7, true}, {"host 0 is a key", 0, true}}; }
  static constexpr int32_t kKeyA = 7;
  static constexpr int32_t kKeyB = 8;
  static constexpr int32_t kFirstKey = 0;  // the eviction test adds 108 keys from here
};

template <>
struct Probe<MeterSQL> {
  static void Enable(config::Config& c, bool on) { c.SqlDbcMeterEnabled = on; }
  static void Add(MeterSQL& m, int32_t key, int32_t ms, bool error) { m.Add(key, ms, error); }
  static Sums Of(const SQLBucket& b) { return {b.Count, b.Time, b.Error}; }
  static constexpr bool kErrors = true;
  // Connection 0 is counted in the window although the table refuses it.
  static bool InWindow(int32_t) { return true; }
  static std::vector<KeyCase> Keys() {
    return {
        {"connection 7", 7, true}, {"negative connection", -7, true}, {"connection 0", 0, false}};
  }
  static constexpr int32_t kKeyA = 7;
  static constexpr int32_t kKeyB = 8;
  // Not 0, which the table refuses: from 0, only 107 of the 108 keys would enter and nothing would
  // be evicted.
  static constexpr int32_t kFirstKey = 1;
};

// The meter without errors: Add drops the flag and Of reports 0, which kErrors = false makes the
// tests expect.
template <>
struct Probe<MeterStatus> {
  static void Enable(config::Config& c, bool on) { c.TxStatusMeterEnabled = on; }
  static void Add(MeterStatus& m, int32_t key, int32_t ms, bool /*error*/) { m.Add(key, ms); }
  static Sums Of(const StatusBucket& b) { return {b.Count, b.Time, 0}; }
  // The window is the three classes together.
  static Sums Of(const StatusClassBuckets& b) {
    // Widening the first count makes the whole addition 64-bit.
    return {int64_t{b.Bucket200.Count} + b.Bucket400.Count + b.Bucket500.Count,
            b.Bucket200.Time + b.Bucket400.Time + b.Bucket500.Time, 0};
  }
  static constexpr bool kErrors = false;
  static bool InWindow(int32_t status) {
    // Integer division truncates towards zero: 299 gives 2, 600 gives 6, -50 gives 0 and -200
    // gives -2, so no negative status matches a class.
    const int32_t klass = status / 100;
    return klass == 2 || klass == 4 || klass == 5;
  }
  static std::vector<KeyCase> Keys() {
    std::vector<KeyCase> keys;
    // The table takes each of these, also the ones outside the three classes.
    for (int32_t status : {200, 299, 404, 500, 599, 302, 199, 600, -200, -500, -50}) {
      keys.push_back({"status", status, true});
    }
    keys.push_back({"status 0", 0, false});
    return keys;
  }
  static constexpr int32_t kKeyA = 200;
  static constexpr int32_t kKeyB = 404;
  // Keys 100 to 207 leave out 0, so all 108 enter the table.
  static constexpr int32_t kFirstKey = 100;
};

template <typename M>
class WindowMeterTest : public MeterFixture<M> {
 protected:
  // The base class depends on M, so config_ has to be reached through this->. The table is on
  // unless a test turns it off.
  WindowMeterTest() { Probe<M>::Enable(*this->config_, true); }
};

using Meters = ::testing::Types<MeterHTTPC, MeterSQL, MeterStatus>;
TYPED_TEST_SUITE(WindowMeterTest, Meters);

TYPED_TEST(WindowMeterTest, AddCountsTheWindowAndTheKeyTable) {
  using P = Probe<TypeParam>;
  struct Case {
    KeyCase key;
    bool enabled;
  };
  std::vector<Case> cases;
  for (const KeyCase& k : P::Keys()) cases.push_back({k, true});
  // With the switch off the table must stay empty while the window counts as before, so in_table
  // is false for a key that is otherwise accepted.
  cases.push_back({{"per-key meter off", P::kKeyA, false}, false});

  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.key.name << " " << c.key.key);
    // Set on each pass and before Make, so every case gets a new meter under its own setting.
    P::Enable(*this->config_, c.enabled);
    auto meter = this->Make();
    P::Add(*meter, c.key.key, 10, false);
    P::Add(*meter, c.key.key, 5, true);

    // The two events make 10 + 5 = 15 ms, and the second is the one error.
    const Sums window = P::Of(meter->GetBucketReset());
    const bool in_window = P::InWindow(c.key.key);
    EXPECT_EQ(window.count, in_window ? 2 : 0);
    EXPECT_EQ(window.time, in_window ? 15 : 0);
    EXPECT_EQ(window.error, in_window && P::kErrors ? 1 : 0);

    auto stat = meter->ResetStat();
    ASSERT_EQ(stat->Size(), c.key.in_table ? 1 : 0);
    if (!c.key.in_table) continue;
    auto entry = stat->Get(c.key.key);
    ASSERT_NE(entry, nullptr);
    const Sums sums = P::Of(*entry);
    EXPECT_EQ(sums.count, 2);
    EXPECT_EQ(sums.time, 15);
    EXPECT_EQ(sums.error, P::kErrors ? 1 : 0);
  }
}

TYPED_TEST(WindowMeterTest, SwapsHandOverTheWindowAndTheTableAndStartAfresh) {
  using P = Probe<TypeParam>;
  auto meter = this->Make();
  P::Add(*meter, P::kKeyA, 10, true);
  P::Add(*meter, P::kKeyB, 2, false);

  const Sums taken = P::Of(meter->GetBucketReset());
  EXPECT_EQ(taken.count, 2);
  EXPECT_EQ(taken.time, 12);
  EXPECT_EQ(taken.error, P::kErrors ? 1 : 0);
  const Sums next = P::Of(meter->GetBucketReset());
  EXPECT_EQ(next.count, 0);
  EXPECT_EQ(next.time, 0);
  EXPECT_EQ(next.error, 0);

  // The window swaps leave the table alone.
  auto table = meter->ResetStat();
  P::Add(*meter, P::kKeyA, 3, false);  // lands in the new table only
  // The table taken out is detached from the meter: key A stays at 10 ms, not 13, after the add
  // above.
  ASSERT_EQ(table->Size(), 2);
  EXPECT_EQ(P::Of(*table->Get(P::kKeyA)).count, 1);
  EXPECT_EQ(P::Of(*table->Get(P::kKeyA)).time, 10);
  EXPECT_EQ(P::Of(*table->Get(P::kKeyA)).error, P::kErrors ? 1 : 0);
  EXPECT_EQ(P::Of(*table->Get(P::kKeyB)).time, 2);
  EXPECT_EQ(P::Of(*table->Get(P::kKeyB)).error, 0);

  auto next_table = meter->ResetStat();
  ASSERT_EQ(next_table->Size(), 1);
  EXPECT_EQ(P::Of(*next_table->Get(P::kKeyA)).count, 1);
  EXPECT_EQ(P::Of(*next_table->Get(P::kKeyA)).time, 3);
  // The previous ResetStat took the last entry, so a table that nothing was added to comes back
  // empty.
  EXPECT_EQ(meter->ResetStat()->Size(), 0);
}

TYPED_TEST(WindowMeterTest, The108thKeyEvictsTheFirst) {
  using P = Probe<TypeParam>;
  auto meter = this->Make();
  // Each key is added once in rising order, so the first is the oldest. For MeterHTTPC keys 0 to
  // 107 go in, 0 is dropped, and 1 to 107 remain.
  for (int32_t key = P::kFirstKey; key < P::kFirstKey + 108; ++key) P::Add(*meter, key, 1, false);
  auto stat = meter->ResetStat();
  EXPECT_EQ(stat->Size(), 107);
  EXPECT_FALSE(stat->ContainsKey(P::kFirstKey));
  EXPECT_TRUE(stat->ContainsKey(P::kFirstKey + 1));
  EXPECT_TRUE(stat->ContainsKey(P::kFirstKey + 107));
  // A fresh table has the same bound.
  for (int32_t key = P::kFirstKey; key < P::kFirstKey + 108; ++key) P::Add(*meter, key, 1, false);
  EXPECT_EQ(meter->ResetStat()->Size(), 107);
}

TYPED_TEST(WindowMeterTest, ClearEmptiesTheWindowAndTheTable) {
  using P = Probe<TypeParam>;
  auto meter = this->Make();
  // Both events are errors, so for meters that count errors each of the three sums is non-zero
  // before Clear.
  P::Add(*meter, P::kKeyA, 10, true);
  P::Add(*meter, P::kKeyB, 10, true);
  meter->Clear();
  const Sums window = P::Of(meter->GetBucketReset());
  EXPECT_EQ(window.count, 0);
  EXPECT_EQ(window.time, 0);
  EXPECT_EQ(window.error, 0);
  EXPECT_EQ(meter->ResetStat()->Size(), 0);
}

}  // namespace
}  // namespace tarvek::agent::meter
