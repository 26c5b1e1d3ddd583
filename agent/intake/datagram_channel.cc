/*
 * Passes datagrams from putters to takers through one deque, with mu_ guarding all changing state
 * and a single condition variable serving both sides. A put appends at the back and adds to
 * bytes_; a take removes from the front, lowers bytes_ and notifies, which lets blocked putters go
 * on. Because putters and takers share cv_, a notification wakes them all and each rechecks its
 * own condition in a loop.
 */
#include "agent/intake/datagram_channel.h"

#include <utility>

namespace tarvek::agent::intake {

bool DatagramChannel::FullLocked(size_t next_bytes) const {
  if (items_.empty()) return false;
  if (capacity_ > 0 && static_cast<int>(items_.size()) >= capacity_) return true;
  // With max_bytes_ 1000 and 700 bytes queued, a datagram of 300 fits and one of 301 waits.
  return bytes_ + next_bytes > max_bytes_;
}

void DatagramChannel::WaitLocked(MutexLock& lock) {
  ++waiting_;
  cv_.Wait(lock);
  --waiting_;
}

void DatagramChannel::NotifyLocked() {
  if (waiting_ > 0) cv_.NotifyAll();
}

bool DatagramChannel::PutLocked(MutexLock& lock, DatagramPtr datagram) {
  const size_t size = datagram ? datagram->data.size() : 0;
  // At capacity 0 the channel holds at most the one datagram whose putter waits for its taker.
  while (!closed_ && (capacity_ <= 0 ? !items_.empty() : FullLocked(size))) {
    // PutAll queues several datagrams before its own notify, so without this call a sleeping taker
    // and this putter could wait for each other.
    NotifyLocked();  // a taker may sleep on what is already queued
    WaitLocked(lock);
  }
  if (closed_) return false;
  items_.push_back(std::move(datagram));
  bytes_ += size;
  // Tickets follow the queue order, so the datagram with ticket 3 is gone once taken_count_
  // reaches 3.
  const uint64_t ticket = ++put_count_;
  if (capacity_ <= 0) {
    NotifyLocked();
    while (!closed_ && taken_count_ < ticket) WaitLocked(lock);
  }
  return true;
}

bool DatagramChannel::Put(DatagramPtr datagram) {
  MutexLock lock(mu_);
  const bool put = PutLocked(lock, std::move(datagram));
  NotifyLocked();
  return put;
}

bool DatagramChannel::PutAll(std::vector<DatagramPtr>& batch) {
  MutexLock lock(mu_);
  if (batch.empty()) return !closed_;
  bool put = true;
  for (DatagramPtr& datagram : batch) {
    if (!PutLocked(lock, std::move(datagram))) {
      put = false;
      break;
    }
  }
  batch.clear();
  NotifyLocked();
  return put;
}

DatagramPtr DatagramChannel::Take() {
  MutexLock lock(mu_);
  while (!closed_ && items_.empty()) WaitLocked(lock);
  if (items_.empty()) return nullptr;
  DatagramPtr datagram = std::move(items_.front());
  items_.pop_front();
  if (datagram) bytes_ -= datagram->data.size();
  ++taken_count_;
  NotifyLocked();
  return datagram;
}

bool DatagramChannel::TakeAll(std::vector<DatagramPtr>& out) {
  MutexLock lock(mu_);
  while (!closed_ && items_.empty()) WaitLocked(lock);
  if (items_.empty()) return false;
  for (DatagramPtr& datagram : items_) out.push_back(std::move(datagram));
  // The moved-from pointers still count in size(), so this must come before clear().
  taken_count_ += items_.size();
  items_.clear();
  bytes_ = 0;
  NotifyLocked();
  return true;
}

void DatagramChannel::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  cv_.NotifyAll();
}

int DatagramChannel::Size() const {
  MutexLock lock(mu_);
  return static_cast<int>(items_.size());
}

bool DatagramChannel::Full() const {
  MutexLock lock(mu_);
  return capacity_ <= 0 || FullLocked(0);
}

}  // namespace tarvek::agent::intake
