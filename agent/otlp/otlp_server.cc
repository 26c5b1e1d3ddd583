#include "agent/otlp/otlp_server.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/stubs/logging.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <exception>
#include <utility>

#include "agent/config/config.h"
#include "agent/config/key_reader.h"
#include "agent/otlp/otlp_limits.h"
#include "agent/otlp/request_scan.h"
#include "common/base/check.h"

namespace tarvek::agent::otlp {
namespace {

// How long a stopping server lets calls in progress finish before it cancels them.
constexpr auto kShutdownGrace = std::chrono::seconds(5);

int64_t EffectiveMaxMessageSize(int64_t configured) {
  if (configured <= 0) return kDefaultMaxMessageSize;
  return std::min<int64_t>(configured, INT_MAX);
}

// Runs one Export body; a fault raised by it (or by the test hook) answers UNKNOWN.
template <typename Body>
grpc::Status Recovered(const ServiceDeps& deps, std::string_view service, Body body) {
  std::string what;
  try {
    if (deps.env->before_export) deps.env->before_export(service);
    return body();
  } catch (const std::exception& fault) {
    what = fault.what();
  } catch (...) {
    what = "unknown fault";
  }
  try {
    deps.Log->Printf("KXOTLP0110", "RecoveryHandler %v", "Unknown");
  } catch (...) {
    // The answer below still goes out.
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, "panic triggered: " + what);
}

// Finishes the call with `status` at once, on the thread that runs Export.
grpc::ServerUnaryReactor* Answer(grpc::CallbackServerContext* context, const grpc::Status& status) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(status);
  return reactor;
}

grpc::Status QueueFull(std::string_view kind) {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                      "the " + std::string(kind) + " queue is full, try again later");
}

// What gRPC answers a request it cannot parse.
grpc::Status Unparsable() { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""); }

// The empty reply of the service.
template <typename Kind>
grpc::Status Answered(grpc::ByteBuffer* response) {
  bool own_buffer = false;
  return grpc::SerializationTraits<typename Kind::Response>::Serialize(typename Kind::Response(),
                                                                       response, &own_buffer);
}

// An empty request to parse into, for a request estimated at `memory` bytes once parsed. Trace
// requests live on an arena of their own, freed in one go when the request goes: their spans are
// read in place (a span that still waits when its request goes is copied off by the handler), so
// the parser's many small allocations and their frees become a few blocks.
template <typename Kind>
std::shared_ptr<typename Kind::Request> NewRequest(int64_t memory) {
  using Request = typename Kind::Request;
  if constexpr (!Kind::kOnArena) {
    return std::make_shared<Request>();
  } else {
    constexpr int64_t kMinBlock = 4096;
    constexpr int64_t kMaxBlock = int64_t{1} << 20;
    google::protobuf::ArenaOptions options;
    // Most of the estimate is objects and the allocator's share of them, which an arena packs
    // tighter (spans of a dozen attributes fill about 0.65 of it): three quarters of it is a
    // first block that holds the whole request. A block too small for it would be followed by
    // one twice its size: more memory in all, and a block that size is taken from the system
    // and handed back for every request rather than reused.
    options.start_block_size =
        static_cast<size_t>(std::clamp(memory / 4 * 3, kMinBlock, kMaxBlock));
    options.max_block_size = static_cast<size_t>(kMaxBlock);
    auto arena = std::make_shared<google::protobuf::Arena>(options);
    Request* request = google::protobuf::Arena::CreateMessage<Request>(arena.get());
    return std::shared_ptr<Request>(std::move(arena), request);
  }
}

// Why a request of this shape is refused before it is parsed; empty when it is not.
std::string OverLimits(const RequestShape& shape, int64_t max_memory) {
  const auto over = [](std::string_view what, int64_t max) {
    return "too many " + std::string(what) + " in one request: more than " + std::to_string(max);
  };
  if (shape.spans > kMaxRequestSpans) return over("spans", kMaxRequestSpans);
  if (shape.points > kMaxRequestPoints) return over("data points", kMaxRequestPoints);
  if (shape.records > kMaxRequestLogRecords) return over("log records", kMaxRequestLogRecords);
  if (shape.memory > max_memory) {
    return "request too large once parsed: more than " + std::to_string(max_memory) + " bytes";
  }
  return std::string();
}

