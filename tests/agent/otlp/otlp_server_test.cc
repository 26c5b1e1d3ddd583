/*
 * Runs the OTLP gRPC receiver on loopback ports and checks it from both ends: the status a client
 * gets, and what lands in the manager's queues, counters and log. Harness holds the one manager
 * that its servers feed, so a request goes from a client helper through the server into a queue of
 * that manager, where a worker takes it to its handler. Tests that look into a queue first call
 * Shutdown on the manager, because a running worker could empty it before the check. Settings such
 * as port, host and gzip take two steps: SetConfig publishes them and the server's Run applies
 * them. Server and worker threads reach the harness and the logger, so both keep their shared
 * state behind a mutex.
 */
#include "agent/otlp/otlp_server.h"

#include <arpa/inet.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/meter/meter_gateway.h"
#include "agent/otlp/otlp_limits.h"
#include "agent/otlp/request_scan.h"
#include "agent/stat/stat_tranx_gateway.h"
#include "agent/trace/api/trace_api.h"
#include "agent/util/logutil/logutil.h"
#include "common/base/mutex.h"
#include "tests/agent/otlp/wire_fixture.h"
#include "tests/agent/trace/trace_env_fixture.h"

namespace tarvek::agent::otlp {
namespace {

using testing::Ld;

using std::chrono::milliseconds;

// Keeps every line: Printf and Println as "CODE text", Infoln as its joined values (which begin
// with the code).
class CapturingLogger final : public logger::Logger {
 public:
  // Returns a copy made under the lock, so Count and Last can walk it while server and worker
  // threads go on logging.
  std::vector<std::string> Lines() const {
    MutexLock l(mu_);
    return lines_;
  }
  // Matches on the start of the line only: a code quoted in the middle of another message does not
  // count.
  int Count(std::string_view code) const {
    int n = 0;
    for (const std::string& line : Lines()) n += line.rfind(code, 0) == 0 ? 1 : 0;
    return n;
  }
  // Gives the newest match, or an empty string when there is none, so a comparison with the
  // expected text fails instead of crashing.
  std::string Last(std::string_view code) const {
    std::string out;
    for (const std::string& line : Lines()) {
      if (line.rfind(code, 0) == 0) out = line;
    }
    return out;
  }
  int64_t level() const { return level_.load(); }

  void SetLevel(int64_t level) override { level_.store(level); }
  void DoDebug(Values v) override { Add(logutil::JoinValues(v)); }
  void DoDebugf(std::string_view t) override { Add(std::string(t)); }
  void DoError(Values v) override { Add(logutil::JoinValues(v)); }
  void DoErrorf(std::string_view t) override { Add(std::string(t)); }
  void DoInfo(Values v) override { Add(logutil::JoinValues(v)); }
  void DoInfof(std::string_view t) override { Add(std::string(t)); }
  void DoInfoln(Values v) override { Add(logutil::JoinValues(v)); }
  void DoPrintf(std::string_view c, std::string_view t) override {
    Add(std::string(c) + " " + std::string(t));
  }
  void DoPrintln(std::string_view c, Values v) override {
    Add(std::string(c) + " " + logutil::JoinValues(v));
  }
  void DoWarn(Values v) override { Add(logutil::JoinValues(v)); }
  void DoWarnf(std::string_view t) override { Add(std::string(t)); }

 private:
  void Add(std::string line) {
    MutexLock l(mu_);
    lines_.push_back(std::move(line));
  }
  // Mutable because Lines is const and still has to lock.
  mutable Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  // Atomic and outside mu_, as SetLevel may run on another thread than the test. It stays -1 until
  // a level is set, which no test expects, so a missing SetLevel shows.
  std::atomic<int64_t> level_{-1};
};

// A port that nothing listens on at the moment on `host`.
int FreePort(const char* host = "127.0.0.1") {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, host, &addr.sin_addr);
  // Port 0 lets the kernel choose an unused port; getsockname then reads the choice back into
  // addr.
  addr.sin_port = 0;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The socket never listened or connected, so the server under test can bind the port right after
  // this close. Nothing holds the port for the caller in between.
  close(fd);
  return ntohs(addr.sin_port);
}

std::string Addr(int port, const char* host = "127.0.0.1") {
  return std::string(host) + ":" + std::to_string(port);
}

std::shared_ptr<grpc::Channel> Channel(const std::string& address) {
  grpc::ChannelArguments args;
  // Without a local pool, channels to the same address share connections process-wide. Tests
  // restart servers on the same port, and a shared connection still backing off from an earlier
  // failure could make a later call fail.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // -1 lifts the client's limit on answers, leaving the server's limits as the ones that show.
  args.SetMaxReceiveMessageSize(-1);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

// The deadline turns a server that never answers into a failed status instead of a hanging test.
// Wait-for-ready stays off, so a call to a port where nothing listens fails with UNAVAILABLE,
// which the port and host tests rely on.
void Prepare(grpc::ClientContext& ctx, bool gzip) {
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  if (gzip) ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
}

grpc::Status ExportTrace(const std::string& address, const TraceRequest& req, bool gzip = false) {
  grpc::ClientContext ctx;
  Prepare(ctx, gzip);
  TraceResponse resp;
  // Each call makes its own channel and stub; the temporary stub lives to the end of the full
  // expression, which covers the blocking Export.
  return proto_collector_trace::TraceService::NewStub(Channel(address))->Export(&ctx, req, &resp);
}

grpc::Status ExportMetrics(const std::string& address, const MetricRequest& req) {
  grpc::ClientContext ctx;
  Prepare(ctx, false);
  MetricResponse resp;
  return proto_collector_metrics::MetricsService::NewStub(Channel(address))
      ->Export(&ctx, req, &resp);
}

grpc::Status ExportLogs(const std::string& address, const LogRequest& req) {
  grpc::ClientContext ctx;
  Prepare(ctx, false);
  LogResponse resp;
  return proto_collector_logs::LogsService::NewStub(Channel(address))->Export(&ctx, req, &resp);
}

// One call of `method` carrying `bytes` as they are.
grpc::Status RawExport(const std::string& address, const std::string& method,
                       const std::string& bytes) {
  grpc::GenericStub stub(Channel(address));
  // The generic stub sends this slice without any protobuf step on the client. That allows bytes
  // that are no valid message, and requests that would be costly to build as objects first.
  grpc::Slice slice(bytes);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  grpc::ClientContext ctx;
  Prepare(ctx, false);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status status;
  // The callback runs on a gRPC thread and writes to locals of this function, so the function has
  // to wait for it.
  stub.UnaryCall(&ctx, method, grpc::StubOptions(), &request, &response, [&](grpc::Status s) {
    std::lock_guard<std::mutex> l(mu);
    status = std::move(s);
    done = true;
    // Notifying with the lock still held keeps the waiter from returning, and so destroying cv,
    // before notify_all is done.
    cv.notify_all();
  });
  std::unique_lock<std::mutex> l(mu);
  // The 30 seconds are a backstop well beyond the 5 second deadline from Prepare, which normally
  // ends a stuck call first.
  if (!cv.wait_for(l, std::chrono::seconds(30), [&] { return done; })) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "no answer");
  }
  return status;
}

