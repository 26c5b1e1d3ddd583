// Helpers of the agent/data tests: a configuration record to change, a sender over a capturing
// target with a fixed identity, a sender for code that must not send, and the collector simulator
// wired to a test link.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/apply.h"
#include "agent/config/config_log.h"
#include "agent/config/properties.h"
#include "agent/data/send.h"
#include "agent/net/tcp_link.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/util/dateutil/clock.h"
#include "tests/agent/net/link_fixture.h"
#include "tests/testing/config_record.h"
#include "tests/testing/source_tree.h"

namespace tarvek::agent::data::testing {

using agent::testing::ConfigWith;
using agent::testing::SilentConfigLog;

// The target of a sender handed to code that must not send: each member reports a test failure
// and answers with an empty value.
inline SendTarget RefusingTarget() {
  static dateutil::ManualClock clock;
  SendTarget t;
  t.queue = [](QueueLevel, net::SecurityFlag, pack::PackPtr, bool) {
    ADD_FAILURE() << "a pack was queued through a sender that must not send";
    return false;
  };
  t.identity = [] {
    ADD_FAILURE() << "the identity was read through a sender that must not send";
    return std::make_shared<const secure::MasterState>();
  };
  t.config = [] {
    ADD_FAILURE() << "the configuration was read through a sender that must not send";
    return std::make_shared<const config::Config>();
  };
  t.clock = &clock;
  t.last_connected = [] { return int64_t{0}; };
  return t;
}

struct Queued {
  QueueLevel level;
  net::SecurityFlag flag;
  std::shared_ptr<pack::Pack> pack;  // shared: tests read it after the target took it
  bool flush;
};

// A Sender over a target of the test's own with every member set: a changeable record and
// identity, a manual clock, and either a capture of what is queued or a forward to `forward`.
// The test hands sender() to the code under test.
class SenderFixture {
 public:
  using Forward = std::function<void(QueueLevel, net::SecurityFlag, pack::PackPtr, bool)>;

  explicit SenderFixture(Forward forward = nullptr)
      : forward_(std::move(forward)),
        identity_(Identity()),
        config_(ConfigWith([](config::Config& c) {
          c.OKIND = 11;
          c.OKIND_NAME = "kind-a";
          c.ONODE = 22;
          c.ONODE_NAME = "node-a";
        })),
        sender_(Target()) {}
  SenderFixture(const SenderFixture&) = delete;
  SenderFixture& operator=(const SenderFixture&) = delete;

  Sender& sender() { return sender_; }
  void Configure(const std::function<void(config::Config&)>& change) {
    MutexLock lock(mu_);
    auto c = std::make_shared<config::Config>(*config_);
    change(*c);
    config_ = c;
  }
  std::shared_ptr<const config::Config> Config() {
    MutexLock lock(mu_);
    return config_;
  }
  void SetOid(int32_t oid) {
    MutexLock lock(mu_);
    auto id = std::make_shared<secure::MasterState>(*identity_);
    id->OID = oid;
    identity_ = id;
  }
  std::vector<Queued> Take() {
    MutexLock lock(mu_);
    return std::move(queued_);
  }
  dateutil::ManualClock& clock() { return clock_; }

 private:
  static std::shared_ptr<const secure::MasterState> Identity() {
    auto id = std::make_shared<secure::MasterState>();
    id->PCODE = 1234;
    id->OID = 77;
    id->ONAME = "agent-1";
    return id;
  }
  SendTarget Target() {
    SendTarget t;
    t.queue = [this](QueueLevel level, net::SecurityFlag flag, pack::PackPtr p, bool flush) {
      if (forward_) {
        forward_(level, flag, std::move(p), flush);
        return true;
      }
      MutexLock lock(mu_);
      queued_.push_back({level, flag, std::move(p), flush});
      return true;
    };
    t.identity = [this] {
      MutexLock lock(mu_);
      return identity_;
    };
    t.config = [this] {
      MutexLock lock(mu_);
      return config_;
    };
    t.clock = &clock_;
    t.last_connected = [] { return int64_t{0}; };
    return t;
  }