// The steps of Export after the test hook (see the header).
template <typename Kind>
grpc::Status Receive(const ServiceDeps& deps, const grpc::ByteBuffer& received,
                     grpc::ByteBuffer* response) {
  using Request = typename Kind::Request;
  OTLPManager& proc = *deps.proc;
  const int64_t size = static_cast<int64_t>(received.Length());
  proc.NoteReceived(size);

  OtlpRequestQueue<Request>& queue = Kind::Queue(proc);
  const int64_t queue_bytes = queue.MaxBytes();
  const int64_t max_memory =
      queue_bytes > 0 ? std::min(queue_bytes, kMaxRequestMemory) : kMaxRequestMemory;
  // A queue kept full by a client that retries at once would have every retry scanned, at a
  // quarter of the cost of a parse, on the threads the worker needs. A request books more than
  // its wire bytes (each element costs an object or a string beyond its bytes; only repeats of
  // a singular number field cost less), so a queue without room for those is full for it. A
  // request that could never fit goes on to the scan, which tells the limit it is over.
  if (size <= max_memory && Kind::On(*deps.env->config()) && queue.FullFor(size)) {
    return QueueFull(Kind::kQueue);
  }
  // The scan and the parser both read the request as one run of bytes: a request arrives in
  // many slices, and walking them piece by piece costs both more than one copy does.
  grpc::Slice flat;
  if (!received.DumpToSingleSlice(&flat).ok()) return Unparsable();
  const std::string_view wire(reinterpret_cast<const char*>(flat.begin()), flat.size());
  const ScanBounds bounds{kMaxRequestSpans, kMaxRequestPoints, kMaxRequestLogRecords, max_memory};
  const std::optional<RequestShape> shape = ScanRequest(*Request::descriptor(), wire, bounds);
  if (!shape) return Unparsable();
  if (!Kind::On(*deps.env->config())) return Answered<Kind>(response);
  if (const std::string why = OverLimits(*shape, max_memory); !why.empty()) {
    proc.NoteOverLimit(Kind::kKind);
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, why);
  }

  if (!queue.Reserve(shape->memory)) return QueueFull(Kind::kQueue);
  // The booking goes back unless the queue takes it over with the request.
  struct Booking {
    OtlpRequestQueue<Request>& queue;
    int64_t bytes;
    bool held = true;
    ~Booking() {
      if (held) queue.Release(bytes);
    }
  } booking{queue, shape->memory};
  std::shared_ptr<Request> request = NewRequest<Kind>(shape->memory);
  if (!request->ParseFromArray(wire.data(), static_cast<int>(wire.size()))) return Unparsable();
  booking.held = false;
  if (!queue.PutReserved(std::move(request), shape->memory)) return QueueFull(Kind::kQueue);
  return Answered<Kind>(response);
}

}  // namespace

int64_t ServerQuotaBytes(int64_t max_message_size) {
  return std::max<int64_t>(kMinServerQuotaBytes, 8 * EffectiveMaxMessageSize(max_message_size));
}

