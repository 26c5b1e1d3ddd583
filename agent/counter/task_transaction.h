// TaskTransaction: the first counter task. It takes the window's bucket of the service meter and
// fills the transaction fields of the counter pack:
//
//   ServiceCount/Time/Error, Apdex*, TxDbcTime/TxSqlTime/TxHttpcTime (sums / count, float)
//   TxcallerOidMeter, TxcallerGroupMeter, TxcallerPOidMeter (at most 300 callers each, in the
//     meter's order, only when the meter held any), TxcallerUnknown (always)
//   ArrivalRate = arrivals x 1000 / CollectIntervalMs; Tps, RespTime of the window, or with
//     service_metrics_spike_enabled the means over the windows of the last 30 s (avg30, at most
//     6 windows, a window without transactions counting 0)
//   Resp90/Resp95 = RespTime + 1.282 / 1.645 x the standard deviation of the response times,
//     TimeSqrSum
//
// It also sends the hit-map alert events it is configured for (horizontal, then vertical) and,
// for application types 2, 3, 4, 7, 8 and 10, the bucket's HitMapPack1 every window. Any failure
// is logged "KX391" and ends the task's work for the window; the pack still goes out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "agent/config/store.h"
#include "agent/counter/task.h"
#include "agent/meter/meter_active_x.h"
#include "agent/meter/meter_service.h"
#include "common/lang/pack/counter_pack1.h"
#include "common/lang/pack/pack.h"
#include "common/util/hmap/long_key_linked_map.h"

namespace tarvek::agent::data {
class Sender;
}  // namespace tarvek::agent::data

namespace tarvek::agent::trace {
class TraceRoad;
}  // namespace tarvek::agent::trace

namespace tarvek::agent::counter {

// Every member is required; the meters are not owned.
struct TaskTransactionEnv {
  config::ConfigFn config;
  meter::MeterService* service = nullptr;
  meter::MeterActiveX* active = nullptr;
  std::function<void(pack::PackPtr)> send;                                  // Sender::Send
  std::function<void(pack::PackPtr)> send_event;                            // Sender::SendEvent
  std::function<void(std::string_view code, std::string_view text)> print;  // rate-limited
};

// `config`, the Send and SendEvent of `sender` (which outlives the env) and the process log, with
// the meters of `road`.
TaskTransactionEnv ProcessTaskTransactionEnv(trace::TraceRoad& road, config::ConfigFn config,
                                             data::Sender& sender);

inline constexpr int kMaxCallersPerTable = 300;

class TaskTransaction final : public Task {
 public:
  // One window's rate and mean response time.
  struct Item {
    double tps = 0;
    double rtime = 0;
    std::string ToString() const;
  };

  explicit TaskTransaction(TaskTransactionEnv env);

  void Process(pack::CounterPack1& pack) override;

  // Tps and RespTime = the means of the avg30 windows starting at `since` or later; unchanged
  // when there is none.
  void calc(pack::CounterPack1& pack, int64_t since) const;
  // The same over any avg30 map; the shared-memory task keeps one of its own.
  static void calc(const hmap::LongKeyLinkedMap<Item>& avg30, pack::CounterPack1& pack,
                   int64_t since);
  // The service meter's caller tables into the pack; the meter's tables emptied.
  void TxCallerMeter(pack::CounterPack1& pack);
  // The active-transaction meter's per-caller counts into Actx of the caller meters.
  void TxCallerActxMeter(pack::CounterPack1& pack);

 private:
  void ProcessWindow(pack::CounterPack1& pack, const config::Config& conf);

  const TaskTransactionEnv env_;
  // Window start time to its Item; the last 6 windows.
  hmap::LongKeyLinkedMap<Item> avg30_;
};

}  // namespace tarvek::agent::counter
