// StatTable<T>: a statistics table of one period whose records go out as one records pack
// (stat_records_pack.h) at each Send. The SQL, outgoing-call and service tables are three of them;
// each is a traits block T and a few adders of its own.
//
// The table holds at most Limit(config) records (0 or less: no bound). A new key beyond that is
// refused until the next Send empties the table; the keys it holds keep counting. The maximum is
// read at creation and again by Run (the table's configuration observer).
//
// Send(time) swaps in an empty table, then writes the taken records, in table order, into one
// pack stamped with time and hands it to the send seam; an empty table sends nothing. A pack holds
// at most kMaxStatRecords records; the others of the period are not sent.
//
// One mutex guards the table, every change of a record and the swap of Send; the pack is built
// from the table taken out after the lock is released. It is a leaf lock: only the map's own lock
// is taken inside it, and the seams run outside it.
//
// A traits block T gives:
//   static constexpr std::string_view kName;           // for the seams CHECK
//   using Key;                                         // what the adders look a record up by
//   using Rec;                                         // the record
//   using Map;                                         // an hmap linked map to
//   std::shared_ptr<Rec> static constexpr int32_t kBuckets;                 // the map's first size
//   static constexpr float kLoadFactor;
//   static auto MapKey(const Key&);                    // the map's key for Key
//   static std::shared_ptr<Rec> NewRec(const Key&);    // a new record for Key
//   static int32_t Limit(const config::Config&);
//   static auto NewPack(const StatSeams&);             // an empty pack of the table's kind
// and may give:
//   static constexpr std::string_view kSendFaultCode, kSendFaultText;
//       // Send catches a fault and logs it as kSendFaultCode, kSendFaultText + its text (the
//       // period's records are lost); without them a fault goes to the caller of Send
//   static void AfterSend(const StatSeams&, int64_t records);
//       // called after the pack went out, with the number of records the period held
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "agent/stat/stat_seams.h"
#include "common/base/arith.h"
#include "common/base/check.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"

namespace tarvek::agent::stat {

template <typename T>
class StatTable {
 public:
  using Key = typename T::Key;
  using Rec = typename T::Rec;
  using Map = typename T::Map;

  // config, send and print are required (the constructor CHECKs them).
  explicit StatTable(StatSeams seams) : seams_(std::move(seams)), table_(NewMap()) {
    CHECK(seams_.config && seams_.send && seams_.print) << T::kName << " without its seams";
    Run();
  }
  StatTable(const StatTable&) = delete;
  StatTable& operator=(const StatTable&) = delete;

  void Send(int64_t time) EXCLUDES(mu_) {
    if constexpr (requires { T::kSendFaultCode; }) {
      try {
        SendTaken(time);
      } catch (const std::exception& fault) {
        seams_.print(T::kSendFaultCode, std::string(T::kSendFaultText) + fault.what());
      }
    } else {
      SendTaken(time);
    }
  }

  void Clear() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    table_->Clear();
  }

  // The configuration observer: the maximum becomes Limit(config), for the next lookup.
  void Run() EXCLUDES(mu_) {
    const int32_t max = T::Limit(*seams_.config());
    MutexLock lock(mu_);
    max_ = max;
  }

 protected:
  // The key's record; a new one (NewRec) when absent and the table has room; nullptr when the
  // table is full. The record stays shared with the table: change it only through Update.
  std::shared_ptr<Rec> Find(const Key& key) EXCLUDES(mu_) {
    const auto map_key = T::MapKey(key);
    MutexLock lock(mu_);
    return FindOrAdd(key, map_key);
  }

  // Finds or makes the key's record as Find does and runs change(record) on it under the table's
  // lock; false (change not run) when the table is full. change must not call back into the
  // table.
  template <typename F>
  bool Update(const Key& key, F&& change) EXCLUDES(mu_) {
    const auto map_key = T::MapKey(key);
    MutexLock lock(mu_);
    const std::shared_ptr<Rec> rec = FindOrAdd(key, map_key);
    if (rec == nullptr) return false;
    std::forward<F>(change)(*rec);
    return true;
  }

  const StatSeams& seams() const { return seams_; }

 private:
  template <typename MapKey>
  std::shared_ptr<Rec> FindOrAdd(const Key& key, const MapKey& map_key) REQUIRES(mu_) {
    std::shared_ptr<Rec> rec = table_->Get(map_key);
    if (rec != nullptr) return rec;
    if (max_ > 0 && table_->Size() >= max_) return nullptr;
    rec = T::NewRec(key);
    table_->Put(map_key, rec);
    return rec;
  }

  void SendTaken(int64_t time) EXCLUDES(mu_) {
    std::shared_ptr<Map> taken;
    {
      MutexLock lock(mu_);
      if (table_->IsEmpty()) return;
      taken = std::exchange(table_, NewMap());
    }
    auto p = T::NewPack(seams_);
    const int64_t records = taken->Size();
    p->SetRecords(records, *taken->Values());
    p->SetTime(time);
    seams_.send(std::move(p));
    if constexpr (requires { T::AfterSend(seams_, records); }) T::AfterSend(seams_, records);
  }

  static std::shared_ptr<Map> NewMap() {
    return std::make_shared<Map>(T::kBuckets, T::kLoadFactor);
  }

  const StatSeams seams_;
  Mutex mu_;
  std::shared_ptr<Map> table_ GUARDED_BY(mu_);
  int32_t max_ GUARDED_BY(mu_) = 0;
};

// One timed call into a timing record (SqlRec, HttpcRec): CountTotal + 1, TimeSum + elapsed,
// TimeStd + elapsed x elapsed (64-bit sums that wrap), TimeMin and TimeMax moved to take elapsed
// in, CountError + 1 when error, Service = service. A new record starts with TimeMin 2147483647.
template <typename Rec>
void AddElapsed(Rec& rec, int32_t service, int32_t elapsed, bool error) {
  const int64_t t = elapsed;
  rec.CountTotal = WrapAdd(rec.CountTotal, 1);
  rec.TimeSum = WrapAdd(rec.TimeSum, t);
  rec.TimeStd = WrapAdd(rec.TimeStd, t * t);
  rec.TimeMin = std::min(rec.TimeMin, elapsed);
  rec.TimeMax = std::max(rec.TimeMax, elapsed);
  if (error) rec.CountError = WrapAdd(rec.CountError, 1);
  rec.Service = service;
}

}  // namespace tarvek::agent::stat
