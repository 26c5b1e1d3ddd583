#include "tarvek_shm.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "php.h"
#include "php_tarvek.h"

namespace {

// One on/off setting that a bit of a switch word overwrites.
struct SwitchBit {
  int bit;
  tarvek_bool zend_tarvek_globals::*field;
};

using G = zend_tarvek_globals;
namespace contract = tarvek::contract;
namespace switch1 = contract::switch1;
namespace switch2 = contract::switch2;

// Bits of `config` (switch word 1).
constexpr SwitchBit kConfigBits[] = {
    {switch1::kEnabled, &G::enabled},
    {switch1::kErrorEnabled, &G::error_enabled},
    {switch1::kExceptionEnabled, &G::exception_enabled},
    {switch1::kTraceUserEnabled, &G::trace_user_enabled},
    {switch1::kTraceUserUsingIp, &G::trace_user_using_ip},
    {switch1::kTraceUserSetCookie, &G::trace_user_set_cookie},
    {switch1::kProfileMethodEnabled, &G::profile_method_enabled},
    {switch1::kProfileMethodStackEnabled, &G::profile_method_stack_enabled},
    {switch1::kProfileInternalMethodEnabled, &G::profile_internal_method_enabled},
    {switch1::kProfileInternalMethodParamEnabled, &G::profile_internal_method_param_enabled},
    {switch1::kProfileHttpParameterEnabled, &G::profile_http_parameter_enabled},
    {switch1::kProfileHttpHeaderEnabled, &G::profile_http_header_enabled},
    {switch1::kProfileCompileFileEnabled, &G::profile_compile_file_enabled},
    {switch1::kProfileSessionEnabled, &G::profile_session_enabled},
    {switch1::kActiveStatEnabled, &G::active_stat_enabled},
    {switch1::kMtraceEnabled, &G::mtrace_enabled},
    {switch1::kProfileCurlReturnEnabled, &G::profile_curl_return_enabled},
    {switch1::kProfileCurlErrorInfoEnabled, &G::profile_curl_error_info_enabled},
    {switch1::kProfileCurlErrorIgnoreEmpty, &G::profile_curl_error_ignore_empty},
    {switch1::kProfileMysqlReturnEnabled, &G::profile_mysql_return_enabled},
    {switch1::kProfileMysqlErrorInfoEnabled, &G::profile_mysql_error_info_enabled},
    {switch1::kProfileMysqlErrorIgnoreEmpty, &G::profile_mysql_error_ignore_empty},
    {switch1::kProfileMysqliReturnEnabled, &G::profile_mysqli_return_enabled},
    {switch1::kProfileMysqliErrorInfoEnabled, &G::profile_mysqli_error_info_enabled},
    {switch1::kProfileMysqliErrorIgnoreEmpty, &G::profile_mysqli_error_ignore_empty},
    {switch1::kProfilePdoReturnEnabled, &G::profile_pdo_return_enabled},
    {switch1::kProfilePdoErrorInfoEnabled, &G::profile_pdo_error_info_enabled},
    {switch1::kProfilePdoErrorIgnoreEmpty, &G::profile_pdo_error_ignore_empty},
    {switch1::kProfilePgsqlReturnEnabled, &G::profile_pgsql_return_enabled},
    {switch1::kProfilePgsqlErrorInfoEnabled, &G::profile_pgsql_error_info_enabled},
    {switch1::kProfilePgsqlErrorIgnoreEmpty, &G::profile_pgsql_error_ignore_empty},
    {switch1::kProfileOci8ReturnEnabled, &G::profile_oci8_return_enabled},
    {switch1::kProfileOci8ErrorInfoEnabled, &G::profile_oci8_error_info_enabled},
    {switch1::kProfileOci8ErrorIgnoreEmpty, &G::profile_oci8_error_ignore_empty},
    {switch1::kProfileMssqlReturnEnabled, &G::profile_mssql_return_enabled},
    {switch1::kProfileMssqlErrorInfoEnabled, &G::profile_mssql_error_info_enabled},
    {switch1::kProfileMssqlErrorIgnoreEmpty, &G::profile_mssql_error_ignore_empty},
    {switch1::kProfileSqlsrvReturnEnabled, &G::profile_sqlsrv_return_enabled},
    {switch1::kProfileSqlsrvErrorInfoEnabled, &G::profile_sqlsrv_error_info_enabled},
    {switch1::kProfileSqlsrvErrorIgnoreEmpty, &G::profile_sqlsrv_error_ignore_empty},
    {switch1::kProfileRedisReturnEnabled, &G::profile_redis_return_enabled},
    {switch1::kProfileRedisErrorInfoEnabled, &G::profile_redis_error_info_enabled},
    {switch1::kProfileRedisErrorIgnoreEmpty, &G::profile_redis_error_ignore_empty},
    {switch1::kProfileCubridReturnEnabled, &G::profile_cubrid_return_enabled},
    {switch1::kProfileCubridErrorInfoEnabled, &G::profile_cubrid_error_info_enabled},
    {switch1::kProfileCubridErrorIgnoreEmpty, &G::profile_cubrid_error_ignore_empty},
    {switch1::kTraceHttpClientIpHeaderKeyEnabled, &G::trace_http_client_ip_header_key_enabled},
    {switch1::kProfileOdbcReturnEnabled, &G::profile_odbc_return_enabled},
    {switch1::kProfileOdbcErrorInfoEnabled, &G::profile_odbc_error_info_enabled},
    {switch1::kProfileOdbcErrorIgnoreEmpty, &G::profile_odbc_error_ignore_empty},
    {switch1::kUdpFlushStart, &G::udp_flush_start},
    {switch1::kUdpFlushEnd, &G::udp_flush_end},
    {switch1::kUdpFlushError, &G::udp_flush_error},
    {switch1::kTraceUserAgentEnabled, &G::trace_useragent_enabled},
    {switch1::kTraceRefererEnabled, &G::trace_referer_enabled},
    {switch1::kUdpProfileBaseTimeEnabled, &G::udp_profile_basetime_enabled},
    {switch1::kUdpTraceIgnoreTimeEnabled, &G::udp_trace_ignoretime_enabled},
    {switch1::kMtraceAutoInjectEnabled, &G::mtrace_auto_inject_enabled},
};

// Bits of `config1` (switch word 2); bits 22 and 23 are the agent's alone.
constexpr SwitchBit kConfig1Bits[] = {
    {switch2::kProfileFileEnabled, &G::profile_file_enabled},
    {switch2::kProfileFileReturnEnabled, &G::profile_file_return_enabled},
    {switch2::kProfileFileWriteEnabled, &G::profile_file_write_enabled},
    {switch2::kProfileFileWriteReturnEnabled, &G::profile_file_write_return_enabled},
    {switch2::kProfileFileWriteRepeatCheckEnabled, &G::profile_file_write_repeat_check_enabled},
    {switch2::kProfileFileReadEnabled, &G::profile_file_read_enabled},
    {switch2::kProfileFileReadReturnEnabled, &G::profile_file_read_return_enabled},
    {switch2::kProfileFileReadRepeatCheckEnabled, &G::profile_file_read_repeat_check_enabled},
    {switch2::kTraceEnabled, &G::trace_enabled},
    {switch2::kProfileEnabled, &G::profile_enabled},
    {switch2::kProfileSqlEnabled, &G::profile_sql_enabled},
    {switch2::kProfileHttpcEnabled, &G::profile_httpc_enabled},
    {switch2::kProfileSocketEnabled, &G::profile_socket_enabled},
    {switch2::kProfileSqlParamEnabled, &G::profile_sql_param_enabled},
    {switch2::kProfileSqlResourceEnabled, &G::profile_sql_resource_enabled},
    {switch2::kProfileMethodResourceEnabled, &G::profile_method_resource_enabled},
    {switch2::kProfileHttpcResourceEnabled, &G::profile_httpc_resource_enabled},
    {switch2::kActiveStackEnabled, &G::active_stack_enabled},
    {switch2::kActiveStackRespTimeEnabled, &G::active_stack_resp_time_enabled},
    {switch2::kActiveStackClockEnabled, &G::active_stack_clock_enabled},
    {switch2::kActiveStackShmTimeEnabled, &G::active_stack_shm_time_enabled},
};

template <size_t N>
void ApplyWord(zend_tarvek_globals* globals, uint64_t word, const SwitchBit (&bits)[N]) {
  if (!contract::SwitchWordWritten(word)) return;  // nothing in it is valid
  for (const SwitchBit& b : bits) {
    globals->*(b.field) = static_cast<tarvek_bool>(contract::SwitchOn(word, b.bit));
  }
}

union SemArg {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

// The shared record's key as the system takes it.
key_t ShmKey() { return static_cast<key_t>(TARVEK_G(shm_key)); }

tarvek_shm_data* Record() { return static_cast<tarvek_shm_data*>(TARVEK_REQ(shm_data)); }

// Real time for the semaphore's bound, never the request clock (which a host may fake).
int64_t MonotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Lines logged at most once per module start (or, for the pause, once per streak of misses).
struct OnceFlags {
  std::atomic<bool> segment{false}, semaphore{false}, mode{false}, others_write{false},
      group{false}, pause{false};
};
OnceFlags& Logged() {
  static OnceFlags flags;
  return flags;
}
bool FirstTime(std::atomic<bool>& flag) { return !flag.exchange(true, std::memory_order_relaxed); }

// The lock streak and the pause, shared by the process's threads.
std::atomic<int> lock_misses{0};
std::atomic<int64_t> paused_until_ns{0};

// The process's answers for one key, -1 for none yet. A lookup that found nothing (or refused
// what it found) is made again at the next request start; one that found the objects holds until
// the segment is gone or a semaphore call says the set is. std::mutex has a constant initialiser
// and nothing to destroy.
std::mutex lookup_mu;
int64_t lookup_key = -1;      // guarded by lookup_mu
int lookup_shm_id = -1;       // guarded by lookup_mu
int lookup_sem_id = -1;       // guarded by lookup_mu
std::atomic<int> lookups{0};  // fresh lookups since module start

// Caller holds lookup_mu.
void ForgetLookupsUnlessKey(int64_t key) {
  if (lookup_key == key) return;
  lookup_key = key;
  lookup_shm_id = -1;
  lookup_sem_id = -1;
}

constexpr int64_t kLookupTtlNs = int64_t{60} * 1000000000;  // user and group answers kept 60 s

// `tarvek.shm_mode` as an octal mode (digits 0-7, at most 0777); 0660 when malformed, and never
// with the write bit for others.
mode_t SemMode() {
  const char* text = TARVEK_G(shm_mode);
  mode_t mode = 0;
  bool ok = text != nullptr && text[0] != '\0' && strlen(text) <= 4;
  for (const char* c = text; ok && *c != '\0'; ++c) {
    ok = *c >= '0' && *c <= '7';
    mode = mode * 8 + static_cast<mode_t>(*c - '0');
  }
  if (!ok || mode > 0777) {
    if (FirstTime(Logged().mode)) {
      char line[160];
      snprintf(line, sizeof(line),
               "KX220 tarvek.shm_mode \"%.32s\" is not an octal mode, using 0660",
               text == nullptr ? "" : text);
      php_log_err(line);
    }
    return kTarvekSemMode;
  }
  if ((mode & S_IWOTH) != 0 && FirstTime(Logged().others_write)) {
    char line[160];
    snprintf(line, sizeof(line),
             "KX220 tarvek.shm_mode \"%s\" would let every user take the lock, using %04o", text,
             static_cast<unsigned>(mode & ~static_cast<mode_t>(S_IWOTH)));
    php_log_err(line);
  }
  return mode & ~static_cast<mode_t>(S_IWOTH);
}

// The record's group: `tarvek.shm_group` by name, else (empty or unknown) this process's group.
gid_t RecordGroup() {
  const char* name = TARVEK_G(shm_group);
  if (name == nullptr || name[0] == '\0') return getegid();
  thread_local std::string cached_name;
  thread_local gid_t cached_gid = 0;
  thread_local bool cached_found = false;
  thread_local int64_t cached_at = 0;
  const int64_t now = MonotonicNs();
  if (cached_name != name || cached_at == 0 || now - cached_at > kLookupTtlNs) {
    struct group entry;
    struct group* found = nullptr;
    std::vector<char> buf(16384);
    cached_found =
        getgrnam_r(name, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr;
    cached_gid = cached_found ? found->gr_gid : 0;
    cached_name = name;
    cached_at = now;
  }
  if (cached_found) return cached_gid;
  if (FirstTime(Logged().group)) {
    char line[200];
    snprintf(line, sizeof(line),
             "KX220 tarvek.shm_group \"%.64s\" is not a known group, using the process's group",
             name);
    php_log_err(line);
  }
  return getegid();
}

// User and group databases, each answer kept a while per thread (a few owners at most: the
// agent's user and the users of the PHP processes that made a semaphore).
bool GroupMemberCached(uid_t uid, gid_t gid) {
  struct Answer {
    uid_t uid;
    gid_t gid;
    bool member;
    int64_t at;
  };
  thread_local Answer answers[4] = {};
  thread_local unsigned next = 0;
  const int64_t now = MonotonicNs();
  for (const Answer& a : answers) {
    if (a.at != 0 && a.uid == uid && a.gid == gid && now - a.at <= kLookupTtlNs) return a.member;
  }
  Answer& slot = answers[next++ % 4];
  slot = Answer{uid, gid, tarvek_shm_group_member(uid, gid), now};
  return slot.member;
}

// Whether the object (`what`: "segment" or "semaphore") described by `perm` may be used; a refusal
// is logged once per module start and kind.
bool Trusted(const char* what, const struct ipc_perm& perm, std::atomic<bool>& logged) {
  const tarvek_ipc_owner owner{perm.uid, perm.cuid, static_cast<mode_t>(perm.mode)};
  const uid_t self = geteuid();
  const gid_t group = RecordGroup();
  const tarvek_shm_refusal why = tarvek_shm_check_owner(owner, self, group, GroupMemberCached);
  if (why == TARVEK_SHM_TRUSTED) return true;
  if (FirstTime(logged)) {
    char problem[48];
    if (why == TARVEK_SHM_FOREIGN_OWNER) {
      snprintf(problem, sizeof(problem), "owner uid %u", static_cast<unsigned>(owner.uid));
    } else if (why == TARVEK_SHM_FOREIGN_CREATOR) {
      snprintf(problem, sizeof(problem), "creator uid %u", static_cast<unsigned>(owner.cuid));
    } else {
      snprintf(problem, sizeof(problem), "mode %04o", static_cast<unsigned>(owner.mode & 0777));
    }
    char line[320];
    snprintf(line, sizeof(line),
             "KX220 shared record refused key=%d: %s %s (owner and creator must be root, uid %u "
             "or a member of group %u; others may not write)",
             static_cast<int>(TARVEK_G(shm_key)), what, problem, static_cast<unsigned>(self),
             static_cast<unsigned>(group));
    php_log_err(line);
  }
  return false;
}

bool LockPaused() { return MonotonicNs() < paused_until_ns.load(std::memory_order_relaxed); }

// A wait that ended without the lock: the third in a row pauses the process's use of the lock.
void NoteLockMissed() {
  const int misses = lock_misses.fetch_add(1, std::memory_order_relaxed) + 1;
  if (misses < kTarvekSemMissesBeforePause) return;
  const int pause_ms = tarvek_sem_pause_ms.load(std::memory_order_relaxed);
  paused_until_ns.store(MonotonicNs() + int64_t{pause_ms} * 1000000, std::memory_order_relaxed);
  if (FirstTime(Logged().pause)) {
    char line[160];
    snprintf(line, sizeof(line),
             "KX220 shared record lock not taken %d times in a row key=%d, not counting for %d s",
             misses, static_cast<int>(TARVEK_G(shm_key)), pause_ms / 1000);
    php_log_err(line);
  }
}

void NoteLockTaken() {
  if (lock_misses.load(std::memory_order_relaxed) == 0) return;
  lock_misses.store(0, std::memory_order_relaxed);
  Logged().pause.store(false, std::memory_order_relaxed);
}

// Field access under the lock. The lock is what orders the writers; each field is still read and
// written whole (atomically, relaxed), one field at a time, so that a reader without the lock (the
// switch words) or a race checker sees no torn or unordered access. Counts wrap at their width.
template <typename T>
T Load(const T* field) {
  return __atomic_load_n(field, __ATOMIC_RELAXED);
}
template <typename T>
void Store(T* field, T value) {
  __atomic_store_n(field, value, __ATOMIC_RELAXED);
}
template <typename T>
void Add(T* field, T n) {
  __atomic_fetch_add(field, n, __ATOMIC_RELAXED);
}

// Leaves the slot `slot` (when it holds a request): the slot and the running count go down by one.
// A slot the agent has already cleared is never taken below 0, nor is the running count. True when
// the slot was left.
bool LeaveSlot(tarvek_shm_data* rec, int slot) {
  if (slot < 0 || slot > TARVEK_STAT_SOCKET) return false;
  const int64_t held = Load(&rec->active_stat[slot]);
  if (held <= 0) return false;
  Store(&rec->active_stat[slot], held - 1);
  const uint32_t running = Load(&rec->current_count);
  if (running > 0) Store(&rec->current_count, running - 1);
  return true;
}

// The request's response time, ms, as a 32-bit signed number; 0 when the wall clock was set back
// during the request (a negative time would wrap the record's unsigned sums).
int32_t ResponseMs(const tarvek_request& req) {
  const int64_t end = static_cast<int64_t>(req.end_tp.tv_sec) * 1000 + req.end_tp.tv_usec / 1000;
  const int64_t begin =
      static_cast<int64_t>(req.begin_tp.tv_sec) * 1000 + req.begin_tp.tv_usec / 1000;
  const int32_t resp =
      static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(end - begin)));
  return resp < 0 ? 0 : resp;
}

// Request end's counts, made under the lock: the slot left, the request counted as completed.
void CountEnd(tarvek_shm_data* rec, tarvek_request& req) {
  if (!LeaveSlot(rec, req.prev_active_stat)) return;
  Add(&rec->tps_count, 1u);
  const int32_t resp = ResponseMs(req);
  Add(&rec->resp_sum, static_cast<uint64_t>(resp));
  const int64_t apdex = TARVEK_G(apdex_time);
  if (resp <= apdex) {
    Add(&rec->satisfied_count, 1u);
  } else if (resp <= 4 * apdex) {
    Add(&rec->tolerated_count, 1u);
  }
  req.active_stat_count -= 1;
  if (req.ignore_flag) {
    Add(&rec->ignore_count, 1u);
    Add(&rec->ignore_resp_sum, req.ignore_resp_sum);
  }
  if (req.basetime_flag) Add(&rec->basetime_count, 1u);
}

}  // namespace

