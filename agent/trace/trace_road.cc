/*
 * Owns the agent's meters, statistics tables, URL detectors, context pool and open-transaction
 * table, and wires them into the TraceEnv that the packet handlers work from. The constructor
 * checks the options, builds the members, fills the env, registers the handlers and then adds the
 * configuration observers. A gate shared with those observers turns their callbacks into no-ops
 * once the road is being destroyed. ProcessTraceRoadOptions assembles the options from the
 * process's store, text dictionary and sender.
 */
#include "agent/trace/trace_road.h"

#include <exception>
#include <utility>

#include "agent/config/config.h"
#include "agent/data/data_text.h"
#include "agent/data/send.h"
#include "agent/trace/tx_handlers.h"
#include "agent/util/logutil/logutil.h"
#include "common/base/check.h"

namespace tarvek::agent::trace {
namespace {

// Returns its argument so that it can sit in a comma expression in the initializer list. An empty
// function is stopped here instead of at its first call. `observers` is not tested because null is
// allowed and means no callbacks are registered.
const TraceRoad::Options& Checked(const TraceRoad::Options& o) {
  CHECK(o.config != nullptr && o.clock != nullptr && o.send_hash_text && o.send && o.send_profile &&
        o.print && o.info && o.param_log)
      << "trace road options incomplete";
  return o;
}

meter::MeterOptions MeterOf(const TraceRoad::Options& o) { return {o.config, o.clock}; }

// Works on a copy, so the caller's options stay as they were. The result points at `alerts`, which
// must therefore outlive the meter built from it.
meter::MeterService::Options WithAlerts(meter::MeterService::Options o,
                                        alert::HitMapAlerts& alerts) {
  o.alerts = &alerts;
  return o;
}

}  // namespace

// Members are initialized in the order the class declares them, whatever the order written here,
// so hit_map_alerts_, whose initializer runs the check, must stay declared ahead of the members
// that read the options. The configuration is read once for the context table: its capacity, load
// factor and maximum are those in force at construction.
TraceRoad::TraceRoad(Options options)
    : hit_map_alerts_((Checked(options), options.hit_map_alerts)),
      meter_service_(WithAlerts(options.meter_service, hit_map_alerts_)),
      meter_sql_(MeterOf(options)),
      meter_httpc_(MeterOf(options)),
      meter_status_(MeterOf(options)),
      meter_users_(MeterOf(options)),
      meter_active_x_(MeterOf(options)),
      meter_gateway_(MeterOf(options)),
      meter_self_(options.meter_self),
      meter_conn_pool_(MeterOf(options)),
      stat_tranx_(options.stat),
      stat_tranx_domain_(options.stat),
      stat_tranx_mt_caller_(options.stat),
      stat_tranx_login_(options.stat),
      stat_tranx_referer_(options.stat),
      stat_sql_(options.stat),
      stat_httpc_(options.stat),
      stat_error_(options.stat),
      stat_remote_ip_(options.stat),
      stat_remote_ip_url_(options.stat),
      stat_user_agent_(options.stat),
      stat_tranx_status_(options.stat),
      stat_tranx_gateway_(options.stat),
      app_ctx_(options.app_ctx),
      param_security_(options.param_key_default, options.param_log),
      sql_texts_(SqlTextCache::Options{options.config, options.send_hash_text}),
      httpc_urls_(URLPatternDetector::Options{options.config}),
      service_urls_(ServiceURLPatternDetector::Options{options.config, options.clock}),
      pool_(TraceContextPool::Make(ContextSeams{options.config, options.clock, &split_senders_,
                                                &split_senders_, options.send_hash_text})),
      contexts_(std::make_unique<TraceContextManager>(
          TraceContextManager::Options::From(*options.config(), &router_, options.clock))) {
  TraceEnv& e = env_;
  e.config = options.config;
  e.clock = options.clock;
  e.contexts = contexts_.get();
  e.pool = pool_.get();
  // Captures the slot's address and not its content, so what the slot holds at each call decides
  // where the context goes.
  e.put_profile = [slot = &profile_queue_](TraceContextPtr c) { slot->Put(std::move(c)); };
  e.meter_service = &meter_service_;
  e.meter_sql = &meter_sql_;
  e.meter_httpc = &meter_httpc_;
  e.meter_status = &meter_status_;
  e.meter_users = &meter_users_;
  e.stat_sql = &stat_sql_;
  e.stat_httpc = &stat_httpc_;
  e.stat_error = &stat_error_;
  e.stat_tranx = &stat_tranx_;
  e.stat_tranx_status = &stat_tranx_status_;
  e.stat_remote_ip = &stat_remote_ip_;
  e.stat_user_agent = &stat_user_agent_;
  e.stat_remote_ip_url = &stat_remote_ip_url_;
  e.stat_tranx_login = &stat_tranx_login_;
  e.stat_tranx_domain = &stat_tranx_domain_;
  e.stat_tranx_referer = &stat_tranx_referer_;
  e.stat_tranx_mt_caller = &stat_tranx_mt_caller_;
  e.app_ctx = &app_ctx_;
  e.service_urls = &service_urls_;
  e.httpc_urls = &httpc_urls_;
  e.sql_texts = &sql_texts_;
  e.param_security = &param_security_;
  // The functions are moved only now because sql_texts_ and the pool took their copies of
  // send_hash_text in the initializer list. After these moves the functions in `options` must not
  // be used; the observers pointer read below is unaffected.
  e.send_hash_text = std::move(options.send_hash_text);
  e.send = std::move(options.send);
  e.send_profile = std::move(options.send_profile);
  e.print = std::move(options.print);
  e.info = std::move(options.info);
  // Comes after the last assignment to env_, so the handlers get the filled env whether they copy
  // it or refer to it.
  RegisterTxHandlers(router_, env_);

  // The callbacks capture `this` and may fire as soon as they are registered, so this waits until
  // the members and the env are ready.
  if (options.observers != nullptr) {
    config::ObserverRegistry& r = *options.observers;
    Observe(r, "StatTranx", [this] { stat_tranx_.Run(); });
    Observe(r, "StatSql", [this] { stat_sql_.Run(); });
    Observe(r, "StatHttpc", [this] { stat_httpc_.Run(); });
    Observe(r, "AppCtxStatCollector", [this] { app_ctx_.Run(); });
    Observe(r, "URLPatternDetector", [this] { httpc_urls_.Run(); });
    Observe(r, "ServiceURLPatternDetector", [this] { service_urls_.Run(); });
  }
  // Runs once directly, with or without observers, instead of waiting for a configuration change.
  app_ctx_.Run();
}

// Taking the lock waits for a callback already in progress; later ones find the gate closed.
// Members are destroyed after this body, so no observer callback reaches a dead table.
TraceRoad::~TraceRoad() {
  MutexLock lock(gate_->mu);
  gate_->open = false;
}

// The callback holds its own reference to the gate, which can thus outlive the road while the
// registry keeps the entry. The lock is held for the whole run, so the road's callbacks run one at
// a time, and `run` must not destroy the road, since the destructor needs the same lock.
void TraceRoad::Observe(config::ObserverRegistry& registry, const std::string& name,
                        std::function<void()> run) {
  registry.Add(name, config::MakeRunnable([gate = gate_, run = std::move(run)] {
                 MutexLock lock(gate->mu);
                 if (gate->open) run();
               }));
}

// Each entry pairs a table's name with its send and clear functions. They hold plain addresses of
// members and do not consult the gate, so the list must not be used after the road is gone.
std::vector<stat::TimingTable> TraceRoad::TimingTables() {
  return {
      {"StatTranx", [t = &stat_tranx_](int64_t time) { t->Send(time); },
       [t = &stat_tranx_] { t->Clear(); }},
      {"StatTranxDomain", [t = &stat_tranx_domain_](int64_t time) { t->Send(time); },
       [t = &stat_tranx_domain_] { t->Clear(); }},
      {"StatTranxMtCaller", [t = &stat_tranx_mt_caller_](int64_t time) { t->Send(time); },
       [t = &stat_tranx_mt_caller_] { t->Clear(); }},
      {"StatTranxLogin", [t = &stat_tranx_login_](int64_t time) { t->Send(time); },
       [t = &stat_tranx_login_] { t->Clear(); }},
      {"StatTranxReferer", [t = &stat_tranx_referer_](int64_t time) { t->Send(time); },
       [t = &stat_tranx_referer_] { t->Clear(); }},
      {"StatSql", [t = &stat_sql_](int64_t time) { t->Send(time); },
       [t = &stat_sql_] { t->Clear(); }},
      {"StatHttpc", [t = &stat_httpc_](int64_t time) { t->Send(time); },
       [t = &stat_httpc_] { t->Clear(); }},
      {"StatError", [t = &stat_error_](int64_t time) { t->Send(time); },
       [t = &stat_error_] { t->Clear(); }},
      {"StatRemoteIp", [t = &stat_remote_ip_](int64_t time) { t->Send(time); },
       [t = &stat_remote_ip_] { t->Clear(); }},
      {"StatRemoteIPURL", [t = &stat_remote_ip_url_](int64_t time) { t->Send(time); },
       [t = &stat_remote_ip_url_] { t->Clear(); }},
      {"StatUserAgent", [t = &stat_user_agent_](int64_t time) { t->Send(time); },
       [t = &stat_user_agent_] { t->Clear(); }},
      {"StatTranxStatus", [t = &stat_tranx_status_](int64_t time) { t->Send(time); },
       [t = &stat_tranx_status_] { t->Clear(); }},
      {"StatTranxGateway", [t = &stat_tranx_gateway_](int64_t time) { t->Send(time); },
       [t = &stat_tranx_gateway_] { t->Clear(); }},
  };
}

// Leaves meter_status_ and meter_gateway_ untouched.
void TraceRoad::ClearMeters() {
  meter_conn_pool_.Clear();
  meter_active_x_.ReInit();
  meter_httpc_.Clear();
  meter_self_.Clear();
  meter_service_.Clear();
  meter_sql_.Clear();
  meter_users_.Clear();
}

// The returned options refer to `store`, `master` and `sender` without owning them, so these must
// outlive the road built from them. The text dictionary is shared instead: the hash-text function
// holds a reference to it.
TraceRoad::Options ProcessTraceRoadOptions(config::ConfigStore& store,
                                           const secure::SecurityMaster& master,
                                           std::shared_ptr<data::ZipPackThread> statistics_zip,
                                           std::shared_ptr<data::DataText> texts,
                                           data::Sender& sender) {
  // Checked up front because the lambda below would dereference it only when the first text is
  // sent.
  CHECK(texts != nullptr);
  const stat::HashTextFn send_hash_text = [texts](contract::TextKind kind, int32_t hash,
                                                  std::string_view text) {
    texts->SendHashText(kind, hash, text);
  };
  TraceRoad::Options o;
  // Set first, since the alert, meter, statistics and collector options below are built from it.
  o.config = config::ReadFrom(store);
  o.clock = &dateutil::SystemClock();
  o.hit_map_alerts = alert::ProcessHitMapAlertsOptions(o.config);
  o.meter_service = meter::ProcessMeterServiceOptions(o.config);
  o.meter_self = meter::ProcessMeterSelfOptions(o.config);
  o.stat = stat::ProcessStatSeams(o.config, std::move(statistics_zip), send_hash_text, sender);
  // The lambda asks `master` at each call, so the collector is not tied to the value present at
  // startup.
  o.app_ctx = appctx::ProcessAppCtxStatCollectorOptions(
      o.config, [&master] { return master.Get(); }, sender);
  // The built-in key goes in first as the fallback: if reading the store throws, the assignment in
  // the try block never happens, the error is logged and startup goes on with this key.
  o.param_key_default = std::string(secure::kBuiltInParamKey);
  try {
    o.param_key_default = store.Get()->ParamKeyDefault;
  } catch (const std::exception& e) {
    logutil::Println("KX1000", " Recover ", e.what());
  }
  o.param_log = [](std::string_view code, std::string_view text) { logutil::Println(code, text); };
  o.send_hash_text = send_hash_text;
  o.send = [&sender](pack::PackPtr p) { sender.Send(std::move(p)); };
  o.send_profile = [&sender](pack::PackPtr p) { sender.SendProfile(std::move(p)); };
  o.print = data::ProcessPrintln();
  o.info = data::ProcessInfoln();
  o.observers = &store.observers();
  return o;
}

}  // namespace tarvek::agent::trace
