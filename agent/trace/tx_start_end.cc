#include "agent/trace/tx_start_end.h"

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "agent/config/store.h"
#include "agent/trace/step_ops.h"
#include "common/base/arith.h"
#include "common/base/unicode.h"
#include "common/util/hash/hash.h"
#include "common/util/hexa32/hexa32.h"
#include "common/util/iputil/iputil.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::agent::trace {

namespace {

using pack::udp::AbstractPack;
using pack::udp::UdpTxCallerFields;
using pack::udp::UdpTxRequestFields;

// Dictionary kinds of the texts offered here.

constexpr int16_t kAppTypePhp = 4;

// Where opening a start and a start-and-end differ (see the table in the header).
struct OpenRules {
  bool keep_static_open;    // a static mark keeps the context (start) or drops it (254)
  bool app_ctx;             // look up the application context of the service
  bool origin_step_always;  // the "OriginURL" step regardless of step_origin_url_enabled
  bool host_with_port;      // HttpHost and the host prefix carry the port
  bool slash_test_on_name;  // the host prefix tests the name (else the raw path) for a "/"
};

constexpr OpenRules kStartRules{.keep_static_open = true,
                                .app_ctx = true,
                                .origin_step_always = false,
                                .host_with_port = true,
                                .slash_test_on_name = true};
constexpr OpenRules kStartEndRules{.keep_static_open = false,
                                   .app_ctx = false,
                                   .origin_step_always = true,
                                   .host_with_port = false,
                                   .slash_test_on_name = false};

// Daemon URLs (with trace_daemon_enabled) and command-line requests (with trace_cli_enabled off)
// are not traced.
bool Skipped(const config::Config& conf, std::string_view host, std::string_view uri) {
  if (conf.TraceDaemonEnabled && conf.TraceDaemonUrls && conf.TraceDaemonUrls->Contains(uri)) {
    return true;
  }
  return !conf.TraceCLIEnabled && host == "CLI";
}

// A 32-bit id widened with its sign.
int64_t Widen(int32_t id) { return static_cast<int64_t>(id); }

// Takes a context and fills it from the request fields of a start or start-and-end packet:
// counts the arrival, names the service, and sets the host, method, client, start figures and
// user. Nothing (the context released) when the packet is skipped, its method is ignored, or it
// is static and `rules` drop static packets.
TraceContextPtr Open(const TraceEnv& env, const config::Config& conf, const AbstractPack& head,
                     UdpTxRequestFields& req, const OpenRules& rules) {
  if (Skipped(conf, req.Host, req.Uri)) return nullptr;
  env.meter_service->AddArrival();
  TraceContextPtr ctx = env.pool->Take();
  TraceContext& c = *ctx;
  c.IsStaticContents = req.IsStatic;
  if (c.IsStaticContents && !rules.keep_static_open) return nullptr;

  // The service name: the decoded path, normalised. The packet goes back to its pool after
  // this, so its parsed URL moves over.
  if (req.ServiceURL) {
    c.ServiceURL = std::move(*req.ServiceURL);
  } else {
    c.ServiceURL = urlutil::URL{};
  }
  const std::string& raw_path = c.ServiceURL.Path;
  const int32_t raw_hash = hash::HashStr(raw_path);
  const std::string normalized =
      conf.TraceNormalizeEnabled ? env.service_urls->Normalize(raw_path, conf) : raw_path;
  c.ServiceHash = hash::HashStr(normalized);
  if (rules.app_ctx && !normalized.empty() && conf.AppContextEnabled) {
    c.AppCtx = env.app_ctx->GetContextPath(raw_hash, raw_path);
  }
  env.send_hash_text(contract::TextKind::kService, c.ServiceHash, normalized);
  if (c.ServiceHash != raw_hash) {
    c.OriginURL = raw_path;
    if (rules.origin_step_always || conf.StepOriginUrlEnabled) {
      AddMessage(env, c, 0, 0, "OriginURL", "", raw_path, 0, false);
    }
  }

  if (stringutil::InArray(req.HttpMethod, conf.IgnoreHttpMethod)) return nullptr;

  std::string name = normalized;
  std::string host = rules.host_with_port ? c.ServiceURL.HostPort() : c.ServiceURL.Host;
  if (conf.ProfileHttpHostEnabled && !c.ServiceURL.Host.empty()) {
    const bool leading_slash = (rules.slash_test_on_name ? normalized : raw_path).starts_with('/');
    name = "/" + host + (leading_slash ? "" : "/") + name;
  }
  if (conf.QueryStringEnabled) {
    const std::string query =
        MatchQueryString(normalized, c.ServiceURL, conf.QueryStringUrls, conf.QueryStringKeys);
    if (!query.empty()) name += "?" + query;
  }
  c.ServiceHash = hash::HashStr(name);
  c.ServiceName = std::move(name);
  if (!c.IsStaticContents) {
    c.IsStaticContents = config::IsIgnoreTrace(conf, c.ServiceHash, c.ServiceName);
  }

  c.HttpHostHash = hash::HashStr(host);
  c.HttpHost = std::move(host);
  c.HttpMethod = ToUpper(req.HttpMethod);
  env.send_hash_text(contract::TextKind::kHttpDomain, c.HttpHostHash, c.HttpHost);

  c.StartTime = head.Time;
  const std::string_view ip = std::string_view(req.Ipaddr).substr(0, req.Ipaddr.find(','));
  c.RemoteIp = iputil::TextToInt(ip);
  c.StartCpu = head.Cpu;
  c.StartMalloc = head.Mem;
  if (conf.TraceUserAgentEnabled) {
    c.UserAgentString = req.UAgent;
    c.UserAgent = hash::HashStr(req.UAgent);
    env.send_hash_text(contract::TextKind::kUserAgent, c.UserAgent, req.UAgent);
  }
  if (conf.TraceRefererEnabled) {
    // Protocol, host, raw port, decoded path and decoded query.
    const std::string rebuilt = req.RefererURL.value_or(urlutil::URL{}).String();
    c.Referer = hash::HashStr(rebuilt);
    c.RefererURL = urlutil::NewURL(rebuilt);
    env.send_hash_text(contract::TextKind::kReferer, c.Referer, req.Ref);
  }
  c.Txid = head.Txid;
  c.Pid = head.Pid;
  c.ThreadId = head.ThreadId;
  c.ProfileSeq = head.Txid;
  if (conf.TraceUserEnabled) {
    c.WClientId = req.WClientId.empty() ? Widen(c.RemoteIp) : Widen(hash::HashStr(req.WClientId));
  }
  env.send_hash_text(contract::TextKind::kService, c.ServiceHash, c.ServiceName);
  env.meter_users->AddMeterUsers(c.WClientId);
  return ctx;
}

// The end figures and times: EndTime is the corrected clock now, StartTime moves to EndTime
// minus Elapsed.
void SetEndTimes(const TraceEnv& env, TraceContext& c, const AbstractPack& head, int32_t elapsed) {
  c.Elapsed = elapsed;
  c.EndCpu = head.Cpu;
  c.EndMalloc = head.Mem;
  c.EndTime = env.clock->Now();
  c.StartTime = WrapSub<int64_t>(c.EndTime, c.Elapsed);
}

void CopyCaller(TraceContext& c, const UdpTxCallerFields& p) {
  c.Mtid = p.Mtid;
  c.Mdepth = p.Mdepth;
  c.McallerTxid = p.McallerTxid;
  c.McallerPcode = p.McallerPcode;
  c.McallerSpec = p.McallerSpec;
  c.McallerUrl = p.McallerUrl;
  c.McallerUrlHash = p.McallerUrlHash;
}

// The end packet's extra fields: its trace id, the caller's step when the caller is not a
// transaction, and with `php_usage` the request's usage as the PHP side reports it.
TraceContext::EndFields EndFieldsOf(const TraceContext& c, UdpTxCallerFields& p, bool php_usage) {
  TraceContext::EndFields f;
  f.x_trace_id = std::move(p.XTraceId);
  if (c.McallerTxid == 0 && c.McallerStepId != 0) f.parent_id = c.McallerStepId;
  f.php_usage = php_usage;
  if (php_usage) {
    f.peak_memory = p.PeakMem;
    f.elapsed_utime = p.ElapsedUserCPUTime;
    f.elapsed_stime = p.ElapsedSystemCPUTime;
    f.external_func_count = p.EFuncCount;
    f.prof_external_func_count = p.ProfEFuncCount;
    f.internal_func_count = p.IFuncCount;
    f.prof_internal_func_count = p.ProfIFuncCount;
  }
  return f;
}

}  // namespace

