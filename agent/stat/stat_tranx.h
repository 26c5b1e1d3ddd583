// StatTranx: the services of the current statistics period, one TransactionRec per service hash.
//
// The table holds at most stat_tx_max_count records (0 or less: no bound). A new service beyond
// that is refused until the next Send empties the table; the services it holds keep counting.
// The maximum is read at creation and again by Run (the configuration observer "StatTranx").
//
// Send(time) turns the table into one StatTransactionPack1 (record version 4, Spec =
// MtraceSpecHash, Time = time), records in table order, and hands it to the send seam; an empty
// table sends nothing. A pack holds at most 32767 records: when the table holds more services
// (stat_tx_max_count above that, or no bound), the first 32767 go and the rest of the period is
// dropped, logged once per period as "KX501" with "StatTranx.Send dropped <n> services beyond
// 32767".
//
// One mutex guards the table, every change of a record and the swap of Send; the pack is built
// from the table taken out after the lock is released. It is a leaf lock: only the map's own lock
// is taken inside it, and the seams run outside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "agent/stat/stat_seams.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/service/transaction_rec.h"
#include "common/util/hmap/int_key_linked_map.h"

namespace tarvek::agent::stat {

// The message code of services a period could not send.
inline constexpr std::string_view kDroppedServicesCode = "KX501";

class StatTranx {
 public:
  using Map = hmap::IntKeyLinkedMap<std::shared_ptr<service::TransactionRec>>;

  // config, send and print are required (the constructor CHECKs them).
  explicit StatTranx(StatSeams seams);

  // The service's record; a new one (Hash = hash) when absent and the table has room; nullptr
  // when the table is full. The record stays shared with the table: change it only through
  // UpdateService.
  std::shared_ptr<service::TransactionRec> GetService(int32_t hash) EXCLUDES(mu_);
  // Finds or makes the service's record as GetService does and runs change(record) on it under
  // the table's lock; false (change not run) when the table is full. change must not call back
  // into the table.
  template <typename F>
  bool UpdateService(int32_t hash, F&& change) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const std::shared_ptr<service::TransactionRec> rec = FindOrAdd(hash);
    if (rec == nullptr) return false;
    std::forward<F>(change)(*rec);
    return true;
  }

  void Send(int64_t time) EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);
  // The configuration observer: the maximum becomes stat_tx_max_count, for the next lookup.
  void Run() EXCLUDES(mu_);

 private:
  std::shared_ptr<service::TransactionRec> FindOrAdd(int32_t hash) REQUIRES(mu_);
  static std::shared_ptr<Map> NewMap();

  const StatSeams seams_;
  Mutex mu_;
  std::shared_ptr<Map> table_ GUARDED_BY(mu_);
  int32_t max_ GUARDED_BY(mu_) = 0;
};

// The process-wide table (ProcessStatSeams), registered as the observer "StatTranx". Never
// destroyed; the agent's TimingSender flushes it.
StatTranx& GetInstanceStatTranx();

}  // namespace tarvek::agent::stat
