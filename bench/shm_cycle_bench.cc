// One cycle of the shared-memory task (TaskActiveStatShm::ProcessShm over SysvShmAccess: check
// that the kept segment and semaphore are still the key's (IPC_STAT of each), one hold of the
// semaphore to copy the 136-byte record, write the agent's fields and zero the counters, release,
// add to the mirror), against a bare semaphore down/up pair (semop -1 then +1, both with
// SEM_UNDO, on the same semaphore set) in the same run.
//
// The counter vs_semop is one cycle's time over one down/up pair's (BM_SemDownUp, run first);
// core_ppm is the share of one core that one cycle every 200 ms takes (cycle time / 200 ms, in
// millionths of a core), on the wall clock and (core_ppm_cpu) on the process's CPU time.
//
// The segment and the semaphore live under a private key of this process (0x5B, the low 16 bits
// of the pid, a free low byte), made by the first cycle and removed when the program ends. The
// configuration record (application type 4, the key defaults otherwise: mode 0660, the agent's
// group, no per-cycle log lines) and the no-op log and send seams are the benchmark's own; the
// clock is the process's system clock, as in the agent. A cycle that logs anything (a refused
// segment, a semaphore not taken) stops the benchmark with an error.
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "agent/counter/shm_sysv.h"
#include "agent/counter/task_active_stat_shm.h"
#include "common/util/dateutil/clock.h"
#include "tests/testing/config_record.h"

namespace {

using namespace tarvek;
using namespace tarvek::agent;
using namespace tarvek::agent::counter;

constexpr double kCycleSeconds = 0.2;

bool KeyInUse(key_t key) { return shmget(key, 0, 0) >= 0 || semget(key, 1, 0) >= 0; }

// A key with neither a segment nor a semaphore under it when the program starts.
int64_t FreePrivateKey() {
  const int64_t base = 0x5B000000LL | ((static_cast<int64_t>(getpid()) & 0xFFFF) << 8);
  for (int64_t low = 0; low < 0x100; ++low) {
    if (!KeyInUse(ShmKeyOf(base | low))) return base | low;
  }
  return -1;
}

void RemoveAll(key_t key) {
  const int shm = shmget(key, 0, 0);
  if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
  const int sem = semget(key, 1, 0);
  if (sem >= 0) semctl(sem, 0, IPC_RMID);
}

struct Bench {
  int64_t key = FreePrivateKey();
  std::shared_ptr<const config::Config> conf = testing::ConfigWith([this](config::Config& c) {
    c.AppType = 4;
    c.ActiveStackEnabled = false;
    c.PCODE = 77;
    c.OID = 5;
    c.ShmKey = key;
  });
  int64_t lines = 0;  // log lines of either family; a working cycle logs none
  CounterTaskSeams seams{[this] { return conf; }, &dateutil::SystemClock(),
                         [this](std::string_view, std::string_view) { ++lines; },
                         [this](std::string_view, std::string_view) { ++lines; },
                         [](pack::PackPtr) {}};
  std::shared_ptr<SysvShmAccess> access = std::make_shared<SysvShmAccess>(seams.info);
  TaskActiveStatShm task{TaskActiveStatShm::Options{seams, access}};
  int sem_id = -1;

  // The first cycle makes the segment and the semaphore; their set is then looked up by key.
  Bench() {
    if (key < 0) return;
    task.ProcessShm();
    if (lines == 0) sem_id = semget(ShmKeyOf(key), 1, 0);
  }
  bool ok() const { return sem_id >= 0; }
};

Bench& TheBench() {
  static Bench* bench = new Bench();  // removed by main once the benchmarks have run
  return *bench;
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double& PairSeconds() {
  static double seconds = 0;
  return seconds;
}

void BM_SemDownUp(benchmark::State& state) {
  Bench& b = TheBench();
  if (!b.ok()) {
    state.SkipWithError("no segment or semaphore under the private key");
    return;
  }
  sembuf down{0, -1, SEM_UNDO};
  sembuf up{0, 1, SEM_UNDO};
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (semop(b.sem_id, &down, 1) != 0 || semop(b.sem_id, &up, 1) != 0) {
      state.SkipWithError("semop failed");
      break;
    }
  }
  const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
  PairSeconds() = dt.count() / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SemDownUp);

void BM_ShmCycle(benchmark::State& state) {
  Bench& b = TheBench();
  if (!b.ok()) {
    state.SkipWithError("no segment or semaphore under the private key");
    return;
  }
  const int64_t lines0 = b.lines;
  const double c0 = ProcessCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) b.task.ProcessShm();
  const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
  const double cpu = ProcessCpuSeconds() - c0;
  if (b.lines != lines0) {
    state.SkipWithError("a cycle logged a fault");
    return;
  }
  const double n = static_cast<double>(state.iterations());
  const double cycle = dt.count() / n;
  if (PairSeconds() > 0) state.counters["vs_semop"] = cycle / PairSeconds();
  state.counters["core_ppm"] = cycle / kCycleSeconds * 1e6;
  state.counters["core_ppm_cpu"] = cpu / n / kCycleSeconds * 1e6;
}
BENCHMARK(BM_ShmCycle);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const int64_t key = TheBench().key;
  if (key >= 0) RemoveAll(ShmKeyOf(key));
  return 0;
}
