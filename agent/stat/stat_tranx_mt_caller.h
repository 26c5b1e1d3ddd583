// StatTranxMtCaller: finished transactions of multi-service traces per calling side and called
// URL (an MtraceKEY) for one statistics period.
//
// Pack Id "mt"; columns "caller_pcode" L, "caller_okind" L, "caller_spec" I, "caller_url" I,
// "spec" I (the CRC-32 of the configured mtrace_spec, 0 when it is empty; the text is registered
// with the text dictionary as kind 53 at every Send that sends), "url" I, "count" I, "error" I,
// "time" L. Limit `stat_mtrace_max_count` as the table was made, the oldest key evicted beyond;
// faults logged as "KX544".
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "agent/config/config.h"
#include "agent/stat/mtrace_key.h"
#include "agent/stat/stat_two_key.h"

namespace tarvek::agent::stat {

struct StatTranxMtCallerShape {
  using Key = MtraceKEY;
  static constexpr bool kWithSpec = true;
  static constexpr std::string_view kId = "mt";
  static constexpr std::string_view kLogCode = "KX544";
  static constexpr std::array<StatColumn, 9> kColumns = {{{"caller_pcode", true},
                                                          {"caller_okind", true},
                                                          {"caller_spec"},
                                                          {"caller_url"},
                                                          {"spec"},
                                                          {"url"},
                                                          {"count"},
                                                          {"error"},
                                                          {"time", true}}};
  static int32_t Limit(const config::Config& c) { return c.StatMtraceMaxCount; }
  static void AppendRow(StatColumns& columns, const MtraceKEY& key, const service::TimeCount& cell,
                        int32_t spec) {
    columns.AddRow({key.CallerPcode, key.CallerOkind, key.CallerSpec, key.CallerUrl, spec, key.Url,
                    cell.Count, cell.Error, cell.Time});
  }
};

extern template class KeyCountTable<StatTranxMtCallerShape>;
using StatTranxMtCaller = KeyCountTable<StatTranxMtCallerShape>;

}  // namespace tarvek::agent::stat
