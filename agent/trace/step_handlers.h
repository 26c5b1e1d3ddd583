// The handlers of the step packets: each turns one packet of an open transaction into one profile
// step, filed in the transaction's collector, and feeds the transaction's counters, the SQL and
// HTTP-call meters and statistics, the error statistics and the text dictionary.
//
//   type  handler            step            of a transaction that is not open
//   2     profileDBC         DBCStep         dropped
//   4     profileSql         SqlStepX        SQL statistics (and the error statistics)
//   7     profileHttpc       HttpcStepX      HTTP-call statistics (and the error statistics)
//   10    profileError       MessageStep*    the error statistics
//   11    profileMsg         MessageStep     dropped
//   12    profileMethod      MethodStepX     dropped
//   13    profileSecureMsg   SecureMsgStep   dropped
//   14    profileSqlParam    SqlStepX        SQL statistics (and the error statistics)
//   15    profileResultSet   ResultSetStep   SQL fetch statistics
//   16    profileWebSocket   SocketStep      dropped
//   * for application types 4, 8, 21 and 23; the others mark the next SQL or HTTP-call step.
//
// A packet with Index 0 or more is placed by the language side: the step keeps its Index and
// Parent (option bit step::kOptIndexSupplied); any other step is numbered by the collector. The
// step's StartTime is the packet's Time minus the transaction's StartTime.
//
// A message titled "HTTP-HEADERS" carries one "name=value" line per header; each becomes
// "name=value\n" with the name stripped of a leading "HTTP_", lower-cased and "-" turned into "_",
// or "name=#\n" when the name is in profile_http_header_ignore_keys or is authorization, cookie
// or proxy_authorization, which are never shown. Parameter texts (SQL literals and bound
// parameters, secure message values) leave hidden with the parameter key.
//
// The handlers run under the trace lock held by TxRouter and keep no state; a fault thrown by one
// fails its packet only.
#pragma once

#include "agent/trace/trace_env.h"
#include "common/lang/pack/udp/tx_db_packs.h"
#include "common/lang/pack/udp/tx_step_packs.h"

namespace tarvek::agent::trace::udp {

void profileDBC(const TraceEnv& env, pack::udp::UdpTxDbcPack& p);
void profileSql(const TraceEnv& env, pack::udp::UdpTxSqlPack& p);
void profileHttpc(const TraceEnv& env, pack::udp::UdpTxHttpcPack& p);
void profileError(const TraceEnv& env, pack::udp::UdpTxErrorPack& p);
void profileMsg(const TraceEnv& env, pack::udp::UdpTxMessagePack& p);
void profileMethod(const TraceEnv& env, pack::udp::UdpTxMethodPack& p);
void profileSecureMsg(const TraceEnv& env, pack::udp::UdpTxSecureMessagePack& p);
void profileSqlParam(const TraceEnv& env, pack::udp::UdpTxSqlParamPack& p);
void profileResultSet(const TraceEnv& env, pack::udp::UdpTxResultSetPack& p);
void profileWebSocket(const TraceEnv& env, pack::udp::UdpTxWebSocketPack& p);

}  // namespace tarvek::agent::trace::udp
