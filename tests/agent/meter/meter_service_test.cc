/*
 * Drives the transaction meter on a manual clock and checks its hit bucket, its caller tables and
 * the hit map alerts. Add feeds the bucket and the caller tables, while AddVirtualTx marks a hit
 * map column and leaves the bucket's count alone. GetAndResetBucket takes a window out, and the
 * Process methods on that bucket decide whether an event is due. The start of a hold is kept by
 * the meter and the time of the last event by HitMapAlerts, so both outlast a single bucket.
 */
#include "agent/meter/meter_service.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/alert/hit_map_alert.h"
#include "common/lang/ref/pkind.h"
#include "common/lang/ref/poid.h"
#include "common/util/dateutil/clock.h"
#include "tests/testing/config_record.h"

namespace tarvek::agent::meter {
namespace {

// The project code that the test configuration gives as the agent's own; whether a caller's code
// equals it decides between StatByOID and StatByPOID.
constexpr int64_t kOwnPcode = 77;
constexpr int64_t kStart = 1'700'000'000'000;
constexpr int64_t kWindow = 5000;

lang::TxRecord Tx(int32_t elapsed, uint8_t error_level = 0) {
  lang::TxRecord r;
  r.Elapsed = elapsed;
  r.ErrorLevel = error_level;
  return r;
}

class MeterServiceTest : public ::testing::Test {
 protected:
  // Installs a changed copy instead of editing the record, so whoever holds the previous record
  // sees no change. config_fn_ reads config_ at each call, so meter_ and alerts_ get the new
  // record the next time they ask.
  void Change(const std::function<void(config::Config&)>& change) {
    auto next = std::make_shared<config::Config>(*config_);
    change(*next);
    config_ = next;
  }

  // A virtual transaction at the lower bound of each column in [first, last].
  void Fill(int first, int last, bool error = false) {
    // Level 20 counts as an error and 19 does not, as ApdexClasses shows. A last below first adds
    // nothing.
    for (int c = first; c <= last; ++c) {
      meter_.AddVirtualTx(Tx(static_cast<int32_t>(pack::HitMapTime(c)), error ? 20 : 0));
    }
  }

  // Runs `windows` counter windows: each one 5 s later takes the bucket that `fill` filled and runs
  // `check` on it. The number of the first window whose check gave an event (1-based), and that
  // event.
  std::pair<int, std::shared_ptr<pack::EventPack>> RunWindows(
      int windows, const std::function<void()>& fill,
      std::unique_ptr<pack::EventPack> (HitBucket::*check)()) {
    for (int w = 1; w <= windows; ++w) {
      fill();
      // The clock moves before the check, so window w is checked 5 * w seconds after the run
      // began. A condition present from window 1 is first seen at 5 s, and a hold of 30 s is
      // complete at 35 s, in window 7.
      clock_.Advance(kWindow);
      auto event = (*meter_.GetAndResetBucket().*check)();
      if (event != nullptr) return {w, std::move(event)};
    }
    return {0, nullptr};
  }

