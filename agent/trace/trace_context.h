// TraceContext: one open transaction as the language side reports it, from its start packet to
// its profile: identity, times, service, client, counters, error, the multi-service caller, extra
// fields and the step collector.
//
// Contexts are shared (std::shared_ptr) and pooled: a context taken from a TraceContextPool comes
// back to it, cleared, when its last reference is dropped, so no context is reused while anything
// still holds it. The pool keeps at most its bound of cleared contexts and frees the rest.
// CloseTraceContext drops a reference.
//
// Clear assigns a fresh record and then attaches a collector of the collecting mode configured at
// that moment, so no field can be left behind. The collector points back at its context without
// owning it: the chunked collectors read the context's id, start, service name and counters
// (Snapshot) on the thread that adds the step, when they ship a chunk or cut a child.
//
// A context's fields are written by one packet handler at a time (under the trace lock) or by the
// one task that built it; the context itself takes no lock. Its collector has its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/config/store.h"
#include "agent/stat/stat_error.h"
#include "agent/trace/profile_collector.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/value/map_value.h"
#include "common/lang/value/value.h"
#include "common/util/dateutil/clock.h"
#include "common/util/urlutil/url.h"
#include "contract/text_kind.h"

namespace tarvek::agent::trace {

// What a context needs to make its collector and to tell its elapsed time.
struct ContextSeams {
  using HashTextFn =
      std::function<void(contract::TextKind kind, int32_t hash, std::string_view text)>;

  ContextSeams(config::ConfigFn config_fn, dateutil::Clock* clock_ptr,
               StepSplitSink* step_split_sink = nullptr, VirtualTxSink* virtual_tx_sink = nullptr,
               HashTextFn send_hash_text_fn = nullptr)
      : config(std::move(config_fn)),
        clock(clock_ptr),
        step_split(step_split_sink),
        virtual_tx(virtual_tx_sink),
        send_hash_text(std::move(send_hash_text_fn)) {}

  config::ConfigFn config;  // required
  dateutil::Clock* clock;   // required; not owned
  // Where the collectors of collecting modes 3 and 4 hand their chunks and children (not owned),
  // and where the split collector of mode 4 offers its text; required while those modes are
  // configured.
  StepSplitSink* step_split;
  VirtualTxSink* virtual_tx;
  HashTextFn send_hash_text;
};

class TraceContext {
 public:
  // A new context with every field empty and a collector of the configured mode.
  explicit TraceContext(std::shared_ptr<const ContextSeams> seams);
  TraceContext(const TraceContext&) = delete;
  TraceContext& operator=(const TraceContext&) = delete;

  // Every field back to empty and a new collector of the mode configured now.
  void Clear();

  // Extra fields: text key to typed value in the order of first setting; a key set again keeps
  // its place. Each makes Fields (empty) first when it is absent.
  void SetExtraFieldString(std::string_view key, std::string text);
  void SetExtraField(std::string_view key, value::ValuePtr value);
  value::ValuePtr GetExtraField(std::string_view key);
  const std::shared_ptr<value::MapValue>& ExtraFields();

  // The extra fields an end packet adds, in this order: "x-trace-id" (text), "x-parent-id"
  // (decimal) when `parent_id` is set, and with `php_usage` the PHP side's usage figures
  // "peak-memory" (decimal), "elapsed-utime", "elapsed-stime", "external-func-count",
  // "prof-external-func-count", "internal-func-count", "prof-internal-func-count" (ints).
  struct EndFields {
    std::string x_trace_id{};
    std::optional<int64_t> parent_id{};
    bool php_usage = false;
    int64_t peak_memory = 0;
    int32_t elapsed_utime = 0;
    int32_t elapsed_stime = 0;
    int32_t external_func_count = 0;
    int32_t prof_external_func_count = 0;
    int32_t internal_func_count = 0;
    int32_t prof_internal_func_count = 0;
  };
  // Keeps `fields` as plain values: they join the map, as the setters above would put them now,
  // when it is next asked for (any of the calls above), which for a finished transaction is on
  // the thread that writes its profile.
  void SetEndFields(EndFields fields);

  // The system clock (without the server offset) minus StartTime, in ms.
  int64_t GetElapsedTime() const;

  // What a chunked collector reads of its transaction: Txid, StartTime, ServiceName and the
  // counters, copied now.
  ParentSnapshot Snapshot() const;

