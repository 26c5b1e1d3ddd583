// SysvShmAccess: the shared-memory record over the system's SysV calls.
//
//   segment:   shmget(key, 136, IPC_CREAT|IPC_EXCL|mode); when it exists already it is opened as
//              found and used only when IPC_STAT says exactly 136 bytes (a segment of another
//              program under the key is never written into)
//   semaphore: semget(key, 1, IPC_CREAT|IPC_EXCL|mode), set to 1 only when created here; an
//              existing set is opened unset
//   created:   both given the configured group and mode by IPC_SET
//   trusted:   an object is used only when IPC_STAT shows its owner and its creator each to be
//              root, the agent's user or a member of the record's group, and no write (alter)
//              permission for others (ShmOwnerProblem); otherwise Open refuses it, touches
//              neither object and reports Refused(). Another local user who made the key's
//              objects first can so neither hold the agent on its semaphore nor feed it counts.
//   lock:      semtimedop(-1, SEM_UNDO) waiting at most 100 ms in all (a wait cut short by a
//              signal goes on for the rest of the limit); semop(+1, SEM_UNDO)
//
//   kept:      the attachment and both ids stay from one Open to the next of the same key, as
//              long as IPC_STAT of each object shows it still under the key, not removed and
//              still trusted; otherwise Open looks the key up again as above
//
// The key is `shm_key` cut to its low 32 bits. Nothing is ever removed (no IPC_RMID). The mode
// (`shm_mode`, octal text, default "0660") and the group (`shm_group`, empty = the agent's
// group) are resolved by ResolveShmPermissions; a malformed mode or an unknown group is logged
// once per distinct text and falls back to 0660 and the agent's group. A mode that lets others
// write loses that bit (0666 becomes 0664), since such an object would be refused.
//
// The record's group is trusted as an owner because its members already read and write the record
// and take its semaphore; it is what lets the agent use a semaphore that a PHP process of that
// group made before the agent's first cycle.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/counter/shm_record.h"
#include "agent/data/task_seams.h"

namespace tarvek::agent::counter {

inline constexpr int64_t kShmSemTimeoutMs = 100;
inline constexpr mode_t kShmDefaultMode = 0660;

struct ShmPermissions {
  mode_t mode = kShmDefaultMode;
  gid_t gid = 0;
};

// `shm_mode` as octal (digits 0-7, at most 0777) and `shm_group` as a group name (empty: the
// agent's group); a refused text falls back as above and sets `bad_mode` / `bad_group`. A mode
// with the others-write bit loses it and sets `others_write`.
ShmPermissions ResolveShmPermissions(std::string_view mode_text, std::string_view group_text,
                                     bool& bad_mode, bool& bad_group, bool& others_write);

// Owner, creator and mode of an existing segment or semaphore set, as IPC_STAT gives them.
struct IpcOwner {
  uid_t uid = 0;
  uid_t cuid = 0;
  mode_t mode = 0;
};

// Whether user `uid` belongs to group `gid` (as its primary group or as a listed member).
using GroupMemberFn = std::function<bool(uid_t uid, gid_t gid)>;
// The system's user and group databases.
bool IsGroupMember(uid_t uid, gid_t gid);

// Empty when an object with `owner` may be used by a process of user `self` whose record group
// is `group`: owner and creator each root, `self` or a member of `group`, and no write bit for
// others. Else the reason it is refused ("owner uid 65534", "creator uid 1001", "mode 0666").
std::string ShmOwnerProblem(const IpcOwner& owner, uid_t self, gid_t group,
                            const GroupMemberFn& member);

// key_t of `shm_key`: its low 32 bits.
key_t ShmKeyOf(int64_t key);

class SysvShmAccess final : public ShmAccess {
 public:
  // `log` receives the fallback lines (code "KX392"); Down waits at most `sem_timeout_ms`.
  explicit SysvShmAccess(data::LogFn log, int64_t sem_timeout_ms = kShmSemTimeoutMs);
  ~SysvShmAccess() override;
  SysvShmAccess(const SysvShmAccess&) = delete;
  SysvShmAccess& operator=(const SysvShmAccess&) = delete;

  void SetPermissions(const std::string& mode_text, const std::string& group_text) override;

  bool Open(int64_t key, std::string& reason) override;
  bool Refused() const override { return refused_; }
  bool Down(std::string& reason) override;
  bool Up(std::string& reason) override;
  unsigned char* Bytes() override { return data_; }
  void Detach() override;
  int shm_id() const override { return shm_id_; }
  int sem_id() const override { return sem_id_; }

 private:
  // Whether the attachment of the last Open is still that of `key`'s trusted objects.
  bool StillCurrent(key_t key) const;

  data::LogFn log_;
  const int64_t sem_timeout_ms_;
  // The effective user, read once: the agent never changes it.
  const uid_t self_;
  ShmPermissions perms_;
  // The texts perms_ was resolved from, while they need no new look-up (a group that was not
  // known is looked up again at every call, as it may be added meanwhile).
  std::optional<std::pair<std::string, std::string>> resolved_;
  std::string logged_mode_, logged_group_, logged_others_;  // last refused texts, logged once
  int shm_id_ = -1;
  int sem_id_ = -1;
  key_t key_ = 0;  // of the attachment
  bool refused_ = false;
  unsigned char* data_ = nullptr;
};

}  // namespace tarvek::agent::counter
