// TaskActiveTranCount: the open transactions of the window by age, and the closing of lost ones.
//
// Pack fields: ActSvcCount (every open transaction seen, lost ones included) and ActSvcSlice
// (three 16-bit counts, wrapping: below trace_active_transaction_slow_time, below
// trace_active_transaction_very_slow_time, the rest). Age = the local clock minus the context's
// start, both compared as 32-bit values. A transaction older than
// trace_active_transaction_lost_time is counted in no slot and closed as lost (RemoveLostContext,
// which ends it through the normal transaction path). The owner of an open transaction with a
// client id is marked as a user seen now, so a long request keeps its user realtime.
//
// With actx_meter_enabled the active-transaction meter is re-initialised first.
//
// The walk reads a snapshot of the open transactions taken under the trace lock; the lost ones
// are closed after the walk, holding no lock.
//
// Gate "_counter_enabled_act"; lines KX311-02 / KX311-01; faults "KX311" "process Recover".
#pragma once

#include <memory>

#include "agent/counter/active_queries.h"
#include "agent/counter/counter_task_seams.h"
#include "agent/counter/task.h"
#include "agent/meter/meter_active_x.h"
#include "agent/meter/meter_users.h"
#include "agent/trace/trace_context_manager.h"

namespace tarvek::agent::trace {
class TraceRoad;
}  // namespace tarvek::agent::trace

namespace tarvek::agent::counter {

class TaskActiveTranCount final : public Task {
 public:
  struct Options {
    CounterTaskSeams seams;
    trace::TraceContextManager* contexts = nullptr;  // required; not owned
    meter::MeterActiveX* active_x = nullptr;         // required; not owned
    meter::MeterUsers* users = nullptr;              // required; not owned
    ActiveTxQueries* queries = nullptr;              // required; not owned
  };
  // The table and meters of `road`, `queries` (not owned) and the seams over `sender`.
  static Options ProcessOptions(trace::TraceRoad& road, const config::ConfigFn& config,
                                ActiveTxQueries& queries, data::Sender& sender);

  explicit TaskActiveTranCount(Options options);

  void Process(pack::CounterPack1& pack) override;
  const char* Name() const { return "TaskActiveTranCount"; }

 private:
  void Count(const config::Config& conf, pack::CounterPack1& pack);

  const Options options_;
};

std::shared_ptr<TaskActiveTranCount> NewTaskActiveTranCount(TaskActiveTranCount::Options options);

}  // namespace tarvek::agent::counter
