// OTLPGrpcServer: the receiver's gRPC front door. It serves the three OTLP collector services,
// each with its one Export, and hands every request it takes to the process-wide OTLPManager's
// queues; the conversion happens later on the manager's workers.
//
// Listening: on otel_grpc_server_listen_host (default 127.0.0.1; "0.0.0.0" or "::" listens on
// every interface) and the port of the options. Start binds itself, so a port in use (also by
// another agent: SO_REUSEPORT is off) or a host that cannot be bound is logged there once
// ("KXOTLP0102") and leaves the server stopped; the server task only waits for the server to
// stop. Only Start, Shutdown, Run and ApplyConfig change the running server, one at a time.
//
// Bounds: a request may be at most MaxMessageSize bytes once decompressed (larger ones, plain or
// gzip, get RESOURCE_EXHAUSTED); gzip requests are always accepted, UseGzip compresses the
// responses; a resource quota caps the memory gRPC holds for calls in flight (ServerQuotaBytes).
// What a request holds once parsed is bounded by the request limits (otlp_limits.h) and the
// queue's byte bound, both applied before it is parsed. The services use gRPC's callback API: an
// Export runs on gRPC's own fixed set of threads and never waits, so no thread is held per call
// and a burst of calls is never refused for want of one.
//
// Export (each service) takes the request's wire bytes as gRPC received them and
//   1. scans them (ScanRequest): bytes that are no request of the service answer UNIMPLEMENTED,
//      as gRPC answers a request it cannot parse;
//   2. with the service's switch off, drops the request and answers success;
//   3. refuses a request over the request limits with RESOURCE_EXHAUSTED (counted);
//   4. books the request's estimated memory on the manager's queue of its kind, parses it and
//      queues it; a full queue (in requests or bytes) answers UNAVAILABLE so that the client
//      retries later.
// A fault inside Export is caught there: it is logged ("KXOTLP0110") and the call answered with
// UNKNOWN ("panic triggered: <what>").
//
// Observer: registered as "ExtensionOTLP" when made (and by Boot a second time as
// "OTELGrpcServer"), Run follows each applied reload: off switch stops; a change of port, listen
// host, gzip switch or message size restarts; a server that the switch stopped starts again when
// the switch comes back on (a failed listen is retried only after such a change); then the queue
// sizes and byte bounds go to the manager.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/config/observer.h"
#include "agent/config/store.h"
#include "agent/otlp/otlp_manager.h"
#include "agent/otlp/otlp_proto.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/logger/logger.h"

namespace grpc {
class ByteBuffer;
class CallbackServerContext;
class Server;
class ServerUnaryReactor;
class Status;
}  // namespace grpc