// Full method paths, as the generic stub has no generated code to supply them.
constexpr char kTraceExport[] = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";
constexpr char kMetricsExport[] = "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export";
constexpr char kLogsExport[] = "/opentelemetry.proto.collector.logs.v1.LogsService/Export";

// `n` copies of an empty length-delimited field.
std::string Empties(int field, int64_t n) {
  std::string out;
  out.reserve(static_cast<size_t>(2 * n));
  // The key byte is the field number shifted by 3 plus wire type 2, and the zero after it is the
  // length: field 2 gives 0x12 0x00. Each copy thus takes two bytes, as reserved above. One key
  // byte is enough only for field numbers up to 15.
  for (int64_t i = 0; i < n; ++i) out += std::string{static_cast<char>(field << 3 | 2), '\0'};
  return out;
}
// Trace, metrics and logs requests of `n` empty spans, gauge points and log records.
std::string EmptySpans(int64_t n) { return Ld(1, Ld(2, Empties(2, n))); }
// Nests deeper than the spans do: resource metrics (1), scope metrics (2), metric (2), gauge (5),
// and in it the points (1). All n points therefore belong to one metric.
std::string EmptyGaugePoints(int64_t n) { return Ld(1, Ld(2, Ld(2, Ld(5, Empties(1, n))))); }
// Byte for byte the same as EmptySpans(n): only the method it is sent to makes these log records.
std::string EmptyLogRecords(int64_t n) { return Ld(1, Ld(2, Empties(2, n))); }

// One span named `name`, with an attribute of `pad` bytes when asked.
TraceRequest Request(const std::string& name, size_t pad = 0) {
  TraceRequest req;
  Span* span = req.add_resource_spans()->add_scope_spans()->add_spans();
  // 16 and 8 bytes are the lengths OTLP prescribes for trace and span ids.
  span->set_trace_id(std::string(16, '\x01'));
  span->set_span_id(std::string(8, '\x02'));
  span->set_name(name);
  span->set_kind(Span::SPAN_KIND_SERVER);
  if (pad > 0) {
    KeyValue* kv = span->add_attributes();
    kv->set_key("pad");
    // One repeated letter compresses extremely well, which lets the gzip test send a large request
    // in few bytes.
    kv->mutable_value()->set_string_value(std::string(pad, 'a'));
  }
  return req;
}

// Fills in just enough for the harness's metrics handler, which reads the name of the first
// metric.
MetricRequest Metrics(const std::string& name) {
  MetricRequest req;
  req.add_resource_metrics()->add_scope_metrics()->add_metrics()->set_name(name);
  return req;
}

template <typename F>
bool WaitFor(F done, milliseconds limit = milliseconds(5000)) {
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // A last look, so a condition that came true during the final sleep still counts.
  return done();
}

// A manager on a test trace environment (the system clock, so its workers really wait), a
// capturing logger, and servers that feed that manager and register into a local list.
class Harness {
 public:
  struct Options {
    // Applied to the configuration before the manager is built; an empty function leaves the
    // defaults.
    std::function<void(config::Config&)> change;
    // When false, the manager gets an empty handler for that kind of request.
    bool take_metrics = false;
    bool take_logs = false;
  };

  // The environment points into members of this object, so the manager is built in the body, once
  // they all exist.
  explicit Harness(Options options) : fx(options.change) {
    fx.env.clock = &dateutil::SystemClock();
    OTLPManagerEnv env;
    env.config = fx.conf.Fn();
    env.trace = &fx.env;
    env.api = &api;
    env.meter_gateway = &meter;
    env.stat_gateway = &gateway;
    // The counter sits behind a shared_ptr because std::function copies its target and an atomic
    // cannot be copied; all copies go on counting together, starting from 1.
    env.next_txid = [n = std::make_shared<std::atomic<int64_t>>(0)] { return ++*n; };
    env.log_thread = [](pack::PackPtr) {};
    env.send_pack = [](pack::PackPtr) {};
    env.oname = [] { return std::string(); };
    env.hostname = [] { return std::optional<std::string>(); };
    RequestHandler<MetricRequest> on_metrics;
    if (options.take_metrics) {
      on_metrics = [this](MetricRequest& req, const config::Config&) {
        // Runs on a worker thread while the test polls MetricNames, hence the lock. The index 0
        // accesses below need a request with at least one metric, such as Metrics() makes.
        MutexLock l(mu_);
        metric_names_.push_back(req.resource_metrics(0).scope_metrics(0).metrics(0).name());
      };
    }
    RequestHandler<LogRequest> on_logs;
    if (options.take_logs) on_logs = [](LogRequest&, const config::Config&) {};
    manager = std::make_shared<OTLPManager>(env, std::vector<OTLPOptionPtr>{WithLogger(log)},
                                            std::move(on_metrics), std::move(on_logs));
  }

