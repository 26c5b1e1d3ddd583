// Packs per second through the send queue and the collector link at levels 0 and 128, against
// raw TCP loopback throughput of the same frame bytes in the same run (reported as a ratio).
// The collector here is a loopback sink that answers the key request and counts and discards the
// rest; a batch counts as sent once all its bytes have reached the sink.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/counter/meter/meter_self.h"
#include "agent/net/frame.h"
#include "agent/net/link_conn.h"
#include "agent/net/tcp_link.h"
#include "common/io/data_output_x.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/param_pack.h"

namespace tarvek::agent::net {
namespace {

constexpr char kKey[] = "x416i400020g3-x81860s40i2gb-xo38e1s8124gj-x1858m2sc1i6gr-x1o78u3s000000";

// Accepts connections; answers the first frame of each with a key reply, then counts and drops.
class Sink {
 public:
  explicit Sink(std::shared_ptr<const crypto::Cypher> master, int32_t level)
      : master_(std::move(master)), level_(level) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 4);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  int64_t bytes() const { return bytes_.load(); }

 private:
  void Run() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::thread([this, c] { Serve(c); }).detach();
    }
  }
  void Serve(int c) {
    auto conn = std::make_shared<LinkConn>(c);
    try {
      io::DataInputX in(*conn);
      RawFrame req = ReadRawFrame(in, kMaxFramePayload);
      io::DataOutputX body;
      body.WriteInt(7);
      Bytes session_key(static_cast<size_t>(level_ > 0 ? level_ / 8 : 16), 3);
      body.WriteBlob(session_key);
      body.WriteInt(0x01020304);
      body.WriteInt(0x7f000001);
      Bytes payload = body.ToByteArray();
      if (level_ > 0) payload = master_->Encrypt(payload);
      Bytes reply = MakeFrame(req.code, req.pcode, req.oid, req.key, payload);
      conn->WriteAll(reply);
      uint8_t buf[65536];
      for (;;) {
        const Result<size_t> r = conn->Read(buf);
        if (!r.ok()) break;
        bytes_ += static_cast<int64_t>(r.value());
      }
    } catch (...) {
    }
  }
  std::shared_ptr<const crypto::Cypher> master_;
  int32_t level_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int64_t> bytes_{0};
  std::thread thread_;
};

// Waits without spinning, so that the waiting thread does not take CPU time from the senders.
void Nap() { std::this_thread::sleep_for(std::chrono::microseconds(20)); }

void WaitForBytes(const Sink& sink, int64_t bytes) {
  while (sink.bytes() < bytes) Nap();
}

double& RawRate(int32_t level) {
  static double rates[2] = {0, 0};
  return rates[level == 0 ? 0 : 1];
}

pack::PackPtr SamplePack() {
  auto p = pack::NewParamPack();
  for (int i = 0; i < 20; ++i) p->PutString("key" + std::to_string(i), "value of moderate size");
  return p;
}

// The same frame bytes written straight to a loopback socket: the baseline of the ratio.
void BM_RawTcp(benchmark::State& state) {
  const int32_t level = static_cast<int32_t>(state.range(0));
  auto p = SamplePack();
  secure::SessionKeys keys;
  keys.Cypher =
      crypto::NewCypherLevel(Bytes(16, 1), 5, 128, [](std::string_view, std::string_view) {});
  Bytes frame = MakeFrame(2, 1, 2, 3, EncodePayload(SecurityFlag::kCipher, *p, level, keys));
  Sink sink(keys.Cypher, 0);
  auto conn = LinkConn::Dial("127.0.0.1", sink.port(), 1000).value();
  Bytes hello = MakeFrame(253, 1, 2, 0, {});
  conn->WriteAll(hello);
  const int kBatch = 1000;
  Bytes batch;
  for (int i = 0; i < kBatch; ++i) batch.insert(batch.end(), frame.begin(), frame.end());
  const int64_t base = sink.bytes();
  int64_t packs = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    conn->WriteAll(batch);
    packs += kBatch;
    WaitForBytes(sink, base + packs * static_cast<int64_t>(frame.size()));
  }
  std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
  RawRate(level) = static_cast<double>(packs) / dt.count();
  state.SetItemsProcessed(packs);
  state.SetBytesProcessed(packs * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_RawTcp)->Arg(0)->Arg(128)->UseRealTime();

void BM_LinkPacks(benchmark::State& state) {
  const int32_t level = static_cast<int32_t>(state.range(0));
  secure::SecuritySession keys;
  oidutil::OidParam param;
  secure::SecurityMaster::Options mo;
  mo.clock = &dateutil::SystemClock();
  mo.session = &keys;
  mo.oid_param = &param;
  mo.print = [](std::string_view, std::string_view) {};
  mo.info = mo.print;
  mo.product_uuid = [] { return std::string(); };
  mo.set_pcode = [](int64_t) {};
  mo.set_oid = [](int64_t) {};
  mo.set_values = [](const std::map<std::string, std::string>&) {};
  secure::SecurityMaster master(std::move(mo));
  master.Update(kKey, level);
  Sink sink(master.Get()->Cypher, level);
  LinkSettings settings;
  settings.hosts = {"127.0.0.1"};
  settings.port = sink.port();
  settings.cypher_level = level;
  settings.net_send_queue1_size = 100000;
  meter::MeterSelf::Options meter_options;
  meter_options.clock = &dateutil::SystemClock();
  meter_options.interval_ms = [] { return int64_t{300000}; };
  meter::MeterSelf meter(std::move(meter_options));
  TcpSession::Options so;
  so.settings = [settings] { return settings; };
  so.clock = &dateutil::SystemClock();
  so.master = &master;
  so.keys = &keys;
  so.set_close_hook = [](std::function<void()>) {};
  so.name_settings = [] {
    secure::NameSettings names;
    names.pattern = "bench";
    return names;
  };
  so.meter_packet = [&meter](int64_t bytes) { meter.AddPacket(bytes); };
  so.retry_ms = 10;
  so.connection_poll_ms = 1;
  TcpSession session(so);
  session.WaitForConnection();
  TcpLink::Options lo;
  lo.session = &session;
  lo.take_timeout_ms = 5;
  lo.link_poll_ms = 1;
  TcpLink link(lo);

  pack::PackPtr p = SamplePack();
  const int kBatch = 1000;
  Bytes frame = MakeFrame(2, 1, 2, 3, EncodePayload(SecurityFlag::kCipher, *p, level, *keys.Get()));
  const int64_t base = sink.bytes();
  int64_t packs = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      while (!link.Send(SecurityFlag::kCipher, p, i == kBatch - 1)) Nap();
    }
    packs += kBatch;
    // Every frame of the batch has reached the collector (time-sync frames come on top).
    WaitForBytes(sink, base + packs * static_cast<int64_t>(frame.size()));
  }
  std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
  state.SetItemsProcessed(packs);
  state.SetBytesProcessed(packs * static_cast<int64_t>(frame.size()));
  // Link throughput over raw loopback throughput of the same frame bytes (BM_RawTcp, run first).
  if (RawRate(level) > 0) {
    state.counters["vs_raw"] = static_cast<double>(packs) / dt.count() / RawRate(level);
  }
  link.Stop();
}
BENCHMARK(BM_LinkPacks)->Arg(0)->Arg(128)->UseRealTime();

}  // namespace
}  // namespace tarvek::agent::net

BENCHMARK_MAIN();
