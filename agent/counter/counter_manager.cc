/*
 * Sends one counter pack per time window. The loop task sleeps to the next window, fills in the
 * header and durations, has the counter tasks add their figures and sends the result. With a
 * timeout set, the tasks run on a second thread, and a CounterRunSignal passes back either
 * completion or a snapshot from the last finished task. A run that overstays keeps its own pack,
 * and later windows are skipped until it ends.
 */
#include "agent/counter/counter_manager.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "agent/config/config_log.h"
#include "agent/data/send.h"
#include "agent/data/task_seams.h"
#include "agent/meter/meter_active_x.h"
#include "agent/meter/meter_conn_pool.h"
#include "agent/meter/meter_httpc.h"
#include "agent/meter/meter_self.h"
#include "agent/meter/meter_service.h"
#include "agent/meter/meter_sql.h"
#include "agent/meter/meter_users.h"
#include "agent/secure/param_security.h"
#include "agent/trace/trace_road.h"
#include "common/base/check.h"
#include "common/base/fault.h"

namespace tarvek::agent::counter {
namespace {

constexpr int64_t kFirstSleepMaxMs = 3000;

// packs_dropped is not tested because it is optional; Turn asks for it before use.
const CounterEnv& Checked(const CounterEnv& env) {
  CHECK(env.config && env.clock != nullptr && env.print && env.info && env.send && env.identity &&
        env.reload_param_security && env.clear_meters)
      << "counter env incomplete";
  return env;
}

int16_t MappedAppType(int16_t app_type) {
  return app_type == 20 || app_type == 21 || app_type == 22 ? int16_t{6} : app_type;
}

}  // namespace

CounterEnv ProcessCounterEnv(trace::TraceRoad& road, config::ConfigStore& store,
                             const secure::SecurityMaster& master, data::Sender& sender) {
  CounterEnv env;
  env.config = config::ReadFrom(store);
  env.clock = &dateutil::SystemClock();
  env.print = data::ProcessPrintln();
  env.info = data::ProcessInfoln();
  env.send = [&sender](pack::PackPtr p) { sender.Send(std::move(p)); };
  env.packs_dropped = [&sender] { return sender.Dropped(); };
  env.identity = [&master] { return master.Get(); };
  env.reload_param_security = [keys = &road.param_security(), &store] { keys->Reload(store); };
  env.clear_meters = [road = &road] { road->ClearMeters(); };
  return env;
}

int32_t CounterIntervalMs(const config::Config& conf) {
  return std::max(conf.CountInterval, kMinCounterIntervalMs);
}

// Rounds down to a multiple of interval, also below zero, where division alone rounds towards
// zero. With interval 5000, 12345 gives 10000 and -1 gives -5000. The interval must be above zero.
int64_t WindowStart(int64_t now, int32_t interval) {
  int64_t q = now / interval;
  if (now % interval < 0) --q;
  return q * interval;
}

bool Sleepx(int64_t target, int32_t interval, const dateutil::Clock& clock,
            const std::function<bool(int64_t ms)>& pause) {
  const int64_t start = clock.Now();
  const int64_t w0 = WindowStart(start, interval);
  // Whole seconds towards the target, at most 3000 ms. With interval 5000, start 12345 and target
  // 15000, r is 2000 and the pause below takes the longer 2655. From 14500 towards 20000, r is
  // 3000, which outlasts the 500 ms left in the window. A target already passed gives 0, and the
  // loop does the waiting.
  const int64_t r = std::clamp<int64_t>((target - start) / 1000 * 1000, 0, kFirstSleepMaxMs);
  // The first pause reaches the next window's start when that is later: one wake-up a window.
  if (r > 0 && !pause(std::max(r, w0 + interval - start))) return false;
  // Then up to the next window's start, again while the clock (its server offset may move)
  // still reads the same window.
  for (int64_t now = clock.Now(); WindowStart(now, interval) == w0; now = clock.Now()) {
    if (!pause(w0 + interval - now)) return false;
  }
  return true;
}

void ExecuteTasks(pack::CounterPack1& pack, const TaskList& tasks, int16_t app_type) {
  pack.ApType = MappedAppType(app_type);
  for (const TaskPtr& task : tasks) task->Process(pack);
}

// Starts with a copy of the untouched pack, so LastCopy has something to return even if no task
// finishes.
CounterRunSignal::CounterRunSignal(const pack::CounterPack1& start)
    : last_(std::make_shared<pack::CounterPack1>(start)) {}

void CounterRunSignal::TaskFinished(const pack::CounterPack1& pack) {
  MutexLock lock(mu_);
  // Copies the pack because the run goes on writing to the original. Once the waiter has closed
  // the signal, a late run can no longer change the snapshot.
  if (!closed_) last_ = std::make_shared<pack::CounterPack1>(pack);
}

void CounterRunSignal::Complete() {
  {
    MutexLock lock(mu_);
    // Completion and closing are decided under the same lock, so a run either is seen as complete
    // or learns here that it came too late; ExecuteTasksTimeout logs the fault.
    if (closed_) throw Fault("the counter loop no longer waits for this run");
    completed_ = true;
  }
  cv_.NotifyAll();
}

bool CounterRunSignal::WaitAndClose(dateutil::Clock& clock, int64_t deadline) {
  MutexLock lock(mu_);
  while (!completed_) {
    // Measured on the system clock, as the caller's deadline is, so a shift of the server offset
    // neither shortens nor stretches the wait. The loop also absorbs early wake-ups.
    const int64_t left = deadline - clock.SystemNow();
    if (left <= 0) break;
    clock.WaitFor(lock, cv_, left);
  }
  closed_ = true;
  return completed_;
}

std::unique_ptr<pack::CounterPack1> CounterRunSignal::LastCopy() const {
  MutexLock lock(mu_);
  return std::make_unique<pack::CounterPack1>(*last_);
}

void ExecuteTasksTimeout(pack::CounterPack1& pack, const TaskList& tasks, int16_t app_type,
                         CounterRunSignal& signal, const LogFn& print) {
  try {
    pack.ApType = MappedAppType(app_type);
    // Snapshots the mapped ApType before the first task, so a run that times out inside that task
    // still yields it.
    signal.TaskFinished(pack);
    for (const TaskPtr& task : tasks) {
      task->Process(pack);
      signal.TaskFinished(pack);
    }
    // Skipped when a task throws: the waiter then stays until its deadline and takes the snapshot
    // of the last task that finished.
    signal.Complete();
  } catch (const std::exception& failure) {
    print("KX300-01",
          config::Join("ExecuteTasks t=", pack.header.Time, ", Recover ", failure.what()));
  }
}

// The interval is read from the configuration here and Turn keeps using it. With interval 5000 and
// the clock at 12345, the first target is 15000. Windows follow Now, while elapsed time is
// measured with SystemNow.
CounterLoop::CounterLoop(CounterEnv env, TaskList tasks)
    : env_(Checked(env)),
      tasks_(std::move(tasks)),
      interval_(CounterIntervalMs(*env_.config())),
      last_(env_.clock->SystemNow()),
      next_(WindowStart(env_.clock->Now(), interval_) + interval_),
      run_task_(RunOptions()),
      loop_task_(LoopOptions()) {}

CounterLoop::~CounterLoop() {
  // The loop goes first because it is what starts runs; once it is joined, no new run can appear
  // while the run task is being stopped.
  loop_task_.Stop();
  loop_task_.Join();
  run_task_.Stop();
  run_task_.Join();
}

void CounterLoop::Start() { loop_task_.Start(); }
void CounterLoop::Stop() { loop_task_.Stop(); }
void CounterLoop::Join() { loop_task_.Join(); }

task::TaskOptions CounterLoop::LoopOptions() {
  task::TaskOptions o;
  o.name = "countermanager";
  o.clock = env_.clock;
  o.turn = [this] { return Turn(); };
  o.on_fault = [this](const std::exception& fault) {
    env_.print("KX300-01", config::Join("CounterManager Recover ", fault.what()));
    return task::Next::Now();
  };
  return o;
}

task::TaskOptions CounterLoop::RunOptions() {
  task::TaskOptions o;
  o.name = "counterrun";
  o.clock = env_.clock;
  o.turn = [this] {
    std::shared_ptr<pack::CounterPack1> pack;
    std::shared_ptr<CounterRunSignal> signal;
    int16_t app_type = 0;
    {
      // Takes its own references under the lock, so the pack and signal live as long as this run,
      // even after the loop has stopped waiting. The task is one-shot and RunTimed starts it again
      // for each timed window.
      MutexLock lock(run_mu_);
      pack = run_pack_;
      signal = run_signal_;
      app_type = run_app_type_;
    }
    if (pack != nullptr && signal != nullptr) {
      ExecuteTasksTimeout(*pack, tasks_, app_type, *signal, env_.print);
    }
    return task::Next::End();
  };
  o.on_fault = [this](const std::exception& fault) {
    env_.print("KX300-01", config::Join("ExecuteTasks Recover ", fault.what()));
    return task::Next::End();
  };
  // Clears the flag at the task's exit, so a run that ended in a fault does not block later
  // windows.
  o.on_exit = [this] { run_going_.store(false); };
  return o;
}

task::Next CounterLoop::Turn() {
  const auto conf = env_.config();
  if (conf->Shutdown) {
    Shutdown();
    return task::Next::End();
  }
  if (conf->DebugCounterEnabled) {
    const auto id = env_.identity();
    env_.info("[DEBUG]", config::Join("CounterManger go pcode=", id->PCODE, ",oid=", id->OID));
  }
  // Pausing through loop_task_ lets Stop end the sleep, in which case no pack is sent.
  if (!Sleepx(next_, interval_, *env_.clock, [this](int64_t ms) { return loop_task_.Pause(ms); })) {
    return task::Next::End();
  }
  // Read again after the sleep, since more than one window may have passed. Waking at 27300 with
  // interval 5000 gives w 25000 and next_ 30000; missed windows are not made up.
  const int64_t w = WindowStart(env_.clock->Now(), interval_);
  next_ = w + interval_;

  const auto id = env_.identity();
  // This skip and the one below leave last_ alone, so the next pack's interval also covers the
  // skipped windows.
  if (id->PCODE == 0 || id->OID == 0) return task::Next::Now();
  if (run_going_.load()) {
    env_.print("KX300", config::Join("Counter timeout conf=", conf->CounterTimeout, ", t=", w));
    return task::Next::Now();
  }

  auto pack = pack::NewCounterPack1();
  pack->header.Pcode = id->PCODE;
  pack->header.Oid = id->OID;
  pack->header.Okind = conf->OKIND;
  pack->header.Onode = conf->ONODE;
  pack->header.Time = w;
  pack->ApType = conf->AppType;
  if (env_.packs_dropped) pack->PackDropped = env_.packs_dropped();
  const int64_t t = env_.clock->SystemNow();
  pack->CollectIntervalMs = t - last_;
  // Rounds to whole seconds with an exact half going down: 5500 ms gives 5, 5501 gives 6, and 500
  // gives 0. A system clock set back makes it zero or negative, and such a window is dropped
  // below.
  const int64_t duration = (t - last_ + 499) / 1000;
  pack->Duration =
      static_cast<int32_t>(std::min<int64_t>(duration, std::numeric_limits<int32_t>::max()));
  last_ = env_.clock->SystemNow();
  if (duration <= 0) {
    if (conf->DebugCounterEnabled)
      env_.info("[DEBUG]", config::Join("duration continue ", duration));
    return task::Next::Now();
  }

  std::unique_ptr<pack::CounterPack1> to_send = std::move(pack);
  if (conf->CounterEnabled) {
    // A timeout below 1 means no limit: the tasks run on the loop's own thread. If one throws, the
    // pack still goes out with what was filled in so far.
    if (conf->CounterTimeout < 1) {
      try {
        ExecuteTasks(*to_send, tasks_, conf->AppType);
      } catch (const std::exception& failure) {
        env_.print("KX300-01", config::Join("ExecuteTasks t=", w, ", Recover ", failure.what()));
      }
    } else {
      to_send = RunTimed(std::move(to_send), *conf);
    }
  }
  if (conf->DebugCounterEnabled) {
    env_.info("[DEBUG]", config::Join("Send CounterManager t=", w, ", d=", to_send->Duration,
                                      ", e=", env_.clock->SystemNow() - last_));
  }
  env_.send(std::move(to_send));
  env_.reload_param_security();
  return task::Next::Now();
}

std::unique_ptr<pack::CounterPack1> CounterLoop::RunTimed(std::unique_ptr<pack::CounterPack1> owned,
                                                          const config::Config& conf) {
  const std::shared_ptr<pack::CounterPack1> pack = std::move(owned);
  auto signal = std::make_shared<CounterRunSignal>(*pack);
  {
    MutexLock lock(run_mu_);
    run_pack_ = pack;
    run_signal_ = signal;
    run_app_type_ = conf.AppType;
  }
  // The previous run has ended (run_going_ was false): its thread is leaving or gone.
  run_task_.Join();
  // Set before Start, so a run that ends at once cannot have its on_exit reset overwritten by this
  // store.
  run_going_.store(true);
  // run_pack_ keeps the pack until the next run: the link gets a copy of its own.
  if (!run_task_.Start()) {
    run_going_.store(false);
    return std::make_unique<pack::CounterPack1>(*pack);
  }
  // True means the run has finished writing, so the pack can be copied without a lock. On a
  // timeout the run may still be writing to it, and only the signal's snapshot can be sent.
  if (signal->WaitAndClose(*env_.clock, env_.clock->SystemNow() + conf.CounterTimeout)) {
    return std::make_unique<pack::CounterPack1>(*pack);
  }
  env_.print("KX300",
             config::Join("Counter timeout conf=", conf.CounterTimeout, ", t=", pack->header.Time));
  return signal->LastCopy();
}

// Turn calls this just before it ends the loop on a configured shutdown.
void CounterLoop::Shutdown() {
  env_.print("KX211-03", "Shutdown CounterManager and clear meter");
  env_.clear_meters();
}

}  // namespace tarvek::agent::counter
