#include "agent/boot/parent_watch.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "agent/util/logutil/logutil.h"
#include "agent/util/sys/app_process.h"
#include "common/base/strconv.h"
#include "common/util/dateutil/clock.h"

namespace tarvek::agent::boot {

ParentWatchEnv ProcessParentWatchEnv() {
  ParentWatchEnv env;
  env.process_name = [](int32_t pid) { return sys::GetProcessInfoByPid(pid); };
  env.print = [](std::string_view code, std::string_view text) { logutil::Println(code, text); };
  env.end_process = [](int status) { EndProcess(status); };
  return env;
}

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
  return true;
}

void WatchTargetPythonNodeJSProcess(const std::string& pid_text) {
  std::thread([pid_text] {
    pthread_setname_np(pthread_self(), "parentwatch");
    const ParentWatchEnv env = ProcessParentWatchEnv();
    for (;;) {
      CheckParentProcess(pid_text, env);
      dateutil::SystemClock().Sleep(kParentWatchIntervalMs);
    }
  }).detach();
}

void EndProcess(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace tarvek::agent::boot
