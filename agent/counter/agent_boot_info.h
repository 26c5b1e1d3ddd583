// CounterStaticAgentBootInfo: the process-wide slot holding the last boot-information pack
// (ParamPack with Id 2), stored by the boot component each time it sends one and read by the
// agent-information counter task, which re-sends it.
//
// The stored pack is shared with the send queue and is never changed after it was stored: a
// reader that stamps a fresh time sends a copy.
#pragma once

#include <memory>

#include "common/lang/pack/param_pack.h"

namespace tarvek::agent::counter {

class CounterStaticAgentBootInfo {
 public:
  // Replaces the pack in the slot (null empties it).
  static void Set(std::shared_ptr<const pack::ParamPack> pack);
  // The pack in the slot; null before the first boot-information pack.
  static std::shared_ptr<const pack::ParamPack> Get();
};

}  // namespace tarvek::agent::counter
