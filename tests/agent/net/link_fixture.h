// LinkFixture: a TcpSession with its own identity, keys and settings (fast retry and poll
// times) for the link tests against the collector simulator.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/net/tcp_link.h"
#include "agent/net/tcp_session.h"
#include "common/base/env.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/pack/param_pack.h"
#include "common/util/dateutil/clock.h"
#include "tests/agent/net/collector_sim.h"

namespace tarvek::agent::net::testing {

inline bool Eventually(const std::function<bool()>& cond, int64_t ms = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// The process-wide state a session changes (the environment, where the agent's name is decided
// and exported, and the server offset from time-sync replies), put back as it was when this
// goes, so that tests run later in the same process start from the same state.
class ProcessStateGuard {
 public:
  ProcessStateGuard() : env_(Environ()), delta_(dateutil::ServerDelta()) {}
  ~ProcessStateGuard() {
    const std::map<std::string, std::string> saved(env_.begin(), env_.end());
    for (const auto& [name, value] : Environ()) {
      if (saved.count(name) == 0) UnsetEnv(name);
    }
    for (const auto& [name, value] : saved) {
      if (LookupEnv(name) != value) SetEnv(name, value);
    }
    dateutil::SetServerDelta(delta_);
  }
  ProcessStateGuard(const ProcessStateGuard&) = delete;
  ProcessStateGuard& operator=(const ProcessStateGuard&) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> env_;
  int64_t delta_;
};

// A session with its own identity, keys and settings against simulated collectors.
class LinkFixture {
 public:
  LinkFixture(int32_t level, std::vector<std::string> hosts, int port,
              const char* access_key = kSimAccessKey) {
    secure::SecurityMaster::Options mo;
    mo.config = [conf = std::make_shared<const config::Config>()] { return conf; };
    mo.clock = &dateutil::SystemClock();
    mo.session = &keys_;
    mo.oid_param = &param_;
    mo.print = [](std::string_view, std::string_view) {};
    mo.info = mo.print;
    mo.product_uuid = [] { return std::string(); };
    mo.set_pcode = [](int64_t) {};
    mo.set_oid = [](int64_t) {};
    mo.set_values = [](const std::map<std::string, std::string>&) {};
    master_ = std::make_unique<secure::SecurityMaster>(std::move(mo));
    master_->Update(access_key, level);
    settings_.hosts = std::move(hosts);
    settings_.port = port;
    settings_.cypher_level = level;
    settings_.tcp_connection_timeout = 2000;
    settings_.tcp_so_timeout = 5000;
    names_.pattern = "node-a";
  }
  // Fast retry and poll times on the real clock; with `clock` the session keeps its own wait
  // times and waits on that clock.
  void Start(bool keeper = true, dateutil::Clock* clock = nullptr) {
    TcpSession::Options o;
    o.settings = [this]() EXCLUDES(mu_) {
      std::function<void()> hook;
      LinkSettings s;
      {
        MutexLock lock(mu_);
        hook = on_settings_;
        s = settings_;
      }
      if (hook) hook();
      return std::make_shared<const LinkSettings>(std::move(s));
    };
    o.master = master_.get();
    o.keys = &keys_;
    o.set_close_hook = [](std::function<void()>) {};
    o.name_settings = [this]() EXCLUDES(mu_) {
      MutexLock lock(mu_);
      return names_;
    };
    if (clock == nullptr) {
      o.retry_ms = 50;
      o.keeper_poll_ms = 20;
      o.connection_poll_ms = 10;
    }
    o.meter_packet = [this](int64_t bytes) { metered_.fetch_add(bytes); };
    o.clock = clock != nullptr ? clock : &dateutil::SystemClock();
    o.start_keeper = keeper;
    session_ = std::make_unique<TcpSession>(std::move(o));
  }
  // Runs `hook` on the session's task at every read of the settings, before they are returned:
  // a test acts there between two steps of the session.
  void OnSettings(std::function<void()> hook) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    on_settings_ = std::move(hook);
  }
  template <typename F>
  void Change(F f) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    f(settings_);
  }
  secure::SecurityMaster& master() { return *master_; }
  TcpSession& session() { return *session_; }
  // Link options over this session with short waits, so tests run in milliseconds.
  TcpLink::Options FastLinkOptions() {
    TcpLink::Options o;
    o.session = session_.get();
    o.take_timeout_ms = 20;
    o.link_poll_ms = 5;
    o.recv_poll_ms = 5;
    return o;
  }
  // Link options over this session with no tasks: the test turns the link by hand.
  TcpLink::Options HandTurnedLinkOptions() {
    TcpLink::Options o;
    o.session = session_.get();
    o.start_tasks = false;
    return o;
  }
  secure::SecuritySession& keys() { return keys_; }
  // Bytes the session counted for the self-meter.
  int64_t metered() const { return metered_.load(); }

 private:
  ProcessStateGuard process_state_;  // first in, last out: restored after the session has gone
  secure::SecuritySession keys_;
  oidutil::OidParam param_;
  std::unique_ptr<secure::SecurityMaster> master_;
  Mutex mu_;
  LinkSettings settings_ GUARDED_BY(mu_);
  secure::NameSettings names_ GUARDED_BY(mu_);  // no fixed name; the pattern "node-a"
  std::function<void()> on_settings_ GUARDED_BY(mu_);
  std::atomic<int64_t> metered_{0};
  std::unique_ptr<TcpSession> session_;
};

// A clock whose waits pass at once in its own time and are recorded; each also pauses 1 ms of
// real time so that waiting tasks do not spin.
class StepClock final : public dateutil::Clock {
 public:
  StepClock() : now_(dateutil::WallClockMillis()) {}
  int64_t SystemNow() const override { return now_.load(); }
  void Sleep(int64_t ms) override {
    Record(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void WaitFor(MutexLock& lock, CondVar& cv, int64_t ms) override {
    Record(ms);
    cv.WaitFor(lock, 1);
  }
  // How many waits of exactly `ms` were asked for, and every wait asked for.
  size_t Count(int64_t ms) const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    size_t n = 0;
    for (int64_t w : waits_) n += w == ms;
    return n;
  }
  std::vector<int64_t> Waits() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return waits_;
  }

 private:
  void Record(int64_t ms) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    waits_.push_back(ms);
    if (ms > 0) now_.fetch_add(ms);
  }
  std::atomic<int64_t> now_;
  mutable Mutex mu_;
  std::vector<int64_t> waits_ GUARDED_BY(mu_);
};

inline std::unique_ptr<pack::ParamPack> Param(const std::string& v) {
  auto p = pack::NewParamPack();
  p->PutString("k", v);
  return p;
}

}  // namespace tarvek::agent::net::testing
