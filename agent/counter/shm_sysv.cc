/*
 * Finds or creates the SysV segment and semaphore of a key, checks who owns them and gives the
 * caller the segment's bytes under a lock. SetPermissions resolves the mode and group that Open
 * uses both for creation and for the ownership check, so it has to run before Open for configured
 * texts to count. Open fills in the ids and the attachment, Down and Up work on the semaphore id,
 * and Detach drops the mapping while the ids stay readable. The class has no mutex, so its calls
 * must come from one thread at a time.
 */
#include "agent/counter/shm_sysv.h"

#include <grp.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

namespace tarvek::agent::counter {
namespace {

// semctl takes its fourth argument as this union, which on Linux the calling program has to define
// itself.
union SemArg {
  int val;
  semid_ds* buf;
  unsigned short* array;
};

// Reads errno, so it must be called right after the failing call, before another call can change
// it.
std::string Errno(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// Writes `mode` only on success. "0660" runs through 0, 6, 54 and 432, which is octal 660; "0888"
// stops at its first 8; "1777" parses but exceeds 0777 and is refused. The limit of four
// characters also rules out overflow.
bool ParseMode(std::string_view text, mode_t& mode) {
  if (text.empty() || text.size() > 4) return false;
  mode_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '7') return false;
    value = value * 8 + static_cast<mode_t>(c - '0');
  }
  if (value > 0777) return false;
  mode = value;
  return true;
}

bool LookUpGroup(std::string_view name, gid_t& gid) {
  const std::string n(name);
  group entry{};
  group* found = nullptr;
  std::vector<char> buf(16384);
  // An unknown name gives a return value of 0 with a null result, so both tests are needed. An
  // entry too large for the buffer fails as well and counts as unknown.
  if (getgrnam_r(n.c_str(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  gid = found->gr_gid;
  return true;
}

// The mask drops flag bits above the permissions, so the text has four digits and fits the array.
std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 0777));
  return text;
}

}  // namespace

// A failed look-up counts as not being a member, so in doubt the object is refused. The primary
// group is compared first because a group's member list usually leaves out the users who have it
// as primary.
bool IsGroupMember(uid_t uid, gid_t gid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* user = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &user) != 0 || user == nullptr) return false;
  if (user->pw_gid == gid) return true;
  const std::string name = user->pw_name;
  std::vector<char> gbuf(16384);
  group gr{};
  group* found = nullptr;
  if (getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  for (char** m = found->gr_mem; m != nullptr && *m != nullptr; ++m) {
    if (name == *m) return true;
  }
  return false;
}

// Reports the first failed test only. The creator is tested besides the owner because IPC_SET can
// change the owner but not the creator, who keeps the right to alter or remove the object.
std::string ShmOwnerProblem(const IpcOwner& owner, uid_t self, gid_t group,
                            const GroupMemberFn& member) {
  const auto trusted = [&](uid_t uid) {
    return uid == 0 || uid == self || (member && member(uid, group));
  };
  if (!trusted(owner.uid)) return "owner uid " + std::to_string(owner.uid);
  if (!trusted(owner.cuid)) return "creator uid " + std::to_string(owner.cuid);
  if ((owner.mode & S_IWOTH) != 0) return "mode " + Octal(owner.mode);
  return {};
}

ShmPermissions ResolveShmPermissions(std::string_view mode_text, std::string_view group_text,
                                     bool& bad_mode, bool& bad_group, bool& others_write) {
  ShmPermissions p;
  p.gid = getegid();
  bad_mode = !ParseMode(mode_text, p.mode);
  if (bad_mode) p.mode = kShmDefaultMode;
  // Read before the bit is cleared, so the caller can still log it. A malformed text never sets
  // it, since the default 0660 that replaced it has no such bit.
  others_write = (p.mode & S_IWOTH) != 0;
  p.mode &= ~static_cast<mode_t>(S_IWOTH);
  bad_group = !group_text.empty() && !LookUpGroup(group_text, p.gid);
  if (bad_group) p.gid = getegid();
  return p;
}

// The unsigned casts cut the value without overflow: 4294967297 becomes 1 and -1 stays -1. Two
// settings that differ only above the low 32 bits therefore name the same objects.
key_t ShmKeyOf(int64_t key) {
  return static_cast<key_t>(static_cast<uint32_t>(static_cast<uint64_t>(key)));
}

