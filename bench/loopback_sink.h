// A collector on loopback for the benchmarks, and the agent's link to it.
//
// LoopbackSink accepts connections; it answers the first frame of each with a key reply (a
// session key of cypher level / 8 bytes, 16 at level 0, ciphered with the master cipher when the
// level is above 0), then counts every byte that follows and drops it.
//
// SinkLink is the agent's side wired as the boot does it, on objects of its own: a SecurityMaster
// over a fixed access key, a TcpSession whose settings point at the sink, and a TcpLink (send
// queue, sender and receiver tasks). The constructor returns once the session is connected.
//
// QuietDataTextOptions: the text dictionary's options over `sender`, on `clock`, logging nothing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "agent/data/data_text.h"
#include "agent/data/send.h"
#include "agent/meter/meter_self.h"
#include "agent/net/frame.h"
#include "agent/net/link_conn.h"
#include "agent/net/link_settings.h"
#include "agent/net/tcp_link.h"
#include "agent/net/tcp_session.h"
#include "agent/secure/security_master.h"
#include "agent/secure/security_session.h"
#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "common/util/dateutil/clock.h"

namespace tarvek::bench {

inline constexpr char kSinkAccessKey[] =
    "x416i400020g3-x81860s40i2gb-xo38e1s8124gj-x1858m2sc1i6gr-x1o78u3s000000";

class LoopbackSink {
 public:
  LoopbackSink(std::shared_ptr<const agent::crypto::Cypher> master, int32_t level)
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
  ~LoopbackSink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  LoopbackSink(const LoopbackSink&) = delete;
  LoopbackSink& operator=(const LoopbackSink&) = delete;

  int port() const { return port_; }
  // Bytes received after the key reply, over every connection so far.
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
    auto conn = std::make_shared<agent::net::LinkConn>(c);
    try {
      io::DataInputX in(*conn);
      agent::net::RawFrame req = agent::net::ReadRawFrame(in, agent::net::kMaxFramePayload);
      io::DataOutputX body;
      body.WriteInt(7);
      Bytes session_key(static_cast<size_t>(level_ > 0 ? level_ / 8 : 16), 3);
      body.WriteBlob(session_key);
      body.WriteInt(0x01020304);
      body.WriteInt(0x7f000001);
      Bytes payload = body.ToByteArray();
      if (level_ > 0) payload = master_->Encrypt(payload);
      Bytes reply = agent::net::MakeFrame(req.code, req.pcode, req.oid, req.key, payload);
      if (!conn->WriteAll(reply).ok()) return;  // the sender gets no key: nothing will come
      uint8_t buf[65536];
      for (;;) {
        const Result<size_t> r = conn->Read(buf);
        if (!r.ok()) break;
        bytes_ += static_cast<int64_t>(r.value());
      }
    } catch (...) {
    }
  }

  std::shared_ptr<const agent::crypto::Cypher> master_;
  int32_t level_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int64_t> bytes_{0};
  std::thread thread_;
};

class SinkLink {
 public:
  // `change` adjusts the link settings (hosts and port are the sink's) before the session starts.
  explicit SinkLink(int32_t level,
                    const std::function<void(agent::net::LinkSettings&)>& change = nullptr)
      : master_(MasterOptions()) {
    master_.Update(kSinkAccessKey, level);
    sink_ = std::make_unique<LoopbackSink>(master_.Get()->Cypher, level);
    agent::net::LinkSettings settings;
    settings.hosts = {"127.0.0.1"};
    settings.port = sink_->port();
    settings.cypher_level = level;
    if (change) change(settings);
    agent::meter::MeterSelf::Options meter_options;
    meter_options.clock = &dateutil::SystemClock();
    meter_options.interval_ms = [] { return int64_t{300000}; };
    meter_ = std::make_unique<agent::meter::MeterSelf>(std::move(meter_options));
    agent::net::TcpSession::Options so;
    so.settings = [shared = std::make_shared<const agent::net::LinkSettings>(settings)] {
      return shared;
    };
    so.clock = &dateutil::SystemClock();
    so.master = &master_;
    so.keys = &keys_;
    so.set_close_hook = [](std::function<void()>) {};
    so.name_settings = [] {
      agent::secure::NameSettings names;
      names.pattern = "bench";
      return names;
    };
    so.meter_packet = [this](int64_t bytes) { meter_->AddPacket(bytes); };
    so.retry_ms = 10;
    so.connection_poll_ms = 1;
    session_ = std::make_unique<agent::net::TcpSession>(so);
    session_->WaitForConnection();
    agent::net::TcpLink::Options lo;
    lo.session = session_.get();
    lo.take_timeout_ms = 5;
    lo.link_poll_ms = 1;
    link_ = std::make_unique<agent::net::TcpLink>(lo);
  }
  ~SinkLink() { link_->Stop(); }
  SinkLink(const SinkLink&) = delete;
  SinkLink& operator=(const SinkLink&) = delete;

  agent::secure::SecurityMaster& master() { return master_; }
  agent::secure::SecuritySession& keys() { return keys_; }
  agent::net::TcpSession& session() { return *session_; }
  agent::net::TcpLink& link() { return *link_; }
  const LoopbackSink& sink() const { return *sink_; }

 private:
  agent::secure::SecurityMaster::Options MasterOptions() {
    agent::secure::SecurityMaster::Options mo;
    mo.config = [conf = std::make_shared<const agent::config::Config>()] { return conf; };
    mo.clock = &dateutil::SystemClock();
    mo.session = &keys_;
    mo.oid_param = &param_;
    mo.print = [](std::string_view, std::string_view) {};
    mo.info = mo.print;
    mo.product_uuid = [] { return std::string(); };
    mo.set_pcode = [](int64_t) {};
    mo.set_oid = [](int64_t) {};
    mo.set_values = [](const std::map<std::string, std::string>&) {};
    return mo;
  }

  agent::secure::SecuritySession keys_;
  agent::oidutil::OidParam param_;
  agent::secure::SecurityMaster master_;
  std::unique_ptr<LoopbackSink> sink_;
  std::unique_ptr<agent::meter::MeterSelf> meter_;
  std::unique_ptr<agent::net::TcpSession> session_;
  std::unique_ptr<agent::net::TcpLink> link_;
};

inline agent::data::DataText::Options QuietDataTextOptions(agent::config::ConfigFn config,
                                                           dateutil::Clock& clock,
                                                           agent::data::Sender& sender) {
  auto log = [](std::string_view, std::string_view) {};
  agent::data::DataText::Options o;
  o.config = std::move(config);
  o.clock = &clock;
  o.last_connected = [&sender] { return sender.LastConnectedTime(); };
  o.sent = [&sender](pack::PackPtr p) { sender.Sent(std::move(p)); };
  o.print = log;
  o.info = log;
  return o;
}

}  // namespace tarvek::bench
