// The wrappers' saved-handler slots keep the first native handler they saw for the life of the
// process. A test that installs the wrappers over fakes of its own puts back what it found, so the
// tests that start from empty slots still see them empty.
#pragma once

#include <vector>

#include "tarvek_handler.h"

namespace tarvek::testing {

// Saves every slot when made and puts each back when destroyed.
class HandlerSlotsGuard {
 public:
  HandlerSlotsGuard() {
    for (tarvek_handler_func* slot : Slots()) saved_.push_back(*slot);
  }
  ~HandlerSlotsGuard() {
    const std::vector<tarvek_handler_func*> slots = Slots();
    for (size_t i = 0; i < slots.size(); ++i) *slots[i] = saved_[i];
  }
  HandlerSlotsGuard(const HandlerSlotsGuard&) = delete;
  HandlerSlotsGuard& operator=(const HandlerSlotsGuard&) = delete;

 private:
  static std::vector<tarvek_handler_func*> Slots() {
    std::vector<tarvek_handler_func*> slots;
#define TARVEK_TEST_HANDLER_SLOTS(family) \
  for (const auto& e : tarvek_prof_handler_##family##_entries) slots.push_back(e.slot);
    TARVEK_HANDLER_FAMILIES(TARVEK_TEST_HANDLER_SLOTS)
#undef TARVEK_TEST_HANDLER_SLOTS
    return slots;
  }

  std::vector<tarvek_handler_func> saved_;
};

}  // namespace tarvek::testing
