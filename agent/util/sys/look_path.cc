/*
 * Searches PATH afresh on each call, testing one candidate per absolute entry until one qualifies.
 */
#include "agent/util/sys/look_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/base/env.h"

namespace tarvek::agent::sys {

std::string LookPath(std::string_view name) {
  const std::string path = GetEnv("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    // The last entry has no colon after it: with "/bin", end becomes 4 and start 5, which ends the
    // loop.
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir;
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

}  // namespace tarvek::agent::sys
