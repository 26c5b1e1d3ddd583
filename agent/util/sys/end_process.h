// EndProcess: ends the process from any task, for the program's exit and for components that
// must stop the agent (a listener that finds its port taken).
#pragma once

namespace tarvek::agent::sys {

// Standard streams flushed (the agent log writes through unbuffered descriptors), then _exit
// with the status; no other clean-up runs.
[[noreturn]] void EndProcess(int status);

}  // namespace tarvek::agent::sys
