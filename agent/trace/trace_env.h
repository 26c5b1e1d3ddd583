// TraceEnv: everything the transaction handlers and the profile sender reach beyond the packet
// in hand: the configuration and clock, the open-transaction table and the context pool, the
// meters and statistics tables they feed, the URL normalisers, the normalised-SQL cache, the text
// dictionary, the parameter key, the profile queue and the log. The trace road (trace_road.h)
// builds the agent's; a test builds its own (tests/agent/trace/trace_env_fixture.h).
//
// Every pointer is required and not owned; the objects outlive every user of the env. Of the
// functions only zip_profile may be absent: a profile then goes out alone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "agent/appctx/app_ctx_stat_collector.h"
#include "agent/config/store.h"
#include "agent/data/task_seams.h"
#include "agent/meter/meter_httpc.h"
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
#include "agent/stat/stat_tranx_login.h"
#include "agent/stat/stat_tranx_mt_caller.h"
#include "agent/stat/stat_tranx_referer.h"
#include "agent/stat/stat_tranx_status.h"
#include "agent/stat/stat_user_agent.h"
#include "agent/trace/service_url_pattern_detector.h"
#include "agent/trace/sql_text_cache.h"
#include "agent/trace/trace_context.h"
#include "agent/trace/trace_context_manager.h"
#include "agent/trace/url_pattern_detector.h"
#include "common/lang/pack/pack.h"
#include "common/util/dateutil/clock.h"

namespace tarvek::agent::trace {

struct TraceEnv {
  config::ConfigFn config;
  dateutil::Clock* clock = nullptr;

  TraceContextManager* contexts = nullptr;
  TraceContextPool* pool = nullptr;
  // Hands a finished context to the profile sender (releases it while there is no sender).
  std::function<void(TraceContextPtr)> put_profile;

  meter::MeterService* meter_service = nullptr;
  meter::MeterSQL* meter_sql = nullptr;
  meter::MeterHTTPC* meter_httpc = nullptr;
  meter::MeterStatus* meter_status = nullptr;
  meter::MeterUsers* meter_users = nullptr;

  stat::StatSql* stat_sql = nullptr;
  stat::StatHttpc* stat_httpc = nullptr;
  stat::StatError* stat_error = nullptr;
  stat::StatTranx* stat_tranx = nullptr;
  stat::StatTranxStatus* stat_tranx_status = nullptr;
  stat::StatRemoteIp* stat_remote_ip = nullptr;
  stat::StatUserAgent* stat_user_agent = nullptr;
  stat::StatRemoteIPURL* stat_remote_ip_url = nullptr;
  stat::StatTranxLogin* stat_tranx_login = nullptr;
  stat::StatTranxDomain* stat_tranx_domain = nullptr;
  stat::StatTranxReferer* stat_tranx_referer = nullptr;
  stat::StatTranxMtCaller* stat_tranx_mt_caller = nullptr;
  appctx::AppCtxStatCollector* app_ctx = nullptr;

  ServiceURLPatternDetector* service_urls = nullptr;
  URLPatternDetector* httpc_urls = nullptr;
  SqlTextCache* sql_texts = nullptr;

  secure::ParamSecurity* param_security = nullptr;
  stat::HashTextFn send_hash_text;  // the text dictionary's SendHashText
  stat::PackFn send;                // Sender::Send: a pack alone
  stat::PackFn send_profile;        // Sender::SendProfile: a profile pack alone
  // Add of the profile zip batcher; absent in the road's env (the profile sender's owner gives
  // the sender an env with its own batcher).
  stat::PackFn zip_profile;
  data::LogFn print;  // logutil::Println (rate-limited per code)
  data::LogFn info;   // logutil::Infoln
};

}  // namespace tarvek::agent::trace
