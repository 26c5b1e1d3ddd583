#include "agent/trace/tx_handlers.h"

namespace tarvek::agent::trace {

void RegisterTxHandlers(TxRouter& router, const TraceEnv& env) {
  (void)router;
  (void)env;
}

}  // namespace tarvek::agent::trace
