// DatagramChannel: a bounded blocking hand-over of datagram copies from the readers to the
// workers, first in, first out.
//
// Bounds: `capacity` datagrams and `max_bytes` bytes of datagram data. A Put that finds either
// reached waits for room; a datagram larger than max_bytes alone still passes when the channel is
// empty. Capacity 0 (or less) is a rendezvous: a Put waits until a taker has taken its datagram.
// Close wakes every waiter: puts and takes return at once from then on (a put fails, a take
// gives what is left, then null).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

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
  // Waits for a datagram and takes the oldest; null once closed and empty.
  DatagramPtr Take() EXCLUDES(mu_);
  void Close() EXCLUDES(mu_);

  int Size() const EXCLUDES(mu_);
  int Capacity() const { return capacity_; }
  // Whether a Put now would wait (at capacity 0: always).
  bool Full() const EXCLUDES(mu_);

 private:
  bool FullLocked(size_t next_bytes) const REQUIRES(mu_);

  const int capacity_;
  const size_t max_bytes_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<DatagramPtr> items_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
  uint64_t put_count_ GUARDED_BY(mu_) = 0;
  uint64_t taken_count_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace tarvek::agent::intake
