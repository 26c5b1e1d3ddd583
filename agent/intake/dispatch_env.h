// DispatchEnv: everything the packet dispatch reaches beyond the datagram in hand. A test builds
// its own; ProcessDispatchEnv (udp_dispatch.h) wires the agent's.
//
// ActiveTxCalls are the calls into the active-transaction functions (stack samples, the detail of
// one open transaction, DB-pool figures). Each may be left empty: a packet that needs an empty
// call is counted as unhandled and skipped, and the detail of a type-26 answer is an empty map.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/activestats/active_stats_chan.h"
#include "agent/config/store.h"
#include "agent/data/task_seams.h"
#include "common/lang/pack/pack.h"
#include "common/lang/pack/udp/udp_pack.h"
#include "common/lang/value/map_value.h"
#include "common/util/dateutil/clock.h"

namespace tarvek::agent::intake {

class MissingProfileCollector;

struct ActiveTxCalls {
  // SendActiveStack1: a stack sample (type 39) pushed by the language side.
  std::function<void(pack::udp::UdpPack& sample)> send_active_stack1;
  // SendActiveStack: the answer to a stack request (type 40).
  std::function<void(int64_t txid, const std::string& stack)> send_active_stack;
  // GetCurrentStackDetail: the detail map of an open transaction (answer to command 26).
  std::function<std::shared_ptr<value::MapValue>(int64_t txid, const std::string& stack)>
      get_current_stack_detail;
  // AddDBConnPool: one DB-pool figure of a type-42 answer.
  std::function<void(int32_t pid, const std::string& url, int32_t active, int32_t idle)>
      add_db_conn_pool;
};

struct DispatchEnv {
  config::ConfigFn config;           // required
  dateutil::Clock* clock = nullptr;  // required; not owned (Now() stamps type-30 answers)
  // Required: applies one transaction packet (trace::TxPut).
  std::function<void(pack::udp::UdpPack*)> tx_put;
  // Required: whether the transaction is open (ContainsTxid of the open-transaction table).
  std::function<bool(int64_t txid)> contains_txid;
  // Required: the missing-start buffer, called where a packet needs it.
  std::function<MissingProfileCollector&()> missing;
  std::function<void(pack::PackPtr)> send;                        // required: Sender::Send
  std::function<void(pack::PackPtr, bool flush)> send_tag_count;  // required: Sender::SendTagCount
  // Required: ModuleDependencyChannel::Send of the agent's channel.
  std::function<void(const std::vector<std::string>& lines)> send_module_dependency;
  // Required: offers five counts without waiting, false when full (activestats::OfferActiveStats
  // on the agent's channel).
  std::function<bool(const activestats::ActiveStats&)> offer_active_stats;
  data::LogFn print;  // required: rate-limited per code
  data::LogFn info;   // required: never limited
  ActiveTxCalls active;
};

}  // namespace tarvek::agent::intake
