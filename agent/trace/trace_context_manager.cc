/*
 * Wraps a bounded, linked map of open contexts and passes lookups, stores and removals through to
 * it. Two methods also use the router. A lost transaction is closed by feeding the router two
 * made-up packets, and the snapshot borrows the router's lock so that the fields it copies hold
 * still.
 */
#include "agent/trace/trace_context_manager.h"

#include <utility>

#include "agent/config/store.h"
#include "common/base/check.h"
#include "common/lang/pack/udp/tx_start_end_packs.h"
#include "common/lang/pack/udp/tx_step_packs.h"

namespace tarvek::agent::trace {

TraceContextManager::Options TraceContextManager::Options::From(const config::Config& conf,
                                                                TxRouter* router,
                                                                dateutil::Clock* clock) {
  Options o;
  o.capacity = conf.TxDefaultCapacity;
  o.load_factor = conf.TxDefaultLoadFactor;
  o.max_count = conf.TxMaxCount;
  o.router = router;
  o.clock = clock;
  return o;
}

TraceContextManager::TraceContextManager(Options options)
    : router_(options.router),
      clock_(options.clock),
      table_(options.capacity, options.load_factor) {
  CHECK(router_ != nullptr && clock_ != nullptr);
  table_.SetMax(options.max_count);
}

TraceContextPtr TraceContextManager::GetContext(int64_t txid) const { return table_.Get(txid); }

TraceContextPtr TraceContextManager::PutContext(int64_t txid, TraceContextPtr context) {
  // Put returns a type-erased value, and AnyAs gives null when it holds no context pointer. The
  // pointer is copied out before `previous` goes away, so the caller gets its own reference.
  const hmap::Any previous = table_.Put(txid, std::move(context));
  const TraceContextPtr* stored = hmap::AnyAs<TraceContextPtr>(previous);
  return stored == nullptr ? nullptr : *stored;
}

TraceContextPtr TraceContextManager::RemoveContext(int64_t txid) { return table_.Remove(txid); }

bool TraceContextManager::ContainsTxid(int64_t txid) const { return table_.ContainsKey(txid); }

void TraceContextManager::Clear() {
  // One by one, so each context is released outside the table's lock.
  for (const int64_t txid : table_.KeyArray()) CloseTraceContext(table_.Remove(txid));
}

void TraceContextManager::RemoveLostContext(int64_t txid) {
  auto message = pack::udp::NewUdpTxMessagePack();
  message->Ver = 50100;
  message->Flush = false;
  message->Time = clock_->SystemNow();
  message->Txid = txid;
  message->Hash = "Lost Connection";
  message->Value = "0";
  router_->Put(message.get());

  auto end = pack::udp::NewUdpTxEndPack();
  end->Ver = 50100;
  end->Flush = true;
  end->Time = clock_->SystemNow();
  end->Txid = txid;
  // -1 marks CPU and memory as unknown; 0 would read as a measured value.
  end->Cpu = -1;
  end->Mem = -1;
  end->Process();
  router_->Put(end.get());
}

std::vector<OpenContext> TraceContextManager::SnapshotOpenContexts() {
  std::vector<OpenContext> out;
  // The trace lock is the outer one here: KeyArray and Get take the table's lock inside it.
  MutexLock guard(router_->lock());
  const std::vector<int64_t> ids = table_.KeyArray();
  out.reserve(ids.size());
  for (const int64_t txid : ids) {
    // This reference keeps the context from being cleared and pooled while its fields are copied.
    const TraceContextPtr ctx = table_.Get(txid);
    if (ctx == nullptr) continue;  // taken out by a task that works without the trace lock
    out.push_back(OpenContext{ctx->Txid, ctx->ProfileSeq, ctx->StartTime, ctx->WClientId});
  }
  return out;
}

}  // namespace tarvek::agent::trace
