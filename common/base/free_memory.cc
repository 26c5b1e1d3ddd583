/*
 * Holds one atomic function pointer, loaded once per call so that test and call use the same one.
 */
#include "common/base/free_memory.h"

#include <atomic>

namespace tarvek {
namespace {

std::atomic<void (*)()> g_hand_back{nullptr};

}  // namespace

void SetFreeMemoryHandBack(void (*hand_back)()) { g_hand_back.store(hand_back); }

void HandBackFreeMemory() {
  if (void (*hand_back)() = g_hand_back.load()) hand_back();
}

}  // namespace tarvek
