#include "agent/trace/profile_queue.h"

#include <atomic>
#include <utility>

namespace tarvek::agent::trace {
namespace {

std::atomic<ProfileQueue*> process_queue{nullptr};

}  // namespace

ProfileQueue* GetProfileQueue() { return process_queue.load(std::memory_order_acquire); }

void SetProfileQueue(ProfileQueue* queue) { process_queue.store(queue, std::memory_order_release); }

void PutProfile(TraceContextPtr context) {
  if (ProfileQueue* queue = GetProfileQueue()) {
    queue->PutForce(std::move(context));
    return;
  }
  CloseTraceContext(std::move(context));
}

}  // namespace tarvek::agent::trace
