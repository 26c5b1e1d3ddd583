// OTLPManager: the receiver's back end. Three bounded queues of export requests (traces, metrics,
// logs), one worker task per queue that hands each request to the handler of its kind, and the
// span collector the trace handler parks child spans in. The agent's OTLP part owns one, made by
// the first server start and kept until the part goes: stopping or restarting the gRPC server
// leaves the queues, their waiting requests and the workers alone.
//
// The trace handler (otlp_trace.cc) turns server spans and spans without a parent into
// transactions through the transaction API (SendTraceEnd) and every other span into a step of
// its transaction (otlp_steps.cc). The metric handler (otlp_metrics.cc) turns each metrics
// request into one pair of open-metrics packs (or log-sink packs, one per data point, with
// otel_metric_openmx_enabled off); the log handler (otlp_logs.cc) turns each log record into a
// log-sink pack. Every log-sink pack leaves through send, which stamps the identity tags and puts
// it on the log-pack zip batcher's queue (log_thread_). Each handler first applies the request
// debug log rule of its kind (otlp_logs.cc).
//
// Queues: each is bounded in requests (the capacity; 0 or less: unbounded) and in bytes (what the
// requests hold once parsed, from the moment the receiver books them before parsing until their
// worker is done with them; 0 or less: unbounded); a request that finds its queue full is refused
// and counted. Workers poll their queue for at most a second, so Shutdown is noticed within about
// a second.
//
// Memory: after a burst (kTrimAfterBytes received since the last time, then a poll of the trace
// worker with nothing received and nothing booked) the free memory of the process's heap goes
// back to the system, so that a burst does not leave the agent's resident size at its peak.
//
// Log lines go to the logger of the options ("KXOTLP0201" etc.); drops (queue refusals, requests
// refused by the request limits of otlp_limits.h, the span collector's evictions) are counted and
// logged by the trace worker once per log interval (ReportDrops).
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "agent/config/config.h"
#include "agent/config/store.h"
#include "agent/logsink/zip/zip_send_proxy_thread.h"
#include "agent/meter/meter_gateway.h"
#include "agent/otlp/attributes.h"
#include "agent/otlp/otlp_limits.h"
#include "agent/otlp/otlp_proto.h"
#include "agent/secure/security_master.h"
#include "agent/span/node.h"
#include "agent/span/span_collector.h"
#include "agent/stat/stat_tranx_gateway.h"
#include "agent/trace/api/trace_api.h"
#include "agent/trace/trace_context.h"
#include "agent/trace/trace_env.h"
#include "agent/trace/trace_road.h"
#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/base/mutex.h"
#include "common/lang/pack/log_sink_pack.h"
#include "common/lang/pack/pack.h"
#include "common/lang/step/step.h"
#include "common/lang/value/number_values.h"
#include "common/lang/value/text_values.h"
#include "common/lang/value/value.h"
#include "common/logger/logger.h"
#include "common/openmx/open_metric.h"
#include "common/util/queue/request_queue.h"

namespace tarvek::agent::otlp {

// The options record of the server and of the manager.
struct OtlpConfig {
  std::shared_ptr<logger::Logger> Log;  // null: an EmptyLogger
  std::string ListenHost = "127.0.0.1";
  int Port = 6600;
  bool UseGzip = false;
  int TraceQueueSize = 0;
  int MetricQueueSize = 0;
  int LogQueueSize = 0;
  int SpanCollectorMax = 0;
  int64_t MaxMessageSize = 4194304;           // bytes of one decompressed request
  int64_t QueueMaxBytes = int64_t{64} << 20;  // per queue; 0 or less: no byte bound
  int64_t SpanCollectorMaxBytes = int64_t{256} << 20;
};

// An option: sets fields of an options record. Options are applied in the order given.
class OTLPOption {
 public:
  virtual ~OTLPOption() = default;
  virtual void apply(OtlpConfig& conf) const = 0;
};
using OTLPOptionPtr = std::shared_ptr<const OTLPOption>;

// A plain function as an option.
class FuncOTLPOption final : public OTLPOption {
 public:
  explicit FuncOTLPOption(std::function<void(OtlpConfig&)> f) : f_(std::move(f)) {}
  void apply(OtlpConfig& conf) const override { f_(conf); }

