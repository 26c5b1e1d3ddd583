// The path by which the agent program was started: the first word of its command line, handed
// over by the program entry before any task starts. Empty until then. Any thread may read it.
#pragma once

#include <string>

namespace tarvek::agent::sys {

void SetProgramPath(std::string path);
std::string ProgramPath();

}  // namespace tarvek::agent::sys
