// TraceRoad: the state of the transaction road, owned in one place. It holds the meters (with the
// hit-map alerts of the service meter) and statistics tables the transactions feed, the
// open-transaction table with its context pool and router, the URL normalisers, the normalised-SQL
// cache, the application-context collector and the parameter key, and gives the TraceEnv that wires
// them for the handlers.
//
// The agent's composition root makes one before every part and destroys it after every part has
// stopped and gone; a test makes its own. The constructor registers the transaction handlers on
// the router, starts no thread and, when `observers` is given, registers the reloads of the
// components that follow the configuration ("AppCtxStatCollector", "ServiceURLPatternDetector",
// "StatHttpc", "StatSql", "StatTranx", "URLPatternDetector"). The registry keeps those entries;
// once the road is destroyed they do nothing (the destructor waits for a reload in progress).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/alert/hit_map_alert.h"
#include "agent/appctx/app_ctx_stat_collector.h"
#include "agent/config/observer.h"
#include "agent/config/store.h"
#include "agent/data/data_text.h"
#include "agent/meter/meter_active_x.h"
#include "agent/meter/meter_conn_pool.h"
#include "agent/meter/meter_gateway.h"
#include "agent/meter/meter_httpc.h"
#include "agent/meter/meter_options.h"
#include "agent/meter/meter_self.h"
#include "agent/meter/meter_service.h"
#include "agent/meter/meter_sql.h"
#include "agent/meter/meter_status.h"
#include "agent/meter/meter_users.h"
#include "agent/secure/param_security.h"
#include "agent/stat/stat_error.h"
#include "agent/stat/stat_httpc.h"
#include "agent/stat/stat_remote_ip.h"
#include "agent/stat/stat_remote_ip_url.h"
#include "agent/stat/stat_seams.h"
#include "agent/stat/stat_sql.h"
#include "agent/stat/stat_tranx.h"
#include "agent/stat/stat_tranx_domain.h"
#include "agent/stat/stat_tranx_gateway.h"
#include "agent/stat/stat_tranx_login.h"
#include "agent/stat/stat_tranx_mt_caller.h"
#include "agent/stat/stat_tranx_referer.h"
#include "agent/stat/stat_tranx_status.h"
#include "agent/stat/stat_user_agent.h"
#include "agent/stat/timing_sender.h"
#include "agent/trace/profile_queue.h"
#include "agent/trace/profile_split_tx_collector.h"
#include "agent/trace/service_url_pattern_detector.h"
#include "agent/trace/sql_text_cache.h"
#include "agent/trace/trace_context.h"
#include "agent/trace/trace_context_manager.h"
#include "agent/trace/trace_env.h"
#include "agent/trace/tx_put.h"
#include "agent/trace/url_pattern_detector.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"

namespace tarvek::agent::trace {

class TraceRoad {
 public:
  // Every member is required except `observers`.
  struct Options {
    config::ConfigFn config;
    dateutil::Clock* clock = nullptr;  // not owned
    alert::HitMapAlerts::Options hit_map_alerts;
    meter::MeterService::Options meter_service;  // its `alerts` are the road's
    meter::MeterSelf::Options meter_self;
    stat::StatSeams stat;  // the statistics tables'
    appctx::AppCtxStatCollector::Options app_ctx;
    std::string param_key_default;  // the parameter key before any key file is read
    secure::ParamSecurity::LogFn param_log;
    // The env's edges (see TraceEnv); put_profile is the road's profile slot, zip_profile stays
    // absent.
    stat::HashTextFn send_hash_text;
    stat::PackFn send;
    stat::PackFn send_profile;
    data::LogFn print;
    data::LogFn info;
    config::ObserverRegistry* observers = nullptr;  // not owned; none registered when absent
  };

  explicit TraceRoad(Options options);
  ~TraceRoad();
  TraceRoad(const TraceRoad&) = delete;
  TraceRoad& operator=(const TraceRoad&) = delete;

  // The handlers' env over this road's components; valid as long as the road.
  const TraceEnv& Env() const { return env_; }

  // Where finished transactions go, and where the chunked collectors of the road's contexts hand
  // their chunks and children: the profile sender's owner installs its queue and split senders
  // here while they run.
  ProfileQueueSlot& profile_queue() { return profile_queue_; }
  SplitSenderSlot& split_senders() { return split_senders_; }

  TxRouter& router() { return router_; }
  TraceContextManager& contexts() { return *contexts_; }
  TraceContextPool& pool() { return *pool_; }

  meter::MeterService& meter_service() { return meter_service_; }
  meter::MeterSQL& meter_sql() { return meter_sql_; }
  meter::MeterHTTPC& meter_httpc() { return meter_httpc_; }
  meter::MeterStatus& meter_status() { return meter_status_; }
  meter::MeterUsers& meter_users() { return meter_users_; }
  meter::MeterActiveX& meter_active_x() { return meter_active_x_; }
  meter::MeterGateway& meter_gateway() { return meter_gateway_; }
  meter::MeterSelf& meter_self() { return meter_self_; }
  meter::MeterConnPool& meter_conn_pool() { return meter_conn_pool_; }