 private:
  std::function<void(OtlpConfig&)> f_;
};

OTLPOptionPtr WithLogger(std::shared_ptr<logger::Logger> log);
OTLPOptionPtr WithListenHost(std::string host);
OTLPOptionPtr WithPort(int port);
OTLPOptionPtr WithUseGzip(bool on);
OTLPOptionPtr WithMaxMessageSize(int64_t bytes);
OTLPOptionPtr WithQueueMaxBytes(int64_t bytes);
OTLPOptionPtr WithSpanCollectorMaxBytes(int64_t bytes);

// A record with the defaults, the options applied in order, and an EmptyLogger when none was
// given.
OtlpConfig MakeOtlpConfig(const std::vector<OTLPOptionPtr>& options);

// A span waiting in the span collector, with the scope it came in: what a span node's Data holds
// (as CustomScopeSpanPtr). It owns the span, or borrows it from the request being handled until
// Keep takes it over: the trace handler lends the spans of its request and keeps, before the
// request goes, those still waiting, so that a span taken out within its own request (the usual
// case: children sent before their server span) is never copied.
class CustomScopeSpan {
 public:
  CustomScopeSpan(std::shared_ptr<const InstrumentationScope> scope, otlp::Span span)
      : scope_(std::move(scope)), owned_(std::move(span)), span_(&owned_) {}
  // Borrows `span`, which must stay where it is until Keep.
  CustomScopeSpan(std::shared_ptr<const InstrumentationScope> scope, otlp::Span* span)
      : scope_(std::move(scope)), span_(span) {}
  CustomScopeSpan(const CustomScopeSpan&) = delete;
  CustomScopeSpan& operator=(const CustomScopeSpan&) = delete;

  const InstrumentationScope* Scope() const { return scope_.get(); }
  const otlp::Span& Span() const { return *span_; }
  // Takes a borrowed span over: moved when it lives on the heap, copied off a request's arena.
  // Runs on the thread that reads the span (the trace worker).
  void Keep() {
    if (span_ == &owned_) return;
    owned_ = std::move(*span_);
    span_ = &owned_;
  }

 private:
  std::shared_ptr<const InstrumentationScope> scope_;  // may be null
  otlp::Span owned_;
  otlp::Span* span_;  // &owned_, or the borrowed span
};
using CustomScopeSpanPtr = std::shared_ptr<const CustomScopeSpan>;

// A bounded queue of owned export requests (see the file comment). The byte bound counts what
// the requests hold once parsed: the receiver books a request's estimated memory before it parses
// it (Reserve), so requests being parsed count as well as those waiting, and a taken request stays
// booked until its worker is done with it (Take, then Release).
template <typename Req>
class OtlpRequestQueue {
 public:
  using Item = std::shared_ptr<Req>;
  struct Taken {
    Item req;
    int64_t bytes = 0;  // booked; Release them once the request is let go
  };

  OtlpRequestQueue(int capacity, int64_t max_bytes, dateutil::Clock* clock)
      : queue_(capacity, clock), max_bytes_(max_bytes) {}

