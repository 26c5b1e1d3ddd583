/*
 * Opens, fills and closes transactions and builds their HTTP, DB, SQL, message and error steps.
 * Public calls that work on a context take the router's lock, mostly check the context with
 * OpenContext and pass it to a method ending in Locked, which does the work and turns a fault into
 * a log line. A transaction goes through PutContext, StartTx, its steps and EndTx, which takes it
 * out of the table, counts it and queues its profile. A step is begun by a Start method and
 * completed by the matching End. PrivateTx runs the same internals on a context that is in no
 * table.
 */
#include "agent/trace/api/trace_api.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "agent/config/store.h"
#include "agent/trace/step_ops.h"
#include "agent/trace/tx_start_end.h"
#include "common/base/arith.h"
#include "common/base/unicode.h"
#include "common/lang/pack/udp/connection_mask.h"
#include "common/util/hash/hash.h"
#include "common/util/stringutil/stringutil.h"
#include "common/util/urlutil/url.h"

namespace tarvek::agent::trace::api {

namespace {

// The DB-connection error text is cut to this many bytes.
constexpr int32_t kDbcErrorBytes = 200;

// Stack separators of the recover lines.
constexpr std::string_view kRecoverStack = "/n";
constexpr std::string_view kRecoverStackErrorToThr = ",";

// Only these three fields count: a URL that has just a port or a query is still absent.
bool Absent(const urlutil::URL& url) {
  return url.Url.empty() && url.Host.empty() && url.Path.empty();
}

std::string ClassOf(const Error& error) {
  return error.ClassName.empty() ? std::string(kDefaultErrorClass) : error.ClassName;
}

// A step's offset from the transaction's start.
int32_t Offset(int64_t time, const TraceContext& ctx) {
  // The difference wraps instead of overflowing and is then cut to 32 bits: a step at 10250 in a
  // transaction begun at 10000 gets 250.
  return static_cast<int32_t>(WrapSub(time, ctx.StartTime));
}

// For errors that belong to no open transaction: the record and its message are filed, and the
// arguments that would describe a transaction stay zero or null.
void AddErrorOutsideTx(const TraceEnv& env, const stat::ErrorThrowable& record) {
  env.stat_error->AddError(record, record.ErrorMessage, 0, false, nullptr, 0, 0);
}

// Appends the steps of `steps` that are present to the context's profile.
void AppendPresentSteps(TraceContext& ctx, const StepList& steps) {
  StepList present;
  present.reserve(steps.size());
  for (const step::StepPtr& s : steps) {
    if (s) present.push_back(s);
  }
  if (!present.empty()) ctx.Profile->Append(present);
}

}  // namespace

// The mutex is the router's own, not a second one, so calls made here and work done under the
// router's lock exclude each other.
TraceApi::TraceApi(const TraceEnv& env, TxRouter& router) : env_(env), mu_(router.lock()) {}

// Called inside a catch block: logs the fault in hand.
void TraceApi::Recover(std::string_view code, std::string_view stack_separator) {
  std::string what = "unknown fault";
  try {
    // Throws the current exception again just to learn its type. Without an exception in hand this
    // would end the process, hence the call from catch blocks only.
    throw;
  } catch (const std::exception& fault) {
    what = fault.what();
  } catch (...) {
  }
  env_.print(code, " Recover " + what + std::string(stack_separator));
}

// Compares the context itself, not just its id: if transaction 7 was closed and another opened
// under 7, the old pointer gives null and cannot touch the new one. The table is read here, so
// callers hold the lock.
TraceContextPtr TraceApi::OpenContext(const TraceContextPtr& ctx) {
  if (!ctx) return nullptr;
  return env_.contexts->GetContext(ctx->Txid) == ctx ? ctx : nullptr;
}

// --- Transactions ---------------------------------------------------------------------------

void TraceApi::PutContext(const TraceContextPtr& ctx) {
  if (!ctx) return;
  MutexLock l(mu_);
  try {
    // Puts the context under its id. Until this is done OpenContext does not find it, and StartTx
    // on it does nothing.
    env_.contexts->PutContext(ctx->Txid, ctx);
  } catch (...) {
    Recover("KX-API11010", kRecoverStack);
  }
}

void TraceApi::AppendSteps(const TraceContextPtr& ctx, const StepList& steps) {
  MutexLock l(mu_);
  const TraceContextPtr open = OpenContext(ctx);
  if (!open || steps.empty()) return;
  try {
    AppendPresentSteps(*open, steps);
  } catch (...) {
    Recover("KX-API11010", kRecoverStack);
  }
}

void TraceApi::StartTx(const TraceContextPtr& ctx) {
  MutexLock l(mu_);
  const TraceContextPtr open = OpenContext(ctx);
  StartTxLocked(open);
}

// Works out the service name, hashes and flags of the transaction from what the caller put into
// the context. A fault on the way is logged and leaves the fields set up to then in place.
// PrivateTx calls this too, without the lock, as its context is not shared.
void TraceApi::StartTxLocked(const TraceContextPtr& ctx) {
  if (!ctx) return;
  try {
    const auto conf = env_.config();
    TraceContext& c = *ctx;
    // Counted before the URL work, so a fault there does not lose the arrival.
    env_.meter_service->AddArrival();
    if (Absent(c.ServiceURL)) c.ServiceURL = urlutil::NewURL("Unknown");

    const std::string path = c.ServiceURL.Path;
    // The hash of the raw path is kept beside that of the normalized one: it is the key for the
    // application context and shows below whether normalization changed anything.
    const int32_t path_hash = hash::HashStr(path);
    const std::string normalized =
        conf->TraceNormalizeEnabled ? env_.service_urls->Normalize(path, *conf) : path;
    c.ServiceHash = hash::HashStr(normalized);
    if (!normalized.empty() && conf->AppContextEnabled) {
      c.AppCtx = env_.app_ctx->GetContextPath(path_hash, path);
    }
    env_.send_hash_text(contract::TextKind::kService, c.ServiceHash, normalized);
    if (c.ServiceHash != path_hash) {
      c.OriginURL = path;
      if (conf->StepOriginUrlEnabled) AddMessage(env_, c, 0, 0, "OriginURL", "", path, 0, false);
    }
    // An ignored method is still traced, as a static transaction.
    if (stringutil::InArray(c.HttpMethod, conf->IgnoreHttpMethod)) c.IsStaticContents = true;

    std::string name = normalized;
    if (conf->ProfileHttpHostEnabled && !c.ServiceURL.Host.empty()) {
      const std::string host = c.ServiceURL.HostPort();
      // With the host "shop:8080", "/a/b" becomes "/shop:8080/a/b"; a name without a leading slash
      // gets one in between, so "a" gives "/shop:8080/a".
      name = "/" + host + (name.starts_with('/') ? "" : "/") + name;
      // ServiceHash has to be the hash of the final name, so it is taken again after each change
      // of `name`.
      c.ServiceHash = hash::HashStr(name);
    }
    if (conf->QueryStringEnabled) {
      // Matching uses the normalized path, not the name that may now start with the host. A
      // matched query "id=3" turns "/a" into "/a?id=3".
      const std::string query =
          MatchQueryString(normalized, c.ServiceURL, conf->QueryStringUrls, conf->QueryStringKeys);
      if (!query.empty()) {
        name += "?" + query;
        c.ServiceHash = hash::HashStr(name);
      }
    }
    c.ServiceName = name;
    // Tested with the finished name and hash, host and query included. A context that is already
    // static stays so.
    if (!c.IsStaticContents) c.IsStaticContents = config::IsIgnoreTrace(*conf, c.ServiceHash, name);

    c.HttpHost = c.ServiceURL.HostPort();
    c.HttpHostHash = hash::HashStr(c.HttpHost);
    c.HttpMethod = ToUpper(c.HttpMethod);
    env_.send_hash_text(contract::TextKind::kHttpDomain, c.HttpHostHash, c.HttpHost);
    if (conf->TraceUserAgentEnabled) {
      c.UserAgent = hash::HashStr(c.UserAgentString);
      env_.send_hash_text(contract::TextKind::kUserAgent, c.UserAgent, c.UserAgentString);
    }
    if (conf->TraceRefererEnabled && !Absent(c.RefererURL)) {
      std::string referer = c.RefererURL.String();
      // The hash is taken before the text is moved away in the next call.
      c.Referer = hash::HashStr(referer);
      env_.send_hash_text(contract::TextKind::kReferer, c.Referer, std::move(referer));
    }
    c.ProfileSeq = c.Txid;
    // The earlier send covered the normalized path. This one covers the final name, which differs
    // once a host or a query was added; without it the final hash would have no text.
    env_.send_hash_text(contract::TextKind::kService, c.ServiceHash, name);
    env_.meter_users->AddMeterUsers(c.WClientId);
  } catch (...) {
    Recover("KX-API11010", kRecoverStack);
  }
}

void TraceApi::EndTx(const TraceContextPtr& ctx) {
  MutexLock l(mu_);
  // The context goes in unchecked because EndTxLocked makes the OpenContext test itself.
  EndTxLocked(ctx);
}

void TraceApi::EndTxLocked(const TraceContextPtr& ctx) {
  if (!ctx) return;
  try {
    TraceContext& c = *ctx;
    // Only this very context goes on: one closed by the lost-transaction sweep was counted and
    // queued there, and another context open under the same id is not ours to take out.
    if (OpenContext(ctx) == nullptr) return;
    // Taken out before it is counted, so a second EndTx on the same context finds it closed and
    // stops: a transaction is finished once. If the removal fails, nothing is counted.
    env_.contexts->RemoveContext(c.Txid);
  } catch (...) {
    Recover("KX-API11020", kRecoverStack);
    return;
  }
  FinishTxLocked(ctx);
}

// Counts a finished transaction and queues its profile. The context is out of the table by now, or
// was never in it, so this must not go through OpenContext, which would give null.
void TraceApi::FinishTxLocked(const TraceContextPtr& ctx) {
  try {
    TraceContext& c = *ctx;
    // A static transaction leaves no trace beyond its arrival: no meter, no application context,
    // no profile.
    if (c.IsStaticContents) return;

    const auto conf = env_.config();
    // Has to come before the meter call below, which reads the caller fields of the context.
    ApplyCallerKey(c, c.McallerPoidKey);
    // Runs before the record is built, so an error made from the status is already in the context.
    // The Locked form is needed: the public one would no longer find the context open.
    if (conf->TraceStatusErrorEnable) CheckTxStatusLocked(ctx);

    lang::TxRecord record = MeterTxRecord(env_, c, TxEndKind::kEnd);
    env_.meter_service->Add(record, c.McallerPcode, c.McallerOkind, c.McallerOid);
    if (conf->AppContextEnabled) {
      record.AppCtx = c.AppCtx;
      env_.app_ctx->EndTx(c.AppCtx, record);
    }
    // Comes last, when the context is complete. A fault in an earlier step skips it, and the
    // profile is then not queued.
    env_.put_profile(ctx);
  } catch (...) {
    Recover("KX-API11020", kRecoverStack);
  }
}

void TraceApi::CheckTxStatus(const TraceContextPtr& ctx) {
  MutexLock l(mu_);
  const TraceContextPtr open = OpenContext(ctx);
  CheckTxStatusLocked(open);
}

void TraceApi::CheckTxStatusLocked(const TraceContextPtr& ctx) {
  if (!ctx) return;
  try {
    const int32_t status = ctx->Status;
    // Whole division keeps the hundreds: 404 gives 4 and 503 gives 5, which go on; 302 gives 3 and
    // 600 gives 6, which are no errors here.
    const int32_t group = status / 100;
    if (group != 4 && group != 5) return;
    const auto conf = env_.config();
    // The ignore list may be null, which means that no status is ignored.
    if (conf->StatusIgnore && conf->StatusIgnore->Contains(status)) return;
    stat::ErrorThrowable record;
    record.ErrorClassName = "status error";
    // Status 404 becomes the message "Status 404" under the class "status error", and is filed
    // like any other error.
    record.ErrorMessage = "Status " + std::to_string(status);
    UpdateErrorThrLocked(ctx, record);
  } catch (...) {
    Recover("KX-API11050", kRecoverStack);
  }
}

// --- HTTP calls -----------------------------------------------------------------------------

HttpcStepPtr TraceApi::StartHttpc(const TraceContextPtr& ctx, int64_t start_time,
                                  std::string_view url) {
  MutexLock l(mu_);
  const TraceContextPtr open = OpenContext(ctx);
  return StartHttpcLocked(open, start_time, url);
}

// Makes the step with the hashes of the URL and the host. It also works without a context: the
// step then has no start offset, but EndHttpcStepLocked can still count it. Gives null after a
// fault.
HttpcStepPtr TraceApi::StartHttpcLocked(const TraceContextPtr& ctx, int64_t start_time,
                                        std::string_view url) {
  HttpcStepPtr out;
  try {
    auto s = step::NewHttpcStepX();
    const urlutil::URL parsed = urlutil::NewURL(url);
    // Only the path is normalized and hashed; host and port are kept apart, and a query does not
    // enter the URL hash.
    std::string path = env_.httpc_urls->Normalize(parsed.Path);
    s->Url = hash::HashStr(path);
    s->Host = hash::HashStr(parsed.Host);
    s->Port = static_cast<int32_t>(parsed.Port);
    if (ctx) {
      s->SetStartTime(Offset(start_time, *ctx));
      // Marks the call as running in the context until EndHttpcStepLocked sets it back to 0.
      ctx->ActiveHttpcHash = s->Url;
    }
    env_.send_hash_text(contract::TextKind::kHttpcUrl, s->Url, std::move(path));
    env_.send_hash_text(contract::TextKind::kHttpcHost, s->Host, parsed.Host);
    // Handed over last, so a fault above returns null and not a half-filled step.
    out = std::move(s);
  } catch (...) {
    Recover("KX-API11310", kRecoverStack);
  }
  return out;
}

void TraceApi::EndHttpcStep(const TraceContextPtr& ctx, const HttpcStepPtr& step, int32_t elapsed,
                            int32_t /*status*/, std::string_view /*text*/, int64_t cpu, int64_t mem,
                            int64_t step_id, const OptError& error) {
  MutexLock l(mu_);
  const TraceContextPtr open = OpenContext(ctx);
  EndHttpcStepLocked(open, step, elapsed, cpu, mem, step_id, error);
}

// Completes a step made by StartHttpcLocked and counts it. It does not put the step into the
// profile: EndHttpcLocked does that, or the caller with AppendSteps.
void TraceApi::EndHttpcStepLocked(const TraceContextPtr& ctx, const HttpcStepPtr& step,
                                  int32_t elapsed, int64_t cpu, int64_t mem, int64_t step_id,
                                  const OptError& error) {
  // A null step is what a failed start returns, so it is passed over quietly.
  if (!step) return;
  try {
    step::HttpcStepX& s = *step;
    s.Elapsed = elapsed;
    s.StepId = step_id;
    const std::optional<stat::ErrorThrowable> record = ErrorToThrLocked(error);
    if (!ctx) {
      // Without a transaction the call goes to the statistics under service 0, and the presence of
      // an error alone marks it failed. The HTTP meter is not fed.
      env_.stat_httpc->AddHttpcTime(0, s.Url, s.Host, s.Port, s.Elapsed, record.has_value());
      if (record) AddErrorOutsideTx(env_, *record);
      return;
    }
    TraceContext& c = *ctx;
    if (env_.config()->ProfileHttpcResourceEnabled) {
      // The caller passes absolute readings; the step keeps their distance from the start of the
      // transaction. With StartCpu 40 and a reading of 65 it stores 25.
      s.StartCpu = static_cast<int32_t>(WrapSub(cpu, c.StartCpu));
      s.StartMem = WrapSub(mem, c.StartMalloc);
    }
    if (record) {
      ProfileErrorStepLocked(*record, ctx);
      // Read after the filing above, which works on the context: the step takes over the error id
      // that the context holds then.
      s.Error = c.Error;
      s.Stack = record->ErrorStack;
    }
    c.HttpcCount = WrapAdd(c.HttpcCount, 1);
    c.HttpcTime = WrapAdd(c.HttpcTime, s.Elapsed);
    c.ActiveHttpcHash = 0;
    // Inside a transaction the step's error id decides, not whether the caller passed an error.
    const bool failed = s.Error != 0;
    env_.meter_httpc->Add(s.Host, s.Elapsed, failed);
    env_.stat_httpc->AddHttpcTime(c.ServiceHash, s.Url, s.Host, s.Port, s.Elapsed, failed);
  } catch (...) {
    Recover("KX-API11330", kRecoverStack);
  }
}

void TraceApi::EndHttpc(const TraceContextPtr& ctx, const HttpcStepPtr& step, int32_t elapsed,
                        int32_t /*status*/, std::string_view /*text*/, int64_t cpu, int64_t mem,
                        int64_t step_id, const OptError& error) {
  MutexLock l(mu_);
  const TraceContextPtr open = OpenContext(ctx);
  EndHttpcLocked(open, step, elapsed, cpu, mem, step_id, error);
}

void TraceApi::EndHttpcLocked(const TraceContextPtr& ctx, const HttpcStepPtr& step, int32_t elapsed,
                              int64_t cpu, int64_t mem, int64_t step_id, const OptError& error) {
  if (!step) return;
  try {
    // Without a context the call still counts in the HTTP-call statistics (service 0), as an
    // HTTP-call packet of a transaction that is not open does; only the filing needs a context.
    EndHttpcStepLocked(ctx, step, elapsed, cpu, mem, step_id, error);
    if (!ctx) return;
    // The error id is set only inside EndHttpcStepLocked, so this choice has to follow that call.
    // Failed calls take the heavy road into the profile.
    if (step->Error != 0) {
      ctx->Profile->AddHeavy(step);
    } else {
      ctx->Profile->Add(step);
    }
  } catch (...) {
    Recover("KX-API11320", kRecoverStack);
  }
}

void TraceApi::ProfileHttpc(const TraceContextPtr& ctx, int64_t start_time, std::string_view url,
                            int32_t elapsed, int32_t /*status*/, std::string_view /*text*/,
                            int64_t cpu, int64_t mem, int64_t step_id, const OptError& error) {
  MutexLock l(mu_);
  const TraceContextPtr open = OpenContext(ctx);
  // Start and end run under one hold of the lock. A null step from a failed start is passed on,
  // and EndHttpcLocked ignores it.
  const HttpcStepPtr s = StartHttpcLocked(open, start_time, url);
  EndHttpcLocked(open, s, elapsed, cpu, mem, step_id, error);
}

// Starts and completes the step like ProfileHttpc, but returns it instead of filing it; the caller
// adds it later, for instance through AppendSteps.
HttpcStepPtr TraceApi::GetProfileHttpcStep(const TraceContextPtr& ctx, int64_t start_time,
                                           std::string_view url, int32_t elapsed,
                                           int32_t /*status*/, std::string_view /*text*/,
                                           int64_t cpu, int64_t mem, int64_t step_id,
                                           const OptError& error) {
  MutexLock l(mu_);
  const TraceContextPtr open = OpenContext(ctx);
  HttpcStepPtr s = StartHttpcLocked(open, start_time, url);
  if (s) EndHttpcStepLocked(open, s, elapsed, cpu, mem, step_id, error);
  return s;
}

// --- DB connections -------------------------------------------------------------------------

DBCStepPtr TraceApi::StartDBC(const TraceContextPtr& ctx, int64_t start_time,
                              std::string_view connection) {
  MutexLock l(mu_);
  const TraceContextPtr open = OpenContext(ctx);
  return StartDBCLocked(open, start_time, connection);
}

DBCStepPtr TraceApi::StartDBCLocked(const TraceContextPtr& ctx, int64_t start_time,
                                    std::string_view connection) {
  DBCStepPtr out;
  try {
    auto s = step::NewDBCStep();
    // Masked before it is hashed or sent, so both the hash and the texts come from the masked
    // string.
    const std::string masked = pack::udp::MaskConnectionString(connection);
    s->Hash = hash::HashStr(masked);
    env_.send_hash_text(contract::TextKind::kDbUrl, s->Hash, masked);
    // The same hash is announced under two kinds, so the text can be looked up under either.
    env_.send_hash_text(contract::TextKind::kMethod, s->Hash, masked);
    if (ctx) {
      s->SetStartTime(Offset(start_time, *ctx));
      ctx->ActiveDbc = s->Hash;
    }
    out = std::move(s);
  } catch (...) {
    Recover("KX-API11110", kRecoverStack);
  }
  return out;
}

void TraceApi::EndDBCStep(const TraceContextPtr& ctx, const DBCStepPtr& step, int32_t elapsed,
                          int64_t /*cpu*/, int64_t /*mem*/, const OptError& error) {
  MutexLock l(mu_);
  const TraceContextPtr open = OpenContext(ctx);
  EndDBCStepLocked(open, step, elapsed, error);
}

void TraceApi::EndDBCStepLocked(const TraceContextPtr& ctx, const DBCStepPtr& step, int32_t elapsed,
                                const OptError& error) {
  // Unlike HTTP and SQL calls, a connection without an open transaction is not counted anywhere.
  if (!ctx || !step) return;
  try {
    step->Elapsed = elapsed;
    const std::optional<stat::ErrorThrowable> record = ErrorToThrLocked(error);
    if (record) {
      ProfileErrorStepLocked(*record, ctx);
      std::string message =
          stringutil::Truncate(stringutil::TrimEmpty(record->ErrorMessage), kDbcErrorBytes);
      // Hashed after trimming and cutting to 200 bytes, so the hash fits the text sent with it.
      // This is the hash of the message, not the context's error id that HTTP and SQL steps take
      // over.
      step->Error = hash::HashStr(message);
      env_.send_hash_text(contract::TextKind::kError, step->Error, std::move(message));
    }
    ctx->DbcTime = WrapAdd(ctx->DbcTime, elapsed);
    ctx->ActiveDbc = 0;
  } catch (...) {
    Recover("KX-API11121", kRecoverStack);
  }
}

DBCStepPtr TraceApi::GetProfileDBCStep(const TraceContextPtr& ctx, int64_t start_time,
                                       std::string_view connection, int32_t elapsed,
                                       int64_t /*cpu*/, int64_t /*mem*/, const OptError& error) {
  MutexLock l(mu_);
  const TraceContextPtr open = OpenContext(ctx);
  // Nothing could be counted without a context, so no step is built and no text is sent.
  if (!open) return nullptr;
  DBCStepPtr s = StartDBCLocked(open, start_time, connection);
  if (s) EndDBCStepLocked(open, s, elapsed, error);
  return s;
}

// --- SQL ------------------------------------------------------------------------------------

SqlStepPtr TraceApi::StartSql(const TraceContextPtr& ctx, int64_t start_time,
                              std::string_view connection, std::string_view sql,
                              std::string_view param) {
  MutexLock l(mu_);
  const TraceContextPtr open = OpenContext(ctx);
  return StartSqlLocked(open, start_time, connection, sql, param);
}

// Makes the step with the hashes of the connection and the statement, and with the parameters when
// they are wanted. As with HTTP calls, a null context is allowed and a fault gives null.
SqlStepPtr TraceApi::StartSqlLocked(const TraceContextPtr& ctx, int64_t start_time,
                                    std::string_view connection, std::string_view sql,
                                    std::string_view param) {
  SqlStepPtr out;
  try {
    auto s = step::NewSqlStepX();
    const std::string masked = pack::udp::MaskConnectionString(connection);
    s->Dbc = hash::HashStr(masked);
    env_.send_hash_text(contract::TextKind::kDbUrl, s->Dbc, masked);
    const auto conf = env_.config();
    const ParsedSql parsed = env_.sql_texts->EscapeLiteral(sql, *conf);
    // EscapeLiteral has already done the hashing: parsed.Sql goes straight into the hash field.
    // This method itself sends only the connection text.
    s->Hash = parsed.Sql;
    s->Xtype = SqlXtype(parsed.Type);
    if (conf->ProfileSqlParamEnabled) {
      // One variable goes through both conversions, and Pcrc takes the value it has after the last
      // of them. P1 comes from the statement itself; P2 from the caller's parameters, and stays
      // unset when there are none.
      uint8_t crc = 0;
      s->P1 = ToParamBytes(env_, parsed.Param, crc);
      if (!param.empty()) s->P2 = ToParamBytes(env_, param, crc);
      s->Pcrc = crc;
    }
    if (ctx) {
      s->SetStartTime(Offset(start_time, *ctx));
      ctx->ActiveSqlhash = s->Hash;
    }
    out = std::move(s);
  } catch (...) {
    Recover("KX-API11130", kRecoverStack);
  }
  return out;
}

void TraceApi::EndSqlStep(const TraceContextPtr& ctx, const SqlStepPtr& step, int32_t elapsed,
                          int64_t cpu, int64_t mem, const OptError& error) {
  MutexLock l(mu_);
  const TraceContextPtr open = OpenContext(ctx);
  EndSqlStepLocked(open, step, elapsed, cpu, mem, error);
}

// Completes and counts a step of StartSqlLocked, along the same path as EndHttpcStepLocked:
// service 0 without a context, otherwise context totals, meter and statistics. Filing the step is
// left to the caller.
void TraceApi::EndSqlStepLocked(const TraceContextPtr& ctx, const SqlStepPtr& step, int32_t elapsed,
                                int64_t cpu, int64_t mem, const OptError& error) {
  if (!step) return;
  try {
    step::SqlStepX& s = *step;
    s.Elapsed = elapsed;
    const std::optional<stat::ErrorThrowable> record = ErrorToThrLocked(error);
    if (!ctx) {
      env_.stat_sql->AddSqlTime(0, s.Dbc, s.Hash, s.Elapsed, record.has_value());
      if (record) AddErrorOutsideTx(env_, *record);
      return;
    }
    TraceContext& c = *ctx;
    if (env_.config()->ProfileSqlResourceEnabled) {
      s.StartCpu = static_cast<int32_t>(WrapSub(cpu, c.StartCpu));
      s.StartMem = WrapSub(mem, c.StartMalloc);
    }
    if (record) {
      ProfileErrorStepLocked(*record, ctx);
      // As with HTTP calls, valid only after the error has been filed in the context.
      s.Error = c.Error;
      s.Stack = record->ErrorStack;
    }
    // The running statement becomes the last executed one; this has to happen before the next line
    // clears it.
    c.ExecutedSqlhash = c.ActiveSqlhash;
    c.ActiveSqlhash = 0;
    c.ActiveDbc = 0;
    c.SqlCount = WrapAdd(c.SqlCount, 1);
    c.SqlTime = WrapAdd(c.SqlTime, s.Elapsed);
    const bool failed = s.Error != 0;
    env_.meter_sql->Add(s.Dbc, s.Elapsed, failed);
    env_.stat_sql->AddSqlTime(c.ServiceHash, s.Dbc, s.Hash, s.Elapsed, failed);
  } catch (...) {
    Recover("KX-API11141", kRecoverStack);
  }
}

SqlStepPtr TraceApi::GetProfileSqlStep(const TraceContextPtr& ctx, int64_t start_time,
                                       std::string_view connection, std::string_view sql,
                                       std::string_view param, int32_t elapsed, int64_t cpu,
                                       int64_t mem, const OptError& error) {
  MutexLock l(mu_);
  const TraceContextPtr open = OpenContext(ctx);
  SqlStepPtr s = StartSqlLocked(open, start_time, connection, sql, param);
  // Both halves run under the same hold of the lock, so the context checked above is still the
  // open one here.
  if (s) EndSqlStepLocked(open, s, elapsed, cpu, mem, error);
  return s;
}

// --- Messages and errors --------------------------------------------------------------------

MessageStepPtr TraceApi::GetProfileMsgStep(const TraceContextPtr& ctx, int64_t start_time,
                                           std::string_view title, std::string_view desc,
                                           int32_t elapsed, int32_t value) {
  MutexLock l(mu_);
  const TraceContextPtr open = OpenContext(ctx);
  // The offset needs the start time of a transaction, so without an open one there is no step.
  if (!open) return nullptr;
  MessageStepPtr out;
  try {
    auto s = NewMessage(env_, Offset(start_time, *open), elapsed, title, "", desc, 0);
    s->Value = value;
    out = std::move(s);
  } catch (...) {
    Recover("KX-API11060", kRecoverStack);
  }
  return out;
}

void TraceApi::ProfileError(const TraceContextPtr& ctx, const OptError& error) {
  MutexLock l(mu_);
  const TraceContextPtr open = OpenContext(ctx);
  ProfileErrorLocked(open, error);
}

// Files an error on its own, not tied to a call. Ignored exceptions are dropped first; without a
// context only the error statistics get the rest, with one both a message step and the context's
// error are written.
void TraceApi::ProfileErrorLocked(const TraceContextPtr& ctx, const OptError& error) {
  if (!error) return;
  try {
    stat::ErrorThrowable record;
    record.ErrorClassName = ClassOf(*error);
    record.ErrorMessage = error->Message;
    if (IsIgnoreException(env_, record)) return;
    if (!ctx) {
      AddErrorOutsideTx(env_, record);
      return;
    }
    // Class "ValueError" with message "bad id" gives "ValueError-bad id".
    const std::string desc =
        stringutil::TrimEmpty(record.ErrorClassName + "-" + record.ErrorMessage);
    // The caller gives no time, so the step is placed at the present moment, with no duration.
    AddMessage(env_, *ctx, Offset(env_.clock->SystemNow(), *ctx), 0, kErrorMsgTitle, "", desc, 0,
               true);
    // The qualifier picks the free function, not the member of the same name. A fault in it is
    // logged by the catch block here.
    trace::ProfileErrorStep(env_, record, *ctx);
  } catch (...) {
    Recover("KX-API11060", kRecoverStack);
  }
}

void TraceApi::ProfileErrorStep(const stat::ErrorThrowable& record, const TraceContextPtr& ctx) {
  MutexLock l(mu_);
  const TraceContextPtr open = OpenContext(ctx);
  ProfileErrorStepLocked(record, open);
}

// Catches its own faults, so the End methods that call it still count the call when filing its
// error fails.
void TraceApi::ProfileErrorStepLocked(const stat::ErrorThrowable& record,
                                      const TraceContextPtr& ctx) {
  if (!ctx) return;
  try {
    trace::ProfileErrorStep(env_, record, *ctx);
  } catch (...) {
    Recover("KX-API11050", kRecoverStack);
  }
}

void TraceApi::UpdateErrorThr(const TraceContextPtr& ctx, const stat::ErrorThrowable& record) {
  MutexLock l(mu_);
  const TraceContextPtr open = OpenContext(ctx);
  UpdateErrorThrLocked(open, record);
}

void TraceApi::UpdateErrorThrLocked(const TraceContextPtr& ctx,
                                    const stat::ErrorThrowable& record) {
  if (ctx) {
    // The record goes on as it is; the ignore list is consulted in this method only for the road
    // without a context.
    ProfileErrorStepLocked(record, ctx);
    return;
  }
  try {
    if (!IsIgnoreException(env_, record)) AddErrorOutsideTx(env_, record);
  } catch (...) {
    Recover("KX-API11050", kRecoverStack);
  }
}

std::optional<stat::ErrorThrowable> TraceApi::ErrorToThr(const OptError& error) {
  MutexLock l(mu_);
  return ErrorToThrLocked(error);
}

// Turns the caller's error into a record. It gives nothing when there is no error and also when
// the conversion fails, and callers treat both as a call without error.
std::optional<stat::ErrorThrowable> TraceApi::ErrorToThrLocked(const OptError& error) {
  std::optional<stat::ErrorThrowable> out;
  if (!error) return out;
  try {
    stat::ErrorThrowable record;
    record.ErrorClassName = ClassOf(*error);
    record.ErrorMessage = error->Message;
    // Only a custom error brings its own stack; for others ErrorStack stays empty.
    if (error->Custom) record.ErrorStack = StackToArray(env_, error->Stack);
    out = std::move(record);
  } catch (...) {
    Recover("KX-API11070", kRecoverStackErrorToThr);
  }
  return out;
}

// --- Transactions built by one task alone ------------------------------------------------------
//
// The context of a PrivateTx is in no table and reachable from this task alone: the internals run
// without the trace lock, which guards the open contexts only (every other component they reach
// has a lock of its own). EndTx takes it once, to hand the transaction over.

void TraceApi::PrivateTx::StartTx() { api_.StartTxLocked(ctx_); }

// Same as the public AppendSteps, but without the lock and the OpenContext test, which a context
// outside the table would fail.
void TraceApi::PrivateTx::AppendSteps(const StepList& steps) {
  if (!ctx_ || steps.empty()) return;
  try {
    AppendPresentSteps(*ctx_, steps);
  } catch (...) {
    api_.Recover("KX-API11010", kRecoverStack);
  }
}

HttpcStepPtr TraceApi::PrivateTx::GetProfileHttpcStep(int64_t start_time, std::string_view url,
                                                      int32_t elapsed, int64_t step_id,
                                                      const OptError& error) {
  HttpcStepPtr s = api_.StartHttpcLocked(ctx_, start_time, url);
  // This interface takes no CPU or memory readings, so zeros are passed for both.
  if (s) api_.EndHttpcStepLocked(ctx_, s, elapsed, 0, 0, step_id, error);
  return s;
}

void TraceApi::PrivateTx::ProfileHttpc(int64_t start_time, std::string_view url, int32_t elapsed,
                                       int64_t step_id, const OptError& error) {
  const HttpcStepPtr s = api_.StartHttpcLocked(ctx_, start_time, url);
  // A failed start gives a null step, which EndHttpcLocked passes over.
  api_.EndHttpcLocked(ctx_, s, elapsed, 0, 0, step_id, error);
}

DBCStepPtr TraceApi::PrivateTx::GetProfileDBCStep(int64_t start_time, std::string_view connection,
                                                  int32_t elapsed, const OptError& error) {
  // EndDBCStepLocked does nothing without a context, so no step is started either.
  if (!ctx_) return nullptr;
  DBCStepPtr s = api_.StartDBCLocked(ctx_, start_time, connection);
  if (s) api_.EndDBCStepLocked(ctx_, s, elapsed, error);
  return s;
}

SqlStepPtr TraceApi::PrivateTx::GetProfileSqlStep(int64_t start_time, std::string_view connection,
                                                  std::string_view sql, std::string_view param,
                                                  int32_t elapsed, const OptError& error) {
  SqlStepPtr s = api_.StartSqlLocked(ctx_, start_time, connection, sql, param);
  if (s) api_.EndSqlStepLocked(ctx_, s, elapsed, 0, 0, error);
  return s;
}

MessageStepPtr TraceApi::PrivateTx::GetProfileMsgStep(int64_t start_time, std::string_view title,
                                                      std::string_view desc, int32_t elapsed,
                                                      int32_t value) {
  // Offset below reads the context directly, so it must not be null.
  if (!ctx_) return nullptr;
  MessageStepPtr out;
  try {
    auto s = NewMessage(api_.env_, Offset(start_time, *ctx_), elapsed, title, "", desc, 0);
    s->Value = value;
    out = std::move(s);
  } catch (...) {
    api_.Recover("KX-API11060", kRecoverStack);
  }
  return out;
}

void TraceApi::PrivateTx::ProfileError(const OptError& error) {
  api_.ProfileErrorLocked(ctx_, error);
}

void TraceApi::PrivateTx::EndTx() {
  // Without a context there is nothing to hand over, and FinishTxLocked would use the null
  // pointer.
  if (!ctx_) return;
  MutexLock l(api_.mu_);
  // Goes straight to FinishTxLocked. EndTxLocked would look the context up in the table, not find
  // it and return without counting anything.
  api_.FinishTxLocked(ctx_);
}

}  // namespace tarvek::agent::trace::api
