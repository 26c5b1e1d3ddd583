/*
 * Guards only the pointer with the lock: a reader's copy keeps its pack alive after Set replaces
 * it.
 */
#include "agent/counter/agent_boot_info.h"

#include <utility>

namespace tarvek::agent::counter {

void CounterStaticAgentBootInfo::Set(std::shared_ptr<const pack::ParamPack> pack) {
  MutexLock guard(mu_);
  pack_ = std::move(pack);
}

std::shared_ptr<const pack::ParamPack> CounterStaticAgentBootInfo::Get() const {
  MutexLock guard(mu_);
  return pack_;
}

}  // namespace tarvek::agent::counter