  // Publishes the defaults of type 3 changed by `change`.
  void SetConfig(const std::function<void(config::Config&)>& change) { fx.conf.Set(change); }

  std::shared_ptr<OTLPGrpcServer> NewServer(std::vector<OTLPOptionPtr> options) {
    OTLPServerEnv env;
    env.config = fx.conf.Fn();
    // Ignores the options and hands out the harness's own manager, so a test can watch through
    // `manager` what its server does.
    env.manager = [this](const std::vector<OTLPOptionPtr>&) { return manager; };
    env.add_observer = [this](const std::string& name, std::shared_ptr<config::Runnable> r) {
      // Keeps a shared owner of what registers, so it lives until the harness goes, even after the
      // test drops its own pointer.
      MutexLock l(mu_);
      observers.emplace_back(name, std::move(r));
    };
    env.before_export = [this](std::string_view service) {
      // The hook is copied under the lock and called after it is released, so it may throw or call
      // back into the harness without mu_ being held.
      std::function<void(std::string_view)> hook;
      {
        MutexLock l(mu_);
        hook = hook_;
      }
      if (hook) hook(service);
    };
    options.insert(options.begin(), WithLogger(log));
    return NewOTLPGrpcServer(env, options);
  }

  // Takes effect from the next export on, also for a running server; an empty function removes the
  // hook.
  void SetHook(std::function<void(std::string_view)> hook) {
    MutexLock l(mu_);
    hook_ = std::move(hook);
  }
  std::vector<std::string> MetricNames() {
    MutexLock l(mu_);
    return metric_names_;
  }
  std::vector<std::string> ObserverNames() {
    MutexLock l(mu_);
    std::vector<std::string> out;
    for (const auto& [name, r] : observers) out.push_back(name);
    return out;
  }

  // Must stay the first member: api, meter and gateway are initialised from it in declaration
  // order, and destruction in reverse order lets them go before it.
  trace::testing::TraceEnvFixture fx;
  trace::api::TraceApi api{fx.env, fx.router};
  meter::MeterGateway meter{{fx.conf.Fn(), &fx.clock}};
  stat::StatTranxGateway gateway{fx.StatSeams()};
  std::shared_ptr<CapturingLogger> log = std::make_shared<CapturingLogger>();
  std::shared_ptr<OTLPManager> manager;

 private:
  // Guards the hook, the metric names and the observers, which are touched by the test as well as
  // by gRPC and worker threads.
  Mutex mu_;
  std::function<void(std::string_view)> hook_ GUARDED_BY(mu_);
  std::vector<std::string> metric_names_ GUARDED_BY(mu_);

 public:
  // Last: the servers registered here go first.
  std::vector<std::pair<std::string, std::shared_ptr<config::Runnable>>> observers GUARDED_BY(mu_);
};

// The configuration of a running receiver on `port`, changed further by `more`.
std::function<void(config::Config&)> Receiver(int port,
                                              std::function<void(config::Config&)> more = {}) {
  // `more` runs last and can therefore undo what is set here, as the tests that switch the trace
  // service off do. Port and `more` are captured by value, so the result can outlive the call.
  return [port, more](config::Config& c) {
    c.OtelGrpcServerEnabled = true;
    c.OtelTraceServerEnabled = true;
    c.OtelGrpcServerPort = port;
    c.OtelGrpcServerGzipEnabled = false;
    if (more) more(c);
  };
}

TEST(OtlpServerTest, ListenAddressBracketsIpv6Hosts) {
  EXPECT_EQ(ListenAddress("127.0.0.1", 6600), "127.0.0.1:6600");
  EXPECT_EQ(ListenAddress("0.0.0.0", 1), "0.0.0.0:1");
  EXPECT_EQ(ListenAddress("::", 6600), "[::]:6600");
  // A host that already has its brackets does not get a second pair.
  EXPECT_EQ(ListenAddress("[::1]", 6600), "[::1]:6600");
  // 64 MiB gives a quota of 512 MiB, eight times the message size. For 4 MiB and for 0 the minimum
  // applies instead.
  EXPECT_EQ(ServerQuotaBytes(4194304), kMinServerQuotaBytes);
  EXPECT_EQ(ServerQuotaBytes(int64_t{64} << 20), int64_t{512} << 20);
  EXPECT_EQ(ServerQuotaBytes(0), kMinServerQuotaBytes);
}

TEST(OtlpServerTest, ExportQueuesACopyAndWorkersHandTheRequestOn) {
  const int port = FreePort();
  // The trailing `true` is take_metrics: the handler that records names is needed to see the
  // request arrive.
  Harness h({Receiver(port, [](config::Config& c) { c.OtelMetricServerEnabled = true; }), true});
  auto server = h.NewServer({WithPort(port)});
  // The server registers its observer when it is created, before Start.
  EXPECT_EQ(h.ObserverNames(), std::vector<std::string>{"ExtensionOTLP"});
  server->Start();
  ASSERT_TRUE(server->Running());
  EXPECT_EQ(h.log->Last("KXOTLP0103"), "KXOTLP0103Open grpc server :" + std::to_string(port));

  // Metrics: through the queue to the worker and its handler.
  ASSERT_TRUE(ExportMetrics(Addr(port), Metrics("cpu")).ok());
  // The client has its answer as soon as the request is queued, and the handler runs later on a
  // worker, so the result has to be polled for.
  EXPECT_TRUE(WaitFor([&] { return !h.MetricNames().empty(); }));
  EXPECT_EQ(h.MetricNames(), std::vector<std::string>{"cpu"});
  // Handled, the request no longer counts against the byte bound.
  EXPECT_TRUE(WaitFor([&] { return h.manager->metric_queue().Bytes() == 0; }));

  // Traces: with the workers stopped the request stays queued, a copy of what was sent.
  h.manager->Shutdown();
  const TraceRequest sent = Request("GET /cart", 100);
  ASSERT_TRUE(ExportTrace(Addr(port), sent).ok());
  ASSERT_EQ(h.manager->trace_queue().Size(), 1);
  const std::shared_ptr<TraceRequest> queued = h.manager->trace_queue().GetTimeout(0);
  ASSERT_NE(queued, nullptr);
  // Comparing the serialized bytes covers every field, ids and padding included.
  EXPECT_EQ(queued->SerializeAsString(), sent.SerializeAsString());
}

