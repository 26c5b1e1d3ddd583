/*
 * Runs two paths that meet in a mirror guarded by lock_: a periodic loop exchanges the shared
 * record, and Process turns what was gathered into fields of the counter window. Each cycle
 * replaces the mirror's live figures and adds the request counters to its sums; Process takes the
 * sums, zeroes them and sends them as a metric pack, as transaction fields or both. The reset
 * decision travels the other way, as a flag that Process sets and a cycle clears once the exchange
 * has succeeded. A refusal noted by a cycle keeps Process from reporting until an Open succeeds
 * again.
 */
#include "agent/counter/task_active_stat_shm.h"

#include <string>
#include <utility>

#include "agent/counter/shm_sysv.h"
#include "common/base/arith.h"
#include "common/base/check.h"
#include "common/base/format.h"
#include "common/lang/pack/tag_count_pack.h"

namespace tarvek::agent::counter {
namespace {

constexpr GateLines kLines{"KX392-03", "Start counter, active_stats",
                           "KX392-01", "Disable counter, active_stats",
                           "KX392",    "TaskActiveStatShm process Recover "};
constexpr int64_t kAvgBuckets = 101;
constexpr float kAvgLoadFactor = 0.75f;
constexpr int64_t kAvgWindows = 6;
// Distance from a window's time back to the start of the averaged span: a window at 100000
// averages from 70000 on.
constexpr int64_t kAvgSpanMs = 30000;

// The `shm_enabled` gate before the task's own one; true when the work may run.
bool ShmEnabled(const CounterTaskSeams& seams, const config::Config& conf) {
  if (conf.ShmEnabled) return true;
  if (conf.CounterLogEnabled) seams.print("KX392-02", "Disable shm");
  return false;
}

}  // namespace

TaskActiveStatShm::Options TaskActiveStatShm::ProcessOptions(const config::ConfigFn& config,
                                                             data::Sender& sender) {
  CounterTaskSeams seams = ProcessCounterTaskSeams(config, sender);
  // Has to read seams.info before the next line moves `seams` away.
  auto access = std::make_shared<SysvShmAccess>(seams.info);
  return Options{std::move(seams), std::move(access)};
}

TaskActiveStatShm::TaskActiveStatShm(Options options)
    : options_(std::move(options)), avg30_(kAvgBuckets, kAvgLoadFactor) {
  CheckedCounterTaskSeams(options_.seams);
  CHECK(options_.access != nullptr);
  avg30_.SetMax(kAvgWindows);
}

// The loop's callbacks hold `this`, so the loop must have ended before the members are destroyed.
TaskActiveStatShm::~TaskActiveStatShm() { Stop(); }

// Stop leaves loop_ set, so Start takes effect once in the life of the object; later calls return
// at once.
void TaskActiveStatShm::Start() {
  if (loop_ != nullptr) return;
  task::TaskOptions opts;
  opts.name = "loopProcessShm";
  opts.clock = options_.seams.clock;
  opts.turn = [this] { return Turn(); };
  opts.on_fault = [this](const std::exception& e) {
    options_.seams.print("KX397", std::string("error ") + e.what());
    // The wait after a fault is the default interval, taken without reading the configuration,
    // whose reading may be what failed.
    return task::Next::Wait(kShmDefaultIntervalMs);
  };
  loop_ = std::make_unique<task::PeriodicTask>(std::move(opts));
  loop_->Start();
}

void TaskActiveStatShm::Stop() {
  if (loop_ == nullptr) return;
  loop_->Stop();
  loop_->Join();
  // Only after Join, because the loop's thread uses the attached bytes; detaching earlier could
  // unmap them in the middle of an exchange.
  options_.access->Detach();
}

// The interval is read again after each cycle, so a changed setting takes effect without a
// restart. Zero or a negative value falls back to the default.
task::Next TaskActiveStatShm::Turn() {
  ProcessShm();
  const int64_t interval = options_.seams.config()->ExtActiveStackShmTimeInterval;
  return task::Next::Wait(interval > 0 ? interval : kShmDefaultIntervalMs);
}

void TaskActiveStatShm::ProcessShm() {
  const auto conf = options_.seams.config();
  bool cycled = false;
  if (ShmEnabled(options_.seams, *conf)) {
    RunGated(options_.seams, *conf, conf->CounterEnabledActiveStats_, kLines, [&] {
      // Set before the call, so a cycle that gives up early, for instance on a semaphore timeout,
      // still counts as using the record and keeps the attachment. Only a closed gate leads to the
      // Detach below.
      cycled = true;
      Cycle(*conf);
    });
  }
  // While the record is not used, a segment removed meanwhile is not kept alive by the agent.
  if (!cycled) options_.access->Detach();
}

// One pass: open, settle on a reset, exchange, add to the mirror, note changed switches. lock_ is
// taken in short stretches and is not held while the record is opened or exchanged, so Process
// does not have to wait behind the semaphore.
void TaskActiveStatShm::Cycle(const config::Config& conf) {
  ShmAccess& access = *options_.access;
  access.SetPermissions(conf.ShmMode, conf.ShmGroup);
  std::string reason;
  const bool opened = access.Open(conf.ShmKey, reason);
  const bool refused = !opened && access.Refused();
  bool log_refusal = false;
  {
    MutexLock guard(lock_);
    if (refused) {
      // Nothing of the refused objects is kept or reported; the line is logged once for as long
      // as the same objects stay refused.
      mirror_ = ShmMirror{};
      // Decided under the lock and logged after it. The reason names the uid, mode or size at
      // fault, so a different problem gets a line of its own.
      log_refusal = reason != refusal_;
      refusal_ = reason;
    } else if (opened) {
      // Only a successful Open ends a refusal. One that failed for another reason leaves the text
      // as it is, so Process goes on reporting nothing.
      refusal_.clear();
    }
  }
  if (refused) {
    if (log_refusal) options_.seams.info("KX392", reason);
    return;
  }
  if (!opened) {
    // A negative id means that no segment was obtained. Otherwise the segment was found and a
    // later step failed, so the reason alone is printed.
    if (access.shm_id() < 0) {
      options_.seams.print("KX392-04", "Not found shmid " + std::to_string(access.shm_id()) + "," +
                                           std::to_string(access.sem_id()) + " " + reason);
    } else {
      options_.seams.print("KX392", reason);
    }
    return;
  }

  // With ActiveStatEnabled off each cycle resets, so the slots do not build up; with it on, the
  // flag last left by Process decides.
  bool reset = true;
  if (conf.ActiveStatEnabled) {
    MutexLock guard(lock_);
    reset = reset_active_stat_;
  }
  const uint64_t config = SwitchWord1(conf);
  const uint64_t config1 = SwitchWord2(conf);
  ShmAgentFields fields;
  fields.current_time = static_cast<uint64_t>(options_.seams.clock->SystemNow());
  fields.config = config;
  fields.config1 = config1;
  fields.config2 = 0;
  fields.last_time = static_cast<uint64_t>(conf.PCODE);
  fields.oid = static_cast<int32_t>(conf.OID);

  ShmRecord record{};
  // Without ActiveStatEnabled nothing is read out: the counters are wiped by the reset and the
  // mirror gets no part of them.
  if (!ExchangeRecord(access, conf.ActiveStatEnabled ? &record : nullptr, fields, reset, reason)) {
    options_.seams.print("KX392", reason);
    return;
  }

  if (conf.ActiveStatEnabled) {
    {
      MutexLock guard(lock_);
      ShmMirror& m = mirror_;
      namespace slot = contract::active_slot;
      // The slots are running figures, so the newest read replaces the one before.
      m.MethodCount = record.active_stat[slot::kRunning];
      m.HttpcCount = record.active_stat[slot::kHttpc];
      m.SqlCount = record.active_stat[slot::kSql];
      m.DbcCount = record.active_stat[slot::kDbc];
      m.SocketCount = record.active_stat[slot::kSocket];
      // `record` was copied before the agent's write, so the time, Pcode and Oid here are those
      // already in the record, not the ones just put into `fields`.
      m.CurrentTime = record.current_time;
      m.CurrentCount = record.current_count;
      m.Pcode = static_cast<int64_t>(record.last_time);
      m.Oid = record.oid;
      // Several cycles can fall into one window, so the counters are summed: reads of 3, 0 and 4
      // reach Process as 7.
      m.TpsCount += record.tps_count;
      m.SatisfiedCount += record.satisfied_count;
      m.ToleratedCount += record.tolerated_count;
      m.ReqCount += record.req_count;
      m.RespSum += record.resp_sum;
      m.BasetimeCount += record.basetime_count;
      m.IgnoreCount += record.ignore_count;
      m.IgnoreRespSum += record.ignore_resp_sum;
      // Reached only after a successful exchange. A failed one has returned above, so the request
      // stays pending and the reset time is not moved.
      if (reset) {
        last_reset_time_ = options_.seams.clock->SystemNow();
        reset_active_stat_ = false;
      }
    }
    if (conf.ActiveStatLogEnabled) {
      options_.seams.print(
          "KX393", Sprintf("%d %d %d 1 %d %d %d %d %d", access.shm_id(), access.sem_id(),
                           record.current_time, record.active_stat[0], record.active_stat[1],
                           record.active_stat[2], record.active_stat[3], record.active_stat[4]));
      options_.seams.print(
          "KX393-01", Sprintf("%d %d %d %d %d %d %d %d", record.tps_count, record.satisfied_count,
                              record.tolerated_count, record.req_count, record.resp_sum,
                              record.basetime_count, record.ignore_count, record.ignore_resp_sum));
    }
  }

  bool changed = false;
  {
    MutexLock guard(lock_);
    // Compared and stored whether or not logging is on, so turning the log on later does not
    // report an old change.
    if (config != last_config_ || config1 != last_config1_ || last_config2_ != 0) {
      last_config_ = config;
      last_config1_ = config1;
      last_config2_ = 0;
      changed = true;
    }
  }
  if (changed && conf.ActiveStatLogEnabled) {
    options_.seams.info("KX394",
                        Sprintf("Shm config changed time=%d, reset=%v, flag=%b, flag1=%b, flag2=%b",
                                fields.current_time, reset, config, config1, uint64_t{0}));
  }
}

void TaskActiveStatShm::Process(pack::CounterPack1& pack) {
  const auto conf = options_.seams.config();
  if (!ShmEnabled(options_.seams, *conf)) return;
  RunGated(options_.seams, *conf, conf->CounterEnabledActiveStats_, kLines, [&] {
    if (Refused()) return;  // the record's figures are not the agent's to report
    if (conf->ActiveStatEnabled) {
      // Works on a copy, so lock_ is free again before IsReset, which takes it itself.
      const ShmMirror m = Mirror();
      pack.ActiveStat = {static_cast<int16_t>(m.MethodCount), static_cast<int16_t>(m.SqlCount),
                         static_cast<int16_t>(m.HttpcCount), static_cast<int16_t>(m.DbcCount),
                         static_cast<int16_t>(m.SocketCount)};
      // Adds the narrowed values, so IsReset judges the same figures that the pack carries.
      int32_t sum = 0;
      for (const int16_t v : pack.ActiveStat) sum += v;
      // ActSvcCount is read from the pack and not set here, so it must have been filled in before
      // this task runs.
      const bool reset = IsReset(pack.ActSvcCount, sum);
      {
        MutexLock guard(lock_);
        // Stored either way: a request that no cycle has carried out yet is withdrawn when this
        // window finds no reason for it.
        reset_active_stat_ = reset;
      }
      if (reset && conf->ActiveStatLogEnabled) {
        options_.seams.info("KX393-02", Sprintf("Reset Active Status atx_cnt=%d, astat_cnt=%d",
                                                pack.ActSvcCount, sum));
      }
    } else {
      MutexLock guard(lock_);
      reset_active_stat_ = true;
    }

    ShmMirror sums;
    {
      MutexLock guard(lock_);
      // Copying and zeroing under one hold of the lock keeps a cycle from adding in between, which
      // would lose counts. The live figures stay for the next window.
      sums = mirror_;
      ShmMirror& m = mirror_;
      m.TpsCount = m.SatisfiedCount = m.ToleratedCount = m.ReqCount = 0;
      m.RespSum = 0;
      m.BasetimeCount = m.IgnoreCount = 0;
      m.IgnoreRespSum = 0;
    }
    if (conf->ShmSendMetricsEnabled) SendMetrics(pack, sums);
    if (conf->ShmTxCounterEnabled) TxCounter(*conf, pack, sums);
  });
}

void TaskActiveStatShm::TxCounter(const config::Config& conf, pack::CounterPack1& pack,
                                  const ShmMirror& s) {
  // The first window is skipped, since the sums gathered before it need not cover exactly its
  // Duration.
  if (!is_start_) {
    is_start_ = true;
    return;
  }
  pack.ServiceCount = static_cast<int32_t>(s.TpsCount);
  if (s.TpsCount != 0) {
    pack.ServiceTime = static_cast<int64_t>(s.RespSum);
    pack.ApdexSatisfied = static_cast<int32_t>(s.SatisfiedCount);
    pack.ApdexTolerated = static_cast<int32_t>(s.ToleratedCount);
    pack.ApdexTotal = static_cast<int32_t>(s.TpsCount);
  }
  int64_t arrival = 0;
  // Duration is a divisor below, so a window without one gets no rates and adds nothing to the
  // average. With Duration 5, ReqCount 50, TpsCount 40 and RespSum 8000, the arrival rate is 10,
  // tps is 8 and rtime is 200.
  if (pack.Duration > 0) {
    arrival = s.ReqCount;
    pack.ArrivalRate = static_cast<float>(s.ReqCount) / static_cast<float>(pack.Duration);
    TaskTransaction::Item item;
    if (s.TpsCount != 0) {
      item.tps = static_cast<double>(s.TpsCount) / pack.Duration;
      item.rtime = static_cast<double>(s.RespSum) / s.TpsCount;
    }
    // Put before calc, so the current window is already in the table that calc reads.
    avg30_.Put(pack.header.Time, item);
    calc(pack, pack.header.Time - kAvgSpanMs);
  }
  if (conf.DebugTxCounterEnabled) {
    options_.seams.print(
        "KX396",
        Sprintf("Shm Counter service_cnt=%d, service_resp=%d, apdex=%d, %d, %d, "
                "arrival=%d, %f, tps=%f, resp=%d",
                pack.ServiceCount, pack.ServiceTime, pack.ApdexSatisfied, pack.ApdexTolerated,
                pack.ApdexTotal, arrival, pack.ArrivalRate, pack.Tps, pack.RespTime));
  }
}

void TaskActiveStatShm::calc(pack::CounterPack1& pack, int64_t since) const {
  TaskTransaction::calc(avg30_, pack, since);
}

// Takes lock_, so the caller must not hold it. A true answer does not move last_reset_time_; the
// cycle does that once the reset is done, so the elapsed time keeps growing until then.
bool TaskActiveStatShm::IsReset(int32_t active, int32_t stat) {
  const auto conf = options_.seams.config();
  const bool log = conf->ActiveStatLogEnabled;
  const data::LogFn& info = options_.seams.info;
  const int64_t now = options_.seams.clock->SystemNow();
  MutexLock guard(lock_);
  if (log) {
    info("KX393-10",
         Sprintf("[isReset] Called: activeCount=%d, statCount=%d, LastResetTime=%d, now=%d", active,
                 stat, last_reset_time_, now));
  }
  // Zero means that no reset time is known yet. The first call only starts the clock, so both
  // intervals below count from it.
  if (last_reset_time_ == 0) {
    last_reset_time_ = now;
    if (log) {
      info("KX393-11",
           Sprintf("[isReset] First time initialization, LastResetTime=%d", last_reset_time_));
    }
    return false;
  }
  const int64_t elapsed_ms = WrapSub(now, last_reset_time_);
  const int64_t elapsed_s = elapsed_ms / 1000;
  const int32_t interval_atc = conf->ActiveStatResetIntervalByActiveTxCount;
  if (interval_atc > 0 && elapsed_ms >= int64_t{interval_atc} * 1000) {
    if (log) {
      info("KX393-12",
           Sprintf("[isReset] ActiveStatResetIntervalByActiveTxCount check: interval=%d, "
                   "elapsed=%d",
                   interval_atc, elapsed_s));
    }
    // When the window shows no active transaction, the shared slots can be cleared without
    // comparing figures.
    if (active == 0) {
      if (log) info("KX393-13", "[isReset] activeCount is 0, returning true");
      return true;
    }
    const int32_t rate = conf->ActiveStatResetRateByActiveTxCount;
    if (rate > 0) {
      const int64_t extra = int64_t{active} * (rate / 100);
      const int64_t limit = active < 100 ? 50 : int64_t{active} + extra;
      if (log) {
        info("KX393-14", Sprintf("[isReset] Rate check: rate=%d, limit=%d, max=%d, statCount=%d",
                                 rate, extra, limit, stat));
      }
      if (stat > limit) {
        if (log) {
          info("KX393-15",
               Sprintf("[isReset] statCount(%d) > max(%d), returning true", stat, limit));
        }
        return true;
      }
    }
  }
  const int32_t interval = conf->ActiveStatResetInterval;
  // Looks at elapsed time alone, whatever the counts are, and is reached when the rule above gave
  // no reason. An interval of 60 answers true from 60000 ms on; 0 or less turns the rule off.
  if (interval > 0 && elapsed_ms >= int64_t{interval} * 1000) {
    if (log) {
      info("KX393-16", Sprintf("[isReset] ActiveStatResetInterval check: interval=%d, elapsed=%d, "
                               "returning true",
                               interval, elapsed_s));
    }
    return true;
  }
  if (log) info("KX393-17", "[isReset] No reset condition met, returning false");
  return false;
}

// The header is copied from the window's pack, so the metrics carry the same time and origin as
// the window. The names sent are not all the mirror's: IgnoreCount goes out as ignoretime_count.
void TaskActiveStatShm::SendMetrics(const pack::CounterPack1& pack, const ShmMirror& s) {
  auto p = pack::NewTagCountPack();
  p->Category = "php_shm";
  p->header.Pcode = pack.header.Pcode;
  p->header.Oid = pack.header.Oid;
  p->header.Okind = pack.header.Okind;
  p->header.Onode = pack.header.Onode;
  p->header.Time = pack.header.Time;
  p->Put("tps_count", s.TpsCount);
  p->Put("satisfied_count", s.SatisfiedCount);
  p->Put("tolerated_count", s.ToleratedCount);
  p->Put("req_count", s.ReqCount);
  p->Put("resp_sum", s.RespSum);
  p->Put("basetime_count", s.BasetimeCount);
  p->Put("ignoretime_count", s.IgnoreCount);
  p->Put("ignore_resp_sum", s.IgnoreRespSum);
  options_.seams.send(std::move(p));
}

ShmMirror TaskActiveStatShm::Mirror() const {
  MutexLock guard(lock_);
  return mirror_;
}

// The text doubles as the state, which works because a refusing Open has to give a non-empty
// reason.
bool TaskActiveStatShm::Refused() const {
  MutexLock guard(lock_);
  return !refusal_.empty();
}

bool TaskActiveStatShm::ResetPending() const {
  MutexLock guard(lock_);
  return reset_active_stat_;
}

int64_t TaskActiveStatShm::LastResetTime() const {
  MutexLock guard(lock_);
  return last_reset_time_;
}

// The loop starts only after the constructor has finished, so its thread cannot meet a half-built
// task.
std::shared_ptr<TaskActiveStatShm> NewTaskActiveStatShm(TaskActiveStatShm::Options options) {
  auto task = std::make_shared<TaskActiveStatShm>(std::move(options));
  task->Start();
  return task;
}

}  // namespace tarvek::agent::counter