  // Books `bytes` unless they would take the booked bytes past the bound; false (and counted)
  // when refused.
  bool Reserve(int64_t bytes) {
    const int64_t max = max_bytes_.load(std::memory_order_relaxed);
    if (max > 0 && bytes_.fetch_add(bytes) + bytes > max) {
      bytes_.fetch_sub(bytes);
      refused_.fetch_add(1);
      return false;
    }
    if (max <= 0) bytes_.fetch_add(bytes);
    return true;
  }
  void Release(int64_t bytes) { bytes_.fetch_sub(bytes); }
  // True (and counted as a refusal) when the bytes booked already leave less room than
  // `least_bytes`, a floor of what the request will book: the receiver answers such a request
  // without reading it through first.
  bool FullFor(int64_t least_bytes) {
    const int64_t max = max_bytes_.load(std::memory_order_relaxed);
    const int64_t booked = bytes_.load();
    if (max <= 0 || booked <= 0 || booked + least_bytes <= max) return false;
    refused_.fetch_add(1);
    return true;
  }
  // Queues a request whose `bytes` are booked; false (counted, the bytes released) when the count
  // bound refuses it.
  bool PutReserved(Item req, int64_t bytes) {
    if (!queue_.Put(std::make_shared<Taken>(Taken{std::move(req), bytes}))) {
      Release(bytes);
      refused_.fetch_add(1);
      return false;
    }
    return true;
  }
  // Books what the parsed request holds (SpaceUsedLong) and queues it; false when refused.
  bool Put(Item req) {
    const int64_t bytes = static_cast<int64_t>(req->SpaceUsedLong());
    return Reserve(bytes) && PutReserved(std::move(req), bytes);
  }
  // The oldest request with its booked bytes, waiting up to timeout_ms for one; a null request
  // when none came.
  Taken Take(int64_t timeout_ms) {
    std::shared_ptr<Taken> entry = queue_.GetTimeout(timeout_ms);
    if (!entry) return {};
    return std::move(*entry);
  }
  // Take, its bytes released at once.
  Item GetTimeout(int64_t timeout_ms) {
    Taken taken = Take(timeout_ms);
    Release(taken.bytes);
    return std::move(taken.req);
  }
  // Wakes the taker and makes every later take return at once (the manager is shutting down).
  void ReleaseTakers() { queue_.ReleaseTakers(); }
  void SetCapacity(int n) { queue_.SetCapacity(n); }
  void SetMaxBytes(int64_t n) { max_bytes_.store(n, std::memory_order_relaxed); }
  int64_t MaxBytes() const { return max_bytes_.load(std::memory_order_relaxed); }
  int Size() const { return queue_.Size(); }
  // Booked bytes: requests being parsed, waiting and being handled.
  int64_t Bytes() const { return bytes_.load(); }
  int64_t Refused() const { return refused_.load(); }

 private:
  queue::RequestQueue<std::shared_ptr<Taken>> queue_;
  std::atomic<int64_t> max_bytes_;
  std::atomic<int64_t> bytes_{0};
  std::atomic<int64_t> refused_{0};
};

// What the metric caps (otlp_limits.h) cut in the metrics request being converted.
struct MetricCuts {
  int64_t label_points = 0;    // points whose attribute labels were cut
  int64_t sample_points = 0;   // points whose bucket or quantile samples were cut
  int64_t dropped_points = 0;  // points dropped whole for the request's label bytes
  int64_t label_bytes_left = kMaxRequestLabelBytes;
};

// What the manager reaches outside itself. Every pointer is required and not owned.
struct OTLPManagerEnv {
  config::ConfigFn config;
  const trace::TraceEnv* trace = nullptr;  // context pool, clock, status meter and statistics
  trace::api::TraceApi* api = nullptr;
  meter::MeterGateway* meter_gateway = nullptr;
  stat::StatTranxGateway* stat_gateway = nullptr;
  std::function<int64_t()> next_txid;  // keygen::Next
  // The log-pack zip batcher's queue (logsink::zip::ZipSendProxyThread::Add): where send puts
  // every log-sink pack.
  std::function<void(pack::PackPtr)> log_thread;
  // Sender::Send: where the open-metrics packs go.
  std::function<void(pack::PackPtr)> send_pack;
  // The agent's object name, ONAME of the security record.
  std::function<std::string()> oname;
  // The host name the operating system reports; none when it cannot be read.
  std::function<std::optional<std::string>()> hostname;
};
// The process-wide wiring over the env (its send too) and gateway meter and table of `road`, with
// `api` (made over the same road), `config`, `master`'s object name and the log-pack zip batcher
// `log_zip`.
// The road, the API and the master outlive the manager; the batcher is shared with the env.
OTLPManagerEnv ProcessOTLPManagerEnv(trace::TraceRoad& road, trace::api::TraceApi& api,
                                     config::ConfigFn config, const secure::SecurityMaster& master,
                                     std::shared_ptr<logsink::zip::ZipSendProxyThread> log_zip);

// The handler of one kind: takes the request over (it may move parts out) with the live
// configuration record of that moment.
template <typename Req>
using RequestHandler = std::function<void(Req& req, const config::Config& conf)>;

class OTLPManager {
 public:
  // The metric and log workers run HandleMetricRequest and HandleLogRequest, or the handlers
  // given here instead (tests).
  OTLPManager(OTLPManagerEnv env, const std::vector<OTLPOptionPtr>& options,
              RequestHandler<MetricRequest> metric_handler = {},
              RequestHandler<LogRequest> log_handler = {});
  ~OTLPManager();  // Shutdown
  OTLPManager(const OTLPManager&) = delete;
  OTLPManager& operator=(const OTLPManager&) = delete;

