/*
 * Polls a process id and ends the agent once a name lookup for it comes back empty.
 * WatchTargetPythonNodeJSProcess binds the real system functions, builds the watch and starts its
 * task; each turn of the task runs CheckParentProcess, whose answer either ends the task or
 * schedules the next look.
 */
#include "agent/boot/parent_watch.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "agent/util/logutil/logutil.h"
#include "agent/util/sys/app_process.h"
#include "agent/util/sys/end_process.h"
#include "common/base/check.h"
#include "common/base/strconv.h"

namespace tarvek::agent::boot {

ParentWatchEnv ProcessParentWatchEnv(std::shared_ptr<const sys::SysEnv> sys_env) {
  ParentWatchEnv env;
  env.process_name = [sys_env = std::move(sys_env)](int32_t pid) {
    return sys::GetProcessInfoByPid(pid, *sys_env);
  };
  env.print = [](std::string_view code, std::string_view text) { logutil::Println(code, text); };
  env.end_process = [](int status) { sys::EndProcess(status); };
  env.clock = &dateutil::SystemClock();
  return env;
}

// False means "keep watching" and covers both a live process and an unusable pid text. Parsing is
// limited to 32 bits, so the narrowing cast below loses nothing: "3000000000" is reported as out
// of range, "12x" as invalid syntax.
bool CheckParentProcess(const std::string& pid_text, const ParentWatchEnv& env) {
  const Parsed<int64_t> pid = ParseInt(pid_text, 10, 32);
  if (!pid.ok()) {
    env.print("BootWithPythonNodeJS002",
              "parsing \"" + pid_text + "\": " +
                  (pid.status == ParseStatus::kRange ? "value out of range" : "invalid syntax"));
    return false;
  }
  if (!env.process_name(static_cast<int32_t>(pid.value)).empty()) return false;
  env.print("BootWithPythonNodeJS003", "END PROCESS");
  env.end_process(1);
  // Reached only when end_process returns; the turn then ends the task instead of polling on.
  return true;
}

ParentWatch::ParentWatch(std::string pid_text, ParentWatchEnv env)
    : pid_text_(std::move(pid_text)), env_(std::move(env)), task_(MakeTaskOptions()) {}

ParentWatch::~ParentWatch() { Stop(); }

// Runs while task_ is being initialized and reads pid_text_ and env_, so both members must stay
// declared before task_.
task::TaskOptions ParentWatch::MakeTaskOptions() {
  CHECK(env_.process_name && env_.print && env_.end_process && env_.clock != nullptr)
      << "parent watch on " << pid_text_ << " without its sources";
  task::TaskOptions o;
  o.name = "parentwatch";
  o.clock = env_.clock;
  o.turn = [this] {
    if (CheckParentProcess(pid_text_, env_)) return task::Next::End();
    return task::Next::Wait(kParentWatchIntervalMs);
  };
  // A check reports what it cannot read as a bad pid text or a process gone: a fault escaping
  // it is a bug.
  o.on_fault = [this](const std::exception& fault) {
    CHECK(false) << "parent watch on " << pid_text_ << ": " << fault.what();
    return task::Next::End();
  };
  return o;
}

void ParentWatch::Start() { task_.Start(); }

// Join alone would wait for a check that finds the process gone, hence the stop request first. The
// task's lambdas hold this object's address, so it must have left before the members go.
void ParentWatch::Stop() {
  task_.Stop();
  task_.Join();
}

void ParentWatch::Join() { task_.Join(); }

std::unique_ptr<ParentWatch> WatchTargetPythonNodeJSProcess(
    const std::string& pid_text, std::shared_ptr<const sys::SysEnv> sys_env) {
  auto watch = std::make_unique<ParentWatch>(pid_text, ProcessParentWatchEnv(std::move(sys_env)));
  watch->Start();
  return watch;
}

}  // namespace tarvek::agent::boot
