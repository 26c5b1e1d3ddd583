#include "agent/trace/tx_put.h"

#include "agent/trace/trace_env.h"
#include "agent/trace/tx_handlers.h"
#include "common/base/no_destructor.h"

namespace tarvek::agent::trace {

void TxRouter::Put(pack::udp::UdpPack* pack) {
  if (registrar_) std::call_once(registered_, registrar_, *this);
  MutexLock guard(lock_);
  if (pack == nullptr) return;
  const auto& handler = handlers_[pack->GetPackType()];
  if (handler) handler(*pack);
}

TxRouter& GetTxRouter() {
  // Never destroyed: workers may still run at exit. The handlers' env refers to this router
  // (through the open-transaction table), so they are registered at the first Put.
  static NoDestructor<TxRouter> router(
      [](TxRouter& self) { RegisterTxHandlers(self, ProcessTraceEnv()); });
  return *router;
}

void TxPut(pack::udp::UdpPack* pack) { GetTxRouter().Put(pack); }

}  // namespace tarvek::agent::trace
