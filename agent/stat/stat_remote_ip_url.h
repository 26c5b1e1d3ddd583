// StatRemoteIPURL: finished transactions per (client IPv4 address, service hash) for one
// statistics period.
//
// Pack Id "ip-url"; columns "ip" I (the address, the key's high half), "url" I (the service
// hash, its low half), "count" I, "error" I, "time" L. Limit `stat_ipurl_max_count`, read at
// every lookup; new keys are refused at the limit. Faults logged as "KX545".
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "agent/config/config.h"
#include "agent/stat/stat_two_key.h"

namespace tarvek::agent::stat {

struct StatRemoteIPURLShape {
  using Cell = service::TimeCount;
  static constexpr std::string_view kId = "ip-url";
  static constexpr std::string_view kLogCode = "KX545";
  static constexpr std::array<StatColumn, 5> kColumns = {
      {{"ip"}, {"url"}, {"count"}, {"error"}, {"time", true}}};
  static int32_t Limit(const config::Config& c) { return c.StatIPURLMaxCount; }
  static void AppendRow(StatColumns& columns, int64_t key, const Cell& cell) {
    columns.AddRow({PairHigh(key), PairLow(key), cell.Count, cell.Error, cell.Time});
  }
};

extern template class KeyPairTable<StatRemoteIPURLShape>;
// GetService(client address, service hash) and UpdateService(client address, service hash, f).
using StatRemoteIPURL = KeyPairTable<StatRemoteIPURLShape>;

}  // namespace tarvek::agent::stat
