// GenerationSlot: publishes one immutable generation of a component's tables at a time.
//
// Load gives the current generation; Store replaces it. A reader keeps the generation it loaded
// alive for as long as it holds it, so a lookup racing a rebuild finishes in (and writes its cache
// entries into) the generation it read, and a rebuild never shows a half-built table.
//
// The slot is a shared_ptr under a short lock rather than std::atomic<std::shared_ptr>: the
// latter's load in libstdc++ 12 releases its internal lock bit with relaxed order, which
// ThreadSanitizer rightly reports as a race against a concurrent store. The lock is held only to
// copy the pointer.
#pragma once

#include <memory>
#include <utility>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"

namespace tarvek::agent::trace {

template <typename T>
class GenerationSlot {
 public:
  explicit GenerationSlot(std::shared_ptr<const T> first) : current_(std::move(first)) {}
  GenerationSlot(const GenerationSlot&) = delete;
  GenerationSlot& operator=(const GenerationSlot&) = delete;

  std::shared_ptr<const T> Load() const {
    MutexLock l(mu_);
    return current_;
  }
  void Store(std::shared_ptr<const T> next) {
    MutexLock l(mu_);
    current_.swap(next);
    // The old generation (now in `next`) is released after the lock, by the last reader.
  }

 private:
  mutable Mutex mu_;
  std::shared_ptr<const T> current_ GUARDED_BY(mu_);
};

}  // namespace tarvek::agent::trace