  stat::StatTranx& stat_tranx() { return stat_tranx_; }
  stat::StatTranxDomain& stat_tranx_domain() { return stat_tranx_domain_; }
  stat::StatTranxMtCaller& stat_tranx_mt_caller() { return stat_tranx_mt_caller_; }
  stat::StatTranxLogin& stat_tranx_login() { return stat_tranx_login_; }
  stat::StatTranxReferer& stat_tranx_referer() { return stat_tranx_referer_; }
  stat::StatSql& stat_sql() { return stat_sql_; }
  stat::StatHttpc& stat_httpc() { return stat_httpc_; }
  stat::StatError& stat_error() { return stat_error_; }
  stat::StatRemoteIp& stat_remote_ip() { return stat_remote_ip_; }
  stat::StatRemoteIPURL& stat_remote_ip_url() { return stat_remote_ip_url_; }
  stat::StatUserAgent& stat_user_agent() { return stat_user_agent_; }
  stat::StatTranxStatus& stat_tranx_status() { return stat_tranx_status_; }
  stat::StatTranxGateway& stat_tranx_gateway() { return stat_tranx_gateway_; }

  appctx::AppCtxStatCollector& app_ctx() { return app_ctx_; }
  secure::ParamSecurity& param_security() { return param_security_; }

  // The statistics tables in flush order, for the TimingSender: StatTranx, StatTranxDomain,
  // StatTranxMtCaller, StatTranxLogin, StatTranxReferer, StatSql, StatHttpc, StatError,
  // StatRemoteIp, StatRemoteIPURL, StatUserAgent, StatTranxStatus, StatTranxGateway.
  std::vector<stat::TimingTable> TimingTables();

  // Empties the window meters (the counter loop's reset when the configuration asks for it).
  void ClearMeters();

 private:
  // Opened at construction, closed by the destructor: an observer of a closed road does nothing.
  struct ObserverGate {
    Mutex mu;
    bool open GUARDED_BY(mu) = true;
  };
  void Observe(config::ObserverRegistry& registry, const std::string& name,
               std::function<void()> run);

  const std::shared_ptr<ObserverGate> gate_ = std::make_shared<ObserverGate>();

  alert::HitMapAlerts hit_map_alerts_;
  meter::MeterService meter_service_;
  meter::MeterSQL meter_sql_;
  meter::MeterHTTPC meter_httpc_;
  meter::MeterStatus meter_status_;
  meter::MeterUsers meter_users_;
  meter::MeterActiveX meter_active_x_;
  meter::MeterGateway meter_gateway_;
  meter::MeterSelf meter_self_;
  meter::MeterConnPool meter_conn_pool_;

  stat::StatTranx stat_tranx_;
  stat::StatTranxDomain stat_tranx_domain_;
  stat::StatTranxMtCaller stat_tranx_mt_caller_;
  stat::StatTranxLogin stat_tranx_login_;
  stat::StatTranxReferer stat_tranx_referer_;
  stat::StatSql stat_sql_;
  stat::StatHttpc stat_httpc_;
  stat::StatError stat_error_;
  stat::StatRemoteIp stat_remote_ip_;
  stat::StatRemoteIPURL stat_remote_ip_url_;
  stat::StatUserAgent stat_user_agent_;
  stat::StatTranxStatus stat_tranx_status_;
  stat::StatTranxGateway stat_tranx_gateway_;

  appctx::AppCtxStatCollector app_ctx_;
  secure::ParamSecurity param_security_;
  SqlTextCache sql_texts_;
  URLPatternDetector httpc_urls_;
  ServiceURLPatternDetector service_urls_;

  ProfileQueueSlot profile_queue_;
  SplitSenderSlot split_senders_;  // outlives the pool's contexts and their collectors

  // The handlers registered on the router refer to env_ and through it to everything above.
  TxRouter router_;
  const std::shared_ptr<TraceContextPool> pool_;
  std::unique_ptr<TraceContextManager> contexts_;
  TraceEnv env_;
};

// The process wiring: `store`, the system clock, the hit-map alerts, `master`'s identity, the
// statistics batcher `statistics_zip`, the text dictionary `texts` (both shared), `sender` and
// the agent log; the reloads registered with the store's observers. The store, the master and the
// sender must outlive the road.
TraceRoad::Options ProcessTraceRoadOptions(config::ConfigStore& store,
                                           const secure::SecurityMaster& master,
                                           std::shared_ptr<data::ZipPackThread> statistics_zip,
                                           std::shared_ptr<data::DataText> texts,
                                           data::Sender& sender);

}  // namespace tarvek::agent::trace