  const Forward forward_;
  dateutil::ManualClock clock_{1'700'000'000'000};
  Mutex mu_;
  std::shared_ptr<const secure::MasterState> identity_ GUARDED_BY(mu_);
  std::shared_ptr<const config::Config> config_ GUARDED_BY(mu_);
  std::vector<Queued> queued_ GUARDED_BY(mu_);
  Sender sender_;  // last: its target reads the members above
};

// Real time sped up: by default one real microsecond is one millisecond of this clock, so that the
// waits of a running task (1 s, 5 s) pass in a few real milliseconds.
class FastClock final : public dateutil::Clock {
 public:
  // `speed` milliseconds of this clock pass in one real millisecond.
  explicit FastClock(int64_t start_ms, int64_t speed = 1000) : start_ms_(start_ms), speed_(speed) {}
  int64_t SystemNow() const override {
    return start_ms_ + std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - origin_)
                               .count() *
                           speed_ / 1000;
  }
  void Sleep(int64_t ms) override {
    if (ms > 0) std::this_thread::sleep_for(RealTime(ms));
  }
  void WaitFor(MutexLock& lock, CondVar& cv, int64_t ms) override {
    if (ms > 0) cv.native().wait_for(lock.native(), RealTime(ms));
  }

 private:
  std::chrono::microseconds RealTime(int64_t ms) const {
    return std::chrono::microseconds(ms * 1000000 / speed_ / 1000);
  }

  const int64_t start_ms_;
  const int64_t speed_;
  const std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
};

// A clock whose time stands still and whose timed waits last until they are woken, so that a task
// blocked in a timed take stays there until the take gets an item or is released.
class FrozenClock final : public dateutil::Clock {
 public:
  explicit FrozenClock(int64_t now_ms) : now_ms_(now_ms) {}
  int64_t SystemNow() const override { return now_ms_; }
  void Sleep(int64_t) override {}
  void WaitFor(MutexLock& lock, CondVar& cv, int64_t) override { cv.Wait(lock); }

 private:
  const int64_t now_ms_;
};

// The packdump program of this build tree, or "" when there is none.
inline std::string FindPackdump() {
  const std::filesystem::path p = tarvek::testing::BuildTree() / "tools" / "packdump" / "packdump";
  return ::access(p.c_str(), X_OK) == 0 ? p.string() : "";
}

// The collector simulator at cypher level 128 with a session and a link whose sender turns the
// test drives (SendAll), so that what is queued arrives in queue order.
class SimLink {
 public:
  SimLink() : sim_(Args()), fx_(128, {"127.0.0.1"}, sim_.port()) {
    fx_.Change([](net::LinkSettings& s) { s.time_sync_interval_ms = 0; });
    fx_.Start();
    net::TcpLink::Options o;
    o.session = &fx_.session();
    o.start_tasks = false;
    o.take_timeout_ms = 0;
    o.link_poll_ms = 5;
    link_ = std::make_unique<net::TcpLink>(o);
  }
  ~SimLink() { link_->Stop(); }

  // Queues as the agent's link part queues what its sender hands it.
  void Queue(QueueLevel level, net::SecurityFlag flag, pack::PackPtr p, bool flush) {
    if (level == QueueLevel::kHigh) {
      link_->Send(flag, std::move(p), flush);
    } else {
      link_->SendProfile(flag, std::move(p), flush);
    }
  }
  // Writes every queued element, then a flushed marker ParamPack "end-of-batch" so that nothing
  // stays buffered.
  void SendAll() {
    Drain();
    link_->SendProfile(net::SecurityFlag::kPlain, net::testing::Param("end-of-batch"), true);
    Drain();
  }
  net::testing::CollectorSim& sim() { return sim_; }
  bool WaitConnected() {
    return net::testing::Eventually([this] { return LastConnectedTime() > 0; });
  }
  int64_t LastConnectedTime() { return fx_.session().LastConnectedTime(); }

 private:
  void Drain() {
    net::TcpLink::SenderState st = link_->NewSenderState();
    while (link_->Queue().Size1() + link_->Queue().Size2() > 0) link_->SenderTurn(st);
  }
  static std::vector<std::string> Args() {
    std::vector<std::string> a = {"--level", "128"};
    const std::string dump = FindPackdump();
    if (!dump.empty()) a.insert(a.end(), {"--packdump", dump});
    return a;
  }

  net::testing::CollectorSim sim_;
  net::testing::LinkFixture fx_;
  std::unique_ptr<net::TcpLink> link_;
};

// The parsed lines from `from` on that carry a pack named `name`.
inline std::vector<nlohmann::json> PacksNamed(net::testing::CollectorSim& sim, size_t from,
                                              const std::string& name) {
  std::vector<nlohmann::json> out;
  const std::vector<std::string> lines = sim.Lines();
  for (size_t i = from; i < lines.size(); ++i) {
    auto j = nlohmann::json::parse(lines[i], nullptr, false);
    if (j.is_object() && j.contains("pack") && j["pack"].value("name", "") == name) {
      out.push_back(std::move(j));
    }
  }
  return out;
}

}  // namespace tarvek::agent::data::testing
