/*
 * Holds the running state of a transaction and recycles it through a pool. Take hands out a
 * context whose deleter passes it to Return, which clears it before it can be used again. Clearing
 * assigns a blank record over the old one but carries over the collector, when it can be reset,
 * and an unused field map. Extra fields get their map on first use, and those of an end packet
 * wait aside until the map is asked for. The pool's lock guards the free list only, not the
 * contexts.
 */
#include "agent/trace/trace_context.h"

#include <utility>

#include "common/base/arith.h"
#include "common/base/check.h"
#include "common/lang/value/number_values.h"
#include "common/lang/value/text_values.h"

namespace tarvek::agent::trace {

TraceContext::TraceContext(std::shared_ptr<const ContextSeams> seams)
    : TraceContext(Blank{}, std::move(seams)) {
  AttachCollector();
}

// Leaves the collector out. Clear builds a temporary this way, and a collector attached there
// would be bound to the temporary's address.
TraceContext::TraceContext(Blank, std::shared_ptr<const ContextSeams> seams)
    : seams_(std::move(seams)) {
  CHECK(seams_ != nullptr && seams_->config != nullptr && seams_->clock != nullptr);
}

void TraceContext::Clear() {
  // A spare never handed out is still empty and only this record's.
  std::shared_ptr<value::MapValue> spare =
      spare_fields_ != nullptr ? std::move(spare_fields_) : value::NewMapValue();
  // The collector is moved out first because the assignment below replaces the old members.
  std::unique_ptr<IProfileCollector> profile = std::move(Profile);
  *this = TraceContext(Blank{}, seams_);
  spare_fields_ = std::move(spare);
  AttachCollector(std::move(profile));
}

void TraceContext::AttachCollector(std::unique_ptr<IProfileCollector> reuse) {
  // The configuration is read at every attach, so a recycled context picks up changed limits and
  // collecting mode.
  const std::shared_ptr<const config::Config> conf = seams_->config();
  const auto mode = static_cast<int32_t>(conf->InternalTraceCollectingMode);
  const CollectorLimits limits = CollectorLimits::From(*conf);
  if (reuse != nullptr && reuse->ResetFor(mode, limits)) {
    Profile = std::move(reuse);
    return;
  }
  // The collector that could not be reset is destroyed before its replacement is built.
  reuse.reset();
  CollectorBinding binding;
  // The context outlives its collector and stays at its address: Clear assigns in place.
  binding.parent = [this] { return Snapshot(); };
  binding.clock = seams_->clock;
  binding.step_split = seams_->step_split;
  binding.virtual_tx = seams_->virtual_tx;
  binding.send_hash_text = seams_->send_hash_text;
  Profile = NewProfileCollector(mode, limits, binding);
}

void TraceContext::SetExtraFieldString(std::string_view key, std::string text) {
  ExtraFields()->PutString(key, std::move(text));
}

void TraceContext::SetExtraField(std::string_view key, value::ValuePtr value) {
  if (value == nullptr) return;  // the map holds present values only
  ExtraFields()->Put(key, std::move(value));
}

// Not const: the lookup may create the map, and it first puts waiting end fields in so that they
// can be found.
value::ValuePtr TraceContext::GetExtraField(std::string_view key) {
  return ExtraFields()->Get(key);
}

const std::shared_ptr<value::MapValue>& TraceContext::ExtraFields() {
  if (Fields == nullptr) {
    Fields = spare_fields_ != nullptr ? std::move(spare_fields_) : value::NewMapValue();
  }
  if (end_fields_) PutEndFields();
  return Fields;
}

void TraceContext::SetEndFields(EndFields fields) {
  // Fields of an earlier end packet go in first, so that the order stays the setting order.
  if (end_fields_) PutEndFields();
  end_fields_ = std::move(fields);
}

void TraceContext::PutEndFields() {
  EndFields f = std::move(*end_fields_);
  // Must be reset before ExtraFields is called, because ExtraFields calls back here while end
  // fields are waiting and the two would recurse without end.
  end_fields_.reset();
  value::MapValue& map = *ExtraFields();
  map.PutString("x-trace-id", std::move(f.x_trace_id));
  if (f.parent_id) map.Put("x-parent-id", value::NewDecimalValue(*f.parent_id));
  if (!f.php_usage) return;
  map.Put("peak-memory", value::NewDecimalValue(f.peak_memory));
  map.Put("elapsed-utime", value::NewIntValue(f.elapsed_utime));
  map.Put("elapsed-stime", value::NewIntValue(f.elapsed_stime));
  map.Put("external-func-count", value::NewIntValue(f.external_func_count));
  map.Put("prof-external-func-count", value::NewIntValue(f.prof_external_func_count));
  map.Put("internal-func-count", value::NewIntValue(f.internal_func_count));
  map.Put("prof-internal-func-count", value::NewIntValue(f.prof_internal_func_count));
}

ParentSnapshot TraceContext::Snapshot() const {
  ParentSnapshot p;
  p.Txid = Txid;
  p.StartTime = StartTime;
  p.ServiceName = ServiceName;
  p.SqlCount = SqlCount;
  p.SqlTime = SqlTime;
  p.RsCount = RsCount;
  p.RsTime = RsTime;
  p.HttpcCount = HttpcCount;
  p.HttpcTime = HttpcTime;
  p.DbcTime = DbcTime;
  return p;
}

// StartTime is the language side's figure: the difference wraps.
int64_t TraceContext::GetElapsedTime() const {
  return WrapSub(seams_->clock->SystemNow(), StartTime);
}

// Take calls shared_from_this, which needs a pool owned by a shared_ptr; the passkey steers
// construction through here.
std::shared_ptr<TraceContextPool> TraceContextPool::Make(ContextSeams seams, size_t max_pooled) {
  return std::make_shared<TraceContextPool>(Passkey{}, std::move(seams), max_pooled);
}

TraceContextPool::TraceContextPool(Passkey, ContextSeams seams, size_t max_pooled)
    : seams_(std::make_shared<const ContextSeams>(std::move(seams))), max_pooled_(max_pooled) {
  CHECK(seams_->config != nullptr && seams_->clock != nullptr);
}

TraceContextPtr TraceContextPool::Take() {
  std::unique_ptr<TraceContext> context;
  {
    // The lock covers only the pop, so a new context is built outside it.
    MutexLock guard(mu_);
    if (!free_.empty()) {
      context = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (context == nullptr) context = std::make_unique<TraceContext>(seams_);
  // The deleter holds the pool, so a context outliving every other user of the pool still has
  // somewhere to go.
  return TraceContextPtr(context.release(),
                         [pool = shared_from_this()](TraceContext* c) { pool->Return(c); });
}

size_t TraceContextPool::Pooled() const {
  MutexLock guard(mu_);
  return free_.size();
}

void TraceContextPool::Return(TraceContext* context) {
  // Ownership is taken first, so the context is freed if it is not pooled. Being declared before
  // the guard, it is destroyed after the lock is released.
  std::unique_ptr<TraceContext> owned(context);
  owned->Clear();  // outside the pool's lock: it reads the configuration and allocates
  MutexLock guard(mu_);
  if (free_.size() < max_pooled_) free_.push_back(std::move(owned));
}

// Drops one reference only: the context returns to the pool when the last holder lets go, so a
// caller that copies its pointer in still keeps it open.
void CloseTraceContext(TraceContextPtr context) { context.reset(); }

}  // namespace tarvek::agent::trace
