// The program entry of the agent: version, container file, foreground or daemon start.
//
// Order: the version word (first argument "version" in any case) or -v prints
// "ver <version>, buildno <buildno>\n"; -c <id> writes "container.conf" ("KX633", status 0; on
// failure "KX632", status 1); otherwise the configuration is built, its AppType set to -t (3 when
// absent), the agent log created, and -d 1 starts the daemon while any other -d value boots in
// the foreground and polls the shutdown flag every 5 s ("KX631" "Agent Shutdown", status 0).
//
// Daemon: the parent starts the child through the daemon service (pid file TARVEK_PID_FILE,
// 0644; working directory the agent home; umask 027) and ends with 0, or with 1 and the error on
// standard error when the service fails. The child takes the pid lock when pidlock_enabled is
// on ("KX108" on refusal, then it ends), runs Boot as a task and serves SIGTERM, then releases
// the pid file and ends with 0.
//
// A command-line error prints the error and the usage on standard error: status 2. An unexpected
// fault is logged as "KX000" " Recover" and the fault: status 1.
#pragma once

#include <string>
#include <vector>

namespace tarvek::agent::boot {

// Runs the entry over the whole command line (program name first) and returns the process
// status. The caller ends the process with it (EndProcess): tasks may still run.
int AgentMain(const std::vector<std::string>& argv);

}  // namespace tarvek::agent::boot
