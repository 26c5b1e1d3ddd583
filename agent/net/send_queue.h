// SendQueue: the elements waiting for the collector link, in two priority levels under one mutex.
//
// - Put1 appends at level 1 (high), Put2 at level 2; a level that holds its capacity refuses the
//   element (false, the element dropped), and a capacity of 0 or less is no bound. A put never
//   waits, and wakes a taker only when one is waiting.
// - Takers get the oldest element of level 1 while it has any, else the oldest of level 2.
//   GetTimeout waits on the clock for one; TakeWaiting moves what is waiting in one step, so that
//   a sender takes a burst with one lock and the producers meet the lock once per burst.
// - ReleaseTakers: a waiting take returns at once, and later takes do not wait.
// Sizes and capacities are read without the mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "agent/net/tcp_session.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/util/dateutil/clock.h"

namespace tarvek::agent::net {

class SendQueue {
 public:
  // `clock` measures and performs the waits of GetTimeout; it must outlive the queue.
  SendQueue(int capacity1, int capacity2, dateutil::Clock* clock);
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  bool Put1(TcpSendPtr e) EXCLUDES(mu_) { return Put(1, std::move(e)); }
  bool Put2(TcpSendPtr e) EXCLUDES(mu_) { return Put(2, std::move(e)); }

  // The next element, or null when none is waiting.
  TcpSendPtr GetNoWait() EXCLUDES(mu_);
  // The next element that is there or arrives within timeout_ms (one look for 0 or less, or
  // once the takers are released); null after that.
  TcpSendPtr GetTimeout(int64_t timeout_ms) EXCLUDES(mu_);
  // Appends up to `most` waiting elements to `out`, in the order single takes would take them;
  // the number taken. Never waits.
  int TakeWaiting(std::vector<TcpSendPtr>& out, int most) EXCLUDES(mu_);

  // Empties both levels; wakes nobody.
  void Clear() EXCLUDES(mu_);
  void ReleaseTakers() EXCLUDES(mu_);

  int Size() const { return size1_.load() + size2_.load(); }
  int Size1() const { return size1_.load(); }
  int Size2() const { return size2_.load(); }
  int GetCapacity1() const { return capacity1_.load(); }
  int GetCapacity2() const { return capacity2_.load(); }
  void SetCapacity(int capacity1, int capacity2) {
    capacity1_.store(capacity1);
    capacity2_.store(capacity2);
  }

 private:
  bool Put(int level, TcpSendPtr e) EXCLUDES(mu_);
  TcpSendPtr TakeLocked() REQUIRES(mu_);
  void Counted() REQUIRES(mu_);

  Mutex mu_;
  CondVar cv_;
  std::deque<TcpSendPtr> level1_ GUARDED_BY(mu_);
  std::deque<TcpSendPtr> level2_ GUARDED_BY(mu_);
  int waiting_ GUARDED_BY(mu_) = 0;  // takers waiting on cv_
  bool released_ GUARDED_BY(mu_) = false;
  std::atomic<int> size1_{0};
  std::atomic<int> size2_{0};
  std::atomic<int> capacity1_;
  std::atomic<int> capacity2_;
  dateutil::Clock& clock_;
};

}  // namespace tarvek::agent::net
