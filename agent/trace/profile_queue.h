// The profile queue: finished transactions waiting for the profile sender.
//
// The queue exists once the profile sender has started (SetProfileQueue, called once); before
// that PutProfile releases the context at once. PutForce never waits: a full queue gives up its
// oldest context to the queue's overflow handling, which releases it (the queue's lock is held
// then, so the order is queue, then context pool).
#pragma once

#include "agent/trace/trace_context.h"
#include "common/util/queue/request_queue.h"

namespace tarvek::agent::trace {

using ProfileQueue = queue::RequestQueue<TraceContextPtr>;

// The process-wide queue; null until the sender made it.
ProfileQueue* GetProfileQueue();
// Publishes the queue; it lives for the rest of the process.
void SetProfileQueue(ProfileQueue* queue);
// PutForce on the queue when it exists, else releases the context.
void PutProfile(TraceContextPtr context);

}  // namespace tarvek::agent::trace
