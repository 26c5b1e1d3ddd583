// The handlers that open and close transactions: the start (packet type 1), the end (255) and the
// start-and-end of a short request reported in one packet (254); the query parameters that may
// join a service name (MatchQueryString); and the transaction record they give the transaction
// meter.
//
// Start and start-and-end open a context the same way and differ in these points only:
//
//                                    start (1)                    start-and-end (254)
//   static-contents mark             kept open until its end      dropped at once
//   application context              looked up                    none
//   "OriginURL" message step         with step_origin_url_enabled always
//   host in HttpHost and the         host and port (HostPort)     host alone
//     profile_http_host_enabled prefix
//   leading "/" test of that prefix  on the service name          on the raw path
//
// A start stores its context in the open-transaction table; the end takes it out. Both ends feed
// the transaction meter with a record from MeterTxRecord and hand the context to env.put_profile;
// only the end of type 255 feeds the application-context statistics, only 254 the status meter and
// the service-by-status table. Skipped requests (daemon URLs with trace_daemon_enabled, host "CLI"
// with trace_cli_enabled off) take no context; a context taken and then abandoned (ignored method,
// static start-and-end, static end, a handler that throws) is released by dropping it.
//
// The handlers run under the trace lock (TxRouter::Put) and copy what they keep from the packet,
// which goes back to its pool when Put returns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/trace/trace_context.h"
#include "agent/trace/trace_env.h"
#include "agent/trace/tx_record_builder.h"
#include "common/lang/pack/udp/tx_start_end_packs.h"
#include "common/lang/tx_record.h"
#include "common/util/urlutil/url.h"

namespace tarvek::agent::trace {

// The query parameters to add to a service name after a "?", or the empty text:
//  - the whole decoded query of `url` when `urls` and `keys` are both empty;
//  - else nothing unless `name` or the decoded path of `url` equals an entry of `urls` (trimmed,
//    without regard to case);
//  - then the whole decoded query when `keys` is empty;
//  - else, for each key of `keys` in order that names a parameter of the query (exact,
//    case-sensitive), "key=value" for one value or "key=ARRAY" for two or more, joined by "&".
std::string MatchQueryString(std::string_view name, const urlutil::URL& url,
                             const std::vector<std::string>& urls,
                             const std::vector<std::string>& keys);

// The caller's key "pcode[,okind[,oid]]", each part base-32 text, into McallerPcode,
// McallerOkind and McallerOid. The project code is always replaced (0 for an empty key); a
// missing kind or object id leaves its field as it was.
void ApplyCallerKey(TraceContext& c, std::string_view key);

// The record given to the transaction meter at the end: BuildTxRecord (tx_record_builder.h)
// without the profile's texts, Cipher the parameter key's hash.
lang::TxRecord MeterTxRecord(const TraceEnv& env, TraceContext& ctx, TxEndKind kind);

namespace udp {

void StartTx(const TraceEnv& env, pack::udp::UdpTxStartPack& p);
// An end without an open context is logged through env.print as
//   KX560 EndTx not found Txid=<id>,content=<host><uri>,elapsed=<ms>
// except for host "CLI" while trace_cli_enabled is off, which is ignored silently.
void EndTx(const TraceEnv& env, pack::udp::UdpTxEndPack& p);
void StartEndTx(const TraceEnv& env, pack::udp::UdpTxStartEndPack& p);

}  // namespace udp

}  // namespace tarvek::agent::trace
