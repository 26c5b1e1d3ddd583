/*
 * Turns an option list into the settings of an OTLP back end, wires its outside dependencies, and
 * runs one worker thread for each of the trace, metric and log queues. The Add methods put parsed
 * requests on a queue; the shared worker loop takes them off, passes them with a configuration
 * snapshot to the handler, then returns their booked bytes. The trace worker also does the
 * housekeeping after each poll: it reports drops from running counters and gives heap memory back
 * after a burst. Shutdown sets a shared flag, wakes the workers and joins them, so the members
 * they use must outlive that join.
 */
#include "agent/otlp/otlp_manager.h"

#include <malloc.h>
#include <unistd.h>

#include <exception>
#include <utility>

#include "agent/config/store.h"
#include "agent/secure/security_master.h"
#include "agent/trace/tx_put.h"
#include "common/base/check.h"
#include "common/util/keygen/keygen.h"

namespace tarvek::agent::otlp {
namespace {

// The least sizes the manager starts with, whatever the options say.
constexpr int kMinQueueSize = 10000;
// These floors are applied while the manager is constructed; the setters further down pass their
// value on without raising it.
constexpr int kMinSpanCollectorMax = 100000;
// A worker's longest wait for a request, ms.
constexpr int64_t kPollMs = 1000;

OTLPOptionPtr Option(std::function<void(OtlpConfig&)> f) {
  return std::make_shared<FuncOTLPOption>(std::move(f));
}

}  // namespace

OTLPOptionPtr WithLogger(std::shared_ptr<logger::Logger> log) {
  return Option([log = std::move(log)](OtlpConfig& c) { c.Log = log; });
}
OTLPOptionPtr WithListenHost(std::string host) {
  return Option([host = std::move(host)](OtlpConfig& c) { c.ListenHost = host; });
}
OTLPOptionPtr WithPort(int port) {
  return Option([port](OtlpConfig& c) { c.Port = port; });
}
OTLPOptionPtr WithUseGzip(bool on) {
  return Option([on](OtlpConfig& c) { c.UseGzip = on; });
}
OTLPOptionPtr WithMaxMessageSize(int64_t bytes) {
  return Option([bytes](OtlpConfig& c) { c.MaxMessageSize = bytes; });
}
OTLPOptionPtr WithQueueMaxBytes(int64_t bytes) {
  return Option([bytes](OtlpConfig& c) { c.QueueMaxBytes = bytes; });
}
OTLPOptionPtr WithSpanCollectorMaxBytes(int64_t bytes) {
  return Option([bytes](OtlpConfig& c) { c.SpanCollectorMaxBytes = bytes; });
}

// Later options win: WithPort(7000) followed by WithPort(7001) leaves Port at 7001. Null entries
// are skipped.
OtlpConfig MakeOtlpConfig(const std::vector<OTLPOptionPtr>& options) {
  OtlpConfig conf;
  for (const OTLPOptionPtr& option : options) {
    if (option) option->apply(conf);
  }
  // Log() dereferences this pointer without a check, so the record must leave here with a logger.
  if (!conf.Log) conf.Log = std::make_shared<logger::EmptyLogger>();
  return conf;
}

OTLPManagerEnv ProcessOTLPManagerEnv(trace::TraceRoad& road, trace::api::TraceApi& api,
                                     config::ConfigFn config, const secure::SecurityMaster& master,
                                     std::shared_ptr<logsink::zip::ZipSendProxyThread> log_zip) {
  OTLPManagerEnv env;
  env.config = std::move(config);
  env.trace = &road.Env();
  env.api = &api;
  env.meter_gateway = &road.meter_gateway();
  env.stat_gateway = &road.stat_tranx_gateway();
  env.next_txid = [] { return keygen::Next(); };
  // The lambda shares ownership of the batcher, so the batcher lives as long as any copy of this
  // function does.
  env.log_thread = [log_zip = std::move(log_zip)](pack::PackPtr pack) {
    log_zip->Add(std::move(pack));
  };
  env.send_pack = road.Env().send;
  // The name is looked up on every call, so a changed ONAME shows up in the next pack sent. The
  // master is held by reference.
  env.oname = [&master] { return master.Get()->ONAME; };
  env.hostname = []() -> std::optional<std::string> {
    // The buffer is zeroed and gethostname is told it is one byte shorter, so the text stays
    // terminated even when a long name is cut.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    return std::string(name);
  };
  return env;
}

namespace {

// A queue size left at its default 0 becomes 10000, while 25000 stays as it is. The "0 or less:
// unbounded" setting therefore cannot come from the options for these counts; the byte bounds are
// left untouched.
OtlpConfig RaisedToLeast(OtlpConfig conf) {
  if (conf.TraceQueueSize < kMinQueueSize) conf.TraceQueueSize = kMinQueueSize;
  if (conf.MetricQueueSize < kMinQueueSize) conf.MetricQueueSize = kMinQueueSize;
  if (conf.LogQueueSize < kMinQueueSize) conf.LogQueueSize = kMinQueueSize;
  if (conf.SpanCollectorMax < kMinSpanCollectorMax) conf.SpanCollectorMax = kMinSpanCollectorMax;
  return conf;
}

}  // namespace

// Members are initialised in the order the class declares them, and the queues read conf_ and
// env_, so those two must stay declared ahead of them.
OTLPManager::OTLPManager(OTLPManagerEnv env, const std::vector<OTLPOptionPtr>& options,
                         RequestHandler<MetricRequest> metric_handler,
                         RequestHandler<LogRequest> log_handler)
    : env_(std::move(env)),
      conf_(RaisedToLeast(MakeOtlpConfig(options))),
      trace_queue_(conf_.TraceQueueSize, conf_.QueueMaxBytes, env_.trace->clock),
      metric_queue_(conf_.MetricQueueSize, conf_.QueueMaxBytes, env_.trace->clock),
      log_queue_(conf_.LogQueueSize, conf_.QueueMaxBytes, env_.trace->clock),
      metric_handler_(std::move(metric_handler)),
      log_handler_(std::move(log_handler)),
      log_thread_(env_.log_thread) {
  CHECK(env_.config && env_.trace && env_.api && env_.meter_gateway && env_.stat_gateway &&
        env_.next_txid && env_.log_thread && env_.send_pack && env_.oname && env_.hostname);
  // An empty handler means the caller gave none, so the manager's own method is used. This must be
  // settled before the workers start, because they call the handler without checking it.
  if (!metric_handler_) {
    metric_handler_ = [this](MetricRequest& req, const config::Config& conf) {
      HandleMetricRequest(req, conf);
    };
  }
  if (!log_handler_) {
    log_handler_ = [this](LogRequest& req, const config::Config& conf) {
      HandleLogRequest(req, conf);
    };
  }
  span_collector_.SetMax(conf_.SpanCollectorMax);
  span_collector_.SetMaxBytes(conf_.SpanCollectorMaxBytes);
  // Threads start last because they use the queues, handlers and collector limits at once.
  MutexLock lock(workers_mu_);
  workers_.emplace_back([this] { ProcessTraceRequest(); });
  workers_.emplace_back([this] { ProcessMetricRequest(); });
  workers_.emplace_back([this] { ProcessLogRequest(); });
}

OTLPManager::~OTLPManager() { Shutdown(); }

// A null request returns false before Put, which would dereference it, and is not counted as a
// refusal.
bool OTLPManager::AddTraceRequest(std::shared_ptr<TraceRequest> req) {
  return req && trace_queue_.Put(std::move(req));
}
bool OTLPManager::AddMetricRequest(std::shared_ptr<MetricRequest> req) {
  return req && metric_queue_.Put(std::move(req));
}
bool OTLPManager::AddLogRequest(std::shared_ptr<LogRequest> req) {
  return req && log_queue_.Put(std::move(req));
}

void OTLPManager::SetTraceQueueSize(int n) { trace_queue_.SetCapacity(n); }
void OTLPManager::SetMetricQueueSize(int n) { metric_queue_.SetCapacity(n); }
void OTLPManager::SetLogQueueSize(int n) { log_queue_.SetCapacity(n); }
void OTLPManager::SetSpanCollectorMax(int n) { span_collector_.SetMax(n); }
// The bound applies to each queue separately: 64 MiB here allows up to 192 MiB booked over the
// three.
void OTLPManager::SetQueueMaxBytes(int64_t n) {
  trace_queue_.SetMaxBytes(n);
  metric_queue_.SetMaxBytes(n);
  log_queue_.SetMaxBytes(n);
}
void OTLPManager::SetSpanCollectorMaxBytes(int64_t n) { span_collector_.SetMaxBytes(n); }

void OTLPManager::Shutdown() {
  // The flag is set before the takers are woken, so a woken worker sees it at its next loop check
  // and leaves.
  cancelled_.store(true);
  trace_queue_.ReleaseTakers();
  metric_queue_.ReleaseTakers();
  log_queue_.ReleaseTakers();
  std::vector<std::thread> workers;
  {
    // The threads are swapped out under the lock and joined without it. A repeated call, such as
    // the destructor's after an explicit Shutdown, finds an empty list.
    MutexLock lock(workers_mu_);
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) {
    if (worker.joinable()) worker.join();
  }
}

namespace {

// One worker: takes requests off the queue and hands each to the handler until cancelled.
// `turn` (may be empty) runs after every poll with the configuration of that moment.
template <typename Req, typename Handle>
void WorkerLoop(const std::atomic<bool>& cancelled, OtlpRequestQueue<Req>& queue,
                const config::ConfigFn& config, logger::Logger& log, std::string_view code,
                std::string_view name, Handle handle,
                const std::function<void(const config::Config&)>& turn = {}) {
  // Cancellation is checked between requests, so one already taken is handled to its end and
  // Shutdown waits for it.
  while (!cancelled.load()) {
    typename OtlpRequestQueue<Req>::Taken taken = queue.Take(kPollMs);
    // An idle poll ends here for a worker without a turn; with one it goes on, so housekeeping
    // also runs when no requests arrive.
    if (!taken.req && !turn) continue;
    // One snapshot serves both the request and the turn, and the shared pointer keeps it alive if
    // the configuration is replaced meanwhile.
    const std::shared_ptr<const config::Config> conf = config();
    if (taken.req) {
      handle(*taken.req, *conf);
      taken.req.reset();  // the request's memory is freed before its booking ends
      queue.Release(taken.bytes);
    }
    if (turn) turn(*conf);
  }
  log.Println(code, "cancled otlp manager, ", name, ".");
}

}  // namespace

void OTLPManager::ProcessTraceRequest() {
  WorkerLoop(
      cancelled_, trace_queue_, env_.config, Log(), "KXOTLP0201", "processTraceRequest",
      [this](TraceRequest& req, const config::Config& conf) { HandleTraceRequest(req, conf); },
      [this](const config::Config& conf) {
        MaybeReportDrops(conf);
        MaybeTrim();
      });
}

void OTLPManager::MaybeTrim() {
  const int64_t received = received_.load(std::memory_order_relaxed);
  // Quiet means no bytes arrived since the previous turn. With 20 MiB received after start, the
  // turn that first sees them is not quiet; the next one is, and 20 MiB passes the 16 MiB
  // threshold. The following trim then needs a total of 36 MiB.
  const bool quiet = received == received_at_last_turn_;
  received_at_last_turn_ = received;
  if (!quiet || received - received_at_trim_ < kTrimAfterBytes) return;
  // Booked bytes mean a request is still being parsed, waiting or handled, so the trim is left to
  // a later turn.
  if (trace_queue_.Bytes() != 0 || metric_queue_.Bytes() != 0 || log_queue_.Bytes() != 0) return;
  received_at_trim_ = received;
  ::malloc_trim(0);
}

void OTLPManager::MaybeReportDrops(const config::Config& conf) {
  const int64_t now = env_.trace->clock->SystemNow();
  // LogInterval is in seconds: 10 gives 10000 ms. Zero or less gives 0, which lets every poll
  // report.
  const int64_t interval_ms = conf.LogInterval > 0 ? conf.LogInterval * 1000 : 0;
  // A last time of 0 means no report was tried yet, so the first turn goes straight through.
  if (last_drop_report_ms_ != 0 && now - last_drop_report_ms_ < interval_ms) return;
  last_drop_report_ms_ = now;
  ReportDrops();
}

void OTLPManager::ReportDrops() {
  // The counters only grow; each line prints the difference from the last report. With 5 refusals
  // reported and 8 now, it prints 3, while the total in brackets is cumulative.
  const int64_t trace = trace_queue_.Refused();
  const int64_t metric = metric_queue_.Refused();
  const int64_t log = log_queue_.Refused();
  const span::SpanDrops spans = span_collector_.Drops();
  const int64_t bad_ids = bad_id_spans_.load();
  const int64_t over_trace = OverLimit(Kind::kTrace);
  const int64_t over_metric = OverLimit(Kind::kMetric);
  const int64_t over_log = OverLimit(Kind::kLog);
  MutexLock lock(drops_mu_);
  DropCounts& last = reported_;
  if (trace != last.trace || metric != last.metric || log != last.log) {
    Log().Println("KXOTLP0111", "otlp queue full, requests refused: trace ", trace - last.trace,
                  ", metric ", metric - last.metric, ", log ", log - last.log, " (total ",
                  trace + metric + log, ")");
  }
  if (over_trace != last.over_trace || over_metric != last.over_metric ||
      over_log != last.over_log) {
    Log().Println("KXOTLP0113", "otlp requests over the request limits refused: trace ",
                  over_trace - last.over_trace, ", metric ", over_metric - last.over_metric,
                  ", log ", over_log - last.over_log);
  }
  // Trees evicted for count and for bytes are added up, and the byte share is printed again in
  // brackets: 3 and 2 new ones read as "trees 5 (by bytes 2)".
  const int64_t trees = spans.evicted_trees + spans.byte_evicted_trees;
  const int64_t last_trees = last.spans.evicted_trees + last.spans.byte_evicted_trees;
  const int64_t nodes = spans.evicted_tree_nodes + spans.evicted_nodes + spans.evicted_orphans;
  const int64_t last_nodes =
      last.spans.evicted_tree_nodes + last.spans.evicted_nodes + last.spans.evicted_orphans;
  if (trees != last_trees || nodes != last_nodes || spans.cut_nodes != last.spans.cut_nodes ||
      bad_ids != last.bad_ids) {
    Log().Println("KXOTLP0112", "span collector dropped: trees ", trees - last_trees, " (by bytes ",
                  spans.byte_evicted_trees - last.spans.byte_evicted_trees, "), spans ",
                  nodes - last_nodes, ", cut spans ", spans.cut_nodes - last.spans.cut_nodes,
                  ", spans with bad ids ", bad_ids - last.bad_ids);
  }
  // The values read above are stored, not fresh reads, so drops counted in the meantime fall into
  // the next report. The initialiser is positional and must follow the field order of DropCounts.
  last = DropCounts{trace, metric, log, bad_ids, over_trace, over_metric, over_log, spans};
}

void OTLPManager::ProcessMetricRequest() {
  WorkerLoop(
      cancelled_, metric_queue_, env_.config, Log(), "KXOTLP0208", "processMetricRequest",
      [this](MetricRequest& req, const config::Config& conf) { metric_handler_(req, conf); });
}

void OTLPManager::ProcessLogRequest() {
  WorkerLoop(cancelled_, log_queue_, env_.config, Log(), "KXOTLP0210", "processLogRequest",
             [this](LogRequest& req, const config::Config& conf) { log_handler_(req, conf); });
}

}  // namespace tarvek::agent::otlp
