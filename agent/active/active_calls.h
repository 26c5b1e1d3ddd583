// The active-transaction calls of the packet dispatch (intake::ActiveTxCalls) wired to this
// package and to the DB-pool accumulator: SendActiveStack1 (type 39), SendActiveStack (40),
// GetCurrentStackDetail (answer to command 26) and trace::AddDBConnPool (42), all over the
// process-wide env.
#pragma once

#include "agent/intake/dispatch_env.h"

namespace tarvek::agent::active {

intake::ActiveTxCalls ProcessActiveTxCalls();

}  // namespace tarvek::agent::active
