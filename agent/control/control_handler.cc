/*
 * Serves control requests on one task, whose turns each take at most one pack and pass it to
 * Process. Process lets RunCommand write its results into the request and sends that same object
 * back as the reply. Cancellation is a flag read between takes, so a command that has begun is
 * finished first. Shutdown sets the flag and then cuts the take short; Init must have started the
 * task for that release to happen.
 */
#include "agent/control/control_handler.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "agent/control/control_commands.h"
#include "common/base/check.h"
#include "common/lang/pack/param_pack.h"

namespace tarvek::agent::control {
namespace {

// Stops the process at construction rather than at the first command that needs a lacking
// callable. release_take is not tested because it is optional.
const ControlEnv& Checked(const ControlEnv& env) {
  CHECK(env.config && env.clock != nullptr && env.print && env.info && env.start_receiver &&
        env.take && env.send && env.conf_file && env.set_values && env.replace_conf_text &&
        env.environ && env.boot_info && env.php_info && env.log_files && env.read_log &&
        env.active_tx_list && env.topology && env.self_stat && env.send_session &&
        env.php_modules && env.collect_modules && env.shell)
      << "control handler without all of its env";
  return env;
}

}  // namespace

// The comma expression checks the env before it is moved from. TaskOptions reads env_ and its
// lambdas use take_poll_ms_, so both must be initialised before task_.
ControlHandler::ControlHandler(ControlEnv env, int64_t take_poll_ms)
    : env_((Checked(env), std::move(env))), take_poll_ms_(take_poll_ms), task_(TaskOptions()) {}

ControlHandler::~ControlHandler() {
  // Shutdown comes first because it releases a take in progress. Without that, Join could wait for
  // the whole take time, an hour at 3600000 ms.
  Shutdown();
  task_.Stop();
  task_.Join();
}

task::TaskOptions ControlHandler::TaskOptions() {
  task::TaskOptions options;
  options.name = "tarvek-control";
  options.clock = env_.clock;
  options.turn = [this] { return Turn(); };
  options.on_fault = [this](const std::exception& fault) {
    env_.print("KX211-03", std::string(" Recover ") + fault.what());
    // Caps the wait after a fault: a take time of 3600000 gives 500 ms, one of 100 gives 100 ms.
    return task::Next::Wait(std::min(take_poll_ms_, kTakePollMs));
  };
  return options;
}

bool ControlHandler::Init(config::ObserverRegistry& observers) {
  MutexLock lock(mu_);
  if (env_.config()->Shutdown || started_.load()) return false;
  started_.store(true);
  // The callback holds this, so the handler must outlive the last run of the observer.
  observers.Add("ControlHandler", config::MakeRunnable([this] { Run(); }));
  cancelled_.store(false);
  task_.Start();
  return true;
}

void ControlHandler::Run() {
  if (env_.config()->Shutdown) Shutdown();
}

void ControlHandler::Shutdown() {
  // The flag is set before the take is released, so the turn that follows the released take sees
  // it. The exchange lets just the first of several callers do the release.
  const bool first = !cancelled_.exchange(true);
  task_.Wake();
  // Once, for a task that may wait in a take: the destructor's call after Stop's reaches nothing
  // outside.
  if (first && started_.load() && env_.release_take) env_.release_take();
}

task::Next ControlHandler::Turn() {
  if (!receiver_started_.exchange(true)) env_.start_receiver();
  if (cancelled_.load()) {
    env_.info("KX211-02", "Shutdown ControlHandler ctx done.");
    return task::Next::End();
  }
  pack::PackPtr received = env_.take(take_poll_ms_);
  // A pack that arrives as the task is being cancelled is still served; the flag is looked at on
  // the next turn.
  if (received != nullptr) Process(std::move(received));
  return task::Next::Now();
}

void ControlHandler::Process(pack::PackPtr received) {
  if (received == nullptr || received->GetPackType() != pack::ParamPack::kType) return;
  std::unique_ptr<pack::ParamPack> p = pack::PackAs<pack::ParamPack>(received);
  if (p == nullptr) return;
  // Catching here keeps a command's fault away from on_fault, so the next request is taken without
  // the wait that follows a faulty turn.
  try {
    if (!RunCommand(env_, *p)) return;
    p->ToResponse();
    if (env_.config()->DebugControlEnabled) env_.info("[DEBUG]", "Control Send ");
    env_.send(std::move(p));
  } catch (const std::exception& fault) {
    // No stack is kept with a C++ exception; the fault's text stands for it.
    env_.print("KX211-03", std::string(" Recover ") + fault.what());
  }
}

}  // namespace tarvek::agent::control
