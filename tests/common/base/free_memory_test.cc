/*
 * Counts runs of a registered callback to show that HandBackFreeMemory runs it once per call while
 * set, and does nothing otherwise.
 */
#include "common/base/free_memory.h"

#include <gtest/gtest.h>

namespace tarvek {
namespace {

int g_calls = 0;
void Count() { ++g_calls; }

TEST(FreeMemoryTest, RunsTheHandBackThatIsSetAndNothingWithoutOne) {
  g_calls = 0;
  HandBackFreeMemory();  // none set
  SetFreeMemoryHandBack(Count);
  HandBackFreeMemory();
  HandBackFreeMemory();
  SetFreeMemoryHandBack(nullptr);
  HandBackFreeMemory();
  EXPECT_EQ(g_calls, 2);
}

}  // namespace
}  // namespace tarvek
