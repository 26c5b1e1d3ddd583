/*
 * Drives the periodic flusher and checks which tables it sends or clears, in what order and with
 * what stamp. Most tests call Turn on a sender that was never started, so each poll happens on the
 * test's own thread at a time the test sets. The last two start the real task and run beside it.
 * Recorder stands in for the tables except in the test with statistics switched off, which uses
 * StatTranx and StatError to see what really leaves.
 */
#include "agent/stat/timing_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/stat/stat_error.h"
#include "agent/stat/stat_tranx.h"
#include "common/lang/pack/error_snap_pack1.h"
#include "tests/agent/stat/stat_harness.h"

namespace tarvek::agent::stat {
namespace {

using testing::k1005;
using testing::kBefore1005;
using testing::OfType;
using testing::StatHarness;

// Tables that write down what the flusher asks of them ("A@<stamp>" for a send, "A-" for a
// clear); a table named in `failing` throws on send.
class Recorder {
 public:
  // The callbacks keep a pointer to this recorder, so it must outlive the sender; the tests
  // declare it first for that reason. Each callback holds its own copy of the name, since the
  // vector of names may be gone by the time it runs.
  std::vector<TimingTable> Tables(const std::vector<std::string>& names,
                                  const std::string& failing = "") {
    std::vector<TimingTable> out;
    for (const std::string& n : names) {
      out.push_back({n,
                     [this, n, failing](int64_t t) {
                       // Throws before Add, so a failing table leaves no entry among the recorded
                       // calls.
                       if (n == failing) throw std::runtime_error("broken " + n);
                       Add(n + "@" + std::to_string(t));
                     },
                     [this, n] { Add(n + "-"); }});
    }
    return out;
  }
  // Returns the calls made since the previous Take and leaves the list empty. The lock matters
  // once a sender is started, because its task then adds from another thread.
  std::vector<std::string> Take() {
    MutexLock lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  void Add(std::string call) {
    MutexLock lock(mu_);
    calls_.push_back(std::move(call));
  }
  Mutex mu_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

// With no clock given, the sender follows the harness's manual clock, so h.clock() decides the
// time each Turn sees.
std::unique_ptr<TimingSender> ManualSender(StatHarness& h, std::vector<TimingTable> tables,
                                           dateutil::Clock* clock = nullptr) {
  return std::make_unique<TimingSender>(TimingSender::Options{h.Seams(clock), std::move(tables)});
}

const std::string k1005Text = std::to_string(k1005);

TEST(TimingSenderTest, APollAfterTheFiveMinuteMarkFlushesInOrderStampedOnTheMinuteThenPauses) {
  StatHarness h;
  Recorder r;
  auto sender = ManualSender(h, r.Tables({"A", "B", "C"}));

  h.clock().Set(kBefore1005 + 1000);         // 10:04:59.600
  EXPECT_EQ(sender->Turn().wait_ms(), 400);  // up to the minute mark
  EXPECT_TRUE(r.Take().empty());

  h.clock().Set(kBefore1005 + 2000);  // 10:05:00.600
  // This poll comes 600 ms after the mark, yet the stamp is the mark itself, 10:05:00.000.
  const task::Next next = sender->Turn();
  EXPECT_EQ(r.Take(),
            (std::vector<std::string>{"A@" + k1005Text, "B@" + k1005Text, "C@" + k1005Text}));
  EXPECT_EQ(h.clock().SystemNow(), kBefore1005 + 2000 + 30000);  // the pause
  EXPECT_FALSE(next.end());
  EXPECT_EQ(next.wait_ms(), 29400);  // from 10:05:30.600 to 10:06

  // Nothing until the next mark; the poll just after it flushes again.
  h.clock().Set(k1005 + 299999);
  sender->Turn();
  EXPECT_TRUE(r.Take().empty());
  h.clock().Set(k1005 + 300000);
  sender->Turn();
  const auto flushed = r.Take();
  ASSERT_FALSE(flushed.empty());
  EXPECT_EQ(flushed.front(), "A@" + std::to_string(k1005 + 300000));
}

TEST(TimingSenderTest, SwitchingToOneMinutePeriodsFlushesAtTheNextPoll) {
  StatHarness h;
  Recorder r;
  h.clock().Set(k1005 + 40000);
  auto sender = ManualSender(h, r.Tables({"A"}));
  // The sender was made at 10:05:40, after the five-minute mark, so it has no period end to flush
  // for yet.
  sender->Turn();
  EXPECT_TRUE(r.Take().empty());

  h.Change([](config::Config& c) { c.Stat1MEnabled = true; });
  h.clock().Advance(1000);
  sender->Turn();
  // With one-minute periods the latest mark at 10:05:41 is 10:05:00, which now counts as a period
  // end not yet flushed. The data therefore leaves at once under that past stamp instead of
  // waiting for 10:06.
  EXPECT_EQ(r.Take(), std::vector<std::string>{"A@" + k1005Text});
  // 10:05:41 + 30 s of pause: the 10:06 mark has passed.
  sender->Turn();
  EXPECT_EQ(r.Take(), std::vector<std::string>{"A@" + std::to_string(k1005 + 60000)});
}

TEST(TimingSenderTest, ATableWhoseSendThrowsDoesNotStopTheLaterOnes) {
  StatHarness h;
  Recorder r;
  auto sender = ManualSender(h, r.Tables({"A", "B", "C"}, "B"));
  h.clock().Set(kBefore1005 + 2000);
  sender->Turn();
  // B is missing because it threw, while C, listed after it, was still sent; the exception's text
  // ends up in the log line.
  EXPECT_EQ(r.Take(), (std::vector<std::string>{"A@" + k1005Text, "C@" + k1005Text}));
  EXPECT_EQ(h.TakeLogs(), std::vector<std::string>{"KX541|TimingSender run:for: broken B"});
}

TEST(TimingSenderTest, WithoutStatEnabledTablesAreEmptiedAndOnlyErrorSnapshotsLeave) {
  StatHarness h([](config::Config& c) { c.StatEnabled = false; });
  StatTranx tranx(h.Seams());
  StatError errors(h.Seams());
  auto sender =
      ManualSender(h, {{"StatTranx", [&](int64_t t) { tranx.Send(t); }, [&] { tranx.Clear(); }},
                       {"StatError", [&](int64_t t) { errors.Send(t); }, [&] { errors.Clear(); }}});

  ASSERT_TRUE(tranx.UpdateService(5, [](service::TransactionRec& rec) { ++rec.Count; }));
  ErrorThrowable thrown;
  thrown.ErrorClassName = "E";
  errors.AddError(thrown, "m", 5, true, nullptr, 0, 0);
  // The snapshot left during AddError, before any Turn. Taking it here lets the later checks see
  // only what the flusher sends.
  EXPECT_EQ(OfType<pack::ErrorSnapPack1>(h.TakeSent()).size(), 1u);

  h.clock().Set(kBefore1005 + 2000);
  // The 10:05 mark has passed, so this turn closes the period, clearing both tables where it would
  // otherwise send them.
  sender->Turn();
  EXPECT_TRUE(h.TakeSent().empty());

  // The period's data is gone: turning statistics on sends nothing of it.
  h.Change([](config::Config& c) { c.StatEnabled = true; });
  // 10:10 is the next five-minute mark, so the tables are asked to send here and any record that
  // survived the clear would show up as a pack.
  h.clock().Set(k1005 + 300000);
  sender->Turn();
  EXPECT_TRUE(h.TakeSent().empty());
}

TEST(TimingSenderTest, ShutdownEmptiesEveryTableWithoutSendingAndEndsTheTask) {
  StatHarness h;
  Recorder r;
  auto sender = ManualSender(h, r.Tables({"A", "B"}));
  h.Change([](config::Config& c) { c.Shutdown = true; });
  h.clock().Set(kBefore1005 + 2000);  // a period end as well: still no send
  // Shutdown takes precedence over the period end: both tables are cleared in list order and
  // neither is sent.
  EXPECT_TRUE(sender->Turn().end());
  EXPECT_EQ(r.Take(), (std::vector<std::string>{"A-", "B-"}));
  EXPECT_EQ(h.TakeLogs(), std::vector<std::string>{"KX211-08|Shutdown TimingSender"});
  sender->Stop();
  EXPECT_TRUE(r.Take().empty());  // once
}

TEST(TimingSenderTest, StoppingTheRunningTaskEmptiesEveryTable) {
  StatHarness h;
  Recorder r;
  testing::SteppedClock clock(kBefore1005);
  TimingSender sender(TimingSender::Options{h.Seams(&clock), r.Tables({"A", "B"})});
  sender.Start();
  // Let the task poll across the 10:05 mark and flush.
  bool flushed = false;
  // The mark is 1400 ms away, so the second step crosses it. The many further rounds give the
  // task, which polls on its own thread, real time to notice.
  for (int i = 0; i < 5000 && !flushed; ++i) {
    clock.Advance(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Take may run in the middle of the flush and catch A's send without B's, in which case B's
    // send turns up in the calls read after Stop.
    flushed = !r.Take().empty();
  }
  EXPECT_TRUE(flushed);
  sender.Stop();
  // The end of the flush may come first; the clears come last.
  std::vector<std::string> calls = r.Take();
  // Needed before the next check, which would otherwise step back past the start of the vector.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"A-", "B-"}));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "A-"), 1);
  EXPECT_EQ(h.TakeLogs(), std::vector<std::string>{"KX211-08|Shutdown TimingSender"});
}

// Between minute marks only a reload wakes the task: one that sets Shutdown ends it at once.
TEST(TimingSenderConcurrentTest, AReloadWakesTheWaitingTask) {
  StatHarness h;
  Recorder r;
  testing::SteppedClock clock(k1005 + 1000);
  // Declared last and so destroyed first, while the clock, recorder and harness it uses still
  // exist.
  TimingSender sender(TimingSender::Options{h.Seams(&clock), r.Tables({"A"})});
  sender.Start();
  h.Change([](config::Config& c) { c.Shutdown = true; });
  bool cleared = false;
  for (int i = 0; i < 5000 && !cleared; ++i) {
    // Repeated on every round, so the test does not depend on whether the task was already waiting
    // at the first call.
    sender.Run();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The clock stays at 10:05:01 and no period ends, so the only call that can be recorded is the
    // clear at shutdown.
    cleared = !r.Take().empty();
  }
  EXPECT_TRUE(cleared);
}

}  // namespace
}  // namespace tarvek::agent::stat
