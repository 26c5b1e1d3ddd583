/*
 * Drives the application context collector once per counter turn, behind the AppContextEnabled
 * gate. The pack only supplies the time; nothing is written to it here.
 */
#include "agent/counter/task_app_ctx_stat.h"

#include <utility>

#include "agent/trace/trace_road.h"
#include "common/base/check.h"
#include "common/base/format.h"

namespace tarvek::agent::counter {

TaskAppCtxStat::Options TaskAppCtxStat::ProcessOptions(trace::TraceRoad& road,
                                                       const config::ConfigFn& config,
                                                       data::Sender& sender) {
  // The collector is borrowed from road, which must outlive the task.
  return Options{ProcessCounterTaskSeams(config, sender), &road.app_ctx()};
}

TaskAppCtxStat::TaskAppCtxStat(Options options) : options_(std::move(options)) {
  CheckedCounterTaskSeams(options_.seams);
  CHECK(options_.collector != nullptr);
}

void TaskAppCtxStat::Process(pack::CounterPack1& pack) {
  const auto conf = options_.seams.config();
  const GateLines lines{"KX314-02",           "Start AppContext", "KX314-02",
                        "Disable AppContext", "KX314-01",         "TaskAppCtxStat.process Error"};
  RunGated(options_.seams, *conf, conf->AppContextEnabled, lines, [&] {
    // The collector gets the pack's header time, not a fresh clock reading, and the optional log
    // line prints that same value after the collector has returned.
    const int64_t time = pack.header.Time;
    options_.collector->Process(time);
    if (conf->CounterLogEnabled) {
      options_.seams.print("KX314-03", Sprintf("AppCtxStat processed at time=%d", time));
    }
  });
}

}  // namespace tarvek::agent::counter
