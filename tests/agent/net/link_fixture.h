// LinkFixture: a TcpSession with its own identity, keys and settings (fast retry and poll
// times) for the link tests against the collector simulator.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/net/tcp_session.h"
#include "common/lang/pack/param_pack.h"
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

// A session with its own identity, keys and settings against simulated collectors.
class LinkFixture {
 public:
  LinkFixture(int32_t level, std::vector<std::string> hosts, int port,
              const char* access_key = kSimAccessKey) {
    secure::SecurityMaster::Options mo;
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
  }
  void Start(bool keeper = true) {
    TcpSession::Options o;
    o.settings = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return settings_;
    };
    o.master = master_.get();
    o.keys = &keys_;
    o.set_close_hook = [](std::function<void()>) {};
    o.retry_ms = 50;
    o.keeper_poll_ms = 20;
    o.connection_poll_ms = 10;
    o.start_keeper = keeper;
    session_ = std::make_unique<TcpSession>(std::move(o));
  }
  template <typename F>
  void Change(F f) {
    std::lock_guard<std::mutex> lock(mu_);
    f(settings_);
  }
  TcpSession& session() { return *session_; }
  secure::SecuritySession& keys() { return keys_; }

 private:
  secure::SecuritySession keys_;
  oidutil::OidParam param_;
  std::unique_ptr<secure::SecurityMaster> master_;
  std::mutex mu_;
  LinkSettings settings_;
  std::unique_ptr<TcpSession> session_;
};

inline std::shared_ptr<pack::ParamPack> Param(const std::string& v) {
  auto p = pack::NewParamPack();
  p->PutString("k", v);
  return p;
}

}  // namespace tarvek::agent::net::testing
