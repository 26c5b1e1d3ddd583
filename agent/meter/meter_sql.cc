#include "agent/meter/meter_sql.h"

#include <utility>

#include "agent/util/logutil/logutil.h"
#include "common/base/arith.h"
#include "common/base/no_destructor.h"

namespace tarvek::agent::meter {
namespace {

void AddTo(SQLBucket& bucket, int32_t elapsed_ms, bool error) {
  bucket.Count = WrapAdd(bucket.Count, 1);
  bucket.Time = WrapAdd(bucket.Time, int64_t{elapsed_ms});
  if (error) bucket.Error = WrapAdd(bucket.Error, 1);
}

}  // namespace

MeterSQL::MeterSQL(MeterOptions options)
    : options_(CheckedMeterOptions(options)), stat_(NewMeterStatTable<SQLBucket>()) {}

void MeterSQL::Add(int32_t dbc_hash, int32_t elapsed_ms, bool error) {
  const bool per_connection = dbc_hash != 0 && options_.config()->SqlDbcMeterEnabled;
  bool invalid = false;
  {
    MutexLock lock(lock_);
    AddTo(bucket_, elapsed_ms, error);
    if (per_connection) {
      const auto found = FindOrCreateBucket(*stat_, dbc_hash);
      invalid = found.replaced_empty;
      AddTo(*found.bucket, elapsed_ms, error);
    }
  }
  if (invalid) logutil::Println("KX431", "Invalid key value in dbc meter ", dbc_hash);
}

void MeterSQL::AddFetch(int32_t /*dbc_hash*/, int32_t rows, int64_t fetch_time_ms) {
  MutexLock lock(lock_);
  bucket_.FetchCount = WrapAdd(bucket_.FetchCount, int64_t{rows});
  bucket_.FetchTime = WrapAdd(bucket_.FetchTime, fetch_time_ms);
}

SQLBucket MeterSQL::GetBucketReset() {
  MutexLock lock(lock_);
  return std::exchange(bucket_, SQLBucket{});
}

std::shared_ptr<MeterSQL::StatTable> MeterSQL::ResetStat() {
  auto fresh = NewMeterStatTable<SQLBucket>();
  MutexLock lock(lock_);
  return std::exchange(stat_, std::move(fresh));
}

void MeterSQL::Clear() {
  std::shared_ptr<StatTable> old = NewMeterStatTable<SQLBucket>();
  MutexLock lock(lock_);  // released before `old` goes
  bucket_ = SQLBucket{};
  stat_.swap(old);
}

MeterSQL& GetInstanceMeterSQL() {
  static NoDestructor<MeterSQL> meter(ProcessMeterOptions());
  return *meter;
}

}  // namespace tarvek::agent::meter
