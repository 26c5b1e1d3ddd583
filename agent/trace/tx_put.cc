#include "agent/trace/tx_put.h"

#include "agent/trace/trace_env.h"
#include "agent/trace/tx_handlers.h"

namespace tarvek::agent::trace {

void TxRouter::Put(pack::udp::UdpPack* pack) {
  MutexLock guard(lock_);
  if (pack == nullptr) return;
  const auto& handler = handlers_[pack->GetPackType()];
  if (handler) handler(*pack);
}

TxRouter& GetTxRouter() {
  static TxRouter* const router = [] {
    auto* made = new TxRouter();  // never destroyed: workers may still run at exit
    RegisterTxHandlers(*made, ProcessTraceEnv());
    return made;
  }();
  return *router;
}

void TxPut(pack::udp::UdpPack* pack) { GetTxRouter().Put(pack); }

}  // namespace tarvek::agent::trace
