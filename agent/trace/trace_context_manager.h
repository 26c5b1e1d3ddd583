// TraceContextManager: the open transactions, keyed by transaction id, in order of arrival.
//
// The table is bounded (tx_max_count): storing a new id into a full table first drops the oldest
// context, which is neither ended nor sent. Storing an id already present replaces its context in
// place. Each lookup, store and removal is atomic by itself (the table has its own lock); a
// context dropped by the table is released (and pooled once nothing holds it).
//
// RemoveLostContext closes a transaction whose end never came: a "Lost Connection" message packet
// and then an end packet (version 50100, the end flushed, CPU and memory -1) go through TxPut one
// after the other, each taking the trace lock for itself; the caller holds neither lock.
//
// SnapshotOpenContexts copies, under the trace lock, what the counter task needs of every open
// context, so that it never reads a context while a packet handler writes it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "agent/config/config.h"
#include "agent/trace/trace_context.h"
#include "agent/trace/tx_put.h"
#include "common/util/dateutil/clock.h"
#include "common/util/hmap/long_key_linked_map.h"

namespace tarvek::agent::trace {

// What the counter task reads of one open transaction.
struct OpenContext {
  int64_t Txid = 0;
  int64_t ProfileSeq = 0;
  int64_t StartTime = 0;
  int64_t WClientId = 0;
};

class TraceContextManager {
 public:
  struct Options {
    int64_t capacity = 101;
    float load_factor = 0.75f;
    int64_t max_count = 5000;
    TxRouter* router = nullptr;        // required; not owned
    dateutil::Clock* clock = nullptr;  // required; not owned

    // tx_default_capacity, tx_load_factor and tx_max_count of `conf`.
    static Options From(const config::Config& conf, TxRouter* router, dateutil::Clock* clock);
  };

  explicit TraceContextManager(Options options);
  TraceContextManager(const TraceContextManager&) = delete;
  TraceContextManager& operator=(const TraceContextManager&) = delete;

  TraceContextPtr GetContext(int64_t txid) const;
  // Stores the context under txid; the context stored there before, or none.
  TraceContextPtr PutContext(int64_t txid, TraceContextPtr context);
  // Takes the context out of the table; none when the id is not open.
  TraceContextPtr RemoveContext(int64_t txid);
  bool ContainsTxid(int64_t txid) const;
  int64_t Size() const { return table_.Size(); }

  // Empties the table, releasing every context.
  void Clear();

  // Ends the transaction through TxPut as if its language side had sent a "Lost Connection"
  // message and an end without figures. Call it holding neither the trace lock nor the table's.
  void RemoveLostContext(int64_t txid);

  // The open transactions in order of arrival, copied under the trace lock.
  std::vector<OpenContext> SnapshotOpenContexts();

 private:
  TxRouter* const router_;
  dateutil::Clock* const clock_;
  hmap::LongKeyLinkedMap<TraceContextPtr> table_;
};

}  // namespace tarvek::agent::trace
