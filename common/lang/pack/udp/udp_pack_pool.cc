/*
 * Spare objects sit in a mutex-guarded stack, so the last one given back is the first handed out,
 * and an empty stack falls through to the maker.
 */
#include "common/lang/pack/udp/udp_pack_pool.h"

#include <utility>

namespace tarvek::pack::udp {

UdpPackPtr UdpPackPool::Take() {
  {
    MutexLock lock(mu_);
    if (!idle_.empty()) {
      UdpPackPtr pack = std::move(idle_.back());
      idle_.pop_back();
      return pack;
    }
  }
  // Reached with the lock released, so building an object holds up no other task.
  return make_();
}

void UdpPackPool::Give(UdpPackPtr pack) {
  if (pack == nullptr) return;
  {
    MutexLock lock(mu_);
    if (idle_.size() < max_idle_) {
      idle_.push_back(std::move(pack));
      return;
    }
  }
  // A full pool drops the object here, outside the lock.
}

size_t UdpPackPool::Idle() const {
  MutexLock lock(mu_);
  return idle_.size();
}

}  // namespace tarvek::pack::udp
