// SysvShmAccess: the shared-memory record over the system's SysV calls.
//
//   segment:   shmget(key, 136, IPC_CREAT|IPC_EXCL|mode); when it exists already it is opened as
//              found and used only when IPC_STAT says exactly 136 bytes (a segment of another
//              program under the key is never written into)
//   semaphore: semget(key, 1, IPC_CREAT|IPC_EXCL|mode), set to 1 only when created here; an
//              existing set is opened unset
//   created:   both given the configured group and mode by IPC_SET
//   lock:      semtimedop(-1, SEM_UNDO) waiting at most 100 ms; semop(+1, SEM_UNDO)
//
// The key is `shm_key` cut to its low 32 bits. Nothing is ever removed (no IPC_RMID). The mode
// (`shm_mode`, octal text, default "0660") and the group (`shm_group`, empty = the agent's
// group) are resolved by ResolveShmPermissions; a malformed mode or an unknown group is logged
// once per distinct text and falls back to 0660 and the agent's group.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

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
// agent's group); a refused text falls back as above and sets `bad_mode` / `bad_group`.
ShmPermissions ResolveShmPermissions(std::string_view mode_text, std::string_view group_text,
                                     bool& bad_mode, bool& bad_group);

// key_t of `shm_key`: its low 32 bits.
key_t ShmKeyOf(int64_t key);

class SysvShmAccess final : public ShmAccess {
 public:
  // `log` receives the fallback lines (code "KX392").
  explicit SysvShmAccess(data::LogFn log);
  ~SysvShmAccess() override;
  SysvShmAccess(const SysvShmAccess&) = delete;
  SysvShmAccess& operator=(const SysvShmAccess&) = delete;

  void SetPermissions(const std::string& mode_text, const std::string& group_text) override;

  bool Open(int64_t key, std::string& reason) override;
  bool Down(std::string& reason) override;
  bool Up(std::string& reason) override;
  unsigned char* Bytes() override { return data_; }
  void Detach() override;
  int shm_id() const override { return shm_id_; }
  int sem_id() const override { return sem_id_; }

 private:
  data::LogFn log_;
  ShmPermissions perms_;
  std::string logged_mode_, logged_group_;  // last refused texts, logged once each
  int shm_id_ = -1;
  int sem_id_ = -1;
  unsigned char* data_ = nullptr;
};

}  // namespace tarvek::agent::counter
