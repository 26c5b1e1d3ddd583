// The handlers of the transaction packets, one per packet type, registered on a router with the
// env they work in: the start and end of transactions and the packets that become steps.
#pragma once

#include "agent/trace/trace_env.h"
#include "agent/trace/tx_put.h"

namespace tarvek::agent::trace {

// `env` must outlive the router.
void RegisterTxHandlers(TxRouter& router, const TraceEnv& env);

}  // namespace tarvek::agent::trace
