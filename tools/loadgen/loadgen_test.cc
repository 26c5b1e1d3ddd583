// Runs the loadgen program against a socket opened here, decodes every datagram that arrives
// with the datagram packet factory, and holds the result against loadgen's JSON summary.
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base/bytes.h"
#include "common/base/unique_fd.h"
#include "common/lang/pack/udp/tx_start_end_packs.h"
#include "common/lang/pack/udp/udp_pack_factory.h"
#include "gtest/gtest.h"

namespace tarvek::loadgen {
namespace {

namespace udp = pack::udp;
using Json = nlohmann::json;

int64_t ReadBig(ByteView b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | b[at + static_cast<size_t>(i)];
  return bytes == 4 ? static_cast<int32_t>(v) : static_cast<int64_t>(v);
}

struct Packet {
  uint8_t type;
  int64_t txid;
  std::string uri;  // start packets only
};

// The packets of a datagram, or nothing when any header, length or body is bad.
std::optional<std::vector<Packet>> Decode(ByteView d) {
  std::vector<Packet> out;
  size_t at = 0;
  while (at < d.size()) {
    if (d.size() - at < 17) return std::nullopt;
    const auto type = d[at];
    const auto version = static_cast<int32_t>(ReadBig(d, at + 1, 4));
    const int64_t length = ReadBig(d, at + 5, 4);
    if (version != 10110 || length < 0 || static_cast<uint64_t>(length) > d.size() - at - 9) {
      return std::nullopt;
    }
    const ByteView body = d.subspan(at + 9, static_cast<size_t>(length));
    try {
      udp::UdpPackPtr p = udp::ToPack(type, version, body);
      if (p == nullptr) return std::nullopt;
      Packet packet{type, ReadBig(body, 0, 8), {}};
      if (auto* start = dynamic_cast<udp::UdpTxStartPack*>(p.get())) packet.uri = start->Uri;
      out.push_back(packet);
      udp::ClosePack(std::move(p));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    at += 9 + static_cast<size_t>(length);
  }
  return out;
}

// A bound datagram socket drained by a thread of its own until Finish.
class Receiver {
 public:
  // UDP on 127.0.0.1 with a port of the system's choice, or unix at `path`.
  explicit Receiver(const std::string& unix_path = "") {
    if (unix_path.empty()) {
      fd_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM, 0));
      // Room for the whole run, so that a slow drain loses nothing (the forced size needs
      // CAP_NET_ADMIN; the plain one is capped by net.core.rmem_max).
      const int size = 16 << 20;
      if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
      }
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
      socklen_t len = sizeof(a);
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
      target_ = "--udp 127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    } else {
      fd_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM, 0));
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, unix_path.c_str(), sizeof(a.sun_path) - 1);
      EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
      target_ = "--unix '" + unix_path + "'";
    }
    thread_ = std::thread([this] { Drain(); });
  }
  ~Receiver() { Finish(); }

  const std::string& target() const { return target_; }

  // Takes what is still queued, stops the thread and returns every datagram in arrival order.
  std::vector<Bytes> Finish() {
    finishing_ = true;
    if (thread_.joinable()) thread_.join();
    return std::move(datagrams_);
  }

 private:
  void Drain() {
    std::vector<uint8_t> buf(1 << 20);
    while (true) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) == 0) {
        if (finishing_) return;
        continue;
      }
      const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
      if (n >= 0) datagrams_.emplace_back(buf.begin(), buf.begin() + n);
    }
  }

  UniqueFd fd_;
  std::string target_;
  std::atomic<bool> finishing_ = false;
  std::vector<Bytes> datagrams_;
  std::thread thread_;
};

// Runs loadgen with `args` against the receiver; its summary.
Json RunLoadgen(Receiver& receiver, const std::string& args) {
  const std::string command =
      std::string("'") + LOADGEN_BIN + "' " + receiver.target() + " " + args;
  FILE* out = ::popen(command.c_str(), "r");
  EXPECT_NE(out, nullptr);
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), out)) > 0) text.append(chunk, n);
  EXPECT_EQ(::pclose(out), 0) << command;
  return Json::parse(text);
}

// What arrived, tallied as the summary counts it, plus the order within each transaction.
struct Tally {
  int64_t datagrams = 0;
  int64_t malformed = 0;
  int64_t bytes = 0;
  std::map<std::string, int64_t> packets;
  std::set<std::string> services;
  struct Tx {
    int starts = 0, steps = 0, ends = 0;
    int steps_before_start = 0, packets_after_end = 0;
  };
  std::map<int64_t, Tx> txs;
};

Tally TallyOf(const std::vector<Bytes>& datagrams) {
  Tally t;
  for (const Bytes& d : datagrams) {
    t.bytes += static_cast<int64_t>(d.size());
    std::optional<std::vector<Packet>> packets = Decode(d);
    if (!packets) {
      ++t.malformed;
      continue;
    }
    ++t.datagrams;
    for (const Packet& p : *packets) {
      ++t.packets[std::to_string(p.type)];
      Tally::Tx& tx = t.txs[p.txid];
      if (tx.ends > 0) ++tx.packets_after_end;
      if (p.type == udp::kTypeTxStart) {
        ++tx.starts;
        t.services.insert(p.uri.substr(0, p.uri.rfind('/')));
      } else if (p.type == udp::kTypeTxEnd) {
        ++tx.ends;
      } else {
        ++tx.steps;
        if (tx.starts == 0) ++tx.steps_before_start;
      }
    }
  }
  return t;
}

