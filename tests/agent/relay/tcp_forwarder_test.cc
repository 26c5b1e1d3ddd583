/*
 * Drives the relay over real loopback sockets: a client sends an address and a key, and the relay
 * checks both, dials the target, answers from the key and then copies bytes both ways. The fixture
 * runs Listen on its own thread and waits for IsOpen before a client connects; the relay must be
 * destroyed before that thread is joined. Tests observe the relay through socket closes, coded
 * lines in a captured log, the client count and the recorded dials. These change on other threads,
 * so a check that may come too early polls with WaitUntil.
 */
#include "agent/relay/tcp_forwarder.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "common/base/mutex.h"
#include "common/io/data_output_x.h"
#include "tests/testing/line_log.h"

namespace tarvek::agent::forwarder {
namespace {

using std::chrono::milliseconds;

// Project 12345 with the 16-byte secret below (the key of the access-key parser's own tests).
constexpr char kKey[] = "x4c1p200128hj-z7upil8gpi4481-81985526906748928";
// ExpectedAnswer puts these bytes last, after a four-byte length of 16.
const Bytes kSecret = {0x00, 0x11, 0x22, 0x33, 0x80, 0x99, 0xaa, 0xbb,
                       0xcc, 0xdd, 0xee, 0xff, 0x01, 0x23, 0x45, 0x67};
// A key whose buffer is all zeros: project code 0, no secret.
constexpr char kZeroKey[] = "0";

using tarvek::testing::LineLog;

// Tries up to 1000 times with 5 ms between, so it gives up after about 5 seconds. The predicate
// may run many times while the relay works, so it must tolerate repeats and lock what it shares.
template <typename Pred>
bool WaitUntil(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  // One more try, so a condition that came true during the last sleep still counts.
  return pred();
}

sockaddr_in Loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// Turns a bind to port 0, where the kernel picks the port, into a number a client can use. It must
// be called after the bind.
int PortOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A loopback port that was free a moment ago.
int FreePort() {
  // The holder closes the socket on return, which releases the port for the relay to bind.
  UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sa = Loopback(0);
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  return PortOf(fd.get());
}

// A client socket connected to the port, its reads bounded by 5 seconds.
UniqueFd Connect(int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa = Loopback(port);
  // The kernel completes the handshake from the listen queue, so success here does not show that
  // the relay has accepted. Tests that depend on the accept wait for ClientCount.
  EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << errno;
  // Without this limit a connection left open by mistake would hang the test in recv. When it runs
  // out, recv fails with EAGAIN, which ClosedByPeer reports as not closed.
  timeval tv{5, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// Expects the short message to go out in a single send. MSG_NOSIGNAL makes a write to a closed
// peer fail with an error instead of raising SIGPIPE, which would end the test process. A failed
// ASSERT leaves only this helper; the calling test goes on.
void Send(int fd, ByteView bytes) {
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Up to n bytes; fewer when the peer closes first.
Bytes ReadN(int fd, size_t n) {
  Bytes out;
  uint8_t buf[4096];
  // TCP may deliver an answer in pieces, hence the loop. Each read is capped at what is still
  // missing, so later bytes stay queued: after the 34-byte answer to code 1, "pong!" is left for
  // the next call.
  while (out.size() < n) {
    const ssize_t got = recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

// Whether the peer has closed (the read ends without data or is reset) within 5 seconds.
bool ClosedByPeer(int fd) {
  uint8_t b;
  // A byte that arrives first makes this false, so the check also shows that no answer preceded
  // the close. A reset counts as a close because the kernel may send one when a socket is closed
  // with input still unread.
  const ssize_t got = recv(fd, &b, 1, 0);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

// Frames a request as a first byte, the code and a length-prefixed body holding the address and
// then the key. The address goes in exactly as given, so a test can pad it with blanks.
Bytes Request(uint8_t code, std::string_view address, std::string_view key) {
  io::DataOutputX body;
  body.WriteText(address).WriteText(key);
  io::DataOutputX out;
  out.WriteByte(0xf0).WriteByte(code).WriteIntBytes(body.ToByteArray());
  return out.ToByteArray();
}

// The simulator's side: a loopback listener.
class Target {
 public:
  // Connections complete in the listen queue without an Accept call, so a test that only reads the
  // client's answer need not accept the far side.
  Target() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa = Loopback(0);
    EXPECT_EQ(bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    EXPECT_EQ(listen(fd_.get(), 16), 0);
    port_ = PortOf(fd_.get());
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The next connection, waiting up to `wait`; an empty holder when none came.
  UniqueFd Accept(milliseconds wait = milliseconds(5000)) {
    // Polling first bounds the wait, since accept4 on this blocking socket has no limit of its
    // own. A wait of 0 just asks whether a connection is already queued.
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return UniqueFd();
    UniqueFd fd(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    timeval tv{5, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
  }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

// The count includes ".", ".." and the descriptor opendir itself uses. They appear in each count
// alike, so only the difference between two counts has a meaning.
size_t OpenFds() {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n;
}

class TcpForwarderTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so the listening thread is still joined; destroying a joinable
  // std::thread would terminate the process.
  void TearDown() override { Stop(); }

  // A relay with the capturing log, the key kKey and the target on its allow-list, listening on
  // a free loopback port.
  void Start(std::vector<TcpForwarderOptionPtr> extra = {}) {
    std::vector<TcpForwarderOptionPtr> options = {
        WithLogger(log_), WithAccessKey(kKey), WithAllowedTargets({target_.address()}),
        WithDialer([this](const std::string& address, milliseconds limit) {
          // The dialer is called off the test's thread, so the record is made under the lock.
          MutexLock l(mu_);
          dialed_.push_back(address);
          limits_.push_back(limit);
          return DialTcp(address, limit);
        })};
    // Extra options go last so that they override the defaults above: with WithAccessKey(kZeroKey)
    // added, kZeroKey is the key in force.
    options.insert(options.end(), extra.begin(), extra.end());
    relay_ = NewTcpForwarder(options);
    port_ = FreePort();
    // Listen blocks for as long as the listener runs, hence the thread. It writes listen_result_
    // without a lock, so read that field only after the join.
    listening_ = std::thread([this] { listen_result_ = relay_->Listen(port_); });
    ASSERT_TRUE(WaitUntil([&] { return relay_->IsOpen(); })) << log_->All();
  }
  // Destroy makes Listen return, so it has to come before the join; the other way round the join
  // would not end. The two checks allow a repeated call, as when a test calls Stop and TearDown
  // follows, and a test that joined the thread itself.
  void Stop() {
    if (relay_) relay_->Destroy();
    if (listening_.joinable()) listening_.join();
  }
  std::vector<std::string> Dialed() {
    MutexLock l(mu_);
    return dialed_;
  }

  std::shared_ptr<LineLog> log_ = std::make_shared<LineLog>();
  Target target_;
  std::shared_ptr<TcpForwarder> relay_;
  int port_ = 0;
  std::thread listening_;
  Result<void> listen_result_;
  Mutex mu_;
  std::vector<std::string> dialed_ GUARDED_BY(mu_);
  std::vector<milliseconds> limits_ GUARDED_BY(mu_);
};

// Written out byte by byte, apart from the relay's writer.
Bytes ExpectedAnswer(uint8_t code, std::string_view ip) {
  // The explicit length 8 keeps the leading zero bytes, at which a plain C string would end. The
  // project code is a big-endian 8-byte number: 0x3039 = 12345.
  std::string inner("\0\0\0\0\0\0\x30\x39", 8);  // 12345
  if (code == 147) inner += static_cast<char>(ip.size()) + std::string(ip);
  inner += std::string("\0\0\0\x10", 4) + std::string(AsText(kSecret));
  // The length field has four bytes but only the lowest is filled in, so the inner part must stay
  // below 256 bytes.
  std::string out = {
      40, static_cast<char>(code == 147 ? 146 : 145), 0, 0, 0, static_cast<char>(inner.size())};
  out += inner;
  const ByteView b = AsBytes(out);
  return Bytes(b.begin(), b.end());
}

TEST_F(TcpForwarderTest, AnswersFromTheKeyThenRelaysBothWays) {
  for (const uint8_t code : {uint8_t{147}, uint8_t{1}}) {
    SCOPED_TRACE(code);
    Start();
    UniqueFd client = Connect(port_);
    // The blanks around the address must be gone before the list check and the dial: Dialed below
    // expects the bare address.
    Send(client.get(), Request(code, " " + target_.address() + " ", kKey));
    UniqueFd far = target_.Accept();
    ASSERT_GE(far.get(), 0);

    // 147: inner length 8 + (1 + 9) + 4 + 16 = 38 with the IP text; otherwise 28 without it.
    const Bytes want = ExpectedAnswer(code, "127.0.0.1");
    EXPECT_EQ(want.size(), 6u + (code == 147 ? 38u : 28u));
    EXPECT_EQ(ReadN(client.get(), want.size()), want);

    Send(client.get(), AsBytes("ping"));
    EXPECT_EQ(AsText(ReadN(far.get(), 4)), "ping");
    Send(far.get(), AsBytes("pong!"));
    EXPECT_EQ(AsText(ReadN(client.get(), 5)), "pong!");
    EXPECT_EQ(Dialed(), std::vector<std::string>{target_.address()});
    EXPECT_EQ(log_->LinesWith("KX130008").size(), 1u) << log_->All();
    // Each line in the log names the port it listens on and the client's local address.
    EXPECT_EQ(log_->LinesWith("KX130005-1").at(0),
              "KX130005-1|Fowarder open TCP Listener :" + std::to_string(port_));
    EXPECT_EQ(log_->LinesWith("KX130005-2").at(0),
              "KX130005-2|Accpet client:127.0.0.1:" + std::to_string(port_));
    // The relay has to be stopped before the next round: Start assigns to listening_, and
    // assigning over a joinable thread terminates the process. It also ends the loop that uses the
    // old log.
    Stop();
    {
      MutexLock l(mu_);
      dialed_.clear();
    }
    // A new log lets the next round count its lines from zero, as the check for exactly one
    // KX130008 line needs.
    log_ = std::make_shared<LineLog>();
  }
}

TEST_F(TcpForwarderTest, RefusesBeforeConnecting) {
  // Differs from kKey in the last digit alone, so a comparison of a prefix would wrongly let it
  // through.
  const std::string wrong_key = "x4c1p200128hj-z7upil8gpi4481-81985526906748929";
  struct Case {
    const char* name;
    // Called after Start, because the relay's port is chosen there.
    std::function<Bytes(int port, const std::string& target)> request;
    const char* code;
    std::string text;  // the line's text after "<code>|", when checked whole
  };
  // In the second case the body is 3 bytes long, but its first field claims 9 characters with only
  // two left, so reading the fields must fail inside the body.
  const Case cases[] = {
      {"body over 1024 bytes",
       [](int, const std::string&) {
         // 0x0401 is 1025, one over the limit. No body follows, so the refusal must come from the
         // length alone rather than after waiting for the bytes.
         return Bytes{0, 147, 0, 0, 0x04, 0x01};  // 1025
       },
       "KX130007",
       "Recover KX130018 invalid license key error.  read byte is overflowed max:1024 len: "
       "1025\n"},
      {"body shorter than its fields",
       [](int, const std::string&) { return Bytes{0, 147, 0, 0, 0, 3, 9, 'a', 'b'}; }, "KX130007",
       ""},
      {"self address",
       [](int port, const std::string&) {
         // The relay's own address is not on the list either, so the expected code shows that the
         // self check comes before the list check.
         return Request(147, "  127.0.0.1:" + std::to_string(port) + " ", kKey);
       },
       "KX130007-02", ""},
      {"target off the list",
       [](int, const std::string&) { return Request(147, "127.0.0.1:9", kKey); }, "KX130020",
       "target not allowed 127.0.0.1:9"},
      {"wrong key", [&](int, const std::string& target) { return Request(147, target, wrong_key); },
       "KX130021", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<LineLog>();
    Start();
    UniqueFd client = Connect(port_);
    Send(client.get(), c.request(port_, target_.address()));
    EXPECT_TRUE(ClosedByPeer(client.get()));
    // The client can see the close before the log line is written, so wait for the line.
    ASSERT_TRUE(WaitUntil([&] { return !log_->LinesWith(c.code).empty(); })) << log_->All();
    const std::string line = log_->LinesWith(c.code).at(0);
    if (!c.text.empty()) {
      EXPECT_EQ(line, std::string(c.code) + "|" + c.text);
    }
    EXPECT_TRUE(Dialed().empty());
    // No waiting is needed: the client has already been refused, so an earlier dial would be in
    // the queue by now.
    EXPECT_FALSE(target_.Accept(milliseconds(0)).get() >= 0);
    EXPECT_TRUE(WaitUntil([&] { return relay_->ClientCount() == 0; }));
    const std::string all = log_->All();
    // Neither the configured key nor the one the client sent may show up in the log.
    EXPECT_EQ(all.find(kKey), std::string::npos);
    EXPECT_EQ(all.find(wrong_key), std::string::npos);
    Stop();
  }
}

// Keys a test changes while the relay runs.
class KeyBox {
 public:
  explicit KeyBox(RelayKeys keys) : keys_(std::move(keys)) {}
  void Set(RelayKeys keys) EXCLUDES(mu_) {
    MutexLock l(mu_);
    keys_ = std::move(keys);
  }
  // Returns a copy, so a request is judged by one consistent pair of list and key even if Set
  // replaces them meanwhile.
  RelayKeys Get() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return keys_;
  }

 private:
  mutable Mutex mu_;
  RelayKeys keys_ GUARDED_BY(mu_);
};

// The keys in force when a request is read decide it: a changed allow-list or access key applies
// to the next client, and a client relayed before the change goes on.
TEST_F(TcpForwarderTest, ChangedKeysApplyToTheNextClient) {
  Target second;
  KeyBox keys(RelayKeys{{target_.address()}, kKey});
  // The key source takes precedence over the fixed key and list that Start passes: the second
  // target is served below although the fixed list lacks it.
  Start({WithKeySource([&keys] { return keys.Get(); })});
  UniqueFd first = Connect(port_);
  Send(first.get(), Request(1, target_.address(), kKey));
  UniqueFd first_far = target_.Accept();
  ASSERT_GE(first_far.get(), 0);
  // Reading the whole answer shows that this client was accepted under the old keys before they
  // change.
  EXPECT_EQ(ReadN(first.get(), ExpectedAnswer(1, "").size()), ExpectedAnswer(1, ""));

  // The old target leaves the list while the key stays, so the request that has just succeeded
  // must now fail on the list.
  keys.Set(RelayKeys{{second.address()}, kKey});
  UniqueFd refused = Connect(port_);
  Send(refused.get(), Request(1, target_.address(), kKey));
  EXPECT_TRUE(ClosedByPeer(refused.get()));
  ASSERT_TRUE(WaitUntil([&] { return !log_->LinesWith("KX130020").empty(); })) << log_->All();
  UniqueFd moved = Connect(port_);
  Send(moved.get(), Request(1, second.address(), kKey));
  UniqueFd moved_far = second.Accept();
  ASSERT_GE(moved_far.get(), 0);
  EXPECT_EQ(ReadN(moved.get(), ExpectedAnswer(1, "").size()), ExpectedAnswer(1, ""));

  // The first client is still relayed both ways.
  Send(first.get(), AsBytes("ping"));
  EXPECT_EQ(AsText(ReadN(first_far.get(), 4)), "ping");
  Send(first_far.get(), AsBytes("pong"));
  EXPECT_EQ(AsText(ReadN(first.get(), 4)), "pong");

  // Now the list stays and the key changes, so the refusal can come only from the key.
  keys.Set(RelayKeys{{second.address()}, "x4c1p200128hj-z7upil8gpi4481-81985526906748929"});
  UniqueFd old_key = Connect(port_);
  Send(old_key.get(), Request(1, second.address(), kKey));
  EXPECT_TRUE(ClosedByPeer(old_key.get()));
  ASSERT_TRUE(WaitUntil([&] { return !log_->LinesWith("KX130021").empty(); })) << log_->All();
  // Four requests but two dials: the refused ones did not reach the dialer.
  EXPECT_EQ(Dialed(), (std::vector<std::string>{target_.address(), second.address()}));
}

TEST_F(TcpForwarderTest, SelfAddressOnTheListIsStillRefused) {
  // The list holds the relay's own address (padded as the client sends it).
  const int self_port = FreePort();
  const std::string self = "127.0.0.1:" + std::to_string(self_port);
  relay_ = NewTcpForwarder(
      {WithLogger(log_), WithAccessKey(kKey), WithAllowedTargets({" " + self + " "})});
  port_ = self_port;
  listening_ = std::thread([this] { listen_result_ = relay_->Listen(port_); });
  ASSERT_TRUE(WaitUntil([&] { return relay_->IsOpen(); }));
  UniqueFd client = Connect(port_);
  Send(client.get(), Request(147, "  " + self + " ", kKey));
  EXPECT_TRUE(ClosedByPeer(client.get()));
  ASSERT_TRUE(WaitUntil([&] { return !log_->LinesWith("KX130007-02").empty(); }));
  // Three blanks stand before the address: one from the message and two from the request, which is
  // logged untrimmed.
  EXPECT_EQ(log_->LinesWith("KX130007-02").at(0), "KX130007-02|can't connect self   " + self + " ");
  EXPECT_EQ(relay_->ClientCount(), 0u);
}

TEST_F(TcpForwarderTest, NoKeyConfiguredRefusesEveryRequest) {
  // The target is on the list, so the missing key is the one reason left to refuse; a relay
  // without a key must not take that as a match.
  relay_ = NewTcpForwarder({WithLogger(log_), WithAllowedTargets({target_.address()})});
  port_ = FreePort();
  listening_ = std::thread([this] { listen_result_ = relay_->Listen(port_); });
  ASSERT_TRUE(WaitUntil([&] { return relay_->IsOpen(); }));
  UniqueFd client = Connect(port_);
  Send(client.get(), Request(147, target_.address(), kKey));
  EXPECT_TRUE(ClosedByPeer(client.get()));
  ASSERT_TRUE(WaitUntil([&] { return !log_->LinesWith("KX130021").empty(); }));
  EXPECT_EQ(log_->LinesWith("KX130021").at(0),
            "KX130021|access key refused, addr=" + target_.address());
  EXPECT_FALSE(target_.Accept(milliseconds(0)).get() >= 0);
}

TEST_F(TcpForwarderTest, ProjectCodeZeroClosesBothSides) {
  Start({WithAccessKey(kZeroKey)});
  UniqueFd client = Connect(port_);
  Send(client.get(), Request(147, target_.address(), kZeroKey));
  // The connection arriving here shows that the key matched and the dial was made before project
  // code 0 is refused. Both sockets must then be closed, and the client gets no answer.
  UniqueFd far = target_.Accept();
  ASSERT_GE(far.get(), 0);
  EXPECT_TRUE(ClosedByPeer(client.get()));
  EXPECT_TRUE(ClosedByPeer(far.get()));
  ASSERT_TRUE(WaitUntil([&] { return !log_->LinesWith("KX130007-01").empty(); }));
  EXPECT_EQ(log_->LinesWith("KX130007-01").at(0),
            "KX130007-01|can't connect pcode 0 , addr=" + target_.address());
}

TEST_F(TcpForwarderTest, AllowListIgnoresCaseAndBlanksAndResolvesNothing) {
  // The dialer sees the trimmed name as the client wrote it; it never had to resolve it.
  std::vector<std::string> seen;
  Mutex seen_mu;
  // This list replaces the one from Start. The entry differs from the request in both case and
  // blanks, and the request ends in a tab, which must be trimmed as well.
  Start({WithAllowedTargets({" Collector.Example:7000 "}),
         WithDialer([&](const std::string& address, milliseconds limit) {
           {
             MutexLock l(seen_mu);
             seen.push_back(address);
           }
           // Dials the loopback target whatever the name, so the test needs no name lookup.
           return DialTcp(target_.address(), limit);
         })});
  UniqueFd client = Connect(port_);
  Send(client.get(), Request(145, " collector.EXAMPLE:7000\t", kKey));
  UniqueFd far = target_.Accept();
  ASSERT_GE(far.get(), 0);
  EXPECT_EQ(ReadN(client.get(), 2), (Bytes{40, 145}));
  MutexLock l(seen_mu);
  EXPECT_EQ(seen, std::vector<std::string>{"collector.EXAMPLE:7000"});
}

TEST_F(TcpForwarderTest, ConnectLimitGoesToTheDialer) {
  std::vector<milliseconds> limits;
  Mutex limits_mu;
  // Fails at once with a fixed text, so the test does not sit out the limit and can compare the
  // log line whole.
  Start({WithDialer([&](const std::string&, milliseconds limit) {
    MutexLock l(limits_mu);
    limits.push_back(limit);
    return Result<UniqueFd>::Failure("dial tcp: i/o timeout");
  })});
  UniqueFd client = Connect(port_);
  Send(client.get(), Request(147, target_.address(), kKey));
  EXPECT_TRUE(ClosedByPeer(client.get()));  // and no answer came before the close
  ASSERT_TRUE(WaitUntil([&] { return !log_->LinesWith("KX130009").empty(); }));
  EXPECT_EQ(log_->LinesWith("KX130009").at(0),
            "KX130009|can not connect to remote " + target_.address() + ", dial tcp: i/o timeout");
  MutexLock l(limits_mu);
  // One entry shows two things: the default limit is 10 seconds, and a failed dial is not
  // repeated.
  EXPECT_EQ(limits, std::vector<milliseconds>{std::chrono::seconds(10)});
}

TEST(DialTcpTest, RefusedAndMalformedAddresses) {
  EXPECT_FALSE(DialTcp("127.0.0.1:9", milliseconds(500)).ok());
  EXPECT_EQ(DialTcp("no-port", milliseconds(500)).error(),
            "address no-port: missing port in address");
  Target t;
  // The target need not accept: the handshake completes in its listen queue.
  Result<UniqueFd> ok = DialTcp(t.address(), milliseconds(500));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_GE(ok.value().get(), 0);
}

TEST_F(TcpForwarderTest, RequestReadIsBounded) {
  Start({WithTcpConnectionTimeout(milliseconds(200))});
  UniqueFd client = Connect(port_);
  // Two of the six header bytes arrive and the client stays connected, so only the 200 ms limit
  // can end the read.
  Send(client.get(), Bytes{0, 147});  // and then nothing
  EXPECT_TRUE(ClosedByPeer(client.get()));
  ASSERT_TRUE(WaitUntil([&] { return !log_->LinesWith("KX130007").empty(); }));
  EXPECT_NE(log_->LinesWith("KX130007").at(0).find("KX130018 invalid license key error. "),
            std::string::npos);
}

TEST_F(TcpForwarderTest, TargetClosingEndsTheClientWithFourCloseLines) {
  // Counted before Start, so the relay's listener is among the descriptors that must be gone at
  // the end. The fixture's target is already open and is part of both counts.
  const size_t fds_before = OpenFds();
  Start();
  {
    // The inner scope closes the test's own sockets before the final count.
    UniqueFd client = Connect(port_);
    Send(client.get(), Request(147, target_.address(), kKey));
    UniqueFd far = target_.Accept();
    ASSERT_GE(far.get(), 0);
    // 44 is the 6-byte header plus 38 bytes for code 147. The answer must be read in full, or
    // ClosedByPeer would find a leftover byte instead of the close.
    ASSERT_EQ(ReadN(client.get(), 44).size(), 44u);
    far = UniqueFd();  // the target goes away
    EXPECT_TRUE(ClosedByPeer(client.get()));
    ASSERT_TRUE(WaitUntil([&] { return relay_->ClientCount() == 0; }));
    ASSERT_TRUE(WaitUntil([&] { return !log_->LinesWith("KX130016").empty(); }));
  }
  // Exactly one line per code, so an end that is reported twice fails here as well.
  for (const char* code : {"KX130011", "KX130012", "KX130015", "KX130016"}) {
    const std::vector<std::string> lines = log_->LinesWith(code);
    ASSERT_EQ(lines.size(), 1u) << code << "\n" << log_->All();
  }
  EXPECT_TRUE(log_->LinesWith("KX130011").at(0).starts_with("KX130011|close write dst 127.0.0.1:"));
  EXPECT_TRUE(log_->LinesWith("KX130015").at(0).starts_with("KX130015|close read src 127.0.0.1:"));
  // The listener stays open until Stop, so the count has to come after it.
  Stop();
  // Every descriptor the relay opened is closed again, each by the one holder that owned it.
  EXPECT_EQ(OpenFds(), fds_before);
}

TEST_F(TcpForwarderTest, SecondListenClosesTheFirstListenerAndItsClients) {
  Start();
  UniqueFd waiting = Connect(port_);  // accepted, its request not yet sent
  // Waits for the accept, so that the second Listen meets a client the relay already holds and not
  // one still in the queue.
  ASSERT_TRUE(WaitUntil([&] { return relay_->ClientCount() == 1; }));
  // The same port again; that it listens is shown by the client served below.
  std::thread second([this] { (void)relay_->Listen(port_); });
  // This join returns only if the second Listen ended the first. It also makes listen_result_
  // readable, and being replaced must count as success, not as an error.
  listening_.join();  // the first loop has ended
  EXPECT_TRUE(listen_result_.ok());
  EXPECT_TRUE(ClosedByPeer(waiting.get()));
  ASSERT_TRUE(WaitUntil([&] { return relay_->IsOpen(); }));
  // The open line follows the listener's opening: wait for it rather than race it.
  EXPECT_TRUE(WaitUntil([&] { return log_->LinesWith("KX130005-1").size() == 2u; })) << log_->All();
  // The new listener serves.
  UniqueFd client = Connect(port_);
  Send(client.get(), Request(147, target_.address(), kKey));
  EXPECT_EQ(ReadN(client.get(), 2), (Bytes{40, 146}));
  // Hands the running thread to the fixture so that Stop joins it. The assignment is allowed
  // because listening_ was joined above.
  listening_ = std::move(second);
}

TEST_F(TcpForwarderTest, ListenOnATakenPortFails) {
  Target taken;
  relay_ = NewTcpForwarder({WithLogger(log_)});
  // Called on the test's own thread, which works because a Listen that cannot open its socket
  // returns instead of blocking.
  const Result<void> r = relay_->Listen(taken.port());
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(relay_->IsOpen());
  // The bar in the search text keeps out the KX130005-1 and KX130005-2 lines.
  ASSERT_EQ(log_->LinesWith("KX130005|").size(), 1u);
  EXPECT_TRUE(log_->LinesWith("KX130005|")
                  .at(0)
                  .starts_with("KX130005|Error: Unable to create socket. :" +
                               std::to_string(taken.port()) + " "));
}

TEST_F(TcpForwarderTest, ClientsBeyondTheCapAreClosedAtAccept) {
  Start({WithMaxClients(2)});
  // These two send no request: being accepted is enough to take a place under the cap.
  UniqueFd a = Connect(port_);
  UniqueFd b = Connect(port_);
  ASSERT_TRUE(WaitUntil([&] { return relay_->ClientCount() == 2; }));
  UniqueFd c = Connect(port_);
  EXPECT_TRUE(ClosedByPeer(c.get()));
  ASSERT_TRUE(WaitUntil([&] { return !log_->LinesWith("KX130022").empty(); }));
  EXPECT_EQ(relay_->ClientCount(), 2u);
  // A place frees up when a client ends.
  a = UniqueFd();
  // The relay must notice the close first; connecting sooner could find the cap still full and get
  // the next client closed.
  ASSERT_TRUE(WaitUntil([&] { return relay_->ClientCount() == 1; }));
  UniqueFd d = Connect(port_);
  Send(d.get(), Request(147, target_.address(), kKey));
  EXPECT_EQ(ReadN(d.get(), 2), (Bytes{40, 146}));
}

TEST_F(TcpForwarderTest, FailedAcceptPausesInsteadOfSpinning) {
  std::vector<milliseconds> pauses;
  std::atomic<int> accepts{0};
  // Stands in for accept and fails as if the process had run out of descriptors, leaving the
  // queued connection untouched.
  Start({WithAcceptor([&](int) {
           ++accepts;
           errno = EMFILE;
           return -1;
         }),
         WithSleeper([&](milliseconds d) {
           pauses.push_back(d);  // only the accept loop sleeps here
           // Closing from inside the third pause ends the loop, so exactly three accepts and three
           // pauses are expected.
           if (pauses.size() == 3) relay_->Close();
         })});
  UniqueFd pending = Connect(port_);  // stays queued: every accept fails
  // The pauses have no lock, so they may be read only once the loop's thread is joined.
  listening_.join();
  EXPECT_EQ(pauses, std::vector<milliseconds>(3, kAcceptPause));
  EXPECT_EQ(accepts.load(), 3);
  const std::vector<std::string> lines = log_->LinesWith("KX130006");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "KX130006|Unable to accept incoming messages over the socket. Error=Too many open "
            "files");
}

TEST_F(TcpForwarderTest, FailedTaskStartRefusesTheClientOnly) {
  // Throws the same kind of error that std::thread does when the system cannot start a thread.
  Start({WithSpawner([](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  })});
  // The second round shows that the accept loop outlived the first failure.
  for (int i = 0; i < 2; ++i) {
    UniqueFd client = Connect(port_);
    EXPECT_TRUE(ClosedByPeer(client.get()));
  }
  EXPECT_TRUE(WaitUntil([&] { return log_->LinesWith("KX130023").size() == 2; }));
  // A client whose task did not start must give back the place it was counted for.
  EXPECT_TRUE(WaitUntil([&] { return relay_->ClientCount() == 0; }));
  EXPECT_TRUE(relay_->IsOpen());
}

TEST(TcpForwarderUnitTest, WaitToListenStepsBySecond) {
  std::vector<milliseconds> sleeps;
  // The sleeper only records, so no real time passes. Nothing listens, so the wait runs out after
  // three steps of one second.
  auto relay = NewTcpForwarder({WithSleeper([&](milliseconds d) { sleeps.push_back(d); })});
  EXPECT_FALSE(relay->WaitToListen(std::chrono::seconds(3)));
  EXPECT_EQ(sleeps, std::vector<milliseconds>(3, std::chrono::seconds(1)));
  sleeps.clear();
  relay->Destroy();  // a cancelled relay stops waiting at once
  EXPECT_FALSE(relay->WaitToListen(std::chrono::seconds(3)));
  EXPECT_TRUE(sleeps.empty());
}

TEST(TcpForwarderUnitTest, CopiesRefuseMissingSides) {
  auto log = std::make_shared<LineLog>();
  auto relay = NewTcpForwarder({WithLogger(log)});
  // A missing side is reported twice, in the returned error and in the log, and each direction has
  // its own code there.
  EXPECT_EQ(relay->Write(nullptr, nullptr).error, "error write. io.Writer or io.Reader is nil");
  EXPECT_EQ(relay->Read(nullptr, nullptr).error, "error read. io.Writer or io.Reader is nil");
  EXPECT_EQ(log->Lines(),
            (std::vector<std::string>{"KX130010|error write. io.Writer or io.Reader is nil",
                                      "KX130015|error read. io.Writer or io.Reader is nil"}));
}

TEST(TcpForwarderUnitTest, KeyResetOfABadKeyGivesNoAnswer) {
  auto log = std::make_shared<LineLog>();
  auto relay = NewTcpForwarder({WithLogger(log)});
  // A cut-off key must not throw out of KeyReset: the failure is logged, and the caller gets
  // project code 0 and an empty answer.
  const KeyResetAnswer a = relay->KeyReset(147, "x4c1p200128hj", "127.0.0.1");
  EXPECT_EQ(a.pcode, 0);
  EXPECT_TRUE(a.answer.empty());
  ASSERT_EQ(log->LinesWith("KX130019|Recover ").size(), 1u);
  EXPECT_EQ(log->All().find("x4c1p200128hj"), std::string::npos);
  // The relay has no key configured, so the answer is built from the key passed in. For code 1 the
  // IP is left out.
  EXPECT_EQ(relay->KeyReset(1, kKey, "10.0.0.1").answer, ExpectedAnswer(1, ""));
  EXPECT_EQ(relay->KeyReset(147, kKey, "10.0.0.1").answer, ExpectedAnswer(147, "10.0.0.1"));
}

TEST(AllowedTargetsOfTest, CollectorHostsThenTheExtraList) {
  // Hosts are trimmed and given the port, and the empty one is dropped. Extra entries follow with
  // their own ports, and the empty pieces between and after the commas vanish.
  EXPECT_EQ(AllowedTargetsOf({"10.0.0.1", " c2 ", ""}, 6600, " a:1 ,, b:2,"),
            (std::vector<std::string>{"10.0.0.1:6600", "c2:6600", "a:1", "b:2"}));
  EXPECT_TRUE(AllowedTargetsOf({}, 6600, "").empty());
}

}  // namespace
}  // namespace tarvek::agent::forwarder
