// The cost of one watched native call with the PHP extension, against the same call without it.
//
// A small native module of the benchmark's own stands in for a database driver: `mysqli_connect`
// gives an object of class "mysqli" and `mysqli_query` returns true at once (no fake clock, no
// call records), so what is measured is the engine's call plus whatever the extension adds.
// Each iteration is one request of the stand-in engine: request start, a connect, then
// kCallsPerRequest queries (the only timed part), then request end. Cases, in this order:
//   Bare         the engine and the driver module only (no tarvek.so)
//   Disabled     tarvek.so loaded with tarvek.enabled = 0
//   Profiled     tarvek.so profiling every query with the default datagram aggregation (packets
//                gather up to the aggregation bound; the frozen fake clock never sends early)
//   SendEach     the same with tarvek.net_udp_send_count_limit = 1: one sendto per packet
// The extension's datagrams go to a loopback UDP socket that a thread of the benchmark reads and
// drops. Counters: ns_per_call (the timed part over the calls), vs_bare (that over the bare
// case's ns_per_call of the same run), datagrams_per_call (as received by the drain, so a
// datagram the kernel dropped is missing), and log_lines / leaked_blocks (the extension's error-log
// lines and leak reports; both 0 in a sound run).
//
// BM_Request_* time whole requests (start, connect, 10 queries, end) and report the request
// memory: request_peak_bytes is the engine's request-memory peak of the last request (measured
// just before its end), rss_growth_per_request the growth of the process's resident memory over
// the timed requests divided by their number (0 when the steady state holds).
//
// BM_Request_ProfiledShm is the profiled request with the shared record on, as configured by
// default: the benchmark makes the record's segment and semaphore under a private key as the agent
// does (switch words never written, so the settings hold) and removes them afterwards; each
// request counts its start and end under the semaphore.
//
// tarvek.so is loaded from the build tree (TARVEK_EXTENSION_SO, or the environment variable of
// that name). The other cases run with the shared record off (tarvek.shm_enabled = 0), so no
// agent is needed.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "contract/shm_record.h"
#include "engine/runtime.h"
#include "php.h"
#include "runner.h"

namespace {

using tarvek::host::Host;
namespace engine = tarvek::engine;

constexpr int kCallsPerRequest = 1000;
constexpr int kQueriesOfRequest = 10;
constexpr char kSql[] = "SELECT * FROM t WHERE id=5";

// ---- The driver module ---------------------------------------------------------------------

zend_class_entry* g_mysqli_class = nullptr;

void BenchConnect(INTERNAL_FUNCTION_PARAMETERS) {
  if (g_mysqli_class == nullptr) {
    zend_class_entry ce;
    INIT_CLASS_ENTRY(ce, "mysqli", nullptr);
    g_mysqli_class = zend_register_internal_class(&ce);
  }
  object_init_ex(return_value, g_mysqli_class);
}

void BenchQuery(INTERNAL_FUNCTION_PARAMETERS) { RETURN_TRUE; }

const zend_function_entry kDriverFunctions[] = {{"mysqli_connect", BenchConnect, nullptr, 0, 0},
                                                {"mysqli_query", BenchQuery, nullptr, 0, 0},
                                                PHP_FE_END};

zend_module_entry driver_module = {STANDARD_MODULE_HEADER,
                                   "benchdriver",
                                   kDriverFunctions,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   "1",
                                   STANDARD_MODULE_PROPERTIES};

// ---- The datagram drain --------------------------------------------------------------------

class UdpDrain {
 public:
  UdpDrain() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~UdpDrain() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  UdpDrain(const UdpDrain&) = delete;
  UdpDrain& operator=(const UdpDrain&) = delete;

  int port() const { return port_; }
  int64_t datagrams() const { return datagrams_.load(); }
  int64_t bytes() const { return bytes_.load(); }

 private:
  void Run() {
    std::vector<char> buf(70000);
    while (!stop_) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) {
        ++datagrams_;
        bytes_ += n;
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> datagrams_{0};
  std::atomic<int64_t> bytes_{0};
  std::thread thread_;
};

UdpDrain& Drain() {
  static UdpDrain* drain = new UdpDrain();  // lives until the process ends
  return *drain;
}

// ---- One host per case -----------------------------------------------------------------------

enum class Mode { kBare, kDisabled, kProfiled, kSendEach, kProfiledShm };

// The agent's side of the shared record under a private key: segment and semaphore (free) made on
// construction, removed on destruction.
class ShmRecordObjects {
 public:
  ShmRecordObjects() {
    for (key_ = 0x5a000000 + (getpid() & 0xffff);; ++key_) {
      shm_id_ = shmget(key_, sizeof(tarvek::contract::ShmRecord), IPC_CREAT | IPC_EXCL | 0600);
      if (shm_id_ < 0) continue;
      sem_id_ = semget(key_, 1, IPC_CREAT | IPC_EXCL | 0600);
      if (sem_id_ >= 0) break;
      shmctl(shm_id_, IPC_RMID, nullptr);
    }
    semctl(sem_id_, 0, SETVAL, 1);
  }
  ~ShmRecordObjects() {
    shmctl(shm_id_, IPC_RMID, nullptr);
    semctl(sem_id_, 0, IPC_RMID);
  }
  ShmRecordObjects(const ShmRecordObjects&) = delete;
  ShmRecordObjects& operator=(const ShmRecordObjects&) = delete;

