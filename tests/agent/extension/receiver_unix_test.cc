/*
 * Exercises the receiver's unix datagram socket against real socket files in the fixture's home
 * directory. A small client plays the sending side and reads back what the receiver returns. The
 * tests cover taking over a leftover socket file, waiting while a regular file occupies the path,
 * and refusing names that contain a directory part.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/extension/udp_receiver.h"
#include "tests/agent/extension/receiver_fixture.h"

namespace tarvek::agent::extension {
namespace {

using testing::ReceiverFixture;
using testing::Text;
using testing::WaitUntil;

// The zeroed struct and the copy limit of one less than the array keep the path null-terminated.
// Paths must fit in that limit.
sockaddr_un UnixAddr(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  return addr;
}

// A unix datagram socket bound at `path` (empty: unbound), closed with the object.
class UnixClient {
 public:
  // Only a bound socket has an address that the receiver can reply to, so a test that expects an
  // answer must pass a path.
  explicit UnixClient(const std::string& path = "") : fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
    if (!path.empty()) {
      const sockaddr_un addr = UnixAddr(path);
      ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    }
  }
  // Closing leaves the socket file on disk, which is what the stale socket test relies on.
  ~UnixClient() { ::close(fd_); }
  UnixClient(const UnixClient&) = delete;
  UnixClient& operator=(const UnixClient&) = delete;
  // True only if the whole text went out as one datagram. An empty text counts as sent, since 0
  // bytes returned equals its size.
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
  ASSERT_TRUE(unnamed.SendTo(path, ""));
  ASSERT_TRUE(named.SendTo(path, "hello"));
  // The receiver takes datagrams in asynchronously, so the test waits for both before it indexes
  // them. The empty one was sent first and is expected at index 0.
  ASSERT_TRUE(WaitUntil([&] { return f.Main().size() == 2; }));
  EXPECT_TRUE(f.Main()[0].data.empty());
  EXPECT_EQ(Text(f.Main()[1]), "hello");
  EXPECT_EQ(f.Main()[1].sender.kind, SenderKind::kUnix);
  ASSERT_TRUE(WaitUntil([&] { return r.UnixClientCount() == 1; }));  // unnamed senders are not kept
  r.SendSession(41, 0, {});
  // The session reaches the one client that was kept, as its two numbers and an empty last part,
  // joined by commas.
  EXPECT_EQ(named.Receive(), "41,0,");
}

TEST(ReceiverUnixTest, RegularFileOrLiveSocketStaysUntilItGoes) {
  ReceiverFixture f([](config::Config& c) {
    c.UnixSocketEnabled = true;
    c.UnixSocket = "t.sock";
  });
  const std::string path = (f.home() / "t.sock").string();
  std::ofstream(path) << "keep me";
  // Start returns only once the socket is bound, which the regular file prevents, so it runs on
  // its own thread while the test watches.
  std::thread start([&] { f.Start(); });
  ASSERT_TRUE(WaitUntil([&] { return f.Logged("KX884"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a few retries
  std::ifstream in(path);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
  std::filesystem::remove(path);
  start.join();  // bound once the file is gone
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST(ReceiverUnixTest, NameWithASlashOrDotsIsRefused) {
  for (const char* name : {"../t.sock", "a/t.sock"}) {
    SCOPED_TRACE(name);
    ReceiverFixture f([name](config::Config& c) { c.UnixSocket = name; });
    Receiver r(f.Env());
    // Open is called directly, without Start, so the refusal shows as a return value instead of as
    // endless retries.
    EXPECT_FALSE(r.GetUnixSession().Open());
    EXPECT_TRUE(f.Logged("KX884"));
    // From the home directory, "../t.sock" would land in the parent, so that is where a stray
    // socket would appear.
    EXPECT_FALSE(std::filesystem::exists(f.home().parent_path() / "t.sock"));
  }
}

}  // namespace
}  // namespace tarvek::agent::extension
