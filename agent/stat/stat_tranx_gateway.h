// StatTranxGateway: finished transactions through an API gateway per (status, URL hash) for one
// statistics period.
//
// Pack Id "gw"; columns "url" I (the URL hash, the key's low half), "status" I (the cell's
// Status, the last one added), "count" I, "error" I, "time" L, "gw_time_sum" L, "api_time_sum"
// L. Limit `stat_txgw_max_count`, read at every lookup; new keys are refused at the limit.
// Faults logged as "KX545".
//
// The table counts only with `stat_txgw_enabled`: Add does nothing without it, so the table
// stays empty and no "gw" pack leaves. Its caller, the telemetry intake, adds only with
// `otel_gateway_enabled`; the gateway figures reach this table when both are on.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "agent/config/config.h"
#include "agent/stat/stat_two_key.h"

namespace tarvek::agent::stat {

// The cell of StatTranxGateway. Sums wrap in two's complement.
struct StatTranxGatewayCount {
  int32_t Count = 0;
  int32_t Error = 0;
  int64_t Time = 0;  // ms
  int32_t Status = 0;
  int64_t GWTime = 0;   // ms
  int64_t APITime = 0;  // ms
};

struct StatTranxGatewayShape {
  using Cell = StatTranxGatewayCount;
  static constexpr std::string_view kId = "gw";
  static constexpr std::string_view kLogCode = "KX545";
  static constexpr std::array<StatColumn, 7> kColumns = {{{"url"},
                                                          {"status"},
                                                          {"count"},
                                                          {"error"},
                                                          {"time", true},
                                                          {"gw_time_sum", true},
                                                          {"api_time_sum", true}}};
  static int32_t Limit(const config::Config& c) { return c.StatTxGatewayMaxCount; }
  static void AppendRow(StatColumns& columns, int64_t key, const Cell& cell) {
    columns.AddRow(
        {PairLow(key), cell.Status, cell.Count, cell.Error, cell.Time, cell.GWTime, cell.APITime});
  }
};

extern template class KeyPairTable<StatTranxGatewayShape>;

// GetService(status, URL hash), UpdateService(status, URL hash, f), and Add.
class StatTranxGateway final : public KeyPairTable<StatTranxGatewayShape> {
 public:
  using KeyPairTable::KeyPairTable;

  // Counts one transaction of (status, url): Count + 1, Status = status, Time + elapsed, GWTime +
  // gateway time, APITime + API time, Error + 1 when the error id is not 0. Nothing without
  // stat_txgw_enabled or when the table refuses the pair.
  void Add(int32_t url, int32_t status, int32_t elapsed, int64_t gateway_ms, int64_t api_ms,
           int64_t error_id);
};

}  // namespace tarvek::agent::stat