  int key() const { return key_; }

 private:
  int key_ = 0;
  int shm_id_ = -1;
  int sem_id_ = -1;
};

std::string ExtensionPath() {
  const char* env = std::getenv("TARVEK_EXTENSION_SO");
  return env != nullptr && *env != '\0' ? env : TARVEK_EXTENSION_SO;
}

// The host of one case on the calling thread: started on construction, shut down and its modules
// unregistered on destruction, so the next case starts from a clean engine.
class Session {
 public:
  explicit Session(Mode mode) : mode_(mode) {
    if (mode == Mode::kBare) {
      host_ = std::make_unique<Host>(&driver_module);
    } else {
      const std::string error = engine::RegisterModule(&driver_module);
      if (!error.empty()) {
        std::fprintf(stderr, "extension_call_bench: %s\n", error.c_str());
        std::abort();
      }
      host_ = Host::Open(ExtensionPath());
      host_->SetIni("tarvek.enabled", mode == Mode::kDisabled ? "0" : "1");
      if (mode == Mode::kProfiledShm) {
        shm_ = std::make_unique<ShmRecordObjects>();
        host_->SetIni("tarvek.shm_key", std::to_string(shm_->key()));
      } else {
        host_->SetIni("tarvek.shm_enabled", "0");
      }
      host_->SetIni("tarvek.net_udp_host", "127.0.0.1");
      host_->SetIni("tarvek.net_udp_port", std::to_string(Drain().port()));
      if (mode == Mode::kSendEach) host_->SetIni("tarvek.net_udp_send_count_limit", "1");
    }
    host_->SetSink(
        [this](const tarvek::host::Record& r) {
          if (r.out.kind == engine::OutputKind::kLog) ++log_lines_;
          if (r.out.kind == engine::OutputKind::kLeak) leaked_blocks_ += r.out.leaked_blocks;
        },
        false);
    host_->Startup();
  }
  ~Session() {
    host_->Shutdown();
    host_.reset();
    if (mode_ != Mode::kBare) engine::UnregisterModule(&driver_module);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Request start with a web request's server data, and a connection.
  void Begin() {
    engine::RequestData data;
    data.request_method = "GET";
    data.request_uri = "/bench";
    data.http_response_code = 200;
    data.script_file = "bench.php";
    data.populate = [] {
      zval* server = nullptr;
      MAKE_STD_ZVAL(server);
      array_init(server);
      add_assoc_string(server, "REQUEST_METHOD", const_cast<char*>("GET"), 1);
      add_assoc_string(server, "REQUEST_URI", const_cast<char*>("/bench"), 1);
      add_assoc_string(server, "HTTP_HOST", const_cast<char*>("bench.local"), 1);
      add_assoc_string(server, "REMOTE_ADDR", const_cast<char*>("127.0.0.1"), 1);
      PG(http_globals)[TRACK_VARS_SERVER] = server;
    };
    engine::RequestStartup(data);
    zval* host = engine::MakeString("db1");
    link_ = engine::CallFunction("mysqli_connect", {host});
    zval_ptr_dtor(&host);
    sql_ = engine::MakeString(kSql);
  }

  void Query() {
    zval* result = engine::CallFunction("mysqli_query", {link_, sql_});
    zval_ptr_dtor(&result);
  }

  // The request's memory peak so far, then request end.
  size_t End() {
    zval_ptr_dtor(&sql_);
    zval_ptr_dtor(&link_);
    const size_t peak = engine::CurrentMemory().peak_bytes;
    engine::RequestShutdown();
    return peak;
  }

  int64_t log_lines() const { return log_lines_; }
  int64_t leaked_blocks() const { return leaked_blocks_; }

 private:
  Mode mode_;
  std::unique_ptr<ShmRecordObjects> shm_;  // outlives the host
  std::unique_ptr<Host> host_;
  zval* link_ = nullptr;
  zval* sql_ = nullptr;
  int64_t log_lines_ = 0;      // written by the sink on this thread only
  int64_t leaked_blocks_ = 0;  // likewise
};

double& BareNsPerCall() {
  static double ns = 0;
  return ns;
}

// The mean size of the datagrams of the send-each case (the bare sendto sends that many bytes).
double& SendEachDatagramBytes() {
  static double bytes = 0;
  return bytes;
}

void CallCase(benchmark::State& state, Mode mode) {
  Session session(mode);
  const int64_t datagrams_before = Drain().datagrams();
  const int64_t bytes_before = Drain().bytes();
  double seconds = 0;
  for (auto _ : state) {
    session.Begin();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCallsPerRequest; ++i) session.Query();
    const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
    session.End();
    state.SetIterationTime(dt.count());
    seconds += dt.count();
  }
  // Let the drain read what is still queued before it is counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double calls = static_cast<double>(state.iterations()) * kCallsPerRequest;
  const double ns = seconds * 1e9 / calls;
  if (mode == Mode::kBare) BareNsPerCall() = ns;
  state.SetItemsProcessed(static_cast<int64_t>(calls));
  state.counters["ns_per_call"] = ns;
  if (BareNsPerCall() > 0) state.counters["vs_bare"] = ns / BareNsPerCall();
  const auto datagrams = static_cast<double>(Drain().datagrams() - datagrams_before);
  state.counters["datagrams_per_call"] = datagrams / calls;
  if (datagrams > 0) {
    state.counters["bytes_per_datagram"] =
        static_cast<double>(Drain().bytes() - bytes_before) / datagrams;
    if (mode == Mode::kSendEach) SendEachDatagramBytes() = state.counters["bytes_per_datagram"];
  }
  state.counters["log_lines"] = static_cast<double>(session.log_lines());
  state.counters["leaked_blocks"] = static_cast<double>(session.leaked_blocks());
}

void BM_Call_Bare(benchmark::State& state) { CallCase(state, Mode::kBare); }
void BM_Call_Disabled(benchmark::State& state) { CallCase(state, Mode::kDisabled); }
void BM_Call_Profiled(benchmark::State& state) { CallCase(state, Mode::kProfiled); }
void BM_Call_SendEach(benchmark::State& state) { CallCase(state, Mode::kSendEach); }

BENCHMARK(BM_Call_Bare)->UseManualTime();
BENCHMARK(BM_Call_Disabled)->UseManualTime();
BENCHMARK(BM_Call_Profiled)->UseManualTime();
BENCHMARK(BM_Call_SendEach)->UseManualTime();

// The send alone: one sendto of a datagram of the send-each case's mean size to the same drain,
// from a socket of the benchmark's own (vs_bare as above), so the send-each case's time splits
// into the system call and the extension's own work.
void BM_Sendto_Bare(benchmark::State& state) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(Drain().port()));
  const double mean = SendEachDatagramBytes();
  std::vector<char> datagram(mean > 0 ? static_cast<size_t>(mean) : 160, 'x');
  int64_t failed = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof(to)) < 0) {
      ++failed;
    }
  }
  const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
  ::close(fd);
  const double ns = dt.count() * 1e9 / static_cast<double>(state.iterations());
  state.counters["ns_per_call"] = ns;
  if (BareNsPerCall() > 0) state.counters["vs_bare"] = ns / BareNsPerCall();
  state.counters["bytes"] = static_cast<double>(datagram.size());
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_Sendto_Bare);

