// Test fixture of the datagram receiver: a ReceiverEnv over a replaceable configuration (port 0,
// a temporary agent home), recorded log lines (one code can be held), shutdown and exit, and a
// dispatch the test sets; a clock whose time stands still; plus plain sockets that play the
// language side.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/intake/udp_receiver.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/util/dateutil/clock.h"
#include "tests/testing/config_record.h"

namespace tarvek::agent::intake::testing {

// Polls `done` every 5 ms for up to `ms`; its last answer.
inline bool WaitUntil(const std::function<bool()>& done, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::string Text(const Datagram& d) { return std::string(d.data.begin(), d.data.end()); }

// A UDP socket bound to a free loopback port, which `port` receives: another process holding the
// port the receiver is told to take. The caller closes it.
inline int HoldLoopbackUdpPort(int& port) {
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(holder);
    return -1;
  }
  socklen_t len = sizeof(addr);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return holder;
}

// A clock whose time moves only by Advance: a timed wait on it ends when its waiter is woken,
// never because the time ran out. (Each WaitFor returns after a few ms of real time, as a
// spurious wake, and its caller finds its time not yet over.) Records which threads waited for
// how long.
class FrozenClock final : public dateutil::Clock {
 public:
  int64_t SystemNow() const override { return now_.load(); }
  void Sleep(int64_t ms) override {
    Mutex mu;
    CondVar cv;
    MutexLock lock(mu);
    const int64_t end = SystemNow() + ms;
    while (SystemNow() < end) WaitFor(lock, cv, end - SystemNow());
  }
  void WaitFor(MutexLock& lock, CondVar& cv, int64_t ms) override {
    if (ms <= 0) return;
    {
      MutexLock own(mu_);
      waiters_[ms].insert(std::this_thread::get_id());
    }
    cv.WaitFor(lock, 5);
  }

  void Advance(int64_t ms) { now_.fetch_add(ms); }
  // Threads that have waited (or wait) exactly ms.
  size_t Waiters(int64_t ms) const {
    MutexLock own(mu_);
    const auto it = waiters_.find(ms);
    return it == waiters_.end() ? 0 : it->second.size();
  }

