/*
 * Counts finished transactions into the current HitBucket and, when enabled, into per-caller
 * tables, and derives alert events from a bucket's hit map. Add and AddVirtualTx take the meter's
 * lock first and the bucket's lock second; new code must keep that order. The bucket and the
 * caller tables are taken by separate calls, GetAndResetBucket and ResetStat, so a transaction
 * added between them can land in different windows of the two. The alert hold times live in a
 * state shared by successive buckets, so a condition can last across windows.
 */
#include "agent/meter/meter_service.h"

#include <algorithm>
#include <utility>

#include "agent/meter/meter_table.h"
#include "common/base/arith.h"
#include "common/base/check.h"
#include "common/lang/ref/pkind.h"
#include "common/lang/ref/poid.h"

namespace tarvek::agent::meter {
namespace {

// The caller maps: 309 buckets, load factor 1.0, at most 307 callers.
constexpr int32_t kCallerMapCapacity = 309;
constexpr float kCallerMapLoadFactor = 1.0f;
constexpr int64_t kCallerMapMax = 307;

// The vertical alert counts the columns from here to the last one: 100 columns, so the count is
// a percentage.
constexpr int kVerticalFirstColumn = 20;

// The bound is set in the factory, so maps installed by a later reset are limited like the first
// ones.
std::shared_ptr<CallerByOidMap> NewCallerByOidMap() {
  auto map = std::make_shared<CallerByOidMap>(kCallerMapCapacity, kCallerMapLoadFactor);
  map->SetMax(kCallerMapMax);
  return map;
}
std::shared_ptr<CallerByKeyMap> NewCallerByKeyMap() {
  auto map = std::make_shared<CallerByKeyMap>(kCallerMapCapacity, kCallerMapLoadFactor);
  map->SetMax(kCallerMapMax);
  return map;
}

// A non-owning key over a key object on the stack, for lookups that must not allocate.
hmap::LinkedKeyPtr BorrowKey(const hmap::LinkedKey& key) {
  // The aliasing constructor with an empty owner gives a pointer without a reference count. It
  // must not be stored in a map, as it dangles once the key object leaves the stack.
  return hmap::LinkedKeyPtr(hmap::LinkedKeyPtr(), &key);
}

void Count(BucketSimple& b, int64_t elapsed, bool error) {
  b.Count = WrapAdd(b.Count, 1);
  b.Timesum = WrapAdd(b.Timesum, elapsed);
  if (error) b.Error = WrapAdd(b.Error, 1);
}

std::shared_ptr<HitAlertState> NewAlertState(MeterService::Options& options) {
  CHECK(options.config != nullptr && options.clock != nullptr && options.alerts != nullptr);
  auto state = std::make_shared<HitAlertState>();
  state->config = options.config;
  state->clock = options.clock;
  state->alerts = options.alerts;
  return state;
}

}  // namespace

HitBucket::HitBucket(std::shared_ptr<HitAlertState> alert)
    : hitmap_(pack::NewHitMapPack1()), alert_(std::move(alert)) {}

// Raises Count alone, leaving CountTotal, the times and the hit map as they are, and returns the
// value after the increment.
int32_t HitBucket::GetAndIncrement() {
  MutexLock guard(lock_);
  totals_.Count = WrapAdd(totals_.Count, 1);
  return totals_.Count;
}

// Only Count, Timesum, Error and the hit map start over; CountTotal, the Apdex counts and the
// minimum and maximum times carry on.
void HitBucket::Reset() {
  MutexLock guard(lock_);
  totals_.Count = 0;
  totals_.Timesum = 0;
  totals_.Error = 0;
  hitmap_ = pack::NewHitMapPack1();
}

HitBucketTotals HitBucket::Totals() const {
  MutexLock guard(lock_);
  return totals_;
}

std::unique_ptr<pack::HitMapPack1> HitBucket::Hitmap() const {
  MutexLock guard(lock_);
  // A full copy, so the caller can read it without the lock while adds go on in the original.
  return std::make_unique<pack::HitMapPack1>(*hitmap_);
}

// Reports when enough columns are filled for long enough. With a warning percent of 30, a fatal
// percent of 50 and a duration of 10000 ms, 35 filled columns at time 1000 start the hold, and a
// call at 11000 that still finds 35 asks for a warning event.
std::unique_ptr<pack::EventPack> HitBucket::ProcessVerticalEvent() {
  const auto conf = alert_->config();
  int32_t count = 0;
  {
    // The lock covers the scan only, so the clock and the alert maker are called without it.
    MutexLock guard(lock_);
    for (int c = kVerticalFirstColumn; c < pack::kHitMapColumns; ++c) {
      if (hitmap_->Hit[c] > 0 && (!conf->HitMapVerEventErrorOnly || hitmap_->Error[c] > 0)) {
        ++count;
      }
    }
  }
  std::atomic<int64_t>& hold = alert_->LastVerOverStart;
  // One call below the threshold ends the hold, so the condition has to be met at every check in
  // between.
  if (count < conf->HitMapVerEventWarningPercent) {
    hold.store(0);
    return nullptr;
  }
  const int64_t now = alert_->clock->SystemNow();
  if (hold.load() == 0) hold.store(now);
  // Read again because another bucket sharing the state may have set it to 0 meanwhile; the start
  // > 0 test keeps that 0 from counting as a very long hold.
  const int64_t start = hold.load();
  if (start > 0 && now - start >= conf->HitMapVerEventDuration) {
    // Produced or suppressed by the interval: either way the condition must hold a full duration
    // again before the next event.
    hold.store(0);
    const uint8_t level = count >= conf->HitMapVerEventFatalPercent ? pack::EVENT_LEVEL_CRITICAL
                                                                    : pack::EVENT_LEVEL_WARNING;
    return alert_->alerts->HitMapVertical(count, level);
  }
  return nullptr;
}

// Here one filled column at or above the base time is enough. The scan stops at the lowest such
// column, and the event carries that column's time.
std::unique_ptr<pack::EventPack> HitBucket::ProcessHorizontalEvent() {
  const auto conf = alert_->config();
  int found = -1;
  {
    MutexLock guard(lock_);
    // HitMapIndex puts a negative base time in column 0.
    for (int c = pack::HitMapIndex(conf->HitMapHorizEventBasetime); c < pack::kHitMapColumns; ++c) {
      if (hitmap_->Hit[c] > 0 && (!conf->HitMapHorizEventErrorOnly || hitmap_->Error[c] > 0)) {
        found = c;
        break;
      }
    }
  }
  std::atomic<int64_t>& hold = alert_->LastHorizOverStart;
  if (found < 0) {
    hold.store(0);
    return nullptr;
  }
  const int64_t now = alert_->clock->SystemNow();
  if (hold.load() == 0) hold.store(now);
  // The hold start stays in place, so a later call measures from the same moment.
  if (now - hold.load() < conf->HitMapHorizEventDuration) return nullptr;
  hold.store(0);
  return alert_->alerts->HitMapHorizontal(pack::HitMapTime(found));
}

// bucket_ is built from alert_, so alert_ must be declared before it in the class. The
// configuration is copied, not moved, since NewAlertState reads the same options.
MeterService::MeterService(Options options)
    : config_(options.config),
      alert_(NewAlertState(options)),
      bucket_(std::make_shared<HitBucket>(alert_)),
      stat_by_oid_(NewCallerByOidMap()),
      stat_by_pkind_(NewCallerByKeyMap()),
      // Bounded from the start: its keys come from the caller fields of datagrams.
      stat_by_poid_(NewCallerByKeyMap()) {}

void MeterService::Add(lang::TxRecord& record, int64_t caller_pcode, int32_t caller_okind,
                       int32_t caller_oid) {
  // Corrects the caller's record itself, so the sums, the minimum and the hit map get no negative
  // time.
  if (record.Elapsed < 0) record.Elapsed = 0;
  const auto conf = config_();
  const int64_t elapsed = record.Elapsed;
  const bool error = record.ErrorLevel >= lang::kErrorLevelError;

  // Held until the caller tables are done too, so a swap or Clear cannot fall between the two
  // halves of one transaction.
  MutexLock guard(lock_);
  {
    HitBucket& bucket = *bucket_;
    // Needed besides the meter's lock, because holders of a bucket from GetBucket read it under
    // the bucket's lock alone.
    MutexLock bucket_guard(bucket.lock_);
    HitBucketTotals& t = bucket.totals_;
    t.Count = WrapAdd(t.Count, 1);
    t.Timesum = WrapAdd(t.Timesum, elapsed);
    t.DbcSum = WrapAdd<int64_t>(t.DbcSum, record.DbcTime);
    t.SqlSum = WrapAdd<int64_t>(t.SqlSum, record.SqlTime);
    t.HttpcSum = WrapAdd<int64_t>(t.HttpcSum, record.HttpcTime);
    t.CountTotal = WrapAdd(t.CountTotal, 1);
    // With ApdexTime 1200 and ApdexTime4T 4800, 1200 ms is satisfied (2) and 3000 ms tolerated
    // (1). Errors and slower transactions raise neither count and leave record.Apdex as it came.
    if (error) {
      t.Error = WrapAdd(t.Error, 1);
    } else if (elapsed <= conf->ApdexTime) {
      t.CountSatisfied = WrapAdd(t.CountSatisfied, 1);
      record.Apdex = 2;
    } else if (elapsed <= conf->ApdexTime4T) {
      t.CountTolerated = WrapAdd(t.CountTolerated, 1);
      record.Apdex = 1;
    }
    // At most (2^31 - 1)^2 per transaction; the sum wraps.
    t.TimeSqrSum = WrapAdd(t.TimeSqrSum, elapsed * elapsed);
    t.TimeMax = std::max(t.TimeMax, record.Elapsed);
    // A TimeMin of 0 stands for no minimum yet, so the first transaction sets it.
    if (t.TimeMin == 0 || t.TimeMin > record.Elapsed) t.TimeMin = record.Elapsed;
    bucket.hitmap_->Add(elapsed, error);
  }
  if (!conf->TxCallerMeterEnabled) return;
  AddCaller(record, error, conf->PCODE, conf->TxCallerMeterPKindEnabled, caller_pcode, caller_okind,
            caller_oid);
}

// Runs under the meter's lock, taken by Add. A caller goes into the object table when it is of the
// own project and into the project-and-object table otherwise; with by_kind it is counted in the
// kind table as well.
void MeterService::AddCaller(const lang::TxRecord& record, bool error, int64_t own_pcode,
                             bool by_kind, int64_t caller_pcode, int32_t caller_okind,
                             int32_t caller_oid) {
  const int64_t elapsed = record.Elapsed;
  // Without an object id the transaction counts as unknown only and skips the kind table.
  if (caller_oid == 0) {
    Count(unknown_, elapsed, error);
    return;
  }
  if (caller_pcode == own_pcode) {
    BucketSimplePtr b = FindOrCreateBucket(*stat_by_oid_, caller_oid).bucket;
    Count(*b, elapsed, error);
    b->DbcSum = WrapAdd<int64_t>(b->DbcSum, record.DbcTime);
    b->SqlSum = WrapAdd<int64_t>(b->SqlSum, record.SqlTime);
    b->HttpcSum = WrapAdd<int64_t>(b->HttpcSum, record.HttpcTime);
  } else {
    const ref::POID probe(caller_pcode, caller_oid);
    // The stack key serves the lookup; the lambda makes an owned key for a new entry, which
    // outlives this call.
    BucketSimplePtr b = FindOrCreateBucket<BucketSimple>(*stat_by_poid_, BorrowKey(probe), [&] {
                          return hmap::LinkedKeyPtr(ref::NewPOID(caller_pcode, caller_oid));
                        }).bucket;
    Count(*b, elapsed, error);
  }
  if (by_kind) {
    const ref::PKIND probe(caller_pcode, caller_okind);
    BucketSimplePtr b = FindOrCreateBucket<BucketSimple>(*stat_by_pkind_, BorrowKey(probe), [&] {
                          return hmap::LinkedKeyPtr(ref::NewPKIND(caller_pcode, caller_okind));
                        }).bucket;
    Count(*b, elapsed, error);
  }
}

// Marks the hit map only: the totals, Apdex and the caller tables do not see a virtual
// transaction.
void MeterService::AddVirtualTx(const lang::TxRecord& record) {
  const bool error = record.ErrorLevel >= lang::kErrorLevelError;
  MutexLock guard(lock_);
  MutexLock bucket_guard(bucket_->lock_);
  bucket_->hitmap_->Add(record.Elapsed, error);
}

HitBucketPtr MeterService::GetBucket() const {
  MutexLock guard(lock_);
  // This bucket is still the current one, so its numbers go on changing until it is replaced.
  return bucket_;
}

HitBucketPtr MeterService::GetAndResetBucket() {
  auto fresh = std::make_shared<HitBucket>(alert_);
  MutexLock guard(lock_);
  // After the swap, fresh holds the previous bucket. Add keeps the meter's lock while it writes,
  // so none is still writing to the bucket handed out.
  std::swap(bucket_, fresh);
  return fresh;
}

CallerStats MeterService::ResetStat() {
  MutexLock guard(lock_);
  return ResetStatLocked();
}

// The caller must hold the meter's lock. A table without entries stays in place and its field in
// the result keeps its default, which spares making a new map for an idle window.
CallerStats MeterService::ResetStatLocked() {
  CallerStats out;
  if (stat_by_oid_->Size() > 0) out.StatByOID = std::exchange(stat_by_oid_, NewCallerByOidMap());
  if (stat_by_pkind_->Size() > 0) {
    out.StatByPKIND = std::exchange(stat_by_pkind_, NewCallerByKeyMap());
  }
  if (stat_by_poid_->Size() > 0) out.StatByPOID = std::exchange(stat_by_poid_, NewCallerByKeyMap());
  if (unknown_.Count > 0) out.Unknown = std::exchange(unknown_, BucketSimple{});
  return out;
}

// Replaces the bucket and drops the caller numbers under one lock, so no Add sees half of it. The
// alert state is not reset, so a running hold goes on.
void MeterService::Clear() {
  auto fresh = std::make_shared<HitBucket>(alert_);
  MutexLock guard(lock_);
  bucket_ = std::move(fresh);
  ResetStatLocked();
}

MeterService::Options ProcessMeterServiceOptions(config::ConfigFn config) {
  // The constructor checks that alerts is set, so the caller has to fill it in before making the
  // service.
  return MeterService::Options{std::move(config), &dateutil::SystemClock(), /*alerts=*/nullptr};
}

}  // namespace tarvek::agent::meter