// Resident memory of the process in bytes (VmRSS), 0 when unreadable.
double ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) * 1024;
  }
  return 0;
}

void RequestCase(benchmark::State& state, Mode mode) {
  Session session(mode);
  // Warm-up: the first requests make the per-thread state that later ones reuse.
  for (int i = 0; i < 1000; ++i) {
    session.Begin();
    session.End();
  }
  const double rss_before = ResidentBytes();
  size_t peak = 0;
  for (auto _ : state) {
    session.Begin();
    for (int i = 0; i < kQueriesOfRequest; ++i) session.Query();
    peak = session.End();
  }
  const double rss_after = ResidentBytes();
  state.counters["request_peak_bytes"] = static_cast<double>(peak);
  state.counters["rss_growth_per_request"] =
      (rss_after - rss_before) / static_cast<double>(state.iterations());
  state.counters["rss_mib"] = rss_after / (1024 * 1024);
  state.counters["log_lines"] = static_cast<double>(session.log_lines());
  state.counters["leaked_blocks"] = static_cast<double>(session.leaked_blocks());
}

void BM_Request_Bare(benchmark::State& state) { RequestCase(state, Mode::kBare); }
void BM_Request_Profiled(benchmark::State& state) { RequestCase(state, Mode::kProfiled); }
void BM_Request_ProfiledShm(benchmark::State& state) { RequestCase(state, Mode::kProfiledShm); }

BENCHMARK(BM_Request_Bare)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Request_Profiled)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Request_ProfiledShm)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
