/*
 * Drives CounterLoop window by window on a manual clock and checks the packs, log lines and hooks
 * that come out. Most tests share a fixture: its Env() wires the loop to a replaceable
 * configuration, an identity, a clock that moves when the loop waits, and a Recorder that keeps
 * what was sent. A test sets up state, calls Turn() on its own thread and reads the recorder, so
 * the timing is exact. The last test instead starts the loop's own thread and checks that no
 * transaction is lost or counted twice.
 */
#include "agent/counter/counter_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/alert/hit_map_alert.h"
#include "agent/counter/counter_tasks.h"
#include "agent/counter/task_transaction.h"
#include "common/base/mutex.h"
#include "common/lang/pack/hit_map_pack1.h"
#include "common/util/dateutil/clock.h"
#include "tests/testing/config_record.h"

namespace tarvek::agent::counter {
namespace {

constexpr int64_t kOwnPcode = 77;
constexpr int32_t kOid = 9;
// A multiple of 10000 ms.
constexpr int64_t kBase = 1'700'000'000'000;

// A manual clock whose timed waits (the loop's pauses, the deadline wait of a timed run) move
// the time forward only while `advance` allows it; otherwise they wait a real millisecond
// without moving it, so that a run can finish its fast tasks before the deadline comes.
class GatedClock final : public dateutil::Clock {
 public:
  explicit GatedClock(int64_t start) : now_(start) {}
  int64_t SystemNow() const override { return now_.load(); }
  void Sleep(int64_t ms) override { Advance(ms); }
  // When time may move, this returns at once without releasing the lock or looking at the
  // condition variable. Otherwise it waits one real millisecond on the variable, so the caller
  // must check its condition and the time again in a loop.
  void WaitFor(MutexLock& lock, CondVar& cv, int64_t ms) override {
    if (!advance || advance()) {
      Advance(ms);
    } else {
      cv.WaitFor(lock, 1);
    }
  }
  // Zero and negative waits leave the time alone; Set is the way to step the clock back.
  void Advance(int64_t ms) {
    if (ms > 0) now_.fetch_add(ms);
  }
  void Set(int64_t ms) { now_.store(ms); }

  // Left empty, it lets waits move the time. It is read without a lock, so set it before the loop
  // starts a run.
  std::function<bool()> advance;

 private:
  std::atomic<int64_t> now_;
};

// Records what the loop sends and logs.
struct Recorder {
  Mutex mu;
  // Kept shared: the test reads the packs after the loop sent them.
  std::vector<std::shared_ptr<pack::CounterPack1>> packs GUARDED_BY(mu);
  std::vector<std::shared_ptr<pack::HitMapPack1>> hitmaps GUARDED_BY(mu);
  std::vector<std::string> lines GUARDED_BY(mu);

  void Send(pack::PackPtr p) {
    MutexLock lock(mu);
    if (auto c = pack::PackAs<pack::CounterPack1>(p)) packs.push_back(std::move(c));
    if (auto h = pack::PackAs<pack::HitMapPack1>(p)) hitmaps.push_back(std::move(h));
  }
  void Log(std::string_view code, std::string_view text) {
    MutexLock lock(mu);
    lines.push_back(std::string(code) + " " + std::string(text));
  }
  // Returns a copy of the list, so a test must call it again to see packs sent later. The packs
  // themselves are shared with the list.
  std::vector<std::shared_ptr<pack::CounterPack1>> Packs() {
    MutexLock lock(mu);
    return packs;
  }
  size_t HitMapCount() {
    MutexLock lock(mu);
    return hitmaps.size();
  }
  // Searching backwards from position 0 can match only at the start of the line, which makes this
  // a prefix test. Lines are the code, a space and the text, so "KX300 " with its space does not
  // count "KX300-01" lines.
  int CountLines(std::string_view prefix) {
    MutexLock lock(mu);
    int n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
};

// A task that sets one field of the pack from a function.
class FnTask final : public Task {
 public:
  explicit FnTask(std::function<void(pack::CounterPack1&)> fn) : fn_(std::move(fn)) {}
  void Process(pack::CounterPack1& pack) override { fn_(pack); }

 private:
  std::function<void(pack::CounterPack1&)> fn_;
};

// Holds what a loop under test depends on. Configuration and identity are immutable objects behind
// pointers guarded by mu_, so a change swaps the pointer and a reader keeps a consistent object.
class CounterLoopTest : public ::testing::Test {
 protected:
  // The server delta is global to the process. The initializer of saved_delta_ runs before this
  // body, so it captures the old value, and the destructor puts that value back for later tests.
  CounterLoopTest() { dateutil::SetServerDelta(0); }
  ~CounterLoopTest() override { dateutil::SetServerDelta(saved_delta_); }

