#include "agent/trace/tx_put.h"

namespace tarvek::agent::trace {

void TxRouter::Put(pack::udp::UdpPack* pack) {
  MutexLock guard(lock_);
  if (pack == nullptr) return;
  const auto& handler = handlers_[pack->GetPackType()];
  if (handler) handler(*pack);
}

namespace {

// One line per packet type that opens, changes or closes a transaction.
void RegisterTxHandlers(TxRouter& router) { (void)router; }

}  // namespace

TxRouter& GetTxRouter() {
  static TxRouter* const router = [] {
    auto* made = new TxRouter();  // never destroyed: workers may still run at exit
    RegisterTxHandlers(*made);
    return made;
  }();
  return *router;
}

void TxPut(pack::udp::UdpPack* pack) { GetTxRouter().Put(pack); }

}  // namespace tarvek::agent::trace
