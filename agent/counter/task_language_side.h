// TaskActiveStatsForPython and TaskDbPoolForPython: the counts that the language sides answering
// text commands (application types 2, 3 and 8) report about themselves.
//
// TaskActiveStatsForPython keeps five 16-bit slots (method, SQL, HTTP call, DB connection, socket)
// under `mux`. Init starts two background tasks:
//   collector  takes each answer from the active-state channel (waking at least every 100 ms)
//              and adds it slot by slot (16-bit, wrapping); a null answer is ignored
//   timer      every 100 ms: when the due time is set and reached, unsets it, zeroes the slots and
//              sends the active-state query (QueryActiveStats)
// Process sets the due time to the local clock plus 4000 ms (gate on or off), then, gate on,
// puts a copy of the slots into the pack's ActiveStat. So the query leaves about 4 s after each
// pack and the next pack carries the answers of the second before it.
// Gate "_counter_enabled_act_stat"; lines KX313-02 / KX313-01; faults "KX313" "process Recover".
//
// TaskDbPoolForPython: Init starts one background task that every 100 ms sends the database-pool
// query (QueryDbConnPool) when 5000 ms or more of the local clock have passed since the last one
// (the first at once). Process takes the connection-pool meter's bucket (the answers) and sets
// DbNumActive and DbNumIdle to its two maps.
// Gate "_counter_enabled_db_pool"; lines KX375-02 / KX375-01; faults "KX375" "process Recover".
//
// The background tasks run until Stop (tests) or the end of the process; a fault in a turn is
// logged with the task's recovery code and the task goes on. Each turn is also callable on its
// own (CollectTurn, QueryTurn), so that a test can drive the tasks without their threads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "agent/activestats/active_stats_chan.h"
#include "agent/counter/active_queries.h"
#include "agent/counter/counter_task_seams.h"
#include "agent/counter/task.h"
#include "agent/meter/meter_conn_pool.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/util/task/periodic_task.h"

namespace tarvek::agent::trace {
class TraceRoad;
}  // namespace tarvek::agent::trace

namespace tarvek::agent::counter {

class TaskActiveStatsForPython final : public Task {
 public:
  static constexpr int64_t kPeriodMs = 100;
  static constexpr int64_t kQueryDelayMs = 4000;

  struct Options {
    CounterTaskSeams seams;
    activestats::ActiveStatsQueue* chan = nullptr;  // required; not owned
    ActiveTxQueries* queries = nullptr;             // required; not owned
  };
  // `config`, `chan` and `queries` (both not owned) and the seams over `sender`.
  static Options ProcessOptions(const config::ConfigFn& config, activestats::ActiveStatsQueue& chan,
                                ActiveTxQueries& queries, data::Sender& sender);

  explicit TaskActiveStatsForPython(Options options);
  // Stop().
  ~TaskActiveStatsForPython() override;

  // Starts the collector and the timer; later calls do nothing.
  void Init();
  // Ends both tasks and joins them (the collector's take released); they never start again.
  void Stop();

  void Process(pack::CounterPack1& pack) override;
  const char* Name() const { return "TaskActiveStatsForPython"; }

  // One collector turn: waits up to kPeriodMs for an answer and adds it.
  void CollectTurn() EXCLUDES(mux_);
  // One timer turn: the query when it is due.
  void QueryTurn() EXCLUDES(mux_);

 private:
  const Options options_;

  Mutex mux_;
  std::array<int16_t, 5> active_stats_acc_ GUARDED_BY(mux_){};
  // Local-clock ms at which the next query is due; 0 while none is.
  std::atomic<int64_t> next_active_stats_time_{0};

  std::atomic<bool> started_{false};
  // Last: stopped and joined before the state their turns use goes.
  task::PeriodicTask collector_;
  task::PeriodicTask timer_;
};

class TaskDbPoolForPython final : public Task {
 public:
  static constexpr int64_t kPeriodMs = 100;
  static constexpr int64_t kQueryIntervalMs = 5000;

  struct Options {
    CounterTaskSeams seams;
    meter::MeterConnPool* pools = nullptr;  // required; not owned
    ActiveTxQueries* queries = nullptr;     // required; not owned
  };
  // The connection-pool meter of `road`, `queries` (not owned) and the seams over `sender`.
  static Options ProcessOptions(trace::TraceRoad& road, const config::ConfigFn& config,
                                ActiveTxQueries& queries, data::Sender& sender);

  explicit TaskDbPoolForPython(Options options);
  // Stop().
  ~TaskDbPoolForPython() override;

  // Starts the query task; later calls do nothing.
  void Init();
  // Ends the query task and joins it; it never starts again.
  void Stop();

  void Process(pack::CounterPack1& pack) override;
  const char* Name() const { return "TaskDbPoolForPython"; }

  // One turn of the query task.
  void QueryTurn();

 private:
  const Options options_;
  // Local-clock ms of the last query; 0 before the first.
  std::atomic<int64_t> last_time_{0};

  std::atomic<bool> started_{false};
  // Last: stopped and joined before the state its turns use goes.
  task::PeriodicTask query_;
};

}  // namespace tarvek::agent::counter
