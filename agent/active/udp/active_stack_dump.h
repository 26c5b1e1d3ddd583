// ActiveStackDump: the stack-request task. Forever: wait the larger of 2 and
// active_stack_second seconds on the clock; then, with active_stack_enabled, walk the open
// transactions in table order under the trace lock, taking ThreadId and ProfileSeq of at most
// active_stack_count of them, and after the lock is released send each the text command 0 with
// id 0 and those two numbers ("0,0,<thread> <seq> ") to every known client: the transaction's
// own process is not recorded, so every client is asked. The keys are read at every turn.
// A fault in a turn is logged "KX111" with "DodaActiveStackDump Recover" and the fault; the task
// goes on.
//
// The agent makes the task with ProcessOptions and starts it where the counter tasks start, for
// the application types StartsActiveStack names.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "agent/active/active_env.h"
#include "agent/data/task_seams.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/util/task/periodic_task.h"

namespace tarvek::agent::intake {
class Receiver;
}  // namespace tarvek::agent::intake

namespace tarvek::agent::active::udp {

class ActiveStackDump {
 public:
  static constexpr int32_t kMinSecond = 2;

  struct Options {
    const ActiveEnv* env = nullptr;  // required; not owned (config, clock, trace lock, table)
    // Required: SendSession (code, id, numbers) to every known client.
    std::function<void(int32_t, int64_t, std::span<const int64_t>)> send_session;
    data::LogFn print;  // required
  };

  // `env` and `receiver` (not owned): the receiver's SendSession, and the agent log.
  static Options ProcessOptions(const ActiveEnv& env, intake::Receiver& receiver);

  explicit ActiveStackDump(Options options);
  // Stop().
  ~ActiveStackDump();
  ActiveStackDump(const ActiveStackDump&) = delete;
  ActiveStackDump& operator=(const ActiveStackDump&) = delete;

  // Starts the task; later calls do nothing.
  void Start() EXCLUDES(mu_);
  // Stops and joins the task.
  void Stop();
  // One walk and its commands (the turn without its wait).
  void Walk();
  // The pace: the larger of 2 and active_stack_second, in ms.
  int64_t PaceMs() const;

 private:
  const Options options_;
  task::PeriodicTask task_;
  Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
};

// Whether the task runs for application type `app_type`: every type but 4, 8, 21 and 23.
bool StartsActiveStack(int16_t app_type);

}  // namespace tarvek::agent::active::udp
