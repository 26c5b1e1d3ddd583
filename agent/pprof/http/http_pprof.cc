#include "agent/pprof/http/http_pprof.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <httplib.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "agent/pprof/cpu_profiler.h"
#include "common/base/check.h"
#include "common/base/format.h"
#include "common/base/mutex.h"
#include "common/base/strconv.h"
#include "common/util/iputil/iputil.h"

namespace tarvek::agent::pprof {
namespace {

constexpr int64_t kDefaultProfileSeconds = 30;
constexpr char kText[] = "text/plain; charset=utf-8";

// The request line, headers and chunk framing that a request may carry besides its body.
constexpr size_t kHeadAllowance = 16 * 1024;

using SteadyClock = std::chrono::steady_clock;

// Set on the workers of NamedPool: the server serves connections there only.
thread_local bool on_worker = false;

// Waits up to `ms` for `events` on `fd`; whether they came.
bool WaitFd(int fd, short events, int64_t ms) {
  pollfd p{fd, events, 0};
  const int wait = static_cast<int>(std::clamp<int64_t>(ms, 0, std::numeric_limits<int>::max()));
  int n;
  do {
    n = ::poll(&p, 1, wait);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// One connection as the library's request parser reads it. Reads end at the connection's
// deadline, and once `budget` bytes have come in (the parser then fails the request: the library
// answers 400 and the connection is closed); each write waits at most `write_timeout_ms`.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, SteadyClock::time_point deadline, size_t budget,
                   int64_t write_timeout_ms)
      : fd_(fd), deadline_(deadline), budget_(budget), write_timeout_ms_(write_timeout_ms) {}

  bool is_readable() const override {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - SteadyClock::now());
    return pos_ < end_ || (left.count() > 0 && WaitFd(fd_, POLLIN, left.count()));
  }
  bool is_writable() const override { return WaitFd(fd_, POLLOUT, write_timeout_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == end_) {
      if (budget_ == 0 || !is_readable()) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buf_, std::min(sizeof buf_, budget_), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n < 0 ? -1 : 0;
      budget_ -= static_cast<size_t>(n);
      pos_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, end_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(false, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  void Address(bool peer, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    sockaddr* sa = reinterpret_cast<sockaddr*>(&addr);
    if ((peer ? ::getpeername(fd_, sa, &len) : ::getsockname(fd_, sa, &len)) != 0) return;
    if (const std::optional<iputil::SocketHost> a = iputil::SocketAddressHost(addr)) {
      ip = a->host;
      port = a->port;
    } else {
      ip.clear();
    }
  }

  const int fd_;
  const SteadyClock::time_point deadline_;
  size_t budget_;
  const int64_t write_timeout_ms_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t end_ = 0;
};

// The library's server, reading each connection through a ConnectionStream for one request, on
// the pool's workers only: called on another thread (the accept loop, when every worker is
// busy) it closes the connection at once.
class BoundedServer final : public httplib::Server {
 public:
  explicit BoundedServer(const PProfHttpServer::Limits& limits) : limits_(limits) {}

  // Once bound: a burst of connections waits in the kernel's queue (holding no descriptor of
  // ours) until the accept loop serves or closes them, where the library's short queue would
  // drop them and leave their clients to retry seconds later.
  void WidenListenQueue() { ::listen(svr_sock_, kListenQueue); }

 private:
  static constexpr int kListenQueue = 128;

  bool process_and_close_socket(socket_t sock) override {
    bool served = false;
    if (on_worker) {
      ConnectionStream stream(
          sock, SteadyClock::now() + std::chrono::milliseconds(limits_.request_timeout_ms),
          limits_.max_body + kHeadAllowance,
          static_cast<int64_t>(write_timeout_sec_) * 1000 + write_timeout_usec_ / 1000);
      bool closed = false;
      served = process_request(stream, /*close_connection=*/true, closed, nullptr);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
  }

  const PProfHttpServer::Limits limits_;
};

// The worker threads of the server, named, joined by shutdown(). Each job holds one of `n`
// slots from enqueue until it has run; a job that finds none free runs at once on the thread
// that enqueues it (the accept loop), where BoundedServer closes its connection.
class NamedPool final : public httplib::TaskQueue {
 public:
  explicit NamedPool(int n) : free_(n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~NamedPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    bool queued = false;
    {
      MutexLock guard(mu_);
      if (free_ > 0) {
        --free_;
        jobs_.push_back(std::move(fn));
        queued = true;
      }
    }
    if (queued) {
      cv_.NotifyOne();
    } else {
      fn();
    }
  }

  void shutdown() override {
    {
      MutexLock guard(mu_);
      stop_ = true;
    }
    cv_.NotifyAll();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void Work() {
    pthread_setname_np(pthread_self(), "pprof-http");
    on_worker = true;
    while (true) {
      std::function<void()> job;
      {
        MutexLock lock(mu_);
        while (!stop_ && jobs_.empty()) cv_.Wait(lock);
        if (jobs_.empty()) return;  // stopping, and every accepted connection was handled
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
      MutexLock lock(mu_);
      ++free_;
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  int free_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;  // set in the constructor, joined by shutdown
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void NoSniff(httplib::Response& res) { res.set_header("X-Content-Type-Options", "nosniff"); }

void ServeError(httplib::Response& res, int status, const std::string& text) {
  NoSniff(res);
  res.status = status;
  res.set_content(text + "\n", kText);
}

// The live threads as "id name" lines, by id.
std::vector<std::pair<int64_t, std::string>> LiveThreads() {
  std::vector<std::pair<int64_t, std::string>> threads;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return threads;
  while (const dirent* entry = ::readdir(dir)) {
    const Parsed<int64_t> id = ParseInt(entry->d_name);
    if (!id.ok()) continue;
    std::string name = ReadFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    threads.emplace_back(id.value, std::move(name));
  }
  ::closedir(dir);
  std::sort(threads.begin(), threads.end());
  return threads;
}

std::string IndexPage() {
  const size_t threads = LiveThreads().size();
  std::string page =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/\n<br>\n"
      "<p>Types of profiles available:</p>\n<table>\n"
      "<thead><td>Count</td><td>Profile</td></thead>\n";
  page += Sprintf("<tr><td>%d</td><td><a href='threads'>threads</a></td></tr>\n",
                  static_cast<int64_t>(threads));
  for (const char* name : {"cmdline", "profile", "symbol"}) {
    page += Sprintf("<tr><td></td><td><a href='%s'>%s</a></td></tr>\n", name, name);
  }
  page +=
      "</table>\n<br>\n<p>Profile Descriptions:</p>\n<ul>\n"
      "<li><div class=profile-name>cmdline: </div> The command line of the agent</li>\n"
      "<li><div class=profile-name>profile: </div> CPU profile over the period given by the "
      "seconds parameter (30 by default)</li>\n"
      "<li><div class=profile-name>symbol: </div> Function names of program addresses</li>\n"
      "<li><div class=profile-name>threads: </div> Live threads of the agent</li>\n"
      "</ul>\n</body>\n</html>\n";
  return page;
}

// Parses an address word as ParseUint with base prefixes: "0x" hexadecimal, "0b" binary, "0o"
// or a leading 0 octal, else decimal. 0 when malformed.
uint64_t ParseAddress(std::string_view word) {
  int base = 10;
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    base = 16;
    word.remove_prefix(2);
  } else if (word.size() > 2 && word[0] == '0' && (word[1] == 'b' || word[1] == 'B')) {
    base = 2;
    word.remove_prefix(2);
  } else if (word.size() > 2 && word[0] == '0' && (word[1] == 'o' || word[1] == 'O')) {
    base = 8;
    word.remove_prefix(2);
  } else if (word.size() > 1 && word[0] == '0') {
    base = 8;
    word.remove_prefix(1);
  }
  const Parsed<uint64_t> n = ParseUint(word, base);
  return n.ok() ? n.value : 0;
}

// The name of the function that holds `pc` in a loaded shared object, demangled; "" when none.
std::string FunctionName(uint64_t pc) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(static_cast<uintptr_t>(pc)), &info) == 0 ||
      info.dli_sname == nullptr) {
    return {};
  }
  int status = 0;
  std::unique_ptr<char, decltype(&::free)> demangled(
      abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(info.dli_sname);
}

std::string SymbolAnswer(std::string_view words) {
  std::string out = "num_symbols: 1\n";
  while (true) {
    const size_t plus = words.find('+');
    const uint64_t pc = ParseAddress(words.substr(0, plus));
    if (pc != 0) {
      if (const std::string name = FunctionName(pc); !name.empty()) {
        out += Sprintf("0x%x %s\n", pc, name);
      }
    }
    if (plus == std::string_view::npos) break;
    words.remove_prefix(plus + 1);
  }
  return out;
}

}  // namespace

struct PProfHttpServer::Impl {
  Impl(dateutil::Clock* c, Limits l) : clock(Required(c)), limits(l), server(limits) {}

  static dateutil::Clock& Required(dateutil::Clock* c) {
    CHECK(c != nullptr) << "diagnostics server without a clock";
    return *c;
  }

  // Waits up to ms of the clock or until the server closes; true when it closed.
  bool WaitOrClosed(int64_t ms) {
    MutexLock lock(mu);
    const int64_t start = clock.SystemNow();
    while (!closed) {
      const int64_t left = ms - (clock.SystemNow() - start);
      if (left <= 0) return false;
      clock.WaitFor(lock, cv, left);
    }
    return true;
  }

  void Profile(const httplib::Request& req, httplib::Response& res) {
    int64_t seconds = ParseInt(req.get_param_value("seconds")).Or(0);
    if (seconds <= 0) seconds = kDefaultProfileSeconds;
    constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max();
    const int64_t ms = seconds > kMaxMs / 1000 ? kMaxMs : seconds * 1000;

    std::string path = (std::filesystem::temp_directory_path() / "tarvek-pprof-XXXXXX").string();
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
      ServeError(res, 500,
                 "Could not enable CPU profiling: " + std::generic_category().message(errno));
      return;
    }
    ::close(fd);
    if (const Result<void> started = StartCpuProfile(path); !started.ok()) {
      ::unlink(path.c_str());
      ServeError(res, 500, "Could not enable CPU profiling: " + started.error());
      return;
    }
    WaitOrClosed(ms);
    StopCpuProfile();
    std::string content = ReadFile(path);
    ::unlink(path.c_str());
    NoSniff(res);
    res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
    res.set_content(std::move(content), "application/octet-stream");
  }

  void Register() {
    server.new_task_queue = [workers = std::max(1, limits.max_connections)] {
      return std::make_unique<NamedPool>(workers).release();
    };
    // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which would let a second
    // server share a port that is in use instead of failing to bind.
    server.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // A longer declared body is answered 413 by the library; a chunked body, or one read until
    // the peer closes, is cut by the connection's budget (BoundedServer) and checked here.
    server.set_payload_max_length(limits.max_body);
    server.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
      std::string cmdline = ReadFile("/proc/self/cmdline");
      if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
      NoSniff(res);
      res.set_content(cmdline, kText);
    });
    server.Get("/debug/pprof/profile",
               [this](const httplib::Request& req, httplib::Response& res) { Profile(req, res); });
    const auto symbol = [](std::string_view words, httplib::Response& res) {
      NoSniff(res);
      res.set_content(SymbolAnswer(words), kText);
    };
    server.Get("/debug/pprof/symbol",
               [symbol](const httplib::Request& req, httplib::Response& res) {
                 const size_t query = req.target.find('?');
                 symbol(query == std::string::npos ? std::string_view()
                                                   : std::string_view(req.target).substr(query + 1),
                        res);
               });
    server.Post("/debug/pprof/symbol",
                [this, symbol](const httplib::Request& req, httplib::Response& res) {
                  if (req.body.size() > limits.max_body) {
                    ServeError(res, 413, "Request body too large");
                  } else {
                    symbol(req.body, res);
                  }
                });
    server.Get("/debug/pprof/trace", [](const httplib::Request&, httplib::Response& res) {
      ServeError(res, 501, "Could not enable tracing: this runtime has no execution tracer");
    });
    server.Get(R"(/debug/pprof/(.*))", [](const httplib::Request& req, httplib::Response& res) {
      const std::string name = req.matches[1];
      if (name.empty()) {
        res.set_content(IndexPage(), "text/html; charset=utf-8");
      } else if (name == "threads") {
        std::string text =
            Sprintf("threads profile: total %d\n", static_cast<int64_t>(LiveThreads().size()));
        for (const auto& [id, thread_name] : LiveThreads()) {
          text += Sprintf("%d %s\n", id, thread_name);
        }
        NoSniff(res);
        res.set_content(text, kText);
      } else {
        ServeError(res, 404, "Unknown profile");
      }
    });
  }

  dateutil::Clock& clock;
  const Limits limits;
  BoundedServer server;
  Mutex mu;
  CondVar cv;  // wakes profile periods at close
  bool closed GUARDED_BY(mu) = false;
  bool serving GUARDED_BY(mu) = false;  // bound, serving call not returned
  std::atomic<int> port{0};
};

PProfHttpServer::PProfHttpServer(dateutil::Clock* clock, Limits limits)
    : impl_(std::make_unique<Impl>(clock, limits)) {
  impl_->Register();
}

PProfHttpServer::~PProfHttpServer() { Close(); }

std::string PProfHttpServer::ListenAndServe(const std::string& address) {
  const Result<ListenAddress> parsed = ParseListenAddress(address);
  if (!parsed.ok()) return "listen tcp " + address + ": " + parsed.error();
  std::string host = parsed.value().host;
  if (IsLocalhostName(host)) host = "127.0.0.1";
  if (host.empty()) host = "0.0.0.0";
  {
    // Bound and marked serving in one hold, so that Close either comes first (nothing is bound)
    // or finds the server serving and stops it.
    MutexLock guard(impl_->mu);
    if (impl_->closed) return std::string(kServerClosed);
    errno = 0;
    const int port =
        parsed.value().port == 0
            ? impl_->server.bind_to_any_port(host)
            : (impl_->server.bind_to_port(host, parsed.value().port) ? parsed.value().port : -1);
    if (port < 0) {
      const int err = errno;
      return "listen tcp " + address +
             ": bind: " + (err != 0 ? std::generic_category().message(err) : std::string("failed"));
    }
    impl_->server.WidenListenQueue();
    impl_->port.store(port);
    impl_->serving = true;
  }
  impl_->server.listen_after_bind();
  bool closed;
  {
    MutexLock guard(impl_->mu);
    impl_->serving = false;
    impl_->port.store(0);
    closed = impl_->closed;
  }
  impl_->cv.NotifyAll();
  return closed ? std::string(kServerClosed) : "accept tcp " + address + ": failed";
}

std::string PProfHttpServer::Close() {
  MutexLock lock(impl_->mu);
  impl_->closed = true;
  impl_->cv.NotifyAll();  // ends profile periods
  if (!impl_->serving) return {};
  // The serving call may not have entered its loop yet; the server can be stopped only once it
  // has, and only once.
  bool stopped = false;
  while (impl_->serving) {
    if (!stopped && impl_->server.is_running()) {
      impl_->server.stop();
      stopped = true;
    }
    impl_->cv.WaitFor(lock, 1);
  }
  return {};
}

int PProfHttpServer::Port() const { return impl_->port.load(); }

}  // namespace tarvek::agent::pprof
