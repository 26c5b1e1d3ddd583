// Spans per second through the OTLP trace receiver, against a bare gRPC server in the same run.
//
// Traffic: export requests of realistic traces, each a server span with three children, a SQL
// call, an HTTP call and an internal step, about ten attributes per span, children before their
// server span (as a batching exporter sends them). The requests are built before the clock starts,
// every trace with ids of its own, and sent by one client thread with the callback API, a window
// of requests in flight. A request answered UNAVAILABLE (the receiver's queue is full) is sent
// again after a short pause.
//
// Agent path: the receiver's gRPC server (OTLPGrpcServer, as the agent starts it), the manager's
// trace queue and worker, the span tree, the transaction API with every meter and statistics table,
// the text dictionary, the profile queue and profile sender, the profile zip batcher (gzip) and the
// Sender into a TcpLink to a loopback sink (bench/loopback_sink.h). A span counts once the ZipPack
// holding the profile of its trace is on the link's queue; the run's last span once the link's
// sender has taken the last pack off it.
//
// Baseline: a bare gRPC server with the same options whose Export only lets gRPC parse the request
// (and counts its spans).
//
// Both servers run in a child process of this program pinned to one CPU (sched_setaffinity), the
// client in this process on another. The children allocate as the agent does (tcmalloc, with the
// settings of agent/main.cc) in the builds where the agent has that allocator. The rate is the
// spans done over the time from the first send to the last span done (CLOCK_MONOTONIC, the same
// clock in both processes).
//
// Usage: otlp_trace_bench [--requests=N] [--traces=N]   (a child runs as --serve=bare|agent)
// Exit status 0 when both runs finished every span; the goal figures are printed, not enforced.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/data/data_text.h"
#include "agent/data/send.h"
#include "agent/data/zip_profile_thread.h"
#include "agent/meter/meter_gateway.h"
#include "agent/otlp/otlp_manager.h"
#include "agent/otlp/otlp_proto.h"
#include "agent/otlp/otlp_server.h"
#include "agent/otlp/request_scan.h"
#include "agent/stat/stat_tranx_gateway.h"
#include "agent/trace/api/trace_api.h"
#include "agent/trace/profile_sender.h"
#include "bench/loopback_sink.h"
#include "common/lang/pack/profile_pack.h"
#include "common/lang/pack/zip_pack.h"
#include "common/util/compressutil/compressutil.h"
#include "tests/agent/trace/trace_env_fixture.h"

#ifdef TARVEK_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

// gRPC after the project's headers, so that its own lock annotations give way to ours.
#include <grpcpp/grpcpp.h>