  // Edits a copy and then publishes it. Config() takes mu_ itself, so it is called before the lock
  // here. Calls must not overlap, or one edit would replace the other.
  void Change(const std::function<void(config::Config&)>& change) {
    auto next = std::make_shared<config::Config>(*Config());
    change(*next);
    MutexLock lock(mu_);
    config_ = next;
  }
  std::shared_ptr<const config::Config> Config() {
    MutexLock lock(mu_);
    return config_;
  }
  void SetIdentity(int64_t pcode, int32_t oid) {
    auto id = std::make_shared<secure::MasterState>();
    id->PCODE = pcode;
    id->OID = oid;
    MutexLock lock(mu_);
    identity_ = id;
  }

  // The callbacks capture the fixture, so a loop must not outlive it. Both log functions write to
  // the same recorder, and packs_dropped stays unset unless a test fills it in.
  CounterEnv Env() {
    CounterEnv env;
    env.config = [this] { return Config(); };
    env.clock = &clock_;
    env.print = [this](std::string_view c, std::string_view t) { rec_.Log(c, t); };
    env.info = env.print;
    env.send = [this](pack::PackPtr p) { rec_.Send(std::move(p)); };
    env.identity = [this] {
      MutexLock lock(mu_);
      return identity_;
    };
    env.reload_param_security = [this] { reloads_.fetch_add(1); };
    env.clear_meters = [this] { clears_.fetch_add(1); };
    return env;
  }

  // A TaskTransaction over the fixture's meters.
  TaskPtr Transaction() {
    return std::make_shared<TaskTransaction>(
        TaskTransactionEnv{[this] { return Config(); }, &service_, &active_,
                           [this](pack::PackPtr p) { rec_.Send(std::move(p)); },
                           [this](pack::PackPtr p) { rec_.Send(std::move(p)); },
                           [this](std::string_view c, std::string_view t) { rec_.Log(c, t); }});
  }

  void AddTx(int32_t elapsed) {
    lang::TxRecord r;
    r.Elapsed = elapsed;
    service_.Add(r, kOwnPcode, 1, 0);
  }

  // Runs n windows on the calling thread and expects the loop to go on after each. A failed
  // assertion leaves this helper, not the test that called it.
  void Turns(CounterLoop& loop, int n) {
    for (int i = 0; i < n; ++i) ASSERT_FALSE(loop.Turn().end());
  }