  // The order of these members matters: alerts_ takes the address of clock_, and meter_ takes the
  // addresses of clock_ and alerts_. They are built from top to bottom and destroyed in reverse,
  // so meter_ goes before the objects it points to.
  dateutil::ManualClock clock_{kStart};
  std::shared_ptr<const config::Config> config_ =
      testing::ConfigWith([](config::Config& c) { c.PCODE = kOwnPcode; });
  config::ConfigFn config_fn_ = [this] { return config_; };
  alert::HitMapAlerts alerts_{{config_fn_, &clock_}};
  MeterService meter_{{config_fn_, &clock_, &alerts_}};
};

TEST_F(MeterServiceTest, ColumnsOfElapsedTimes) {
  struct Case {
    int32_t elapsed;
    int column;
  };
  // The columns come in steps of 125 ms below 5 s, 250 ms below 10 s, 500 ms below 20 s, 1 s below
  // 40 s and 2 s from there on. So 12345 falls in 60 + 2345 / 500 = 64. Column 119 also takes
  // whatever is longer, and negative times go to column 0.
  const Case cases[] = {{-5, 0},      {-125, 0},     {INT32_MIN, 0},  {0, 0},       {124, 0},
                        {125, 1},     {4999, 39},    {5000, 40},      {9999, 59},   {10000, 60},
                        {12345, 64},  {19999, 79},   {20000, 80},     {40000, 100}, {79999, 119},
                        {80000, 119}, {600000, 119}, {INT32_MAX, 119}};
  for (const Case& c : cases) {
    // The meter is shared by the cases, so the previous case's hit has to be dropped first.
    meter_.GetAndResetBucket();
    meter_.AddVirtualTx(Tx(c.elapsed));
    auto map = meter_.GetBucket()->Hitmap();
    EXPECT_EQ(map->Hit[c.column], 1) << c.elapsed;
    EXPECT_EQ(meter_.GetBucket()->Totals().Count, 0) << "a virtual transaction counts only a hit";
  }
  EXPECT_EQ(pack::HitMapTime(64), 12000);
}

TEST_F(MeterServiceTest, AddStoresNegativeElapsedAsZero) {
  auto tx = Tx(-5);
  meter_.Add(tx, 0, 0, 0);
  // Add takes the record by reference and writes the corrected time back, so the caller's copy
  // changes as well.
  EXPECT_EQ(tx.Elapsed, 0);
  auto bucket = meter_.GetBucket();
  EXPECT_EQ(bucket->Hitmap()->Hit[0], 1);
  EXPECT_EQ(bucket->Totals().Timesum, 0);
  EXPECT_EQ(bucket->Totals().TimeMin, 0);
}

TEST_F(MeterServiceTest, ApdexClasses) {
  struct Case {
    int32_t elapsed;
    uint8_t error_level;
    uint8_t apdex;  // the record's Apdex afterwards; it starts at 7
    int32_t satisfied, tolerated, error;
  };
  // Up to 1200 ms is satisfied and up to 4 * 1200 = 4800 ms is tolerated; slower ones get no
  // class. An error is counted as an error whatever its time. In the last two situations Apdex
  // keeps the 7 it started with, which tells "not written" from a written 0.
  const Case cases[] = {
      {0, 0, 2, 1, 0, 0},    {1200, 0, 2, 1, 0, 0}, {1201, 0, 1, 0, 1, 0},    {4800, 0, 1, 0, 1, 0},
      {4801, 0, 7, 0, 0, 0}, {10, 20, 7, 0, 0, 1},  {100000, 30, 7, 0, 0, 1}, {10, 19, 2, 1, 0, 0},
  };
  for (const Case& c : cases) {
    auto tx = Tx(c.elapsed, c.error_level);
    tx.Apdex = 7;
    meter_.Add(tx, 0, 0, 0);
    const HitBucketTotals t = meter_.GetAndResetBucket()->Totals();
    SCOPED_TRACE(::testing::Message() << c.elapsed << " level " << int{c.error_level});
    EXPECT_EQ(tx.Apdex, c.apdex);
    EXPECT_EQ(t.CountSatisfied, c.satisfied);
    EXPECT_EQ(t.CountTolerated, c.tolerated);
    EXPECT_EQ(t.Error, c.error);
    EXPECT_EQ(t.CountTotal, 1);
    EXPECT_EQ(t.Count, 1);
  }
}

TEST_F(MeterServiceTest, SumsSpreadAndHitMap) {
  auto a = Tx(300);
  a.DbcTime = 1;
  a.SqlTime = 2;
  a.HttpcTime = 3;
  auto b = Tx(12345, 20);
  b.SqlTime = 10;
  auto c = Tx(INT32_MAX);
  meter_.Add(a, 0, 0, 0);
  meter_.Add(b, 0, 0, 0);
  meter_.Add(c, 0, 0, 0);
  auto bucket = meter_.GetAndResetBucket();
  const HitBucketTotals t = bucket->Totals();
  EXPECT_EQ(t.Count, 3);
  // The first operand is widened so that the expected sum is computed in 64 bits; in 32 bits,
  // adding INT32_MAX would overflow.
  EXPECT_EQ(t.Timesum, int64_t{300} + 12345 + INT32_MAX);
  EXPECT_EQ(t.DbcSum, 1);
  EXPECT_EQ(t.SqlSum, 12);
  EXPECT_EQ(t.HttpcSum, 3);
  EXPECT_EQ(t.TimeSqrSum,
            int64_t{300} * 300 + int64_t{12345} * 12345 + int64_t{INT32_MAX} * int64_t{INT32_MAX});
  EXPECT_EQ(t.TimeMin, 300);
  EXPECT_EQ(t.TimeMax, INT32_MAX);
  auto map = bucket->Hitmap();
  EXPECT_EQ(map->Hit[2], 1);
  EXPECT_EQ(map->Hit[64], 1);
  // An error raises both arrays: Hit counts it along with the others, and Error counts it once
  // more on its own.
  EXPECT_EQ(map->Error[64], 1);
  EXPECT_EQ(map->Hit[119], 1);
  EXPECT_EQ(map->Error[119], 0);
  EXPECT_EQ(meter_.GetBucket()->Totals().Count, 0) << "the new bucket starts empty";
}

TEST_F(MeterServiceTest, BucketResetKeepsTheOtherSums) {
  auto bucket = meter_.GetBucket();
  auto tx = Tx(500, 20);
  tx.SqlTime = 4;
  meter_.Add(tx, 0, 0, 0);
  // The value after the increment comes back: Add made the count 1, so this gives 2. CountTotal
  // has no part in it and is still 1 below.
  EXPECT_EQ(bucket->GetAndIncrement(), 2);
  // Reset clears the count, the time sum, the errors and the hit map, but SqlSum and CountTotal
  // carry on.
  bucket->Reset();
  const HitBucketTotals t = bucket->Totals();
  EXPECT_EQ(t.Count, 0);
  EXPECT_EQ(t.Timesum, 0);
  EXPECT_EQ(t.Error, 0);
  EXPECT_EQ(t.SqlSum, 4);
  EXPECT_EQ(t.CountTotal, 1);
  EXPECT_EQ(bucket->Hitmap()->Hit[4], 0);
}

// Which caller meters a transaction reaches, by its caller fields and the two switches.
TEST_F(MeterServiceTest, CallerRouting) {
  struct Case {
    const char* name;
    int64_t pcode;
    int32_t okind, oid;
    bool caller_meter, by_kind;
    bool unknown, by_oid, by_poid, by_pkind;
  };
  // With caller meters on, an oid of 0 means no caller and goes to Unknown; otherwise the project
  // code picks StatByOID or StatByPOID. StatByPKIND is filled in addition, for own and other
  // projects alike, if its switch is on. With caller meters off, not even Unknown counts.
  const Case cases[] = {
      {"no caller", kOwnPcode, 9, 0, true, true, true, false, false, false},
      {"own project", kOwnPcode, 9, 5, true, true, false, true, false, true},
      {"other project", 88, 9, 5, true, true, false, false, true, true},
      {"own project, kinds off", kOwnPcode, 9, 5, true, false, false, true, false, false},
      {"other project, kinds off", 88, 9, 5, true, false, false, false, true, false},
      {"caller meters off", 88, 9, 5, false, true, false, false, false, false},
      {"no caller, caller meters off", 88, 9, 0, false, true, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Change([&](config::Config& conf) {
      conf.TxCallerMeterEnabled = c.caller_meter;
      conf.TxCallerMeterPKindEnabled = c.by_kind;
    });
    auto tx = Tx(400, 20);
    tx.DbcTime = 1;
    tx.SqlTime = 2;
    tx.HttpcTime = 3;
    meter_.Add(tx, c.pcode, c.okind, c.oid);
    // ResetStat also empties the meters, so the next case starts from nothing. A table that
    // received no caller comes back as a null pointer.
    const CallerStats s = meter_.ResetStat();

    EXPECT_EQ(s.Unknown.Count, c.unknown ? 1 : 0);
    EXPECT_EQ(s.Unknown.Timesum, c.unknown ? 400 : 0);
    EXPECT_EQ(s.Unknown.Error, c.unknown ? 1 : 0);

    // ASSERT, not EXPECT: a mismatch has to end the test before the pointer is used below.
    ASSERT_EQ(s.StatByOID != nullptr, c.by_oid);
    if (c.by_oid) {
      ASSERT_EQ(s.StatByOID->Size(), 1);
      const BucketSimplePtr b = s.StatByOID->Get(c.oid);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->Count, 1);
      EXPECT_EQ(b->Timesum, 400);
      EXPECT_EQ(b->DbcSum, 1);
      EXPECT_EQ(b->SqlSum, 2);
      EXPECT_EQ(b->HttpcSum, 3);
      EXPECT_EQ(b->Error, 1);
    }
    ASSERT_EQ(s.StatByPOID != nullptr, c.by_poid);
    if (c.by_poid) {
      const BucketSimplePtr b = s.StatByPOID->Get(ref::NewPOID(c.pcode, c.oid));
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->Count, 1);
      EXPECT_EQ(b->Timesum, 400);
      EXPECT_EQ(b->Error, 1);
      EXPECT_EQ(b->DbcSum + b->SqlSum + b->HttpcSum, 0) << "other projects keep count, time, error";
    }
    ASSERT_EQ(s.StatByPKIND != nullptr, c.by_pkind);
    if (c.by_pkind) {
      const BucketSimplePtr b = s.StatByPKIND->Get(ref::NewPKIND(c.pcode, c.okind));
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->Count, 1);
      EXPECT_EQ(b->Timesum, 400);
      EXPECT_EQ(b->Error, 1);
    }
  }
}