  // Queue a request; false when the queue refused it (full).
  bool AddTraceRequest(std::shared_ptr<TraceRequest> req);
  bool AddMetricRequest(std::shared_ptr<MetricRequest> req);
  bool AddLogRequest(std::shared_ptr<LogRequest> req);

  void SetTraceQueueSize(int n);
  void SetMetricQueueSize(int n);
  void SetLogQueueSize(int n);
  void SetSpanCollectorMax(int n);
  void SetQueueMaxBytes(int64_t n);
  void SetSpanCollectorMaxBytes(int64_t n);

  // Ends the three workers (each logs its line); queued requests stay queued.
  void Shutdown();

  // The per-request trace handler, run by the trace worker.
  void HandleTraceRequest(TraceRequest& req, const config::Config& conf);
  // Makes the transaction of a server span (or a span without a parent), with the steps of the
  // child spans waiting for it.
  void SendTraceEnd(const otlp::Span& span, const config::Config& conf);

  // The steps of the nodes taken out of the span collector, appended to the transaction's
  // collector in order; nothing when `nodes` is none. The transaction is built by the caller
  // alone (TraceApi::PrivateTx); the form with a context builds the steps for that context.
  void ProfileSpan(trace::api::TraceApi::PrivateTx& tx,
                   const std::optional<std::vector<span::NodePtr>>& nodes,
                   const config::Config& conf);
  void ProfileSpan(const trace::TraceContextPtr& ctx,
                   const std::optional<std::vector<span::NodePtr>>& nodes,
                   const config::Config& conf);
  // Each makes one step of a child span with the span's attribute map, or null when the span
  // has nothing of its kind.
  step::StepPtr SpanToSqlStep(trace::api::TraceApi::PrivateTx& tx, const otlp::Span& span,
                              const AttributeMap& attrs, const config::Config& conf);
  step::StepPtr SpanToHttpcStep(trace::api::TraceApi::PrivateTx& tx, const otlp::Span& span,
                                const AttributeMap& attrs, const config::Config& conf);
  step::StepPtr SpanToMsgStep(trace::api::TraceApi::PrivateTx& tx, const otlp::Span& span,
                              const AttributeMap& attrs, const config::Config& conf);
  step::StepPtr SpanToErrorStep(trace::api::TraceApi::PrivateTx& tx, const otlp::Span& span,
                                const config::Config& conf);

