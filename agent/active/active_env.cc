#include "agent/active/active_env.h"

#include <utility>
#include <vector>

#include "common/base/mutex.h"

namespace tarvek::agent::active {

ActiveEnv ProcessActiveEnv(trace::TraceRoad& road, config::ConfigFn config) {
  return ActiveEnv{
      .config = std::move(config),
      .clock = &dateutil::SystemClock(),
      .router = &road.router(),
      .contexts = &road.contexts(),
      .send = road.Env().send,
      .hash_text = road.Env().send_hash_text,
  };
}

void WalkOpenContexts(const ActiveEnv& env,
                      const std::function<bool(const trace::TraceContext&)>& visit) {
  // The table lists its ids (in order) only through this snapshot, which takes the trace lock
  // itself; the contexts are then read under the lock taken again.
  const std::vector<trace::OpenContext> open = env.contexts->SnapshotOpenContexts();
  MutexLock lock(env.router->lock());
  for (const trace::OpenContext& o : open) {
    const trace::TraceContextPtr ctx = env.contexts->GetContext(o.Txid);
    if (ctx == nullptr) continue;
    if (!visit(*ctx)) return;
  }
}

}  // namespace tarvek::agent::active
