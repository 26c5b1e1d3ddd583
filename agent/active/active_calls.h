// The active-transaction calls of the packet dispatch (intake::ActiveTxCalls) wired to this
// package and to the DB-pool accumulator: SendActiveStack1 (type 39), SendActiveStack (40),
// GetCurrentStackDetail (answer to command 26) and AddDBConnPool of `pools` (42), the first three
// over `env`, which the calls copy; the calls share `pools`.
#pragma once

#include "agent/active/active_env.h"
#include "agent/intake/dispatch_env.h"
#include "agent/trace/db_conn_pool.h"

namespace tarvek::agent::active {

intake::ActiveTxCalls ProcessActiveTxCalls(const ActiveEnv& env,
                                           std::shared_ptr<trace::DBConnPool> pools);

}  // namespace tarvek::agent::active