TEST_F(MeterServiceTest, CallerMapsKeepTheNewest307) {
  for (int32_t oid = 1; oid <= 308; ++oid) {
    auto tx = Tx(10);
    // The own project code sends this one to StatByOID, so a single loop fills two tables with 308
    // callers each, one more than they hold.
    meter_.Add(tx, kOwnPcode, 1, oid);
    meter_.Add(tx, 99, 1, oid);  // another project: StatByPOID, bounded from the start
  }
  const CallerStats s = meter_.ResetStat();
  ASSERT_NE(s.StatByOID, nullptr);
  EXPECT_EQ(s.StatByOID->Size(), 307);
  EXPECT_FALSE(s.StatByOID->ContainsKey(1)) << "the first caller is evicted";
  EXPECT_TRUE(s.StatByOID->ContainsKey(2));
  EXPECT_TRUE(s.StatByOID->ContainsKey(308));
  ASSERT_NE(s.StatByPOID, nullptr);
  EXPECT_EQ(s.StatByPOID->Size(), 307);
  EXPECT_FALSE(s.StatByPOID->ContainsKey(ref::NewPOID(99, 1)));

  // The maps ResetStat leaves behind are bounded the same way.
  for (int32_t oid = 1; oid <= 400; ++oid) {
    auto tx = Tx(10);
    meter_.Add(tx, 99, 1, oid);
  }
  EXPECT_EQ(meter_.ResetStat().StatByPOID->Size(), 307);
}

