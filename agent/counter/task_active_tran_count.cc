/*
 * Sorts the open transactions by age into the counter pack and closes those that have outlived the
 * lost limit. Process passes one configuration object to both the gate and Count, which walks a
 * snapshot, fills the pack and gathers the ids of lost transactions for closing afterwards. The
 * task keeps no counts between turns; results go straight into the pack.
 */
#include "agent/counter/task_active_tran_count.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "agent/trace/trace_road.h"
#include "common/base/arith.h"
#include "common/base/check.h"

namespace tarvek::agent::counter {
namespace {

constexpr GateLines kLines{"KX311-02", "Start counter, active tran count",
                           "KX311-01", "Disable counter, active tran count",
                           "KX311",    "process Recover"};

}  // namespace

TaskActiveTranCount::Options TaskActiveTranCount::ProcessOptions(trace::TraceRoad& road,
                                                                 const config::ConfigFn& config,
                                                                 ActiveTxQueries& queries,
                                                                 data::Sender& sender) {
  // The pointers are borrowed from road and queries, so both must outlive the task. Initialisation
  // is positional and must follow the field order of Options.
  return Options{ProcessCounterTaskSeams(config, sender), &road.contexts(), &road.meter_active_x(),
                 &road.meter_users(), &queries};
}

TaskActiveTranCount::TaskActiveTranCount(Options options) : options_(std::move(options)) {
  CheckedCounterTaskSeams(options_.seams);
  CHECK(options_.contexts != nullptr && options_.active_x != nullptr && options_.users != nullptr &&
        options_.queries != nullptr);
}

void TaskActiveTranCount::Process(pack::CounterPack1& pack) {
  const auto conf = options_.seams.config();
  RunGated(options_.seams, *conf, conf->CounterEnabledAct_, kLines, [&] { Count(*conf, pack); });
}

void TaskActiveTranCount::Count(const config::Config& conf, pack::CounterPack1& pack) {
  // Gives exactly three zeroed slots even when nothing is open, which keeps the slot index below
  // in range.
  pack.ActSvcSlice.assign(3, 0);
  if (conf.ActxMeterEnabled) options_.active_x->ReInit();

  const int64_t now = options_.seams.clock->SystemNow();
  const auto lost_time = static_cast<int32_t>(conf.TraceActiveTransactionLostTime);
  const auto slow_time = static_cast<int32_t>(conf.TraceActiveTransactionSlowTime);
  const auto very_slow_time = static_cast<int32_t>(conf.TraceActiveTransactionVerySlowTime);

  std::vector<int64_t> lost;
  for (const trace::OpenContext& ctx : options_.contexts->SnapshotOpenContexts()) {
    const auto elapsed = static_cast<int32_t>(WrapSub(now, ctx.StartTime));
    // The lost test comes first and is strict: with a limit of 300000, age 300000 still gets a
    // slot and 300001 is lost.
    if (elapsed > lost_time) {
      lost.push_back(ctx.ProfileSeq);
    } else {
      // Limits belong to the older slot: with slow 3000 and very slow 8000, age 2999 gives slot 0,
      // 3000 gives 1 and 8000 gives 2.
      const size_t slot = elapsed < slow_time ? 0 : elapsed < very_slow_time ? 1 : 2;
      pack.ActSvcSlice[slot] = WrapAdd<int16_t>(pack.ActSvcSlice[slot], 1);
    }
    pack.ActSvcCount = WrapAdd<int32_t>(pack.ActSvcCount, 1);
    if (ctx.WClientId != 0) options_.users->AddActiveMeterUsers(ctx.WClientId);
  }
  // Closing goes through the transaction path, which takes the trace lock and the table's.
  for (const int64_t txid : lost) options_.contexts->RemoveLostContext(txid);
}

std::shared_ptr<TaskActiveTranCount> NewTaskActiveTranCount(TaskActiveTranCount::Options options) {
  return std::make_shared<TaskActiveTranCount>(std::move(options));
}

}  // namespace tarvek::agent::counter
