// The profile queue: finished transactions waiting for the profile sender.
//
// The queue is installed by the sender's owner while the sender runs (InstallProfileQueue); while
// none is installed PutProfile releases the context at once. PutForce never waits: a full queue
// gives up its oldest context to the queue's overflow handling, which releases it (the queue's
// lock is held then, so the order is queue, then context pool).
#pragma once

#include <memory>

#include "agent/trace/trace_context.h"
#include "common/util/queue/request_queue.h"

namespace tarvek::agent::trace {

using ProfileQueue = queue::RequestQueue<TraceContextPtr>;

// The installed queue, or null.
std::shared_ptr<ProfileQueue> GetProfileQueue();
// Installs `queue` (null: none) and returns the one it replaces. A put already running finishes
// on the queue it found.
std::shared_ptr<ProfileQueue> InstallProfileQueue(std::shared_ptr<ProfileQueue> queue);
// PutForce on the installed queue, else releases the context.
void PutProfile(TraceContextPtr context);

}  // namespace tarvek::agent::trace
