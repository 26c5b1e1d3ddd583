/*
 * Accumulates the count, time and errors of SQL calls, and the rows and time of fetches. The total
 * bucket takes them all, while the table by connection hash takes calls only, and only when it is
 * enabled. GetBucketReset and ResetStat hand over one part each and put an empty one in its place
 * under the lock that Add and AddFetch also take.
 */
#include "agent/counter/meter/meter_sql.h"

#include <utility>

#include "agent/util/logutil/logutil.h"
#include "common/base/arith.h"
#include "common/base/no_destructor.h"

namespace tarvek::agent::meter {
namespace {

constexpr int32_t kStatCapacity = 117;
constexpr float kStatLoadFactor = 1.0f;
constexpr int64_t kStatMax = 107;

std::shared_ptr<MeterSQL::StatTable> NewStatTable() {
  auto table = std::make_shared<MeterSQL::StatTable>(kStatCapacity, kStatLoadFactor);
  table->SetMax(kStatMax);
  return table;
}

void AddTo(SQLBucket& bucket, int32_t elapsed_ms, bool error) {
  bucket.Count = WrapAdd(bucket.Count, 1);
  bucket.Time = WrapAdd(bucket.Time, int64_t{elapsed_ms});
  if (error) bucket.Error = WrapAdd(bucket.Error, 1);
}

// The entry of `hash`, made when absent. A key that holds no bucket is dropped and made anew;
// `invalid` tells the caller so, to log it once the meter's lock is released.
std::shared_ptr<SQLBucket> FindOrCreate(MeterSQL::StatTable& stat, int32_t hash, bool& invalid) {
  std::shared_ptr<SQLBucket> bucket = stat.Get(hash);
  if (bucket != nullptr) return bucket;
  // Get returns null both for an absent key and for a key without a bucket; ContainsKey tells them
  // apart, so a connection's first call is not reported as invalid.
  if (stat.ContainsKey(hash)) {
    invalid = true;
    stat.Remove(hash);
  }
  bucket = std::make_shared<SQLBucket>();
  stat.Put(hash, bucket);
  return bucket;
}

}  // namespace

MeterSQL::MeterSQL(MeterOptions options)
    : options_(CheckedMeterOptions(options)), stat_(NewStatTable()) {}

void MeterSQL::Add(int32_t dbc_hash, int32_t elapsed_ms, bool error) {
  // Hash 0 gets no entry of its own: a 30 ms call with it adds 1 to Count and 30 to Time in the
  // total and leaves the table alone.
  const bool per_connection = dbc_hash != 0 && options_.config()->SqlDbcMeterEnabled;
  bool invalid = false;
  {
    MutexLock lock(lock_);
    AddTo(bucket_, elapsed_ms, error);
    if (per_connection) AddTo(*FindOrCreate(*stat_, dbc_hash, invalid), elapsed_ms, error);
  }
  // Logged outside the block above, so other threads do not wait on the meter's lock while the
  // line is written.
  if (invalid) logutil::Println("KX431", "Invalid key value in dbc meter ", dbc_hash);
}

void MeterSQL::AddFetch(int32_t /*dbc_hash*/, int32_t rows, int64_t fetch_time_ms) {
  MutexLock lock(lock_);
  // Counts rows, not fetches: 50 rows in 12 ms add 50 to FetchCount and 12 to FetchTime, with
  // Count and Time unchanged.
  bucket_.FetchCount = WrapAdd(bucket_.FetchCount, int64_t{rows});
  bucket_.FetchTime = WrapAdd(bucket_.FetchTime, fetch_time_ms);
}

SQLBucket MeterSQL::GetBucketReset() {
  MutexLock lock(lock_);
  // Taking and emptying happen in one lock hold, so no sample can fall between them and be lost.
  return std::exchange(bucket_, SQLBucket{});
}

std::shared_ptr<MeterSQL::StatTable> MeterSQL::ResetStat() {
  // Allocated before the lock to keep the locked part to a pointer exchange. Once exchanged, the
  // returned table gets no more samples, as Add reaches tables through stat_ alone.
  auto fresh = NewStatTable();
  MutexLock lock(lock_);
  return std::exchange(stat_, std::move(fresh));
}

void MeterSQL::Clear() {
  std::shared_ptr<StatTable> old = NewStatTable();
  MutexLock lock(lock_);  // released before `old` goes
  bucket_ = SQLBucket{};
  stat_.swap(old);
}

MeterSQL& GetInstanceMeterSQL() {
  // Made on the first call, which C++ makes safe between threads, and never destroyed, so threads
  // still running at exit can use it.
  static NoDestructor<MeterSQL> meter(ProcessMeterOptions());
  return *meter;
}

}  // namespace tarvek::agent::meter
