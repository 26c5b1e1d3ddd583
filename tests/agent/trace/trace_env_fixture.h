// A complete TraceEnv for tests: every meter, statistics table, normaliser and cache made from a
// configuration slot and a manual clock of the test's own, with the dictionary offers, the sends,
// the queued profiles and the log lines captured. The trace lock is the fixture's own router.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/alert/hit_map_alert.h"
#include "agent/trace/trace_env.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/util/dateutil/clock.h"
#include "contract/text_kind.h"
#include "tests/agent/trace/config_slot.h"

namespace tarvek::agent::trace::testing {

// Builds a whole TraceEnv from real meters, statistics tables and caches, with its outlets ending
// in lists a test can read. The members are made first, in declaration order, from the
// configuration slot and the clock; the constructor body then points env at them. Callbacks append
// to the texts, packs, lines or profiles under one mutex, and the accessors copy or take those
// lists under the same mutex, so a test may read while other threads write. No handlers are put on
// the router here; a test that sends packets calls RegisterTxHandlers first.
struct HashText {
  uint8_t kind = 0;  // the kind's wire byte
  int32_t hash = 0;
  std::string text;
  bool operator==(const HashText&) const = default;
};

class TraceEnvFixture {
  // The packs captured, by where they were handed.
  struct Packs {
    // Kept shared: the test reads the packs after the code under test handed them over.
    std::vector<std::shared_ptr<pack::Pack>> sent;
    std::vector<std::shared_ptr<pack::Pack>> profile;
    std::vector<std::shared_ptr<pack::Pack>> zipped;
  };
  using PackList = std::vector<std::shared_ptr<pack::Pack>> Packs::*;

 public:
  // The defaults of application type 3 changed by `change`; the clock starts at `start_ms`.
  explicit TraceEnvFixture(const std::function<void(config::Config&)>& change = nullptr,
                           int64_t start_ms = 1'700'000'000'000)
      : conf(change), clock(start_ms) {
    env.config = conf.Fn();
    env.clock = &clock;
    env.contexts = &contexts;
    env.pool = pool.get();
    // Keeps finished contexts in profiles_ in place of a queue. A test that wants a real queue
    // assigns its own function after construction, and TakeProfiles then finds nothing.
    env.put_profile = [this](TraceContextPtr c) {
      MutexLock l(mu_);
      profiles_.push_back(std::move(c));
    };
    env.meter_service = &meter_service;
    env.meter_sql = &meter_sql;
    env.meter_httpc = &meter_httpc;
    env.meter_status = &meter_status;
    env.meter_users = &meter_users;
    env.stat_sql = &stat_sql;
    env.stat_httpc = &stat_httpc;
    env.stat_error = &stat_error;
    env.stat_tranx = &stat_tranx;
    env.stat_tranx_status = &stat_tranx_status;
    env.stat_remote_ip = &stat_remote_ip;
    env.stat_user_agent = &stat_user_agent;
    env.stat_remote_ip_url = &stat_remote_ip_url;
    env.stat_tranx_login = &stat_tranx_login;
    env.stat_tranx_domain = &stat_tranx_domain;
    env.stat_tranx_referer = &stat_tranx_referer;
    env.stat_tranx_mt_caller = &stat_tranx_mt_caller;
    env.app_ctx = &app_ctx;
    env.service_urls = &service_urls;
    env.httpc_urls = &httpc_urls;
    env.sql_texts = &sql_texts;
    env.param_security = &param_security;
    env.send_hash_text = HashTextFn();
    env.send = Capture(&Packs::sent);
    env.send_profile = Capture(&Packs::profile);
    env.zip_profile = Capture(&Packs::zipped);
    // Both log outlets append to the same list, so Lines() shows them in order of arrival without
    // telling which one was used.
    env.print = env_print();
    env.info = env_print();
  }

  // Captured so far (copies).
  std::vector<HashText> Texts() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return texts_;
  }
  std::vector<HashText> TextsOfKind(contract::TextKind kind) const EXCLUDES(mu_) {
    return TextsOfKind(contract::WireByte(kind));
  }
  // Works on the copy Texts() returns, so the strings can be moved out without touching the
  // capture. The lock is taken inside Texts(), hence it must not be held here.
  std::vector<HashText> TextsOfKind(uint8_t kind) const EXCLUDES(mu_) {
    std::vector<HashText> out;
    for (HashText& t : Texts()) {
      if (t.kind == kind) out.push_back(std::move(t));
    }
    return out;
  }
  // Packs from env.send, from both pack outlets of the statistics tables and from app_ctx share
  // this one list, so a test has to tell them apart by content.
  std::vector<std::shared_ptr<pack::Pack>> Sent() const EXCLUDES(mu_) { return Copy(&Packs::sent); }
  // The captured contexts go back to the pool while it still stands.
  ~TraceEnvFixture() { ClearCaptures(); }
  // Not copyable, because env holds addresses of this object's members and the callbacks hold its
  // this pointer; a copy would still write into the original.
  TraceEnvFixture(const TraceEnvFixture&) = delete;
  TraceEnvFixture& operator=(const TraceEnvFixture&) = delete;

