// TaskHttpc and TaskSql: the window's outgoing HTTP calls and SQL executions.
//
// Each takes its meter's window bucket (the meter goes on with a fresh one) into the pack:
//   TaskHttpc  HttpcTime, HttpcCount, HttpcError
//   TaskSql    SqlTime, SqlCount, SqlError, SqlFetchCount, SqlFetchTime
// A second call within the same millisecond of the local clock (`stime`) stops there. Otherwise,
// with httpc_host_meter_enabled / sql_dbc_meter_enabled, the per-host / per-database table is
// taken (the meter goes on with a fresh, empty one) and, when it holds entries, its first 100 in
// table order become HttpcMeter / SqlMeter (101 buckets, load factor 0.75); the rest are dropped
// with it. An empty table leaves the pack's map absent.
//
// The active-transaction meter's per-host and per-database counts have no writer, so they add
// nothing to these maps.
//
// Gates "_counter_enabled_httpc" (KX341-02 / KX341-01, faults "KX341") and "_counter_enabled_sql"
// (KX371-02 / KX371-01, faults "KX371"), each "process Recover".
#pragma once

#include <cstdint>
#include <memory>

#include "agent/counter/counter_task_seams.h"
#include "agent/counter/task.h"
#include "agent/meter/meter_httpc.h"
#include "agent/meter/meter_sql.h"

namespace tarvek::agent::trace {
class TraceRoad;
}  // namespace tarvek::agent::trace

namespace tarvek::agent::counter {

// At most this many hosts or databases reach the pack per window.
inline constexpr int kCallMeterMaxEntries = 100;

class TaskHttpc final : public Task {
 public:
  struct Options {
    CounterTaskSeams seams;
    meter::MeterHTTPC* meter = nullptr;  // required; not owned
  };
  // The meter of `road` and the seams over `sender`.
  static Options ProcessOptions(trace::TraceRoad& road, const config::ConfigFn& config,
                                data::Sender& sender);

  explicit TaskHttpc(Options options);

  void Process(pack::CounterPack1& pack) override;
  const char* Name() const { return "TaskHttpc"; }

 private:
  void Fill(const config::Config& conf, pack::CounterPack1& pack);

  const Options options_;
  int64_t stime_ = 0;
};

class TaskSql final : public Task {
 public:
  struct Options {
    CounterTaskSeams seams;
    meter::MeterSQL* meter = nullptr;  // required; not owned
  };
  // The meter of `road` and the seams over `sender`.
  static Options ProcessOptions(trace::TraceRoad& road, const config::ConfigFn& config,
                                data::Sender& sender);

  explicit TaskSql(Options options);

  void Process(pack::CounterPack1& pack) override;
  const char* Name() const { return "TaskSql"; }

 private:
  void Fill(const config::Config& conf, pack::CounterPack1& pack);

  const Options options_;
  int64_t stime_ = 0;
};

}  // namespace tarvek::agent::counter