SysvShmAccess::SysvShmAccess(data::LogFn log, int64_t sem_timeout_ms)
    : log_(std::move(log)), sem_timeout_ms_(sem_timeout_ms), self_(geteuid()) {
  perms_.gid = getegid();
}

SysvShmAccess::~SysvShmAccess() { Detach(); }

void SysvShmAccess::SetPermissions(const std::string& mode_text, const std::string& group_text) {
  // The task sets them before every cycle: unchanged texts keep what they resolved to.
  if (resolved_ && resolved_->first == mode_text && resolved_->second == group_text) return;
  bool bad_mode = false;
  bool bad_group = false;
  bool others_write = false;
  perms_ = ResolveShmPermissions(mode_text, group_text, bad_mode, bad_group, others_write);
  if (bad_group) {
    resolved_.reset();
  } else {
    resolved_.emplace(mode_text, group_text);
  }
  if (bad_mode && mode_text != logged_mode_) {
    log_("KX392", "shm_mode \"" + mode_text + "\" is not an octal mode, using 0660");
  }
  // An accepted text clears the remembered one, so a bad text that comes back later is logged
  // again.
  logged_mode_ = bad_mode ? mode_text : std::string();
  if (others_write && mode_text != logged_others_) {
    log_("KX392", "shm_mode \"" + mode_text + "\" would let every user write the record, using " +
                      Octal(perms_.mode));
  }
  logged_others_ = others_write ? mode_text : std::string();
  if (bad_group && group_text != logged_group_) {
    log_("KX392", "shm_group \"" + group_text + "\" is not a known group, using the agent's group");
  }
  logged_group_ = bad_group ? group_text : std::string();
}

// Asks the kernel about both ids afresh, since the objects can be removed or change owner between
// cycles. A failed call counts as not current and makes Open start over. The group compared is the
// one in perms_ now, so a changed group can end a kept attachment.
bool SysvShmAccess::StillCurrent(key_t key) const {
  if (data_ == nullptr || key != key_) return false;
  const auto trusted = [&](const ipc_perm& perm) {
    const IpcOwner owner{perm.uid, perm.cuid, static_cast<mode_t>(perm.mode)};
    return ShmOwnerProblem(owner, self_, perms_.gid, IsGroupMember).empty();
  };
  // A removed segment lives on while attached, marked for destruction and no longer under the key.
  shmid_ds ds{};
  if (shmctl(shm_id_, IPC_STAT, &ds) != 0 || (ds.shm_perm.mode & SHM_DEST) != 0 ||
      ds.shm_perm.__key != key || !trusted(ds.shm_perm)) {
    return false;
  }
  // A removed semaphore set is gone at once; its id fails from then on.
  semid_ds sds{};
  SemArg arg{};
  arg.buf = &sds;
  return semctl(sem_id_, 0, IPC_STAT, arg) == 0 && sds.sem_perm.__key == key &&
         trusted(sds.sem_perm);
}

