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
  // Free pages go back to the system a few at a time as memory is freed (the allocator's release
  // rate), not each at once: handing back and faulting in again every span that a request's
  // buffers free made the kernel's page work (madvise, TLB shootdowns on every core, page faults)
  // about a sixth of the OTLP receiver's time, and left the memory kept after a burst of
  // requests as it was.
  MallocExtension::instance()->SetNumericProperty("tcmalloc.aggressive_memory_decommit", 0);
  // What the threads' caches may keep in all, free but not handed back (default 32 MiB).
  MallocExtension::instance()->SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", 8 << 20);
#endif
  tarvek::agent::daemon::RecognizeChild();
  const std::vector<std::string> args(argv, argv + argc);
  tarvek::agent::sys::EndProcess(tarvek::agent::boot::AgentMain(args));
}
