// MeterService: the transaction meter of the current counter window (5 s by default).
//
// Every finished transaction adds to the window's HitBucket: its count, the sums of elapsed,
// DB-connection, SQL and HTTP-call ms, the apdex classes (satisfied up to apdex_time ms,
// tolerated up to 4 x apdex_time, both inclusive; an errored transaction, error level 20 or
// more, counts in Error and CountTotal only), the squared-time sum, minimum and maximum, and the
// 120-column response-time hit map (pack::HitMapIndex). With tx_caller_meter_enabled it also
// adds to a caller meter: Unknown for caller object id 0; StatByOID (count, four time sums,
// errors) for callers of the agent's own project (PCODE); StatByPOID (count, time, errors) for
// callers of other projects; and with tx_caller_meter_pkind_enabled, StatByPKIND by the caller's
// project and kind. Each caller map holds at most 307 callers (309 buckets, load factor 1.0); a
// new caller beyond that evicts the oldest.
//
// The counter task takes the window with GetAndResetBucket and the caller meters with ResetStat,
// reads Arrival (transactions started) with TakeArrival, and runs the two hit-map alert checks on
// the bucket it took. The alerts' hold stamps belong to the meter: every bucket it hands out
// shares them, so a hold started in one window continues in the next.
//
// One mutex guards every add, the bucket swap, ResetStat and Clear, so a transaction lands whole
// in the bucket (and caller maps) taken out or in the new ones. It is a leaf lock: only the
// bucket's and the maps' own locks are taken inside it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "agent/alert/hit_map_alert.h"
#include "agent/config/store.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/pack/event_pack.h"
#include "common/lang/pack/hit_map_pack1.h"
#include "common/lang/tx_record.h"
#include "common/util/dateutil/clock.h"
#include "common/util/hmap/int_key_linked_map.h"
#include "common/util/hmap/linked_map.h"

namespace tarvek::agent::meter {

// One caller's sums in a window. The counter task reads Count, Timesum and Error.
struct BucketSimple {
  int32_t Count = 0;
  int64_t Timesum = 0;
  int64_t DbcSum = 0;
  int64_t SqlSum = 0;
  int64_t HttpcSum = 0;
  int32_t Error = 0;
};
using BucketSimplePtr = std::shared_ptr<BucketSimple>;
// Caller object id to its sums.
using CallerByOidMap = hmap::IntKeyLinkedMap<BucketSimplePtr>;
// ref::PKIND or ref::POID to its sums.
using CallerByKeyMap = hmap::LinkedMap<BucketSimplePtr>;

// The sums of one window. Counts are 32-bit and wrap; TimeMin 0 means none yet.
struct HitBucketTotals {
  int32_t Count = 0;
  int32_t CountSatisfied = 0;
  int32_t CountTolerated = 0;
  int32_t CountTotal = 0;
  int64_t Timesum = 0;
  int64_t DbcSum = 0;
  int64_t SqlSum = 0;
  int64_t HttpcSum = 0;
  int32_t Error = 0;
  int64_t TimeSqrSum = 0;
  int32_t TimeMin = 0;
  int32_t TimeMax = 0;
};

// What the buckets of one meter share for their alert checks: the seams and the two hold stamps
// (epoch ms of the first window of an unbroken run that met the condition; 0 = not holding).
struct HitAlertState {
  config::ConfigFn config;
  dateutil::Clock* clock = nullptr;
  alert::HitMapAlerts* alerts = nullptr;
  // Touched only by the task that runs the checks; atomic so that anyone may look.
  std::atomic<int64_t> LastVerOverStart{0};
  std::atomic<int64_t> LastHorizOverStart{0};
};

// One counter window of the transaction meter. Its fields are guarded by its own lock, so the
// current bucket may be looked at while transactions still land in it.
class HitBucket {
 public:
  explicit HitBucket(std::shared_ptr<HitAlertState> alert);

  // One more transaction; the new count.
  int32_t GetAndIncrement() EXCLUDES(lock_);
  // Count, Timesum and Error to 0 and a fresh hit map; the other sums stay.
  void Reset() EXCLUDES(lock_);

  HitBucketTotals Totals() const EXCLUDES(lock_);
  // A copy of the hit map.
  std::unique_ptr<pack::HitMapPack1> Hitmap() const EXCLUDES(lock_);