namespace tarvek::bench {
namespace {

namespace otlp = agent::otlp;
using otlp::TraceRequest;
using otlp::TraceResponse;
using TraceService = otlp::proto_collector_trace::TraceService;

constexpr int kSpansPerTrace = 4;
constexpr int kWindow = 8;
// A run whose requests have been refused for this long, without one answered, ends.
constexpr int64_t kGiveUpNs = 3'000'000'000;
constexpr int64_t kBaseNs = 1'700'000'000'000'000'000;
// A run ends when every span is done, or when nothing moved for this long.
constexpr auto kIdleLimit = std::chrono::seconds(5);

// The steady clock is CLOCK_MONOTONIC here: the same in the client and the server process.
int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- Traffic ----

void Attr(otlp::Span& s, std::string_view key, std::string_view value) {
  otlp::KeyValue* kv = s.add_attributes();
  kv->set_key(std::string(key));
  kv->mutable_value()->set_string_value(std::string(value));
}
void Attr(otlp::Span& s, std::string_view key, int64_t value) {
  otlp::KeyValue* kv = s.add_attributes();
  kv->set_key(std::string(key));
  kv->mutable_value()->set_int_value(value);
}

std::string Id(uint64_t hi, uint64_t lo, int bytes) {
  std::string out(static_cast<size_t>(bytes), '\0');
  for (int i = 0; i < bytes; ++i) {
    const uint64_t word = i < bytes - 8 ? hi : lo;
    const int shift = 8 * ((bytes - 1 - i) % 8);
    out[static_cast<size_t>(i)] = static_cast<char>((word >> shift) & 0xff);
  }
  return out;
}

otlp::Span* NewSpan(otlp::proto_trace::ScopeSpans& scope, const std::string& trace_id,
                    uint64_t span, uint64_t parent, std::string_view name, int kind,
                    int64_t start_ms, int64_t end_ms) {
  otlp::Span* s = scope.add_spans();
  s->set_trace_id(trace_id);
  s->set_span_id(Id(0, span, 8));
  if (parent != 0) s->set_parent_span_id(Id(0, parent, 8));
  s->set_name(std::string(name));
  s->set_kind(static_cast<otlp::proto_trace::Span::SpanKind>(kind));
  s->set_start_time_unix_nano(static_cast<uint64_t>(kBaseNs + start_ms * 1'000'000));
  s->set_end_time_unix_nano(static_cast<uint64_t>(kBaseNs + end_ms * 1'000'000));
  return s;
}

// Trace `t` (unique over the run): children first, then their server span.
void AddTrace(otlp::proto_trace::ScopeSpans& scope, uint64_t t) {
  const std::string trace_id = Id(0x5eed000000000000ULL | t, 0x0a0b0c0d00000000ULL | t, 16);
  const uint64_t server = (t << 8) | 1;
  const int64_t at = static_cast<int64_t>(t % 100000);
  const std::string route = "/api/orders/" + std::to_string(t % 20);

  otlp::Span* sql =
      NewSpan(scope, trace_id, server + 1, server, "SELECT orders", 3, at + 2, at + 9);
  Attr(*sql, "db.system", "mysql");
  Attr(*sql, "db.statement",
       "SELECT id, total, status FROM orders WHERE customer_id = " + std::to_string(t % 977) +
           " AND status = 'open'");
  Attr(*sql, "db.connection_string", "mysql://shop:secret@db1.local:3306/shop");
  Attr(*sql, "db.name", "shop");
  Attr(*sql, "db.user", "shop");
  Attr(*sql, "db.operation", "SELECT");
  Attr(*sql, "db.sql.table", "orders");
  Attr(*sql, "server.address", "db1.local");
  Attr(*sql, "server.port", int64_t{3306});
  Attr(*sql, "thread.id", int64_t{17});

  otlp::Span* http =
      NewSpan(scope, trace_id, server + 2, server, "GET inventory", 3, at + 10, at + 30);
  Attr(*http, "url.full", "http://inventory.local:8080/items?sku=" + std::to_string(t % 331));
  Attr(*http, "http.request.method", "GET");
  Attr(*http, "http.status_code", int64_t{t % 50 == 0 ? 503 : 200});
  Attr(*http, "server.address", "inventory.local");
  Attr(*http, "server.port", int64_t{8080});
  Attr(*http, "network.protocol.version", "1.1");
  Attr(*http, "http.response.body.size", int64_t{2048});
  Attr(*http, "user_agent.original", "shop-client/2.1");
  Attr(*http, "http.resend_count", int64_t{0});
  Attr(*http, "thread.id", int64_t{17});

  otlp::Span* internal =
      NewSpan(scope, trace_id, server + 3, server, "render cart", 1, at + 31, at + 40);
  Attr(*internal, "template", "cart.html");
  Attr(*internal, "items", static_cast<int64_t>(t % 9));
  Attr(*internal, "cache.hit", "false");
  Attr(*internal, "locale", "de-DE");
  Attr(*internal, "currency", "EUR");
  Attr(*internal, "code.function", "renderCart");
  Attr(*internal, "code.namespace", "shop.views");
  Attr(*internal, "code.lineno", int64_t{88});
  Attr(*internal, "session.id", "s-" + std::to_string(t % 4099));
  Attr(*internal, "thread.id", int64_t{17});

  otlp::Span* root = NewSpan(scope, trace_id, server, 0, "POST " + route, 2, at, at + 45);
  Attr(*root, "http.request.method", "POST");
  Attr(*root, "http.host", "shop.local");
  Attr(*root, "http.route", route);
  Attr(*root, "http.response.status_code", int64_t{200});
  Attr(*root, "net.peer.ip", "10.1.2." + std::to_string(t % 250));
  Attr(*root, "url.scheme", "http");
  Attr(*root, "user_agent.original", "Mozilla/5.0 (X11; Linux x86_64)");
  Attr(*root, "server.port", int64_t{443});
  Attr(*root, "http.request.body.size", int64_t{512});
  Attr(*root, "enduser.id", "u" + std::to_string(t % 1000));
}

std::vector<TraceRequest> BuildRequests(int requests, int traces) {
  std::vector<TraceRequest> out(static_cast<size_t>(requests));
  uint64_t t = 1;
  for (TraceRequest& r : out) {
    auto* rs = r.add_resource_spans();
    otlp::KeyValue* kv = rs->mutable_resource()->add_attributes();
    kv->set_key("service.name");
    kv->mutable_value()->set_string_value("shop");
    auto* scope = rs->add_scope_spans();
    scope->mutable_scope()->set_name("bench");
    for (int i = 0; i < traces; ++i) AddTrace(*scope, t++);
  }
  return out;
}

// ---- Client ----

struct ClientRun {
  int64_t start_ns = 0;
  int64_t answered = 0;
  int64_t unavailable = 0;
  int64_t failed = 0;
  std::string first_error;
};

// Sends every request once (again after UNAVAILABLE), `kWindow` in flight.
ClientRun SendAll(int port, const std::vector<TraceRequest>& requests) {
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(-1);
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                           grpc::InsecureChannelCredentials(), args);
  auto stub = TraceService::NewStub(channel);
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
  std::vector<size_t> again;
  int64_t last_ok_ns = 0;
  ClientRun run;

