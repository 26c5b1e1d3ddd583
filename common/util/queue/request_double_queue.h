// RequestDoubleQueue: a blocking FIFO queue with two priority levels under one mutex.
//
// Takers always get the oldest item of level 1 when level 1 has any, else the oldest of level 2.
// Each level has its own capacity (0 or less: unbounded), its own refusal callback (Put1, Put2)
// and its own overflow callback (PutForce1, PutForce2); a forced put drops items only from its
// own level. Items, waking, callbacks and lock order are as in RequestQueue: every put wakes all
// takers, callbacks run under the queue's mutex and must not call back into the queue, and the
// sizes and capacities are atomic reads without the mutex.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base/mutex.h"
#include "common/util/dateutil/clock.h"
#include "common/util/list/linked_list.h"
#include "common/util/queue/request_queue.h"

namespace tarvek::queue {

template <typename T>
class RequestDoubleQueue {
 public:
  using Callback = std::function<void(const T&)>;

  // `clock` measures and performs the waits of GetTimeout; it must outlive the queue.
  RequestDoubleQueue(int capacity1, int capacity2,
                     dateutil::Clock* clock = &dateutil::SystemClock())
      : capacity1_(capacity1), capacity2_(capacity2), clock_(clock) {}
  RequestDoubleQueue(const RequestDoubleQueue&) = delete;
  RequestDoubleQueue& operator=(const RequestDoubleQueue&) = delete;

  bool Put1(T item) { return Put(1, /*force=*/false, std::move(item)); }
  bool Put2(T item) { return Put(2, /*force=*/false, std::move(item)); }
  bool PutForce1(T item) { return Put(1, /*force=*/true, std::move(item)); }
  bool PutForce2(T item) { return Put(2, /*force=*/true, std::move(item)); }

  // Blocks while both levels are empty, then takes the oldest item of the first non-empty level.
  T Get() {
    MutexLock lock(mu_);
    while (queue1_.Size() == 0 && queue2_.Size() == 0 && !released_) cv_.Wait(lock);
    return queue1_.Size() > 0 ? queue1_.RemoveFirst() : queue2_.RemoveFirst();
  }

  // The oldest item of level 1, else of level 2, else absent.
  T GetNoWait() {
    MutexLock lock(mu_);
    return queue1_.Size() > 0 ? queue1_.RemoveFirst() : queue2_.RemoveFirst();
  }

  // As GetNoWait, waiting up to timeout_ms for a non-null item (see RequestQueue::GetTimeout).
  T GetTimeout(int64_t timeout_ms) {
    MutexLock lock(mu_);
    return internal::TimedTake<T>(lock, cv_, *clock_, timeout_ms, released_,
                                  [this]() -> std::optional<T> {
                                    if (queue1_.Size() > 0) return queue1_.RemoveFirst();
                                    return internal::TakeOne(queue2_);
                                  });
  }

  // Appends up to `most` items to `out` in the order single takes would give them (level 1
  // first), and returns how many. Never waits: a consumer that handles a burst takes it with one
  // lock.
  int TakeWaiting(std::vector<T>& out, int most) {
    MutexLock lock(mu_);
    int n = 0;
    for (list::LinkedList<T>* items : {&queue1_, &queue2_}) {
      for (; n < most && items->Size() > 0; ++n) out.push_back(items->RemoveFirst());
    }
    return n;
  }

  // Empties both levels; wakes nobody.
  void Clear() {
    MutexLock lock(mu_);
    queue1_.Clear();
    queue2_.Clear();
  }

  // As RequestQueue::RestFor, counting the items of both levels, bounded by the smaller level.
  void RestFor(std::chrono::microseconds rest, int batch) {
    MutexLock lock(mu_);
    const int c1 = capacity1_.load();
    const int c2 = capacity2_.load();
    const int capacity = c1 <= 0 ? c2 : (c2 <= 0 ? c1 : std::min(c1, c2));
    rest_.Wait(lock, rest, internal::RestBatch(batch, capacity), released_,
               [this] { return queue1_.Size() + queue2_.Size(); });
  }

  // As RequestQueue::EndRest.
  void EndRest() {
    MutexLock lock(mu_);
    rest_.End();
  }

  // As RequestQueue::ReleaseTakers.
  void ReleaseTakers() {
    MutexLock lock(mu_);
    released_ = true;
    cv_.NotifyAll();
    rest_.Release();
  }

  int Size() const { return queue1_.Size() + queue2_.Size(); }
  int Size1() const { return queue1_.Size(); }
  int Size2() const { return queue2_.Size(); }
  int GetCapacity1() const { return capacity1_.load(); }
  int GetCapacity2() const { return capacity2_.load(); }
  void SetCapacity(int capacity1, int capacity2) {
    capacity1_.store(capacity1);
    capacity2_.store(capacity2);
  }

  void SetFailed1(Callback callback) {
    MutexLock lock(mu_);
    failed1_ = std::move(callback);
  }
  void SetOverflowed1(Callback callback) {
    MutexLock lock(mu_);
    overflowed1_ = std::move(callback);
  }
  void SetFailed2(Callback callback) {
    MutexLock lock(mu_);
    failed2_ = std::move(callback);
  }
  void SetOverflowed2(Callback callback) {
    MutexLock lock(mu_);
    overflowed2_ = std::move(callback);
  }

  // The text forms of the levels' items, oldest first, joined by ",".
  std::string ToString1() const { return queue1_.ToString(); }
  std::string ToString2() const { return queue2_.ToString(); }

 private:
  bool Put(int level, bool force, T item) {
    MutexLock lock(mu_);
    list::LinkedList<T>& items = level == 1 ? queue1_ : queue2_;
    const std::atomic<int>& capacity = level == 1 ? capacity1_ : capacity2_;
    const bool room = internal::HasRoom(items.Size(), capacity.load());
    if (force) {
      internal::ForceAppend(items, capacity, level == 1 ? overflowed1_ : overflowed2_,
                            std::move(item));
    } else if (room) {
      items.AddLast(std::move(item));
    } else if (const Callback& failed = level == 1 ? failed1_ : failed2_) {
      failed(item);
    }
    cv_.NotifyAll();
    rest_.Put(queue1_.Size() + queue2_.Size());
    return room;
  }

  Mutex mu_ ACQUIRED_BEFORE(queue1_.mu_, queue2_.mu_);
  CondVar cv_;
  bool released_ GUARDED_BY(mu_) = false;
  internal::BatchRest rest_ GUARDED_BY(mu_);
  list::LinkedList<T> queue1_;
  list::LinkedList<T> queue2_;
  std::atomic<int> capacity1_;
  std::atomic<int> capacity2_;
  Callback failed1_ GUARDED_BY(mu_);
  Callback overflowed1_ GUARDED_BY(mu_);
  Callback failed2_ GUARDED_BY(mu_);
  Callback overflowed2_ GUARDED_BY(mu_);
  dateutil::Clock* clock_;
};

template <typename T>
std::shared_ptr<RequestDoubleQueue<T>> NewRequestDoubleQueue(int capacity1, int capacity2) {
  return std::make_shared<RequestDoubleQueue<T>>(capacity1, capacity2);
}

}  // namespace tarvek::queue
