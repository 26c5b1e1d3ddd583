/*
 * Gathers the process-wide meters, tables, caches and send functions into one TraceEnv and hands
 * that same object to each caller. The first call builds it and later calls return it. zip_profile
 * is the one member left unset.
 */
#include "agent/trace/trace_env.h"

#include <utility>

#include "agent/data/data_text.h"
#include "agent/data/send.h"
#include "agent/trace/profile_queue.h"
#include "common/base/no_destructor.h"

namespace tarvek::agent::trace {

// The language makes concurrent first callers wait while one thread runs the initializer, so none
// sees a half-filled env. The getters called in it must not call ProcessTraceEnv themselves,
// because re-entering the initialization of a static is undefined behaviour.
const TraceEnv& ProcessTraceEnv() {
  // Never destroyed: tasks may use it until the process ends.
  static const NoDestructor<TraceEnv> env([] {
    TraceEnv e;
    e.config = config::ProcessConfigFn();
    e.clock = &dateutil::SystemClock();
    e.contexts = &GetTraceContextManager();
    e.pool = &GetTraceContextPool();
    // Moves the reference along instead of adding one, so the caller does not delay the context's
    // return to its pool.
    e.put_profile = [](TraceContextPtr c) { PutProfile(std::move(c)); };
    e.meter_service = &meter::GetInstanceMeterService();
    e.meter_sql = &meter::GetInstanceMeterSQL();
    e.meter_httpc = &meter::GetInstanceMeterHTTPC();
    e.meter_status = &meter::GetInstanceMeterStatus();
    e.meter_users = &meter::GetInstanceMeterUsers();
    e.stat_sql = &stat::GetInstanceStatSql();
    e.stat_httpc = &stat::GetInstanceStatHttpc();
    e.stat_error = &stat::GetInstanceStatError();
    e.stat_tranx = &stat::GetInstanceStatTranx();
    e.stat_tranx_status = &stat::GetInstanceStatTranxStatus();
    e.stat_remote_ip = &stat::GetInstanceStatRemoteIp();
    e.stat_user_agent = &stat::GetInstanceStatUserAgent();
    e.stat_remote_ip_url = &stat::GetInstanceStatRemoteIPURL();
    e.stat_tranx_login = &stat::GetInstanceStatTranxLogin();
    e.stat_tranx_domain = &stat::GetInstanceStatTranxDomain();
    e.stat_tranx_referer = &stat::GetInstanceStatTranxReferer();
    e.stat_tranx_mt_caller = &stat::GetInstanceStatTranxMtCaller();
    e.app_ctx = &appctx::GetInstanceAppCtxStatCollector();
    e.service_urls = &GetInstanceServiceURLPatternDetector();
    e.httpc_urls = &GetInstanceURLPatternDetector();
    e.sql_texts = &GetInstanceSqlTextCache();
    e.param_security = &secure::GetParamSecurity();
    e.send_hash_text = [](contract::TextKind kind, int32_t hash, std::string text) {
      data::SendHashText(kind, hash, std::move(text));
    };
    e.send = [](pack::PackPtr p) { data::Send(std::move(p)); };
    e.send_profile = [](pack::PackPtr p) { data::SendProfile(std::move(p)); };
    e.print = data::ProcessPrintln();
    e.info = data::ProcessInfoln();
    return e;
  }());
  return *env;
}

}  // namespace tarvek::agent::trace
