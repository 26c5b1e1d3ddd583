// TaskRealtimeUser: the realtime-user estimate of the window.
//
// Every window with both gates on, the user meter's estimator (users seen within
// realtime_user_thinktime_max) leaves as a RealtimeUserPack of its own: Time = the counter
// pack's Time, Logbits = the estimator's bytes. The counter pack is not touched. Making the task
// asks the meter once, which drops the users idle too long (a fault: "KX362").
//
// Gates "realtime_user_enabled" (off: "KX361-02"), then "_counter_enabled_user" (off:
// "KX361-01"); start "KX361-03"; faults "KX361" "process Recover".
#pragma once

#include <memory>

#include "agent/counter/counter_task_seams.h"
#include "agent/counter/task.h"
#include "agent/meter/meter_users.h"

namespace tarvek::agent::trace {
class TraceRoad;
}  // namespace tarvek::agent::trace

namespace tarvek::agent::counter {

class TaskRealtimeUser final : public Task {
 public:
  struct Options {
    CounterTaskSeams seams;
    meter::MeterUsers* users = nullptr;  // required; not owned
  };
  // The user meter of `road` and the seams over `sender`.
  static Options ProcessOptions(trace::TraceRoad& road, const config::ConfigFn& config,
                                data::Sender& sender);

  explicit TaskRealtimeUser(Options options);

  void Process(pack::CounterPack1& pack) override;
  const char* Name() const { return "TaskRealtimeUser"; }

 private:
  const Options options_;
};

std::shared_ptr<TaskRealtimeUser> NewTaskRealtimeUser(TaskRealtimeUser::Options options);

}  // namespace tarvek::agent::counter
