// StatTranxReferer: finished transactions per (referer key, service hash) for one statistics
// period.
//
// Pack Id "referer"; columns "referer" I (referer key), "url" I (service hash), "count" I, "error"
// I, "time" L. Limit `stat_referer_max_count` as the table was made, the oldest key evicted beyond;
// faults logged as "KX545".
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "agent/config/config.h"
#include "agent/stat/stat_two_key.h"

namespace tarvek::agent::stat {

struct StatTranxRefererShape : I2CountRows {
  static constexpr std::string_view kId = "referer";
  static constexpr std::string_view kLogCode = "KX545";
  static constexpr std::array<StatColumn, 5> kColumns = {
      {{"referer"}, {"url"}, {"count"}, {"error"}, {"time", true}}};
  static int32_t Limit(const config::Config& c) { return c.StatRefererMaxCount; }
};

extern template class KeyCountTable<StatTranxRefererShape>;
using StatTranxReferer = KeyCountTable<StatTranxRefererShape>;

}  // namespace tarvek::agent::stat
