// HitMapAlerts: the two hit-map alert events and the time each was last produced.
//
// HitMapVertical (many response-time columns occupied) and HitMapHorizontal (responses at or
// above a base time) each build an EventPack, or nothing while their interval
// (hitmap_ver_event_interval / hitmap_horiz_event_interval ms, read at every call) has not passed
// since the last event of the same kind. Time is the local clock (SystemNow, without the server
// delta). The identity, time and id of an event are left to the send entry point that queues it.
//
//   vertical:   Level = level, Title "HITMAP_VERTICAL", Message "HitMap vertical <count>",
//               Attr {"percent": "<count>"}
//   horizontal: Level 30, Title "HITMAP_HORIZONTAL", Message "response time is <t> ms ",
//               Attr {"hitmap_time": "<t>"}
// where t is the lower time bound (ms) of the first hit-map column found at or above the base
// time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "agent/config/store.h"
#include "common/lang/pack/event_pack.h"
#include "common/util/dateutil/clock.h"

namespace tarvek::agent::alert {

class HitMapAlerts {
 public:
  // Both seams are required (the constructor checks them).
  struct Options {
    config::ConfigFn config;
    dateutil::Clock* clock = nullptr;  // not owned
  };

  explicit HitMapAlerts(Options options);

  // The event for `count` occupied columns of 100 at `level`, or nullptr within the interval.
  std::unique_ptr<pack::EventPack> HitMapVertical(int32_t count, uint8_t level);
  // The event for a response time of `t` ms, or nullptr within the interval.
  std::unique_ptr<pack::EventPack> HitMapHorizontal(int64_t t);

  // Epoch ms of the last event of each kind; 0 before the first.
  int64_t LastHitMapVerEvent() const { return last_ver_.load(); }
  int64_t LastHitMapHorizEvent() const { return last_horiz_.load(); }
  int64_t SystemNow() const { return clock_.SystemNow(); }

 private:
  const config::ConfigFn config_;
  dateutil::Clock& clock_;
  // Written only by the counter task, which asks for the events; atomic so that anyone may read
  // them.
  std::atomic<int64_t> last_ver_{0};
  std::atomic<int64_t> last_horiz_{0};
};

// `config` and the system clock.
HitMapAlerts::Options ProcessHitMapAlertsOptions(config::ConfigFn config);

}  // namespace tarvek::agent::alert