// Calls in flight hold no server thread: a burst far above the machine's cores is taken whole.
TEST(OtlpServerTest, ABurstOfCallsIsTakenWhole) {
  const int port = FreePort();
  Harness h({Receiver(port)});
  auto server = h.NewServer({WithPort(port)});
  server->Start();
  ASSERT_TRUE(server->Running());
  // With no worker taking requests, the queue size at the end must equal the number of calls.
  h.manager->Shutdown();  // everything stays queued

  constexpr int kCalls = 64;
  // All the calls share one channel, so they are in flight side by side on it.
  auto stub = proto_collector_trace::TraceService::NewStub(Channel(Addr(port)));
  const TraceRequest sent = Request("GET /cart", 100);
  struct Call {
    grpc::ClientContext ctx;
    TraceResponse resp;
  };
  // A ClientContext cannot be moved and gRPC keeps its address during the call, so each Call has
  // its own allocation that stays put when the vector grows.
  std::vector<std::unique_ptr<Call>> calls;
  Mutex mu;
  CondVar done_cv;
  int done = 0;
  std::vector<grpc::StatusCode> codes;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::make_unique<Call>());
    // Captures mu, codes, done and done_cv by reference. The wait for all kCalls callbacks below
    // keeps these locals alive until the last one has run.
    stub->async()->Export(&calls.back()->ctx, &sent, &calls.back()->resp, [&](grpc::Status st) {
      MutexLock l(mu);
      codes.push_back(st.error_code());
      ++done;
      // Signalled under the lock, so the test cannot leave the scope and destroy done_cv while it
      // is still in use here.
      done_cv.NotifyAll();
    });
  }
  {
    MutexLock l(mu);
    while (done < kCalls) done_cv.Wait(l);
  }
  // The calls may finish in any order, which does not matter here because all the codes must be
  // equal.
  EXPECT_EQ(codes, std::vector<grpc::StatusCode>(kCalls, grpc::StatusCode::OK));
  EXPECT_EQ(h.manager->trace_queue().Size(), kCalls);
}

TEST(OtlpServerTest, SwitchedOffServicesAnswerSuccessAndDrop) {
  const int port = FreePort();
  Harness h({Receiver(port,
                      [](config::Config& c) {
                        c.OtelTraceServerEnabled = false;
                        c.OtelMetricServerEnabled = false;
                      }),
             true});
  // Stopped first, so that an empty queue below means nothing was queued, not that a worker was
  // quick.
  h.manager->Shutdown();
  auto server = h.NewServer({WithPort(port)});
  server->Start();
  EXPECT_TRUE(ExportTrace(Addr(port), Request("a")).ok());
  EXPECT_TRUE(ExportMetrics(Addr(port), Metrics("m")).ok());
  EXPECT_EQ(h.manager->trace_queue().Size(), 0);
  EXPECT_EQ(h.manager->metric_queue().Size(), 0);
  EXPECT_EQ(h.manager->TraceQueueRefused(), 0);  // not a drop: the operator's choice
}

TEST(OtlpServerTest, MetricsAndLogsAreServedWithTheirSwitchesOn) {
  const int port = FreePort();
  // No handlers are installed here: a service with its switch on answers success without one.
  Harness h({Receiver(port, [](config::Config& c) {
    c.OtelMetricServerEnabled = true;
    c.OtelLogServerEnabled = true;
  })});
  auto server = h.NewServer({WithPort(port)});
  server->Start();
  EXPECT_TRUE(ExportMetrics(Addr(port), Metrics("m")).ok());
  EXPECT_TRUE(ExportLogs(Addr(port), LogRequest()).ok());
  EXPECT_TRUE(ExportTrace(Addr(port), Request("a")).ok());
}

TEST(OtlpServerTest, FullQueueAnswersUnavailableAndTheDropIsReportedOnce) {
  const int port = FreePort();
  Harness h({Receiver(port)});
  h.manager->Shutdown();
  // Two requests fill the queue and the third is refused. It must be set after the harness is
  // built, as the manager starts out with a larger queue.
  h.manager->SetTraceQueueSize(2);
  auto server = h.NewServer({WithPort(port)});
  server->Start();
  EXPECT_TRUE(ExportTrace(Addr(port), Request("1")).ok());
  EXPECT_TRUE(ExportTrace(Addr(port), Request("2")).ok());
  const grpc::Status full = ExportTrace(Addr(port), Request("3"));
  // UNAVAILABLE tells the client that a retry may help, unlike the RESOURCE_EXHAUSTED given for
  // requests over a limit.
  EXPECT_EQ(full.error_code(), grpc::StatusCode::UNAVAILABLE);
  // The refusal is counted once, and the two requests already queued are untouched.
  EXPECT_EQ(h.manager->TraceQueueRefused(), 1);
  EXPECT_EQ(h.manager->trace_queue().Size(), 2);

  h.manager->ReportDrops();
  h.manager->ReportDrops();  // nothing new: no second line
  ASSERT_EQ(h.log->Count("KXOTLP0111"), 1);
  EXPECT_EQ(h.log->Last("KXOTLP0111"),
            "KXOTLP0111 otlp queue full, requests refused: trace 1, metric 0, log 0 (total 1)");
}

