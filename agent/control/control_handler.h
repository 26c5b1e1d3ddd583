// The control handler: serves the collector's control requests, one at a time.
//
// The collector sends ParamPack requests (type 0x100) over the collector link; the receiver task
// puts every pack it reads into the receive channel. The control task ("tarvek-control") first
// makes sure the receiver runs, then takes the packs in the order they arrived: a ParamPack is
// run as the command its Id names (control_commands.h), any other pack is ignored. A request
// that is answered becomes its own reply (ToResponse: Response takes a non-zero Request, which
// becomes 0) and leaves through SendSecureFlush with flush on. A fault raised by a command is
// logged ("KX211-03" " Recover " and the fault's text, which stands in for a stack), no reply is
// sent, and the next request is served.
//
// Lifecycle: Init starts the task once (not when shutdown is set) and
// registers the configuration observer "ControlHandler", which cancels the task at a reload that
// leaves shutdown set. The cancelled task logs "KX211-02" "Shutdown ControlHandler ctx done." and
// ends; a take in progress is cut short by the env's release_take, or else at its poll time.
#pragma once

#include <atomic>
#include <cstdint>

#include "agent/config/observer.h"
#include "agent/control/control_env.h"
#include "common/base/mutex.h"
#include "common/lang/pack/pack.h"
#include "common/util/task/periodic_task.h"

namespace tarvek::agent::control {

// How long one take waits before the task looks at its cancellation again, and the wait after a
// fault.
inline constexpr int64_t kTakePollMs = 500;
// The take's wait where the env releases the take at the cancellation: an idle handler then
// wakes only this rarely.
inline constexpr int64_t kReleasedTakePollMs = 3600000;

class ControlHandler {
 public:
  explicit ControlHandler(ControlEnv env, int64_t take_poll_ms = kTakePollMs);
  // Cancels and joins the task.
  ~ControlHandler();
  ControlHandler(const ControlHandler&) = delete;
  ControlHandler& operator=(const ControlHandler&) = delete;

  // Once: nothing when shutdown is set or the handler was started before (false); otherwise
  // registers the observer "ControlHandler" in `observers` and starts the control task (true).
  bool Init(config::ObserverRegistry& observers) EXCLUDES(mu_);
  // The observer: cancels the task when shutdown is set.
  void Run();
  // Cancels the task: it logs "KX211-02" and ends at its next look.
  void Shutdown();

  // Serves one received pack (the task's turn calls it; tests call it directly).
  void Process(pack::PackPtr received);

  bool Started() const { return started_.load(); }
  bool Running() const { return task_.Running(); }
  // Waits until the task has ended.
  void Join() { task_.Join(); }

 private:
  task::TaskOptions TaskOptions();
  task::Next Turn();

  const ControlEnv env_;
  const int64_t take_poll_ms_;
  Mutex mu_;
  std::atomic<bool> started_{false};
  std::atomic<bool> receiver_started_{false};
  std::atomic<bool> cancelled_{false};
  // Last: stopped and joined before the other members go.
  task::PeriodicTask task_;
};

}  // namespace tarvek::agent::control
