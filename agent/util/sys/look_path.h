// Finding a program on the program path.
#pragma once

#include <string>
#include <string_view>

namespace tarvek::agent::sys {

// The first "<dir>/<name>" that is an executable regular file, over the absolute directories of
// PATH in order (empty and relative entries are skipped); "" when there is none.
std::string LookPath(std::string_view name);

}  // namespace tarvek::agent::sys
