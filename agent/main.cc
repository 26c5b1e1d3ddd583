// The agent program. Everything happens in boot::AgentMain; the daemon child marker is read
// first, before any thread starts, so that SIGTERM stays blocked in every thread of a child.
#include <string>
#include <vector>

#ifdef TARVEK_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

#include "agent/boot/entry.h"
#include "agent/daemon/daemon.h"
#include "agent/util/sys/end_process.h"

int main(int argc, char** argv) {
#ifdef TARVEK_TCMALLOC
  // Free pages go back to the system at once and the thread caches stay small: the agent idles
  // far more than it runs at full load, and its memory at rest is what a host sees.
  MallocExtension::instance()->SetNumericProperty("tcmalloc.aggressive_memory_decommit", 1);
  MallocExtension::instance()->SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", 4 << 20);
#endif
  tarvek::agent::daemon::RecognizeChild();
  const std::vector<std::string> args(argv, argv + argc);
  tarvek::agent::sys::EndProcess(tarvek::agent::boot::AgentMain(args));
}
