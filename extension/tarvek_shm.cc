#include "tarvek_shm.h"

#include <errno.h>
#include <stdio.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>

#include "php.h"
#include "php_tarvek.h"

namespace {

// One on/off setting that a bit of a switch word overwrites.
struct SwitchBit {
  int bit;
  tarvek_bool zend_tarvek_globals::*field;
};

using G = zend_tarvek_globals;

// Bits of `config`; bits 48, 49 and 61 to 63 are not read.
constexpr SwitchBit kConfigBits[] = {
    {1, &G::enabled},
    {2, &G::error_enabled},
    {3, &G::exception_enabled},
    {4, &G::trace_user_enabled},
    {5, &G::trace_user_using_ip},
    {6, &G::trace_user_set_cookie},
    {7, &G::profile_method_enabled},
    {8, &G::profile_method_stack_enabled},
    {9, &G::profile_internal_method_enabled},
    {10, &G::profile_internal_method_param_enabled},
    {11, &G::profile_http_parameter_enabled},
    {12, &G::profile_http_header_enabled},
    {13, &G::profile_compile_file_enabled},
    {14, &G::profile_session_enabled},
    {15, &G::active_stat_enabled},
    {16, &G::mtrace_enabled},
    {17, &G::profile_curl_return_enabled},
    {18, &G::profile_curl_error_info_enabled},
    {19, &G::profile_curl_error_ignore_empty},
    {20, &G::profile_mysql_return_enabled},
    {21, &G::profile_mysql_error_info_enabled},
    {22, &G::profile_mysql_error_ignore_empty},
    {23, &G::profile_mysqli_return_enabled},
    {24, &G::profile_mysqli_error_info_enabled},
    {25, &G::profile_mysqli_error_ignore_empty},
    {26, &G::profile_pdo_return_enabled},
    {27, &G::profile_pdo_error_info_enabled},
    {28, &G::profile_pdo_error_ignore_empty},
    {29, &G::profile_pgsql_return_enabled},
    {30, &G::profile_pgsql_error_info_enabled},
    {31, &G::profile_pgsql_error_ignore_empty},
    {32, &G::profile_oci8_return_enabled},
    {33, &G::profile_oci8_error_info_enabled},
    {34, &G::profile_oci8_error_ignore_empty},
    {35, &G::profile_mssql_return_enabled},
    {36, &G::profile_mssql_error_info_enabled},
    {37, &G::profile_mssql_error_ignore_empty},
    {38, &G::profile_sqlsrv_return_enabled},
    {39, &G::profile_sqlsrv_error_info_enabled},
    {40, &G::profile_sqlsrv_error_ignore_empty},
    {41, &G::profile_redis_return_enabled},
    {42, &G::profile_redis_error_info_enabled},
    {43, &G::profile_redis_error_ignore_empty},
    {44, &G::profile_cubrid_return_enabled},
    {45, &G::profile_cubrid_error_info_enabled},
    {46, &G::profile_cubrid_error_ignore_empty},
    {47, &G::trace_http_client_ip_header_key_enabled},
    {50, &G::profile_odbc_return_enabled},
    {51, &G::profile_odbc_error_info_enabled},
    {52, &G::profile_odbc_error_ignore_empty},
    {53, &G::udp_flush_start},
    {54, &G::udp_flush_end},
    {55, &G::udp_flush_error},
    {56, &G::trace_useragent_enabled},
    {57, &G::trace_referer_enabled},
    {58, &G::udp_profile_basetime_enabled},
    {59, &G::udp_trace_ignoretime_enabled},
    {60, &G::mtrace_auto_inject_enabled},
};

// Bits of `config1`; bits 22 to 63 are not read.
constexpr SwitchBit kConfig1Bits[] = {
    {1, &G::profile_file_enabled},
    {2, &G::profile_file_return_enabled},
    {3, &G::profile_file_write_enabled},
    {4, &G::profile_file_write_return_enabled},
    {5, &G::profile_file_write_repeat_check_enabled},
    {6, &G::profile_file_read_enabled},
    {7, &G::profile_file_read_return_enabled},
    {8, &G::profile_file_read_repeat_check_enabled},
    {9, &G::trace_enabled},
    {10, &G::profile_enabled},
    {11, &G::profile_sql_enabled},
    {12, &G::profile_httpc_enabled},
    {13, &G::profile_socket_enabled},
    {14, &G::profile_sql_param_enabled},
    {15, &G::profile_sql_resource_enabled},
    {16, &G::profile_method_resource_enabled},
    {17, &G::profile_httpc_resource_enabled},
    {18, &G::active_stack_enabled},
    {19, &G::active_stack_resp_time_enabled},
    {20, &G::active_stack_clock_enabled},
    {21, &G::active_stack_shm_time_enabled},
};

template <size_t N>
void ApplyWord(zend_tarvek_globals* globals, uint64_t word, const SwitchBit (&bits)[N]) {
  if ((word & 1) == 0) return;  // not written by the agent: nothing in it is valid
  for (const SwitchBit& b : bits) {
    globals->*(b.field) = static_cast<tarvek_bool>((word >> b.bit) & 1);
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

// One line per process for a lock that could not be had: a stuck or missing lock would otherwise
// log on every request of every thread.
void LogLockNotTaken() {
  static bool logged = false;
  if (__atomic_exchange_n(&logged, true, __ATOMIC_RELAXED)) return;
  char line[128];
  snprintf(line, sizeof(line), "KX220 shared record lock not taken key=%d",
           static_cast<int>(TARVEK_G(shm_key)));
  php_log_err(line);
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

// The request's response time, ms, as a 32-bit signed number.
int32_t ResponseMs(const tarvek_request& req) {
  const int64_t end = static_cast<int64_t>(req.end_tp.tv_sec) * 1000 + req.end_tp.tv_usec / 1000;
  const int64_t begin =
      static_cast<int64_t>(req.begin_tp.tv_sec) * 1000 + req.begin_tp.tv_usec / 1000;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(end - begin)));
}

// Request end's counts, made under the lock: the slot left, the request counted as completed.
void CountEnd(tarvek_shm_data* rec, tarvek_request& req) {
  if (!LeaveSlot(rec, req.prev_active_stat)) return;
  Add(&rec->tps_count, 1u);
  const int32_t resp = ResponseMs(req);
  Add(&rec->resp_sum, static_cast<uint64_t>(static_cast<int64_t>(resp)));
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

void tarvek_shm_init() {
  TARVEK_G(shm_id) = shmget(ShmKey(), sizeof(tarvek_shm_data), 0);
  if (TARVEK_G(shm_id) < 0) {
    TARVEK_G(shm_id) = -1;
    TARVEK_REQ(shm_data) = nullptr;
  }
}

void tarvek_sem_init() {
  const key_t key = ShmKey();
  int id = semget(key, 1, 0);
  if (id < 0 && errno == ENOENT) {
    // None yet: made here exclusively, so only the maker sets the lock free; a set made by
    // someone else in between is opened as it is.
    id = semget(key, 1, IPC_CREAT | IPC_EXCL | kTarvekSemMode);
    if (id >= 0) {
      SemArg arg;
      arg.val = 1;
      semctl(id, 0, SETVAL, arg);
    } else if (errno == EEXIST) {
      id = semget(key, 1, 0);
    }
  }
  TARVEK_G(sem_id) = id < 0 ? -1 : id;
}

void tarvek_shm_attach() {
  TARVEK_REQ(shm_data) = nullptr;
  if (TARVEK_G(shm_id) < 0) return;
  void* at = shmat(TARVEK_G(shm_id), nullptr, 0);
  if (at != reinterpret_cast<void*>(-1)) TARVEK_REQ(shm_data) = at;
}

void tarvek_shm_detach() {
  if (TARVEK_REQ(shm_data) != nullptr) shmdt(TARVEK_REQ(shm_data));
  TARVEK_REQ(shm_data) = nullptr;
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
    if (left <= 0) return -1;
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
  tarvek_request& req = TARVEK_G(tarvek_req);
  if (stat == TARVEK_STAT_END) {
    // The end leaves whatever slot this request took, whatever the switches say by now.
    if (!TARVEK_G(active_stat_enabled) && req.prev_active_stat < 0) return;
  } else if (!TARVEK_G(active_stat_enabled) || start != 1 || stat == req.prev_active_stat ||
             req.curl_multi_step.flag != 0) {
    return;
  }
  req.active_stat += 1;

  tarvek_shm_data* rec = Record();
  if (rec == nullptr) return;
  // An end without a slot (its start was not counted) has nothing to write: no wait for the lock.
  if (stat == TARVEK_STAT_END &&
      (req.prev_active_stat < 0 || req.prev_active_stat > TARVEK_STAT_SOCKET)) {
    req.prev_active_stat = TARVEK_STAT_END;
    return;
  }
  const int sem_id = TARVEK_G(sem_id);
  if (tarvek_sem_down(sem_id) != 0) {
    // Without the lock nothing is counted: an unguarded change would race the agent and the
    // other requests. The request keeps its slot (or stays without one).
    LogLockNotTaken();
    return;
  }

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
