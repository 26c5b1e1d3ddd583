/*
 * Binds the stack and pool handlers into one set of callbacks, so the packet dispatch can call
 * them without knowing this package. Each callback keeps what it needs inside its closure and
 * passes its arguments straight on.
 */
#include "agent/active/active_calls.h"

#include "agent/active/active_stack.h"
#include "agent/active/active_tx.h"
#include "agent/trace/db_conn_pool.h"

namespace tarvek::agent::active {

intake::ActiveTxCalls ProcessActiveTxCalls(const ActiveEnv& env,
                                           std::shared_ptr<trace::DBConnPool> pools) {
  intake::ActiveTxCalls calls;
  // The copied `env` still points at the same clock, router and context table, so those must
  // outlive the calls.
  calls.send_active_stack1 = [env](pack::udp::UdpPack& sample) { SendActiveStack1(env, sample); };
  calls.send_active_stack = [env](int64_t txid, const std::string& stack) {
    SendActiveStack(env, txid, stack);
  };
  calls.get_current_stack_detail = [env](int64_t txid, const std::string& stack) {
    return GetCurrentStackDetail(env, txid, stack);
  };
  calls.add_db_conn_pool = [pools = std::move(pools)](int32_t pid, const std::string& url,
                                                      int32_t active, int32_t idle) {
    pools->AddDBConnPool(pid, url, active, idle);
  };
  return calls;
}

}  // namespace tarvek::agent::active