// A request that could never fit the queue's byte bound is over the limits: retrying cannot help.
TEST(OtlpServerTest, ARequestOverTheByteBoundAloneIsRefusedAndTheTraceWorkerReportsIt) {
  const int port = FreePort();
  // The workers are left running here, because the report is expected from one of them: this test
  // never calls ReportDrops itself.
  Harness h({Receiver(port, [](config::Config& c) { c.LogInterval = 0; })});
  // 16 bytes is less than the ids of a single span (16 + 8 bytes), so the request cannot fit even
  // into an empty queue.
  h.manager->SetQueueMaxBytes(16);
  auto server = h.NewServer({WithPort(port)});
  server->Start();
  const grpc::Status refused = ExportTrace(Addr(port), Request("big", 100));
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error_message(), "request too large once parsed: more than 16 bytes");
  EXPECT_TRUE(WaitFor([&] { return h.log->Count("KXOTLP0113") == 1; }));
  EXPECT_EQ(h.log->Last("KXOTLP0113"),
            "KXOTLP0113 otlp requests over the request limits refused: trace 1, metric 0, log 0");
}

// Counts and memory are read from the wire bytes: a request over a limit is refused before it is
// parsed, and none of it is queued.
TEST(OtlpServerTest, RequestsOverTheLimitsGetResourceExhaustedBeforeParsing) {
  const int port = FreePort();
  Harness h({Receiver(port, [](config::Config& c) {
    c.OtelMetricServerEnabled = true;
    c.OtelLogServerEnabled = true;
  })});
  h.manager->Shutdown();  // everything accepted stays queued
  auto server = h.NewServer({WithPort(port)});
  server->Start();
  // `message` is compared in full, and is empty for the accepted case.
  struct Case {
    const char* name;
    const char* method;
    std::string wire;
    grpc::StatusCode want;
    std::string message;
  };
  // The first two cases pin the edge: 65536 spans are still taken, 65537 are not. Empty messages
  // keep them near 128 KiB on the wire, so the count is what decides and not the message size.
  const Case cases[] = {
      {"spans at the limit", kTraceExport, EmptySpans(kMaxRequestSpans), grpc::StatusCode::OK, ""},
      {"one span more", kTraceExport, EmptySpans(kMaxRequestSpans + 1),
       grpc::StatusCode::RESOURCE_EXHAUSTED, "too many spans in one request: more than 65536"},
      {"one point more", kMetricsExport, EmptyGaugePoints(kMaxRequestPoints + 1),
       grpc::StatusCode::RESOURCE_EXHAUSTED,
       "too many data points in one request: more than 65536"},
      {"one log record more", kLogsExport, EmptyLogRecords(kMaxRequestLogRecords + 1),
       grpc::StatusCode::RESOURCE_EXHAUSTED,
       "too many log records in one request: more than 65536"},
      // 1.5 million empty attributes of one span: 3 MB on the wire, far more parsed.
      {"memory", kTraceExport, Ld(1, Ld(2, Ld(2, Empties(9, 1'500'000)))),
       grpc::StatusCode::RESOURCE_EXHAUSTED,
       "request too large once parsed: more than 67108864 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const grpc::Status status = RawExport(Addr(port), c.method, c.wire);
    EXPECT_EQ(status.error_code(), c.want) << status.error_message();
    EXPECT_EQ(status.error_message(), c.message);
  }
  // Of the five cases only the one exactly at the span limit was queued.
  EXPECT_EQ(h.manager->trace_queue().Size(), 1);
  EXPECT_EQ(h.manager->metric_queue().Size(), 0);
  EXPECT_EQ(h.manager->log_queue().Size(), 0);
  EXPECT_EQ(h.manager->TraceQueueRefused(), 0);  // not a full queue
  h.manager->ReportDrops();
  // Trace counts 2, for the extra span and for the memory case; metrics and logs count one each.
  EXPECT_EQ(h.log->Last("KXOTLP0113"),
            "KXOTLP0113 otlp requests over the request limits refused: trace 2, metric 1, log 1");

  // With its switch off, a service drops whatever it is sent.
  h.SetConfig(Receiver(port, [](config::Config& c) { c.OtelTraceServerEnabled = false; }));
  // The same request was refused above, so the switch is looked at before the limits. No Run is
  // needed: the service sees the newly published switch directly.
  EXPECT_TRUE(RawExport(Addr(port), kTraceExport, EmptySpans(kMaxRequestSpans + 1)).ok());
}

// The byte bound books what a request holds once parsed, from before it is parsed until its worker
// lets it go; 20 kB of empty spans take some 2 MB.
TEST(OtlpServerTest, TheByteBoundCountsWhatParsedRequestsHold) {
  const int port = FreePort();
  Harness h({Receiver(port)});
  h.manager->Shutdown();
  auto server = h.NewServer({WithPort(port)});
  server->Start();
  const std::string wire = EmptySpans(10000);
  // Scans the same bytes that are sent below, so shape->memory is exactly what the queue is
  // expected to book for them.
  const std::optional<RequestShape> shape = ScanRequest(*TraceRequest::descriptor(), wire);
  ASSERT_TRUE(shape.has_value());
  // Makes sure the rest of the test can tell the two measures apart: had the queue booked wire
  // bytes, the second request would fit.
  ASSERT_GT(shape->memory, 50 * static_cast<int64_t>(wire.size()));
  // Room for one and a half requests: the first fits, the second does not (2 > 1.5). Since one
  // alone would fit, the refusal is the temporary UNAVAILABLE.
  h.manager->SetQueueMaxBytes(shape->memory * 3 / 2);

  ASSERT_TRUE(RawExport(Addr(port), kTraceExport, wire).ok());
  EXPECT_EQ(h.manager->trace_queue().Bytes(), shape->memory);
  EXPECT_EQ(RawExport(Addr(port), kTraceExport, wire).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(h.manager->TraceQueueRefused(), 1);

  // Taken, the request stays booked until it is let go.
  OtlpRequestQueue<TraceRequest>::Taken taken = h.manager->trace_queue().Take(0);
  ASSERT_NE(taken.req, nullptr);
  EXPECT_EQ(taken.req->resource_spans(0).scope_spans(0).spans_size(), 10000);
  // The amount booked before parsing must not be less than what the parsed message really takes
  // up.
  EXPECT_GE(taken.bytes, static_cast<int64_t>(taken.req->SpaceUsedLong()));
  EXPECT_EQ(RawExport(Addr(port), kTraceExport, wire).error_code(), grpc::StatusCode::UNAVAILABLE);
  // The message is freed before its bytes are released, so the queue never offers room for memory
  // that is still in use.
  taken.req.reset();
  h.manager->trace_queue().Release(taken.bytes);
  EXPECT_EQ(h.manager->trace_queue().Bytes(), 0);
  EXPECT_TRUE(RawExport(Addr(port), kTraceExport, wire).ok());
}

// A request books more than its wire bytes: a queue with less room than those answers at once,
// without the scan (even bytes that are no request); one that could never fit still learns why.
TEST(OtlpServerTest, AQueueWithLessRoomThanTheWireBytesRefusesBeforeTheScan) {
  const int port = FreePort();
  Harness h({Receiver(port)});
  h.manager->Shutdown();
  auto server = h.NewServer({WithPort(port)});
  server->Start();
  OtlpRequestQueue<TraceRequest>& queue = h.manager->trace_queue();
  // Three bytes that do not parse as a request: the status they get shows whether the scan was
  // reached.
  const std::string garbage = "\xff\xff\xff";
  queue.SetMaxBytes(1000);
  // Books 998 of 1000 bytes and so leaves room for 2, one less than the garbage needs.
  ASSERT_TRUE(queue.Reserve(1000 - 2));
  EXPECT_EQ(RawExport(Addr(port), kTraceExport, garbage).error_code(),
            grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(h.manager->TraceQueueRefused(), 1);
  // Over 2000 bytes on the wire exceed the whole bound of 1000, not just the room left, so the
  // answer is the final one and the refused count stays at 1.
  EXPECT_EQ(RawExport(Addr(port), kTraceExport, EmptySpans(1000)).error_code(),
            grpc::StatusCode::RESOURCE_EXHAUSTED);

  queue.Release(1000 - 2);
  // With all 1000 bytes free again the garbage gets as far as the scan, and the status changes
  // from a full queue to bytes that cannot be read.
  EXPECT_EQ(RawExport(Addr(port), kTraceExport, garbage).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(h.manager->TraceQueueRefused(), 1);
}

TEST(OtlpServerTest, OversizeRequestsPlainOrGzipGetResourceExhausted) {
  const int port = FreePort();
  Harness h({Receiver(port)});
  h.manager->Shutdown();
  // A limit of 64 KiB, which the oversize cases pass at 100 KiB plain and 4 MiB inflated.
  auto server = h.NewServer({WithPort(port), WithMaxMessageSize(64 << 10)});
  server->Start();
  struct Case {
    const char* name;
    size_t pad;
    bool gzip;
    grpc::StatusCode want;
  };
  // The last case stays far below the limit as sent, so it is refused only if the limit holds for
  // the decompressed size too.
  const Case cases[] = {
      {"small plain", 1000, false, grpc::StatusCode::OK},
      {"small gzip (taken with the switch off)", 1000, true, grpc::StatusCode::OK},
      {"oversize plain", 100 << 10, false, grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"gzip bomb: small on the wire, 4 MiB inflated", 4 << 20, true,
       grpc::StatusCode::RESOURCE_EXHAUSTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExportTrace(Addr(port), Request("x", c.pad), c.gzip).error_code(), c.want);
  }
  // Just the two small requests got in.
  EXPECT_EQ(h.manager->trace_queue().Size(), 2);
  EXPECT_TRUE(server->Running());
}

TEST(OtlpServerTest, GarbageBytesGetAnErrorAndTheServerServesOn) {
  const int port = FreePort();
  Harness h({Receiver(port)});
  auto server = h.NewServer({WithPort(port)});
  server->Start();
  const grpc::Status status =
      RawExport(Addr(port), kTraceExport, "\xff\xff\xff\xff\x0f\x0a\x05junk\x12");
  // Only failure is asserted; the exact code does not matter to this test.
  EXPECT_FALSE(status.ok());
  EXPECT_TRUE(ExportTrace(Addr(port), Request("after")).ok());
}

TEST(OtlpServerTest, FaultInExportAnswersUnknownAndIsLogged) {
  const int port = FreePort();
  Harness h({Receiver(port)});
  auto server = h.NewServer({WithPort(port)});
  server->Start();
  // The hook throws inside the server's export path, standing in for any fault there.
  h.SetHook([](std::string_view service) {
    throw std::runtime_error("boom in " + std::string(service));
  });
  const grpc::Status status = ExportTrace(Addr(port), Request("a"));
  // 2 is the number of UNKNOWN on the wire; the number itself is checked because that is what
  // clients see.
  EXPECT_EQ(static_cast<int>(status.error_code()), 2);
  EXPECT_EQ(status.error_message(), "panic triggered: boom in TraceService");
  EXPECT_EQ(h.log->Last("KXOTLP0110"), "KXOTLP0110 RecoveryHandler Unknown");
  h.SetHook({});
  // The exception ended only its own call: the same server takes the next one.
  EXPECT_TRUE(ExportTrace(Addr(port), Request("b")).ok());
}

TEST(OtlpServerTest, PortInUseLogsOnceWithReusePortOffAndAPortChangeStartsIt) {
  // The other process's server keeps gRPC's default, SO_REUSEPORT on: only our side being off
  // makes the bind fail.
  const int taken = FreePort();
  grpc::ServerBuilder other_builder;
  proto_collector_trace::TraceService::Service other_service;
  other_builder.AddListeningPort(Addr(taken), grpc::InsecureServerCredentials());
  other_builder.RegisterService(&other_service);
  std::unique_ptr<grpc::Server> other = other_builder.BuildAndStart();
  // Without the other server holding the port, the failure expected below would prove nothing.
  ASSERT_NE(other, nullptr);

  Harness h({Receiver(taken)});
  auto server = h.NewServer({WithPort(taken)});
  server->Start();
  // Start does not throw on a failed bind: the server just stays stopped and logs the reason.
  EXPECT_FALSE(server->Running());
  ASSERT_EQ(h.log->Count("KXOTLP0102"), 1);
  // Compares the beginning of the line only, as what follows "failed to listen " is not fixed
  // here.
  EXPECT_EQ(
      h.log->Last("KXOTLP0102")
          .rfind("KXOTLP0102 Already use tcp port " + std::to_string(taken) + ", failed to listen ",
                 0),
      0u);
  // Reloads without a change do not retry (the observer runs twice per reload).
  server->Run();
  server->Run();
  EXPECT_EQ(h.log->Count("KXOTLP0102"), 1);
  EXPECT_FALSE(server->Running());

  // Chosen while the other server still holds `taken`, so the two ports differ.
  const int free = FreePort();
  h.SetConfig(Receiver(free));
  // Run brings up a server that failed to start, once its configuration has changed. The second
  // run must find nothing left to do.
  server->Run();
  server->Run();
  EXPECT_TRUE(server->Running());
  EXPECT_EQ(server->BoundPort(), free);
  EXPECT_TRUE(ExportTrace(Addr(free), Request("a")).ok());
  EXPECT_EQ(h.log->Count("KXOTLP0102"), 1);
  other->Shutdown();
}

// The manager starts with queues of at least 10000 requests; the first reload brings in the
// configured sizes (5000 by default).
TEST(OtlpServerTest, QueuesHold10000UntilTheFirstReloadThenTheConfiguredSize) {
  const int port = FreePort();
  Harness h({Receiver(port)});
  h.manager->Shutdown();  // requests stay queued
  const auto request = std::make_shared<TraceRequest>(Request("GET /cart", 100));
  // Adds until the queue refuses, then drains it so that the next fill starts from empty. The cap
  // of 20000 ends the loop should the queue never refuse.
  const auto fill = [&] {
    int taken = 0;
    while (taken < 20000 && h.manager->AddTraceRequest(request)) ++taken;
    while (h.manager->trace_queue().GetTimeout(0) != nullptr) {
    }
    return taken;
  };
  EXPECT_EQ(fill(), 10000);
  auto server = h.NewServer({WithPort(port)});
  // The server was never started, so this Run is the first to bring the configuration to the
  // manager.
  server->Run();
  EXPECT_EQ(fill(), 5000);
}

TEST(OtlpServerTest, RunRestartsOnlyOnChangesAndKeepsQueuedRequests) {
  const int port = FreePort();
  Harness h({Receiver(port)});
  h.manager->Shutdown();  // requests stay queued
  auto server = h.NewServer({WithPort(port), WithUseGzip(false)});
  server->Start();
  ASSERT_TRUE(server->Running());
  // Each stop of a running server writes one such line, so their number stands for the restarts.
  const auto restarts = [&] { return h.log->Count("KXOTLP0101"); };

  // No change: nothing restarts, however often the observer runs; the level follows the debug
  // switch.
  server->Run();
  server->Run();
  EXPECT_EQ(restarts(), 0);
  EXPECT_EQ(h.log->Count("KXOTLP0103"), 1);
  // 2 with the debug switch off; the next reload turns it on and expects 0.
  EXPECT_EQ(h.log->level(), 2);

  // Gzip alone: one restart over two runs.
  h.SetConfig(Receiver(port, [](config::Config& c) {
    c.OtelGrpcServerGzipEnabled = true;
    c.DebugOtelGrpcServerEnabled = true;
  }));
  server->Run();
  server->Run();
  EXPECT_EQ(restarts(), 1);
  EXPECT_EQ(h.log->Last("KXOTLP0101"),
            "KXOTLP0101 Shutdown OTLP grpc server port " + std::to_string(port) + " \n");
  EXPECT_EQ(h.log->Count("KXOTLP0105"), 1);
  EXPECT_EQ(h.log->level(), 0);
  EXPECT_TRUE(server->Conf().UseGzip);
  // Queued through the server of the old port, and looked up again after the move.
  ASSERT_TRUE(ExportTrace(Addr(port), Request("before")).ok());

  // Port change: the new port serves, the old is refused, the queued request is still there and
  // new ones join it in the same queue; the queue size of the configuration reaches the manager.
  const int moved = FreePort();
  h.SetConfig(Receiver(moved, [](config::Config& c) {
    c.OtelGrpcServerGzipEnabled = true;
    // Size 2 leaves room for just one more next to "before": "after" fits and "over" is refused.
    c.OtelTraceQueueSize = 2;
  }));
  server->Run();
  server->Run();
  EXPECT_EQ(restarts(), 2);
  EXPECT_EQ(server->BoundPort(), moved);
  // UNAVAILABLE here comes from the client failing to connect, while two lines further down the
  // same code means a full queue.
  EXPECT_EQ(ExportTrace(Addr(port), Request("old port")).error_code(),
            grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(ExportTrace(Addr(moved), Request("after")).ok());
  EXPECT_EQ(ExportTrace(Addr(moved), Request("over")).error_code(), grpc::StatusCode::UNAVAILABLE);
  ASSERT_EQ(h.manager->trace_queue().Size(), 2);
  EXPECT_EQ(
      h.manager->trace_queue().GetTimeout(0)->resource_spans(0).scope_spans(0).spans(0).name(),
      "before");

  // The switch off stops the server; on again (same port) starts it.
  h.SetConfig([moved](config::Config& c) { c.OtelGrpcServerPort = moved; });
  // The configuration just published sets the port alone, which leaves the receiver's switch at
  // its default, off.
  server->Run();
  EXPECT_FALSE(server->Running());
  h.SetConfig(Receiver(moved, [](config::Config& c) { c.OtelGrpcServerGzipEnabled = true; }));
  server->Run();
  server->Run();
  EXPECT_TRUE(server->Running());
  // Each SetConfig starts again from the defaults, so the queue size of 2 no longer applies after
  // this reload.
  EXPECT_TRUE(ExportTrace(Addr(moved), Request("back")).ok());
}

TEST(OtlpServerTest, ListenHostIsTheOnlyAddressServed) {
  // Free on every address: the server moves from 127.0.0.2 to 127.0.0.1 on the same port, which
  // a port free on 127.0.0.2 alone may not be on 127.0.0.1 (another test's server).
  const int port = FreePort("0.0.0.0");
  Harness h({Receiver(port, [](config::Config& c) { c.OtelGrpcServerListenHost = "127.0.0.2"; })});
  auto server = h.NewServer({WithPort(port), WithListenHost("127.0.0.2")});
  server->Start();
  ASSERT_TRUE(server->Running());
  EXPECT_TRUE(ExportTrace(Addr(port, "127.0.0.2"), Request("a")).ok());
  EXPECT_EQ(ExportTrace(Addr(port, "127.0.0.1"), Request("b")).error_code(),
            grpc::StatusCode::UNAVAILABLE);
  // A host change restarts like a port change.
  h.SetConfig(Receiver(port));
  // The new configuration no longer names a listen host, and the default one covers 127.0.0.1.
  server->Run();
  EXPECT_EQ(h.log->Count("KXOTLP0101"), 1);
  EXPECT_TRUE(ExportTrace(Addr(port, "127.0.0.1"), Request("c")).ok());
}

TEST(OtlpServerTest, SpanCollectorDropsAreReportedOnceWithTheirCounts) {
  Harness h({Receiver(FreePort())});
  h.manager->Shutdown();
  // Room for a single tree, so the second Put has to push the first out.
  h.manager->SetSpanCollectorMax(1);
  const auto node = [](const char* id, const char* pid) {
    auto n = std::make_shared<span::Node>();
    n->ID = id;
    n->PID = pid;
    return n;
  };
  h.manager->span_collector().Put("t1", node("a", "r"));
  h.manager->span_collector().Put("t2", node("b", "q"));  // pushes t1 out
  h.manager->ReportDrops();
  h.manager->ReportDrops();
  ASSERT_EQ(h.log->Count("KXOTLP0112"), 1);
  // Checks the start of the line, which says that one tree was dropped and that the byte limit was
  // not the cause.
  EXPECT_EQ(
      h.log->Last("KXOTLP0112").rfind("KXOTLP0112 span collector dropped: trees 1 (by bytes 0)", 0),
      0u)
      << h.log->Last("KXOTLP0112");
  // Trees dropped by the collector are not refused requests, so the queue report stays silent.
  EXPECT_EQ(h.log->Count("KXOTLP0111"), 0);
}

// A configuration source over a map of texts.
class MapConfig final : public Config {
 public:
  // Taking an initializer list lets a test write its keys and values in place; keys left out fall
  // back to the default that the caller passes.
  MapConfig(std::initializer_list<std::pair<const std::string, std::string>> values)
      : values_(values) {}
  bool GetBoolean(std::string_view key, bool def) const override {
    const auto it = values_.find(std::string(key));
    // Only the exact text "true" counts as true. Any other text is false, and does not fall back
    // to def.
    return it == values_.end() ? def : it->second == "true";
  }
  int64_t GetLong(std::string_view key, int64_t def) const override {
    const auto it = values_.find(std::string(key));
    // std::stoll throws on text that does not start with a number, so such a value would end the
    // test with an exception.
    return it == values_.end() ? def : std::stoll(it->second);
  }
  std::string GetValue(std::string_view key, std::string_view def) const override {
    const auto it = values_.find(std::string(key));
    return it == values_.end() ? std::string(def) : it->second;
  }

 private:
  std::map<std::string, std::string> values_;
};

TEST(OtlpServerTest, ApplyConfigTakesItsDefaultsAndStopsWhenEitherSwitchIsOff) {
  const int port = FreePort();
  Harness h({Receiver(port)});
  auto server = h.NewServer({WithPort(port)});
  server->Start();
  // Compression is on by default there: one restart.
  server->ApplyConfig(MapConfig{{"otel_grpc_server_port", std::to_string(port)}});
  EXPECT_EQ(h.log->Count("KXOTLP0101"), 1);
  EXPECT_TRUE(server->Conf().UseGzip);
  // No queue size is in the map, so this is the fallback of ApplyConfig itself: 10000, against the
  // 5000 that a reload through Run brings.
  EXPECT_EQ(server->Conf().TraceQueueSize, 10000);
  EXPECT_EQ(server->Conf().SpanCollectorMax, 100000);
  EXPECT_TRUE(ExportTrace(Addr(port), Request("a")).ok());
  // The general switch alone is enough to stop the server, though the receiver's own switch is not
  // mentioned.
  server->ApplyConfig(MapConfig{{"enabled", "false"}});
  EXPECT_FALSE(server->Running());
  // Neither switch is given, and both count as on, so the server starts again.
  server->ApplyConfig(MapConfig{{"otel_grpc_server_port", std::to_string(port)}});
  EXPECT_TRUE(server->Running());
  // Now the receiver's own switch alone stops it.
  server->ApplyConfig(MapConfig{{"otel_grpc_server_enabled", "false"}});
  EXPECT_FALSE(server->Running());
}

}  // namespace
}  // namespace tarvek::agent::otlp
