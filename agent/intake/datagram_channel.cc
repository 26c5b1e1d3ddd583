#include "agent/intake/datagram_channel.h"

#include <utility>

namespace tarvek::agent::intake {

bool DatagramChannel::FullLocked(size_t next_bytes) const {
  if (items_.empty()) return false;
  if (capacity_ > 0 && static_cast<int>(items_.size()) >= capacity_) return true;
  return bytes_ + next_bytes > max_bytes_;
}

bool DatagramChannel::Put(DatagramPtr datagram) {
  const size_t size = datagram ? datagram->data.size() : 0;
  MutexLock lock(mu_);
  // At capacity 0 the channel holds at most the one datagram whose putter waits for its taker.
  while (!closed_ && (capacity_ <= 0 ? !items_.empty() : FullLocked(size))) cv_.Wait(lock);
  if (closed_) return false;
  items_.push_back(std::move(datagram));
  bytes_ += size;
  const uint64_t ticket = ++put_count_;
  cv_.NotifyAll();
  if (capacity_ <= 0) {
    while (!closed_ && taken_count_ < ticket) cv_.Wait(lock);
  }
  return true;
}

DatagramPtr DatagramChannel::Take() {
  MutexLock lock(mu_);
  while (!closed_ && items_.empty()) cv_.Wait(lock);
  if (items_.empty()) return nullptr;
  DatagramPtr datagram = std::move(items_.front());
  items_.pop_front();
  if (datagram) bytes_ -= datagram->data.size();
  ++taken_count_;
  cv_.NotifyAll();
  return datagram;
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
