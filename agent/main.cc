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
  // Free pages go back to the system at once: memory taken by a burst (large OTLP requests, a
  // backlog of packs) is handed back when the burst is over, as with the C library's allocator.
  MallocExtension::instance()->SetNumericProperty("tcmalloc.aggressive_memory_decommit", 1);
  // What the threads' caches may keep in all, free but not handed back (default 32 MiB).
  MallocExtension::instance()->SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", 8 << 20);
#endif
  tarvek::agent::daemon::RecognizeChild();
  const std::vector<std::string> args(argv, argv + argc);
  tarvek::agent::sys::EndProcess(tarvek::agent::boot::AgentMain(args));
}