std::atomic<int> tarvek_sem_pause_ms{kTarvekSemPauseMs};

bool tarvek_shm_group_member(uid_t uid, gid_t gid) {
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* user = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &user) != 0 || user == nullptr) return false;
  if (user->pw_gid == gid) return true;
  const std::string name = user->pw_name;
  struct group gr;
  struct group* found = nullptr;
  if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  for (char** m = found->gr_mem; m != nullptr && *m != nullptr; ++m) {
    if (name == *m) return true;
  }
  return false;
}

tarvek_shm_refusal tarvek_shm_check_owner(const tarvek_ipc_owner& owner, uid_t self, gid_t group,
                                          tarvek_group_member_fn member) {
  const auto trusted = [&](uid_t uid) {
    return uid == 0 || uid == self || (member != nullptr && member(uid, group));
  };
  if (!trusted(owner.uid)) return TARVEK_SHM_FOREIGN_OWNER;
  if (!trusted(owner.cuid)) return TARVEK_SHM_FOREIGN_CREATOR;
  if ((owner.mode & S_IWOTH) != 0) return TARVEK_SHM_OTHERS_WRITE;
  return TARVEK_SHM_TRUSTED;
}

void tarvek_shm_module_start() {
  {
    std::lock_guard<std::mutex> lock(lookup_mu);
    lookup_key = -1;
    lookup_shm_id = -1;
    lookup_sem_id = -1;
  }
  lookups.store(0, std::memory_order_relaxed);
  lock_misses.store(0, std::memory_order_relaxed);
  paused_until_ns.store(0, std::memory_order_relaxed);
  OnceFlags& logged = Logged();
  for (std::atomic<bool>* flag : {&logged.segment, &logged.semaphore, &logged.mode,
                                  &logged.others_write, &logged.group, &logged.pause}) {
    flag->store(false, std::memory_order_relaxed);
  }
}