bool SysvShmAccess::Open(int64_t key, std::string& reason) {
  const key_t k = ShmKeyOf(key);
  refused_ = false;
  if (StillCurrent(k)) return true;
  Detach();
  // Cleared so that after a failure -1 tells which object was not obtained.
  shm_id_ = -1;
  sem_id_ = -1;
  const int mode = static_cast<int>(perms_.mode);
  // Refuses the object (its kind named in `what`) unless its owner, creator and mode are trusted.
  const auto refuse = [&](const char* what, const ipc_perm& perm) {
    const IpcOwner owner{perm.uid, perm.cuid, static_cast<mode_t>(perm.mode)};
    std::string problem = ShmOwnerProblem(owner, self_, perms_.gid, IsGroupMember);
    if (problem.empty()) return false;
    refused_ = true;
    reason = std::string(what) + " refused: " + problem +
             " (owner and creator must be root, the agent's user or a member of group " +
             std::to_string(perms_.gid) + "; others may not write); shared record off";
    return true;
  };

  // IPC_EXCL tells a segment made here from one that was found; only the former gets its group and
  // mode set.
  int shm = shmget(k, kShmRecordSize, IPC_CREAT | IPC_EXCL | mode);
  if (shm >= 0) {
    shmid_ds ds{};
    // IPC_SET also writes the owner, so the current values are read first; a zeroed structure
    // would hand the segment to uid 0.
    if (shmctl(shm, IPC_STAT, &ds) == 0) {
      ds.shm_perm.gid = perms_.gid;
      ds.shm_perm.mode = static_cast<unsigned short>(perms_.mode);
      shmctl(shm, IPC_SET, &ds);
    }
  } else if (errno == EEXIST) {
    // Size 0 finds a segment of whatever size, so the check below can report the real one. Asking
    // for the record's size would fail on a smaller segment.
    shm = shmget(k, 0, 0);
  }
  if (shm < 0) {
    reason = Errno("shmget");
    return false;
  }
  shm_id_ = shm;

  shmid_ds ds{};
  if (shmctl(shm_id_, IPC_STAT, &ds) != 0) {
    reason = Errno("shmctl IPC_STAT");
    return false;
  }
  // Runs before the semaphore is looked up, so a refused segment never leads to a semaphore being
  // created.
  if (refuse("segment", ds.shm_perm)) return false;
  if (ds.shm_segsz != kShmRecordSize) {
    refused_ = true;
    reason = "segment of " + std::to_string(ds.shm_segsz) + " bytes, not " +
             std::to_string(kShmRecordSize) + ": left alone";
    return false;
  }

  SemArg arg{};
  int sem = semget(k, 1, IPC_CREAT | IPC_EXCL | mode);
  if (sem >= 0) {
    // A new semaphore starts at 0 on Linux and Down would time out on it. A found one keeps its
    // value, because setting 1 could release a lock that another process holds.
    arg.val = 1;
    semctl(sem, 0, SETVAL, arg);
    semid_ds sds{};
    arg.buf = &sds;
    if (semctl(sem, 0, IPC_STAT, arg) == 0) {
      sds.sem_perm.gid = perms_.gid;
      sds.sem_perm.mode = static_cast<unsigned short>(perms_.mode);
      semctl(sem, 0, IPC_SET, arg);
    }
  } else if (errno == EEXIST) {
    sem = semget(k, 1, 0);
  }
  if (sem < 0) {
    reason = Errno("semget");
    return false;
  }
  sem_id_ = sem;
  semid_ds sds{};
  arg.buf = &sds;
  if (semctl(sem_id_, 0, IPC_STAT, arg) != 0) {
    reason = Errno("semctl IPC_STAT");
    return false;
  }
  if (refuse("semaphore", sds.sem_perm)) return false;

  // Attached last, so each earlier return leaves data_ null.
  void* at = shmat(shm_id_, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) {
    reason = Errno("shmat");
    return false;
  }
  data_ = static_cast<unsigned char*>(at);
  key_ = k;
  return true;
}

bool SysvShmAccess::Down(std::string& reason) {
  if (sem_id_ < 0) {
    reason = "no semaphore";
    return false;
  }
  sembuf op{};
  op.sem_num = 0;
  op.sem_op = -1;
  // The kernel gives the semaphore back if the process ends before Up. Up passes the same flag so
  // that the two adjustments cancel out.
  op.sem_flg = SEM_UNDO;
  // A signal handled by this thread ends the wait early (EINTR, whatever SA_RESTART says); the
  // wait goes on for what is left of the limit.
  using SteadyClock = std::chrono::steady_clock;
  const SteadyClock::time_point deadline =
      SteadyClock::now() + std::chrono::milliseconds(sem_timeout_ms_);
  for (;;) {
    // A negative timeout would be an error, so it is cut to 0, which tries once without waiting.
    // With 40 ms left the timeout is 0 s and 40000000 ns.
    const int64_t left_ns = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - SteadyClock::now())
               .count());
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(left_ns / 1000000000);
    timeout.tv_nsec = static_cast<long>(left_ns % 1000000000);
    if (semtimedop(sem_id_, &op, 1, &timeout) == 0) return true;
    if (errno == EINTR && left_ns > 0) continue;
    reason = errno == EAGAIN || errno == EINTR
                 ? "semaphore not taken within " + std::to_string(sem_timeout_ms_) + " ms"
                 : Errno("semtimedop");
    return false;
  }
}

bool SysvShmAccess::Up(std::string& reason) {
  sembuf op{};
  op.sem_num = 0;
  op.sem_op = 1;
  op.sem_flg = SEM_UNDO;
  if (semop(sem_id_, &op, 1) != 0) {
    reason = Errno("semop up");
    return false;
  }
  return true;
}

// The null pointer makes a second call do nothing and makes StillCurrent false, so the next Open
// looks the key up again.
void SysvShmAccess::Detach() {
  if (data_ != nullptr) shmdt(data_);
  data_ = nullptr;
}

}  // namespace tarvek::agent::counter