  struct Call {
    grpc::ClientContext ctx;
    TraceResponse response;
  };
  // Every call's context lives until all calls are answered (gRPC runs the callback inside the
  // call, so the callback must not own it).
  std::vector<std::unique_ptr<Call>> calls;
  auto send = [&](size_t i) {
    Call* call;
    {
      std::lock_guard<std::mutex> g(mu);
      calls.push_back(std::make_unique<Call>());
      call = calls.back().get();
    }
    stub->async()->Export(&call->ctx, &requests[i], &call->response, [&, i](grpc::Status status) {
      std::lock_guard<std::mutex> g(mu);
      --in_flight;
      if (status.ok()) {
        ++run.answered;
        last_ok_ns = MonotonicNs();
      } else if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
        ++run.unavailable;
        again.push_back(i);
      } else {
        if (run.failed++ == 0) run.first_error = status.error_message();
      }
      cv.notify_all();
    });
  };
  channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5));
  run.start_ns = MonotonicNs();
  last_ok_ns = run.start_ns;
  size_t next = 0;
  std::unique_lock<std::mutex> l(mu);
  for (;;) {
    cv.wait(l, [&] { return in_flight < kWindow; });
    std::optional<size_t> i;
    if (!again.empty() && MonotonicNs() - last_ok_ns > kGiveUpNs) {
      // The server is gone or never drains: stop sending, let the calls in flight end.
      again.clear();
      next = requests.size();
      cv.wait(l, [&] { return in_flight == 0; });
      break;
    }
    if (!again.empty()) {
      i = again.back();
      again.pop_back();
      // The receiver's queue was full: give the worker a moment.
      l.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      l.lock();
    } else if (next < requests.size()) {
      i = next++;
    } else if (in_flight == 0) {
      break;
    } else {
      cv.wait(l, [&] { return in_flight == 0 || !again.empty(); });
      continue;
    }
    ++in_flight;
    l.unlock();
    send(*i);
    l.lock();
  }
  return run;
}

