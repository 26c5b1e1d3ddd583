// The parent-process watch: ends the agent when the application process that started it is gone.
//
// One task per watched pid, for the life of the process (it does not look at the shutdown flag):
// a check at once, then one every 60 s. A pid text that is no decimal number is logged and tried
// again at the next check; a process whose name cannot be read (gone, or unreadable) is logged
// and ends the agent with status 1.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/util/sys/sys_env.h"
#include "common/util/dateutil/clock.h"
#include "common/util/task/periodic_task.h"

namespace tarvek::agent::boot {

inline constexpr int64_t kParentWatchIntervalMs = 60000;

struct ParentWatchEnv {
  std::function<std::string(int32_t pid)> process_name;  // "" when gone or unreadable
  std::function<void(std::string_view code, std::string_view text)> print;
  std::function<void(int status)> end_process;
  dateutil::Clock* clock = nullptr;  // the waits between checks; not owned
};
// GetProcessInfoByPid, the agent log's print family, EndProcess and the system clock.
ParentWatchEnv ProcessParentWatchEnv(std::shared_ptr<const sys::SysEnv> sys_env);

// One check of the watch. True when the process was found gone (end_process was called).
bool CheckParentProcess(const std::string& pid_text, const ParentWatchEnv& env);

// The watch task ("parentwatch") on one pid text.
class ParentWatch {
 public:
  ParentWatch(std::string pid_text, ParentWatchEnv env);
  // Stop().
  ~ParentWatch();
  ParentWatch(const ParentWatch&) = delete;
  ParentWatch& operator=(const ParentWatch&) = delete;

  void Start();
  // Ends the task and joins it.
  void Stop();
  // Waits until the task has left: only after a check found the process gone and end_process
  // returned (it never does in the agent).
  void Join();

 private:
  task::TaskOptions MakeTaskOptions();

  const std::string pid_text_;
  const ParentWatchEnv env_;
  task::PeriodicTask task_;
};

// Starts a watch (ProcessParentWatchEnv over `sys_env`) on the pid text and returns it running; the
// caller keeps it for the life of the agent.
std::unique_ptr<ParentWatch> WatchTargetPythonNodeJSProcess(
    const std::string& pid_text, std::shared_ptr<const sys::SysEnv> sys_env);

}  // namespace tarvek::agent::boot