  // One check of each alert on this bucket's hit map at the clock's SystemNow; the event to send,
  // or nullptr. The counter task runs them once per window, horizontal first.
  //
  // Vertical: count = columns 20..119 with hits (and errors, with hitmap_ver_event_error_only).
  // Below hitmap_ver_event_warn_percent the hold ends. Otherwise a hold starts (or goes on), and
  // once it has lasted hitmap_ver_event_duration ms it ends with HitMapVertical(count, 30 at
  // hitmap_ver_event_fatal_percent or more, else 20).
  std::unique_ptr<pack::EventPack> ProcessVerticalEvent() EXCLUDES(lock_);
  // Horizontal: the first column with hits (and errors, with hitmap_horiz_event_error_only) from
  // the column of hitmap_hoirz_event_basetime (column 0 for a negative one) up to 119. None ends
  // the hold; else a hold starts (or goes on), and once it has lasted hitmap_horiz_event_duration
  // ms it ends with HitMapHorizontal(the column's lower time bound).
  std::unique_ptr<pack::EventPack> ProcessHorizontalEvent() EXCLUDES(lock_);

 private:
  friend class MeterService;

  mutable Mutex lock_;
  HitBucketTotals totals_ GUARDED_BY(lock_);
  std::shared_ptr<pack::HitMapPack1> hitmap_ GUARDED_BY(lock_);
  const std::shared_ptr<HitAlertState> alert_;
};
using HitBucketPtr = std::shared_ptr<HitBucket>;

// The caller meters of one window as ResetStat takes them out; they belong to the caller. A map
// that was empty stays in the meter and is absent (nullptr) here.
struct CallerStats {
  std::shared_ptr<CallerByOidMap> StatByOID;
  std::shared_ptr<CallerByKeyMap> StatByPKIND;
  std::shared_ptr<CallerByKeyMap> StatByPOID;
  BucketSimple Unknown;
};

class MeterService {
 public:
  // All three seams are required (the constructor checks them).
  struct Options {
    config::ConfigFn config;
    dateutil::Clock* clock = nullptr;       // not owned; the alerts measure with SystemNow
    alert::HitMapAlerts* alerts = nullptr;  // not owned
  };

  explicit MeterService(Options options);

  // Adds one finished transaction. A negative Elapsed is set to 0 in the record first; the
  // record's Apdex becomes 2 (satisfied) or 1 (tolerated), or stays as it was. A caller object
  // id of 0 means no caller.
  void Add(lang::TxRecord& record, int64_t caller_pcode, int32_t caller_okind, int32_t caller_oid)
      EXCLUDES(lock_);
  // A virtual child transaction: only its hit-map column (column 0 for a negative Elapsed), and
  // the column's error with an error level of 20 or more.
  void AddVirtualTx(const lang::TxRecord& record) EXCLUDES(lock_);

  HitBucketPtr GetBucket() const EXCLUDES(lock_);
  // Installs a fresh bucket and returns the previous one, which belongs to the caller from now on.
  HitBucketPtr GetAndResetBucket() EXCLUDES(lock_);
  // Takes out every caller map that holds an entry, leaving a new empty one (309 buckets, load
  // factor 1.0, at most 307 callers), and Unknown when it counted anything.
  CallerStats ResetStat() EXCLUDES(lock_);
  // A fresh bucket and ResetStat (at the counter manager's stop).
  void Clear() EXCLUDES(lock_);

  // Transaction start counts arrivals; the counter task takes them.
  void AddArrival() { arrival_.fetch_add(1, std::memory_order_relaxed); }
  int64_t TakeArrival() { return arrival_.exchange(0, std::memory_order_relaxed); }

  int64_t LastVerOverStart() const { return alert_->LastVerOverStart.load(); }
  int64_t LastHorizOverStart() const { return alert_->LastHorizOverStart.load(); }

 private:
  CallerStats ResetStatLocked() REQUIRES(lock_);
  void AddCaller(const lang::TxRecord& record, bool error, int64_t own_pcode, bool by_kind,
                 int64_t caller_pcode, int32_t caller_okind, int32_t caller_oid) REQUIRES(lock_);

  const config::ConfigFn config_;
  const std::shared_ptr<HitAlertState> alert_;

  mutable Mutex lock_;
  HitBucketPtr bucket_ GUARDED_BY(lock_);
  std::shared_ptr<CallerByOidMap> stat_by_oid_ GUARDED_BY(lock_);
  std::shared_ptr<CallerByKeyMap> stat_by_pkind_ GUARDED_BY(lock_);
  std::shared_ptr<CallerByKeyMap> stat_by_poid_ GUARDED_BY(lock_);
  BucketSimple unknown_ GUARDED_BY(lock_);
  std::atomic<int64_t> arrival_{0};
};

// `config` and the system clock; the alert state is left to the owner.
MeterService::Options ProcessMeterServiceOptions(config::ConfigFn config);

}  // namespace tarvek::agent::meter
