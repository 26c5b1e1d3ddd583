#include "agent/logsink/watch/file_trust.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvek::agent::logsink::watch {

namespace {

constexpr int kMaxLinks = 40;

// Splits `path` at slashes and puts its names, "" and "." left out, in front of `pending`.
void Prepend(std::deque<std::string>* pending, std::string_view path) {
  std::vector<std::string> names;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (!name.empty() && name != ".") names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  pending->insert(pending->begin(), names.begin(), names.end());
}

// The target of the symbolic link open as `fd` (O_PATH), or false with errno set.
bool ReadLink(int fd, std::string* target) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(fd, "", buf, sizeof buf);
  if (n < 0) return false;
  if (static_cast<size_t>(n) == sizeof buf) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (n == 0) {
    errno = ENOENT;
    return false;
  }
  target->assign(buf, static_cast<size_t>(n));
  return true;
}

// The directories a walk has entered and the users who could have changed what it found.
class Walk {
 public:
  Walk(const AgentIdentity& self, const GroupMembership& in_group)
      : self_(self), in_group_(in_group) {}

  int fd() const { return dir_.get(); }

  // Goes to "/"; an errno on failure.
  int EnterRoot() {
    UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (root.get() < 0 || ::fstat(root.get(), &st) != 0) return errno;
    Enter(std::move(root), st, "/");
    return 0;
  }
  void Enter(UniqueFd dir, const struct stat& st, std::string path) {
    dir_ = std::move(dir);
    dirs_.push_back(Dir{st, std::move(path)});
  }

  // The path of `name` in the current directory, for messages.
  std::string PathOf(const std::string& name) const {
    const std::string& dir = dirs_.back().path;
    if (name == "..") {
      const size_t slash = dir.rfind('/');
      return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
    }
    return dir == "/" ? "/" + name : dir + "/" + name;
  }

  // The users who could have put `entry` (found as `path`) into the current directory.
  void NoteEntry(const struct stat& entry, const std::string& path) {
    const Dir& dir = dirs_.back();
    const mode_t mode = dir.st.st_mode;
    if (!TrustedUser(dir.st.st_uid)) {
      Add(Who::kUser, dir.st.st_uid, "user " + std::to_string(dir.st.st_uid) + " owns " + dir.path);
    }
    const bool group_writes = (mode & S_IWGRP) != 0 && !TrustedGroup(dir.st.st_gid);
    const bool everybody_writes = (mode & S_IWOTH) != 0;
    if (!group_writes && !everybody_writes) return;
    // With the sticky bit only the owner of a name (or of the directory) may replace it, so the
    // name's owner stands for the group or everybody; not for a file with several names, which
    // may be a hard link that someone else made (a hard link keeps the file's owner).
    if ((mode & S_ISVTX) != 0 && !(S_ISREG(entry.st_mode) && entry.st_nlink > 1)) {
      if (!TrustedUser(entry.st_uid)) {
        Add(Who::kUser, entry.st_uid, "user " + std::to_string(entry.st_uid) + " owns " + path);
      }
      return;
    }
    if (group_writes) {
      Add(Who::kGroup, dir.st.st_gid,
          "group " + std::to_string(dir.st.st_gid) + " may write " + dir.path);
    }
    if (everybody_writes) Add(Who::kEverybody, 0, "everybody may write " + dir.path);
  }

  // The owner of the symbolic link `link` made it.
  void NoteLink(const struct stat& link, const std::string& path) {
    if (TrustedUser(link.st_uid)) return;
    Add(Who::kUser, link.st_uid, "user " + std::to_string(link.st_uid) + " owns the link " + path);
  }

  // Empty when everyone noted can search the directories entered after him and read `file`;
  // otherwise why not.
  std::string Refusal(const struct stat& file, const std::string& path) const {
    for (const Writer& w : writers_) {
      for (size_t i = w.from; i < dirs_.size(); ++i) {
        if (!Can(w, dirs_[i].st, S_IXUSR, S_IXGRP, S_IXOTH)) {
          return w.what + " and cannot search " + dirs_[i].path;
        }
      }
      if (!Can(w, file, S_IRUSR, S_IRGRP, S_IROTH)) return w.what + " and cannot read " + path;
    }
    return "";
  }

