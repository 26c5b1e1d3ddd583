#include "agent/trace/profile_queue.h"

#include <atomic>
#include <utility>

#include "common/base/no_destructor.h"

namespace tarvek::agent::trace {
namespace {

// Read by every finished transaction, from any thread.
std::atomic<std::shared_ptr<ProfileQueue>>& QueueSlot() {
  static NoDestructor<std::atomic<std::shared_ptr<ProfileQueue>>> slot;
  return *slot;
}

}  // namespace

std::shared_ptr<ProfileQueue> GetProfileQueue() { return QueueSlot().load(); }

std::shared_ptr<ProfileQueue> InstallProfileQueue(std::shared_ptr<ProfileQueue> queue) {
  return QueueSlot().exchange(std::move(queue));
}

void PutProfile(TraceContextPtr context) {
  if (const std::shared_ptr<ProfileQueue> queue = GetProfileQueue()) {
    queue->PutForce(std::move(context));
    return;
  }
  CloseTraceContext(std::move(context));
}

}  // namespace tarvek::agent::trace
