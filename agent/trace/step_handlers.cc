/*
 * Turns each step packet into a profile step: a handler finds the transaction's context by Txid,
 * builds the step, updates the context's counters and files the step in its collector. Steps hold
 * texts mostly as hashes, and send_hash_text offers the text behind a hash separately. Both SQL
 * handlers go through ProfileSqlCall. One piece of state passes between packets: ProfileError
 * leaves an error id and the ErrorStep mark in the context, and the next SQL or HTTP-call step
 * takes them. Counters add with wrapping arithmetic, so figures sent by the language side cannot
 * overflow into undefined behaviour.
 */
#include "agent/trace/step_handlers.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/trace/step_ops.h"
#include "common/base/arith.h"
#include "common/base/unicode.h"
#include "common/lang/step/dbc_step.h"
#include "common/lang/step/httpc_step_x.h"
#include "common/lang/step/message_step.h"
#include "common/lang/step/method_step_x.h"
#include "common/lang/step/result_set_step.h"
#include "common/lang/step/secure_msg_step.h"
#include "common/lang/step/socket_step.h"
#include "common/lang/step/sql_step_x.h"
#include "common/util/hash/hash.h"
#include "common/util/iputil/iputil.h"
#include "common/util/stringutil/stringutil.h"
#include "common/util/urlutil/url.h"

