// The queries the counter tasks send to the language sides, and the counter tasks' seam
// (counter::ActiveTxQueries) served by them.
//
//   QueryActiveStats  counts the known clients (unix_socket_enabled: the unix senders, else the
//                     UDP senders); with at least one, sends text command 40 with id 0 and no
//                     numbers ("40,0,") to every one of them, and hands back the count and the
//                     channel where the answers (type 41) arrive; with none, the count and no
//                     channel.
//   QueryDbConnPool   the same with text command 41 ("41,0,"); the answers (type 42) reach
//                     the DB-pool accumulator through the packet dispatch.
// A client count is 0 while the session of its kind has not been made.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "agent/activestats/active_stats_chan.h"
#include "agent/config/store.h"
#include "agent/counter/active_queries.h"
#include "agent/intake/udp_receiver.h"

namespace tarvek::agent::active::udp {

struct QueryEnv {
  config::ConfigFn config;                 // required
  std::function<int()> udp_client_count;   // required
  std::function<int()> unix_client_count;  // required
  // Required: SendUdpSession and SendUnixSession (code, id, numbers).
  std::function<void(int32_t, int64_t, std::span<const int64_t>)> send_udp;
  std::function<void(int32_t, int64_t, std::span<const int64_t>)> send_unix;
  activestats::ActiveStatsQueue* chan = nullptr;  // required; not owned
};

// `config`, the client counts and sends of `receiver`, and `chan` (both not owned).
QueryEnv ProcessQueryEnv(config::ConfigFn config, activestats::ActiveStatsQueue& chan,
                         intake::Receiver& receiver);

struct ActiveStatsQuery {
  int32_t count = 0;
  activestats::ActiveStatsQueue* chan = nullptr;  // null when nothing was sent
};

ActiveStatsQuery QueryActiveStats(const QueryEnv& env);
void QueryDbConnPool(const QueryEnv& env);

// The counter tasks' calls: QueryActiveStats and QueryDbConnPool over ProcessQueryEnv(config,
// chan, receiver).
std::shared_ptr<counter::ActiveTxQueries> NewProcessActiveTxQueries(
    config::ConfigFn config, activestats::ActiveStatsQueue& chan, intake::Receiver& receiver);

}  // namespace tarvek::agent::active::udp
