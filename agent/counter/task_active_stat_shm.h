// TaskActiveStatShm: the agent's side of the shared-memory record (application type 4).
//
// The cycle task `loopProcessShm` runs ProcessShm every `ext.active_stack_shm_time_interval`
// (200) ms on the clock seam (an interval of 0 or less waits 200 ms). A cycle opens (creating
// when missing) the segment and the semaphore of `shm_key`, attaches, and in one hold of the
// semaphore reads the record into the mirror and writes the agent's fields back (ExchangeRecord),
// or resets the record. The attachment is kept for the next cycle, which only checks that the
// objects are still the key's (ShmAccess::Open); a cycle that the gates skip, and Stop, detach.
//
// The mirror keeps the five active counts and current_count (the extension's running count) of
// the last read, and the sums of the eight request counters over every cycle since the last
// counter window: a cycle reads and zeroes them in one hold, so the sums are exactly the requests
// of the window. Process (the counter task) puts the active counts into ActiveStat in pack order
// (slots 0, 2, 1, 3, 4, each cut to 16 bits), decides the reset (IsReset), and takes and zeroes
// the sums for SendMetrics and the transaction fields.
//
// Objects under the key that SysvShmAccess refuses (another user's, writable by others, or a
// segment of another size) turn the task's features off: the mirror is emptied, Process adds
// nothing to the pack and sends nothing, and the refusal is logged once ("KX392", never dropped)
// while the same objects stay; every cycle looks again, and the features come back with the
// first cycle that opens the record.
//
// Log lines: "KX392-01/02/03" (gates, with `_counter_log_enabled`), "KX392-04" (no segment),
// "KX392" (a refused object, a semaphore not taken, a fault), "KX393", "KX393-01", "KX393-02",
// "KX393-10".."KX393-17", "KX394" (with `active_stat_log_enabled`), "KX396"
// (`debug_tx_counter_enabled`), "KX397" (the loop's own fault).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/counter/counter_task_seams.h"
#include "agent/counter/shm_record.h"
#include "agent/counter/task.h"
#include "agent/counter/task_transaction.h"
#include "common/base/mutex.h"
#include "common/lang/pack/counter_pack1.h"
#include "common/util/hmap/long_key_linked_map.h"
#include "common/util/task/periodic_task.h"

namespace tarvek::agent::counter {

inline constexpr int64_t kShmDefaultIntervalMs = 200;

// The agent's copy of the record.
struct ShmMirror {
  int64_t MethodCount = 0;  // active_stat slots 0..4
  int64_t HttpcCount = 0;
  int64_t SqlCount = 0;
  int64_t DbcCount = 0;
  int64_t SocketCount = 0;
  uint64_t CurrentTime = 0;
  uint32_t CurrentCount = 0;  // the extension's running requests
  int64_t Pcode = 0;          // last_time as read
  int32_t Oid = 0;
  // Sums since the last counter window (wrapping at their width).
  uint32_t TpsCount = 0;
  uint32_t SatisfiedCount = 0;
  uint32_t ToleratedCount = 0;
  uint32_t ReqCount = 0;
  uint64_t RespSum = 0;
  uint32_t BasetimeCount = 0;
  uint32_t IgnoreCount = 0;
  uint64_t IgnoreRespSum = 0;
};

class TaskActiveStatShm final : public Task {
 public:
  struct Options {
    CounterTaskSeams seams;             // required
    std::shared_ptr<ShmAccess> access;  // required
  };
  // The process seams over `sender` and the SysV access.
  static Options ProcessOptions(const config::ConfigFn& config, data::Sender& sender);

  explicit TaskActiveStatShm(Options options);
  ~TaskActiveStatShm() override;

  // Starts loopProcessShm (idempotent); Stop ends and joins it.
  void Start();
  void Stop();

  void Process(pack::CounterPack1& pack) override;

  // One cycle of the shared-memory task.
  void ProcessShm();
  // Whether the record's counts look stale: `active` open transactions, `stat` the sum of the
  // five 16-bit active counts.
  bool IsReset(int32_t active, int32_t stat);
  // The window's request counters as a "php_shm" TagCountPack, sent.
  void SendMetrics(const pack::CounterPack1& pack, const ShmMirror& sums);
  // Tps and RespTime = the means of the avg30 windows starting at `since` or later.
  void calc(pack::CounterPack1& pack, int64_t since) const;

  ShmMirror Mirror() const;
  // Whether the last cycle refused the objects under the key.
  bool Refused() const;
  bool ResetPending() const;
  int64_t LastResetTime() const;

 private:
  void Cycle(const config::Config& conf);
  void Write(const config::Config& conf, bool reset, uint64_t config, uint64_t config1);
  void TxCounter(const config::Config& conf, pack::CounterPack1& pack, const ShmMirror& sums);
  task::Next Turn();

  const Options options_;

  mutable Mutex lock_;
  ShmMirror mirror_ GUARDED_BY(lock_);
  uint64_t last_config_ GUARDED_BY(lock_) = 0;
  uint64_t last_config1_ GUARDED_BY(lock_) = 0;
  uint64_t last_config2_ GUARDED_BY(lock_) = 0;
  bool reset_active_stat_ GUARDED_BY(lock_) = false;
  int64_t last_reset_time_ GUARDED_BY(lock_) = 0;
  std::string refusal_ GUARDED_BY(lock_);  // the refusal logged, empty while not refused

  // Counter loop only.
  bool is_start_ = false;
  hmap::LongKeyLinkedMap<TaskTransaction::Item> avg30_;

  std::unique_ptr<task::PeriodicTask> loop_;
};

// Makes the task with the process seams and starts loopProcessShm.
std::shared_ptr<TaskActiveStatShm> NewTaskActiveStatShm(TaskActiveStatShm::Options options);

}  // namespace tarvek::agent::counter
