// A TraceRoad for tests: made over a configuration slot and a manual clock of the test's own,
// with every way out (sends, texts, profiles, log lines) and every configuration read counted,
// the packs dropped, and no
// configuration observer unless the test hands a registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/secure/security_master.h"
#include "agent/trace/trace_road.h"
#include "common/util/dateutil/clock.h"
#include "tests/agent/trace/config_slot.h"

namespace tarvek::agent::trace::testing {

class TraceRoadFixture {
 public:
  // The defaults of application type 3 changed by `change`.
  explicit TraceRoadFixture(const std::function<void(config::Config&)>& change = nullptr,
                            config::ObserverRegistry* observers = nullptr)
      : conf(change) {
    road = std::make_unique<TraceRoad>(Options(observers));
  }

  // The slot's configuration, counting the reads.
  config::ConfigFn Config() {
    return [this, fn = conf.Fn()] {
      config_reads.fetch_add(1);
      return fn();
    };
  }

  TraceRoad::Options Options(config::ObserverRegistry* observers) {
    TraceRoad::Options o;
    o.config = Config();
    o.clock = &clock;
    o.hit_map_alerts = {conf.Fn(), &clock};
    o.meter_service = {Config(), &clock, nullptr};
    o.meter_self = {.clock = &clock, .interval_ms = [] { return int64_t{5000}; }};
    const auto pack = [this](pack::PackPtr) { packs.fetch_add(1); };
    const auto line = [this](std::string_view, std::string_view) { lines.fetch_add(1); };
    const auto text = [this](contract::TextKind, int32_t, std::string_view) { texts.fetch_add(1); };
    o.stat = stat::StatSeams{Config(), &clock, pack, pack, text, line, line};
    o.app_ctx.config = Config();
    o.app_ctx.clock = &clock;
    o.app_ctx.identity = [] { return std::make_shared<const secure::MasterState>(); };
    o.app_ctx.send_hide = pack;
    o.app_ctx.print = line;
    o.param_key_default = "key";
    o.param_log = line;
    o.send_hash_text = text;
    o.send = pack;
    o.send_profile = pack;
    o.print = line;
    o.info = line;
    o.observers = observers;
    return o;
  }

  ConfigSlot conf;
  dateutil::ManualClock clock{1'700'000'000'000};
  std::atomic<int64_t> packs{0}, lines{0}, texts{0}, config_reads{0};
  std::unique_ptr<TraceRoad> road;  // last: goes first
};

}  // namespace tarvek::agent::trace::testing
