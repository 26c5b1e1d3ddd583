// tarvek_shm_peer: a test program that plays a PHP process on the shared-memory record, written
// from the record's published offsets (not from the agent's header), so a misreading of the
// layout cannot pass on both sides.
//
//   tarvek_shm_peer KEY open STATE N    N requests started and left in STATE (0 running,
//                                       1 HTTP call, 2 SQL, 3 connect, 4 socket)
//   tarvek_shm_peer KEY complete K      K requests started, entering SQL, ended (response 0 ms)
//   tarvek_shm_peer KEY hold MS         takes the semaphore and keeps it MS ms
//   tarvek_shm_peer KEY squat UID MODE  plays another local user who made the key's objects
//                                       first: a segment of 136 bytes whose switch words are
//                                       valid and all off, and a semaphore left at 0, both of
//                                       mode MODE (octal) and given to user UID (IPC_SET)
//   tarvek_shm_peer KEY stuck MODE      as `squat`, but this program's user keeps both objects
//                                       and the record is all zero (no switch words): a lock
//                                       that its own holder never gives back
//   tarvek_shm_peer KEY waiters         prints "ready", then, until its standard input closes,
//                                       looks every 0.2 ms at how many processes wait on the
//                                       key's semaphore; then prints "waits=N", the times that
//                                       went from none waiting to some
//
// Every change is one hold of the semaphore with undo: down, copy the 136 bytes, change, write
// them back, up. Apart from `squat` and `stuck` the segment is never created here (exit 2 when
// missing); a missing semaphore is created with value 1. Exit 0 on success.
#include <poll.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kSize = 136;
constexpr size_t kActiveStat = 0;  // 5 x int64
constexpr size_t kCurrentCount = 48;
constexpr size_t kOid = 64;
constexpr size_t kConfig = 72;
constexpr size_t kConfig1 = 80;
constexpr size_t kTpsCount = 96;
constexpr size_t kSatisfiedCount = 100;
constexpr size_t kReqCount = 108;
constexpr size_t kRespSum = 112;

union SemArg {
  int val;
  semid_ds* buf;
  unsigned short* array;
};

template <typename T>
T Get(const unsigned char* rec, size_t off) {
  T v;
  std::memcpy(&v, rec + off, sizeof v);
  return v;
}
template <typename T>
void Set(unsigned char* rec, size_t off, T v) {
  std::memcpy(rec + off, &v, sizeof v);
}
template <typename T>
void Add(unsigned char* rec, size_t off, T d) {
  Set<T>(rec, off, static_cast<T>(Get<T>(rec, off) + d));
}

int sem_id = -1;
unsigned char* shm = nullptr;

void SemOp(int op) {
  sembuf b{};
  b.sem_num = 0;
  b.sem_op = static_cast<short>(op);
  b.sem_flg = SEM_UNDO;
  if (semop(sem_id, &b, 1) != 0) {
    std::perror("semop");
    std::exit(3);
  }
}

// One request's state, as the extension keeps it per request.
struct Request {
  int prev = -1;
};

// The extension's counting routine for one call (start flag, stat), one semaphore hold.
void Control(Request& r, bool start, int stat) {
  if (!(stat == 5 || (start && stat != r.prev))) return;
  SemOp(-1);
  unsigned char rec[kSize];
  std::memcpy(rec, shm, kSize);
  if (stat == 6) {
    Add<uint32_t>(rec, kReqCount, 1);
    stat = 0;
  }
  const auto slot = [](int s) { return kActiveStat + 8 * static_cast<size_t>(s); };
  if (start && stat != 5) {
    if (r.prev >= 0 && Get<int64_t>(rec, slot(r.prev)) > 0) {
      Add<int64_t>(rec, slot(r.prev), -1);
      Add<uint32_t>(rec, kCurrentCount, static_cast<uint32_t>(-1));
    }
    Add<uint32_t>(rec, kCurrentCount, 1);
    Add<int64_t>(rec, slot(stat), 1);
  }
  if (stat == 5 && r.prev >= 0 && Get<int64_t>(rec, slot(r.prev)) > 0) {
    Add<int64_t>(rec, slot(r.prev), -1);
    Add<uint32_t>(rec, kCurrentCount, static_cast<uint32_t>(-1));
    Add<uint32_t>(rec, kTpsCount, 1);
    Add<uint64_t>(rec, kRespSum, 0);
    Add<uint32_t>(rec, kSatisfiedCount, 1);
  }
  r.prev = stat;
  std::memcpy(shm, rec, kSize);
  SemOp(1);
}

}  // namespace