  // Metrics (otlp_metrics.cc). The per-request handler, run by the metric worker.
  void HandleMetricRequest(MetricRequest& req, const config::Config& conf);
  // Converters: the help record and samples of one metric into the request's builder.
  void ConvertOpenMxForGauge(const Metric& metric, openmx::OpenMetric& om);
  void ConvertOpenMxForSum(const Metric& metric, openmx::OpenMetric& om);
  void ConvertOpenMxForHistogram(const Metric& metric, openmx::OpenMetric& om);
  void ConvertOpenMxForExponentialHistogram(const Metric& metric, openmx::OpenMetric& om);
  void ConvertOpenMxForSummary(const Metric& metric, openmx::OpenMetric& om);
  // The samples of one exponential-histogram point.
  void ExponentialHistogramToOpenMx(const std::string& name,
                                    const ExponentialHistogramDataPoint& point,
                                    openmx::OpenMetric& om);
  // factor x 2^(index x 2^-scale).
  static double IndexToUpperBound(int32_t index, int32_t scale, double factor);
  // What the caps cut since the metric handler began its request (metric worker, or a test
  // calling the converters while the workers are stopped).
  const MetricCuts& metric_cuts() const { return metric_cuts_; }
  // Fallbacks: one log-sink pack per data point, through send.
  void SendMetricGauge(const Metric& metric);
  void SendMetricSum(const Metric& metric);
  void SendMetricHistogram(const Metric& metric);
  void SendMetricExponentialHistogram(const Metric& metric);
  void SendMetricSummary(const Metric& metric);
  // The gauge and sum fallback: one pack per point, tag "type" = kind, "value.i" when it has one.
  void SendNumberPoints(const std::string& name, const NumberDataPoints& points,
                        std::string_view kind);
  // The help record of one metric, built and dropped (no path uses it).
  void ProcessMetric2OpenMx(const Metric& metric);
  // The buckets of an exponential point as the samples list them: each finite bound that
  // bound(index) gives for a positive or negative bucket, in ascending order and once, with the
  // counts of every bucket at that bound summed (64-bit, wrapping). Bounds that are infinite or
  // NaN belong to the "+Inf" bucket and are left out. Needs memory for a few cursors only while
  // each of the (at most two) index ranges of either side gives ordered bounds, as powers do.
  // Stops after `max` buckets; false when buckets were left.
  static bool ExponentialBuckets(const ExponentialHistogramDataPoint& point,
                                 const std::function<double(int32_t index)>& bound,
                                 const std::function<void(double bound, uint64_t count)>& emit,
                                 size_t max = SIZE_MAX);

  // The value a raw value becomes in a log-sink pack's tags and fields: a value stays itself;
  // text gives a TextValue; 16- and 32-bit signed integers a DecimalValue (sign-extended), a
  // 32-bit unsigned one a DecimalValue (zero-extended), 64-bit integers a DecimalValue of the same
  // bits; float a FloatValue, double a DoubleValue; anything else (booleans, other integer
  // widths) a TextValue of its %v text. An attribute value: its text, integer or double as
  // above, any other kind the TextValue of its attribute text (attributes.h).
  static value::ValuePtr ToValue(value::ValuePtr v) { return v; }
  static value::ValuePtr ToValue(std::string_view text);
  static value::ValuePtr ToValue(const char* text) { return ToValue(std::string_view(text)); }
  static value::ValuePtr ToValue(bool v);
  static value::ValuePtr ToValue(float v);
  static value::ValuePtr ToValue(double v);
  static value::ValuePtr ToValue(const AnyValue& v);
  template <std::integral T>
  static value::ValuePtr ToValue(T v);

  // Logs (otlp_logs.cc). The per-request handler, run by the log worker.
  void HandleLogRequest(LogRequest& req, const config::Config& conf);
  // Stamps the identity tags on a log-sink pack and puts it on the zip batcher's queue.
  void send(std::unique_ptr<pack::LogSinkPack> pack);
  // A "#TarvekSys" pack of the title and content, through send.
  void SendDebugLog(const std::string& title, const std::string& content);
  // The request debug log rule of each kind, applied by its handler before any conversion.
  void TraceRequestDebugLog(const TraceRequest& req, const config::Config& conf);
  void MetricRequestDebugLog(const MetricRequest& req, const config::Config& conf);
  void LogRequestDebugLog(const LogRequest& req, const config::Config& conf);

  span::SpanCollector& span_collector() { return span_collector_; }
  const OtlpConfig& conf() const { return conf_; }
  logger::Logger& Log() const { return *conf_.Log; }
  const OTLPManagerEnv& env() const { return env_; }
  int64_t TraceQueueRefused() const { return trace_queue_.Refused(); }

