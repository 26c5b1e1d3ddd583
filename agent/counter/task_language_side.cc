/*
 * Gathers counts that arrive as answers to queries and puts them into the counter pack. Background
 * tasks do the asking, and for active states also the receiving, while Process just copies or
 * takes what is there. The two sides of the active-state task meet in the slots under mux_ and in
 * the atomic due time; the pool task finds its answers in the connection-pool meter. Init has to
 * be called before the background tasks do anything.
 */
#include "agent/counter/task_language_side.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "agent/trace/trace_road.h"
#include "common/base/arith.h"
#include "common/base/check.h"

namespace tarvek::agent::counter {
namespace {

constexpr GateLines kActiveStatsLines{"KX313-02", "Start counter, active_stats",
                                      "KX313-01", "Disable counter, active_stats",
                                      "KX313",    "process Recover"};
constexpr GateLines kDbPoolLines{"KX375-02", "Start counter, db pool",
                                 "KX375-01", "Disable counter, db pool",
                                 "KX375",    "process Recover"};

// A background task of period `period_ms` on the seams' clock whose faults are logged with the
// recovery line of `lines`.
task::TaskOptions Background(const CounterTaskSeams& seams, const GateLines& lines,
                             const char* name, std::function<task::Next()> turn) {
  task::TaskOptions o;
  o.name = name;
  o.clock = seams.clock;
  o.turn = std::move(turn);
  o.on_fault = [print = seams.print, lines](const std::exception& fault) {
    print(lines.recover_code, std::string(lines.recover) + fault.what());
    // The pause keeps a turn that fails at once from spinning, above all the collector, whose
    // normal turns follow each other without a wait.
    return task::Next::Wait(100);
  };
  return o;
}

}  // namespace

// --- TaskActiveStatsForPython ---

TaskActiveStatsForPython::Options TaskActiveStatsForPython::ProcessOptions(
    const config::ConfigFn& config, activestats::ActiveStatsQueue& chan, ActiveTxQueries& queries,
    data::Sender& sender) {
  return Options{ProcessCounterTaskSeams(config, sender), &chan, &queries};
}

TaskActiveStatsForPython::TaskActiveStatsForPython(Options options)
    : options_(std::move(options)),
      collector_([this] {
        task::TaskOptions o = Background(CheckedCounterTaskSeams(options_.seams), kActiveStatsLines,
                                         "actstat-collect", [this] {
                                           CollectTurn();
                                           return task::Next::Now();
                                         });
        // Wakes a collector blocked in GetTimeout, so that stopping need not sit out the rest of
        // its wait.
        o.interrupt = [this] { options_.chan->ReleaseTakers(); };
        return o;
      }()),
      timer_(Background(options_.seams, kActiveStatsLines, "actstat-query", [this] {
        QueryTurn();
        return task::Next::Wait(kPeriodMs);
      })) {
  CHECK(options_.chan != nullptr && options_.queries != nullptr);
}

TaskActiveStatsForPython::~TaskActiveStatsForPython() { Stop(); }

void TaskActiveStatsForPython::Init() {
  if (started_.exchange(true)) return;
  collector_.Start();
  timer_.Start();
}

void TaskActiveStatsForPython::Stop() {
  // Both tasks are told to stop before either is joined, so they wind down side by side instead of
  // one after the other.
  collector_.Stop();
  timer_.Stop();
  collector_.Join();
  timer_.Join();
}

void TaskActiveStatsForPython::CollectTurn() {
  const std::shared_ptr<const activestats::ActiveStats> answer =
      options_.chan->GetTimeout(kPeriodMs);
  if (answer == nullptr) return;
  // Locked only after the wait, so Process and QueryTurn are not held up while no answer comes.
  // Adding 1 to a slot at 32767 gives -32768.
  MutexLock lock(mux_);
  for (size_t i = 0; i < active_stats_acc_.size(); ++i) {
    active_stats_acc_[i] = WrapAdd<int16_t>(active_stats_acc_[i], (*answer)[i]);
  }
}

void TaskActiveStatsForPython::QueryTurn() {
  int64_t due = next_active_stats_time_.load();
  if (due == 0 || options_.seams.clock->SystemNow() < due) return;
  // A due time that Process moved meanwhile stays for a later turn.
  if (!next_active_stats_time_.compare_exchange_strong(due, 0)) return;
  {
    // The slots are cleared before the query goes out; clearing them afterwards could wipe answers
    // that had already arrived.
    MutexLock lock(mux_);
    active_stats_acc_.fill(0);
  }
  options_.queries->QueryActiveStats();
}

void TaskActiveStatsForPython::Process(pack::CounterPack1& pack) {
  const auto conf = options_.seams.config();
  // A pack at 10000 makes the query due at 14000. Another pack before then moves the time on, so
  // packs less than 4000 ms apart keep postponing the query.
  next_active_stats_time_.store(options_.seams.clock->SystemNow() + kQueryDelayMs);
  RunGated(options_.seams, *conf, conf->CounterEnabledActiveStats_, kActiveStatsLines, [&] {
    std::vector<int16_t> counts;
    {
      MutexLock lock(mux_);
      // A copy, not a take: the slots keep their counts until QueryTurn clears them, so a pack
      // with no query since the last one still carries the earlier counts.
      counts.assign(active_stats_acc_.begin(), active_stats_acc_.end());
    }
    pack.ActiveStat = std::move(counts);
  });
}

// --- TaskDbPoolForPython ---

TaskDbPoolForPython::Options TaskDbPoolForPython::ProcessOptions(trace::TraceRoad& road,
                                                                 const config::ConfigFn& config,
                                                                 ActiveTxQueries& queries,
                                                                 data::Sender& sender) {
  return Options{ProcessCounterTaskSeams(config, sender), &road.meter_conn_pool(), &queries};
}

TaskDbPoolForPython::TaskDbPoolForPython(Options options)
    : options_(std::move(options)),
      query_(
          Background(CheckedCounterTaskSeams(options_.seams), kDbPoolLines, "dbpool-query", [this] {
            QueryTurn();
            return task::Next::Wait(kPeriodMs);
          })) {
  CHECK(options_.pools != nullptr && options_.queries != nullptr);
}

TaskDbPoolForPython::~TaskDbPoolForPython() { Stop(); }

void TaskDbPoolForPython::Init() {
  if (started_.exchange(true)) return;
  query_.Start();
}

void TaskDbPoolForPython::Stop() {
  query_.Stop();
  query_.Join();
}

void TaskDbPoolForPython::QueryTurn() {
  const int64_t now = options_.seams.clock->SystemNow();
  // After a query at 20000, a turn at 24900 returns and one at 25000 sends. last_time_ moves only
  // after the call, so a query that throws is tried again on a later turn.
  if (now - last_time_.load() < kQueryIntervalMs) return;
  options_.queries->QueryDbConnPool();
  last_time_.store(now);
}

void TaskDbPoolForPython::Process(pack::CounterPack1& pack) {
  const auto conf = options_.seams.config();
  RunGated(options_.seams, *conf, conf->CounterEnabledDBPool_, kDbPoolLines, [&] {
    const std::shared_ptr<meter::ConnPoolBucket> bucket = options_.pools->GetBucketReset();
    // The pack's maps share the bucket, which nobody writes any more.
    pack.DbNumActive = std::shared_ptr<hmap::IntIntMap>(bucket, &bucket->GetActiveMap());
    // The aliasing constructor points at a map inside the bucket but owns the bucket as a whole,
    // so either map keeps it alive after this lambda returns.
    pack.DbNumIdle = std::shared_ptr<hmap::IntIntMap>(bucket, &bucket->GetIdleMap());
  });
}

}  // namespace tarvek::agent::counter