std::string MatchQueryString(std::string_view name, const urlutil::URL& url,
                             const std::vector<std::string>& urls,
                             const std::vector<std::string>& keys) {
  if (urls.empty() && keys.empty()) return url.Query;
  if (!stringutil::InArray(name, urls) && !stringutil::InArray(url.Path, urls)) return "";
  if (keys.empty()) return url.Query;
  const urlutil::QueryValues params = url.ParseQuery();
  std::string out;
  for (const std::string& key : keys) {
    const auto it = params.find(key);
    if (it == params.end()) continue;
    if (!out.empty()) out += "&";
    out += key;
    out += "=";
    out += it->second.size() == 1 ? it->second.front() : "ARRAY";
  }
  return out;
}

void ApplyCallerKey(TraceContext& c, std::string_view key) {
  // The first three comma-separated parts, each trimmed: only they are read.
  std::array<std::string_view, 3> parts{};
  size_t count = 0;
  for (size_t begin = 0; count < parts.size();) {
    const size_t at = key.find(',', begin);
    parts[count++] = key.substr(begin, at == std::string_view::npos ? at : at - begin);
    if (at == std::string_view::npos) break;
    begin = at + 1;
  }
  const auto part = [&](size_t i) { return hexa32::ToLong32(TrimSpace(parts[i])); };
  c.McallerPcode = part(0);
  if (count > 1) c.McallerOkind = static_cast<int32_t>(part(1));
  if (count > 2) c.McallerOid = static_cast<int32_t>(part(2));
}

