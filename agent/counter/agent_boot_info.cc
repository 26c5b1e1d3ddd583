#include "agent/counter/agent_boot_info.h"

#include <mutex>

namespace tarvek::agent::counter {
namespace {

struct Slot {
  std::mutex mu;
  std::shared_ptr<const pack::ParamPack> pack;  // guarded by mu
};

Slot& TheSlot() {
  static Slot* slot = std::make_unique<Slot>().release();  // never destroyed
  return *slot;
}

}  // namespace

void CounterStaticAgentBootInfo::Set(std::shared_ptr<const pack::ParamPack> pack) {
  Slot& slot = TheSlot();
  std::lock_guard<std::mutex> guard(slot.mu);
  slot.pack = std::move(pack);
}

std::shared_ptr<const pack::ParamPack> CounterStaticAgentBootInfo::Get() {
  Slot& slot = TheSlot();
  std::lock_guard<std::mutex> guard(slot.mu);
  return slot.pack;
}

}  // namespace tarvek::agent::counter
