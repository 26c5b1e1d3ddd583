/*
 * Keeps two deques under one mutex and copies their lengths into atomics after each change, which
 * lets the size getters skip the lock. Takes go through level 1 before level 2, so steady traffic
 * at level 1 can hold level 2 back.
 */
#include "agent/net/send_queue.h"

#include <utility>

namespace tarvek::agent::net {

SendQueue::SendQueue(int capacity1, int capacity2, dateutil::Clock* clock)
    : capacity1_(capacity1), capacity2_(capacity2), clock_(*clock) {}

bool SendQueue::Put(int level, TcpSendPtr e) {
  bool wake = false;
  {
    MutexLock lock(mu_);
    std::deque<TcpSendPtr>& items = level == 1 ? level1_ : level2_;
    const int capacity = (level == 1 ? capacity1_ : capacity2_).load();
    // Capacity is tested only here: lowering it below the current length removes nothing, but
    // refuses puts until takers have drained the level.
    if (capacity > 0 && static_cast<int64_t>(items.size()) >= capacity) return false;
    items.push_back(std::move(e));
    Counted();
    // A taker counts itself in waiting_ under this mutex before it waits, so a put cannot miss it.
    wake = waiting_ > 0;
  }
  if (wake) cv_.NotifyAll();
  return true;
}

void SendQueue::Counted() {
  size1_.store(static_cast<int>(level1_.size()));
  size2_.store(static_cast<int>(level2_.size()));
}

TcpSendPtr SendQueue::TakeLocked() {
  std::deque<TcpSendPtr>& items = level1_.empty() ? level2_ : level1_;
  if (items.empty()) return nullptr;
  TcpSendPtr e = std::move(items.front());
  items.pop_front();
  Counted();
  return e;
}

TcpSendPtr SendQueue::GetNoWait() {
  MutexLock lock(mu_);
  return TakeLocked();
}

TcpSendPtr SendQueue::GetTimeout(int64_t timeout_ms) {
  MutexLock lock(mu_);
  const int64_t start = clock_.SystemNow();
  for (;;) {
    if (TcpSendPtr e = TakeLocked()) return e;
    if (timeout_ms <= 0 || released_) return nullptr;
    // Measured from the start of the call, so a wake-up that finds the element already taken by
    // another does not lengthen the wait.
    const int64_t left = timeout_ms - (clock_.SystemNow() - start);
    if (left <= 0) return nullptr;
    ++waiting_;
    clock_.WaitFor(lock, cv_, left);
    --waiting_;
  }
}

int SendQueue::TakeWaiting(std::vector<TcpSendPtr>& out, int most) {
  MutexLock lock(mu_);
  int n = 0;
  // With 3 elements at level 1, 4 at level 2 and most = 5, this takes all 3, then 2 of level 2.
  for (std::deque<TcpSendPtr>* items : {&level1_, &level2_}) {
    while (n < most && !items->empty()) {
      out.push_back(std::move(items->front()));
      items->pop_front();
      ++n;
    }
  }
  Counted();
  return n;
}

void SendQueue::Clear() {
  MutexLock lock(mu_);
  level1_.clear();
  level2_.clear();
  Counted();
}

void SendQueue::ReleaseTakers() {
  {
    MutexLock lock(mu_);
    // Never reset, so GetTimeout stays a single look from then on.
    released_ = true;
  }
  cv_.NotifyAll();
}

}  // namespace tarvek::agent::net
