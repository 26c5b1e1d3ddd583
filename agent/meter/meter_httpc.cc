#include "agent/meter/meter_httpc.h"

#include <utility>

#include "common/base/arith.h"
#include "common/base/no_destructor.h"

namespace tarvek::agent::meter {
namespace {

void AddTo(HTTPCBucket& bucket, int32_t elapsed_ms, bool error) {
  bucket.Count = WrapAdd(bucket.Count, 1);
  bucket.Time = WrapAdd(bucket.Time, int64_t{elapsed_ms});
  if (error) bucket.Error = WrapAdd(bucket.Error, 1);
}

}  // namespace

MeterHTTPC::MeterHTTPC(MeterOptions options)
    : options_(CheckedMeterOptions(options)), stat_(NewMeterStatTable<HTTPCBucket>()) {}

void MeterHTTPC::Add(int32_t host_hash, int32_t elapsed_ms, bool error) {
  const bool per_host = options_.config()->HttpcHostMeterEnabled;
  MutexLock lock(lock_);
  AddTo(bucket_, elapsed_ms, error);
  if (per_host) AddTo(*FindOrCreateBucket(*stat_, host_hash).bucket, elapsed_ms, error);
}

HTTPCBucket MeterHTTPC::GetBucketReset() {
  MutexLock lock(lock_);
  return std::exchange(bucket_, HTTPCBucket{});
}

std::shared_ptr<MeterHTTPC::StatTable> MeterHTTPC::ResetStat() {
  auto fresh = NewMeterStatTable<HTTPCBucket>();
  MutexLock lock(lock_);
  return std::exchange(stat_, std::move(fresh));
}

void MeterHTTPC::Clear() {
  std::shared_ptr<StatTable> old = NewMeterStatTable<HTTPCBucket>();
  MutexLock lock(lock_);  // released before `old` goes
  bucket_ = HTTPCBucket{};
  stat_.swap(old);
}

MeterHTTPC& GetInstanceMeterHTTPC() {
  static NoDestructor<MeterHTTPC> meter(ProcessMeterOptions());
  return *meter;
}

}  // namespace tarvek::agent::meter
