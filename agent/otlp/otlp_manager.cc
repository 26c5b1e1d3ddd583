#include "agent/otlp/otlp_manager.h"

#include <malloc.h>
#include <unistd.h>

#include <exception>
#include <utility>

#include "agent/config/store.h"
#include "agent/data/send.h"
#include "agent/logsink/zip/zip_send_proxy_thread.h"
#include "agent/secure/security_master.h"
#include "agent/trace/tx_put.h"
#include "common/base/check.h"
#include "common/util/keygen/keygen.h"

namespace tarvek::agent::otlp {
namespace {

// The least sizes the manager starts with, whatever the options say.
constexpr int kMinQueueSize = 10000;
constexpr int kMinSpanCollectorMax = 100000;
// A worker's longest wait for a request, ms.
constexpr int64_t kPollMs = 1000;

OTLPOptionPtr Option(std::function<void(otlpConfig&)> f) {
  return std::make_shared<funcOTLPOption>(std::move(f));
}

}  // namespace

OTLPOptionPtr WithLogger(std::shared_ptr<logger::Logger> log) {
  return Option([log = std::move(log)](otlpConfig& c) { c.Log = log; });
}
OTLPOptionPtr WithListenHost(std::string host) {
  return Option([host = std::move(host)](otlpConfig& c) { c.ListenHost = host; });
}
OTLPOptionPtr WithPort(int port) {
  return Option([port](otlpConfig& c) { c.Port = port; });
}
OTLPOptionPtr WithUseGzip(bool on) {
  return Option([on](otlpConfig& c) { c.UseGzip = on; });
}
OTLPOptionPtr WithMaxMessageSize(int64_t bytes) {
  return Option([bytes](otlpConfig& c) { c.MaxMessageSize = bytes; });
}
OTLPOptionPtr WithQueueMaxBytes(int64_t bytes) {
  return Option([bytes](otlpConfig& c) { c.QueueMaxBytes = bytes; });
}
OTLPOptionPtr WithSpanCollectorMaxBytes(int64_t bytes) {
  return Option([bytes](otlpConfig& c) { c.SpanCollectorMaxBytes = bytes; });
}

otlpConfig MakeOtlpConfig(const std::vector<OTLPOptionPtr>& options) {
  otlpConfig conf;
  for (const OTLPOptionPtr& option : options) {
    if (option) option->apply(conf);
  }
  if (!conf.Log) conf.Log = std::make_shared<logger::EmptyLogger>();
  return conf;
}

OTLPManagerEnv ProcessOTLPManagerEnv() {
  // Both live until the process ends.
  static trace::api::TraceApi* const api =
      new trace::api::TraceApi(trace::ProcessTraceEnv(), trace::GetTxRouter());
  OTLPManagerEnv env;
  env.config = config::ProcessConfigFn();
  env.trace = &trace::ProcessTraceEnv();
  env.api = api;
  env.meter_gateway = &meter::GetInstanceMeterGateway();
  env.stat_gateway = &stat::GetInstanceStatTranxGateway();
  env.next_txid = [] { return keygen::Next(); };
  env.log_thread = [](pack::PackPtr pack) { logsink::zip::GetInstance().Add(std::move(pack)); };
  env.send_pack = [](pack::PackPtr pack) { data::Send(std::move(pack)); };
  env.oname = [] { return secure::GetSecurityMaster().Get()->ONAME; };
  env.hostname = []() -> std::optional<std::string> {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    return std::string(name);
  };
  return env;
}

namespace {

otlpConfig RaisedToLeast(otlpConfig conf) {
  if (conf.TraceQueueSize < kMinQueueSize) conf.TraceQueueSize = kMinQueueSize;
  if (conf.MetricQueueSize < kMinQueueSize) conf.MetricQueueSize = kMinQueueSize;
  if (conf.LogQueueSize < kMinQueueSize) conf.LogQueueSize = kMinQueueSize;
  if (conf.SpanCollectorMax < kMinSpanCollectorMax) conf.SpanCollectorMax = kMinSpanCollectorMax;
  return conf;
}

}  // namespace

OTLPManager::OTLPManager(OTLPManagerEnv env, const std::vector<OTLPOptionPtr>& options,
                         RequestHandler<MetricRequest> metric_handler,
                         RequestHandler<LogRequest> log_handler)
    : env_(std::move(env)),
      conf_(RaisedToLeast(MakeOtlpConfig(options))),
      traceQueue_(conf_.TraceQueueSize, conf_.QueueMaxBytes, env_.trace->clock),
      metricQueue_(conf_.MetricQueueSize, conf_.QueueMaxBytes, env_.trace->clock),
      logQueue_(conf_.LogQueueSize, conf_.QueueMaxBytes, env_.trace->clock),
      metric_handler_(std::move(metric_handler)),
      log_handler_(std::move(log_handler)),
      logThread(env_.log_thread) {
  CHECK(env_.config && env_.trace && env_.api && env_.meter_gateway && env_.stat_gateway &&
        env_.next_txid && env_.log_thread && env_.send_pack && env_.oname && env_.hostname);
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
  spanCollector_.SetMax(conf_.SpanCollectorMax);
  spanCollector_.SetMaxBytes(conf_.SpanCollectorMaxBytes);
  MutexLock lock(workers_mu_);
  workers_.emplace_back([this] { processTraceRequest(); });
  workers_.emplace_back([this] { processMetricRequest(); });
  workers_.emplace_back([this] { processLogRequest(); });
}

OTLPManager::~OTLPManager() { Shutdown(); }

bool OTLPManager::AddTraceRequest(std::shared_ptr<TraceRequest> req) {
  return req && traceQueue_.Put(std::move(req));
}
bool OTLPManager::AddMetricRequest(std::shared_ptr<MetricRequest> req) {
  return req && metricQueue_.Put(std::move(req));
}
bool OTLPManager::AddLogRequest(std::shared_ptr<LogRequest> req) {
  return req && logQueue_.Put(std::move(req));
}

void OTLPManager::SetTraceQueueSize(int n) { traceQueue_.SetCapacity(n); }
void OTLPManager::SetMetricQueueSize(int n) { metricQueue_.SetCapacity(n); }
void OTLPManager::SetLogQueueSize(int n) { logQueue_.SetCapacity(n); }
void OTLPManager::SetSpanCollectorMax(int n) { spanCollector_.SetMax(n); }
void OTLPManager::SetQueueMaxBytes(int64_t n) {
  traceQueue_.SetMaxBytes(n);
  metricQueue_.SetMaxBytes(n);
  logQueue_.SetMaxBytes(n);
}
void OTLPManager::SetSpanCollectorMaxBytes(int64_t n) { spanCollector_.SetMaxBytes(n); }

void OTLPManager::Shutdown() {
  cancelled_.store(true);
  traceQueue_.ReleaseTakers();
  metricQueue_.ReleaseTakers();
  logQueue_.ReleaseTakers();
  std::vector<std::thread> workers;
  {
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
  while (!cancelled.load()) {
    typename OtlpRequestQueue<Req>::Taken taken = queue.Take(kPollMs);
    if (!taken.req && !turn) continue;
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

void OTLPManager::processTraceRequest() {
  WorkerLoop(
      cancelled_, traceQueue_, env_.config, Log(), "KXOTLP0201", "processTraceRequest",
      [this](TraceRequest& req, const config::Config& conf) { HandleTraceRequest(req, conf); },
      [this](const config::Config& conf) {
        maybeReportDrops(conf);
        maybeTrim();
      });
}

void OTLPManager::maybeTrim() {
  const int64_t received = received_.load(std::memory_order_relaxed);
  const bool quiet = received == received_at_last_turn_;
  received_at_last_turn_ = received;
  if (!quiet || received - received_at_trim_ < kTrimAfterBytes) return;
  if (traceQueue_.Bytes() != 0 || metricQueue_.Bytes() != 0 || logQueue_.Bytes() != 0) return;
  received_at_trim_ = received;
  ::malloc_trim(0);
}

void OTLPManager::maybeReportDrops(const config::Config& conf) {
  const int64_t now = env_.trace->clock->SystemNow();
  const int64_t interval_ms = conf.LogInterval > 0 ? conf.LogInterval * 1000 : 0;
  if (last_drop_report_ms_ != 0 && now - last_drop_report_ms_ < interval_ms) return;
  last_drop_report_ms_ = now;
  ReportDrops();
}

void OTLPManager::ReportDrops() {
  const int64_t trace = traceQueue_.Refused();
  const int64_t metric = metricQueue_.Refused();
  const int64_t log = logQueue_.Refused();
  const span::SpanDrops spans = spanCollector_.Drops();
  const int64_t bad_ids = badIdSpans_.load();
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
  last = DropCounts{trace, metric, log, bad_ids, over_trace, over_metric, over_log, spans};
}

void OTLPManager::processMetricRequest() {
  WorkerLoop(
      cancelled_, metricQueue_, env_.config, Log(), "KXOTLP0208", "processMetricRequest",
      [this](MetricRequest& req, const config::Config& conf) { metric_handler_(req, conf); });
}

void OTLPManager::processLogRequest() {
  WorkerLoop(cancelled_, logQueue_, env_.config, Log(), "KXOTLP0210", "processLogRequest",
             [this](LogRequest& req, const config::Config& conf) { log_handler_(req, conf); });
}

std::shared_ptr<OTLPManager> GetOTLPManager(const std::vector<OTLPOptionPtr>& options) {
  static Mutex otlpLock;
  static std::shared_ptr<OTLPManager>* otlpManager = new std::shared_ptr<OTLPManager>();
  MutexLock lock(otlpLock);
  if (!*otlpManager) *otlpManager = std::make_shared<OTLPManager>(ProcessOTLPManagerEnv(), options);
  return *otlpManager;
}

}  // namespace tarvek::agent::otlp
