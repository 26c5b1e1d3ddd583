#include "agent/trace/tx_handlers.h"

#include "agent/trace/step_handlers.h"
#include "agent/trace/tx_start_end.h"

namespace tarvek::agent::trace {

void RegisterTxHandlers(TxRouter& router, const TraceEnv& env) {
  router.On<pack::udp::UdpTxStartPack>(
      [&env](pack::udp::UdpTxStartPack& p) { udp::startTx(env, p); });
  router.On<pack::udp::UdpTxDbcPack>(
      [&env](pack::udp::UdpTxDbcPack& p) { udp::profileDBC(env, p); });
  router.On<pack::udp::UdpTxSqlPack>(
      [&env](pack::udp::UdpTxSqlPack& p) { udp::profileSql(env, p); });
  router.On<pack::udp::UdpTxHttpcPack>(
      [&env](pack::udp::UdpTxHttpcPack& p) { udp::profileHttpc(env, p); });
  router.On<pack::udp::UdpTxErrorPack>(
      [&env](pack::udp::UdpTxErrorPack& p) { udp::profileError(env, p); });
  router.On<pack::udp::UdpTxMessagePack>(
      [&env](pack::udp::UdpTxMessagePack& p) { udp::profileMsg(env, p); });
  router.On<pack::udp::UdpTxMethodPack>(
      [&env](pack::udp::UdpTxMethodPack& p) { udp::profileMethod(env, p); });
  router.On<pack::udp::UdpTxSecureMessagePack>(
      [&env](pack::udp::UdpTxSecureMessagePack& p) { udp::profileSecureMsg(env, p); });
  router.On<pack::udp::UdpTxSqlParamPack>(
      [&env](pack::udp::UdpTxSqlParamPack& p) { udp::profileSqlParam(env, p); });
  router.On<pack::udp::UdpTxResultSetPack>(
      [&env](pack::udp::UdpTxResultSetPack& p) { udp::profileResultSet(env, p); });
  router.On<pack::udp::UdpTxWebSocketPack>(
      [&env](pack::udp::UdpTxWebSocketPack& p) { udp::profileWebSocket(env, p); });
  router.On<pack::udp::UdpTxStartEndPack>(
      [&env](pack::udp::UdpTxStartEndPack& p) { udp::startEndTx(env, p); });
  router.On<pack::udp::UdpTxEndPack>([&env](pack::udp::UdpTxEndPack& p) { udp::endTx(env, p); });
}

}  // namespace tarvek::agent::trace