TEST_F(MeterServiceTest, ResetStatAndClearEmptyTheCallerMeters) {
  auto tx = Tx(10);
  // One add with a caller and one without, so that both a table and Unknown have something to hand
  // over.
  meter_.Add(tx, kOwnPcode, 1, 5);
  meter_.Add(tx, 0, 0, 0);
  CallerStats first = meter_.ResetStat();
  EXPECT_NE(first.StatByOID, nullptr);
  EXPECT_EQ(first.Unknown.Count, 1);
  const CallerStats second = meter_.ResetStat();
  EXPECT_EQ(second.StatByOID, nullptr);
  EXPECT_EQ(second.StatByPKIND, nullptr);
  EXPECT_EQ(second.StatByPOID, nullptr);
  EXPECT_EQ(second.Unknown.Count, 0);
  // Adds after the reset do not reach the maps taken out.
  meter_.Add(tx, kOwnPcode, 1, 5);
  // The count stays 1 because the add above went into a new table; first still owns the old one.
  EXPECT_EQ(first.StatByOID->Get(5)->Count, 1);

  // Clear drops the open bucket as well as the caller tables, including the add made just before.
  meter_.Clear();
  EXPECT_EQ(meter_.GetBucket()->Totals().Count, 0);
  EXPECT_EQ(meter_.ResetStat().StatByOID, nullptr);
}

