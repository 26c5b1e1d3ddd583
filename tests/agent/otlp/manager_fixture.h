// Scaffolding of the tests that drive an OTLPManager on a test env: a logger that keeps its lines,
// a clock for the manager's queue workers, the parts a manager runs on (also used by the fuzz
// targets) and a fixture that builds a manager whose seams the test chooses.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/meter/meter_gateway.h"
#include "agent/otlp/otlp_manager.h"
#include "agent/stat/stat_tranx_gateway.h"
#include "agent/trace/api/trace_api.h"
#include "agent/trace/trace_env.h"
#include "common/base/format.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/pack/pack.h"
#include "common/logger/logger.h"
#include "common/util/dateutil/clock.h"
#include "tests/agent/trace/trace_env_fixture.h"
#include "tests/testing/line_log.h"

namespace tarvek::agent::otlp::testing {

inline constexpr int64_t kClockStart = 1'700'000'000'000;  // the fixture clock's start, ms

using tarvek::testing::LineLog;

// The clock of the manager's queue workers: each worker thread sees its own waits pass at once
// (after a short real pause, so they neither spin nor keep Shutdown waiting), while every other
// thread reads the test's manual clock unchanged.
class WorkerClock final : public dateutil::Clock {
 public:
  explicit WorkerClock(const dateutil::Clock& base) : base_(base) {}
  int64_t SystemNow() const override { return base_.SystemNow() + waited_; }
  void Sleep(int64_t ms) override { waited_ += std::max<int64_t>(ms, 0); }
  void WaitFor(MutexLock& lock, CondVar& cv, int64_t ms) override {
    if (ms <= 0) return;
    cv.WaitFor(lock, std::min<int64_t>(ms, 5));
    waited_ += ms;
  }

 private:
  const dateutil::Clock& base_;
  static inline thread_local int64_t waited_ = 0;
};

// What a manager runs on, made from a test env: the transaction api, the meter gateway and the
// statistics of `f`, and a copy of its env for the manager (whose clock the owner may change
// before it builds the manager).
struct ManagerParts {
  explicit ManagerParts(trace::testing::TraceEnvFixture* f)
      : api(f->env, f->router),
        gateway({f->conf.Fn(), &f->clock}),
        stat_gateway(f->StatSeams()),
        manager_env(f->env) {}

  // A manager env on these parts whose seams stay out of the way: -1 for every transaction, the
  // packs dropped, no object name, the host name unreadable.
  OTLPManagerEnv Env() {
    OTLPManagerEnv e;
    e.config = manager_env.config;
    e.trace = &manager_env;
    e.api = &api;
    e.meter_gateway = &gateway;
    e.stat_gateway = &stat_gateway;
    e.next_txid = [] { return int64_t{-1}; };
    e.log_thread = [](pack::PackPtr) {};
    e.send_pack = [](pack::PackPtr) {};
    e.oname = [] { return std::string(); };
    e.hostname = [] { return std::optional<std::string>(); };
    return e;
  }

  trace::api::TraceApi api;
  meter::MeterGateway gateway;
  stat::StatTranxGateway stat_gateway;
  trace::TraceEnv manager_env;
};

// What differs between the managers the tests build.
struct ManagerOptions {
  // Made to the defaults of the fixture's configuration.
  std::function<void(config::Config&)> change = nullptr;
  // The packs for the zip batcher are kept in `logged` and those for the collector link in `sent`
  // (or handed to `on_send`); both are dropped otherwise.
  bool capture_packs = false;
  std::function<int64_t()> next_txid = nullptr;        // -1 for every transaction when empty
  std::optional<std::string> hostname = std::nullopt;  // none: unreadable
};

// A manager on a test env, its queue workers on a WorkerClock, its lines in `log`, its object name
// the test's `oname`.
struct ManagerFixture : trace::testing::TraceEnvFixture, ManagerParts {
  explicit ManagerFixture(ManagerOptions o = {})
      : TraceEnvFixture(o.change, kClockStart), ManagerParts(this) {
    manager_env.clock = &worker_clock;
    OTLPManagerEnv e = Env();
    if (o.next_txid) e.next_txid = std::move(o.next_txid);
    if (o.capture_packs) {
      e.log_thread = [this](pack::PackPtr p) {
        if (on_log) on_log();
        MutexLock l(mu);
        if (fail_after >= 0 && static_cast<int>(logged.size()) >= fail_after) {
          throw std::runtime_error("queue gone");
        }
        logged.push_back(std::move(p));
      };
      e.send_pack = [this](pack::PackPtr p) {
        if (on_send) {
          on_send(std::move(p));
        } else {
          sent.push_back(std::move(p));
        }
      };
    }
    e.oname = [this] {
      MutexLock l(mu);
      return oname;
    };
    e.hostname = [hostname = std::move(o.hostname)] { return hostname; };
    manager =
        std::make_unique<OTLPManager>(std::move(e), std::vector<OTLPOptionPtr>{WithLogger(log)});
  }

  void SetOname(std::string name) {
    MutexLock l(mu);
    oname = std::move(name);
  }
  // The packs kept for the zip batcher so far (copies).
  std::vector<std::shared_ptr<pack::Pack>> LoggedPacks() const {
    MutexLock l(mu);
    return logged;
  }

  mutable Mutex mu;
  // Kept shared: the test reads the packs after the code under test handed them over.
  std::vector<std::shared_ptr<pack::Pack>> logged GUARDED_BY(mu);
  // The zip batcher's queue throws once this many packs were kept; never when negative.
  int fail_after GUARDED_BY(mu) = -1;
  std::string oname GUARDED_BY(mu);
  std::function<void()> on_log;  // runs before a pack for the zip batcher is kept
  std::vector<std::shared_ptr<pack::Pack>> sent;
  std::function<void(pack::PackPtr)>
      on_send;  // takes the collector link's packs in place of `sent`

  std::shared_ptr<LineLog> log = std::make_shared<LineLog>();
  WorkerClock worker_clock{clock};
  std::unique_ptr<OTLPManager> manager;  // last: its workers stop first
};

}  // namespace tarvek::agent::otlp::testing