  // The receiver's accounts: the wire bytes of every request it was handed, and the requests it
  // refused for the request limits (otlp_limits.h), by kind.
  enum class Kind { kTrace, kMetric, kLog };
  void NoteReceived(int64_t bytes) { received_.fetch_add(bytes, std::memory_order_relaxed); }
  void NoteOverLimit(Kind kind) { over_limit_[static_cast<int>(kind)].fetch_add(1); }
  int64_t OverLimit(Kind kind) const { return over_limit_[static_cast<int>(kind)].load(); }
  // Bytes received from which a quiet moment gives the heap's free memory back to the system.
  static constexpr int64_t kTrimAfterBytes = int64_t{16} << 20;
  // Spans the trace handler dropped for their ids: of a wrong length, or a child span of a zero
  // trace id (no transaction could ever take it).
  int64_t BadIdSpans() const { return bad_id_spans_.load(); }
  // The queues, for tests: what is waiting (take from them only while the workers are stopped).
  OtlpRequestQueue<TraceRequest>& trace_queue() { return trace_queue_; }
  OtlpRequestQueue<MetricRequest>& metric_queue() { return metric_queue_; }
  OtlpRequestQueue<LogRequest>& log_queue() { return log_queue_; }

  // Logs what was dropped since the last report, when anything was: refusals of the three queues
  // ("KXOTLP0111"), requests over the request limits ("KXOTLP0113"), the span collector's drops
  // and the spans dropped for their ids ("KXOTLP0112").
  // The trace worker calls it at most once per log interval (_log_interval seconds; every poll when
  // 0 or less).
  void ReportDrops() EXCLUDES(drops_mu_);

 private:
  void ProcessTraceRequest();
  void ProcessMetricRequest();
  void ProcessLogRequest();

  // Trace handler pieces (otlp_trace.cc).
  // A span that waits for its transaction: lent by the request to a node of the collector; what
  // it lends is added to `lent`, for the handler to Keep once it is done with the request.
  void PutChildSpan(const std::shared_ptr<const InstrumentationScope>& scope, otlp::Span& span,
                    std::vector<std::shared_ptr<CustomScopeSpan>>& lent);

  OTLPManagerEnv env_;
  OtlpConfig conf_;
  span::SpanCollector span_collector_;
  OtlpRequestQueue<TraceRequest> trace_queue_;
  OtlpRequestQueue<MetricRequest> metric_queue_;
  OtlpRequestQueue<LogRequest> log_queue_;
  RequestHandler<MetricRequest> metric_handler_;
  RequestHandler<LogRequest> log_handler_;
  std::function<void(pack::PackPtr)> log_thread_;

  // When the request debug log of each kind last wrote, ms; 0 at start.
  std::atomic<int64_t> debug_log_last_time_trace_{0};
  std::atomic<int64_t> debug_log_last_time_metric_{0};
  std::atomic<int64_t> debug_log_last_time_log_{0};

  // Spans dropped for their ids (BadIdSpans).
  std::atomic<int64_t> bad_id_spans_{0};
  // The metric worker's: what the caps cut in its request.
  MetricCuts metric_cuts_;

  // The trace worker's turn: ReportDrops when the log interval has passed.
  void MaybeReportDrops(const config::Config& conf);
  // The trace worker's turn: gives free heap memory back after a burst (see the file comment).
  void MaybeTrim();

  std::atomic<int64_t> received_{0};
  std::atomic<int64_t> over_limit_[3] = {};
  int64_t received_at_last_turn_ = 0;  // trace worker only
  int64_t received_at_trim_ = 0;       // trace worker only

  std::atomic<bool> cancelled_{false};
  int64_t last_drop_report_ms_ = 0;  // trace worker only
  Mutex drops_mu_;
  struct DropCounts {
    int64_t trace = 0, metric = 0, log = 0, bad_ids = 0;
    int64_t over_trace = 0, over_metric = 0, over_log = 0;
    span::SpanDrops spans;
  };
  DropCounts reported_ GUARDED_BY(drops_mu_);
  Mutex workers_mu_;
  std::vector<std::thread> workers_ GUARDED_BY(workers_mu_);
};

template <std::integral T>
value::ValuePtr OTLPManager::ToValue(T v) {
  constexpr bool kDecimal = sizeof(T) >= 4 || (std::is_signed_v<T> && sizeof(T) == 2);
  if constexpr (kDecimal) {
    return value::NewDecimalValue(static_cast<int64_t>(v));
  } else {
    return value::NewTextValue(ToText(v));
  }
}

// The low 8 bytes of a 32-digit hex trace id as a number (its bit pattern); 0 for any other text.
int64_t CreateMtid(std::string_view hex_trace_id);

}  // namespace tarvek::agent::otlp
