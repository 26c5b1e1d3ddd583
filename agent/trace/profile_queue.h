// The profile queue: finished transactions waiting for the profile sender.
//
// A transaction's end hands its context to a ProfileQueueSlot (the trace road holds the process's
// one); the sender's owner installs its queue there while the sender runs, and while none is
// installed Put releases the context at once. PutForce never waits: a full queue gives up its
// oldest context to the queue's overflow handling, which releases it (the queue's lock is held
// then, so the order is queue, then context pool).
#pragma once

#include <atomic>
#include <memory>

#include "agent/trace/trace_context.h"
#include "common/util/queue/request_queue.h"

namespace tarvek::agent::trace {

using ProfileQueue = queue::RequestQueue<TraceContextPtr>;

// Where finished transactions go: the installed queue or, while there is none, back to their
// pool. Read by every finished transaction, from any thread.
class ProfileQueueSlot {
 public:
  // The installed queue, or null.
  std::shared_ptr<ProfileQueue> Get() const { return queue_.load(); }
  // Installs `queue` (null: none) and returns the one it replaces. A put already running
  // finishes on the queue it found.
  std::shared_ptr<ProfileQueue> Install(std::shared_ptr<ProfileQueue> queue) {
    return queue_.exchange(std::move(queue));
  }
  // PutForce on the installed queue, else releases the context.
  void Put(TraceContextPtr context) const;

 private:
  std::atomic<std::shared_ptr<ProfileQueue>> queue_;
};

}  // namespace tarvek::agent::trace
