/*
 * Folds packet sizes, CPU and memory samples into running window totals and moves them into
 * bounded histories when a sample arrives in another window. The three Add methods share WindowKey
 * and one lock but keep separate window state, so each series rolls over on its own. No timer
 * closes a window: a series that stops reporting keeps its last window open and out of what
 * GetStat returns.
 */
#include "agent/meter/meter_self.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "agent/config/store.h"
#include "agent/util/logutil/logutil.h"
#include "common/base/arith.h"
#include "common/base/check.h"
#include "common/base/fault.h"
#include "common/lang/value/list_value.h"
#include "common/lang/value/number_values.h"

namespace tarvek::agent::meter {
namespace {

constexpr int64_t kKiB = 1024;

const MeterSelf::Options& Checked(const MeterSelf::Options& options) {
  CHECK(options.clock != nullptr && options.interval_ms)
      << "a MeterSelf needs its clock and interval (ProcessMeterSelfOptions has the process ones)";
  return options;
}

}  // namespace

MeterSelf::Options ProcessMeterSelfOptions(const config::ConfigFn& config) {
  MeterSelf::Options options;
  options.clock = &dateutil::SystemClock();
  // The lambda holds its own copy of config, so the options stay usable after the argument is
  // gone.
  options.interval_ms = [config] { return static_cast<int64_t>(config()->MeterSelfInterval); };
  options.buffer_max = config()->MeterSelfBufferMax;
  return options;
}

// clock_ is a reference, so Checked has to run inside its initializer, before the pointer is
// dereferenced and before interval_ms is moved out of the options. This depends on clock_ being
// declared ahead of interval_ms_.
MeterSelf::MeterSelf(Options options)
    : clock_(*Checked(options).clock), interval_ms_(std::move(options.interval_ms)) {
  for (hmap::LongLongLinkedMap* map : {&packet_map_, &mem_map_, &packet_max_map_, &mem_max_map_}) {
    map->SetMax(options.buffer_max);
  }
  cpu_map_.SetMax(options.buffer_max);
  cpu_max_map_.SetMax(options.buffer_max);
}

int64_t MeterSelf::WindowKey() const {
  const int64_t interval = interval_ms_();
  // An integer division by zero is undefined and cannot be caught, so it is turned into a Fault
  // that the Add methods catch and log.
  if (interval == 0) throw Fault("meter_self_interval is 0");
  // Division drops the remainder: now 12345 with interval 5000 gives 2 * 5000 = 10000.
  return clock_.Now() / interval * interval;
}

void MeterSelf::AddPacket(int64_t bytes) {
  try {
    // Declared inside the try, so unwinding releases the lock before the handler logs.
    MutexLock lock(lock_);
    const int64_t w = WindowKey();
    // A last time of 0 means that no window has been opened yet.
    if (packet_last_time_ == 0) packet_last_time_ = w;
    // The test is for equality, not order, so a clock that is set back into an earlier window also
    // closes the current one.
    if (w == packet_last_time_) {
      packet_sum_ = WrapAdd(packet_sum_, bytes);
      packet_max_ = std::max(packet_max_, bytes);
      return;
    }
    // A sum of 5000 bytes with a largest packet of 3000 is stored as 4 and 2; anything below 1024
    // becomes 0.
    packet_map_.Put(w, packet_sum_ / kKiB);
    packet_max_map_.Put(w, packet_max_ / kKiB);
    packet_sum_ = bytes;
    packet_max_ = bytes;
    packet_last_time_ = w;
  } catch (const std::exception& e) {
    logutil::Println("KX421", "Recover AddMeterSelfPacket ", e.what());
  }
}

void MeterSelf::AddCpu(float cpu) {
  try {
    MutexLock lock(lock_);
    const int64_t w = WindowKey();
    if (cpu_last_time_ == 0) cpu_last_time_ = w;
    if (w == cpu_last_time_) {
      cpu_sum_ += cpu;
      cpu_max_ = std::max(cpu_max_, cpu);
      cpu_cnt_ = WrapAdd(cpu_cnt_, 1);
      return;
    }
    // cpu_cnt_ is at least 1 here: a window is only open once a value was added to it.
    cpu_map_.Put(w, cpu_sum_ / static_cast<float>(cpu_cnt_));
    cpu_max_map_.Put(w, cpu_max_);
    cpu_sum_ = cpu;
    cpu_max_ = cpu;
    // The value that closed the old window is the first of the new one, so the count restarts at
    // 1, not 0.
    cpu_cnt_ = 1;
    cpu_last_time_ = w;
  } catch (const std::exception& e) {
    logutil::Println("KX422", "Recover AddMeterSelfCpu ", e.what());
  }
}

void MeterSelf::AddMem(int64_t mem) {
  try {
    MutexLock lock(lock_);
    const int64_t w = WindowKey();
    if (mem_last_time_ == 0) mem_last_time_ = w;
    if (w == mem_last_time_) {
      mem_sum_ = WrapAdd(mem_sum_, mem);
      mem_max_ = std::max(mem_max_, mem);
      mem_cnt_ = WrapAdd(mem_cnt_, 1);
      return;
    }
    // The count is 32 bits and wraps, so a count of 0 or less stores 0 instead of dividing.
    // Samples of 300 and 500 give 800 / 2 = 400.
    mem_map_.Put(w, mem_cnt_ > 0 ? mem_sum_ / mem_cnt_ : 0);
    mem_max_map_.Put(w, mem_max_);
    mem_sum_ = mem;
    mem_max_ = mem;
    mem_cnt_ = 1;
    mem_last_time_ = w;
  } catch (const std::exception& e) {
    logutil::Println("KX423", "Recover AddMeterSelfMem ", e.what());
  }
}

std::shared_ptr<value::MapValue> MeterSelf::GetStat() {
  auto stat = value::NewMapValue();
  try {
    MutexLock lock(lock_);
    // Keys and values are walked in two passes; they match index by index because the lock is held
    // across both.
    auto put_long = [&](const char* time_key, const char* value_key,
                        const hmap::LongLongLinkedMap& map) {
      auto times = stat->NewList(time_key);
      auto values = stat->NewList(value_key);
      auto keys = map.Keys();
      auto nums = map.Values();
      while (keys->HasMoreElements()) times->AddLong(keys->NextLong());
      while (nums->HasMoreElements()) values->AddLong(nums->NextLong());
    };
    // Writes no times of its own: each maximum is put under the same key right after its average
    // or sum, so the series' time list serves both.
    auto put_max = [&](const char* value_key, const hmap::LongLongLinkedMap& map) {
      auto values = stat->NewList(value_key);
      auto nums = map.Values();
      while (nums->HasMoreElements()) values->AddLong(nums->NextLong());
    };
    put_long("packetTime", "packet", packet_map_);
    put_max("packetMax", packet_max_map_);
    {
      auto times = stat->NewList("cpuTime");
      auto values = stat->NewList("cpu");
      auto keys = cpu_map_.Keys();
      auto nums = cpu_map_.Values();
      while (keys->HasMoreElements()) times->AddLong(keys->NextLong());
      while (nums->HasMoreElements()) values->Add(value::NewFloatValue(nums->NextFloat()));
      auto maxes = stat->NewList("cpuMax");
      auto max_nums = cpu_max_map_.Values();
      while (max_nums->HasMoreElements()) maxes->Add(value::NewFloatValue(max_nums->NextFloat()));
    }
    put_long("memTime", "mem", mem_map_);
    put_max("memMax", mem_max_map_);
  } catch (const std::exception& e) {
    logutil::Println("KX424", "Recover GetMeterSelfStat ", e.what());
    // Drops a partly filled map, so the caller gets either the whole set of lists or none.
    stat = value::NewMapValue();
  }
  return stat;
}

void MeterSelf::PrintSelfStat() {
  logutil::Infoln("KX425", "Self Metering");
  // GetStat has released the lock by the time it returns, so building the text and logging it do
  // not hold up the Add methods.
  logutil::Infoln("KX426", GetStat()->ToString());
}

void MeterSelf::Clear() {
  // The running sums and window keys are not touched, so a window open now still enters the
  // history later, with the values added before this call.
  MutexLock lock(lock_);
  packet_map_.Clear();
  mem_map_.Clear();
  packet_max_map_.Clear();
  mem_max_map_.Clear();
  cpu_map_.Clear();
  cpu_max_map_.Clear();
}

}  // namespace tarvek::agent::meter
