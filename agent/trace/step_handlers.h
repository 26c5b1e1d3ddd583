// The handlers of the step packets: each turns one packet of an open transaction into one profile
// step, filed in the transaction's collector, and feeds the transaction's counters, the SQL and
// HTTP-call meters and statistics, the error statistics and the text dictionary.
//
//   type  handler            step            of a transaction that is not open
//   2     ProfileDBC         DBCStep         dropped
//   4     ProfileSql         SqlStepX        SQL statistics (and the error statistics)
//   7     ProfileHttpc       HttpcStepX      HTTP-call statistics (and the error statistics)
//   10    ProfileError       MessageStep*    the error statistics
//   11    ProfileMsg         MessageStep     dropped
//   12    ProfileMethod      MethodStepX     dropped
//   13    ProfileSecureMsg   SecureMsgStep   dropped
//   14    ProfileSqlParam    SqlStepX        SQL statistics (and the error statistics)
//   15    ProfileResultSet   ResultSetStep   SQL fetch statistics
//   16    ProfileWebSocket   SocketStep      dropped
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

void ProfileDBC(const TraceEnv& env, pack::udp::UdpTxDbcPack& p);
void ProfileSql(const TraceEnv& env, pack::udp::UdpTxSqlPack& p);
void ProfileHttpc(const TraceEnv& env, pack::udp::UdpTxHttpcPack& p);
void ProfileError(const TraceEnv& env, pack::udp::UdpTxErrorPack& p);
void ProfileMsg(const TraceEnv& env, pack::udp::UdpTxMessagePack& p);
void ProfileMethod(const TraceEnv& env, pack::udp::UdpTxMethodPack& p);
void ProfileSecureMsg(const TraceEnv& env, pack::udp::UdpTxSecureMessagePack& p);
void ProfileSqlParam(const TraceEnv& env, pack::udp::UdpTxSqlParamPack& p);
void ProfileResultSet(const TraceEnv& env, pack::udp::UdpTxResultSetPack& p);
void ProfileWebSocket(const TraceEnv& env, pack::udp::UdpTxWebSocketPack& p);

}  // namespace tarvek::agent::trace::udp