int tarvek_shm_lock_misses() { return lock_misses.load(std::memory_order_relaxed); }

int tarvek_shm_lookups() { return lookups.load(std::memory_order_relaxed); }

namespace {

// A fresh lookup of the key's segment, opened read-write without creating it: its id, or -1 when
// there is none or it is refused.
int LookupSegment() {
  int id = shmget(ShmKey(), sizeof(tarvek_shm_data), 0);
  if (id >= 0) {
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0 || !Trusted("segment", ds.shm_perm, Logged().segment)) {
      id = -1;
    }
  }
  return id < 0 ? -1 : id;
}

// A fresh lookup of the key's semaphore set, made as the header says when none exists: its id,
// or -1 when neither works or it is refused.
int LookupSemaphore() {
  const key_t key = ShmKey();
  int id = semget(key, 1, 0);
  bool made = false;
  if (id < 0 && errno == ENOENT) {
    // None yet: made here exclusively, so only the maker sets the lock free; a set made by
    // someone else in between is opened as it is.
    id = semget(key, 1, IPC_CREAT | IPC_EXCL | static_cast<int>(SemMode()));
    if (id >= 0) {
      made = true;
      SemArg arg;
      arg.val = 1;
      semctl(id, 0, SETVAL, arg);
      struct semid_ds ds;
      arg.buf = &ds;
      if (semctl(id, 0, IPC_STAT, arg) == 0) {
        ds.sem_perm.gid = RecordGroup();
        semctl(id, 0, IPC_SET, arg);
      }
    } else if (errno == EEXIST) {
      id = semget(key, 1, 0);
    }
  }
  if (id >= 0 && !made) {
    struct semid_ds ds;
    SemArg arg;
    arg.buf = &ds;
    if (semctl(id, 0, IPC_STAT, arg) != 0 ||
        !Trusted("semaphore", ds.sem_perm, Logged().semaphore)) {
      id = -1;
    }
  }
  return id < 0 ? -1 : id;
}