  const int64_t saved_delta_ = dateutil::ServerDelta();
  // The meters below keep pointers to this clock, and service_ also to alerts_, so the declaration
  // order matters: what is pointed to is built first and destroyed last.
  GatedClock clock_{kBase};  // a window's start: the loop's packs leave on window starts
  Mutex mu_;
  std::shared_ptr<const config::Config> config_ GUARDED_BY(mu_) =
      testing::ConfigWith([](config::Config& c) {
        c.PCODE = kOwnPcode;
        c.OKIND = 3;
        c.ONODE = 4;
      });
  std::shared_ptr<const secure::MasterState> identity_ GUARDED_BY(mu_) = [] {
    auto id = std::make_shared<secure::MasterState>();
    id->PCODE = kOwnPcode;
    id->OID = kOid;
    return id;
  }();
  alert::HitMapAlerts alerts_{{[this] { return Config(); }, &clock_}};
  meter::MeterService service_{{[this] { return Config(); }, &clock_, &alerts_}};
  meter::MeterActiveX active_{{[this] { return Config(); }, &clock_}};
  Recorder rec_;
  std::atomic<int> reloads_{0};
  std::atomic<int> clears_{0};
};

// One pause reaches the next window's start: an idle loop does not poll.
TEST(CounterSleepx, WaitsOnceMoreUpToTheNextWindow) {
  dateutil::ManualClock clock(11000);
  std::vector<int64_t> pauses;
  // From 11000 the boundary at 15000 is 4000 away, so one pause of 4000 is expected rather than a
  // full 5000. The callback has to advance the clock itself.
  ASSERT_TRUE(Sleepx(15000, 5000, clock, [&](int64_t ms) {
    pauses.push_back(ms);
    clock.Advance(ms);
    return true;
  }));
  EXPECT_EQ(pauses, (std::vector<int64_t>{4000}));
  EXPECT_EQ(clock.Now(), 15000);
}

TEST_F(CounterLoopTest, WindowsLieOnMultiplesOfTheInterval) {
  struct Case {
    int32_t configured;
    int32_t interval;
  };
  // The configured 1000 and -1 both give an interval of 5000, while 10000 is kept. Starting 100 ms
  // into a window, the first pack covers 4900 ms and still reports a Duration of 5.
  for (const Case c : {Case{1000, 5000}, Case{-1, 5000}, Case{10000, 10000}}) {
    Change([&](config::Config& conf) { conf.CountInterval = c.configured; });
    clock_.Set(kBase + 100);
    CounterLoop loop(Env(), {});
    ASSERT_EQ(loop.interval_ms(), c.interval);
    const size_t before = rec_.Packs().size();
    Turns(loop, 4);
    const auto packs = rec_.Packs();
    ASSERT_EQ(packs.size() - before, 4u) << c.configured;
    for (size_t i = before; i < packs.size(); ++i) {
      const auto& p = *packs[i];
      EXPECT_EQ(p.header.Time % c.interval, 0);
      EXPECT_EQ(p.header.Time, kBase + c.interval * static_cast<int64_t>(i - before + 1));
      EXPECT_EQ(p.Duration, c.interval / 1000);
      EXPECT_EQ(p.header.Pcode, kOwnPcode);
      EXPECT_EQ(p.header.Oid, kOid);
      EXPECT_EQ(p.header.Okind, 3);
      EXPECT_EQ(p.header.Onode, 4);
    }
    EXPECT_EQ(clock_.SystemNow() % c.interval, 0) << "a pack at the boundary";
  }
  // Three cases of four turns each give 12.
  EXPECT_EQ(reloads_.load(), 12) << "the key reload follows every send";
}

TEST_F(CounterLoopTest, PacksOfZeroOrNegativeDurationAreDropped) {
  // The loop starts 300 ms before a boundary, which comes to a Duration of zero seconds, so the
  // first pack is dropped.
  clock_.Set(kBase + 5000 - 300);
  CounterLoop loop(Env(), {});
  Turns(loop, 1);
  EXPECT_TRUE(rec_.Packs().empty()) << "400 ms since start";
  Turns(loop, 1);
  auto packs = rec_.Packs();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0]->header.Time, kBase + 10000);
  EXPECT_EQ(packs[0]->Duration, 5);

  // The clock goes from kBase + 10000 to kBase - 10000, so the next window ends before the last
  // pack's time and its length is negative. That pack is dropped but still becomes the new
  // starting point, and the one after it measures 5 seconds again.
  clock_.Set(clock_.SystemNow() - 20000);  // the local clock steps back
  Turns(loop, 1);
  EXPECT_EQ(rec_.Packs().size(), 1u);
  Turns(loop, 1);
  packs = rec_.Packs();
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_EQ(packs[1]->Duration, 5) << "measured from the dropped pack";
}

TEST_F(CounterLoopTest, NoIdentityNoPackAndTheFirstPackCoversTheGap) {
  // A zero PCODE or a zero OID is enough to hold the pack back. Unlike a dropped pack, a window
  // without identity does not move the starting point, so the fourth turn reports 4 x 5000 = 20000
  // ms.
  SetIdentity(0, kOid);
  CounterLoop loop(Env(), {});
  Turns(loop, 2);
  SetIdentity(kOwnPcode, 0);
  Turns(loop, 1);
  EXPECT_TRUE(rec_.Packs().empty());
  SetIdentity(kOwnPcode, kOid);
  Turns(loop, 1);
  const auto packs = rec_.Packs();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0]->Duration, 20);
  EXPECT_EQ(packs[0]->CollectIntervalMs, 20000);
}

TEST_F(CounterLoopTest, ServerDeltaMovesTheWindowsNotTheMeasuredInterval) {
  CounterLoop loop(Env(), {});
  Turns(loop, 2);
  const int64_t local_before = clock_.SystemNow();
  // Local time is kBase + 10000, so server time becomes kBase + 12000. The next boundary in server
  // time, kBase + 15000, is 3000 ms away: the header time advances by 5000 while the measured
  // interval is 3000.
  dateutil::SetServerDelta(2000);
  Turns(loop, 1);
  const auto packs = rec_.Packs();
  ASSERT_EQ(packs.size(), 3u);
  EXPECT_EQ(packs[2]->header.Time, packs[1]->header.Time + 5000);
  EXPECT_EQ(packs[2]->CollectIntervalMs, clock_.SystemNow() - local_before);
  EXPECT_LT(packs[2]->CollectIntervalMs, 5000 - 2000 + 200);
}