lang::TxRecord MeterTxRecord(const TraceEnv& env, TraceContext& ctx, TxEndKind kind) {
  lang::TxRecord r;
  BuildTxRecord(ctx, env.param_security->KeyHash(), kind, nullptr, r);
  return r;
}

namespace udp {

void StartTx(const TraceEnv& env, pack::udp::UdpTxStartPack& p) {
  const std::shared_ptr<const config::Config> conf = env.config();
  TraceContextPtr ctx = Open(env, *conf, p, p, kStartRules);
  if (ctx == nullptr) return;
  const int64_t txid = ctx->Txid;
  env.contexts->PutContext(txid, std::move(ctx));
}

void EndTx(const TraceEnv& env, pack::udp::UdpTxEndPack& p) {
  const std::shared_ptr<const config::Config> conf = env.config();
  TraceContextPtr ctx = env.contexts->RemoveContext(p.Txid);
  if (ctx == nullptr) {
    if (p.Host == "CLI" && !conf->TraceCLIEnabled) return;
    env.print("KX560", "endTx not found Txid=" + std::to_string(p.Txid) + ",content=" + p.Host +
                           p.Uri + ",elapsed=" + std::to_string(p.Elapsed));
    return;
  }
  TraceContext& c = *ctx;
  // Both times are the language side's clock.
  const int32_t elapsed = static_cast<int32_t>(WrapSub(p.Time, c.StartTime));
  if (c.IsStaticContents) return;
  SetEndTimes(env, c, p, elapsed);
  CopyCaller(c, p);
  c.McallerStepId = p.McallerStepId;
  // Kept plain here and put in the map by the profile's thread.
  c.SetEndFields(EndFieldsOf(c, p, conf->AppType == kAppTypePhp));
  c.Status = p.Status;
  ApplyCallerKey(c, p.McallerPoidKey);

  lang::TxRecord record = MeterTxRecord(env, c, TxEndKind::kEnd);
  env.meter_service->Add(record, c.McallerPcode, c.McallerOkind, c.McallerOid);
  if (conf->AppContextEnabled) env.app_ctx->EndTx(c.AppCtx, record);
  env.put_profile(std::move(ctx));
}

void StartEndTx(const TraceEnv& env, pack::udp::UdpTxStartEndPack& p) {
  const std::shared_ptr<const config::Config> conf = env.config();
  TraceContextPtr ctx = Open(env, *conf, p, p, kStartEndRules);
  if (ctx == nullptr) return;
  TraceContext& c = *ctx;
  // A service on the ignore list is reported nowhere, like the end of an ignored start.
  if (c.IsStaticContents) return;
  SetEndTimes(env, c, p, p.Elapsed);
  CopyCaller(c, p);
  c.Status = p.Status;
  ApplyCallerKey(c, p.McallerPoidKey);

  lang::TxRecord record = MeterTxRecord(env, c, TxEndKind::kStartEnd);
  env.meter_service->Add(record, c.McallerPcode, c.McallerOkind, c.McallerOid);
  if (conf->TxStatusMeterEnabled) env.meter_status->Add(c.Status, c.Elapsed);
  if (conf->StatTxStatusEnabled) {
    env.stat_tranx_status->Add(c.Status, c.ServiceHash, c.Elapsed, c.Error);
  }
  env.put_profile(std::move(ctx));
}

}  // namespace udp

}  // namespace tarvek::agent::trace