// Whether the segment `id` was removed (the agent marked it, or it is gone already).
bool SegmentGone(int id) {
  struct shmid_ds ds;
  return shmctl(id, IPC_STAT, &ds) != 0 || (ds.shm_perm.mode & SHM_DEST) != 0;
}

}  // namespace

void tarvek_shm_open() {
  const int64_t key = TARVEK_G(shm_key);
  int shm_id;
  int sem_id;
  {
    std::lock_guard<std::mutex> lock(lookup_mu);
    ForgetLookupsUnlessKey(key);
    shm_id = lookup_shm_id;
    sem_id = lookup_sem_id;
  }
  // The steady path: both known and the segment still there, one status call.
  const bool gone = shm_id >= 0 && SegmentGone(shm_id);
  if (shm_id < 0 || sem_id < 0 || gone) {
    std::lock_guard<std::mutex> lock(lookup_mu);
    ForgetLookupsUnlessKey(key);
    if (gone && lookup_shm_id == shm_id) {
      // The agent removed its record: both objects are looked up again.
      lookup_shm_id = -1;
      lookup_sem_id = -1;
    }
    if (lookup_sem_id < 0 || lookup_shm_id < 0) lookups.fetch_add(1, std::memory_order_relaxed);
    if (lookup_sem_id < 0) lookup_sem_id = LookupSemaphore();
    if (lookup_shm_id < 0) lookup_shm_id = LookupSegment();
    shm_id = lookup_shm_id;
    sem_id = lookup_sem_id;
  }
  TARVEK_G(shm_id) = shm_id;
  TARVEK_G(sem_id) = sem_id;
  if (shm_id < 0) TARVEK_REQ(shm_data) = nullptr;
}

