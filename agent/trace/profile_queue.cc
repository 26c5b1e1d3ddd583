/*
 * Routes a finished context; the local shared_ptr keeps the queue alive through a put despite a
 * concurrent Install.
 */
#include "agent/trace/profile_queue.h"

#include <utility>

namespace tarvek::agent::trace {

void ProfileQueueSlot::Put(TraceContextPtr context) const {
  if (const std::shared_ptr<ProfileQueue> queue = Get()) {
    queue->PutForce(std::move(context));
    return;
  }
  CloseTraceContext(std::move(context));
}

}  // namespace tarvek::agent::trace