TEST_F(CounterLoopTest, TransactionFieldsAndApplicationTypes) {
  Change([](config::Config& c) { c.TpsAvg30Enabled = true; });
  CounterLoop loop(Env(), {Transaction()});
  // Ten transactions in the first 5-second window make 2 per second. Averaged over six windows,
  // five of them empty, that is 2/6, and the response time of 100 ms becomes 100/6, cut to 16.
  for (int i = 0; i < 10; ++i) AddTx(100);
  Turns(loop, 6);
  auto packs = rec_.Packs();
  ASSERT_EQ(packs.size(), 6u);
  EXPECT_EQ(packs[0]->ServiceCount, 10);
  EXPECT_EQ(packs[0]->ApType, 3);
  EXPECT_FLOAT_EQ(packs[5]->Tps, 2.0f / 6);
  EXPECT_EQ(packs[5]->RespTime, 16);
  EXPECT_EQ(rec_.HitMapCount(), 6u);

  // With tasks running, type 21 is reported as 6. Once the counter is disabled below, the pack
  // carries the configured 21 itself, and the transaction just added is not counted in it.
  Change([](config::Config& c) { c.AppType = 21; });
  AddTx(100);
  Turns(loop, 1);
  packs = rec_.Packs();
  EXPECT_EQ(packs.back()->ApType, 6);
  EXPECT_EQ(packs.back()->ServiceCount, 1);
  EXPECT_EQ(rec_.HitMapCount(), 6u) << "no hit map for type 21";

  Change([](config::Config& c) { c.CounterEnabled = false; });
  AddTx(100);
  Turns(loop, 1);
  packs = rec_.Packs();
  ASSERT_EQ(packs.size(), 8u) << "sent without tasks";
  EXPECT_EQ(packs.back()->ApType, 21);
  EXPECT_EQ(packs.back()->ServiceCount, 0);
  EXPECT_EQ(packs.back()->Duration, 5);
}

// PackDropped carries the packs dropped so far rather than queued for the link, read anew for
// every window (and 0 where nothing counts them).
TEST_F(CounterLoopTest, PackDroppedIsTheDropCountSoFar) {
  std::atomic<int64_t> dropped{0};
  CounterEnv env = Env();
  env.packs_dropped = [&dropped] { return dropped.load(); };
  CounterLoop loop(env, {});
  Turns(loop, 1);
  dropped = 7;
  Turns(loop, 1);
  // This loop's environment has no packs_dropped function, so its pack, the third recorded, shows
  // 0 despite the 7 before it.
  CounterLoop uncounted(Env(), {});
  Turns(uncounted, 1);
  const auto packs = rec_.Packs();
  ASSERT_EQ(packs.size(), 3u);
  EXPECT_EQ(packs[0]->PackDropped, 0);
  EXPECT_EQ(packs[1]->PackDropped, 7);
  EXPECT_EQ(packs[2]->PackDropped, 0);
}

TEST_F(CounterLoopTest, ShutdownClearsTheMetersAndEnds) {
  CounterLoop loop(Env(), {});
  Turns(loop, 1);
  // The next turn must see the flag before it waits: the clock stays where it was, the meters are
  // cleared once and no second pack is sent.
  Change([](config::Config& c) { c.Shutdown = true; });
  const int64_t before = clock_.SystemNow();
  EXPECT_TRUE(loop.Turn().end());
  EXPECT_EQ(clock_.SystemNow(), before);
  EXPECT_EQ(clears_.load(), 1);
  EXPECT_EQ(rec_.CountLines("KX211-03 Shutdown CounterManager and clear meter"), 1);
  EXPECT_EQ(rec_.Packs().size(), 1u);
}

