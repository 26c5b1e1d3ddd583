/*
 * Moves what the HTTP-call and SQL meters gathered since the last window into the counter pack.
 * Process reads one config snapshot, which decides both the gate and the optional table, and hands
 * Fill to RunGated. Fill takes the totals first, then compares the clock with stime_, and after
 * that swaps out the per-key table and lets CopyFirst turn it into a pack map. Both reads reset
 * the meter, so a window's figures belong to the pack that took them.
 */
#include "agent/counter/task_call_meters.h"

#include <algorithm>
#include <utility>

#include "agent/trace/trace_road.h"
#include "common/base/check.h"

namespace tarvek::agent::counter {
namespace {

// The first kCallMeterMaxEntries entries of `table` in its order, each made by `convert`; null
// for an empty table.
template <typename Map, typename Table, typename Convert>
std::shared_ptr<Map> CopyFirst(const Table& table, Convert convert) {
  if (table.IsEmpty()) return nullptr;
  auto out = std::make_shared<Map>(101, 0.75f);
  int copied = 0;
  for (const int32_t key : table.KeyArray()) {
    // The cap is tested before the lookup and counts stored entries, so a key without a bucket
    // uses up no place: with 103 keys of which 2 have no bucket, 100 are still stored.
    if (copied == kCallMeterMaxEntries) break;
    const auto bucket = table.Get(key);
    if (bucket == nullptr) continue;
    out->Put(key, convert(*bucket));
    ++copied;
  }
  return out;
}

}  // namespace

TaskHttpc::Options TaskHttpc::ProcessOptions(trace::TraceRoad& road, const config::ConfigFn& config,
                                             data::Sender& sender) {
  // Takes the address of the road's meter, so that meter has to outlive the task.
  return Options{ProcessCounterTaskSeams(config, sender), &road.meter_httpc()};
}

TaskHttpc::TaskHttpc(Options options) : options_(std::move(options)) {
  // The checks read options_, because the parameter has already been moved from.
  CheckedCounterTaskSeams(options_.seams);
  CHECK(options_.meter != nullptr);
}

void TaskHttpc::Process(pack::CounterPack1& pack) {
  const auto conf = options_.seams.config();
  const GateLines lines{"KX341-02", "Start counter, httpc", "KX341-01", "Disable counter, httpc",
                        "KX341",    "process Recover"};
  RunGated(options_.seams, *conf, conf->CounterEnabledHttpc_, lines, [&] { Fill(*conf, pack); });
}

void TaskHttpc::Fill(const config::Config& conf, pack::CounterPack1& pack) {
  const meter::HTTPCBucket bucket = options_.meter->GetBucketReset();
  pack.HttpcTime = bucket.Time;
  pack.HttpcCount = bucket.Count;
  pack.HttpcError = bucket.Error;

  const int64_t now = options_.seams.clock->SystemNow();
  // The totals above are already in the pack, so a repeat in the same millisecond still delivers
  // what was added since the previous take and leaves the host table with the meter. The test is
  // for equality, so a clock that stepped back counts as a new window.
  if (now == stime_) return;
  stime_ = now;

  if (conf.HttpcHostMeterEnabled) {
    // Swap first, then read: an add racing the swap lands whole in one of the two tables.
    const auto hosts = options_.meter->ResetStat();
    auto meters = CopyFirst<pack::HttpcMeterMap>(*hosts, [](const meter::HTTPCBucket& b) {
      auto m = std::make_shared<pack::HttpcMeter>();
      m->Time = b.Time;
      m->Count = b.Count;
      m->Error = b.Error;
      return m;
    });
    if (meters != nullptr) pack.HttpcMeter = std::move(meters);
  }
}

TaskSql::Options TaskSql::ProcessOptions(trace::TraceRoad& road, const config::ConfigFn& config,
                                         data::Sender& sender) {
  return Options{ProcessCounterTaskSeams(config, sender), &road.meter_sql()};
}

TaskSql::TaskSql(Options options) : options_(std::move(options)) {
  CheckedCounterTaskSeams(options_.seams);
  CHECK(options_.meter != nullptr);
}

void TaskSql::Process(pack::CounterPack1& pack) {
  const auto conf = options_.seams.config();
  const GateLines lines{"KX371-02", "Start counter, sql", "KX371-01", "Disable counter, sql",
                        "KX371",    "process Recover"};
  RunGated(options_.seams, *conf, conf->CounterEnabledSql_, lines, [&] { Fill(*conf, pack); });
}

void TaskSql::Fill(const config::Config& conf, pack::CounterPack1& pack) {
  const meter::SQLBucket bucket = options_.meter->GetBucketReset();
  pack.SqlTime = bucket.Time;
  pack.SqlCount = bucket.Count;
  pack.SqlError = bucket.Error;
  pack.SqlFetchCount = bucket.FetchCount;
  pack.SqlFetchTime = bucket.FetchTime;

  const int64_t now = options_.seams.clock->SystemNow();
  if (now == stime_) return;
  stime_ = now;

  if (conf.SqlDbcMeterEnabled) {
    const auto databases = options_.meter->ResetStat();
    // The map gets newly made SqlMeter objects, so the pack keeps no reference to the meter's
    // buckets.
    auto meters = CopyFirst<pack::SqlMeterMap>(*databases, [](const meter::SQLBucket& b) {
      auto m = std::make_shared<pack::SqlMeter>();
      m->Time = b.Time;
      m->Count = b.Count;
      m->Error = b.Error;
      m->FetchCount = b.FetchCount;
      m->FetchTime = b.FetchTime;
      return m;
    });
    if (meters != nullptr) pack.SqlMeter = std::move(meters);
  }
}

}  // namespace tarvek::agent::counter
