// RequestQueue: a blocking FIFO queue of items with a capacity, for handing work between tasks.
//
// Items are values of T, normally shared references (std::shared_ptr); the queue holds them
// between the putting and the taking task and never copies or frees what they point to. An
// absent item is a null T. A capacity of 0 or less means unbounded; it may be changed at any time
// and holds from the next put.
//
// - Put appends when there is room and returns true; when full it hands the item to the Failed
//   callback (when set) and returns false.
// - PutForce appends always; when full it first drops the oldest items, handing each to the
//   Overflowed callback (when set), until one less than the capacity remain, and returns false.
// - Get blocks until an item is there; GetNoWait never blocks; GetTimeout waits up to a time of
//   the queue's clock and wakes as soon as an item arrives; DrainTimeout waits the same way and
//   then takes every item queued. A null item that was put counts as
//   nothing for GetTimeout: it is removed and the wait goes on. WakeTakers ends one GetTimeout
//   early (the one waiting, else the next).
// - RestFor is the pause of a consumer between batches: it waits a stretch of real time, ended
//   early only once the queue holds a batch of items, by EndRest or when takers are released, so
//   that puts meanwhile wake nobody while a burst still goes on at once.
//
// Locking: one mutex per queue, with the condition variable that wakes takers; every put wakes
// all of them, also when it refuses. The list inside has its own mutex, taken after the queue's.
// Callbacks run on the putting thread while the queue's mutex is held: they must not call back
// into the same queue. Size() and the capacity are atomic reads without the queue's mutex; their
// values are momentary.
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

#include "common/base/arith.h"
#include "common/base/mutex.h"
#include "common/util/dateutil/clock.h"
#include "common/util/list/linked_list.h"

namespace tarvek::queue {

namespace internal {

// The oldest item of `list` when it has one (possibly a null item), else nothing.
template <typename T>
std::optional<T> TakeOne(list::LinkedList<T>& list) {
  if (list.Size() == 0) return std::nullopt;
  return list.RemoveFirst();
}

// Whether a level with `size` items and capacity `capacity` takes one more.
inline bool HasRoom(int size, int capacity) { return capacity <= 0 || size < capacity; }

// Drops the oldest items of `list` into `overflowed` while it holds `capacity` (re-read at each
// step) or more, then appends `item`. Caller holds the queue's mutex.
template <typename T>
void ForceAppend(list::LinkedList<T>& list, const std::atomic<int>& capacity,
                 const std::function<void(const T&)>& overflowed, T item) {
  for (int cap = capacity.load(); cap > 0 && list.Size() >= cap; cap = capacity.load()) {
    T dropped = list.RemoveFirst();
    if (overflowed) overflowed(dropped);
  }
  list.AddLast(std::move(item));
}

// Takes with `take` until it yields a non-null item or timeout_ms of `clock` have passed since
// the call, waiting on `cv` while there is nothing to take. A timeout of 0 or less, or takers
// released, makes exactly one attempt. `lock` holds the queue's mutex, which guards `released`.
template <typename T, typename Take>
T TimedTake(MutexLock& lock, CondVar& cv, dateutil::Clock& clock, int64_t timeout_ms,
            const bool& released, Take take) {
  const int64_t start = clock.SystemNow();
  while (true) {
    std::optional<T> item = take();
    if (item && !list::IsAbsent(*item)) return std::move(*item);
    if (timeout_ms <= 0 || released) return T{};
    const int64_t remaining = WrapSub(timeout_ms, WrapSub(clock.SystemNow(), start));
    if (remaining <= 0) return T{};
    if (!item) clock.WaitFor(lock, cv, remaining);
  }
}

// The batch that ends a rest on a queue of `capacity` (0 or less: unbounded): at most half the
// capacity, so that the items gathered meanwhile never fill the queue.
inline int RestBatch(int batch, int capacity) {
  return capacity > 0 ? std::max(1, std::min(batch, capacity / 2)) : batch;
}

// The rest of a consumer between batches (RestFor of the queues). Every member is called with
// the queue's mutex held.
class BatchRest {
 public:
  // Waits up to `rest` of real time while fewer than `batch` items are queued (`size`), takers
  // are not released and no End came since the last rest.
  template <typename Size>
  void Wait(MutexLock& lock, std::chrono::microseconds rest, int batch, const bool& released,
            Size size) {
    const auto end = std::chrono::steady_clock::now() + rest;
    batch_ = batch;
    ++resting_;
    while (size() < batch && !released && !ended_) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) break;
      cv_.native().wait_for(lock.native(), end - now);
    }
    --resting_;
    ended_ = false;
  }
  // After a put that left `size` items queued: wakes a rest once its batch is there.
  void Put(int size) {
    if (resting_ > 0 && size >= batch_) cv_.NotifyAll();
  }
  // Ends the rest going on, or else the next one.
  void End() {
    ended_ = true;
    cv_.NotifyAll();
  }
  // Takers released: a rest ends.
  void Release() { cv_.NotifyAll(); }

 private:
  CondVar cv_;
  int resting_ = 0;
  int batch_ = 0;
  bool ended_ = false;
};

}  // namespace internal

template <typename T>
class RequestQueue {
 public:
  using Callback = std::function<void(const T&)>;

