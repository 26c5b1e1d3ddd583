/*
 * Checks the receiver's unix datagram socket with real sockets in the fixture's home directory:
 * replacing a stale file, waiting for an occupied path, the file's mode and group, and refusing
 * names with a slash. The socket cases set the configuration, call Start, which returns once the
 * path is bound, then send through UnixClient and wait for the datagram in f.Main(). Replies go to
 * the path a client has bound itself to, so a client without one can send but is not kept. The
 * client map is tested on a bare UnixSession, without Start.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/intake/udp_receiver.h"
#include "tests/agent/intake/receiver_fixture.h"

namespace tarvek::agent::intake {
namespace {

using testing::ReceiverFixture;
using testing::Text;
using testing::WaitUntil;

// The struct starts zeroed and the copy stops one byte short of sun_path, so the path stays
// null-terminated.
sockaddr_un UnixAddr(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  return addr;
}

// A unix datagram socket bound at `path` (empty: unbound), closed with the object.
class UnixClient {
 public:
  // Binding creates the socket file at `path`, and that path is the address the receiver sees as
  // the sender and can answer.
  explicit UnixClient(const std::string& path = "") : fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
    if (!path.empty()) {
      const sockaddr_un addr = UnixAddr(path);
      ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    }
  }
  // Closing does not unlink the file of a bound socket, which is how the tests below leave a stale
  // socket behind.
  ~UnixClient() { ::close(fd_); }
  UnixClient(const UnixClient&) = delete;
  UnixClient& operator=(const UnixClient&) = delete;
  // True when the whole text went out; an empty text counts as sent, since sendto then returns 0.
  bool SendTo(const std::string& path, const std::string& text) const {
    const sockaddr_un addr = UnixAddr(path);
    return ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&addr),
                    sizeof(addr)) == static_cast<ssize_t>(text.size());
  }
  std::string Receive(int ms = 2000) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return "<none>";
    char buf[64];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_;
};

TEST(ReceiverUnixTest, StaleSocketIsReplacedAndTheNewOneIs0660) {
  ReceiverFixture f([](config::Config& c) {
    c.UnixSocketEnabled = true;
    c.UnixSocket = "t.sock";
  });
  const std::string path = (f.home() / "t.sock").string();
  { UnixClient stale(path); }  // bound, then closed: a socket file nobody listens on
  Receiver& r = f.Start();     // returns once bound
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  const std::string client_path = (f.home() / "client.sock").string();
  UnixClient named(client_path);
  UnixClient unnamed;
  // The unnamed client sends first, so index 0 is its empty datagram and index 1 the greeting.
  ASSERT_TRUE(unnamed.SendTo(path, ""));
  ASSERT_TRUE(named.SendTo(path, "hello"));
  ASSERT_TRUE(WaitUntil([&] { return f.Main().size() == 2; }));
  EXPECT_TRUE(f.Main()[0].data.empty());
  EXPECT_EQ(Text(f.Main()[1]), "hello");
  EXPECT_EQ(f.Main()[1].sender.kind, SenderKind::kUnix);
  ASSERT_TRUE(WaitUntil([&] { return r.UnixClientCount() == 1; }));  // unnamed senders are not kept
  r.SendSession(41, 0, {});
  EXPECT_EQ(named.Receive(), "41,0,");
}

TEST(ReceiverUnixTest, RegularFileOrLiveSocketStaysUntilItGoes) {
  enum class Kind { kRegularFile, kLiveSocket };
  for (const Kind kind : {Kind::kRegularFile, Kind::kLiveSocket}) {
    SCOPED_TRACE(kind == Kind::kRegularFile ? "regular file" : "live socket");
    ReceiverFixture f([](config::Config& c) {
      c.UnixSocketEnabled = true;
      c.UnixSocket = "t.sock";
    });
    const std::string path = (f.home() / "t.sock").string();
    std::unique_ptr<UnixClient> live;
    if (kind == Kind::kRegularFile) {
      std::ofstream(path) << "keep me";
    } else {
      live = std::make_unique<UnixClient>(path);
    }
    // Start blocks while the path is taken, so it runs on its own thread and leaves this one free
    // to clear the path.
    std::thread start([&] { f.Start(); });
    // KX884 shows that an attempt was turned away; without this wait the checks below could run
    // before the receiver had tried the path.
    ASSERT_TRUE(WaitUntil([&] { return f.Logged("KX884"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a few retries
    if (kind == Kind::kRegularFile) {
      std::ifstream in(path);
      std::string content;
      std::getline(in, content);
      EXPECT_EQ(content, "keep me");
      std::filesystem::remove(path);
    } else {
      // Still the other listener's: what is sent to the path reaches it.
      UnixClient probe;
      ASSERT_TRUE(probe.SendTo(path, "still mine"));
      EXPECT_EQ(live->Receive(), "still mine");
      live.reset();  // its file stays behind, now a socket nobody listens on
    }
    start.join();  // bound once the file is gone or its listener is
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    UnixClient sender;
    ASSERT_TRUE(sender.SendTo(path, "to the agent"));
    ASSERT_TRUE(WaitUntil([&] { return f.Main().size() == 1; }));
    EXPECT_EQ(Text(f.Main()[0]), "to the agent");
  }
}

// A group the process may give its files, other than its own when it can (root: any group).
std::pair<std::string, gid_t> GivableGroup() {
  // The first call only asks for the number of groups, the second fills the list; max turns the -1
  // of a failure into an empty list.
  std::vector<gid_t> candidates(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
  candidates.resize(static_cast<size_t>(
      std::max(::getgroups(static_cast<int>(candidates.size()), candidates.data()), 0)));
  if (::geteuid() == 0) {
    for (gid_t g = 1; g < 100; ++g) candidates.push_back(g);
  }
  const gid_t own = ::getegid();
  // The first named group other than the own one wins. Its name is copied into the returned pair,
  // because getgrgid may reuse its buffer on the next call.
  for (const gid_t gid : candidates) {
    const group* g = gid == own ? nullptr : ::getgrgid(gid);
    if (g != nullptr) return {g->gr_name, gid};
  }
  const group* g = ::getgrgid(own);
  return g == nullptr ? std::pair<std::string, gid_t>{"", 0}
                      : std::pair{std::string(g->gr_name), own};
}

TEST(ReceiverUnixTest, SocketGetsTheConfiguredGroupOrKeepsItsOwn) {
  const auto [name, gid] = GivableGroup();
  if (name.empty()) GTEST_SKIP() << "no group with a name for this process";
  struct Case {
    std::string group;
    gid_t want;
    bool logged;
  };
  // A known group changes the file's gid and logs nothing; an unknown one leaves the process's
  // effective gid and logs KX884. The socket is bound in both cases.
  for (const Case& c : {Case{name, gid, false}, Case{"no-such-group-rx", ::getegid(), true}}) {
    SCOPED_TRACE(c.group);
    ReceiverFixture f([&c](config::Config& conf) {
      conf.UnixSocketEnabled = true;
      conf.UnixSocket = "t.sock";
      conf.UnixSocketGroup = c.group;
    });
    f.Start();  // returns once bound, whatever the group
    struct stat st {};
    ASSERT_EQ(::lstat((f.home() / "t.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_gid, c.want);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(f.Logged("KX884"), c.logged);
  }
}

// Driven directly: the registrar's step must stay cheap at the bound, and a sender's snapshot
// never changes under it.
TEST(ReceiverUnixTest, ClientMapKeepsTheNewestNamesUpToItsBound) {
  ReceiverFixture f;
  const ReceiverEnv env = f.Env();
  UnixSession session(env);
  const auto name = [](size_t i) { return "/c/" + std::to_string(i); };
  // Names 0 to kUnixClientLimit are one more than fit, so name 0 has to go.
  for (size_t i = 0; i < kUnixClientLimit + 1; ++i) session.Record(name(i));
  session.Record(name(1));  // seen again: keeps its age
  EXPECT_EQ(session.ClientCount(), static_cast<int>(kUnixClientLimit));
  const auto before = session.Clients();
  EXPECT_EQ(before->size(), kUnixClientLimit);
  EXPECT_EQ(before->count(name(0)), 0u);  // the oldest went first
  EXPECT_EQ(before->count(name(1)), 1u);
  EXPECT_EQ(before->count(name(kUnixClientLimit)), 1u);
  EXPECT_EQ(session.Clients(), before);  // no new name, the same snapshot

  // Although it was recorded twice, name 1 is still the oldest and makes room here; an order by
  // last use would have dropped name 2 instead.
  session.Record(name(kUnixClientLimit + 1));
  EXPECT_EQ(before->count(name(1)), 1u);  // the snapshot stays as it was
  EXPECT_EQ(before->count(name(kUnixClientLimit + 1)), 0u);
  const auto after = session.Clients();
  EXPECT_EQ(after->count(name(1)), 0u);
  EXPECT_EQ(after->count(name(2)), 1u);
  EXPECT_EQ(after->count(name(kUnixClientLimit + 1)), 1u);
  EXPECT_EQ(after->size(), kUnixClientLimit);
}

TEST(ReceiverUnixTest, NameWithASlashOrDotsIsRefused) {
  for (const char* name : {"../t.sock", "a/t.sock"}) {
    SCOPED_TRACE(name);
    ReceiverFixture f([name](config::Config& c) { c.UnixSocket = name; });
    Receiver r(f.Env());
    EXPECT_FALSE(r.GetUnixSession().Open());
    EXPECT_TRUE(f.Logged("KX884"));
    // For "../t.sock" this is where the file would have landed.
    EXPECT_FALSE(std::filesystem::exists(f.home().parent_path() / "t.sock"));
  }
}

}  // namespace
}  // namespace tarvek::agent::intake
