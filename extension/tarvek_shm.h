// The shared-record client: the 136-byte record that the agent and every PHP process of the host
// share in System V shared memory, guarded by one System V semaphore under the same key
// (`tarvek.shm_key`). The agent creates both, writes its object id and two switch words, and reads
// and clears the counts on its own cycle; the extension opens them, takes the switches at request
// start and counts request starts, state changes and request ends.
//
// The record's layout and switch bits: contract/shm_record.h.
//
// Locking: every change of a count is made under the semaphore (semaphore 0 of the set, taken with
// SEM_UNDO, waiting at most 100 ms, retried on EINTR) and writes only the fields it changes, never
// the whole record, so the agent's fields are never written back stale. A semaphore that is absent
// or not taken in time counts nothing. After 3 waits in a row that end without the lock, the
// process stops taking it for 10 s (its requests count nothing then, and wait for nothing); the
// first wait after the pause decides again, and one lock had ends the streak. The line
// "KX220 shared record lock not taken 3 times in a row key=%d, not counting for 10 s" is logged
// when a streak first pauses. The object id and the switch words are read without the lock, each
// with one atomic load.
//
// Trust: another local user could make the key's objects first (a segment whose switch words the
// extension would obey, a semaphore left at 0 that costs every request the whole wait). So an
// existing segment or semaphore set is used only when IPC_STAT shows its owner and its creator
// each to be root, this process's user or a member of the record's group (`tarvek.shm_group`, or
// this process's group when empty), and no write (alter) permission for others; else it is as
// if there were none, and "KX220 shared record refused key=%d: ..." is logged once per module
// start. This keeps both deployments working: an agent running as root, or as its own user whose
// group is named in `tarvek.shm_group` (the group PHP's user must be in anyway to open the
// record); members of that group can already write the record and take its semaphore, so trusting
// them as owners gives them nothing more.
//
// The extension never creates the segment. It creates the semaphore only when none exists under
// the key, exclusively, with mode `tarvek.shm_mode` (octal, "0660"; a malformed text gives 0660,
// and the write bit for others is always dropped) and group `tarvek.shm_group`, and sets it to 1
// only then; an existing set is opened as it is, so a held lock is never reset. Nothing is ever
// removed: the agent owns both objects.
#ifndef TARVEK_EXTENSION_TARVEK_SHM_H_
#define TARVEK_EXTENSION_TARVEK_SHM_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>

#include "contract/shm_record.h"

typedef tarvek::contract::ShmRecord tarvek_shm_data;

// Active states, the `stat` of tarvek_shm_control: slots 0 to 4, then request end and start.
enum {
  TARVEK_STAT_RUNNING = tarvek::contract::active_slot::kRunning,
  TARVEK_STAT_HTTPC = tarvek::contract::active_slot::kHttpc,
  TARVEK_STAT_SQL = tarvek::contract::active_slot::kSql,
  TARVEK_STAT_DBC = tarvek::contract::active_slot::kDbc,
  TARVEK_STAT_SOCKET = tarvek::contract::active_slot::kSocket,
  TARVEK_STAT_END = 5,
  TARVEK_STAT_START = 6,
};

// The mode the extension gives a semaphore set it creates when `tarvek.shm_mode` is malformed.
inline constexpr int kTarvekSemMode = 0660;
// The longest wait for the semaphore, ms.
inline constexpr int kTarvekSemWaitMs = 100;
// The wait in force: kTarvekSemWaitMs. A test that proves no count is lost on a loaded machine
// lengthens it before the process's first request (a lock missed by a slow holder counts nothing).
extern std::atomic<int> tarvek_sem_wait_ms;
// Waits in a row without the lock before the process pauses, and the pause in force, ms (10 s; a
// test shortens it).
inline constexpr int kTarvekSemMissesBeforePause = 3;
inline constexpr int kTarvekSemPauseMs = 10000;
extern std::atomic<int> tarvek_sem_pause_ms;

// Owner, creator and mode of an existing segment or semaphore set.
struct tarvek_ipc_owner {
  uid_t uid;
  uid_t cuid;
  mode_t mode;
};
// Why such an object is refused to a process of user `self` whose record group is `group`.
enum tarvek_shm_refusal {
  TARVEK_SHM_TRUSTED = 0,
  TARVEK_SHM_FOREIGN_OWNER,    // owner neither root, `self` nor a member of `group`
  TARVEK_SHM_FOREIGN_CREATOR,  // the same for the creator (who can always change the object)
  TARVEK_SHM_OTHERS_WRITE,     // every local user may write (alter) it
};
// Whether user `uid` belongs to group `gid` (its primary group or a listed member).
typedef bool (*tarvek_group_member_fn)(uid_t uid, gid_t gid);
bool tarvek_shm_group_member(uid_t uid, gid_t gid);
tarvek_shm_refusal tarvek_shm_check_owner(const tarvek_ipc_owner& owner, uid_t self, gid_t group,
                                          tarvek_group_member_fn member);

// Module start: forgets the lock streak, the pause and which lines were logged.
void tarvek_shm_module_start();
// The lock waits in a row that ended without the lock (0 after a lock had).
int tarvek_shm_lock_misses();
// The process's fresh lookups of the segment or the semaphore since module start.
int tarvek_shm_lookups();

// Request start: the thread's handles from the process's lookups of the key. `shm_id` = the
// segment of the key, opened read-write without creating it (-1 when there is none or it is
// refused); `sem_id` = the semaphore set of the key, opened, or created as above (-1 when neither
// works or it is refused). The process looks both up once (with the trust checks above) and keeps
// the answers; it looks again when the key changes, while either is missing, or when a status call
// shows the segment removed (the agent makes its record anew), so a steady request start costs one
// status call. Module start forgets the answers.
void tarvek_shm_open();
// A semaphore call on `failed_id` said the set is gone (EIDRM, EINVAL): the process's semaphore
// is looked up again (once for all threads) and returned (-1 when none).
int tarvek_sem_refresh(int failed_id);

// Gives the request the segment of `shm_id` in its `shm_data` (none on failure or without a
// segment). The thread attaches a segment once and keeps it for its later requests: an attach
// and a detach cost more than the rest of a request's record work together. It attaches again
// when the key names another segment (the agent made a new one), and lets go of the old one then,
// or when the key names none (the agent removed it). `tarvek_shm_detach` ends the request's use
// (`shm_data` none), the thread keeps the segment; `tarvek_shm_release` detaches it (the thread's
// globals go).
void tarvek_shm_attach();
void tarvek_shm_detach();
void tarvek_shm_release();

// Mark the segment and remove the semaphore set. Kept as routines; nothing in the module calls
// them, since both objects belong to the agent and every PHP process of the host.
void tarvek_shm_remove();
void tarvek_sem_remove(int sem_id);

// Take (-1) or give back (+1) semaphore 0 with SEM_UNDO; 0 on success, -1 otherwise (errno says
// why: EAGAIN when the wait ran out). Down waits at most tarvek_sem_wait_ms in all, retrying when a
// signal interrupts it.
int tarvek_sem_down(int sem_id);
int tarvek_sem_up(int sem_id);

// Takes the agent's object id and the switch words (each applied only when its bit 0 is set) into
// the thread's globals. Nothing when not attached.
void tarvek_shm_config();

// Counts a request start (start 1, stat 6), a state change (start 1, stat 0 to 4) or a request end
// (start 0, stat 5).
void tarvek_shm_control(int start, int stat);

#endif  // TARVEK_EXTENSION_TARVEK_SHM_H_