  int64_t Txid = 0;
  bool IsStaticContents = false;
  int64_t ProfileSeq = 0;
  int32_t Pid = 0;
  int64_t ThreadId = 0;
  std::unique_ptr<IProfileCollector> Profile;
  int64_t StartCpu = 0;
  int64_t StartMalloc = 0;
  int64_t EndCpu = 0;     // -1: unknown
  int64_t EndMalloc = 0;  // -1: unknown
  // While open the start packet's time; at the end EndTime - Elapsed.
  int64_t StartTime = 0;
  int64_t EndTime = 0;  // the corrected clock when the end was processed
  int32_t Elapsed = 0;
  int32_t Status = 0;
  int32_t ServiceHash = 0;
  std::string ServiceName;
  urlutil::URL ServiceURL;
  int32_t RemoteIp = 0;  // first octet in the highest byte
  // The next SQL, SQL-parameter or HTTP-call step takes the transaction's error id.
  bool ErrorStep = false;
  int64_t Error = 0;
  uint8_t ErrorLevel = 0;  // 10 business error, 20 other error
  stat::ErrorThrowable Thr;
  std::string HttpMethod;
  std::string HttpContentType;
  std::string HttpHost;
  int32_t HttpHostHash = 0;
  int32_t SqlCount = 0;
  int32_t SqlTime = 0;
  int32_t DbcTime = 0;
  int32_t FetchCount = 0;
  int64_t FetchTime = 0;
  int32_t ExecutedSqlhash = 0;
  int32_t ActiveSqlhash = 0;
  int32_t ActiveDbc = 0;
  int32_t HttpcCount = 0;
  int32_t HttpcTime = 0;
  std::string HttpcUrl;
  int32_t ActiveHttpcHash = 0;
  int64_t WClientId = 0;
  int32_t UserAgent = 0;
  std::string UserAgentString;
  int32_t Referer = 0;
  urlutil::URL RefererURL;
  std::string Login;
  int32_t ProfileActive = 0;
  int32_t RsCount = 0;
  int64_t RsTime = 0;
  int64_t Mtid = 0;
  int32_t Mdepth = 0;
  int64_t McallerTxid = 0;
  int64_t McallerPcode = 0;
  std::string McallerSpec;
  std::string McallerUrl;
  int32_t McallerUrlHash = 0;
  int32_t McallerOid = 0;
  int32_t McallerOkind = 0;
  std::string McallerPoidKey;
  int64_t McallerStepId = 0;
  std::shared_ptr<value::MapValue> Fields;  // absent until first set or read
  std::string OriginURL;
  std::string AppCtx;

 private:
  struct Blank {};
  TraceContext(Blank, std::shared_ptr<const ContextSeams> seams);
  TraceContext(TraceContext&&) = default;
  TraceContext& operator=(TraceContext&&) = default;
  // A collector for the current configuration: `reuse`, emptied, when it was made for the same
  // mode and limits, else a new one.
  void AttachCollector(std::unique_ptr<IProfileCollector> reuse = nullptr);

  // Puts the end fields held back by SetEndFields into the map, once.
  void PutEndFields();

  std::shared_ptr<const ContextSeams> seams_;
  std::optional<EndFields> end_fields_;
  // An empty map made when the record was cleared (on the thread that returned it), taken as
  // Fields by the first ExtraFields: the thread that fills the record does not build one.
  std::shared_ptr<value::MapValue> spare_fields_;
};

using TraceContextPtr = std::shared_ptr<TraceContext>;

// Cleared contexts waiting for their next transaction. Thread-safe; its lock is taken last (no
// other lock is ever taken under it).
class TraceContextPool : public std::enable_shared_from_this<TraceContextPool> {
 public:
  static constexpr size_t kDefaultMaxPooled = 256;

  static std::shared_ptr<TraceContextPool> Make(ContextSeams seams,
                                                size_t max_pooled = kDefaultMaxPooled);

  // A cleared context, pooled or new. Dropping its last reference clears it and brings it back.
  TraceContextPtr Take() EXCLUDES(mu_);
  size_t Pooled() const EXCLUDES(mu_);

 private:
  struct Passkey {};

 public:
  TraceContextPool(Passkey, ContextSeams seams, size_t max_pooled);

 private:
  void Return(TraceContext* context) EXCLUDES(mu_);

  const std::shared_ptr<const ContextSeams> seams_;
  const size_t max_pooled_;
  mutable Mutex mu_;
  std::vector<std::unique_ptr<TraceContext>> free_ GUARDED_BY(mu_);
};

// Releases the caller's reference; the context is cleared and pooled once nothing holds it.
// An absent context is ignored.
void CloseTraceContext(TraceContextPtr context);

}  // namespace tarvek::agent::trace