// ---- Servers (child side) ----

// What a server child reports when its run ends: spans done and the time of the last one.
std::atomic<int64_t> g_done_spans{0};
std::atomic<int64_t> g_last_ns{0};

void Done(int64_t spans) {
  g_done_spans.fetch_add(spans, std::memory_order_relaxed);
  g_last_ns.store(MonotonicNs(), std::memory_order_relaxed);
}

int64_t SpansOf(const TraceRequest& r) {
  int64_t n = 0;
  for (const auto& rs : r.resource_spans()) {
    for (const auto& ss : rs.scope_spans()) n += ss.spans_size();
  }
  return n;
}

// The bare service, on the same callback API as the receiver's: gRPC parses the request; Export
// counts its spans.
class BareTraceService final : public TraceService::CallbackService {
  grpc::ServerUnaryReactor* Export(grpc::CallbackServerContext* context, const TraceRequest* req,
                                   TraceResponse*) override {
    Done(SpansOf(*req));
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

// The agent's receiver over a trace environment of its own, with the profile queue and sender,
// the text dictionary, the profile zip batcher, the send entry points and the TcpLink to a
// loopback sink, wired as the boot wires them. A pack counts the spans of its profiles (a ZipPack
// its records, a profile sent alone its one) when the Sender hands it to the link's queue; the run
// ends once the link's queue is empty again.
class AgentPath {
 public:
  AgentPath()
      : fixture_([](agent::config::Config& c) {
          c.ProfileBasetime = 0;
          c.OtelGrpcServerEnabled = true;
          c.OtelTraceServerEnabled = true;
          c.QueueProfileSize = 1'000'000;
          // A batch leaves the zip batcher this long after its last profile (1 s by default),
          // so the tail of a run does not wait for it; under load batches close by size.
          c.TraceZipMaxWaitTime = 5;
        }),
        link_(0),
        sender_(LinkTarget()) {
    agent::trace::TraceEnv& env = fixture_.env;
    auto& clock = dateutil::SystemClock();
    // Waits run on the real clock (the fixture's manual one would make every wait a spin).
    env.clock = &clock;
    const agent::config::ConfigFn config = fixture_.conf.Fn();
    auto log = [](std::string_view, std::string_view) {};
    auto zip = [](const Bytes& in) { return compressutil::DoZip(&in); };
    zip_profile_ = std::make_unique<agent::data::ZipProfileThread>(
        agent::data::ZipBatcher::Options{config, &clock, &sender_, zip, log, log});
    texts_ = std::make_unique<agent::data::DataText>(QuietDataTextOptions(config, clock, sender_));
    texts_->Start();
    env.send_hash_text = [this](contract::TextKind kind, int32_t hash, std::string_view text) {
      texts_->SendHashText(kind, hash, text);
    };
    env.send_profile = [this](pack::PackPtr p) { sender_.SendProfile(std::move(p)); };
    env.zip_profile = [this](pack::PackPtr p) { zip_profile_->Add(std::move(p)); };
    env.print = log;
    env.info = log;
    api_ = std::make_unique<agent::trace::api::TraceApi>(env, fixture_.router);
    queue_ = agent::trace::NewProfileQueue(env);
    env.put_profile = [this](agent::trace::TraceContextPtr c) { queue_->PutForce(std::move(c)); };
    sender_task_ = std::make_unique<agent::trace::ProfileSender>(env, *queue_);
    sender_task_->StartTasks(1);

    otlp::OTLPManagerEnv m;
    m.config = config;
    m.trace = &fixture_.env;
    m.api = api_.get();
    m.meter_gateway = &meter_gateway_;
    m.stat_gateway = &stat_gateway_;
    m.next_txid = [this] { return ++txid_; };
    m.log_thread = [](pack::PackPtr) {};
    m.send_pack = [](pack::PackPtr) {};
    m.oname = [] { return std::string(); };
    m.hostname = [] { return std::optional<std::string>(); };
    manager_ =
        std::make_shared<otlp::OTLPManager>(std::move(m), std::vector<otlp::OTLPOptionPtr>{});
    manager_->SetTraceQueueSize(fixture_.conf.Fn()()->OtelTraceQueueSize);
  }
  ~AgentPath() {
    manager_->Shutdown();
    sender_task_->StopTasks();
    zip_profile_->Stop();
    texts_->Stop();
  }

  std::shared_ptr<otlp::OTLPManager> manager() { return manager_; }
  agent::config::ConfigFn config() { return fixture_.conf.Fn(); }
  // Waits (1 ms polls, at most `limit`) until the link's sender has taken everything queued;
  // true when it had to wait.
  bool Drain(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    bool waited = false;
    while (link_.link().Queue().Size() > 0 && std::chrono::steady_clock::now() < until) {
      waited = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return waited;
  }
  int64_t sink_bytes() const { return link_.sink().bytes(); }

 private:
  // The spans of the profiles a pack carries on its way to the link.
  static int64_t ProfileSpans(const pack::Pack& p) {
    if (p.GetPackType() == pack::ZipPack::kType) {
      return static_cast<const pack::ZipPack&>(p).RecordCount * kSpansPerTrace;
    }
    if (p.GetPackType() == pack::ProfilePack::kType) return kSpansPerTrace;
    return 0;
  }
  agent::data::SendTarget LinkTarget() {
    agent::data::SendTarget target;
    target.queue = [this](agent::data::QueueLevel level, agent::net::SecurityFlag flag,
                          pack::PackPtr p, bool flush) {
      const int64_t spans = p ? ProfileSpans(*p) : 0;
      const bool queued = level == agent::data::QueueLevel::kHigh
                              ? link_.link().Send(flag, std::move(p), flush)
                              : link_.link().SendProfile(flag, std::move(p), flush);
      if (queued && spans > 0) Done(spans);
      return queued;
    };
    target.identity = [this] { return link_.master().Get(); };
    target.config = fixture_.conf.Fn();
    target.clock = &dateutil::SystemClock();
    target.last_connected = [this] { return link_.session().LastConnectedTime(); };
    return target;
  }

  agent::trace::testing::TraceEnvFixture fixture_;
  SinkLink link_;
  agent::data::Sender sender_;
  std::unique_ptr<agent::data::ZipProfileThread> zip_profile_;
  std::unique_ptr<agent::data::DataText> texts_;
  agent::meter::MeterGateway meter_gateway_{{fixture_.conf.Fn(), &fixture_.clock}};
  agent::stat::StatTranxGateway stat_gateway_{fixture_.StatSeams()};
  std::unique_ptr<agent::trace::api::TraceApi> api_;
  std::unique_ptr<agent::trace::ProfileQueue> queue_;
  std::unique_ptr<agent::trace::ProfileSender> sender_task_;
  std::shared_ptr<otlp::OTLPManager> manager_;
  std::atomic<int64_t> txid_{0};
};

// The receiver's own server options (otlp_server.cc), for the bare server.
void ConfigureLikeReceiver(grpc::ServerBuilder& b) {
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  b.SetMaxReceiveMessageSize(static_cast<int>(otlp::kDefaultMaxMessageSize));
  grpc::ResourceQuota quota("otlp-receiver");
  quota.Resize(static_cast<size_t>(otlp::ServerQuotaBytes(otlp::kDefaultMaxMessageSize)));
  b.SetResourceQuota(quota);
}

void PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof(set), &set) != 0) std::perror("sched_setaffinity");
}

