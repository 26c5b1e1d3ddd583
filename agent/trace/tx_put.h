// TxRouter: the one way a transaction packet of the language side reaches the open transactions.
//
// A TxRouter holds the trace lock and one handler per packet type. Put takes the lock, runs the
// handler of the packet's type and releases the lock on every way out, a throwing handler
// included (the exception goes on to the caller). A type without a handler is ignored; an absent
// packet only takes and releases the lock. Handlers are registered before the first Put (the trace
// road registers them as it is made) and never change afterwards, so Put reads them without a lock.
//
// Lock order: the trace lock comes before the open-transaction table's lock, which comes before a
// collector's. Nothing may call Put while holding the table's lock or walking the table.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <utility>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/pack/udp/udp_pack.h"

namespace tarvek::agent::trace {

class TxRouter {
 public:
  TxRouter() = default;
  TxRouter(const TxRouter&) = delete;
  TxRouter& operator=(const TxRouter&) = delete;

  // Registers the handler of packet kind P (its type byte is P::kPackType).
  template <typename P>
  void On(std::function<void(P&)> handler) {
    handlers_[P::kPackType] = [h = std::move(handler)](pack::udp::UdpPack& p) {
      h(static_cast<P&>(p));  // the packet's own type byte chose this slot
    };
  }

  void Put(pack::udp::UdpPack* pack) EXCLUDES(lock_);

  // The trace lock, for the readers of open transactions that must see them between packets.
  Mutex& lock() RETURN_CAPABILITY(lock_) { return lock_; }

 private:
  Mutex lock_;
  std::array<std::function<void(pack::udp::UdpPack&)>, 256> handlers_;
};

}  // namespace tarvek::agent::trace
