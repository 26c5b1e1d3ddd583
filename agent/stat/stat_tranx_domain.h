// StatTranxDomain: finished transactions per (host hash, service hash) for one statistics period.
//
// Pack Id "dom"; columns "domain" I (host hash), "url" I (service hash), "count" I, "error" I,
// "time" L. Limit `stat_domain_max_count` as the table was made, the oldest key evicted beyond;
// faults logged as "KX542".
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "agent/config/config.h"
#include "agent/stat/stat_two_key.h"

namespace tarvek::agent::stat {

struct StatTranxDomainShape : I2CountRows {
  static constexpr std::string_view kId = "dom";
  static constexpr std::string_view kLogCode = "KX542";
  static constexpr std::array<StatColumn, 5> kColumns = {
      {{"domain"}, {"url"}, {"count"}, {"error"}, {"time", true}}};
  static int32_t Limit(const config::Config& c) { return c.StatDomainMaxCount; }
};

extern template class KeyCountTable<StatTranxDomainShape>;
using StatTranxDomain = KeyCountTable<StatTranxDomainShape>;

}  // namespace tarvek::agent::stat
