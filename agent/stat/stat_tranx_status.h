// StatTranxStatus: finished transactions per (response status, service hash) for one statistics
// period.
//
// Pack Id "url-status"; columns "url" I (the service hash, the key's low half), "status" I (its
// high half), "count" I, "error" I, "time" L. Limit `stat_txstatus_max_count`, read at every
// lookup; new keys are refused at the limit. Faults logged as "KX545".
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "agent/config/config.h"
#include "agent/stat/stat_two_key.h"

namespace tarvek::agent::stat {

struct StatTranxStatusShape {
  using Cell = service::TimeCount;
  static constexpr std::string_view kId = "url-status";
  static constexpr std::string_view kLogCode = "KX545";
  static constexpr std::array<StatColumn, 5> kColumns = {
      {{"url"}, {"status"}, {"count"}, {"error"}, {"time", true}}};
  static int32_t Limit(const config::Config& c) { return c.StatTxStatusMaxCount; }
  static void AppendRow(StatColumns& columns, int64_t key, const Cell& cell) {
    columns.AddRow({PairLow(key), PairHigh(key), cell.Count, cell.Error, cell.Time});
  }
};

extern template class KeyPairTable<StatTranxStatusShape>;

// GetService(status, service hash), UpdateService(status, service hash, f), and Add.
class StatTranxStatus final : public KeyPairTable<StatTranxStatusShape> {
 public:
  using KeyPairTable::KeyPairTable;

  // Counts one transaction of (status, service): Count + 1, Time + elapsed, and Error + 1 when
  // the error id is not 0. Nothing when the table refuses the pair.
  void Add(int32_t status, int32_t service_hash, int32_t elapsed, int64_t error_id);
};

}  // namespace tarvek::agent::stat
