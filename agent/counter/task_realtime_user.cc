/*
 * Sends the user meter's estimate of realtime users as a pack of its own, beside the counter pack
 * being filled for the window. The constructor checks what it was given and queries the meter
 * once. After that, Process works from one configuration snapshot per window and sends only when
 * both switches allow it, taking nothing but the time from the counter pack.
 */
#include "agent/counter/task_realtime_user.h"

#include <utility>

#include "agent/trace/trace_road.h"
#include "common/base/check.h"
#include "common/lang/pack/realtime_user_pack.h"

namespace tarvek::agent::counter {

TaskRealtimeUser::Options TaskRealtimeUser::ProcessOptions(trace::TraceRoad& road,
                                                           const config::ConfigFn& config,
                                                           data::Sender& sender) {
  return Options{ProcessCounterTaskSeams(config, sender), &road.meter_users()};
}

TaskRealtimeUser::TaskRealtimeUser(Options options) : options_(std::move(options)) {
  CheckedCounterTaskSeams(options_.seams);
  CHECK(options_.users != nullptr);
  // The pointer check has to come first because this body dereferences users; the returned
  // estimate is dropped.
  Recovering(options_.seams.print, "KX362", "NewTaskRealtimeUser Recover",
             [this] { options_.users->GetRealtimeUsers(); });
}

void TaskRealtimeUser::Process(pack::CounterPack1& pack) {
  const auto conf = options_.seams.config();
  if (!conf->RealtimeUserEnabled) {
    if (conf->CounterLogEnabled) options_.seams.print("KX361-02", "Disable RealtimeUserEnabled");
    return;
  }
  const GateLines lines{"KX361-03", "Start counter, user", "KX361-01", "Disable counter, user",
                        "KX361",    "process Recover"};
  RunGated(options_.seams, *conf, conf->CounterEnabledUser_, lines, [&] {
    auto users = pack::NewRealtimeUserPack();
    users->header.Time = pack.header.Time;
    users->Logbits = options_.users->GetRealtimeUsers().GetBytes();
    options_.seams.send(std::move(users));
  });
}

std::shared_ptr<TaskRealtimeUser> NewTaskRealtimeUser(TaskRealtimeUser::Options options) {
  return std::make_shared<TaskRealtimeUser>(std::move(options));
}

}  // namespace tarvek::agent::counter