// The child: serves on `port` until `expect` spans are done or nothing moves for kIdleLimit, then
// prints "done <spans> <last ns>".
int Serve(std::string_view kind, int port, int64_t expect) {
  std::unique_ptr<AgentPath> path;
  std::shared_ptr<otlp::OTLPGrpcServer> receiver;
  BareTraceService bare;
  std::unique_ptr<grpc::Server> server;
  if (kind == "agent") {
    path = std::make_unique<AgentPath>();
    otlp::OTLPServerEnv env;
    env.config = path->config();
    env.manager = [&path](const std::vector<otlp::OTLPOptionPtr>&) { return path->manager(); };
    env.add_observer = [](const std::string&, std::shared_ptr<agent::config::Runnable>) {};
    receiver = otlp::NewOTLPGrpcServer(
        std::move(env),
        {otlp::WithListenHost("127.0.0.1"), otlp::WithPort(port), otlp::WithUseGzip(false)});
    receiver->Start();
    if (!receiver->Running()) {
      std::printf("failed\n");
      return 1;
    }
  } else {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials());
    ConfigureLikeReceiver(b);
    b.RegisterService(&bare);
    server = b.BuildAndStart();
    if (!server) {
      std::printf("failed\n");
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int64_t seen = 0;
  auto moved = std::chrono::steady_clock::now();
  while (g_done_spans.load() < expect) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int64_t now = g_done_spans.load();
    if (now != seen) {
      seen = now;
      moved = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - moved > kIdleLimit) {
      break;
    }
  }
  // The last packs handed to the link are counted once its sender has taken them.
  if (path && path->Drain(std::chrono::seconds(2))) g_last_ns.store(MonotonicNs());
  std::printf("done %lld %lld\n", static_cast<long long>(g_done_spans.load()),
              static_cast<long long>(g_last_ns.load()));
  std::fflush(stdout);
  if (server) server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  if (receiver) receiver->Shutdown();
  path.reset();
  return 0;
}

