// StatTranxLogin: finished transactions per (login hash, service hash) for one statistics period.
//
// Pack Id "login"; columns "login" I (login hash), "url" I (service hash), "count" I, "error" I,
// "time" L. Limit `stat_login_max_count` as the table was made, the oldest key evicted beyond;
// faults logged as "KX543".
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "agent/config/config.h"
#include "agent/stat/stat_two_key.h"

namespace tarvek::agent::stat {

struct StatTranxLoginShape : I2CountRows {
  static constexpr std::string_view kId = "login";
  static constexpr std::string_view kLogCode = "KX543";
  static constexpr std::array<StatColumn, 5> kColumns = {
      {{"login"}, {"url"}, {"count"}, {"error"}, {"time", true}}};
  static int32_t Limit(const config::Config& c) { return c.StatLoginMaxCount; }
};

extern template class KeyCountTable<StatTranxLoginShape>;
using StatTranxLogin = KeyCountTable<StatTranxLoginShape>;

}  // namespace tarvek::agent::stat
