/*
 * Turns one window of service-meter data into the transaction fields of the counter pack and sends
 * hit-map packs beside it. ProcessWindow takes the meter's bucket, then fills totals, caller
 * tables, rates and finally percentiles, and this order matters because later steps read fields
 * set by earlier ones. Only avg30_ carries data from one window to the next. An exception ends the
 * remaining steps, but the fields already written stay in the pack.
 */
#include "agent/counter/task_transaction.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include "agent/config/config_log.h"
#include "agent/data/send.h"
#include "agent/data/task_seams.h"
#include "agent/trace/trace_road.h"
#include "common/base/arith.h"
#include "common/base/check.h"
#include "common/base/format.h"
#include "common/util/mathutil/mathutil.h"

namespace tarvek::agent::counter {
namespace {

using config::Join;

constexpr int64_t kAvgBuckets = 101;
constexpr float kAvgLoadFactor = 0.75f;
// This cap and the 30000 ms span both limit the mean, and the tighter one decides. With windows
// 5000 ms apart, seven start times fit the inclusive span, so the cap of six applies; at 10000 ms
// apart only four fit, so the span does.
constexpr int64_t kAvgWindows = 6;
constexpr int64_t kAvgSpanMs = 30000;
constexpr int32_t kCallerBuckets = 101;
constexpr float kCallerLoadFactor = 0.75f;

// Hands back the same reference so that the check can sit in the constructor's initialiser list
// and run before the member is copied.
const TaskTransactionEnv& Checked(const TaskTransactionEnv& env) {
  CHECK(env.config && env.service != nullptr && env.active != nullptr && env.send &&
        env.send_event && env.print)
      << "task transaction env incomplete";
  return env;
}

bool SendsHitMap(int16_t app_type) {
  switch (app_type) {
    case 2:
    case 3:
    case 4:
    case 7:
    case 8:
    case 10:
      return true;
    default:
      return false;
  }
}

// Leaves Actx alone; SetActx fills it in later from the active-transaction meter.
std::shared_ptr<pack::TxMeter> MeterOf(const meter::BucketSimple& b) {
  auto m = std::make_shared<pack::TxMeter>();
  m->Time = b.Timesum;
  m->Count = b.Count;
  m->Error = b.Error;
  return m;
}

// Clamps instead of wrapping: 3000000000 becomes 2147483647, where a plain narrowing would give a
// negative count.
int32_t SaturatedInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// Copies at most kMaxCallersPerTable entries of `from`, in its order, into a new map.
template <typename ToMap, typename FromMap>
std::shared_ptr<ToMap> CopyCallers(const FromMap& from) {
  auto to = std::make_shared<ToMap>(kCallerBuckets, kCallerLoadFactor);
  const auto keys = from.KeyArray();
  const size_t n = std::min<size_t>(keys.size(), kMaxCallersPerTable);
  for (size_t i = 0; i < n; ++i) {
    // A key that yields no bucket is skipped, so the copy can hold fewer entries than the n keys
    // visited.
    if (const auto bucket = from.Get(keys[i])) to->Put(keys[i], MeterOf(*bucket));
  }
  return to;
}

// Sets Actx of the caller meters in `to` (made when absent) from the counts of `from`.
template <typename ToMap, typename FromMap>
void SetActx(std::shared_ptr<ToMap>& to, const FromMap* from) {
  // Returning before the map is made keeps the pack's table null when there are no active callers
  // to add.
  if (from == nullptr || from->IsEmpty()) return;
  if (to == nullptr) to = std::make_shared<ToMap>(kCallerBuckets, kCallerLoadFactor);
  const auto keys = from->KeyArray();
  const size_t n = std::min<size_t>(keys.size(), kMaxCallersPerTable);
  for (size_t i = 0; i < n; ++i) {
    auto m = to->Get(keys[i]);
    // A caller can have transactions in progress without an entry in the window's table, so it
    // gets a new meter here. The map and m share that object, which is why Actx can be set after
    // the Put.
    if (m == nullptr) {
      m = std::make_shared<pack::TxMeter>();
      to->Put(keys[i], m);
    }
    m->Actx = SaturatedInt32(from->Get(keys[i]));
  }
}

}  // namespace

TaskTransactionEnv ProcessTaskTransactionEnv(trace::TraceRoad& road, config::ConfigFn config,
                                             data::Sender& sender) {
  TaskTransactionEnv env;
  env.config = std::move(config);
  env.service = &road.meter_service();
  env.active = &road.meter_active_x();
  env.send = [&sender](pack::PackPtr p) { sender.Send(std::move(p)); };
  env.send_event = [&sender](pack::PackPtr p) { sender.SendEvent(std::move(p)); };
  env.print = data::ProcessPrintln();
  return env;
}

std::string TaskTransaction::Item::ToString() const {
  return Sprintf("[tps=%v, rtime=%v]", tps, rtime);
}

TaskTransaction::TaskTransaction(TaskTransactionEnv env)
    : env_(Checked(env)), avg30_(kAvgBuckets, kAvgLoadFactor) {
  avg30_.SetMax(kAvgWindows);
}

void TaskTransaction::Process(pack::CounterPack1& pack) {
  const auto conf = env_.config();
  // This return comes before the bucket is taken, so while the switch is off the task leaves the
  // service meter untouched.
  if (!conf->CounterEnabledTranx_) {
    if (conf->CounterLogEnabled) env_.print("KX391-01", "Disable counter, tran x");
    return;
  }
  if (conf->CounterLogEnabled) env_.print("KX391-02", "Start counter, tran x");
  try {
    ProcessWindow(pack, *conf);
  } catch (const std::exception& failure) {
    env_.print("KX391", Join("process Recover ", failure.what()));
  }
}

void TaskTransaction::ProcessWindow(pack::CounterPack1& pack, const config::Config& conf) {
  // The bucket is kept until the end of the window's work, because the alert events and the hit
  // map are drawn from it as well as the totals.
  const meter::HitBucketPtr bucket = env_.service->GetAndResetBucket();
  const meter::HitBucketTotals tot = bucket->Totals();

  pack.ServiceCount = tot.Count;
  // Guards the divisions below; an empty window sets only ServiceCount and leaves the other fields
  // as they came. The sums become float before dividing, so a DbcSum of 25 over 2 transactions
  // gives 12.5, not 12.
  if (tot.Count > 0) {
    pack.ServiceTime = tot.Timesum;
    pack.ServiceError = tot.Error;
    pack.ApdexSatisfied = tot.CountSatisfied;
    pack.ApdexTolerated = tot.CountTolerated;
    pack.ApdexTotal = tot.CountTotal;
    pack.TxDbcTime = static_cast<float>(tot.DbcSum) / static_cast<float>(tot.Count);
    pack.TxSqlTime = static_cast<float>(tot.SqlSum) / static_cast<float>(tot.Count);
    pack.TxHttpcTime = static_cast<float>(tot.HttpcSum) / static_cast<float>(tot.Count);
  }

  if (conf.TxCallerMeterEnabled) TxCallerMeter(pack);
  // Must follow TxCallerMeter, which assigns new tables to the pack and would discard any Actx
  // counts written earlier.
  if (conf.ActxMeterEnabled) TxCallerActxMeter(pack);

  int64_t arrival = 0;
  const int64_t interval = pack.CollectIntervalMs;
  // Without a positive interval there is no rate to compute: the arrivals are not taken, and Tps
  // and RespTime keep the values they came with.
  if (interval > 0) {
    arrival = env_.service->TakeArrival();
    // For example, 50 arrivals in 5000 ms give a rate of 10 per second.
    pack.ArrivalRate = static_cast<float>(arrival) * 1000.0f / static_cast<float>(interval);
    if (conf.TpsAvg30Enabled) {
      Item item;
      if (tot.Count > 0) {
        item.tps = 1000.0 * tot.Count / static_cast<double>(interval);
        item.rtime = static_cast<double>(tot.Timesum) / tot.Count;
      }
      // Stored before calc runs so that the current window enters its own mean. A window without
      // transactions is stored as zeros and pulls the mean down: rates of 10, 0 and 20 average to
      // 10.
      avg30_.Put(pack.header.Time, item);
      calc(pack, pack.header.Time - kAvgSpanMs);
    } else if (tot.Count > 0) {
      // For example, 25 transactions with a Timesum of 1000 in 5000 ms give a Tps of 5 and a
      // RespTime of 40.
      pack.Tps = static_cast<float>(1000.0 * tot.Count / static_cast<double>(interval));
      pack.RespTime = FloatToInt32(static_cast<double>(tot.Timesum) / tot.Count);
    } else {
      pack.Tps = 0;
      pack.RespTime = 0;
    }
  }

  if (conf.DebugTxCounterEnabled) {
    env_.print("KX391-03", Sprintf("No Counter service_cnt=%d, service_resp=%d, apdex=%d, %d, %d, "
                                   "arrival=%d, %f, tps=%f, resp=%d",
                                   pack.ServiceCount, pack.ServiceTime, pack.ApdexSatisfied,
                                   pack.ApdexTolerated, pack.ApdexTotal, arrival, pack.ArrivalRate,
                                   pack.Tps, pack.RespTime));
  }

  if (conf.HitMapHorizEventEnabled) {
    if (auto event = bucket->ProcessHorizontalEvent()) env_.send_event(std::move(event));
  }
  if (conf.HitMapVerEventEnabled) {
    if (auto event = bucket->ProcessVerticalEvent()) env_.send_event(std::move(event));
  }

  if (SendsHitMap(conf.AppType)) {
    auto hitmap = bucket->Hitmap();
    hitmap->header.Time = pack.header.Time;
    hitmap->header.Pcode = pack.header.Pcode;
    hitmap->header.Oid = pack.header.Oid;
    hitmap->header.Okind = conf.OKIND;
    hitmap->header.Onode = conf.ONODE;
    env_.send(std::move(hitmap));
  }

  // Runs after the rate block because the percentiles start from RespTime: with RespTime 200 and a
  // deviation of 100, Resp90 is about 328 and Resp95 about 364. The deviation covers this window
  // alone, even when RespTime is the 30-second mean.
  const double sd = mathutil::GetStandardDeviation(tot.Count, tot.Timesum, tot.TimeSqrSum);
  pack.Resp90 = mathutil::GetPct90(pack.RespTime, sd);
  pack.Resp95 = mathutil::GetPct95(pack.RespTime, sd);
  pack.TimeSqrSum = tot.TimeSqrSum;
}

void TaskTransaction::calc(pack::CounterPack1& pack, int64_t since) const {
  calc(avg30_, pack, since);
}

void TaskTransaction::calc(const hmap::LongKeyLinkedMap<Item>& avg30, pack::CounterPack1& pack,
                           int64_t since) {
  double tps = 0;
  double rtime = 0;
  int count = 0;
  for (const int64_t key : avg30.KeyArray()) {
    // The bound is inclusive: a window that starts exactly at since still counts.
    if (key < since) continue;
    const Item item = avg30.Get(key);
    tps += item.tps;
    rtime += item.rtime;
    ++count;
  }
  if (count == 0) return;
  // Windows weigh the same however many transactions they held, so mean times of 100 and 300 give
  // 200 even if one window was far busier.
  pack.Tps = static_cast<float>(tps / count);
  pack.RespTime = FloatToInt32(rtime / count);
}

void TaskTransaction::TxCallerMeter(pack::CounterPack1& pack) {
  const meter::CallerStats stats = env_.service->ResetStat();
  // A null or empty table leaves the pack's pointer as it was, so the pack gets no empty map.
  if (stats.StatByOID != nullptr && !stats.StatByOID->IsEmpty()) {
    pack.TxcallerOidMeter = CopyCallers<pack::TxMeterIntMap>(*stats.StatByOID);
  }
  if (stats.StatByPKIND != nullptr && !stats.StatByPKIND->IsEmpty()) {
    pack.TxcallerGroupMeter = CopyCallers<pack::TxMeterKeyMap>(*stats.StatByPKIND);
  }
  if (stats.StatByPOID != nullptr && !stats.StatByPOID->IsEmpty()) {
    pack.TxcallerPOidMeter = CopyCallers<pack::TxMeterKeyMap>(*stats.StatByPOID);
  }
  pack.TxcallerUnknown = *MeterOf(stats.Unknown);
}

void TaskTransaction::TxCallerActxMeter(pack::CounterPack1& pack) {
  const meter::MeterActiveX& active = *env_.active;
  // The raw pointer is used only during this call; a temporary smart pointer returned by StatByOid
  // would live until the statement ends.
  SetActx(pack.TxcallerOidMeter, active.StatByOid().get());
  SetActx(pack.TxcallerGroupMeter, active.StatByGroup().get());
  SetActx(pack.TxcallerPOidMeter, active.StatByPOid().get());
  // The value is absent when TxCallerMeter did not run. When it did run, its time, count and error
  // are kept and only Actx changes.
  if (!pack.TxcallerUnknown.has_value()) pack.TxcallerUnknown.emplace();
  pack.TxcallerUnknown->Actx = SaturatedInt32(active.Unknown());
}

}  // namespace tarvek::agent::counter
