// MeterSelf: the agent's own cost (bytes flushed to the collector, own CPU use, own memory),
// gathered in windows of meter_self_interval ms aligned to the epoch of the corrected clock.
//
// Adding a value v: w = (now / interval) * interval. The first value opens window w. A value in
// the current window adds to its sum (and count) and maximum. A value in another window closes
// the current one and stores it under w, the start of the window of the value that closes it:
//   bytes   packetMap[w] = sum / 1024, packetMaxMap[w] = max / 1024 (integer division);
//   CPU     cpuMap[w] = sum / count,   cpuMaxMap[w] = max;
//   memory  memMap[w] = sum / count (integer division), memMaxMap[w] = max;
// then v alone starts the new window. An empty window leaves no entry, and the open window is not
// in the histories. Each history holds at most buffer_max entries (fixed at creation); the oldest
// leaves first.
//
// Every operation holds the record's lock for its whole run. A failure inside one (an interval of
// 0 cannot form a window) is logged and the operation's effect is lost.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "agent/config/store.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/value/map_value.h"
#include "common/util/dateutil/clock.h"
#include "common/util/hmap/long_float_linked_map.h"
#include "common/util/hmap/long_long_linked_map.h"

namespace tarvek::agent::meter {

class MeterSelf {
 public:
  // The clock and the interval are required (the constructor checks them);
  // ProcessMeterSelfOptions wires the agent's.
  struct Options {
    dateutil::Clock* clock = nullptr;      // not owned
    std::function<int64_t()> interval_ms;  // read at every add
    int64_t buffer_max = 300;              // history bound
  };

  explicit MeterSelf(Options options);

  void AddPacket(int64_t bytes) EXCLUDES(lock_);
  void AddCpu(float cpu) EXCLUDES(lock_);
  void AddMem(int64_t mem) EXCLUDES(lock_);

  // "packetTime", "packet", "packetMax", "cpuTime", "cpu", "cpuMax", "memTime", "mem", "memMax":
  // the window keys and values of each history in insertion order; CPU values as float values,
  // the others as decimal values. Empty on a failure.
  std::shared_ptr<value::MapValue> GetStat() EXCLUDES(lock_);
  // Logs the GetStat map.
  void PrintSelfStat();
  // Empties the six histories; the running windows stay.
  void Clear() EXCLUDES(lock_);

 private:
  // The key of the window holding now; raises a fault for an interval of 0.
  int64_t WindowKey() const;

  dateutil::Clock& clock_;
  const std::function<int64_t()> interval_ms_;

  Mutex lock_;
  int64_t packet_last_time_ GUARDED_BY(lock_) = 0;
  int64_t packet_sum_ GUARDED_BY(lock_) = 0;
  int64_t packet_max_ GUARDED_BY(lock_) = 0;
  int64_t cpu_last_time_ GUARDED_BY(lock_) = 0;
  int32_t cpu_cnt_ GUARDED_BY(lock_) = 0;
  float cpu_sum_ GUARDED_BY(lock_) = 0;
  float cpu_max_ GUARDED_BY(lock_) = 0;
  int64_t mem_last_time_ GUARDED_BY(lock_) = 0;
  int32_t mem_cnt_ GUARDED_BY(lock_) = 0;
  int64_t mem_sum_ GUARDED_BY(lock_) = 0;
  int64_t mem_max_ GUARDED_BY(lock_) = 0;
  hmap::LongLongLinkedMap packet_map_ GUARDED_BY(lock_);
  hmap::LongLongLinkedMap mem_map_ GUARDED_BY(lock_);
  hmap::LongLongLinkedMap packet_max_map_ GUARDED_BY(lock_);
  hmap::LongLongLinkedMap mem_max_map_ GUARDED_BY(lock_);
  hmap::LongFloatLinkedMap cpu_map_ GUARDED_BY(lock_);
  hmap::LongFloatLinkedMap cpu_max_map_ GUARDED_BY(lock_);
};

// The system clock, meter_self_interval and meter_self_buffer_max of `config`.
MeterSelf::Options ProcessMeterSelfOptions(const config::ConfigFn& config);

}  // namespace tarvek::agent::meter