TEST_F(MeterServiceTest, ArrivalIsTakenOnce) {
  for (int i = 0; i < 3; ++i) meter_.AddArrival();
  EXPECT_EQ(meter_.TakeArrival(), 3);
  EXPECT_EQ(meter_.TakeArrival(), 0);
}

// The vertical alert over 5-s windows: the window of the first event and its level.
TEST_F(MeterServiceTest, VerticalAlert) {
  struct Case {
    const char* name;
    int first_column, last_column;
    std::function<void(config::Config&)> change;
    int window;  // 0: no event in 12 windows
    uint8_t level;
  };
  // Columns 20 to 119 are looked at, exactly 100 of them, so the number of columns hit is also the
  // percentage. By default 70 gives a warning (level 20) and 90 a critical event (level 30).
  // Columns 0 to 88 hold 89 hits, but 69 of them count, which is too few.
  const Case cases[] = {
      {"69 of 100 columns", 20, 88, nullptr, 0, 0},
      {"70 columns: an event once the hold lasted 30 s", 20, 89, nullptr, 7, 20},
      {"89 columns", 31, 119, nullptr, 7, 20},
      {"90 columns: critical", 30, 119, nullptr, 7, 30},
      {"columns 0-19 never count", 0, 88, nullptr, 0, 0},
      {"errors only, none", 20, 119, [](config::Config& c) { c.HitMapVerEventErrorOnly = true; }, 0,
       0},
      {"warn above 100: never", 20, 119,
       [](config::Config& c) { c.HitMapVerEventWarningPercent = 101; }, 0, 0},
      {"warn below 0: even an empty map holds", 0, -1,
       [](config::Config& c) { c.HitMapVerEventWarningPercent = -1; }, 7, 20},
      {"fatal below 0: every event critical", 20, 89,
       [](config::Config& c) { c.HitMapVerEventFatalPercent = -1; }, 7, 30},
      {"duration 0: the first window", 20, 89,
       [](config::Config& c) { c.HitMapVerEventDuration = 0; }, 1, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_ = testing::ConfigWith([](config::Config& conf) { conf.PCODE = kOwnPcode; });
    if (c.change) Change(c.change);
    // Each case gets its own clock, alerts and meter. With shared ones, an earlier case's event
    // would suppress the next for the length of the interval, and a hold left open would shift the
    // expected window.
    dateutil::ManualClock clock(kStart);
    alert::HitMapAlerts alerts({config_fn_, &clock});
    MeterService meter({config_fn_, &clock, &alerts});
    int window = 0;
    std::shared_ptr<pack::EventPack> event;
    for (int w = 1; w <= 12 && event == nullptr; ++w) {
      for (int col = c.first_column; col <= c.last_column; ++col) {
        meter.AddVirtualTx(Tx(static_cast<int32_t>(pack::HitMapTime(col))));
      }
      clock.Advance(kWindow);
      event = meter.GetAndResetBucket()->ProcessVerticalEvent();
      if (event != nullptr) window = w;
    }
    EXPECT_EQ(window, c.window);
    if (c.window == 0) continue;
    ASSERT_NE(event, nullptr);
    // Works out the expected count from the case, leaving out columns below 20: 30 to 119 gives
    // 119 - 30 + 1 = 90, and the empty range ending at -1 gives 0.
    const int count = c.last_column < 20 ? 0 : c.last_column - std::max(c.first_column, 20) + 1;
    EXPECT_EQ(event->Level, c.level);
    EXPECT_EQ(event->Title, "HITMAP_VERTICAL");
    EXPECT_EQ(event->Message, "HitMap vertical " + std::to_string(count));
    EXPECT_EQ(event->Attr.Get("percent"), std::to_string(count));
    EXPECT_EQ(meter.LastVerOverStart(), 0) << "an event ends the hold";
    EXPECT_EQ(alerts.LastHitMapVerEvent(), clock.SystemNow());
  }
}

TEST_F(MeterServiceTest, VerticalErrorOnlyCountsColumnsWithErrors) {
  Change([](config::Config& c) { c.HitMapVerEventErrorOnly = true; });
  // Columns 20 to 89 are 70 columns with errors, just enough for the default warning level.
  const auto [window, event] = RunWindows(
      12, [&] { Fill(20, 89, /*error=*/true); }, &HitBucket::ProcessVerticalEvent);
  EXPECT_EQ(window, 7);
  const auto [none, nothing] = RunWindows(
      12,
      [&] {
        Fill(20, 88, /*error=*/true);
        Fill(89, 119);
      },
      &HitBucket::ProcessVerticalEvent);
  EXPECT_EQ(none, 0) << "69 columns with errors";
}

TEST_F(MeterServiceTest, HorizontalAlertReportsTheColumnFound) {
  // A single slow transaction per window is enough here; what has to last is the hold, as in the
  // vertical alert. The event names the lower bound of the column, 12000, and not the 12345 that
  // was measured.
  const auto [window, event] = RunWindows(
      12, [&] { meter_.AddVirtualTx(Tx(12345)); }, &HitBucket::ProcessHorizontalEvent);
  EXPECT_EQ(window, 7);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->Level, 30);
  EXPECT_EQ(event->Title, "HITMAP_HORIZONTAL");
  EXPECT_EQ(event->Message, "response time is 12000 ms ");
  EXPECT_EQ(event->Attr.Get("hitmap_time"), "12000");
  EXPECT_EQ(meter_.LastHorizOverStart(), 0);
}