  // `clock` measures and performs the waits of GetTimeout; it must outlive the queue.
  explicit RequestQueue(int capacity, dateutil::Clock* clock = &dateutil::SystemClock())
      : capacity_(capacity), clock_(clock) {}
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  bool Put(T item) {
    MutexLock lock(mu_);
    const bool room = internal::HasRoom(queue_.Size(), capacity_.load());
    if (room) {
      queue_.AddLast(std::move(item));
    } else if (failed_) {
      failed_(item);
    }
    cv_.NotifyAll();
    rest_.Put(queue_.Size());
    return room;
  }

  bool PutForce(T item) {
    MutexLock lock(mu_);
    const bool room = internal::HasRoom(queue_.Size(), capacity_.load());
    internal::ForceAppend(queue_, capacity_, overflowed_, std::move(item));
    cv_.NotifyAll();
    rest_.Put(queue_.Size());
    return room;
  }

  // Waits up to `rest` of real time, or until `batch` items are queued (at most half the capacity
  // of a bounded queue), takers are released or EndRest is called.
  void RestFor(std::chrono::microseconds rest, int batch) {
    MutexLock lock(mu_);
    rest_.Wait(lock, rest, internal::RestBatch(batch, capacity_.load()), released_,
               [this] { return queue_.Size(); });
  }
  // Ends the RestFor going on, or else the next one: for an item that should not wait for a batch.
  void EndRest() {
    MutexLock lock(mu_);
    rest_.End();
  }

  // Blocks while the queue is empty, then takes the oldest item (absent once takers are
  // released).
  T Get() {
    MutexLock lock(mu_);
    while (queue_.Size() == 0 && !released_) cv_.Wait(lock);
    return queue_.RemoveFirst();
  }

  // The oldest item, or absent when the queue is empty.
  T GetNoWait() {
    MutexLock lock(mu_);
    return queue_.RemoveFirst();
  }

  // The oldest non-null item that is there or arrives within timeout_ms; absent after that.
  T GetTimeout(int64_t timeout_ms) {
    MutexLock lock(mu_);
    T item = internal::TimedTake<T>(lock, cv_, *clock_, timeout_ms, cut_,
                                    [this] { return internal::TakeOne(queue_); });
    cut_ = released_;  // the wake, if any, is spent
    return item;
  }

  // Like GetTimeout, but takes the whole queue: the oldest non-null item that is there or arrives
  // within timeout_ms and every item queued behind it (null ones left out), appended to `out`
  // oldest first. False when nothing came. For a consumer that handles items in batches: one
  // lock and one wait per batch instead of per item.
  bool DrainTimeout(int64_t timeout_ms, std::vector<T>& out) {
    MutexLock lock(mu_);
    T first = internal::TimedTake<T>(lock, cv_, *clock_, timeout_ms, cut_,
                                     [this] { return internal::TakeOne(queue_); });
    cut_ = released_;
    if (list::IsAbsent(first)) return false;
    out.push_back(std::move(first));
    while (queue_.Size() > 0) {
      T item = queue_.RemoveFirst();
      if (!list::IsAbsent(item)) out.push_back(std::move(item));
    }
    return true;
  }

  // Empties the queue; wakes nobody.
  void Clear() {
    MutexLock lock(mu_);
    queue_.Clear();
  }

  // From now on takes do not wait: a waiting take returns at once, later ones make one attempt.
  // Puts go on as before. For a task that stops while its take waits.
  void ReleaseTakers() {
    MutexLock lock(mu_);
    released_ = true;
    cut_ = true;
    cv_.NotifyAll();
    rest_.Release();
  }

  // The GetTimeout waiting now, or else the next one, returns without waiting (what is there, or
  // absent); once. For a taker that has something else to look at.
  void WakeTakers() {
    MutexLock lock(mu_);
    cut_ = true;
    cv_.NotifyAll();
  }

  int Size() const { return queue_.Size(); }
  int GetCapacity() const { return capacity_.load(); }
  void SetCapacity(int capacity) { capacity_.store(capacity); }

  // Called with an item that Put refused.
  void SetFailed(Callback callback) {
    MutexLock lock(mu_);
    failed_ = std::move(callback);
  }
  // Called with each oldest item that PutForce dropped, oldest first.
  void SetOverflowed(Callback callback) {
    MutexLock lock(mu_);
    overflowed_ = std::move(callback);
  }

 private:
  Mutex mu_ ACQUIRED_BEFORE(queue_.mu_);
  CondVar cv_;
  bool released_ GUARDED_BY(mu_) = false;
  bool cut_ GUARDED_BY(mu_) = false;  // GetTimeout does not wait: released, or woken
  internal::BatchRest rest_ GUARDED_BY(mu_);
  list::LinkedList<T> queue_;
  std::atomic<int> capacity_;
  Callback failed_ GUARDED_BY(mu_);
  Callback overflowed_ GUARDED_BY(mu_);
  dateutil::Clock* clock_;
};

template <typename T>
std::shared_ptr<RequestQueue<T>> NewRequestQueue(int capacity) {
  return std::make_shared<RequestQueue<T>>(capacity);
}

}  // namespace tarvek::queue
