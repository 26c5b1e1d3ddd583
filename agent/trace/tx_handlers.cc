/*
 * Binds each transaction packet type to the function that processes it, so that a packet given to
 * the router's Put reaches the shared env. StartTx stores an open context that EndTx later takes
 * out, and StartEndTx does both ends in one call.
 */
#include "agent/trace/tx_handlers.h"

#include "agent/trace/step_handlers.h"
#include "agent/trace/tx_start_end.h"

namespace tarvek::agent::trace {

// The lambdas keep a reference to `env`, not a copy, so they see its current members at each call.
// Registering a type again would replace its earlier handler, since each type has one slot.
void RegisterTxHandlers(TxRouter& router, const TraceEnv& env) {
  router.On<pack::udp::UdpTxStartPack>(
      [&env](pack::udp::UdpTxStartPack& p) { udp::StartTx(env, p); });
  router.On<pack::udp::UdpTxDbcPack>(
      [&env](pack::udp::UdpTxDbcPack& p) { udp::ProfileDBC(env, p); });
  router.On<pack::udp::UdpTxSqlPack>(
      [&env](pack::udp::UdpTxSqlPack& p) { udp::ProfileSql(env, p); });
  router.On<pack::udp::UdpTxHttpcPack>(
      [&env](pack::udp::UdpTxHttpcPack& p) { udp::ProfileHttpc(env, p); });
  router.On<pack::udp::UdpTxErrorPack>(
      [&env](pack::udp::UdpTxErrorPack& p) { udp::ProfileError(env, p); });
  router.On<pack::udp::UdpTxMessagePack>(
      [&env](pack::udp::UdpTxMessagePack& p) { udp::ProfileMsg(env, p); });
  router.On<pack::udp::UdpTxMethodPack>(
      [&env](pack::udp::UdpTxMethodPack& p) { udp::ProfileMethod(env, p); });
  router.On<pack::udp::UdpTxSecureMessagePack>(
      [&env](pack::udp::UdpTxSecureMessagePack& p) { udp::ProfileSecureMsg(env, p); });
  router.On<pack::udp::UdpTxSqlParamPack>(
      [&env](pack::udp::UdpTxSqlParamPack& p) { udp::ProfileSqlParam(env, p); });
  router.On<pack::udp::UdpTxResultSetPack>(
      [&env](pack::udp::UdpTxResultSetPack& p) { udp::ProfileResultSet(env, p); });
  router.On<pack::udp::UdpTxWebSocketPack>(
      [&env](pack::udp::UdpTxWebSocketPack& p) { udp::ProfileWebSocket(env, p); });
  // Opens and finishes its context without storing it in the open-transaction table.
  router.On<pack::udp::UdpTxStartEndPack>(
      [&env](pack::udp::UdpTxStartEndPack& p) { udp::StartEndTx(env, p); });
  router.On<pack::udp::UdpTxEndPack>([&env](pack::udp::UdpTxEndPack& p) { udp::EndTx(env, p); });
}

}  // namespace tarvek::agent::trace
