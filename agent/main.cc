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
#include "common/base/free_memory.h"

#ifdef TARVEK_TCMALLOC
namespace {

// What the allocator may keep of free pages between two upkeep turns of the log (10 s).
constexpr size_t kKeptFreeBytes = size_t{8} << 20;

// Free pages beyond kKeptFreeBytes go back to the system: an idle agent keeps no more after a
// burst (large OTLP requests, a backlog of packs) than that.
void HandBackFreePages() {
  size_t free_bytes = 0;
  MallocExtension* heap = MallocExtension::instance();
  if (!heap->GetNumericProperty("tcmalloc.pageheap_free_bytes", &free_bytes)) return;
  if (free_bytes > kKeptFreeBytes) heap->ReleaseToSystem(free_bytes - kKeptFreeBytes);
}

}  // namespace
#endif

int main(int argc, char** argv) {
#ifdef TARVEK_TCMALLOC
  // Free pages go back to the system a few at a time as memory is freed (the allocator's release
  // rate), and what is left free beyond kKeptFreeBytes at each upkeep turn of the log; not each
  // at once: handing back and faulting in again every span that a request's buffers free made
  // the kernel's page work (madvise, TLB shootdowns on every core, page faults) about a sixth of
  // the OTLP receiver's time.
  MallocExtension::instance()->SetNumericProperty("tcmalloc.aggressive_memory_decommit", 0);
  // What the threads' caches may keep in all, free but not handed back (default 32 MiB).
  MallocExtension::instance()->SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", 8 << 20);
  tarvek::SetFreeMemoryHandBack(HandBackFreePages);
#endif
  tarvek::agent::daemon::RecognizeChild();
  const std::vector<std::string> args(argv, argv + argc);
  tarvek::agent::sys::EndProcess(tarvek::agent::boot::AgentMain(args));
}