  std::vector<std::shared_ptr<pack::Pack>> SentProfile() const EXCLUDES(mu_) {
    return Copy(&Packs::profile);
  }
  std::vector<std::shared_ptr<pack::Pack>> Zipped() const EXCLUDES(mu_) {
    return Copy(&Packs::zipped);
  }
  std::vector<std::string> Lines() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return lines_;
  }
  // The contexts handed to the profile queue, taken out of the capture.
  std::vector<TraceContextPtr> TakeProfiles() EXCLUDES(mu_) {
    MutexLock l(mu_);
    // Leaves an empty list behind, so a second call returns only contexts queued since. The caller
    // then owns the references and releases them outside the lock.
    return std::exchange(profiles_, {});
  }
  void ClearCaptures() EXCLUDES(mu_) {
    MutexLock l(mu_);
    texts_.clear();
    packs_ = Packs{};
    lines_.clear();
    profiles_.clear();
  }

  // Called from the member initialisers below, so it may use only what is already made there:
  // conf, clock and the capture lists.
  stat::StatSeams StatSeams() {
    return stat::StatSeams{
        conf.Fn(),   &clock,     Capture(&Packs::sent), Capture(&Packs::sent), HashTextFn(),
        env_print(), env_print()};
  }

 private:
  stat::HashTextFn HashTextFn() {
    return [this](contract::TextKind kind, int32_t hash, std::string_view text) {
      MutexLock l(mu_);
      texts_.push_back(HashText{contract::WireByte(kind), hash, std::string(text)});
    };
  }
  // The pointer to member picks the list, so one function serves all three:
  // Capture(&Packs::profile) appends to packs_.profile. The callback holds this and must not be
  // called after the fixture is gone.
  stat::PackFn Capture(PackList into) {
    return [this, into](pack::PackPtr p) {
      MutexLock l(mu_);
      (packs_.*into).push_back(std::move(p));
    };
  }
  // Copies the list but not the packs, so a pack changed through the result is changed in the
  // capture too.
  std::vector<std::shared_ptr<pack::Pack>> Copy(PackList from) const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return packs_.*from;
  }

  // Mutable so that the const accessors can lock it. It and the lists stand before the components,
  // which makes them the last to be destroyed, after everything that holds a capturing callback.
  mutable Mutex mu_;
  std::vector<HashText> texts_ GUARDED_BY(mu_);
  Packs packs_ GUARDED_BY(mu_);
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  std::vector<TraceContextPtr> profiles_ GUARDED_BY(mu_);

 public:
  // Has to stay ahead of the members below, whose initialisers call conf.Fn() and take the address
  // of clock.
  ConfigSlot conf;
  dateutil::ManualClock clock;
  TxRouter router;
  std::shared_ptr<TraceContextPool> pool = TraceContextPool::Make(ContextSeams{conf.Fn(), &clock});
  // The options are worked out once, from the configuration as it stands at construction; the
  // first call makes the reader and the second reads. A later conf.Set does not run this again.
  TraceContextManager contexts{[this] {
    TraceContextManager::Options o =
        TraceContextManager::Options::From(*conf.Fn()(), &router, &clock);
    return o;
  }()};
  // Declared before meter_service, which is given its address and so must be destroyed first.
  alert::HitMapAlerts alerts{{conf.Fn(), &clock}};
  meter::MeterService meter_service{{conf.Fn(), &clock, &alerts}};
  meter::MeterSQL meter_sql{{conf.Fn(), &clock}};
  meter::MeterHTTPC meter_httpc{{conf.Fn(), &clock}};
  meter::MeterStatus meter_status{{conf.Fn(), &clock}};
  meter::MeterUsers meter_users{{conf.Fn(), &clock}};
  stat::StatSql stat_sql{StatSeams()};
  stat::StatHttpc stat_httpc{StatSeams()};
  stat::StatError stat_error{StatSeams()};
  stat::StatTranx stat_tranx{StatSeams()};
  stat::StatTranxStatus stat_tranx_status{StatSeams()};
  stat::StatRemoteIp stat_remote_ip{StatSeams()};
  stat::StatUserAgent stat_user_agent{StatSeams()};
  stat::StatRemoteIPURL stat_remote_ip_url{StatSeams()};
  stat::StatTranxLogin stat_tranx_login{StatSeams()};
  stat::StatTranxDomain stat_tranx_domain{StatSeams()};
  stat::StatTranxReferer stat_tranx_referer{StatSeams()};
  stat::StatTranxMtCaller stat_tranx_mt_caller{StatSeams()};
  // The identity callback makes a new default MasterState at each call, so a test sees no identity
  // set elsewhere.
  appctx::AppCtxStatCollector app_ctx{{conf.Fn(), &clock,
                                       [] { return std::make_shared<const secure::MasterState>(); },
                                       Capture(&Packs::sent), env_print()}};
  ServiceURLPatternDetector service_urls{{conf.Fn(), &clock}};
  URLPatternDetector httpc_urls{{conf.Fn()}};
  SqlTextCache sql_texts{{conf.Fn(), HashTextFn()}};
  // The log callback discards its lines, so they do not appear in Lines().
  secure::ParamSecurity param_security{"PLUMBO", [](std::string_view, std::string_view) {}};
  // Declared last, so it goes before the members it points to.
  TraceEnv env;

 private:
  // Joins code and text with one space, so a line begins with its code and a test can count an
  // event by prefix, as with "KX550-01".
  data::LogFn env_print() {
    return [this](std::string_view code, std::string_view text) {
      MutexLock l(mu_);
      lines_.push_back(std::string(code) + " " + std::string(text));
    };
  }
};

}  // namespace tarvek::agent::trace::testing
