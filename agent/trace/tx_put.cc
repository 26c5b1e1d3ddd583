/*
 * Picks the handler by the packet's type byte, running one handler at a time.
 */
#include "agent/trace/tx_put.h"

namespace tarvek::agent::trace {

void TxRouter::Put(pack::udp::UdpPack* pack) {
  MutexLock guard(lock_);
  if (pack == nullptr) return;
  const auto& handler = handlers_[pack->GetPackType()];
  if (handler) handler(*pack);
}

}  // namespace tarvek::agent::trace
