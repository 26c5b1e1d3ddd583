#include "agent/counter/agent_boot_info.h"

#include "common/base/mutex.h"
#include "common/base/no_destructor.h"
#include "common/base/thread_annotations.h"

namespace tarvek::agent::counter {
namespace {

struct Slot {
  Mutex mu;
  std::shared_ptr<const pack::ParamPack> pack GUARDED_BY(mu);
};

Slot& TheSlot() {
  static NoDestructor<Slot> slot;
  return *slot;
}

}  // namespace

void CounterStaticAgentBootInfo::Set(std::shared_ptr<const pack::ParamPack> pack) {
  Slot& slot = TheSlot();
  MutexLock guard(slot.mu);
  slot.pack = std::move(pack);
}

std::shared_ptr<const pack::ParamPack> CounterStaticAgentBootInfo::Get() {
  Slot& slot = TheSlot();
  MutexLock guard(slot.mu);
  return slot.pack;
}

}  // namespace tarvek::agent::counter