// Holds what arrived against the summary: counts, one start and one end per transaction, the
// steps after their start except for the early transactions.
void ExpectMatchesSummary(const Tally& t, const Json& s, int steps) {
  EXPECT_EQ(s["send_errors"], 0);
  EXPECT_EQ(t.datagrams, s["datagrams"]);
  EXPECT_EQ(t.malformed, s["malformed_datagrams"]);
  EXPECT_EQ(t.bytes, s["bytes"]);
  EXPECT_EQ(Json(t.packets), s["packets"]);
  EXPECT_EQ(t.packets.count("10") ? t.packets.at("10") : 0, s["errors_sent"]);
  EXPECT_EQ(static_cast<int64_t>(t.txs.size()), s["transactions"]);
  int64_t early = 0;
  for (const auto& [txid, tx] : t.txs) {
    SCOPED_TRACE(txid);
    EXPECT_EQ(tx.starts, 1);
    EXPECT_EQ(tx.ends, 1);
    EXPECT_EQ(tx.steps, steps);
    EXPECT_EQ(tx.packets_after_end, 0);
    if (tx.steps_before_start > 0) {
      ++early;
      EXPECT_EQ(tx.steps_before_start, (steps + 1) / 2);
    }
  }
  EXPECT_EQ(early, s["early_transactions"]);
}

TEST(LoadgenTest, UdpDatagramsMatchTheSummary) {
  Receiver receiver;
  const Json s = RunLoadgen(receiver,
                            "--count 300 --rate 1000 --sockets 3 --services 5 --steps 4 "
                            "--error-share 0.1 --early-share 0.2 --malformed-share 0.1 --seed 7");
  const Tally t = TallyOf(receiver.Finish());
  ASSERT_EQ(s["transactions"], 300);
  ExpectMatchesSummary(t, s, 4);
  EXPECT_EQ(t.services.size(), 5u);
  EXPECT_GT(s["errors_sent"].get<int64_t>(), 0);
  // About one malformed datagram per ten good ones, and about a fifth of the transactions early.
  const double malformed = t.malformed / static_cast<double>(t.datagrams);
  EXPECT_GT(malformed, 0.05);
  EXPECT_LT(malformed, 0.15);
  EXPECT_GT(s["early_transactions"].get<int64_t>(), 30);
  EXPECT_LT(s["early_transactions"].get<int64_t>(), 90);
}

class LoadgenUnixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/loadgen_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

// Held transactions stay open: every start arrives before the first end, and the run lasts at
// least the hold.
TEST_F(LoadgenUnixTest, HeldTransactionsEndAfterTheHold) {
  Receiver receiver(Path("agent.sock"));
  const Json s = RunLoadgen(receiver, "--count 50 --rate 1000 --sockets 2 --steps 3 --hold-ms 150");
  const std::vector<Bytes> datagrams = receiver.Finish();
  ExpectMatchesSummary(TallyOf(datagrams), s, 3);
  EXPECT_GE(s["elapsed_seconds"].get<double>(), 0.15);
  int starts_before_first_end = 0;
  for (const Bytes& d : datagrams) {
    const std::vector<Packet> packets = Decode(d).value();
    if (packets.back().type == udp::kTypeTxEnd) break;
    starts_before_first_end += packets.back().type == udp::kTypeTxStart;
  }
  EXPECT_EQ(starts_before_first_end, 50);
}

// The same seed gives the same datagrams (times aside): same sizes, types and transaction ids.
TEST_F(LoadgenUnixTest, SameSeedSameTraffic) {
  int run = 0;
  auto shape_of = [&](const std::string& seed) {
    Receiver receiver(Path("agent-" + std::to_string(++run) + ".sock"));
    RunLoadgen(receiver,
               "--count 40 --steps 6 --early-share 0.3 --malformed-share 0.2 --seed " + seed);
    std::vector<std::pair<size_t, std::vector<std::pair<int, int64_t>>>> shape;
    for (const Bytes& d : receiver.Finish()) {
      std::vector<std::pair<int, int64_t>> packets;
      if (auto decoded = Decode(d)) {
        for (const Packet& p : *decoded) packets.emplace_back(p.type, p.txid);
      }
      shape.emplace_back(d.size(), packets);
    }
    return shape;
  };
  const auto first = shape_of("11");
  EXPECT_EQ(first, shape_of("11"));
  EXPECT_NE(first, shape_of("12"));
}

TEST(LoadgenTest, BadCommandLinesExitWithStatus2) {
  for (const char* args : {"", "--udp 127.0.0.1:1 --unix /x", "--udp 127.0.0.1:1 --rate 0",
                           "--udp 127.0.0.1:1 --early-share 1.5", "--udp 127.0.0.1:1 --bogus 1",
                           "--udp 127.0.0.1:1 --count"}) {
    SCOPED_TRACE(args);
    const std::string command = std::string("'") + LOADGEN_BIN + "' " + args + " 2>/dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
  }
}

}  // namespace
}  // namespace tarvek::loadgen
