// ActiveEnv: what the active-transaction functions reach: the configuration and clock, the trace
// lock and the open-transaction table, and the two ways out (a pack to the collector, a text to
// the hashed-text dictionary). ProcessActiveEnv wires the agent's; a test builds its
// own.
//
// WalkOpenContexts is the one way these functions read open transactions: it visits them in the
// table's order (oldest first) while holding the trace lock, so no packet handler changes a
// context while it is read. The visitor must not send anything or take the trace lock; it copies
// what it needs and the caller sends after the walk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "agent/config/store.h"
#include "agent/trace/trace_context.h"
#include "agent/trace/trace_context_manager.h"
#include "agent/trace/trace_road.h"
#include "agent/trace/tx_put.h"
#include "common/lang/pack/pack.h"
#include "common/util/dateutil/clock.h"
#include "contract/text_kind.h"

namespace tarvek::agent::active {

struct ActiveEnv {
  config::ConfigFn config;                         // required
  dateutil::Clock* clock = nullptr;                // required; not owned
  trace::TxRouter* router = nullptr;               // required: its lock is the trace lock
  trace::TraceContextManager* contexts = nullptr;  // required; not owned
  std::function<void(pack::PackPtr)> send;         // required: Sender::Send
  // Required: the text dictionary's SendHashText (kind, hash, text).
  std::function<void(contract::TextKind, int32_t, std::string_view)> hash_text;
};

// `config`, the system clock, and the router, open-transaction table, send and text offer of
// `road`.
ActiveEnv ProcessActiveEnv(trace::TraceRoad& road, config::ConfigFn config);

// Visits the open transactions in table order under the trace lock until `visit` returns false.
// A transaction that ends between the table's listing and its visit is skipped.
void WalkOpenContexts(const ActiveEnv& env,
                      const std::function<bool(const trace::TraceContext&)>& visit);

}  // namespace tarvek::agent::active
