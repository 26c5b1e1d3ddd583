/*
 * Builds the two hit-map alert events and keeps each kind from repeating too soon. A call compares
 * the local clock with the time of the last event of its kind and returns null inside the
 * interval; otherwise it fills an event and records the new time. The kinds have separate times
 * and intervals, so neither holds back the other.
 */
#include "agent/alert/hit_map_alert.h"

#include <string>
#include <utility>

#include "common/base/check.h"
#include "common/base/format.h"

namespace tarvek::agent::alert {
namespace {

// True while `now` lies within `interval` ms after `last`.
bool WithinInterval(int64_t now, int64_t last, int64_t interval) { return now < last + interval; }

// Checks the pointer before clock_ is bound to it, which happens ahead of the constructor's body.
dateutil::Clock& Required(dateutil::Clock* clock) {
  CHECK(clock != nullptr);
  return *clock;
}

}  // namespace

HitMapAlerts::HitMapAlerts(Options options)
    : config_(std::move(options.config)), clock_(Required(options.clock)) {
  CHECK(config_ != nullptr);
}

std::unique_ptr<pack::EventPack> HitMapAlerts::HitMapVertical(int32_t count, uint8_t level) {
  const int64_t now = clock_.SystemNow();
  // With the last event at 10000 and an interval of 5000, a call at 14999 gets null and one at
  // 15000 an event.
  if (WithinInterval(now, last_ver_.load(), config_()->HitMapVerEventInterval)) return nullptr;
  auto event = pack::NewEventPack();
  event->Level = level;
  event->Title = "HITMAP_VERTICAL";
  event->Message = Sprintf("HitMap vertical %d", count);
  event->Attr.Put("percent", std::to_string(count));
  // Stored only when an event is produced, so calls turned away do not prolong the interval.
  last_ver_.store(now);
  return event;
}

std::unique_ptr<pack::EventPack> HitMapAlerts::HitMapHorizontal(int64_t t) {
  const int64_t now = clock_.SystemNow();
  if (WithinInterval(now, last_horiz_.load(), config_()->HitMapHorizEventInterval)) return nullptr;
  auto event = pack::NewEventPack();
  event->Level = pack::EVENT_LEVEL_CRITICAL;
  event->Title = "HITMAP_HORIZONTAL";
  // The time found, not the hold duration: the message names the response time it reports.
  event->Message = Sprintf("response time is %d ms ", t);
  event->Attr.Put("hitmap_time", std::to_string(t));
  last_horiz_.store(now);
  return event;
}

HitMapAlerts::Options ProcessHitMapAlertsOptions(config::ConfigFn config) {
  return HitMapAlerts::Options{std::move(config), &dateutil::SystemClock()};
}

}  // namespace tarvek::agent::alert
