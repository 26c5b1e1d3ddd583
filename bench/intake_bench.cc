// PHP-shaped transactions per second through the whole datagram intake, against raw loopback
// recvmmsg datagrams per second of the same datagrams from the same senders in the same run.
//
// Traffic: the load generator's transactions (start, five steps of SQL with literals, HTTP calls,
// methods and errors, end; version 10110), gathered into datagrams as the PHP side does it: the
// start alone, then the steps with the end, so two datagrams per transaction. Each sender thread
// owns a fixed pool of transactions built before the clock starts and sends it over and over,
// writing a fresh transaction id into every packet on each pass (the pass number in bits 40 and
// up), so what is sent depends on the seed alone. Senders keep at most `window` datagrams ahead of
// what the reading side has taken (a wait of 20 ms at most), so that a saturated reader shows up
// as a lower rate rather than as kernel drops; drops are still counted.
//
// Agent path: the Receiver (default readers and one worker, channel hand-over), the UdpDispatcher,
// TxPut into a TxRouter with the transaction handlers, the meters, the statistics tables, the
// text dictionary, the profile queue and sender with the profile zip batcher, the send entry
// points and the TcpLink to a loopback sink that discards what it gets. Everything is built here
// over a configuration record of its own (application type 4) and the system clock; the process-
// wide instances are left alone. A transaction counts once TxPut has applied its end packet.
//
// Baseline: one reader thread on a socket with the same receive buffer asked, recvmmsg batches of
// 64, counting datagrams only. Between the two, the Receiver alone with workers that only count
// shows what reading and hand-over cost before any dispatch.
//
// Variants: 0 = 10 services; 1 = high cardinality, 10,000 services (one URL pattern each) with
// four SQL statement shapes each, so about 40,000 normalised SQL texts.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/alert/hit_map_alert.h"
#include "agent/appctx/app_ctx_stat_collector.h"
#include "agent/data/data_text.h"
#include "agent/data/send.h"
#include "agent/data/zip_pack_thread.h"
#include "agent/data/zip_profile_thread.h"
#include "agent/intake/missing_profile_collector.h"
#include "agent/intake/udp_dispatch.h"
#include "agent/intake/udp_receiver.h"
#include "agent/trace/profile_sender.h"
#include "agent/trace/trace_env.h"
#include "agent/trace/tx_handlers.h"
#include "agent/trace/tx_put.h"
#include "bench/loopback_sink.h"
#include "common/io/byte_conv.h"
#include "common/util/compressutil/compressutil.h"
#include "tests/testing/config_record.h"
#include "tools/loadgen/batcher.h"
#include "tools/loadgen/workload.h"