TEST_F(MeterServiceTest, HorizontalWalk) {
  struct Case {
    const char* name;
    int32_t basetime;
    bool error_only;
    std::function<void()> fill;
    std::optional<std::string> time;  // hitmap_time of the event, none for no event
  };
  // The base time is turned into a column, and the walk goes upwards from there to the first
  // column that qualifies. A base of 80000 or 90000 starts at column 119, whose lower bound is
  // 78000; hence 77999, in column 118, is not found, while 78000 is.
  const Case cases[] = {
      {"hits below the base time", 10000, false, [&] { meter_.AddVirtualTx(Tx(9999)); },
       std::nullopt},
      {"the first column at or above", 10000, false,
       [&] {
         // The slower one is added first to show that the lowest column wins and not the earliest
         // arrival.
         meter_.AddVirtualTx(Tx(50000));
         meter_.AddVirtualTx(Tx(10000));
       },
       "10000"},
      {"errors only passes hits without errors", 10000, true,
       [&] {
         meter_.AddVirtualTx(Tx(12345));
         meter_.AddVirtualTx(Tx(30000, 20));
       },
       "30000"},
      {"base 80000 looks at column 119 only", 80000, false, [&] { meter_.AddVirtualTx(Tx(77999)); },
       std::nullopt},
      {"base 90000, a hit in 119", 90000, false, [&] { meter_.AddVirtualTx(Tx(78000)); }, "78000"},
      {"negative base starts at column 0", -1, false, [&] { meter_.AddVirtualTx(Tx(3)); }, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share meter_ and alerts_. With a duration of 0 one window is enough for an event,
    // and with an interval of 0 the event of one case does not suppress that of the next.
    Change([&](config::Config& conf) {
      conf.HitMapHorizEventBasetime = c.basetime;
      conf.HitMapHorizEventErrorOnly = c.error_only;
      conf.HitMapHorizEventDuration = 0;
      conf.HitMapHorizEventInterval = 0;
    });
    const auto [window, event] = RunWindows(1, c.fill, &HitBucket::ProcessHorizontalEvent);
    ASSERT_EQ(event != nullptr, c.time.has_value());
    if (c.time) {
      EXPECT_EQ(event->Attr.Get("hitmap_time"), *c.time);
    }
    // Zero in both outcomes: without a qualifying column no hold begins, and with one the event
    // ends it at once.
    EXPECT_EQ(meter_.LastHorizOverStart(), 0);
  }
}

TEST_F(MeterServiceTest, HorizontalHoldBreaksOnAQuietWindow) {
  int quiet_window = 4;
  int w = 0;
  const auto [window, event] = RunWindows(
      20,
      [&] {
        if (++w != quiet_window) meter_.AddVirtualTx(Tx(15000));
      },
      &HitBucket::ProcessHorizontalEvent);
  // Window 4 breaks the hold begun in window 1. It begins again in window 5 and lasts 30 s, six
  // windows more, so the event comes in window 11.
  EXPECT_EQ(window, quiet_window + 7) << "the hold starts again after the quiet window";
}

// After an event, the next one within the interval is suppressed, and the suppression ends the
// hold as an event would.
TEST_F(MeterServiceTest, EventsAreSuppressedWithinTheInterval) {
  auto fill = [&] { meter_.AddVirtualTx(Tx(12345)); };
  auto [first, event] = RunWindows(12, fill, &HitBucket::ProcessHorizontalEvent);
  ASSERT_EQ(first, 7);
  const int64_t produced_at = clock_.SystemNow();

  // The second hold completes 35 s later: suppressed, and the hold starts again from 0.
  for (int w = 1; w <= 7; ++w) {
    fill();
    clock_.Advance(kWindow);
    EXPECT_EQ(meter_.GetAndResetBucket()->ProcessHorizontalEvent(), nullptr);
  }
  EXPECT_EQ(meter_.LastHorizOverStart(), 0);
  // A suppressed event leaves the stored time alone. If it moved that time, a condition that never
  // stops would keep pushing its next event away.
  EXPECT_EQ(alerts_.LastHitMapHorizEvent(), produced_at);

  // Once 300 s have passed since the event, a completed hold gives one again.
  int produced = 0;
  // A hold completes every seven windows, at multiples of 35 s after the event. The first multiple
  // past 300 s is 9 * 35 = 315 s, which gives the event; those at 350 s and 385 s are suppressed
  // again, so the count is 1.
  while (clock_.SystemNow() < produced_at + 400000) {
    fill();
    clock_.Advance(kWindow);
    if (meter_.GetAndResetBucket()->ProcessHorizontalEvent() != nullptr) {
      ++produced;
      EXPECT_GE(clock_.SystemNow(), produced_at + 300000);
    }
  }
  EXPECT_EQ(produced, 1);
}

TEST_F(MeterServiceTest, HoldSurvivesTheBucketSwap) {
  Fill(20, 89);
  auto taken = meter_.GetAndResetBucket();
  EXPECT_EQ(taken->ProcessVerticalEvent(), nullptr);
  const int64_t started = meter_.LastVerOverStart();
  EXPECT_EQ(started, kStart);
  // Two empty buckets are swapped out without being checked. A hold is broken by a check that
  // finds too little, not by the swap itself, so the start time stays.
  meter_.GetAndResetBucket();
  meter_.GetAndResetBucket();
  EXPECT_EQ(meter_.LastVerOverStart(), started);
  // Exactly 30 s after the start: the limit is inclusive, so the hold counts as complete.
  clock_.Advance(30000);
  Fill(20, 89);
  auto event = meter_.GetAndResetBucket()->ProcessVerticalEvent();
  ASSERT_NE(event, nullptr) << "the hold started two buckets ago";
}

TEST(HitMapAlertsTest, IntervalsAreKeptPerKind) {
  dateutil::ManualClock clock(kStart);
  auto conf = testing::ConfigWith();
  alert::HitMapAlerts alerts({[&] { return conf; }, &clock});
  EXPECT_NE(alerts.HitMapVertical(70, 20), nullptr);
  EXPECT_NE(alerts.HitMapHorizontal(12000), nullptr) << "the other kind has its own interval";
  // One millisecond short of the interval both kinds are refused. The refusals do not restart the
  // interval, so 1 ms later, at exactly 300000 ms, both are given again.
  clock.Advance(299999);
  EXPECT_EQ(alerts.HitMapVertical(70, 20), nullptr);
  EXPECT_EQ(alerts.HitMapHorizontal(12000), nullptr);
  clock.Advance(1);
  EXPECT_NE(alerts.HitMapVertical(70, 20), nullptr);
  EXPECT_NE(alerts.HitMapHorizontal(12000), nullptr);
  EXPECT_EQ(alerts.LastHitMapVerEvent(), kStart + 300000);
}

}  // namespace
}  // namespace tarvek::agent::meter
