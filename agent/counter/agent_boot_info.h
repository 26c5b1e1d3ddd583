// CounterStaticAgentBootInfo: the slot holding the last boot-information pack (ParamPack with
// Id 2), stored by the boot component each time it sends one and read by the agent-information
// counter task, which re-sends it, and by the control commands. The composition root makes one and
// hands it to those three; it outlives them.
//
// The stored pack is shared with the send queue and is never changed after it was stored: a
// reader that stamps a fresh time sends a copy.
#pragma once

#include <memory>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/pack/param_pack.h"

namespace tarvek::agent::counter {

class CounterStaticAgentBootInfo {
 public:
  // Replaces the pack in the slot (null empties it).
  void Set(std::shared_ptr<const pack::ParamPack> pack) EXCLUDES(mu_);
  // The pack in the slot; null before the first boot-information pack.
  std::shared_ptr<const pack::ParamPack> Get() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::shared_ptr<const pack::ParamPack> pack_ GUARDED_BY(mu_);
};

}  // namespace tarvek::agent::counter