int tarvek_sem_refresh(int failed_id) {
  std::lock_guard<std::mutex> lock(lookup_mu);
  ForgetLookupsUnlessKey(TARVEK_G(shm_key));
  // Another thread may have looked it up again already.
  if (lookup_sem_id == failed_id || lookup_sem_id < 0) {
    lookups.fetch_add(1, std::memory_order_relaxed);
    lookup_sem_id = LookupSemaphore();
  }
  return lookup_sem_id;
}

void tarvek_shm_attach() {
  TARVEK_REQ(shm_data) = nullptr;
  const int id = TARVEK_G(shm_id);
  if (TARVEK_G(shm_held) != nullptr && TARVEK_G(shm_held_id) == id) {
    TARVEK_REQ(shm_data) = TARVEK_G(shm_held);
    return;
  }
  // Another segment, or none any more: the one held is the agent's old record.
  tarvek_shm_release();
  if (id < 0) return;
  void* at = shmat(id, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) return;
  TARVEK_G(shm_held) = at;
  TARVEK_G(shm_held_id) = id;
  TARVEK_REQ(shm_data) = at;
}

void tarvek_shm_detach() { TARVEK_REQ(shm_data) = nullptr; }

void tarvek_shm_release() {
  if (TARVEK_G(shm_held) != nullptr) shmdt(TARVEK_G(shm_held));
  TARVEK_G(shm_held) = nullptr;
  TARVEK_G(shm_held_id) = -1;
}

