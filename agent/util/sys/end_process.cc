/*
 * Flushes stdio output first, because _exit would discard what is still buffered.
 */
#include "agent/util/sys/end_process.h"

#include <unistd.h>

#include <cstdio>

namespace tarvek::agent::sys {

void EndProcess(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace tarvek::agent::sys
