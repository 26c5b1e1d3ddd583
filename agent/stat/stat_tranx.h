// StatTranx: the services of the current statistics period, one TransactionRec per service hash.
//
// A StatTable (stat_table.h): at most stat_tx_max_count records, the configuration observer
// "StatTranx". Send(time) hands one StatTransactionPack1 (record version 4, Spec =
// MtraceSpecHash, Time = time) to the send seam; a fault there goes to the caller. A pack holds at
// most 32767 records: when the table holds more services (stat_tx_max_count above that, or no
// bound), the first 32767 go and the rest of the period is dropped, logged once per period as
// "KX501" with "StatTranx.Send dropped <n> services beyond 32767".
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "agent/config/config.h"
#include "agent/stat/stat_seams.h"
#include "agent/stat/stat_table.h"
#include "common/lang/pack/stat_transaction_pack1.h"
#include "common/lang/service/transaction_rec.h"
#include "common/util/hmap/int_key_linked_map.h"

namespace tarvek::agent::stat {

// The message code of services a period could not send.
inline constexpr std::string_view kDroppedServicesCode = "KX501";

struct StatTranxTraits {
  static constexpr std::string_view kName = "StatTranx";
  using Key = int32_t;  // the service hash
  using Rec = service::TransactionRec;
  using Map = hmap::IntKeyLinkedMap<std::shared_ptr<Rec>>;
  static constexpr int32_t kBuckets = 5001;
  static constexpr float kLoadFactor = 1.0f;

  static int32_t MapKey(Key hash) { return hash; }
  // (Hash)
  static std::shared_ptr<Rec> NewRec(Key hash);
  static int32_t Limit(const config::Config& config) { return config.StatTxMaxCount; }
  // Version 4, Spec = MtraceSpecHash.
  static std::unique_ptr<pack::StatTransactionPack1> NewPack(const StatSeams& seams);
  // The services beyond kMaxStatRecords, logged as kDroppedServicesCode.
  static void AfterSend(const StatSeams& seams, int64_t services);
};

class StatTranx final : public StatTable<StatTranxTraits> {
 public:
  using StatTable::StatTable;

  // The service's record; a new one (Hash = hash) when absent and the table has room; nullptr
  // when the table is full. The record stays shared with the table: change it only through
  // UpdateService.
  std::shared_ptr<service::TransactionRec> GetService(int32_t hash) { return Find(hash); }
  // Finds or makes the service's record as GetService does and runs change(record) on it under
  // the table's lock; false (change not run) when the table is full. change must not call back
  // into the table.
  template <typename F>
  bool UpdateService(int32_t hash, F&& change) {
    return Update(hash, std::forward<F>(change));
  }
};

}  // namespace tarvek::agent::stat