void tarvek_shm_remove() {
  if (TARVEK_G(shm_id) >= 0) {
    shmctl(TARVEK_G(shm_id), IPC_RMID, nullptr);
  } else {
    TARVEK_REQ(shm_data) = nullptr;
  }
}

void tarvek_sem_remove(int sem_id) {
  if (sem_id >= 0) semctl(sem_id, 0, IPC_RMID);
}

std::atomic<int> tarvek_sem_wait_ms{kTarvekSemWaitMs};

int tarvek_sem_down(int sem_id) {
  if (sem_id < 0) return -1;
  const int64_t deadline =
      MonotonicNs() + int64_t{tarvek_sem_wait_ms.load(std::memory_order_relaxed)} * 1000000;
  for (;;) {
    const int64_t left = deadline - MonotonicNs();
    if (left <= 0) {
      errno = EAGAIN;
      return -1;
    }
    struct sembuf op;
    op.sem_num = 0;
    op.sem_op = -1;
    op.sem_flg = SEM_UNDO;
    struct timespec wait;
    wait.tv_sec = static_cast<time_t>(left / 1000000000);
    wait.tv_nsec = static_cast<long>(left % 1000000000);
    if (semtimedop(sem_id, &op, 1, &wait) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int tarvek_sem_up(int sem_id) {
  if (sem_id < 0) return -1;
  struct sembuf op;
  op.sem_num = 0;
  op.sem_op = 1;
  op.sem_flg = SEM_UNDO;
  for (;;) {
    if (semop(sem_id, &op, 1) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

void tarvek_shm_config() {
  tarvek_shm_data* rec = Record();
  if (rec == nullptr) return;
  // Unlocked: the agent and other requests write the record under the lock meanwhile, so each
  // word is read whole with one atomic load instead of copying the record.
  zend_tarvek_globals* globals = tarvek_globals_ptr();
  globals->oid = Load(&rec->oid);
  ApplyWord(globals, Load(&rec->config), kConfigBits);
  ApplyWord(globals, Load(&rec->config1), kConfig1Bits);
}

void tarvek_shm_control(int start, int stat) {
  // Called around every watched call: the thread's globals are read once.
  zend_tarvek_globals* g = tarvek_globals_ptr();
  tarvek_request& req = g->tarvek_req;
  if (stat == TARVEK_STAT_END) {
    // The end leaves whatever slot this request took, whatever the switches say by now.
    if (!g->active_stat_enabled && req.prev_active_stat < 0) return;
  } else if (!g->active_stat_enabled || start != 1 || stat == req.prev_active_stat ||
             req.curl_multi_step.flag != 0) {
    return;
  }
  req.active_stat += 1;

  tarvek_shm_data* rec = static_cast<tarvek_shm_data*>(req.shm_data);
  if (rec == nullptr) return;
  // An end without a slot (its start was not counted) has nothing to write: no wait for the lock.
  if (stat == TARVEK_STAT_END &&
      (req.prev_active_stat < 0 || req.prev_active_stat > TARVEK_STAT_SOCKET)) {
    req.prev_active_stat = TARVEK_STAT_END;
    return;
  }
  // Without the lock nothing is counted: an unguarded change would race the agent and the other
  // requests. The request keeps its slot (or stays without one). While the process pauses after
  // missing the lock, it does not even wait.
  if (LockPaused()) return;
  int sem_id = g->sem_id;
  int taken = tarvek_sem_down(sem_id);
  if (taken != 0 && sem_id >= 0 && (errno == EIDRM || errno == EINVAL)) {
    // The set was removed (and maybe made anew): looked up again, then one more wait.
    sem_id = tarvek_sem_refresh(sem_id);
    g->sem_id = sem_id;
    taken = tarvek_sem_down(sem_id);
  }
  if (taken != 0) {
    NoteLockMissed();
    return;
  }
  NoteLockTaken();

  int next = stat;
  if (stat == TARVEK_STAT_START) {
    Add(&rec->req_count, 1u);
    next = TARVEK_STAT_RUNNING;
  }
  if (start && stat != TARVEK_STAT_END) {
    if (LeaveSlot(rec, req.prev_active_stat)) req.active_stat_count -= 1;
    Add(&rec->current_count, 1u);
    Add(&rec->active_stat[next], int64_t{1});
    req.active_stat_count += 1;
  }
  if (stat == TARVEK_STAT_END) CountEnd(rec, req);
  req.prev_active_stat = next;

  tarvek_sem_up(sem_id);
}
