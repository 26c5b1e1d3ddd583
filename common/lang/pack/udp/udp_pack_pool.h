// UdpPackPool: idle packet objects of one kind, for reuse instead of one allocation per packet.
//
// Take hands out an idle object or a new one from the maker; Give takes a cleared object back
// and keeps at most max_idle of them, dropping the rest. Safe for use from several tasks at once;
// an object handed out belongs to the taker until it is given back.
#pragma once

#include <cstddef>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/pack/udp/udp_pack.h"

namespace tarvek::pack::udp {

class UdpPackPool {
 public:
  using Maker = UdpPackPtr (*)();

  UdpPackPool(Maker make, size_t max_idle) : make_(make), max_idle_(max_idle) {}
  UdpPackPool(const UdpPackPool&) = delete;
  UdpPackPool& operator=(const UdpPackPool&) = delete;

  UdpPackPtr Take();
  // The caller has cleared `pack`; nullptr is ignored.
  void Give(UdpPackPtr pack);
  size_t Idle() const;

 private:
  const Maker make_;
  const size_t max_idle_;
  mutable Mutex mu_;
  std::vector<UdpPackPtr> idle_ GUARDED_BY(mu_);
};

}  // namespace tarvek::pack::udp
