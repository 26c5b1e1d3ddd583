// TaskAppCtxStat: hands the window to the application-context collector, which builds and sends
// its own pack for the counter pack's Time; the counter pack is not touched.
//
// Gate "app_context_enabled" (start and disable lines both "KX314-02"); with
// `_counter_log_enabled` "KX314-03" "AppCtxStat processed at time=<t>" follows the call; faults
// "KX314-01" "TaskAppCtxStat.process Error".
#pragma once

#include <memory>

#include "agent/appctx/app_ctx_stat_collector.h"
#include "agent/counter/counter_task_seams.h"
#include "agent/counter/task.h"

namespace tarvek::agent::trace {
class TraceRoad;
}  // namespace tarvek::agent::trace

namespace tarvek::agent::counter {

class TaskAppCtxStat final : public Task {
 public:
  struct Options {
    CounterTaskSeams seams;
    appctx::AppCtxStatCollector* collector = nullptr;  // required; not owned
  };
  // The collector of `road` and the seams over `sender`.
  static Options ProcessOptions(trace::TraceRoad& road, const config::ConfigFn& config,
                                data::Sender& sender);

  explicit TaskAppCtxStat(Options options);

  void Process(pack::CounterPack1& pack) override;
  const char* Name() const { return "TaskAppCtxStat"; }

 private:
  const Options options_;
};

}  // namespace tarvek::agent::counter
