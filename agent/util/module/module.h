// Modules of the agent: parts built as shared objects beside the program and loaded only when
// their feature starts, so that an agent without the feature never maps their libraries. A
// module exports one C entry function; it takes the agent's own functions from the program.
// A loaded module stays loaded for the life of the process.
#pragma once

#include <string>
#include <string_view>

#include "common/base/result.h"

namespace tarvek::agent::module {

// The entry `symbol` of the module at `path`, or why it cannot be had (the loader's error text).
// Every symbol the module needs is bound here, so that a missing one fails now, with its name.
Result<void*> LoadModuleEntry(const std::string& path, const char* symbol);

// The path of `file` in the running program's folder (that of /proc/self/exe); empty when the
// program's path cannot be read.
std::string ProgramFolderFile(std::string_view file);

}  // namespace tarvek::agent::module
