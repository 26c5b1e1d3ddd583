// Another local user for tests that run as root: user 65534 and what runs as him.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace tarvek::testing {

// User 65534, his group and its name.
struct Spare {
  uid_t uid = 65534;
  gid_t gid = 0;
  std::string group;
};

// The spare user, or nothing when the machine has none or this test does not run as root (only
// root can act as him).
inline std::optional<Spare> SpareUser() {
  const passwd* pw = getpwuid(65534);
  const group* gr = pw == nullptr ? nullptr : getgrgid(pw->pw_gid);
  if (geteuid() != 0 || gr == nullptr) return std::nullopt;
  return Spare{pw->pw_uid, pw->pw_gid, gr->gr_name};
}

// Runs `make` in a child process of user `uid` and group `gid`, as another local user would: the
// child's exit status, 0 when `make` returned true (1 when false, 3 when the child could not take
// the user, 4 when it did not exit).
inline int AsUser(uid_t uid, gid_t gid, const std::function<bool()>& make) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(3);
    _exit(make() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
}

}  // namespace tarvek::testing