 private:
  std::atomic<int64_t> now_{1'700'000'000'000};
  mutable Mutex mu_;
  std::map<int64_t, std::set<std::thread::id>> waiters_ GUARDED_BY(mu_);
};

class ReceiverFixture {
 public:
  explicit ReceiverFixture(const std::function<void(config::Config&)>& change = nullptr) {
    home_ = std::filesystem::temp_directory_path() /
            ("rcv-" + std::to_string(::getpid()) + "-" + std::to_string(++Counter()));
    std::filesystem::create_directories(home_);
    SetConfig(change);
  }
  ~ReceiverFixture() {
    Hold(false);
    HoldLine("");
    receiver_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  // Port 0 on loopback, then `change`.
  void SetConfig(const std::function<void(config::Config&)>& change) {
    auto conf = agent::testing::ConfigWith([&](config::Config& c) {
      c.NetUdpPort = 0;
      if (change) change(c);
    });
    MutexLock lock(mu_);
    conf_ = std::move(conf);
  }

  ReceiverEnv Env() {
    ReceiverEnv env;
    env.config = [this] {
      MutexLock lock(mu_);
      return conf_;
    };
    env.process = [this](const Datagram& d) {
      if (process) {
        process(d);
        return;
      }
      MutexLock lock(mu_);
      while (held_) held_cv_.Wait(lock);
      main_.push_back(d);
    };
    env.process_tx_end = [this](const Datagram& d) {
      if (process_tx_end) {
        process_tx_end(d);
        return;
      }
      MutexLock lock(mu_);
      txend_.push_back(d);
    };
    env.print = [this](std::string_view code, std::string_view text) {
      MutexLock lock(mu_);
      while (!held_code_.empty() && code == held_code_) held_cv_.Wait(lock);
      lines_.emplace_back(std::string(code), std::string(text));
    };
    env.set_shutdown = [this] {
      MutexLock lock(mu_);
      shutdown_ = true;
    };
    env.end_process = [this](int status) {
      MutexLock lock(mu_);
      exits_.push_back(status);
    };
    env.home = [this] { return home_.string(); };
    if (clock != nullptr) env.clock = clock;
    env.retry_ms = 50;
    env.check_ms = 50;
    env.poll_ms = poll_ms;
    return env;
  }

  // Makes the receiver (set `process` / `process_tx_end` first to replace the recording).
  Receiver& Start() {
    receiver_ = std::make_unique<Receiver>(Env());
    receiver_->StartUdp();
    return *receiver_;
  }
  Receiver& receiver() { return *receiver_; }
  // While held, the recording main worker waits before it records a datagram.
  void Hold(bool held) {
    {
      MutexLock lock(mu_);
      held_ = held;
    }
    held_cv_.NotifyAll();
  }
  // A thread that logs `code` waits there until another code (empty: none) is held: e.g. "KX632"
  // holds the UDP keeper just before it binds.
  void HoldLine(const std::string& code) {
    {
      MutexLock lock(mu_);
      held_code_ = code;
    }
    held_cv_.NotifyAll();
  }
  int Port() { return receiver_->GetUdpSession().LocalPort(); }
  bool WaitBound() {
    return WaitUntil([this] { return receiver_->GetUdpSession().LocalPort() != 0; });
  }

  std::vector<Datagram> Main() const {
    MutexLock lock(mu_);
    return main_;
  }
  std::vector<Datagram> TxEnd() const {
    MutexLock lock(mu_);
    return txend_;
  }
  std::vector<std::pair<std::string, std::string>> Lines() const {
    MutexLock lock(mu_);
    return lines_;
  }
  bool Logged(std::string_view code) const { return !Texts(code).empty(); }
  // The texts logged with `code`, oldest first.
  std::vector<std::string> Texts(std::string_view code) const {
    std::vector<std::string> out;
    for (const auto& [c, t] : Lines()) {
      if (c == code) out.push_back(t);
    }
    return out;
  }
  std::vector<int> Exits() const {
    MutexLock lock(mu_);
    return exits_;
  }
  bool Shutdown() const {
    MutexLock lock(mu_);
    return shutdown_;
  }
  const std::filesystem::path& home() const { return home_; }

  // Set before Start; called on the worker threads.
  std::function<void(const Datagram&)> process;
  std::function<void(const Datagram&)> process_tx_end;
  // Set before Start: the env's clock (null: the system clock; not owned) and poll_ms.
  dateutil::Clock* clock = nullptr;
  int poll_ms = 20;

 private:
  static int& Counter() {
    static int n = 0;
    return n;
  }

  std::filesystem::path home_;
  mutable Mutex mu_;
  std::shared_ptr<const config::Config> conf_ GUARDED_BY(mu_);
  std::vector<Datagram> main_ GUARDED_BY(mu_);
  std::vector<Datagram> txend_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> lines_ GUARDED_BY(mu_);
  std::vector<int> exits_ GUARDED_BY(mu_);
  bool shutdown_ GUARDED_BY(mu_) = false;
  bool held_ GUARDED_BY(mu_) = false;
  std::string held_code_ GUARDED_BY(mu_);
  CondVar held_cv_;
  std::unique_ptr<Receiver> receiver_;
};

// A UDP socket of the language side, bound to 127.0.0.1 on a port of its own.
class UdpClient {
 public:
  UdpClient() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~UdpClient() { ::close(fd_); }
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  int port() const { return port_; }
  bool SendTo(int port, std::string_view text) const {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                    sizeof(addr)) == static_cast<ssize_t>(text.size());
  }
  // The next datagram within ms, or "<none>".
  std::string Receive(int ms = 2000) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return "<none>";
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace tarvek::agent::intake::testing