// The squatter's objects, made with IPC_EXCL (exit 2 when the key has either already), with the
// switch words when `words`.
int Squat(key_t key, uid_t uid, int mode, bool words) {
  const int shm_id = shmget(key, kSize, IPC_CREAT | IPC_EXCL | mode);
  const int sem = shm_id < 0 ? -1 : semget(key, 1, IPC_CREAT | IPC_EXCL | mode);
  if (sem < 0) return 2;
  void* at = shmat(shm_id, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) return 2;
  auto* rec = static_cast<unsigned char*>(at);
  std::memset(rec, 0, kSize);
  if (words) {
    Set<uint64_t>(rec, kConfig, 1);  // valid, every switch off (the extension's enabled among them)
    Set<uint64_t>(rec, kConfig1, 1);
    Set<int32_t>(rec, kOid, 666);
  }
  shmdt(at);
  SemArg arg{};
  arg.val = 0;
  if (semctl(sem, 0, SETVAL, arg) != 0) return 3;
  shmid_ds ds{};
  if (shmctl(shm_id, IPC_STAT, &ds) != 0) return 3;
  ds.shm_perm.uid = uid;
  if (shmctl(shm_id, IPC_SET, &ds) != 0) return 3;
  semid_ds sds{};
  arg.buf = &sds;
  if (semctl(sem, 0, IPC_STAT, arg) != 0) return 3;
  sds.sem_perm.uid = uid;
  if (semctl(sem, 0, IPC_SET, arg) != 0) return 3;
  return 0;
}

// Counts the waits on the key's semaphore until standard input closes.
int Waiters(key_t key) {
  const int sem = semget(key, 1, 0);
  if (sem < 0) return 2;
  std::printf("ready\n");
  std::fflush(stdout);
  long waits = 0;
  bool waiting = false;
  for (;;) {
    pollfd in{0, POLLIN, 0};
    if (poll(&in, 1, 0) > 0) {
      char buf[64];
      if (read(0, buf, sizeof buf) <= 0) break;
    }
    const int n = semctl(sem, 0, GETNCNT);
    if (n > 0 && !waiting) ++waits;
    waiting = n > 0;
    usleep(200);
  }
  std::printf("waits=%ld\n", waits);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(
        stderr,
        "usage: %s KEY open STATE N | complete K | hold MS | squat UID MODE | stuck MODE | "
        "waiters\n",
        argv[0]);
    return 1;
  }
  const key_t key = static_cast<key_t>(std::strtoll(argv[1], nullptr, 10));
  if (std::strcmp(argv[2], "squat") == 0 && argc == 5) {
    return Squat(key, static_cast<uid_t>(std::strtoul(argv[3], nullptr, 10)),
                 static_cast<int>(std::strtol(argv[4], nullptr, 8)), true);
  }
  if (std::strcmp(argv[2], "stuck") == 0 && argc == 4) {
    return Squat(key, geteuid(), static_cast<int>(std::strtol(argv[3], nullptr, 8)), false);
  }
  if (std::strcmp(argv[2], "waiters") == 0) return Waiters(key);
  if (argc < 4) return 1;
  const int shm_id = shmget(key, kSize, 0666);
  if (shm_id < 0) return 2;
  sem_id = semget(key, 1, 0666);
  if (sem_id < 0) {
    sem_id = semget(key, 1, IPC_CREAT | 0666);
    SemArg arg{};
    arg.val = 1;
    semctl(sem_id, 0, SETVAL, arg);
  }
  void* at = shmat(shm_id, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) return 2;
  shm = static_cast<unsigned char*>(at);

  const char* what = argv[2];
  if (std::strcmp(what, "open") == 0 && argc == 5) {
    const int state = std::atoi(argv[3]);
    const int n = std::atoi(argv[4]);
    for (int i = 0; i < n; ++i) {
      Request r;
      Control(r, true, 6);
      if (state != 0) Control(r, true, state);
    }
  } else if (std::strcmp(what, "complete") == 0) {
    const int k = std::atoi(argv[3]);
    for (int i = 0; i < k; ++i) {
      Request r;
      Control(r, true, 6);
      Control(r, true, 2);
      Control(r, false, 5);
    }
  } else if (std::strcmp(what, "hold") == 0) {
    SemOp(-1);
    std::printf("held\n");
    std::fflush(stdout);
    usleep(static_cast<useconds_t>(std::atoi(argv[3])) * 1000);
    SemOp(1);
  } else {
    return 1;
  }
  shmdt(shm);
  return 0;
}
