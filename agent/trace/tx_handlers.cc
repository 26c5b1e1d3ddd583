#include "agent/trace/tx_handlers.h"

#include "agent/trace/tx_start_end.h"

namespace tarvek::agent::trace {

void RegisterTxHandlers(TxRouter& router, const TraceEnv& env) {
  router.On<pack::udp::UdpTxStartPack>(
      [&env](pack::udp::UdpTxStartPack& p) { udp::startTx(env, p); });
  router.On<pack::udp::UdpTxEndPack>([&env](pack::udp::UdpTxEndPack& p) { udp::endTx(env, p); });
  router.On<pack::udp::UdpTxStartEndPack>(
      [&env](pack::udp::UdpTxStartEndPack& p) { udp::startEndTx(env, p); });
}

}  // namespace tarvek::agent::trace