// ---- Handler only (--handler) ----
//
// Usage: otlp_trace_bench --handler [--requests=N] [--traces=N]

int64_t ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// The receiver's share of a request's work on this thread (scan, then parse onto an arena) and
// the trace worker's (HandleTraceRequest), in CPU time of this thread per span: a figure that
// other load on the machine moves far less than the end-to-end rate.
int HandlerOnly(const std::vector<TraceRequest>& pool) {
  AgentPath path;
  std::vector<std::string> wire;
  wire.reserve(pool.size());
  for (const TraceRequest& r : pool) wire.push_back(r.SerializeAsString());
  const std::shared_ptr<const agent::config::Config> conf = path.config()();
  int64_t receive_ns = 0, handle_ns = 0;
  for (const std::string& w : wire) {
    const int64_t t0 = ThreadCpuNs();
    const std::optional<otlp::RequestShape> shape =
        otlp::ScanRequest(*TraceRequest::descriptor(), w);
    google::protobuf::ArenaOptions options;
    options.start_block_size = static_cast<size_t>(
        std::clamp<int64_t>(shape ? shape->memory / 4 * 3 : 0, 4096, int64_t{1} << 20));
    options.max_block_size = size_t{1} << 20;
    auto arena = std::make_unique<google::protobuf::Arena>(options);
    TraceRequest* req = google::protobuf::Arena::CreateMessage<TraceRequest>(arena.get());
    if (!req->ParseFromString(w)) return 1;
    const int64_t t1 = ThreadCpuNs();
    path.manager()->HandleTraceRequest(*req, *conf);
    arena.reset();
    const int64_t t2 = ThreadCpuNs();
    receive_ns += t1 - t0;
    handle_ns += t2 - t1;
  }
  const int64_t spans = static_cast<int64_t>(pool.size()) * SpansOf(pool.front());
  std::printf("per span: scan+parse %.3f us, handler %.3f us (%lld spans)\n",
              static_cast<double>(receive_ns) / 1e3 / static_cast<double>(spans),
              static_cast<double>(handle_ns) / 1e3 / static_cast<double>(spans),
              static_cast<long long>(spans));
  return 0;
}

