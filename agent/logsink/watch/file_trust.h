// Opening a watched file so that a local user cannot have the agent read for him a file he could
// not read himself.
//
// The agent may run as root and watch files in directories that other users can write. Such a
// user could put under the watched name a symbolic link (or, where the system lets him, a hard
// link) to a file that only root may read, and its lines would reach the collector. So the path
// is walked one name at a time from "/", each name opened without following it (O_PATH |
// O_NOFOLLOW) and looked at on its descriptor, and the users who could have put something under a
// name on the way are collected. Root and the agent's own user and group are trusted; the others
// are:
//
// - the owner of a directory (an owner can always give himself the right to write);
// - the members of a group that may write a directory: the group;
// - everybody, for a directory anyone may write;
// - in a directory with the sticky bit, a group's members or everybody can only replace names
//   they own: the owner of the name found there stands for them (nobody when it is trusted),
//   unless it is a file with several names (a hard link keeps the owner of the file);
// - the owner of a symbolic link (he made it).
//
// The file is opened only when each of them could read it himself: search every directory that
// the walk entered after he came in, and read the file. A user counts with the owner, group or
// other bits that apply to him (group membership from the account database); a group when the
// group's bits on a file of that group or everybody's bits allow it; everybody when everybody's
// bits do. The last name is opened with O_NOFOLLOW and the checks are made on what was opened, so
// nothing swapped in between a check and the open is read.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "common/base/unique_fd.h"

namespace tarvek::agent::logsink::watch {

// The user and group the agent runs as; they and root are trusted.
struct AgentIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
};
// The effective user and group of the process.
AgentIdentity ProcessIdentity();

// Whether user `uid` belongs to group `gid`, as his primary or a supplementary group.
using GroupMembership = std::function<bool(uid_t uid, gid_t gid)>;
// From the account database (getpwuid_r, getgrouplist); an unknown user is in no group.
bool AccountInGroup(uid_t uid, gid_t gid);

// What OpenWatchedFile found. At most one of error, not_regular and refused is set, and fd is
// open only when none is.
struct WatchedFile {
  UniqueFd fd;                // read-only, non-blocking, close-on-exec
  struct stat facts {};       // of fd (also when refused)
  int error = 0;              // errno of the step that failed (a look-up, readlink, open or fstat)
  bool facts_failed = false;  // with error: the fstat of the opened file failed
  bool not_regular = false;   // the name leads to a directory, FIFO, device or socket
  // Why the file is not read: who could have put it there, and what he cannot read or search
  // ("user 65534 owns /var/log/app and cannot read /etc/shadow").
  std::string refused;
};

// Opens `path` (relative to the working directory unless absolute) for reading as described
// above; at most 40 symbolic links are followed (ELOOP beyond).
WatchedFile OpenWatchedFile(const std::string& path, const AgentIdentity& self = ProcessIdentity(),
                            const GroupMembership& in_group = AccountInGroup);

}  // namespace tarvek::agent::logsink::watch
