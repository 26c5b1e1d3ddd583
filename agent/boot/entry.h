// The program entry of the agent: version, container file, foreground or daemon start.
//
// The version word (first argument "version" in any case) or -v prints the version and build
// number; -c <id> writes the container file (status 0, or 1 when it cannot be written);
// otherwise the configuration is built with its AppType set to -t (3 when absent), the agent log
// is created, and -d 1 starts the daemon while any other -d value boots in the foreground and
// waits for the shutdown flag (status 0). A foreground agent shows its warnings and errors on
// standard error (logutil::SetConsoleErrors); SIGTERM or SIGINT logs "KX631-01" "Agent Shutdown by
// SIGTERM" (or SIGINT) and then ends the process by the signal's default action, as before.
//
// Daemon: the parent starts the child through the daemon service (pid file TARVEK_PID_FILE,
// 0644; working directory the agent home; umask 027), waits up to 5 s until the child holds its
// locks and ends with 0, or with 1 and the error on standard error when the service fails or the
// child does not report its locks held. The child takes the pid lock when pidlock_enabled is on
// (KX108 and status 1, the failure reported to the parent, when it is refused), reports ready,
// runs Boot in a thread of its own and serves SIGTERM, then releases the pid file and ends with 0.
//
// -h / --help prints the help text (status 0); a command-line error prints one line saying what
// is wrong on standard error: status 2 (command_line.h). An unexpected fault is logged: status 1.
#pragma once

#include <string>
#include <vector>

namespace tarvek::agent::boot {

// Runs the entry over the whole command line (program name first, the program path the topology
// reports) and
// returns the process status. The caller ends the process with it (EndProcess): tasks may still
// run.
int AgentMain(const std::vector<std::string>& argv);

}  // namespace tarvek::agent::boot