namespace tarvek::bench {
namespace {

using Clock = std::chrono::steady_clock;
namespace udp = pack::udp;

constexpr int kSenders = 2;
constexpr int kSendBatch = 32;
constexpr int kRecvBatch = 64;
constexpr double kRunSeconds = 3.0;
constexpr int kDatagramsPerTransaction = 2;
constexpr int64_t kStartMs = 1'700'000'000'000;
constexpr uint64_t kSeed = 20260215;

struct Variant {
  int services;
  int transactions_per_sender;
};
constexpr Variant kVariants[] = {{10, 8192}, {10000, 16384}};

// ---- Traffic ----

// One datagram and where each of its packets keeps its transaction id.
struct WireDatagram {
  Bytes bytes;
  std::vector<uint32_t> txid_at;
  int64_t txid = 0;  // as built (pass 0)
};

WireDatagram Index(ByteView bytes) {
  WireDatagram d;
  d.bytes.assign(bytes.begin(), bytes.end());
  for (size_t off = 0; off + loadgen::kPacketHeaderBytes + 8 <= d.bytes.size();) {
    d.txid_at.push_back(static_cast<uint32_t>(off + loadgen::kPacketHeaderBytes));
    d.txid = static_cast<int64_t>(io::LoadU64(&d.bytes[off + loadgen::kPacketHeaderBytes]));
    off += loadgen::kPacketHeaderBytes + io::LoadU32(&d.bytes[off + 5]);
  }
  return d;
}

// The datagrams of sender `sender`, in sending order.
std::vector<WireDatagram> BuildPool(const Variant& v, int sender) {
  loadgen::WorkloadShape shape;
  shape.services = v.services;
  shape.steps = 5;
  std::vector<WireDatagram> out;
  loadgen::DatagramBatcher batcher([&out](ByteView d) { out.push_back(Index(d)); });
  for (int i = 0; i < v.transactions_per_sender; ++i) {
    const uint64_t index = static_cast<uint64_t>(sender) * 1'000'000 + static_cast<uint64_t>(i);
    loadgen::TransactionPackets tx =
        loadgen::BuildTransaction(shape, kSeed, index, 1000 + sender, kStartMs + i);
    batcher.Append(tx.start, true);
    for (const Bytes& step : tx.steps) batcher.Append(step, false);
    batcher.Append(tx.end, true);
  }
  return out;
}

// One URL pattern per service, so that each service is one name however its ids vary.
std::string ServicePatterns(int services) {
  std::string out;
  for (int s = 0; s < services; ++s) {
    if (s > 0) out += ",";
    out += "/svc/" + std::to_string(s) + "/{id}";
  }
  return out;
}

// ---- Kernel figures ----

// The RcvbufErrors column of the Udp line of /proc/net/snmp; -1 when not found.
int64_t RcvbufErrors() {
  std::ifstream in("/proc/net/snmp");
  std::string header, values, line;
  while (std::getline(in, line)) {
    if (line.rfind("Udp:", 0) != 0) continue;
    if (header.empty()) {
      header = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream hs(header), vs(values);
  std::string name, value;
  while (hs >> name && vs >> value) {
    if (name == "RcvbufErrors") return std::stoll(value);
  }
  return -1;
}

int EffectiveRcvbuf(int fd) {
  int size = 0;
  socklen_t len = sizeof(size);
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len);
  return size;
}

// ---- Senders ----

// The senders' shared state: how far ahead of the reading side they may run.
class Pace {
 public:
  Pace(int64_t window, std::function<int64_t()> taken)
      : window_(window), taken_(std::move(taken)) {}

  // Waits (20 ms at most) until n more datagrams fit in the window.
  void Reserve(int n) {
    const auto give_up = Clock::now() + std::chrono::milliseconds(20);
    while (sent_.load(std::memory_order_relaxed) + n - taken_() > window_) {
      if (Clock::now() > give_up) {
        waits_given_up_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      // A nap rather than a spin, so that waiting senders leave the cores to the reading side.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  void Sent(int n) { sent_.fetch_add(n, std::memory_order_relaxed); }
  int64_t sent() const { return sent_.load(); }
  int64_t taken() const { return taken_(); }
  int64_t waits_given_up() const { return waits_given_up_.load(); }

 private:
  const int64_t window_;
  const std::function<int64_t()> taken_;
  std::atomic<int64_t> sent_{0};
  std::atomic<int64_t> waits_given_up_{0};
};

void SendLoop(std::vector<WireDatagram>& pool, int port, Pace& pace,
              const std::atomic<bool>& stop) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  mmsghdr msgs[kSendBatch];
  iovec iov[kSendBatch];
  for (int64_t pass = 0; !stop.load(std::memory_order_relaxed); ++pass) {
    // A fresh id per transaction and pass; ids stay positive.
    for (WireDatagram& d : pool) {
      for (uint32_t at : d.txid_at) {
        io::StoreU64(&d.bytes[at], static_cast<uint64_t>(d.txid ^ (pass << 40)));
      }
    }
    for (size_t i = 0; i < pool.size() && !stop.load(std::memory_order_relaxed);) {
      const int n = static_cast<int>(std::min<size_t>(kSendBatch, pool.size() - i));
      for (int k = 0; k < n; ++k) {
        iov[k] = {pool[i + static_cast<size_t>(k)].bytes.data(),
                  pool[i + static_cast<size_t>(k)].bytes.size()};
        msgs[k] = {};
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
      }
      pace.Reserve(n);
      int done = 0;
      while (done < n) {
        const int r = ::sendmmsg(fd, msgs + done, static_cast<unsigned>(n - done), 0);
        if (r <= 0) break;
        done += r;
      }
      pace.Sent(done);
      i += static_cast<size_t>(n);
    }
  }
  ::close(fd);
}

// What one run measured.
struct Run {
  double seconds = 0;
  int64_t taken = 0;  // datagrams taken by the reading side while the senders ran
  int64_t sent = 0;
  int64_t taken_after_drain = 0;
  int64_t rcvbuf_errors = 0;
  int64_t waits_given_up = 0;
};

// Sends the variant's pools to `port` for kRunSeconds, then lets the reading side drain (until
// it has taken everything sent, or took nothing for 300 ms).
// `at_stop` runs when the senders are told to stop, for figures taken over the same interval.
Run SendFor(const Variant& v, int port, int64_t window, std::function<int64_t()> taken,
            const std::function<void()>& at_stop = nullptr) {
  std::vector<std::vector<WireDatagram>> pools;
  for (int s = 0; s < kSenders; ++s) pools.push_back(BuildPool(v, s));
  Pace pace(window, taken);
  std::atomic<bool> stop{false};
  Run run;
  const int64_t errors0 = RcvbufErrors();
  const int64_t taken0 = taken();
  const auto t0 = Clock::now();
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] { SendLoop(pools[static_cast<size_t>(s)], port, pace, stop); });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(kRunSeconds));
  run.taken = taken() - taken0;
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (at_stop) at_stop();
  stop = true;
  for (std::thread& t : senders) t.join();
  run.sent = pace.sent();
  int64_t last = taken();
  auto last_change = Clock::now();
  while (last - taken0 < run.sent && Clock::now() - last_change < std::chrono::milliseconds(300)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int64_t now = taken();
    if (now != last) {
      last = now;
      last_change = Clock::now();
    }
  }
  run.taken_after_drain = taken() - taken0;
  run.rcvbuf_errors = RcvbufErrors() - errors0;
  run.waits_given_up = pace.waits_given_up();
  return run;
}

int64_t Window(int effective_rcvbuf) {
  return std::clamp<int64_t>(effective_rcvbuf / 4096, 32, 2048);
}

void Report(benchmark::State& state, const Run& run, int asked, int effective, int64_t window) {
  state.SetIterationTime(run.seconds);
  state.SetItemsProcessed(run.taken);
  using benchmark::Counter;
  state.counters["dgram_per_s"] = Counter(static_cast<double>(run.taken) / run.seconds);
  state.counters["sent"] = Counter(static_cast<double>(run.sent));
  state.counters["not_received"] = Counter(static_cast<double>(run.sent - run.taken_after_drain));
  state.counters["RcvbufErrors"] = Counter(static_cast<double>(run.rcvbuf_errors));
  state.counters["rcvbuf_asked"] = Counter(asked, Counter::kDefaults, Counter::kIs1024);
  state.counters["rcvbuf_got"] = Counter(effective, Counter::kDefaults, Counter::kIs1024);
  state.counters["window"] = Counter(static_cast<double>(window));
  state.counters["pace_timeouts"] = Counter(static_cast<double>(run.waits_given_up));
}

double& RawRate(int variant) {
  static double rates[2] = {0, 0};
  return rates[variant];
}

std::shared_ptr<const agent::config::Config> BenchConfig(const Variant& v) {
  return agent::testing::ConfigWith([&v](agent::config::Config& c) {
    c.AppType = 4;
    c.NetUdpPort = 0;
    c.Shutdown = false;
    c.TraceNormalizeEnabled = true;
    c.TraceNormalizeUrls = ServicePatterns(v.services);
  });
}

// ---- Baseline ----

void BM_RawRecvmmsg(benchmark::State& state) {
  const int variant = static_cast<int>(state.range(0));
  const Variant& v = kVariants[variant];
  const int asked = BenchConfig(v)->NetUdpReadBytes;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof(asked));
  timeval tv{0, 50000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  const int effective = EffectiveRcvbuf(fd);

  std::atomic<int64_t> count{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<uint8_t> buf(static_cast<size_t>(kRecvBatch) * 65536);
    mmsghdr msgs[kRecvBatch];
    iovec iov[kRecvBatch];
    while (!stop.load(std::memory_order_relaxed)) {
      for (int k = 0; k < kRecvBatch; ++k) {
        iov[k] = {buf.data() + static_cast<size_t>(k) * 65536, 65536};
        msgs[k] = {};
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
      }
      const int r = ::recvmmsg(fd, msgs, kRecvBatch, MSG_WAITFORONE, nullptr);
      if (r > 0) count.fetch_add(r, std::memory_order_relaxed);
    }
  });
  const int64_t window = Window(effective);
  Run run;
  for (auto _ : state) {
    run = SendFor(v, ntohs(a.sin_port), window, [&count] { return count.load(); });
  }
  stop = true;
  reader.join();
  ::close(fd);
  RawRate(variant) = static_cast<double>(run.taken) / run.seconds;
  Report(state, run, asked, effective, window);
  state.counters["tx_per_s"] =
      benchmark::Counter(static_cast<double>(run.taken) / kDatagramsPerTransaction / run.seconds);
  state.SetLabel(variant == 0 ? "raw, 10 services" : "raw, high cardinality");
}
BENCHMARK(BM_RawRecvmmsg)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// ---- Agent path ----

using DatagramFn = std::function<void(const agent::intake::Datagram&)>;

// A receiver over `config` (kernel-chosen port on loopback), started and bound, its log dropped.
std::unique_ptr<agent::intake::Receiver> StartReceiver(agent::config::ConfigFn config,
                                                       DatagramFn process,
                                                       DatagramFn process_tx_end) {
  agent::intake::ReceiverEnv r;
  r.config = std::move(config);
  r.process = std::move(process);
  r.process_tx_end = std::move(process_tx_end);
  r.print = [](std::string_view, std::string_view) {};
  r.set_shutdown = [] {};
  r.end_process = [](int) {};
  r.home = [] { return std::string("/tmp"); };
  r.retry_ms = 50;
  r.poll_ms = 10;
  auto receiver = std::make_unique<agent::intake::Receiver>(std::move(r));
  receiver->StartUdp();
  while (receiver->GetUdpSession().LocalPort() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return receiver;
}

// The receiver alone, its workers only counting: what reading and hand-over cost before any
// dispatch. The gap to the agent path is the dispatch and what it feeds.
void BM_ReceiverOnly(benchmark::State& state) {
  const int variant = static_cast<int>(state.range(0));
  const Variant& v = kVariants[variant];
  auto conf = BenchConfig(v);
  std::atomic<int64_t> count{0};
  auto counted = [&count](const agent::intake::Datagram&) {
    count.fetch_add(1, std::memory_order_relaxed);
  };
  auto receiver = StartReceiver([conf] { return conf; }, counted, counted);
  const int effective = EffectiveRcvbuf(receiver->GetUdpSession().Conn()->fd());
  const int64_t window = Window(effective);
  Run run;
  for (auto _ : state) {
    run = SendFor(v, receiver->GetUdpSession().LocalPort(), window,
                  [&count] { return count.load(); });
  }
  receiver.reset();
  Report(state, run, conf->NetUdpReadBytes, effective, window);
  state.counters["tx_per_s"] =
      benchmark::Counter(static_cast<double>(run.taken) / kDatagramsPerTransaction / run.seconds);
  if (RawRate(variant) > 0) {
    state.counters["vs_raw"] = static_cast<double>(run.taken) / run.seconds / RawRate(variant);
  }
  state.SetLabel("receiver only, workers count");
}
BENCHMARK(BM_ReceiverOnly)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The intake wired as the boot wires it, over objects of its own.
class Intake {
 public:
  explicit Intake(std::shared_ptr<const agent::config::Config> conf)
      : conf_(std::move(conf)),
        config_([c = conf_] { return c; }),
        link_(conf_->CypherLevel),
        sender_(LinkTarget()) {
    auto& clock = dateutil::SystemClock();
    auto log = [](std::string_view, std::string_view) {};

    auto zip = [](const Bytes& in) { return compressutil::DoZip(&in); };
    zip_stat_ = std::make_unique<agent::data::ZipPackThread>(
        agent::data::ZipBatcher::Options{config_, &clock, &sender_, zip, log, log});
    zip_profile_ = std::make_unique<agent::data::ZipProfileThread>(
        agent::data::ZipBatcher::Options{config_, &clock, &sender_, zip, log, log});
    texts_ = std::make_unique<agent::data::DataText>(QuietDataTextOptions(config_, clock, sender_));
    texts_->Start();
    auto send_hash_text = [this](contract::TextKind kind, int32_t hash, std::string_view text) {
      texts_->SendHashText(kind, hash, text);
    };
    auto send = [this](pack::PackPtr p) { sender_.Send(std::move(p)); };
    agent::stat::StatSeams seams{
        config_,        &clock, send, [this](pack::PackPtr p) {
                                   zip_stat_->Add(std::move(p)); },
        send_hash_text, log,    log};

    pool_ = agent::trace::TraceContextPool::Make(agent::trace::ContextSeams{config_, &clock});
    contexts_ = std::make_unique<agent::trace::TraceContextManager>(
        agent::trace::TraceContextManager::Options::From(*conf_, &router_, &clock));
    alerts_ = std::make_unique<agent::alert::HitMapAlerts>(
        agent::alert::HitMapAlerts::Options{config_, &clock});
    meter_service_ = std::make_unique<agent::meter::MeterService>(
        agent::meter::MeterService::Options{config_, &clock, alerts_.get()});
    meter_sql_ =
        std::make_unique<agent::meter::MeterSQL>(agent::meter::MeterOptions{config_, &clock});
    meter_httpc_ =
        std::make_unique<agent::meter::MeterHTTPC>(agent::meter::MeterOptions{config_, &clock});
    meter_status_ =
        std::make_unique<agent::meter::MeterStatus>(agent::meter::MeterOptions{config_, &clock});
    meter_users_ =
        std::make_unique<agent::meter::MeterUsers>(agent::meter::MeterOptions{config_, &clock});
    stat_sql_ = std::make_unique<agent::stat::StatSql>(seams);
    stat_httpc_ = std::make_unique<agent::stat::StatHttpc>(seams);
    stat_error_ = std::make_unique<agent::stat::StatError>(seams);
    stat_tranx_ = std::make_unique<agent::stat::StatTranx>(seams);
    stat_tranx_status_ = std::make_unique<agent::stat::StatTranxStatus>(seams);
    stat_remote_ip_ = std::make_unique<agent::stat::StatRemoteIp>(seams);
    stat_user_agent_ = std::make_unique<agent::stat::StatUserAgent>(seams);
    stat_remote_ip_url_ = std::make_unique<agent::stat::StatRemoteIPURL>(seams);
    stat_tranx_login_ = std::make_unique<agent::stat::StatTranxLogin>(seams);
    stat_tranx_domain_ = std::make_unique<agent::stat::StatTranxDomain>(seams);
    stat_tranx_referer_ = std::make_unique<agent::stat::StatTranxReferer>(seams);
    stat_tranx_mt_caller_ = std::make_unique<agent::stat::StatTranxMtCaller>(seams);
    app_ctx_ = std::make_unique<agent::appctx::AppCtxStatCollector>(
        agent::appctx::AppCtxStatCollector::Options{
            config_, &clock, [this] { return link_.master().Get(); },
            [this](pack::PackPtr p) { sender_.SendHide(std::move(p)); }, log});
    service_urls_ = std::make_unique<agent::trace::ServiceURLPatternDetector>(
        agent::trace::ServiceURLPatternDetector::Options{config_, &clock});
    httpc_urls_ = std::make_unique<agent::trace::URLPatternDetector>(
        agent::trace::URLPatternDetector::Options{config_});
    sql_texts_ = std::make_unique<agent::trace::SqlTextCache>(
        agent::trace::SqlTextCache::Options{config_, send_hash_text});
    param_security_ = std::make_unique<agent::secure::ParamSecurity>("PLUMBO", log);

    env_.config = config_;
    env_.clock = &clock;
    env_.contexts = contexts_.get();
    env_.pool = pool_.get();
    env_.put_profile = [this](agent::trace::TraceContextPtr c) {
      profiles_.fetch_add(1, std::memory_order_relaxed);
      queue_->PutForce(std::move(c));
    };
    env_.meter_service = meter_service_.get();
    env_.meter_sql = meter_sql_.get();
    env_.meter_httpc = meter_httpc_.get();
    env_.meter_status = meter_status_.get();
    env_.meter_users = meter_users_.get();
    env_.stat_sql = stat_sql_.get();
    env_.stat_httpc = stat_httpc_.get();
    env_.stat_error = stat_error_.get();
    env_.stat_tranx = stat_tranx_.get();
    env_.stat_tranx_status = stat_tranx_status_.get();
    env_.stat_remote_ip = stat_remote_ip_.get();
    env_.stat_user_agent = stat_user_agent_.get();
    env_.stat_remote_ip_url = stat_remote_ip_url_.get();
    env_.stat_tranx_login = stat_tranx_login_.get();
    env_.stat_tranx_domain = stat_tranx_domain_.get();
    env_.stat_tranx_referer = stat_tranx_referer_.get();
    env_.stat_tranx_mt_caller = stat_tranx_mt_caller_.get();
    env_.app_ctx = app_ctx_.get();
    env_.service_urls = service_urls_.get();
    env_.httpc_urls = httpc_urls_.get();
    env_.sql_texts = sql_texts_.get();
    env_.param_security = param_security_.get();
    env_.send_hash_text = send_hash_text;
    env_.send = send;
    env_.send_profile = [this](pack::PackPtr p) { sender_.SendProfile(std::move(p)); };
    env_.zip_profile = [this](pack::PackPtr p) {
      zipped_.fetch_add(1, std::memory_order_relaxed);
      zip_profile_->Add(std::move(p));
    };
    env_.print = log;
    env_.info = log;
    agent::trace::RegisterTxHandlers(router_, env_);

    queue_ = agent::trace::NewProfileQueue(env_);
    profile_sender_ = std::make_unique<agent::trace::ProfileSender>(env_, *queue_);
    profile_sender_->StartTasks(conf_->QueueProfileProcessThreadCount);

    auto tx_put = [this](udp::UdpPack* p) {
      router_.Put(p);
      if (p != nullptr && p->GetPackType() == udp::kTypeTxEnd) {
        ends_.fetch_add(1, std::memory_order_relaxed);
      }
    };
    missing_ = std::make_unique<agent::intake::MissingProfileCollector>(
        agent::intake::MissingEnv{config_, &clock, tx_put, log, log});
    missing_->Start();
    agent::intake::DispatchEnv d;
    d.config = config_;
    d.clock = &clock;
    d.tx_put = tx_put;
    d.contains_txid = [this](int64_t txid) { return contexts_->ContainsTxid(txid); };
    d.missing = [this]() -> agent::intake::MissingProfileCollector& { return *missing_; };
    d.send = send;
    d.send_tag_count = [this](pack::PackPtr p, bool flush) {
      sender_.SendTagCount(std::move(p), flush);
    };
    d.send_module_dependency = [](const std::vector<std::string>&) {};
    d.offer_active_stats = [](const agent::activestats::ActiveStats&) { return true; };
    d.print = log;
    d.info = log;
    dispatcher_ = std::make_unique<agent::intake::UdpDispatcher>(std::move(d));

    receiver_ = StartReceiver(
        config_,
        [this](const agent::intake::Datagram& datagram) {
          dispatcher_->Process(datagram);
          datagrams_.fetch_add(1, std::memory_order_relaxed);
        },
        [this](const agent::intake::Datagram& datagram) {
          dispatcher_->ProcessTxEnd(datagram);
          datagrams_.fetch_add(1, std::memory_order_relaxed);
        });
  }

  // Stops the intake first, then what it feeds; the sender goes before the link.
  ~Intake() {
    receiver_.reset();
    missing_.reset();
    profile_sender_->StopTasks();
    zip_profile_->Stop();
    zip_stat_->Stop();
    texts_->Stop();
  }

  int port() { return receiver_->GetUdpSession().LocalPort(); }
  int rcvbuf() { return EffectiveRcvbuf(receiver_->GetUdpSession().Conn()->fd()); }
  int64_t datagrams() const { return datagrams_.load(std::memory_order_relaxed); }
  int64_t ends() const { return ends_.load(); }
  int64_t profiles() const { return profiles_.load(); }
  int64_t zipped() const { return zipped_.load(); }
  int64_t sink_bytes() const { return link_.sink().bytes(); }
  int profile_queue() const { return queue_->Size(); }
  agent::intake::DispatchCounts counts() const { return dispatcher_->Counts(); }

 private:
  // The link's queue, its identity and connection time, the intake's configuration.
  agent::data::SendTarget LinkTarget() {
    agent::data::SendTarget target;
    target.queue = [this](agent::data::QueueLevel level, agent::net::SecurityFlag flag,
                          pack::PackPtr p, bool flush) {
      return level == agent::data::QueueLevel::kHigh
                 ? link_.link().Send(flag, std::move(p), flush)
                 : link_.link().SendProfile(flag, std::move(p), flush);
    };
    target.identity = [this] { return link_.master().Get(); };
    target.config = config_;
    target.clock = &dateutil::SystemClock();
    target.last_connected = [this] { return link_.session().LastConnectedTime(); };
    return target;
  }

  const std::shared_ptr<const agent::config::Config> conf_;
  const agent::config::ConfigFn config_;
  SinkLink link_;
  agent::data::Sender sender_;
  std::unique_ptr<agent::data::ZipPackThread> zip_stat_;
  std::unique_ptr<agent::data::ZipProfileThread> zip_profile_;
  std::unique_ptr<agent::data::DataText> texts_;

  agent::trace::TxRouter router_;
  std::shared_ptr<agent::trace::TraceContextPool> pool_;
  std::unique_ptr<agent::trace::TraceContextManager> contexts_;
  std::unique_ptr<agent::alert::HitMapAlerts> alerts_;
  std::unique_ptr<agent::meter::MeterService> meter_service_;
  std::unique_ptr<agent::meter::MeterSQL> meter_sql_;
  std::unique_ptr<agent::meter::MeterHTTPC> meter_httpc_;
  std::unique_ptr<agent::meter::MeterStatus> meter_status_;
  std::unique_ptr<agent::meter::MeterUsers> meter_users_;
  std::unique_ptr<agent::stat::StatSql> stat_sql_;
  std::unique_ptr<agent::stat::StatHttpc> stat_httpc_;
  std::unique_ptr<agent::stat::StatError> stat_error_;
  std::unique_ptr<agent::stat::StatTranx> stat_tranx_;
  std::unique_ptr<agent::stat::StatTranxStatus> stat_tranx_status_;
  std::unique_ptr<agent::stat::StatRemoteIp> stat_remote_ip_;
  std::unique_ptr<agent::stat::StatUserAgent> stat_user_agent_;
  std::unique_ptr<agent::stat::StatRemoteIPURL> stat_remote_ip_url_;
  std::unique_ptr<agent::stat::StatTranxLogin> stat_tranx_login_;
  std::unique_ptr<agent::stat::StatTranxDomain> stat_tranx_domain_;
  std::unique_ptr<agent::stat::StatTranxReferer> stat_tranx_referer_;
  std::unique_ptr<agent::stat::StatTranxMtCaller> stat_tranx_mt_caller_;
  std::unique_ptr<agent::appctx::AppCtxStatCollector> app_ctx_;
  std::unique_ptr<agent::trace::ServiceURLPatternDetector> service_urls_;
  std::unique_ptr<agent::trace::URLPatternDetector> httpc_urls_;
  std::unique_ptr<agent::trace::SqlTextCache> sql_texts_;
  std::unique_ptr<agent::secure::ParamSecurity> param_security_;
  agent::trace::TraceEnv env_;
  std::unique_ptr<agent::trace::ProfileQueue> queue_;
  std::unique_ptr<agent::trace::ProfileSender> profile_sender_;
  std::unique_ptr<agent::intake::MissingProfileCollector> missing_;
  std::unique_ptr<agent::intake::UdpDispatcher> dispatcher_;
  std::unique_ptr<agent::intake::Receiver> receiver_;

  std::atomic<int64_t> datagrams_{0};
  std::atomic<int64_t> ends_{0};
  std::atomic<int64_t> profiles_{0};
  std::atomic<int64_t> zipped_{0};
};

void BM_AgentIntake(benchmark::State& state) {
  const int variant = static_cast<int>(state.range(0));
  const Variant& v = kVariants[variant];
  auto conf = BenchConfig(v);
  Intake intake(conf);
  const int effective = intake.rcvbuf();
  const int64_t window = Window(effective);
  const int64_t ends0 = intake.ends();
  const int64_t sink0 = intake.sink_bytes();
  Run run;
  int64_t ends = 0;
  for (auto _ : state) {
    run = SendFor(
        v, intake.port(), window, [&intake] { return intake.datagrams(); },
        [&] { ends = intake.ends() - ends0; });
  }
  // The profiles of the run leave the zip batcher about a second after its last one.
  for (int i = 0; i < 500 && intake.profile_queue() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  Report(state, run, conf->NetUdpReadBytes, effective, window);
  const double rate = static_cast<double>(run.taken) / run.seconds;
  // Ends applied by the time the senders stopped, measured over the same interval.
  state.counters["tx_per_s"] = benchmark::Counter(static_cast<double>(ends) / run.seconds);
  if (RawRate(variant) > 0) state.counters["vs_raw"] = rate / RawRate(variant);
  const agent::intake::DispatchCounts counts = intake.counts();
  state.counters["parked"] = benchmark::Counter(static_cast<double>(counts.parked));
  state.counters["failed"] = benchmark::Counter(static_cast<double>(counts.failed));
  state.counters["profiles"] = benchmark::Counter(static_cast<double>(intake.profiles()));
  state.counters["zipped"] = benchmark::Counter(static_cast<double>(intake.zipped()));
  state.counters["sink_bytes"] =
      benchmark::Counter(static_cast<double>(intake.sink_bytes() - sink0),
                         benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  state.SetLabel(variant == 0 ? "agent, 10 services" : "agent, 10000 services");
}
BENCHMARK(BM_AgentIntake)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tarvek::bench

BENCHMARK_MAIN();
