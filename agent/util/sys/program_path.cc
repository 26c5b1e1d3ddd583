/*
 * Keeps one process-wide string behind a mutex; the setter replaces it and the getter copies it
 * out.
 */
#include "agent/util/sys/program_path.h"

#include <utility>

#include "common/base/mutex.h"
#include "common/base/no_destructor.h"

namespace tarvek::agent::sys {
namespace {

struct ProgramPathSlot {
  Mutex mu;
  std::string path GUARDED_BY(mu);
};

ProgramPathSlot& Slot() {
  // Built on first use and not destroyed at exit, so late readers still find the mutex.
  static NoDestructor<ProgramPathSlot> slot;
  return *slot;
}

}  // namespace

void SetProgramPath(std::string path) {
  ProgramPathSlot& slot = Slot();
  MutexLock guard(slot.mu);
  slot.path = std::move(path);
}

std::string ProgramPath() {
  ProgramPathSlot& slot = Slot();
  MutexLock guard(slot.mu);
  return slot.path;
}

}  // namespace tarvek::agent::sys