namespace tarvek::agent::otlp {

// The least memory the gRPC server may hold for calls in flight; it grows to 8 requests of the
// largest allowed size when that is more.
inline constexpr int64_t kMinServerQuotaBytes = int64_t{128} << 20;
int64_t ServerQuotaBytes(int64_t max_message_size);
// The decompressed size of one request when the options ask for 0 or less (gRPC's default).
inline constexpr int64_t kDefaultMaxMessageSize = 4194304;

// A configuration source by key, for ApplyConfig. Nothing in the agent implements it; the agent
// reloads through Run.
class Config {
 public:
  virtual ~Config() = default;
  virtual bool GetBoolean(std::string_view key, bool def) const = 0;
  virtual int64_t GetLong(std::string_view key, int64_t def) const = 0;
  virtual std::string GetValue(std::string_view key, std::string_view def) const = 0;
};

// What the server reaches outside itself; ProcessOTLPServerEnv is the agent's wiring.
struct OTLPServerEnv {
  config::ConfigFn config;  // required; read at every Export and Run
  // The manager Start feeds (made by its owner at the first call).
  std::function<std::shared_ptr<OTLPManager>(const std::vector<OTLPOptionPtr>&)> manager;
  // Registers an observer (in the configuration store's registry).
  std::function<void(const std::string&, std::shared_ptr<config::Runnable>)> add_observer;
  // Tests only: run at the start of every Export with the service's name; a fault it raises is
  // recovered as any fault inside Export.
  std::function<void(std::string_view service)> before_export;
};
// The configuration and observer registry of `store` (which outlives the server), with `manager`.
OTLPServerEnv ProcessOTLPServerEnv(
    config::ConfigStore& store,
    std::function<std::shared_ptr<OTLPManager>(const std::vector<OTLPOptionPtr>&)> manager);

// The service handlers. Each holds the manager, the server's logger and the environment.
struct ServiceDeps {
  std::shared_ptr<OTLPManager> proc;
  std::shared_ptr<logger::Logger> Log;
  const OTLPServerEnv* env = nullptr;
};

// What tells the three services apart: the generated service, its messages, the switch read at
// every call, and the manager's queue.
struct TraceKind {
  using Service = proto_collector_trace::TraceService;
  using Request = TraceRequest;
  using Response = TraceResponse;
  static constexpr std::string_view kService = "TraceService";
  static constexpr std::string_view kQueue = "trace";
  static constexpr OTLPManager::Kind kKind = OTLPManager::Kind::kTrace;
  static constexpr bool kOnArena = true;  // parsed onto an arena (otlp_server.cc)
  static bool On(const config::Config& c) { return c.OtelTraceServerEnabled; }
  static OtlpRequestQueue<Request>& Queue(OTLPManager& m) { return m.trace_queue(); }
};
struct MetricKind {
  using Service = proto_collector_metrics::MetricsService;
  using Request = MetricRequest;
  using Response = MetricResponse;
  static constexpr std::string_view kService = "MetricsService";
  static constexpr std::string_view kQueue = "metrics";
  static constexpr OTLPManager::Kind kKind = OTLPManager::Kind::kMetric;
  static constexpr bool kOnArena = false;  // parsed onto an arena (otlp_server.cc)
  static bool On(const config::Config& c) { return c.OtelMetricServerEnabled; }
  static OtlpRequestQueue<Request>& Queue(OTLPManager& m) { return m.metric_queue(); }
};
struct LogKind {
  using Service = proto_collector_logs::LogsService;
  using Request = LogRequest;
  using Response = LogResponse;
  static constexpr std::string_view kService = "LogsService";
  static constexpr std::string_view kQueue = "logs";
  static constexpr OTLPManager::Kind kKind = OTLPManager::Kind::kLog;
  static constexpr bool kOnArena = false;  // parsed onto an arena (otlp_server.cc)
  static bool On(const config::Config& c) { return c.OtelLogServerEnabled; }
  static OtlpRequestQueue<Request>& Queue(OTLPManager& m) { return m.log_queue(); }
};

// One service with its Export on the request's wire bytes (see the file comment).
template <typename Kind>
class ExportServer final
    : public Kind::Service::template WithRawCallbackMethod_Export<typename Kind::Service::Service> {
 public:
  using Request = typename Kind::Request;
  using Response = typename Kind::Response;

  explicit ExportServer(ServiceDeps deps) : deps_(std::move(deps)) {}
  grpc::ServerUnaryReactor* Export(grpc::CallbackServerContext* context,
                                   const grpc::ByteBuffer* request,
                                   grpc::ByteBuffer* response) override;

 private:
  ServiceDeps deps_;
};

using TraceServer = ExportServer<TraceKind>;
using MetricServer = ExportServer<MetricKind>;
using LogServer = ExportServer<LogKind>;

class OTLPGrpcServer final : public config::Runnable,
                             public std::enable_shared_from_this<OTLPGrpcServer> {
 public:
  OTLPGrpcServer(OTLPServerEnv env, OtlpConfig conf);
  // Shutdown.
  ~OTLPGrpcServer() override;
  OTLPGrpcServer(const OTLPGrpcServer&) = delete;
  OTLPGrpcServer& operator=(const OTLPGrpcServer&) = delete;

  // Gets the manager and starts serving on the host and port the options hold now.
  void Start() EXCLUDES(mu_);
  // Stops a running server gracefully (calls in progress finish); nothing when none runs.
  void Shutdown() EXCLUDES(mu_);
  // The observer: follows the configuration after a reload (see the file comment).
  void Run() override EXCLUDES(mu_);
  // As Run, from a configuration source by key.
  void ApplyConfig(const Config& source) EXCLUDES(mu_);

  // Whether a gRPC server runs, and the port it listens on (0 when none).
  bool Running() const EXCLUDES(mu_);
  int BoundPort() const EXCLUDES(mu_);
  // The options record as it stands.
  OtlpConfig Conf() const EXCLUDES(mu_);
  std::shared_ptr<OTLPManager> Manager() const EXCLUDES(mu_);

 private:
  struct Serving;

  void StartLocked() REQUIRES(mu_);
  void ShutdownLocked() REQUIRES(mu_);
  // What Run and ApplyConfig do with the values read.
  struct Wanted {
    bool enabled = false;
    bool debug = false;
    std::string host;
    int port = 0;
    bool gzip = false;
    int64_t max_message_size = 0;
    int trace_queue = 0, metric_queue = 0, log_queue = 0, span_max = 0;
    int64_t queue_max_bytes = 0, span_max_bytes = 0;
  };
  void apply(const Wanted& want) EXCLUDES(mu_);

  const OTLPServerEnv env_;
  mutable Mutex mu_;
  OtlpConfig conf_ GUARDED_BY(mu_);
  std::shared_ptr<OTLPManager> proc_ GUARDED_BY(mu_);
  std::unique_ptr<Serving> srv_ GUARDED_BY(mu_);
  // Start was called and no Shutdown since (a failed listen leaves it set: no retry until a
  // restart is asked for).
  bool started_ GUARDED_BY(mu_) = false;
};

// A server with the options applied in order (EmptyLogger when none), registered as observer
// "ExtensionOTLP". Not started.
std::shared_ptr<OTLPGrpcServer> NewOTLPGrpcServer(OTLPServerEnv env,
                                                  const std::vector<OTLPOptionPtr>& options);

// "host:port", with the host in brackets when it is an IPv6 address.
std::string ListenAddress(std::string_view host, int port);

}  // namespace tarvek::agent::otlp
