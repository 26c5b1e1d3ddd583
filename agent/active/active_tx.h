// The open transactions as value maps, for the control handler and for the answer to a relayed
// stack-detail request.
//
// GetActiveTxList: a MapValue of 18 column lists, created in this order, one row per open
// transaction in table order (numbers DecimalValue, "tx_name" TextValue):
//   "time" (the local clock at the call, every row), "tx_hash", "tx_name", "profile", "ip",
//   "userid" and "wclientId" (both WClientId), "elapsed" (the call's local clock minus
//   StartTime), "cputime" (EndCpu - StartCpu, 0 when negative), "malloc", "sqlCount", "sqlTime",
//   "httpcCount", "httpcTime", "threadId", "act_dbc", "act_sql", "act_httpc".
// With no open transaction the lists are empty.
//
// GetCurrentStackDetail: the detail of the transaction `txid`, or an empty map when it is not
// open or its ProfileSeq is not `txid`. In order: "time", "tx_hash", "tx_name" (text), "profile",
// "ip", "userid", "wclientId", "elapsed", "cputime" (not clamped), "malloc", "sqlCount",
// "sqlTime", "fetchCount", "fetchTime", "httpcCount", "httpcTime", "threadId", "threadStat" (0);
// "httpHost", "httpContentType", "httpURL" (texts, each only when not empty); "act_dbc" and
// "act_sql" when ActiveSqlhash is not 0; "act_httpc" when ActiveHttpcHash is not 0; "method"
// (text, always); "mtid", "mdepth", "mcaller", "mcaller_pcode" when Mtid is not 0; last, when the
// stack holds a "\n", "callstack": a list of the texts between the line breaks, empty ones kept.
//
// Both read the transactions under the trace lock (WalkOpenContexts, GetContext).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/active/active_env.h"
#include "common/lang/value/map_value.h"

namespace tarvek::agent::active {

std::shared_ptr<value::MapValue> GetActiveTxList(const ActiveEnv& env);
std::shared_ptr<value::MapValue> GetCurrentStackDetail(const ActiveEnv& env, int64_t txid,
                                                       const std::string& stack);

}  // namespace tarvek::agent::active
