// RequestDoubleQueue: a blocking FIFO queue with two priority levels under one mutex.
//
// Takers always get the oldest item of level 1 when level 1 has any, else the oldest of level 2.
// Each level has its own capacity (0 or less: unbounded), its own refusal callback (Put1, Put2)
// and its own overflow callback (PutForce1, PutForce2); a forced put drops items only from its
// own level. Items, waking, callbacks and lock order are as in RequestQueue: every put wakes all
// takers, callbacks run under the queue's mutex and must not call back into the queue, and the
// sizes and capacities are atomic reads without the mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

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

  bool Put1(T item) { return Put(queue1_, capacity1_, failed1_, std::move(item)); }
  bool Put2(T item) { return Put(queue2_, capacity2_, failed2_, std::move(item)); }
  bool PutForce1(T item) { return PutForce(queue1_, capacity1_, overflowed1_, std::move(item)); }
  bool PutForce2(T item) { return PutForce(queue2_, capacity2_, overflowed2_, std::move(item)); }

  // Blocks while both levels are empty, then takes the oldest item of the first non-empty level.
  T Get() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return queue1_.Size() > 0 || queue2_.Size() > 0; });
    return queue1_.Size() > 0 ? queue1_.RemoveFirst() : queue2_.RemoveFirst();
  }

  // The oldest item of level 1, else of level 2, else absent.
  T GetNoWait() {
    std::lock_guard<std::mutex> guard(mu_);
    return queue1_.Size() > 0 ? queue1_.RemoveFirst() : queue2_.RemoveFirst();
  }

  // As GetNoWait, waiting up to timeout_ms for a non-null item (see RequestQueue::GetTimeout).
  T GetTimeout(int64_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return internal::TimedTake<T>(lock, cv_, *clock_, timeout_ms, [this]() -> std::optional<T> {
      if (queue1_.Size() > 0) return queue1_.RemoveFirst();
      return internal::TakeOne(queue2_);
    });
  }

  // Empties both levels; wakes nobody.
  void Clear() {
    std::lock_guard<std::mutex> guard(mu_);
    queue1_.Clear();
    queue2_.Clear();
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

  void SetFailed1(Callback callback) { Set(failed1_, std::move(callback)); }
  void SetOverflowed1(Callback callback) { Set(overflowed1_, std::move(callback)); }
  void SetFailed2(Callback callback) { Set(failed2_, std::move(callback)); }
  void SetOverflowed2(Callback callback) { Set(overflowed2_, std::move(callback)); }

  // The text forms of the levels' items, oldest first, joined by ",".
  std::string ToString1() const { return queue1_.ToString(); }
  std::string ToString2() const { return queue2_.ToString(); }

 private:
  bool Put(list::LinkedList<T>& level, const std::atomic<int>& capacity, const Callback& failed,
           T item) {
    std::lock_guard<std::mutex> guard(mu_);
    const bool room = internal::HasRoom(level.Size(), capacity.load());
    if (room) {
      level.AddLast(std::move(item));
    } else if (failed) {
      failed(item);
    }
    cv_.notify_all();
    return room;
  }

  bool PutForce(list::LinkedList<T>& level, const std::atomic<int>& capacity,
                const Callback& overflowed, T item) {
    std::lock_guard<std::mutex> guard(mu_);
    const bool room = internal::HasRoom(level.Size(), capacity.load());
    internal::ForceAppend(level, capacity, overflowed, std::move(item));
    cv_.notify_all();
    return room;
  }

  void Set(Callback& slot, Callback callback) {
    std::lock_guard<std::mutex> guard(mu_);
    slot = std::move(callback);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  list::LinkedList<T> queue1_;
  list::LinkedList<T> queue2_;
  std::atomic<int> capacity1_;
  std::atomic<int> capacity2_;
  Callback failed1_;      // guarded by mu_
  Callback overflowed1_;  // guarded by mu_
  Callback failed2_;      // guarded by mu_
  Callback overflowed2_;  // guarded by mu_
  dateutil::Clock* clock_;
};

template <typename T>
std::shared_ptr<RequestDoubleQueue<T>> NewRequestDoubleQueue(int capacity1, int capacity2) {
  return std::make_shared<RequestDoubleQueue<T>>(capacity1, capacity2);
}

}  // namespace tarvek::queue