namespace tarvek::agent::trace::udp {

namespace {

using pack::udp::AbstractPack;

// Cut lengths, in bytes, of the texts that steps carry.
constexpr int32_t kErrorDescBytes = 400;
constexpr int32_t kDbcErrorBytes = 200;

// Header names whose values carry credentials: hidden whatever the ignore list says.
constexpr std::array<std::string_view, 3> kSecretHeaders = {"authorization", "cookie",
                                                            "proxy_authorization"};

// The step keeps the packet's Index and Parent when the language side placed it.
void Place(step::Step& s, const AbstractPack& p) {
  // Index 0 is a valid supplied position, so only a negative one leaves the numbering to the
  // collector.
  if (p.Index < 0) return;
  s.SetIndex(p.Index);
  s.SetParent(p.Parent);
  s.SetTrue(step::kOptIndexSupplied);
}

// The packet's time from the transaction's start.
int32_t StartOf(const AbstractPack& p, const TraceContext& ctx) {
  // For a transaction started at 1000, a packet timed 1250 gives 250; a packet timed before the
  // start gives a negative figure.
  return static_cast<int32_t>(WrapSub(p.Time, ctx.StartTime));
}

// The step is numbered and placed in time.
void PlaceInTx(step::Step& s, const AbstractPack& p, const TraceContext& ctx) {
  Place(s, p);
  s.SetStartTime(StartOf(p, ctx));
}

// Callers pass whether the step's Error is set, so failed DBC, SQL and HTTP-call steps go in with
// AddHeavy.
void File(TraceContext& ctx, const step::StepPtr& s, bool heavy) {
  if (heavy) {
    ctx.Profile->AddHeavy(s);
  } else {
    ctx.Profile->Add(s);
  }
}

// Building the error already has an effect: StackToArray offers the stack lines to the dictionary,
// even if the error is then ignored.
stat::ErrorThrowable ErrorOf(const TraceEnv& env, std::string_view type, std::string_view message,
                             std::string_view stack) {
  stat::ErrorThrowable error;
  error.ErrorClassName = std::string(type);
  error.ErrorMessage = std::string(message);
  error.ErrorStack = StackToArray(env, stack);
  return error;
}

// An error reported by a step of a transaction that is not open counts without a transaction,
// ignored names included.
void AddErrorOutsideTx(const TraceEnv& env, const stat::ErrorThrowable& error) {
  // Zero stands where ProfileErrorStep passes the service hash, and the snapshot is off with no
  // step list, because without a context there are no steps to show.
  env.stat_error->AddError(error, error.ErrorMessage, 0, false, nullptr, 0, 0);
}

// The error id that an error packet left for the next SQL or HTTP-call step.
void TakeErrorStep(TraceContext& ctx, int64_t& error) {
  // The mark is cleared on first use, so one error packet is charged to one step only. The id
  // itself stays in the context.
  if (!ctx.ErrorStep) return;
  error = ctx.Error;
  ctx.ErrorStep = false;
}

// A step packet's own error: filed in the context (unless ignored); the step takes the
// context's error id, whichever it is now, and the stack.
template <typename S>
void FileStepError(const TraceEnv& env, TraceContext& ctx, S& s, std::string_view type,
                   std::string_view message, std::string_view stack) {
  // ProfileErrorStep copies the error into the context, so the stack may be moved out only after
  // that call. When the error is ignored, ctx.Error is left alone: if an earlier error left 77
  // there, this step takes 77 as well.
  stat::ErrorThrowable error = ErrorOf(env, type, message, stack);
  ProfileErrorStep(env, error, ctx);
  s.Error = ctx.Error;
  s.Stack = std::move(error.ErrorStack);
}

uint8_t XtypeOf(uint8_t kind) {
  switch (kind) {
    case 'S':
      return step::kXtypeSelect;
    case 'U':
      return step::kXtypeUpdate;
    default:
      return step::kXtypeOther;
  }
}

// What the two SQL packets have in common; `bound` is the bound-parameter text of packet 14
// (absent for packet 4, which carries a fetch count instead).
struct SqlCall {
  // The views and the pointer refer to the packet's own strings, so a SqlCall must not outlive the
  // packet.
  std::string_view dbc;
  std::string_view sql;
  std::string_view error_type;
  std::string_view error_message;
  std::string_view stack;
  // Null and empty differ: null means packet 4 and makes the fetch count matter, while a pointer
  // to an empty string is still packet 14.
  const std::string* bound = nullptr;
  int32_t fetch = 0;
};

// The statement is parsed and hashed before the context is looked up, because the statistics need
// the hashes even when the transaction is not open. The rest of the step is filled in only for an
// open one.
void ProfileSqlCall(const TraceEnv& env, const AbstractPack& p, const SqlCall& call) {
  const auto conf = env.config();
  auto s = step::NewSqlStepX();
  Place(*s, p);
  s->Dbc = hash::HashStr(call.dbc);
  s->Elapsed = p.Elapsed;
  // The parse yields the statement's hash, its kind and the literals taken out of it, which may
  // become P1 below.
  const ParsedSql parsed = env.sql_texts->EscapeLiteral(call.sql, *conf);
  s->Hash = parsed.Sql;
  s->Xtype = XtypeOf(parsed.Type);
  const bool has_error = !call.error_type.empty();
  const bool counts_fetch = call.bound == nullptr;

  const TraceContextPtr ctx = env.contexts->GetContext(p.Txid);
  if (!ctx) {
    if (has_error) {
      AddErrorOutsideTx(env, ErrorOf(env, call.error_type, call.error_message, call.stack));
    }
    // With no context there is no error id to inherit, so the packet's own error type alone
    // decides whether the call failed. The service hash is 0 and the meter is not fed.
    env.stat_sql->AddSqlTime(0, s->Dbc, s->Hash, s->Elapsed, has_error);
    return;
  }

  s->SetStartTime(StartOf(p, *ctx));
  if (conf->ProfileSqlParamEnabled) {
    // One checksum runs through both calls, first over the literals and then over the bound
    // parameters, so their order is part of the result. It stays 0 when both texts are empty.
    uint8_t crc = 0;
    s->P1 = ToParamBytes(env, parsed.Param, crc);
    if (call.bound != nullptr && !call.bound->empty()) s->P2 = ToParamBytes(env, *call.bound, crc);
    s->Pcrc = crc;
  }
  if (conf->ProfileSqlResourceEnabled) {
    // The resource figures are relative to the transaction's start: a packet Cpu of 500 against a
    // StartCpu of 300 is stored as 200.
    s->StartCpu = static_cast<int32_t>(WrapSub(p.Cpu, ctx->StartCpu));
    s->StartMem = WrapSub(p.Mem, ctx->StartMalloc);
  }
  // The mark is used up even when the packet brings its own error, so it does not pass to a later
  // step; FileStepError then sets Error again.
  TakeErrorStep(*ctx, s->Error);
  if (has_error) FileStepError(env, *ctx, *s, call.error_type, call.error_message, call.stack);

  // The finished statement moves from active to executed, so the copy must come before the active
  // hash is cleared.
  ctx->ExecutedSqlhash = ctx->ActiveSqlhash;
  ctx->ActiveSqlhash = 0;
  ctx->ActiveDbc = 0;
  ctx->SqlCount = WrapAdd(ctx->SqlCount, 1);
  ctx->SqlTime = WrapAdd(ctx->SqlTime, s->Elapsed);
  if (counts_fetch) {
    ctx->RsCount = WrapAdd(ctx->RsCount, call.fetch);
    ctx->RsTime = 0;
  }

  // Failure is judged by the step's final Error, not by has_error. A step that inherited an id
  // from an error packet counts as failed though its own packet reports none, and a step whose
  // error was ignored does not fail if the context holds no earlier id.
  const bool failed = s->Error != 0;
  env.meter_sql->Add(s->Dbc, s->Elapsed, failed);
  env.stat_sql->AddSqlTime(ctx->ServiceHash, s->Dbc, s->Hash, s->Elapsed, failed);
  if (counts_fetch) {
    // The last argument is the fetch time, which ProfileResultSet fills with its Elapsed; packet 4
    // has only a count, so it is 0.
    env.meter_sql->AddFetch(s->Dbc, call.fetch, 0);
    env.stat_sql->AddFetch(s->Dbc, s->Hash, call.fetch, 0);
  }
  File(*ctx, s, failed);
  env.send_hash_text(contract::TextKind::kDbUrl, s->Dbc, call.dbc);
}

// One "HTTP-HEADERS" line per piece of `desc`: "key=value", or "key=#" for a hidden header.
std::string HeaderLines(std::string_view desc, const config::StringSetRef& ignored) {
  // The prefix goes first, because the test for it is case-sensitive. Lower-casing and the change
  // to underscores must precede the lookups, since kSecretHeaders is written in that form:
  // "HTTP_Proxy-Authorization=abc" becomes "proxy_authorization=#", while
  // "HTTP_Accept-Language=en" becomes "accept_language=en".
  std::string out;
  for (const std::string& piece : stringutil::Split(desc, "\n")) {
    auto [key, value] = stringutil::ToPair(piece, "=");
    if (key.starts_with("HTTP_")) key.erase(0, 5);
    key = ToLower(key);
    std::replace(key.begin(), key.end(), '-', '_');
    const bool hidden =
        std::find(kSecretHeaders.begin(), kSecretHeaders.end(), key) != kSecretHeaders.end() ||
        (ignored && ignored->Contains(key));
    out += key;
    if (hidden) {
      out += "=#";
    } else {
      out += '=';
      out += value;
    }
    out += '\n';
  }
  return out;
}

// The request's query parameters that `desc` does not already name, as "name=value" lines
// ("name=ARRAY" for a repeated one).
std::string MissingQueryLines(const urlutil::URL& url, std::string_view desc) {
  // With a query of "a=1&b=2&b=3" and a description of "a=1", the result is the single line
  // "b=ARRAY". A parameter without values gives no line.
  std::string out;
  for (const auto& [name, values] : url.ParseQuery()) {
    if (desc.find(name) != std::string_view::npos || values.empty()) continue;
    out += name;
    out += '=';
    out += values.size() == 1 ? values.front() : std::string("ARRAY");
    out += '\n';
  }
  return out;
}

bool MessageStepForError(int16_t app_type) {
  return app_type == 4 || app_type == 8 || app_type == 21 || app_type == 23;
}

}  // namespace

// Unlike SQL and HTTP-call steps, a DBC step does not take a pending ErrorStep mark; it stays for
// the next step that does.
void ProfileDBC(const TraceEnv& env, pack::udp::UdpTxDbcPack& p) {
  const TraceContextPtr ctx = env.contexts->GetContext(p.Txid);
  if (!ctx) return;
  auto s = step::NewDBCStep();
  PlaceInTx(*s, p, *ctx);
  s->Hash = hash::HashStr(p.Dbc);
  // The same text goes out under two kinds with one hash, so the id can be looked up as a database
  // URL or as a method.
  env.send_hash_text(contract::TextKind::kDbUrl, s->Hash, p.Dbc);
  env.send_hash_text(contract::TextKind::kMethod, s->Hash, p.Dbc);
  s->Elapsed = p.Elapsed;
  if (!p.ErrorType.empty()) {
    // The context gets the id from the error statistics, but the step's Error is the hash of the
    // trimmed and cut message. It is set even when the error is ignored.
    ProfileErrorStep(env, ErrorOf(env, p.ErrorType, p.ErrorMessage, p.Stack), *ctx);
    std::string message =
        stringutil::Truncate(stringutil::TrimEmpty(p.ErrorMessage), kDbcErrorBytes);
    // The hash is taken from the text after the cut, so that it belongs to exactly the text sent,
    // and before that text is moved away.
    s->Error = hash::HashStr(message);
    env.send_hash_text(contract::TextKind::kError, s->Error, std::move(message));
  }
  ctx->DbcTime = WrapAdd(ctx->DbcTime, s->Elapsed);
  File(*ctx, s, s->Error != 0);
}

// Leaving `bound` null is what tells ProfileSqlCall to count the fetch figure.
void ProfileSql(const TraceEnv& env, pack::udp::UdpTxSqlPack& p) {
  ProfileSqlCall(env, p,
                 SqlCall{.dbc = p.Dbc,
                         .sql = p.Sql,
                         .error_type = p.ErrorType,
                         .error_message = p.ErrorMessage,
                         .stack = p.Stack,
                         .fetch = p.Fetch});
}

// The address of Param is never null, even when the text is empty, so no fetch is counted for this
// packet.
void ProfileSqlParam(const TraceEnv& env, pack::udp::UdpTxSqlParamPack& p) {
  ProfileSqlCall(env, p,
                 SqlCall{.dbc = p.Dbc,
                         .sql = p.Sql,
                         .error_type = p.ErrorType,
                         .error_message = p.ErrorMessage,
                         .stack = p.Stack,
                         .bound = &p.Param});
}

void ProfileResultSet(const TraceEnv& env, pack::udp::UdpTxResultSetPack& p) {
  auto s = step::NewResultSetStep();
  Place(*s, p);
  s->Dbc = hash::HashStr(p.Dbc);
  s->Elapsed = p.Elapsed;
  s->Fetch = p.Fetch;
  // Fetches are counted under the hash of the parsed statement rather than of the raw text, like
  // the SQL steps' own statistics.
  s->SqlHash = env.sql_texts->EscapeLiteral(p.Sql).Sql;
  const TraceContextPtr ctx = env.contexts->GetContext(p.Txid);
  if (!ctx) {
    env.stat_sql->AddFetch(s->Dbc, s->SqlHash, s->Fetch, s->Elapsed);
    return;
  }
  s->SetStartTime(StartOf(p, *ctx));
  // Fetches reported by this packet go to FetchCount and FetchTime, apart from the RsCount that
  // packet 4 feeds.
  ctx->FetchCount = WrapAdd(ctx->FetchCount, s->Fetch);
  ctx->FetchTime = WrapAdd(ctx->FetchTime, int64_t{s->Elapsed});
  env.meter_sql->AddFetch(s->Dbc, s->Fetch, s->Elapsed);
  env.stat_sql->AddFetch(s->Dbc, s->SqlHash, s->Fetch, s->Elapsed);
  ctx->Profile->Add(s);
  env.send_hash_text(contract::TextKind::kDbUrl, s->Dbc, p.Dbc);
}

void ProfileHttpc(const TraceEnv& env, pack::udp::UdpTxHttpcPack& p) {
  const auto conf = env.config();
  auto s = step::NewHttpcStepX();
  Place(*s, p);
  // Holds the URL only when the packet has none parsed already. It is declared before the
  // reference below because that reference may point into it until the handler ends.
  std::optional<urlutil::URL> parsed;
  const urlutil::URL& url = p.HttpcURL ? *p.HttpcURL : parsed.emplace(urlutil::NewURL(p.Url));
  // Url is the hash of the normalised path, so calls whose paths normalise alike share one
  // statistics entry. The same string is sent as the text at the end.
  std::string path = env.httpc_urls->Normalize(url.Path, *conf);
  s->Url = hash::HashStr(path);
  s->Host = hash::HashStr(url.Host);
  s->Port = static_cast<int32_t>(url.Port);
  s->Elapsed = p.Elapsed;
  s->StepId = p.StepId;
  const bool has_error = !p.ErrorType.empty();

  const TraceContextPtr ctx = env.contexts->GetContext(p.Txid);
  if (!ctx) {
    if (has_error) AddErrorOutsideTx(env, ErrorOf(env, p.ErrorType, p.ErrorMessage, p.Stack));
    env.stat_httpc->AddHttpcTime(0, s->Url, s->Host, s->Port, s->Elapsed, has_error);
    return;
  }

  s->SetStartTime(StartOf(p, *ctx));
  if (conf->ProfileHttpcResourceEnabled) {
    s->StartCpu = static_cast<int32_t>(WrapSub(p.Cpu, ctx->StartCpu));
    s->StartMem = WrapSub(p.Mem, ctx->StartMalloc);
  }
  TakeErrorStep(*ctx, s->Error);
  // This must come before `failed` is worked out below, since the packet's own error may set the
  // step's Error.
  if (has_error) FileStepError(env, *ctx, *s, p.ErrorType, p.ErrorMessage, p.Stack);
  ctx->HttpcCount = WrapAdd(ctx->HttpcCount, 1);
  ctx->HttpcTime = WrapAdd(ctx->HttpcTime, s->Elapsed);

  const bool failed = s->Error != 0;
  env.meter_httpc->Add(s->Host, s->Elapsed, failed);
  env.stat_httpc->AddHttpcTime(ctx->ServiceHash, s->Url, s->Host, s->Port, s->Elapsed, failed);
  File(*ctx, s, failed);
  // The path is moved out here, so nothing after this line may read it.
  env.send_hash_text(contract::TextKind::kHttpcUrl, s->Url, std::move(path));
  env.send_hash_text(contract::TextKind::kHttpcHost, s->Host, url.Host);
}

void ProfileError(const TraceEnv& env, pack::udp::UdpTxErrorPack& p) {
  // Only the class name is needed for the ignore test; calling ErrorOf first would already offer
  // the stack lines to the dictionary.
  stat::ErrorThrowable error;
  error.ErrorClassName = p.ErrorType;
  // An ignored error leaves no trace, its stack lines included.
  if (IsIgnoreException(env, error)) return;
  error = ErrorOf(env, p.ErrorType, p.ErrorMessage, p.Stack);

  const TraceContextPtr ctx = env.contexts->GetContext(p.Txid);
  if (!ctx) {
    AddErrorOutsideTx(env, error);
    return;
  }
  if (MessageStepForError(env.config()->AppType)) {
    // The message step is filed before ProfileErrorStep asks the collector for its steps, so an
    // error snapshot can include it.
    auto s = NewMessage(env, StartOf(p, *ctx), p.Elapsed, p.ErrorType, "", p.ErrorMessage,
                        kErrorDescBytes);
    Place(*s, p);
    ctx->Profile->AddHeavy(s);
  } else {
    // Only the mark is set here; the id that goes with it is stored by ProfileErrorStep below.
    ctx->ErrorStep = true;
  }
  ProfileErrorStep(env, error, *ctx);
}

void ProfileMsg(const TraceEnv& env, pack::udp::UdpTxMessagePack& p) {
  const TraceContextPtr ctx = env.contexts->GetContext(p.Txid);
  if (!ctx) return;
  // The configuration returned here is a temporary that lives until the whole expression ends,
  // which keeps the ignore list valid while HeaderLines reads it.
  const std::string desc = p.Hash == "HTTP-HEADERS"
                               ? HeaderLines(p.Desc, env.config()->ProfileHttpHeaderIgnoreKeys)
                               : p.Desc;
  // A limit of 0 keeps the description whole and untrimmed.
  auto s = NewMessage(env, StartOf(p, *ctx), p.Elapsed, p.Hash, p.Value, desc, 0);
  Place(*s, p);
  ctx->Profile->Add(s);
}

void ProfileMethod(const TraceEnv& env, pack::udp::UdpTxMethodPack& p) {
  const TraceContextPtr ctx = env.contexts->GetContext(p.Txid);
  if (!ctx) return;
  const auto conf = env.config();
  auto s = step::NewMethodStepX();
  PlaceInTx(*s, p, *ctx);
  // The packet goes back to its pool after this: its text takes the "()" in place.
  std::string& name = p.Method;
  // "load" becomes "load()", while "load(int)" stays as it is. The hash is taken afterwards, so
  // both spellings "load" and "load()" give one method id.
  if (!name.ends_with(')')) name += "()";
  s->Hash = hash::HashStr(name);
  env.send_hash_text(contract::TextKind::kMethod, s->Hash, name);
  s->Elapsed = p.Elapsed;
  if (conf->ProfileMethodResourceEnabled) {
    // The option is set just when the two resource figures are filled in, so a reader can tell
    // them from fields left at their defaults.
    s->SetTrue(1);
    s->StartCpu = static_cast<int32_t>(WrapSub(p.Cpu, ctx->StartCpu));
    s->StartMem = static_cast<int32_t>(WrapSub(p.Mem, ctx->StartMalloc));
  }
  // The stack rides in its own field; the placement bit stays the language side's.
  if (!p.Stack.empty()) s->Stack = StackToArray(env, p.Stack);
  ctx->Profile->Add(s);
}

void ProfileSecureMsg(const TraceEnv& env, pack::udp::UdpTxSecureMessagePack& p) {
  const TraceContextPtr ctx = env.contexts->GetContext(p.Txid);
  if (!ctx) return;
  const auto conf = env.config();
  // Parameters are recorded only when the option is on and the service name starts with the
  // configured prefix; otherwise the packet leaves no step.
  if (!conf->ProfileHttpParameterEnabled ||
      !ctx->ServiceName.starts_with(conf->ProfileHttpParameterUrlPrefix)) {
    return;
  }
  auto s = step::NewSecureMsgStep();
  PlaceInTx(*s, p, *ctx);
  s->Hash = hash::HashStr(p.Hash);
  std::string text = p.Desc;
  // Only this title is completed from the URL, because the added lines are query parameters. They
  // join the text before it is encrypted, so they are hidden with the rest.
  if (p.Hash == "GET Parameter") text += MissingQueryLines(ctx->ServiceURL, p.Desc);
  uint8_t crc = 0;
  s->Value = ToParamBytes(env, text, crc);
  s->Crc = crc;
  env.send_hash_text(contract::TextKind::kMessage, s->Hash, p.Hash);
  ctx->Profile->Add(s);
}

void ProfileWebSocket(const TraceEnv& env, pack::udp::UdpTxWebSocketPack& p) {
  const TraceContextPtr ctx = env.contexts->GetContext(p.Txid);
  if (!ctx) return;
  auto s = step::NewSocketStep();
  PlaceInTx(*s, p, *ctx);
  // Without an address the step's IpAddr keeps its default.
  if (!p.IpAddr.empty()) s->IpAddr = iputil::ToBytes(p.IpAddr);
  s->Port = p.Port;
  s->Elapsed = p.Elapsed;  // the socket's own, not the prefix's
  // The error is carried on the step alone: it neither makes the step heavy nor touches the
  // context's error.
  s->Error = p.Error;
  ctx->Profile->Add(s);
}

}  // namespace tarvek::agent::trace::udp