 private:
  enum class Who { kUser, kGroup, kEverybody };
  struct Writer {
    Who who;
    unsigned id;
    size_t from;       // the first directory he must be able to search
    std::string what;  // how he comes in
  };
  struct Dir {
    struct stat st;
    std::string path;
  };

  bool TrustedUser(uid_t uid) const { return uid == 0 || uid == self_.uid; }
  bool TrustedGroup(gid_t gid) const { return gid == 0 || gid == self_.gid; }

  // The first time a user or group comes in counts: from there on he must search everything.
  void Add(Who who, unsigned id, std::string what) {
    for (const Writer& w : writers_) {
      if (w.who == who && w.id == id) return;
    }
    writers_.push_back(Writer{who, id, dirs_.size(), std::move(what)});
  }

  bool Can(const Writer& w, const struct stat& st, mode_t usr, mode_t grp, mode_t oth) const {
    const mode_t mode = st.st_mode;
    switch (w.who) {
      case Who::kUser:
        if (st.st_uid == w.id) return (mode & usr) != 0;
        if (in_group_(w.id, st.st_gid)) return (mode & grp) != 0;
        return (mode & oth) != 0;
      case Who::kGroup:
        return (st.st_gid == w.id && (mode & grp) != 0) || (mode & oth) != 0;
      case Who::kEverybody:
        return (mode & oth) != 0;
    }
    return false;
  }

  const AgentIdentity self_;
  const GroupMembership& in_group_;
  UniqueFd dir_;
  std::vector<Dir> dirs_;
  std::vector<Writer> writers_;
};

}  // namespace

AgentIdentity ProcessIdentity() { return AgentIdentity{::geteuid(), ::getegid()}; }

bool AccountInGroup(uid_t uid, gid_t gid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (size_t{1} << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || found == nullptr) return false;
  if (pw.pw_gid == gid) return true;
  std::vector<gid_t> groups(64);
  for (int tries = 0; tries < 4; ++tries) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) >= 0) {
      return std::find(groups.begin(), groups.begin() + count, gid) != groups.begin() + count;
    }
    if (count <= static_cast<int>(groups.size())) return false;
    groups.resize(static_cast<size_t>(count));
  }
  return false;
}

WatchedFile OpenWatchedFile(const std::string& path, const AgentIdentity& self,
                            const GroupMembership& in_group) {
  WatchedFile out;
  const auto fail = [&out](int error) -> WatchedFile {
    out.error = error;
    return std::move(out);
  };
  std::deque<std::string> pending;
  if (path.empty()) return fail(ENOENT);
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return fail(errno);
    Prepend(&pending, path);
    Prepend(&pending, cwd);
  } else {
    Prepend(&pending, path);
  }

  Walk walk(self, in_group);
  if (const int error = walk.EnterRoot()) return fail(error);
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    const std::string entry_path = walk.PathOf(name);
    UniqueFd entry(::openat(walk.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (entry.get() < 0 || ::fstat(entry.get(), &st) != 0) return fail(errno);
    // Nobody can put another directory under "..".
    if (name != "..") walk.NoteEntry(st, entry_path);

    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return fail(ELOOP);
      walk.NoteLink(st, entry_path);
      std::string target;
      if (!ReadLink(entry.get(), &target)) return fail(errno);
      if (target[0] == '/') {
        if (const int error = walk.EnterRoot()) return fail(error);
      }
      Prepend(&pending, target);
      continue;
    }
    if (!pending.empty()) {
      if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
      walk.Enter(std::move(entry), st, entry_path);
      continue;
    }

    if (!S_ISREG(st.st_mode)) {
      out.not_regular = true;
      return out;
    }
    UniqueFd file(
        ::openat(walk.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return fail(errno);
    if (::fstat(file.get(), &out.facts) != 0) {
      out.facts_failed = true;
      return fail(errno);
    }
    if (!S_ISREG(out.facts.st_mode)) {
      out.not_regular = true;
      return out;
    }
    // Another file may have taken the name since the look-up: its owner counts too.
    walk.NoteEntry(out.facts, entry_path);
    out.refused = walk.Refusal(out.facts, entry_path);
    if (out.refused.empty()) out.fd = std::move(file);
    return out;
  }
  // The path ends at a directory.
  out.not_regular = true;
  return out;
}

}  // namespace tarvek::agent::logsink::watch
