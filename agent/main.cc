// The agent program. Everything happens in boot::AgentMain; the daemon child marker is read
// first, before any thread starts, so that SIGTERM stays blocked in every thread of a child.
#include <string>
#include <vector>

#include "agent/boot/entry.h"
#include "agent/daemon/daemon.h"
#include "agent/util/sys/end_process.h"

int main(int argc, char** argv) {
  tarvek::agent::daemon::RecognizeChild();
  const std::vector<std::string> args(argv, argv + argc);
  tarvek::agent::sys::EndProcess(tarvek::agent::boot::AgentMain(args));
}