// ---- Parent ----

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Child Spawn(const char* self, std::string_view kind, int port, int64_t expect, int cpu) {
  // Everything the child needs is made before the fork: after it, only exec.
  const std::string a1 = "--serve=" + std::string(kind);
  const std::string a2 = "--port=" + std::to_string(port);
  const std::string a3 = "--expect=" + std::to_string(expect);
  const std::string a4 = "--cpu=" + std::to_string(cpu);
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execl(self, self, a1.c_str(), a2.c_str(), a3.c_str(), a4.c_str(), nullptr);
    _exit(127);
  }
  close(fds[1]);
  return Child{pid, fdopen(fds[0], "r")};
}

// The child's next report line ("ready", "done ...", "failed"), past the agent's log lines that
// share its output.
std::string ReadLine(FILE* f) {
  char buf[1024];
  while (std::fgets(buf, sizeof(buf), f)) {
    const std::string_view line(buf);
    if (line.starts_with("ready") || line.starts_with("done ") || line.starts_with("failed")) {
      return std::string(line);
    }
  }
  return "";
}

// A loopback TCP port free a moment ago.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

struct Result {
  bool ok = false;
  int64_t spans = 0;
  double seconds = 0;
  ClientRun client;
  double rate() const { return seconds > 0 ? static_cast<double>(spans) / seconds : 0; }
};

Result RunOne(const char* self, std::string_view kind, const std::vector<TraceRequest>& requests,
              int64_t expect, int server_cpu) {
  const int port = FreePort();
  Child child = Spawn(self, kind, port, expect, server_cpu);
  Result r;
  if (ReadLine(child.out).rfind("ready", 0) != 0) {
    std::fprintf(stderr, "%.*s server did not start\n", static_cast<int>(kind.size()), kind.data());
    waitpid(child.pid, nullptr, 0);
    return r;
  }
  r.client = SendAll(port, requests);
  const std::string done = ReadLine(child.out);
  long long spans = 0, last = 0;
  if (std::sscanf(done.c_str(), "done %lld %lld", &spans, &last) == 2) {
    r.spans = spans;
    r.seconds = static_cast<double>(last - r.client.start_ns) / 1e9;
    r.ok = spans == expect;
  }
  // The child still logs while it shuts down: read its output to the end, or its writes would
  // meet a closed pipe and end it by SIGPIPE.
  char rest[1024];
  while (std::fgets(rest, sizeof(rest), child.out)) {
  }
  std::fclose(child.out);
  int status = 0;
  waitpid(child.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%.*s server ended with status %d\n", static_cast<int>(kind.size()),
                 kind.data(), status);
    r.ok = false;
  }
  return r;
}

// Busy jiffies and all jiffies of each CPU, from /proc/stat.
std::vector<std::pair<int64_t, int64_t>> CpuTimes() {
  std::vector<std::pair<int64_t, int64_t>> out;
  FILE* f = std::fopen("/proc/stat", "r");
  if (!f) return out;
  char line[512];
  while (std::fgets(line, sizeof(line), f)) {
    int cpu = 0;
    long long v[8] = {};
    if (std::sscanf(line, "cpu%d %lld %lld %lld %lld %lld %lld %lld %lld", &cpu, &v[0], &v[1],
                    &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) != 9) {
      continue;
    }
    if (static_cast<size_t>(cpu) >= out.size()) out.resize(static_cast<size_t>(cpu) + 1);
    const int64_t idle = v[3] + v[4];
    int64_t all = 0;
    for (long long x : v) all += x;
    out[static_cast<size_t>(cpu)] = {all - idle, all};
  }
  std::fclose(f);
  return out;
}

// Two CPUs this process may run on, the server's and the client's: on a machine others use too,
// the two that were idlest over a short look.
std::pair<int, int> TwoCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof(set), &set);
  const auto t0 = CpuTimes();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto t1 = CpuTimes();
  std::vector<std::pair<double, int>> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    double busy = 0;
    const auto i = static_cast<size_t>(c);
    if (i < t0.size() && i < t1.size() && t1[i].second > t0[i].second) {
      busy = static_cast<double>(t1[i].first - t0[i].first) /
             static_cast<double>(t1[i].second - t0[i].second);
    }
    cpus.emplace_back(busy, c);
  }
  std::sort(cpus.begin(), cpus.end());
  if (cpus.empty()) return {0, 0};
  if (cpus.size() < 2) return {cpus[0].second, cpus[0].second};
  return {cpus[0].second, cpus[1].second};
}