TEST_F(CounterLoopTest, TimedRunSendsWhatFinishedAndSkipsWhileItRuns) {
  Change([](config::Config& c) { c.CounterTimeout = 1000; });
  Mutex gate_mu;
  CondVar gate_cv;
  bool release = false;
  std::atomic<bool> blocked{false};
  std::atomic<int> slow_calls{0};
  auto fast = std::make_shared<FnTask>([](pack::CounterPack1& p) { p.ServiceCount = 7; });
  auto slow = std::make_shared<FnTask>([&](pack::CounterPack1& p) {
    // Only the first call blocks, so the run after the release completes normally.
    if (slow_calls.fetch_add(1) == 0) {
      MutexLock lock(gate_mu);
      blocked.store(true);
      while (!release) gate_cv.Wait(lock);
      blocked.store(false);
    }
    p.HttpcCount = 9;
  });
  CounterLoop loop(Env(), {fast, slow});
  // Time stands still while a run is going, until the slow task is blocked. The deadline therefore
  // cannot pass before the fast task has written its field, and in the last run, where nothing
  // blocks, it does not pass at all.
  clock_.advance = [&] { return !loop.RunGoing() || blocked.load(); };

  Turns(loop, 1);  // the deadline passes while the slow task waits
  auto packs = rec_.Packs();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0]->ServiceCount, 7);
  EXPECT_EQ(packs[0]->HttpcCount, 0);
  EXPECT_EQ(rec_.CountLines("KX300 Counter timeout conf=1000, t="), 1);

  // The skipped window logs a second KX300 line, and slow_calls stays at 1 because no new run was
  // started.
  Turns(loop, 1);  // still running: no run, no pack
  EXPECT_EQ(rec_.Packs().size(), 1u);
  EXPECT_EQ(rec_.CountLines("KX300 "), 2);
  EXPECT_EQ(slow_calls.load(), 1);

  {
    MutexLock lock(gate_mu);
    release = true;
  }
  gate_cv.NotifyAll();
  while (loop.RunGoing()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The late run logs its recovery with the header time of the pack it was started for. Waiting
  // for RunGoing() to turn false matters, since a turn taken earlier would be skipped again.
  EXPECT_EQ(rec_.CountLines("KX300-01 ExecuteTasks t=" + std::to_string(packs[0]->header.Time) +
                            ", Recover "),
            1);
  EXPECT_EQ(packs[0]->HttpcCount, 0) << "the late write stayed in the run's own pack";

  Turns(loop, 1);
  packs = rec_.Packs();
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_EQ(packs[1]->ServiceCount, 7);
  EXPECT_EQ(packs[1]->HttpcCount, 9);
  EXPECT_EQ(packs[1]->Duration, 10) << "the skipped window is covered";
  EXPECT_EQ(rec_.CountLines("KX300 "), 2);
}

// The loop on its own thread takes the meter's windows while workers add transactions: every
// transaction is counted once, in some pack or in what the meter still holds.
TEST_F(CounterLoopTest, MetersTakenWhileWorkersAddConcurrent) {
  // This test has its own clock and meters, because the loop now runs on another thread. Its
  // pauses move the manual clock instead of taking real time, so windows pass quickly while the
  // workers add.
  dateutil::ManualClock clock(kBase + 100);
  alert::HitMapAlerts alerts{{[this] { return Config(); }, &clock}};
  meter::MeterService service{{[this] { return Config(); }, &clock, &alerts}};
  std::atomic<int64_t> counted{0};
  std::atomic<int64_t> callers{0};
  std::atomic<int> packs{0};
  CounterEnv env = Env();
  env.clock = &clock;
  // Runs on the loop's thread, hence the atomic sums. TxcallerUnknown may be null, in which case
  // there are no callers to add.
  env.send = [&](pack::PackPtr p) {
    const auto* c = dynamic_cast<const pack::CounterPack1*>(p.get());
    if (c == nullptr) return;
    packs.fetch_add(1);
    counted.fetch_add(c->ServiceCount);
    if (c->TxcallerUnknown) callers.fetch_add(c->TxcallerUnknown->Count);
  };
  auto task = std::make_shared<TaskTransaction>(
      TaskTransactionEnv{[this] { return Config(); }, &service, &active_, [](pack::PackPtr) {},
                         [](pack::PackPtr) {}, [](std::string_view, std::string_view) {}});
  CounterLoop loop(env, {task});
  loop.Start();

  constexpr int kWorkers = 4;
  constexpr int kPerWorker = 5000;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < kPerWorker; ++i) {
        lang::TxRecord r;
        r.Elapsed = 10;
        service.Add(r, kOwnPcode, 1, 0);
      }
    });
  }
  for (auto& t : workers) t.join();
  while (packs.load() < 3) std::this_thread::yield();
  // The loop has to be stopped and joined before the remainder is read. Otherwise it could take
  // another window between reading the sums and emptying the meter.
  loop.Stop();
  loop.Join();

  // What was sent plus what is left must be 4 x 5000 = 20000, for the service count and for the
  // caller statistics separately, as the meter resets them through different calls.
  const int64_t left = service.GetAndResetBucket()->Totals().Count;
  EXPECT_EQ(counted.load() + left, int64_t{kWorkers} * kPerWorker);
  EXPECT_EQ(callers.load() + service.ResetStat().Unknown.Count, int64_t{kWorkers} * kPerWorker);
}

}  // namespace
}  // namespace tarvek::agent::counter