std::string ListenAddress(std::string_view host, int port) {
  std::string h(host);
  if (h.find(':') != std::string::npos && (h.empty() || h.front() != '[')) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

OTLPServerEnv ProcessOTLPServerEnv(
    config::ConfigStore& store,
    std::function<std::shared_ptr<OTLPManager>(const std::vector<OTLPOptionPtr>&)> manager) {
  OTLPServerEnv env;
  env.config = config::ReadFrom(store);
  env.manager = std::move(manager);
  env.add_observer = [&store](const std::string& name, std::shared_ptr<config::Runnable> runnable) {
    store.observers().Add(name, std::move(runnable));
  };
  return env;
}

template <typename Kind>
grpc::ServerUnaryReactor* ExportServer<Kind>::Export(grpc::CallbackServerContext* context,
                                                     const grpc::ByteBuffer* request,
                                                     grpc::ByteBuffer* response) {
  return Answer(context, Recovered(deps_, Kind::kService,
                                   [&] { return Receive<Kind>(deps_, *request, response); }));
}

template class ExportServer<TraceKind>;
template class ExportServer<MetricKind>;
template class ExportServer<LogKind>;

// One running gRPC server with its services and the task that waits for it to stop. Members go
// in reverse order: the task is joined first (by the owner), then the server, then the services.
struct OTLPGrpcServer::Serving {
  int port = 0;
  int bound_port = 0;
  std::shared_ptr<logger::Logger> log;
  std::unique_ptr<TraceServer> trace;
  std::unique_ptr<MetricServer> metric;
  std::unique_ptr<LogServer> logs;
  std::unique_ptr<grpc::Server> server;
  std::atomic<bool> stopping{false};
  std::thread waiter;

  // The server task: waits until the server is stopped.
  void RunGrpcServer() {
    try {
      server->Wait();
      if (!stopping.load()) {
        log->Printf("KXOTLP0104", "failed to serve: %v", "the server stopped by itself");
      }
    } catch (const std::exception& fault) {
      log->Println("KXOTLP0109", "Recover OTLP grpc server ", port, ", ", fault.what());
      return;
    }
    log->Infoln("KXOTLP0105", "Stop grpc server:", port);
  }
};

OTLPGrpcServer::OTLPGrpcServer(OTLPServerEnv env, OtlpConfig conf)
    : env_(std::move(env)), conf_(std::move(conf)) {
  CHECK(env_.config && env_.manager && env_.add_observer);
  if (!conf_.Log) conf_.Log = std::make_shared<logger::EmptyLogger>();
}

OTLPGrpcServer::~OTLPGrpcServer() {
  MutexLock lock(mu_);
  ShutdownLocked();
}

void OTLPGrpcServer::Start() {
  MutexLock lock(mu_);
  StartLocked();
}

void OTLPGrpcServer::Shutdown() {
  MutexLock lock(mu_);
  ShutdownLocked();
}

void OTLPGrpcServer::StartLocked() {
  // The protobuf library writes a line to stderr for every text field of a request that is not
  // UTF-8; a client could flood the agent's output with them. Such requests are refused anyway.
  static const bool quiet = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)quiet;
  started_ = true;
  proc_ = env_.manager({WithLogger(conf_.Log), WithQueueMaxBytes(conf_.QueueMaxBytes),
                        WithSpanCollectorMaxBytes(conf_.SpanCollectorMaxBytes)});
  CHECK(proc_ != nullptr);
  if (srv_) return;  // already serving

  const int port = conf_.Port;
  const std::string address = ListenAddress(conf_.ListenHost, port);
  logger::Logger& log = *conf_.Log;
  try {
    auto serving = std::make_unique<Serving>();
    serving->port = port;
    serving->log = conf_.Log;
    const ServiceDeps deps{proc_, conf_.Log, &env_};

    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &serving->bound_port);
    // A second process must not share the port unnoticed.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    const int64_t max_message = EffectiveMaxMessageSize(conf_.MaxMessageSize);
    builder.SetMaxReceiveMessageSize(static_cast<int>(max_message));
    // The buffers of calls in flight may hold 128 MiB, or 8 requests of the largest allowed size
    // when that is more. Threads need no cap: callback services hold none per call.
    grpc::ResourceQuota quota("otlp-receiver");
    quota.Resize(static_cast<size_t>(ServerQuotaBytes(max_message)));
    builder.SetResourceQuota(quota);
    // Compressed requests are always taken; the switch only compresses the answers.
    if (conf_.UseGzip) builder.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_GZIP);

    serving->trace = std::make_unique<TraceServer>(deps);
    builder.RegisterService(serving->trace.get());
    serving->metric = std::make_unique<MetricServer>(deps);
    builder.RegisterService(serving->metric.get());
    serving->logs = std::make_unique<LogServer>(deps);
    builder.RegisterService(serving->logs.get());

    serving->server = builder.BuildAndStart();
    if (serving->server == nullptr || serving->bound_port == 0) {
      if (serving->server != nullptr) serving->server->Shutdown();
      const std::string key = config::FileKey("otel_grpc_server_port", env_.config()->AppType);
      log.Printf("KXOTLP0102", "Already use tcp port %d, failed to listen %v", port,
                 "cannot bind " + address + " (in use or not allowed: free the port or change " +
                     key + "; the OTLP receiver stays down)");
      return;
    }
    log.Infoln("KXOTLP0103", "Open grpc server :", port);
    Serving* raw = serving.get();
    srv_ = std::move(serving);
    raw->waiter = std::thread([raw] { raw->RunGrpcServer(); });
  } catch (const std::exception& fault) {
    log.Println("KXOTLP0109", "Recover OTLP grpc server ", port, ", ", fault.what());
  }
}

void OTLPGrpcServer::ShutdownLocked() {
  started_ = false;
  if (!srv_) return;
  std::unique_ptr<Serving> serving = std::move(srv_);
  serving->stopping.store(true);
  serving->server->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  if (serving->waiter.joinable()) serving->waiter.join();
  conf_.Log->Printf("KXOTLP0101", "Shutdown OTLP grpc server port %d \n", serving->port);
}

