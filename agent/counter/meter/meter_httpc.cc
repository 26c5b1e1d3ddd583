/*
 * Accumulates the count, time and errors of HTTP calls in one total bucket and, when the
 * configuration asks for it, in a bucket per host hash. Add updates both under one lock;
 * GetBucketReset and ResetStat hand out what has gathered and leave an empty successor, so a
 * sample is handed out once from each.
 */
#include "agent/counter/meter/meter_httpc.h"

#include <utility>

#include "common/base/arith.h"
#include "common/base/no_destructor.h"

namespace tarvek::agent::meter {
namespace {

constexpr int32_t kStatCapacity = 117;
constexpr float kStatLoadFactor = 1.0f;
// The maximum stays below capacity times load factor: 107 against 117 x 1.0 = 117.
constexpr int64_t kStatMax = 107;

std::shared_ptr<MeterHTTPC::StatTable> NewStatTable() {
  auto table = std::make_shared<MeterHTTPC::StatTable>(kStatCapacity, kStatLoadFactor);
  table->SetMax(kStatMax);
  return table;
}

void AddTo(HTTPCBucket& bucket, int32_t elapsed_ms, bool error) {
  // Calls of 120 ms and 80 ms, the second failed, give Count 2, Time 200, Error 1.
  bucket.Count = WrapAdd(bucket.Count, 1);
  bucket.Time = WrapAdd(bucket.Time, int64_t{elapsed_ms});
  if (error) bucket.Error = WrapAdd(bucket.Error, 1);
}

// The entry of `hash`, made when absent; a key that holds no bucket is made anew without a word.
std::shared_ptr<HTTPCBucket> FindOrCreate(MeterHTTPC::StatTable& stat, int32_t hash) {
  // The caller holds the meter's lock; otherwise two threads could each make a bucket for one host
  // and lose the samples of the one replaced.
  std::shared_ptr<HTTPCBucket> bucket = stat.Get(hash);
  if (bucket != nullptr) return bucket;
  stat.Remove(hash);
  bucket = std::make_shared<HTTPCBucket>();
  stat.Put(hash, bucket);
  return bucket;
}

}  // namespace

MeterHTTPC::MeterHTTPC(MeterOptions options)
    : options_(CheckedMeterOptions(options)), stat_(NewStatTable()) {}

void MeterHTTPC::Add(int32_t host_hash, int32_t elapsed_ms, bool error) {
  // Read before the lock is taken, so the configuration call does not lengthen the locked section.
  const bool per_host = options_.config()->HttpcHostMeterEnabled;
  MutexLock lock(lock_);
  AddTo(bucket_, elapsed_ms, error);
  if (per_host) AddTo(*FindOrCreate(*stat_, host_hash), elapsed_ms, error);
}

HTTPCBucket MeterHTTPC::GetBucketReset() {
  MutexLock lock(lock_);
  return std::exchange(bucket_, HTTPCBucket{});
}

std::shared_ptr<MeterHTTPC::StatTable> MeterHTTPC::ResetStat() {
  auto fresh = NewStatTable();
  MutexLock lock(lock_);
  return std::exchange(stat_, std::move(fresh));
}

void MeterHTTPC::Clear() {
  // `old` starts as the empty table and holds the used one after the swap.
  std::shared_ptr<StatTable> old = NewStatTable();
  MutexLock lock(lock_);  // released before `old` goes
  bucket_ = HTTPCBucket{};
  stat_.swap(old);
}

MeterHTTPC& GetInstanceMeterHTTPC() {
  static NoDestructor<MeterHTTPC> meter(ProcessMeterOptions());
  return *meter;
}

}  // namespace tarvek::agent::meter
