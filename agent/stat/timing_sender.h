// TimingSender: the flusher of the statistics tables. It finds the end of every statistics period
// and then sends every table, in a fixed order, stamped with the same time.
//
// A period is 300000 ms, or 60000 ms with stat_1m_enabled; its number is (corrected now -
// BaseTime()) / period of the default (UTC) calendar, so periods follow the clock's 5-minute (or
// 1-minute) marks. The number at creation is the last one.
//
// The task "timing-sender" (started by Start, not by the constructor) polls at every minute mark
// of the corrected clock (the first poll one second after the start), and at every configuration
// reload (Run): when the number differs from the last one (also when stat_1m_enabled changed),
// it flushes, takes the number computed before the flush as the last one
// and pauses 30 s. A flush with stat_enabled sends each table with the corrected now truncated to
// the whole minute; without it, it empties each table and sends nothing. A fault of one table is
// logged "KX541" and the flush goes on with the next table and the same stamp.
//
// The task ends at the first poll that sees Shutdown (a reload that sets it polls at once), or at
// Stop: it logs "KX211-08" (info) and
// empties every table without sending.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "agent/stat/stat_seams.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/util/task/periodic_task.h"

namespace tarvek::agent::stat {

// One table as the flusher sees it.
struct TimingTable {
  std::string name;
  std::function<void(int64_t time)> send;
  std::function<void()> clear;
};

class TimingSender {
 public:
  struct Options {
    // config, clock, print and info are required (the constructor CHECKs them).
    StatSeams seams;
    // In flush order; each with send and clear.
    std::vector<TimingTable> tables;
  };

  explicit TimingSender(Options options);
  // Stop().
  ~TimingSender();
  TimingSender(const TimingSender&) = delete;
  TimingSender& operator=(const TimingSender&) = delete;

  // Starts the task "timing-sender".
  void Start();
  // The configuration observer: the task polls at once.
  void Run();
  // One poll of the task on the caller's thread, the pause after a flush included; says what the
  // task does next. For tests.
  task::Next Turn();
  // Ends the task, which empties the tables as it leaves, and joins it (nothing when it does not
  // run).
  void Stop();

 private:
  task::Next Poll() EXCLUDES(turn_mu_);
  int64_t PeriodNumber(bool one_minute) const;
  // Ms of the corrected clock from now to the next minute mark (1 to 60000).
  int64_t ToNextMinute() const;
  void Flush(bool stat_enabled);
  // Once: the log line and every table emptied.
  void ShutdownTables();
  void TableFault(const std::exception& fault);

  const StatSeams seams_;
  const std::vector<TimingTable> tables_;
  const int64_t base_time_;
  std::atomic<bool> shut_down_{false};

  Mutex turn_mu_;
  int64_t last_ GUARDED_BY(turn_mu_);

  // Last: the task stops before the state its turns use goes.
  task::PeriodicTask task_;
};

// The agent's seams reading `config`, with `tables` (the trace road's, in flush order).
TimingSender::Options ProcessTimingSenderOptions(config::ConfigFn config,
                                                 std::vector<TimingTable> tables);

}  // namespace tarvek::agent::stat