int64_t Flag(int argc, char** argv, std::string_view name, int64_t def) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.rfind(name, 0) == 0) return std::stoll(std::string(a.substr(name.size())));
  }
  return def;
}

int Main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.rfind("--serve=", 0) == 0) {
#ifdef TARVEK_TCMALLOC
      // The agent's allocator settings (agent/main.cc).
      MallocExtension::instance()->SetNumericProperty("tcmalloc.aggressive_memory_decommit", 0);
      MallocExtension::instance()->SetNumericProperty("tcmalloc.max_total_thread_cache_bytes",
                                                      8 << 20);
#endif
      PinTo(static_cast<int>(Flag(argc, argv, "--cpu=", 0)));
      return Serve(a.substr(8), static_cast<int>(Flag(argc, argv, "--port=", 0)),
                   Flag(argc, argv, "--expect=", 0));
    }
  }
  const int requests = static_cast<int>(Flag(argc, argv, "--requests=", 1500));
  const int traces = static_cast<int>(Flag(argc, argv, "--traces=", 25));
  const auto [server_cpu, client_cpu] = TwoCpus();
  // The children are forked before this process starts any gRPC machinery, each runs a fresh
  // image (exec); the client pins itself after the fork.
  const std::vector<TraceRequest> pool = BuildRequests(requests, traces);
  const int64_t expect = int64_t{requests} * traces * kSpansPerTrace;
  size_t bytes = 0;
  for (const TraceRequest& r : pool) bytes += r.ByteSizeLong();
  std::printf(
      "requests %d of %d traces (%d spans, %.1f KiB each); server on CPU %d, client on CPU %d\n",
      requests, traces, traces * kSpansPerTrace, static_cast<double>(bytes) / requests / 1024.0,
      server_cpu, client_cpu);
  PinTo(client_cpu);
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--handler") return HandlerOnly(pool);
  }
  if (const int port = static_cast<int>(Flag(argc, argv, "--connect=", 0)); port > 0) {
    // Only the client, against a server started by hand with --serve=.
    const ClientRun c = SendAll(port, pool);
    std::printf("%.3f s: answered %lld, UNAVAILABLE %lld, failed %lld %s\n",
                static_cast<double>(MonotonicNs() - c.start_ns) / 1e9,
                static_cast<long long>(c.answered), static_cast<long long>(c.unavailable),
                static_cast<long long>(c.failed), c.first_error.c_str());
    return c.failed == 0 ? 0 : 1;
  }

  const Result bare = RunOne(argv[0], "bare", pool, expect, server_cpu);
  const Result agent = RunOne(argv[0], "agent", pool, expect, server_cpu);
  auto report = [](const char* name, const Result& r) {
    std::printf(
        "%-6s %10.0f spans/s  (%lld spans in %.3f s; %lld answered, %lld UNAVAILABLE, %lld "
        "failed%s%s)\n",
        name, r.rate(), static_cast<long long>(r.spans), r.seconds,
        static_cast<long long>(r.client.answered), static_cast<long long>(r.client.unavailable),
        static_cast<long long>(r.client.failed), r.client.first_error.empty() ? "" : ": ",
        r.client.first_error.c_str());
  };
  report("bare", bare);
  report("agent", agent);
  const double ratio = bare.rate() > 0 ? agent.rate() / bare.rate() : 0;
  std::printf("agent/bare %.2f  (goal: agent >= 0.60 of bare)\n", ratio);
  return bare.ok && agent.ok ? 0 : 1;
}

}  // namespace
}  // namespace tarvek::bench

int main(int argc, char** argv) { return tarvek::bench::Main(argc, argv); }