void OTLPGrpcServer::Run() {
  const std::shared_ptr<const config::Config> c = env_.config();
  Wanted want;
  want.enabled = c->OtelGrpcServerEnabled;
  want.debug = c->DebugOtelGrpcServerEnabled;
  want.host = c->OtelGrpcServerListenHost;
  want.port = c->OtelGrpcServerPort;
  want.gzip = c->OtelGrpcServerGzipEnabled;
  want.max_message_size = c->OtelGrpcServerMaxMessageSize;
  want.trace_queue = c->OtelTraceQueueSize;
  want.metric_queue = c->OtelMetricQueueSize;
  want.log_queue = c->OtelLogQueueSize;
  want.span_max = c->OtelSpanCollectorMax;
  want.queue_max_bytes = c->OtelQueueMaxBytes;
  want.span_max_bytes = c->OtelSpanCollectorMaxBytes;
  apply(want);
}

void OTLPGrpcServer::ApplyConfig(const Config& source) {
  Wanted want;
  want.enabled =
      source.GetBoolean("enabled", true) && source.GetBoolean("otel_grpc_server_enabled", true);
  want.debug = source.GetBoolean("debug_otel_grpc_server_enabled", false);
  want.host = source.GetValue("otel_grpc_server_listen_host", "127.0.0.1");
  want.port = static_cast<int>(source.GetLong("otel_grpc_server_port", 6600));
  want.gzip = source.GetBoolean("otel_grpc_server_gzip_enabled", true);
  want.max_message_size =
      source.GetLong("otel_grpc_server_max_message_size", kDefaultMaxMessageSize);
  want.trace_queue = static_cast<int>(source.GetLong("otel_trace_queue_size", 10000));
  want.metric_queue = static_cast<int>(source.GetLong("otel_metric_queue_size", 10000));
  want.log_queue = static_cast<int>(source.GetLong("otel_log_queue_size", 10000));
  want.span_max = static_cast<int>(source.GetLong("otel_span_collector_max", 100000));
  want.queue_max_bytes = source.GetLong("otel_queue_max_bytes", int64_t{64} << 20);
  want.span_max_bytes = source.GetLong("otel_span_collector_max_bytes", int64_t{256} << 20);
  apply(want);
}

void OTLPGrpcServer::apply(const Wanted& want) {
  MutexLock lock(mu_);
  if (!want.enabled) {
    ShutdownLocked();
    return;
  }
  conf_.Log->SetLevel(want.debug ? 0 : 2);
  if (want.port != conf_.Port || want.gzip != conf_.UseGzip || want.host != conf_.ListenHost ||
      want.max_message_size != conf_.MaxMessageSize) {
    conf_.Port = want.port;
    conf_.UseGzip = want.gzip;
    conf_.ListenHost = want.host;
    conf_.MaxMessageSize = want.max_message_size;
    ShutdownLocked();
    StartLocked();
  } else if (!started_) {
    // Stopped by the switch, which is on again.
    StartLocked();
  }
  conf_.TraceQueueSize = want.trace_queue;
  conf_.MetricQueueSize = want.metric_queue;
  conf_.LogQueueSize = want.log_queue;
  conf_.SpanCollectorMax = want.span_max;
  conf_.QueueMaxBytes = want.queue_max_bytes;
  conf_.SpanCollectorMaxBytes = want.span_max_bytes;
  if (proc_) {
    proc_->SetTraceQueueSize(want.trace_queue);
    proc_->SetMetricQueueSize(want.metric_queue);
    proc_->SetLogQueueSize(want.log_queue);
    proc_->SetSpanCollectorMax(want.span_max);
    proc_->SetQueueMaxBytes(want.queue_max_bytes);
    proc_->SetSpanCollectorMaxBytes(want.span_max_bytes);
  }
}

bool OTLPGrpcServer::Running() const {
  MutexLock lock(mu_);
  return srv_ != nullptr;
}

int OTLPGrpcServer::BoundPort() const {
  MutexLock lock(mu_);
  return srv_ ? srv_->bound_port : 0;
}

OtlpConfig OTLPGrpcServer::Conf() const {
  MutexLock lock(mu_);
  return conf_;
}

std::shared_ptr<OTLPManager> OTLPGrpcServer::Manager() const {
  MutexLock lock(mu_);
  return proc_;
}

std::shared_ptr<OTLPGrpcServer> NewOTLPGrpcServer(OTLPServerEnv env,
                                                  const std::vector<OTLPOptionPtr>& options) {
  auto server = std::make_shared<OTLPGrpcServer>(env, MakeOtlpConfig(options));
  env.add_observer("ExtensionOTLP", server);
  return server;
}

}  // namespace tarvek::agent::otlp
