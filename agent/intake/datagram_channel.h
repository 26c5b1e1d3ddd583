// DatagramChannel: a bounded blocking hand-over of datagram copies from the readers to the
// workers, first in, first out.
//
// Bounds: `capacity` datagrams and `max_bytes` bytes of datagram data. A Put that finds either
// reached waits for room; a datagram larger than max_bytes alone still passes when the channel is
// empty. Capacity 0 (or less) is a rendezvous: a Put waits until a taker has taken its datagram.
// Close wakes every waiter: puts and takes return at once from then on (a put fails, a take
// gives what is left, then null).
//
// PutAll and TakeAll move a whole batch under one lock. The condition variable is signalled only
// when somebody waits on it, so a busy hand-over costs no wake-up per datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "agent/intake/datagram.h"
#include "common/base/mutex.h"

namespace tarvek::agent::intake {

using DatagramPtr = std::shared_ptr<const Datagram>;

class DatagramChannel {
 public:
  DatagramChannel(int capacity, size_t max_bytes) : capacity_(capacity), max_bytes_(max_bytes) {}
  DatagramChannel(const DatagramChannel&) = delete;
  DatagramChannel& operator=(const DatagramChannel&) = delete;

  // Waits for room (or for a taker, at capacity 0), then hands `datagram` over; false once
  // closed.
  bool Put(DatagramPtr datagram) EXCLUDES(mu_);
  // Puts every datagram of `batch` in order, as Put would one by one; false once closed (what
  // was not put is lost). Leaves `batch` empty.
  bool PutAll(std::vector<DatagramPtr>& batch) EXCLUDES(mu_);
  // Waits for a datagram and takes the oldest; null once closed and empty.
  DatagramPtr Take() EXCLUDES(mu_);
  // Waits for a datagram, then appends everything queued to `out`, oldest first; false once
  // closed and empty.
  bool TakeAll(std::vector<DatagramPtr>& out) EXCLUDES(mu_);
  void Close() EXCLUDES(mu_);

  int Size() const EXCLUDES(mu_);
  int Capacity() const { return capacity_; }
  // Whether a Put now would wait (at capacity 0: always).
  bool Full() const EXCLUDES(mu_);

 private:
  bool FullLocked(size_t next_bytes) const REQUIRES(mu_);
  // Appends one datagram, waiting for room first; false once closed.
  bool PutLocked(MutexLock& lock, DatagramPtr datagram) REQUIRES(mu_);
  void WaitLocked(MutexLock& lock) REQUIRES(mu_);
  void NotifyLocked() REQUIRES(mu_);

  const int capacity_;
  const size_t max_bytes_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<DatagramPtr> items_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
  uint64_t put_count_ GUARDED_BY(mu_) = 0;
  uint64_t taken_count_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  int waiting_ GUARDED_BY(mu_) = 0;  // putters and takers blocked on cv_
};

}  // namespace tarvek::agent::intake
