// The counter manager: one CounterPack1 per counter window, filled by the task list and sent.
//
// The window length I is max(_counter_interval, 5000) ms, read once when the loop is made. Windows
// lie on multiples of I of the corrected clock (Clock::Now); the time between packs is measured
// on the local clock (Clock::SystemNow). One turn of the loop:
//
//   shutdown set        -> "KX211-03", the meters cleared, the loop ends
//   Sleepx(next, I)     -> w = the window just entered, next = w + I
//   no PCODE or no OID  -> nothing built or sent, `last` stays
//   a timed run of an earlier window still going -> "KX300", nothing sent, `last` stays
//   pack: identity, Okind/Onode, Time = w, ApType = AppType, CollectIntervalMs = t - last,
//         Duration = (t - last + 499) / 1000 (t = local clock), last = local clock
//   Duration <= 0       -> pack dropped
//   counter_enabled     -> the task list on the pack (inline, or timed with counter_timeout)
//   send, then the parameter-hiding key reloaded
//
// Timed runs (counter_timeout >= 1): each window's run fills its own pack on a run thread
// ("counterrun") while the loop waits up to counter_timeout ms. At the deadline the loop logs
// "KX300" and sends a copy of the pack as it stood after the run's last finished task, so
// nothing the run writes later reaches a sent pack. A run that ends after the deadline logs
// "KX300-01". While a run is still going no new run starts: one run per window, never two packs.
// The copy is shallow: a task sets its own fields and replaces, never edits, a map another task
// set.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "agent/config/store.h"
#include "agent/counter/task.h"
#include "agent/secure/security_master.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/pack/counter_pack1.h"
#include "common/lang/pack/pack.h"
#include "common/util/dateutil/clock.h"
#include "common/util/task/periodic_task.h"

namespace tarvek::agent::data {
class Sender;
}  // namespace tarvek::agent::data

namespace tarvek::agent::trace {
class TraceRoad;
}  // namespace tarvek::agent::trace

namespace tarvek::agent::counter {

using LogFn = std::function<void(std::string_view code, std::string_view text)>;

// What the counter loop reaches beyond its task list. Every member is required.
struct CounterEnv {
  config::ConfigFn config;
  dateutil::Clock* clock = nullptr;  // not owned
  LogFn print;                       // rate-limited per code
  LogFn info;                        // never dropped ("[DEBUG]" lines)
  std::function<void(pack::PackPtr)> send;
  // Packs dropped so far rather than queued for the link (PackDropped); none when unset.
  std::function<int64_t()> packs_dropped;
  std::function<std::shared_ptr<const secure::MasterState>()> identity;
  std::function<void()> reload_param_security;
  // Clears the connection-pool, HTTP-call, self, service and SQL meters, re-initialises the
  // active-transaction meter and clears the realtime users (at shutdown).
  std::function<void()> clear_meters;
};

// `store`'s configuration, the system clock, the agent log, the Send and Dropped of `sender`,
// `master`'s identity, the parameter-hiding state (reloaded from `store`) and the meters of `road`;
// the road, the store, the master and the sender outlive the env.
CounterEnv ProcessCounterEnv(trace::TraceRoad& road, config::ConfigStore& store,
                             const secure::SecurityMaster& master, data::Sender& sender);

inline constexpr int32_t kMinCounterIntervalMs = 5000;

// max(_counter_interval, 5000).
int32_t CounterIntervalMs(const config::Config& conf);
// floor(now / interval) x interval.
int64_t WindowStart(int64_t now, int32_t interval);

// Blocks until the corrected clock has entered the window after the one current at the call: one
// pause of the whole seconds left until `target`, at most 3000 ms (when there are any), or up to
// the next window's start when that is later, then pauses up to the next window's start until the
// window changes. `pause` waits ms and returns false when the waiter is being stopped; then
// Sleepx returns false at once.
bool Sleepx(int64_t target, int32_t interval, const dateutil::Clock& clock,
            const std::function<bool(int64_t ms)>& pause);

// ApType = the configured application type with 20, 21 and 22 written as 6, then every task's
// Process in list order. Catches nothing.
void ExecuteTasks(pack::CounterPack1& pack, const TaskList& tasks, int16_t app_type);

// The completion signal of one timed run. The run reports each finished task and its end; the
// loop waits for the end until a deadline, then closes the signal and takes the copy of the pack
// as it stood after the last finished task.
class CounterRunSignal {
 public:
  // The run's pack before any task ran.
  explicit CounterRunSignal(const pack::CounterPack1& start);

  // Called by the run after each task: keeps a copy of `pack` while the loop still waits.
  void TaskFinished(const pack::CounterPack1& pack) EXCLUDES(mu_);
  // Called by the run at its end. Raises a fault when the signal was already closed.
  void Complete() EXCLUDES(mu_);

  // Waits on `clock` until Complete or until `deadline` (SystemNow ms), then closes the signal:
  // from now on Complete faults and no more copies are kept. True when the run completed first.
  bool WaitAndClose(dateutil::Clock& clock, int64_t deadline) EXCLUDES(mu_);
  // A copy of the pack after the last task that finished before the close.
  std::unique_ptr<pack::CounterPack1> LastCopy() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  CondVar cv_;
  bool completed_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::shared_ptr<pack::CounterPack1> last_ GUARDED_BY(mu_);
};

// ExecuteTasks with a copy of the pack handed to `signal` after every task, then Complete. Every
// failure (a task's, or Complete finding the wait closed) is caught and logged "KX300-01"
// "ExecuteTasks t=<pack time>, Recover <reason>" through `print`.
void ExecuteTasksTimeout(pack::CounterPack1& pack, const TaskList& tasks, int16_t app_type,
                         CounterRunSignal& signal, const LogFn& print);

// The counter loop over a fixed task list, as a named task ("countermanager").
class CounterLoop {
 public:
  // The window length is fixed here; `last` and `next` start from the clock now.
  CounterLoop(CounterEnv env, TaskList tasks);
  // Stops the loop and joins it and the run thread (a run still going is waited for).
  ~CounterLoop();
  CounterLoop(const CounterLoop&) = delete;
  CounterLoop& operator=(const CounterLoop&) = delete;

  void Start();
  void Stop();
  void Join();

  // One turn on the caller's thread (tests drive the loop with it instead of Start).
  task::Next Turn();

  int32_t interval_ms() const { return interval_; }
  // A timed run that has not ended yet.
  bool RunGoing() const { return run_going_.load(); }

 private:
  task::TaskOptions LoopOptions();
  task::TaskOptions RunOptions();
  // Runs the list on the run thread and waits up to counter_timeout ms; the pack to send.
  std::unique_ptr<pack::CounterPack1> RunTimed(std::unique_ptr<pack::CounterPack1> pack,
                                               const config::Config& conf);
  void Shutdown();

  const CounterEnv env_;
  const TaskList tasks_;
  const int32_t interval_;
  int64_t last_;  // loop thread only
  int64_t next_;  // loop thread only

  // The current timed run, handed to the run thread before it starts. The pack is shared with
  // the loop, which may have to give up waiting while the run still writes it.
  Mutex run_mu_;
  std::shared_ptr<pack::CounterPack1> run_pack_ GUARDED_BY(run_mu_);
  std::shared_ptr<CounterRunSignal> run_signal_ GUARDED_BY(run_mu_);
  int16_t run_app_type_ GUARDED_BY(run_mu_) = 0;
  // Set by the loop before a timed run starts, cleared as the run thread leaves.
  std::atomic<bool> run_going_{false};

  task::PeriodicTask run_task_;
  task::PeriodicTask loop_task_;
};

}  // namespace tarvek::agent::counter
