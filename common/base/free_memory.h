// The program's way of handing free heap memory back to the system, when its allocator keeps
// freed pages for reuse. The program entry sets it; a periodic task of the program calls it.
#pragma once

namespace tarvek {

// Sets the hand-back (nullptr: none, the default).
void SetFreeMemoryHandBack(void (*hand_back)());
// Runs the hand-back that is set; nothing when none is.
void HandBackFreeMemory();

}  // namespace tarvek
