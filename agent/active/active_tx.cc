/*
 * Reports open transactions as value maps: GetActiveTxList lays them out column by column,
 * GetCurrentStackDetail gives one of them field by field with its stack text. In the list, the
 * values at one position of all columns belong to the same transaction. Both read the live
 * contexts only while the trace lock is held, and differ in how they treat unset or negative
 * values.
 */
#include "agent/active/active_tx.h"

#include <array>
#include <string_view>
#include <vector>

#include "common/base/arith.h"
#include "common/base/mutex.h"
#include "common/lang/value/list_value.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::agent::active {
namespace {

// The columns of the list, in the order they are created.
enum Column {
  kTime,
  kTxHash,
  kTxName,
  kProfile,
  kIp,
  kUserId,
  kWClientId,
  kElapsed,
  kCpuTime,
  kMalloc,
  kSqlCount,
  kSqlTime,
  kHttpcCount,
  kHttpcTime,
  kThreadId,
  kActDbc,
  kActSql,
  kActHttpc,
  // Not a column but their count, so it must stay last; it sizes both the name table and the array
  // of lists.
  kColumns
};

// Matched to the enumerators by position, so a new column needs its name at the same place. A name
// too many does not compile, but one too few leaves an empty name at the end.
constexpr std::array<std::string_view, kColumns> kColumnNames = {
    "time",       "tx_hash",   "tx_name",  "profile", "ip",       "userid",
    "wclientId",  "elapsed",   "cputime",  "malloc",  "sqlCount", "sqlTime",
    "httpcCount", "httpcTime", "threadId", "act_dbc", "act_sql",  "act_httpc"};

}  // namespace

std::shared_ptr<value::MapValue> GetActiveTxList(const ActiveEnv& env) {
  // Read once before the walk, so the elapsed times of all rows refer to the same moment.
  const int64_t now = env.clock->SystemNow();
  auto map = value::NewMapValue();
  std::array<std::shared_ptr<value::ListValue>, kColumns> col;
  for (int i = 0; i < kColumns; ++i) col[i] = map->NewList(kColumnNames[i]);
  WalkOpenContexts(env, [&](const trace::TraceContext& ctx) {
    const int64_t cpu = WrapSub(ctx.EndCpu, ctx.StartCpu);
    // Each visit must add exactly one value to every column; leaving one out would shift the later
    // rows of that column. That is why a zero act_sql or act_httpc is written here, while the
    // detail map omits it.
    col[kTime]->AddLong(now);
    col[kTxHash]->AddLong(ctx.ServiceHash);
    col[kTxName]->AddString(ctx.ServiceName);
    col[kProfile]->AddLong(ctx.ProfileSeq);
    col[kIp]->AddLong(ctx.RemoteIp);
    col[kUserId]->AddLong(ctx.WClientId);
    col[kWClientId]->AddLong(ctx.WClientId);
    col[kElapsed]->AddLong(WrapSub(now, ctx.StartTime));
    // With StartCpu 900 and EndCpu 0 the difference is -900 and the list shows 0; the detail map
    // keeps -900.
    col[kCpuTime]->AddLong(cpu < 0 ? 0 : cpu);
    col[kMalloc]->AddLong(WrapSub(ctx.EndMalloc, ctx.StartMalloc));
    col[kSqlCount]->AddLong(ctx.SqlCount);
    col[kSqlTime]->AddLong(ctx.SqlTime);
    col[kHttpcCount]->AddLong(ctx.HttpcCount);
    col[kHttpcTime]->AddLong(ctx.HttpcTime);
    col[kThreadId]->AddLong(ctx.ThreadId);
    col[kActDbc]->AddLong(ctx.ActiveDbc);
    col[kActSql]->AddLong(ctx.ActiveSqlhash);
    col[kActHttpc]->AddLong(ctx.ActiveHttpcHash);
    return true;
  });
  return map;
}

std::shared_ptr<value::MapValue> GetCurrentStackDetail(const ActiveEnv& env, int64_t txid,
                                                       const std::string& stack) {
  auto m = value::NewMapValue();
  {
    // The block ends the lock before the stack text is split, since that work needs no context.
    MutexLock lock(env.router->lock());
    const trace::TraceContextPtr found = env.contexts->GetContext(txid);
    // Being found under `txid` is not enough: ProfileSeq must match too. The caller then gets an
    // empty map, not null, and the stack text is left out as well.
    if (found == nullptr || found->ProfileSeq != txid) return m;
    const trace::TraceContext& ctx = *found;
    const int64_t now = env.clock->SystemNow();
    m->PutLong("time", now);
    m->PutLong("tx_hash", ctx.ServiceHash);
    m->PutString("tx_name", ctx.ServiceName);
    m->PutLong("profile", ctx.ProfileSeq);
    m->PutLong("ip", ctx.RemoteIp);
    m->PutLong("userid", ctx.WClientId);
    m->PutLong("wclientId", ctx.WClientId);
    m->PutLong("elapsed", WrapSub(now, ctx.StartTime));
    m->PutLong("cputime", WrapSub(ctx.EndCpu, ctx.StartCpu));
    m->PutLong("malloc", WrapSub(ctx.EndMalloc, ctx.StartMalloc));
    m->PutLong("sqlCount", ctx.SqlCount);
    m->PutLong("sqlTime", ctx.SqlTime);
    m->PutLong("fetchCount", ctx.FetchCount);
    m->PutLong("fetchTime", ctx.FetchTime);
    m->PutLong("httpcCount", ctx.HttpcCount);
    m->PutLong("httpcTime", ctx.HttpcTime);
    m->PutLong("threadId", ctx.ThreadId);
    m->PutLong("threadStat", 0);
    if (!ctx.HttpHost.empty()) m->PutString("httpHost", ctx.HttpHost);
    if (!ctx.HttpContentType.empty()) m->PutString("httpContentType", ctx.HttpContentType);
    if (!ctx.HttpcUrl.empty()) m->PutString("httpURL", ctx.HttpcUrl);
    // ActiveSqlhash decides for both keys: an ActiveDbc of 7 with no active SQL is not reported.
    if (ctx.ActiveSqlhash != 0) {
      m->PutLong("act_dbc", ctx.ActiveDbc);
      m->PutLong("act_sql", ctx.ActiveSqlhash);
    }
    if (ctx.ActiveHttpcHash != 0) m->PutLong("act_httpc", ctx.ActiveHttpcHash);
    m->PutString("method", ctx.HttpMethod);
    if (ctx.Mtid != 0) {
      m->PutLong("mtid", ctx.Mtid);
      m->PutLong("mdepth", ctx.Mdepth);
      m->PutLong("mcaller", ctx.McallerTxid);
      m->PutLong("mcaller_pcode", ctx.McallerPcode);
    }
  }
  // A stack of a single line without a break adds no "callstack" key. The text "a\n\nb" gives
  // three entries here, whereas CallStackOf would hash only two lines.
  if (stack.find('\n') != std::string::npos) {
    std::shared_ptr<value::ListValue> lines = m->NewList("callstack");
    for (std::string& piece : stringutil::Split(stack, "\n")) lines->AddString(std::move(piece));
  }
  return m;
}

}  // namespace tarvek::agent::active
