#include "agent/intake/udp_receiver.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

#include "agent/config/key_reader.h"
#include "agent/intake/udp_dispatch.h"
#include "agent/util/sys/end_process.h"
#include "common/base/check.h"

namespace tarvek::agent::intake {

namespace {

// A reader's wait for a datagram before its task looks at the stop flag again.
constexpr int kReadWaitMs = 200;

// Room for the one control message a read asks for (SO_RXQ_OVFL), aligned as the kernel writes
// it.
struct alignas(cmsghdr) ControlBuffer {
  char bytes[CMSG_SPACE(sizeof(uint32_t))];
};

std::string ErrnoText(int err) { return std::strerror(err); }

void AppendNumber(std::string& out, int64_t value) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
  out.append(buf, end);
}

// Asks the kernel to send its drop counter with every datagram. A socket that refuses, or
// accepts and never sends it, only leaves KernelDrops unknown.
void EnableDropCounter(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on));
}

// The drop counter that came with a datagram read into `hdr`; false when none came (the kernel
// sends none while the socket has dropped nothing).
// (CMSG_NXTHDR takes the header as non-const; it only reads it.)
bool DropCounter(msghdr& hdr, uint32_t& counter) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&hdr); c != nullptr; c = CMSG_NXTHDR(&hdr, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
        c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
      std::memcpy(&counter, CMSG_DATA(c), sizeof(counter));
      return true;
    }
  }
  return false;
}

// Waits up to kReadWaitMs for a datagram (or an error) to be queued on `fd`, so that a reader
// looks at its stop flag at least that often. Called holding no lock.
void WaitReadableFd(int fd) {
  pollfd p{fd, POLLIN, 0};
  (void)::poll(&p, 1, kReadWaitMs);  // the next read tells what is there
}

// Gives the file at `path` the group `name`; an error text, empty on success.
std::string GiveGroup(const std::string& path, const std::string& name) {
  group entry{};
  group* found = nullptr;
  std::vector<char> buf(16384);
  const int rc = ::getgrnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found);
  if (found == nullptr) return rc == 0 ? "unknown group" : ErrnoText(rc);
  if (::chown(path.c_str(), static_cast<uid_t>(-1), found->gr_gid) != 0) return ErrnoText(errno);
  return "";
}

bool IsTimeout(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

std::string FaultText(const std::exception& fault) { return fault.what(); }

bool ValidSocketName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos &&
         name.find("..") == std::string::npos;
}

bool FillUnixAddr(const std::string& path, sockaddr_un& addr, socklen_t& len) {
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// Whether a unix datagram socket listens at `path`: a connect that is refused says nobody does.
bool SocketAlive(const std::string& path) {
  sockaddr_un addr;
  socklen_t len;
  if (!FillUnixAddr(path, addr, len)) return true;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  const int err = errno;
  ::close(fd);
  return rc == 0 || err != ECONNREFUSED;
}

}  // namespace

std::string CommandText(int32_t code, int64_t id, std::span<const int64_t> numbers) {
  std::string text;
  AppendNumber(text, code);
  text += ',';
  AppendNumber(text, id);
  text += ',';
  for (const int64_t n : numbers) {
    AppendNumber(text, n);
    text += ' ';
  }
  return text;
}

Socket::~Socket() { ::close(fd_); }

uint32_t Socket::AdvanceDrops(uint32_t counter) const {
  uint32_t seen = drops_seen_.load(std::memory_order_relaxed);
  // Newer modulo 2^32: less than half the counter's range ahead.
  while (static_cast<int32_t>(counter - seen) > 0) {
    if (drops_seen_.compare_exchange_weak(seen, counter, std::memory_order_relaxed)) {
      return counter - seen;
    }
  }
  return 0;
}

// ---- SocketSlot ----

SocketPtr SocketSlot::Get() const {
  MutexLock lock(mu_);
  return socket_;
}

void SocketSlot::Set(SocketPtr socket) {
  {
    MutexLock lock(mu_);
    socket_ = std::move(socket);
  }
  cv_.NotifyAll();
}

void SocketSlot::Clear() {
  SocketPtr old;
  {
    MutexLock lock(mu_);
    old.swap(socket_);
  }
  // Readers still waiting on it wake (end of input) and look for the next socket.
  if (old) ::shutdown(old->fd(), SHUT_RD);
}

SocketPtr SocketSlot::Wait(int64_t ms) const {
  MutexLock lock(mu_);
  const int64_t start = clock_.SystemNow();
  while (!socket_ && !released_) {
    const int64_t left = ms - (clock_.SystemNow() - start);
    if (left <= 0) break;
    clock_.WaitFor(lock, cv_, left);
  }
  return socket_;
}

void SocketSlot::Release() {
  {
    MutexLock lock(mu_);
    released_ = true;
  }
  cv_.NotifyAll();
}

// ---- UdpSession ----

int UdpSession::LocalPort() const {
  const SocketPtr conn = Conn();
  if (!conn) return 0;
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(conn->fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

int UdpSession::ClientCount() const {
  MutexLock lock(client_mu_);
  return static_cast<int>(clients_.size());
}

bool UdpSession::Open() {
  MutexLock session(session_mu_);
  if (Conn()) return true;
  const auto conf = env_.config();
  const std::string port = std::to_string(conf->NetUdpPort);
  int fd = -1;
  try {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string& host = conf->NetUdpListenHost;
    env_.print("KX632", "Net UDP: Try to.... localhost:" + port);
    const int rc =
        ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
      env_.print("KX633", std::string("Create UDP Error: ") + ::gai_strerror(rc));
      return false;
    }
    fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int err = errno;
    if (fd >= 0 && found->ai_family == AF_INET6) {
      // "::" listens on IPv4 too.
      const int off = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    }
    if (fd >= 0 && ::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
      err = errno;
      ::close(fd);
      fd = -1;
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
      if (err == EADDRINUSE) {
        // One agent per port: the process that holds it keeps serving.
        env_.set_shutdown();
        const std::string key = config::FileKey("net_udp_port", conf->AppType);
        env_.print("KX634", "Exit. UDP Bind Listener Error: " + ErrnoText(err) + " (" + key + "=" +
                                port + " is held by another process: stop it or change " + key +
                                ")");
        env_.end_process(1);
      }
      return false;
    }
    const int bytes = conf->NetUdpReadBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    EnableDropCounter(fd);
    conn_.Set(std::make_shared<const Socket>(fd));  // wakes the readers waiting for it
    fd = -1;
    env_.print("KX635", "Net UDP: Listener localhost:" + port +
                            ",ReadBuffer=" + std::to_string(conf->NetUdpReadBytes));
    return true;
  } catch (const std::exception& fault) {
    env_.print("KX633", "UDP open Recover: " + FaultText(fault));
    if (fd >= 0) ::close(fd);
    Close();
    return false;
  }
}

DatagramSender UdpSession::Register(const sockaddr_storage& addr, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    port = ntohs(in6->sin6_port);
  }
  (void)len;
  {
    MutexLock lock(client_mu_);
    if (!ports_.test(static_cast<size_t>(port))) {
      ports_.set(static_cast<size_t>(port));
      clients_.push_back(addr);
    }
  }
  return UdpSender(host, port);
}

void UdpSession::Send(const std::string& text) {
  std::vector<sockaddr_storage> clients;
  {
    MutexLock lock(client_mu_);
    clients = clients_;
  }
  if (clients.empty()) {
    env_.print("KX637", "session.ClientAddrList len: 0");
    return;
  }
  const SocketPtr conn = Conn();
  if (!conn) {
    env_.print("KX631", "socket closed");
    return;
  }
  for (const sockaddr_storage& addr : clients) {
    const socklen_t len = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::sendto(conn->fd(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr), len) < 0) {
      env_.print("KX631", ErrnoText(errno));
    }
  }
}

// ---- UnixSession ----

std::string UnixSession::Path() const {
  MutexLock lock(path_mu_);
  return path_;
}

std::shared_ptr<const UnixSession::ClientMap> UnixSession::Clients() const {
  MutexLock lock(map_mu_);
  if (!snapshot_) snapshot_ = std::make_shared<const ClientMap>(own_);
  return snapshot_;
}

int UnixSession::ClientCount() const {
  MutexLock lock(map_mu_);
  return static_cast<int>(own_.size());
}

bool UnixSession::Open() {
  MutexLock session(session_mu_);
  if (Conn()) return true;
  const auto conf = env_.config();
  int fd = -1;
  std::string temp;
  try {
    if (!ValidSocketName(conf->UnixSocket)) {
      env_.print("KX884", "Unix Bind Listener Error: socket name refused: " + conf->UnixSocket);
      return false;
    }
    const std::string path = env_.home() + "/" + conf->UnixSocket;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      // Only a socket nobody listens on is a leftover of ours to replace.
      if (!S_ISSOCK(st.st_mode)) {
        env_.print("KX884", "Unix Bind Listener Error: not a socket: " + path);
        return false;
      }
      if (SocketAlive(path)) {
        env_.print("KX884", "Unix Bind Listener Error: " + ErrnoText(EADDRINUSE) + ": " + path);
        return false;
      }
      ::unlink(path.c_str());
    }
    env_.print("KX882", "Net UDP: Try to.... localhost:" + path);
    // Bound under a temporary name and renamed once its mode is set, so that no sender meets
    // the socket with the default permissions.
    temp = env_.home() + "/." + conf->UnixSocket + "." + std::to_string(::getpid()) + ".tmp";
    sockaddr_un addr;
    socklen_t len;
    if (!FillUnixAddr(temp, addr, len) || path.size() >= sizeof(addr.sun_path)) {
      env_.print("KX884", "Unix Bind Listener Error: path too long: " + path);
      return false;
    }
    ::unlink(temp.c_str());
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EADDRINUSE) {
        env_.print("KX884", "Unix Bind Listener Error: " + ErrnoText(err) + ": " + path +
                                " (change " + config::FileKey("unix_socket", conf->AppType) + ")");
      }
      return false;
    }
    const bool ok = ::chmod(temp.c_str(), 0660) == 0;
    if (ok && !conf->UnixSocketGroup.empty()) {
      // A group that cannot be given narrows who may send; refusing to listen would lose
      // every sender's data instead.
      const std::string error = GiveGroup(temp, conf->UnixSocketGroup);
      if (!error.empty()) {
        env_.print("KX884", "Unix socket group " + conf->UnixSocketGroup + ": " + error +
                                ", the process's group is kept");
      }
    }
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
      ::unlink(temp.c_str());
      ::close(fd);
      return false;
    }
    const int bytes = conf->NetUdpReadBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    EnableDropCounter(fd);
    {
      MutexLock lock(path_mu_);
      path_ = path;
    }
    conn_.Set(std::make_shared<const Socket>(fd));
    env_.print("KX885", "Net UNIX: Listener localhost:" + path +
                            ",ReadBuffer=" + std::to_string(conf->NetUdpReadBytes));
    return true;
  } catch (const std::exception& fault) {
    env_.print("KX883", "Unix open Recover: " + FaultText(fault));
    if (fd >= 0) ::close(fd);
    Close();
    return false;
  }
}

void UnixSession::Record(const std::string& name) {
  sockaddr_un addr;
  socklen_t len;
  if (!FillUnixAddr(name, addr, len)) return;
  sockaddr_storage stored{};
  std::memcpy(&stored, &addr, sizeof(addr));
  MutexLock lock(map_mu_);
  if (!own_.emplace(name, stored).second) return;
  order_.push_back(name);
  while (order_.size() > kUnixClientLimit) {
    own_.erase(order_.front());
    order_.pop_front();
  }
  snapshot_.reset();
}

void UnixSession::Send(const std::string& text) {
  const auto clients = Clients();
  if (clients->empty()) {
    env_.print("KX887", "unixSession.ClientAddrMap len: 0");
    return;
  }
  const SocketPtr conn = Conn();
  if (!conn) {
    env_.print("KX881", "socket closed");
    return;
  }
  for (const auto& [name, addr] : *clients) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(&addr);
    const socklen_t len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(un->sun_path) + 1);
    if (::sendto(conn->fd(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr), len) < 0) {
      env_.print("KX881", ErrnoText(errno));
    }
  }
}

// ---- Receiver ----

// One UDP reader's buffers: kUdpReadBatch slots of kUdpReadBufferBytes, each with its sender
// address and room for the drop counter, described once for recvmmsg. The data buffer is made at
// the first read. The reader waits for its socket through its own epoll set, registered
// exclusively, so a datagram wakes one waiting reader, not all of them.
struct Receiver::UdpReadBatch {
  UdpReadBatch() : epoll_fd(::epoll_create1(EPOLL_CLOEXEC)) {
    for (int i = 0; i < kUdpReadBatch; ++i) {
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_control = control[i].bytes;
    }
  }
  UdpReadBatch(const UdpReadBatch&) = delete;
  UdpReadBatch& operator=(const UdpReadBatch&) = delete;

  // Makes every slot ready for the next call (the kernel writes the address and control
  // lengths).
  void Reset() {
    if (buff == nullptr) {
      // Left uninitialised: the pages become resident only where the kernel writes datagrams.
      buff = std::make_unique_for_overwrite<uint8_t[]>(kUdpReadBatch * kUdpReadBufferBytes);
      for (int i = 0; i < kUdpReadBatch; ++i) {
        iov[i] = {buff.get() + i * kUdpReadBufferBytes, kUdpReadBufferBytes};
      }
    }
    for (int i = 0; i < kUdpReadBatch; ++i) {
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_controllen = sizeof(control[i].bytes);
      msgs[i].msg_hdr.msg_flags = 0;
      msgs[i].msg_len = 0;
    }
  }
  ~UdpReadBatch() {
    if (epoll_fd >= 0) ::close(epoll_fd);
  }
  const uint8_t* Data(int i) const { return buff.get() + i * kUdpReadBufferBytes; }

  // Waits for a datagram (or an error) on `conn`, or for `stop_fd` to be signalled; without
  // an epoll set, up to kReadWaitMs. A socket cleared from its slot wakes its waiters (it is
  // shut down for reading). Called holding no lock.
  void WaitReadable(const SocketPtr& conn, int stop_fd) {
    if (epoll_fd < 0) {
      WaitReadableFd(conn->fd());
      return;
    }
    if (!stop_watched) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      if (stop_fd < 0 || ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, stop_fd, &ev) != 0) {
        WaitReadableFd(conn->fd());
        return;
      }
      stop_watched = true;
    }
    if (watched.owner_before(conn) || conn.owner_before(watched) || watched.expired()) {
      // A socket closed since leaves the set by itself; one still open is taken out.
      if (!watched.expired()) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, watched_fd, nullptr);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLEXCLUSIVE;
      if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, conn->fd(), &ev) != 0) {
        WaitReadableFd(conn->fd());
        return;
      }
      watched = conn;
      watched_fd = conn->fd();
    }
    epoll_event ev{};
    (void)::epoll_wait(epoll_fd, &ev, 1, -1);  // the next read tells what is there
  }

  std::unique_ptr<uint8_t[]> buff;
  std::array<mmsghdr, kUdpReadBatch> msgs{};
  std::array<iovec, kUdpReadBatch> iov{};
  std::array<sockaddr_storage, kUdpReadBatch> from{};
  std::array<ControlBuffer, kUdpReadBatch> control{};
  std::vector<DatagramPtr> handed;  // the batch on its way to the hand-over
  const int epoll_fd;
  std::weak_ptr<const Socket> watched;  // the socket in the epoll set
  int watched_fd = -1;
  bool stop_watched = false;  // the receiver's stop signal is in the epoll set
};

// One unix reader's buffers; the data buffer is made at the first read.
struct Receiver::UnixReadBuffer {
  std::vector<uint8_t> buff;
  ControlBuffer control{};
};

Receiver::Receiver(ReceiverEnv env) : env_(std::move(env)) {
  CHECK(env_.config && env_.process && env_.process_tx_end && env_.print && env_.set_shutdown &&
        env_.end_process && env_.home && env_.clock)
      << "receiver without all of its env";
}

Receiver::~Receiver() {
  Stop();
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void Receiver::Stop() {
  stop_.store(true);
  // Readable from now on: every UDP reader waiting for a datagram wakes.
  if (stop_fd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof(one));
  }
  std::vector<std::unique_ptr<task::PeriodicTask>> tasks;
  {
    MutexLock lock(start_mu_);
    tasks.swap(tasks_);
  }
  for (const auto& t : tasks) t->Stop();
  // Readers, and a unix StartUdp, waiting for a socket.
  if (UdpSession* session = udp_session_.load()) session->Release();
  if (UnixSession* session = unix_session_.load()) session->Release();
  Interrupt();  // also when no task was made with the hand-overs
  for (const auto& t : tasks) t->Join();
}

void Receiver::Interrupt() {
  if (queue_) queue_->ReleaseTakers();
  if (queue1_) queue1_->ReleaseTakers();
  if (channel_) channel_->Close();
  if (client_channel_) client_channel_->Close();
}

void Receiver::Spawn(std::string name, std::function<task::Next()> turn,
                     std::function<task::Next(const std::exception&)> on_fault) {
  task::TaskOptions options;
  options.name = std::move(name);
  options.clock = env_.clock;
  options.turn = std::move(turn);
  options.on_fault = std::move(on_fault);
  // A reader waits in a full hand-over, a worker or the registrar in an empty one.
  options.interrupt = [this] { Interrupt(); };
  tasks_.push_back(std::make_unique<task::PeriodicTask>(std::move(options)));
  tasks_.back()->Start();
}

void Receiver::MakeHandOver(const config::Config& conf) {
  const int workers = conf.QueueUdpProcessThreadCount;
  const auto main_fault = [this](const std::exception& fault) {
    env_.print("KX611", "udpControl Error " + FaultText(fault) + "\r\n");
    return task::Next::Now();
  };
  const auto main_turn = [this] {
    UdpControl();
    return task::Next::Now();
  };
  if (conf.QueueUdpEnabled) {
    queue_ = std::make_unique<queue::RequestQueue<DatagramPtr>>(conf.QueueUdpSize);
    queue1_ = std::make_unique<queue::RequestQueue<DatagramPtr>>(conf.QueueUdpOverflowedSize);
    queue::RequestQueue<DatagramPtr>* queue1 = queue1_.get();
    const bool log = conf.QueueLogEnabled;
    // Runs under the first queue's lock and takes the second's: the one lock order there is.
    queue_->SetOverflowed([this, queue1, log](const DatagramPtr& displaced) {
      queue1->PutForce(displaced);
      if (log)
        env_.print("KX610-03", "Udp Queue Overflowed size=" + std::to_string(queue1->Size()));
    });
    queue1_->SetOverflowed([this, log](const DatagramPtr&) {
      if (log) env_.print("KX610-02", "UdpQueue1 Overflowed");
    });
    if (log) {
      env_.print("KX610-04", "Udp Queue size=" + std::to_string(conf.QueueUdpSize) + "," +
                                 std::to_string(conf.QueueUdpOverflowedSize) +
                                 ",process_thread=" + std::to_string(workers));
    }
    for (int i = 0; i < workers; ++i) {
      Spawn("udp-worker", main_turn, main_fault);
      Spawn(
          "udp-overflow",
          [this] {
            UdpControlQueue1();
            return task::Next::Now();
          },
          [this](const std::exception& fault) {
            env_.print("KX611-04", "udpControlQueue1 Error " + FaultText(fault) + "\r\n");
            return task::Next::Now();
          });
    }
  } else {
    channel_ = std::make_unique<DatagramChannel>(conf.QueueUdpSize, kChannelMaxBytes);
    if (conf.QueueLogEnabled) {
      env_.print("KX610-00", "Udp Channel size=" + std::to_string(channel_->Capacity()) +
                                 ",conf.QueuUdpSize=" + std::to_string(conf.QueueUdpSize) +
                                 ",thread_count=" + std::to_string(workers));
    }
    for (int i = 0; i < workers; ++i) Spawn("udp-worker", main_turn, main_fault);
  }
}

void Receiver::StartUdp() {
  const auto conf = env_.config();
  {
    MutexLock lock(start_mu_);
    if (!started_) {
      started_ = true;
      MakeHandOver(*conf);
    }
  }
  if (conf->UnixSocketEnabled) {
    InitUnixReceiver();
    UnixSession& session = GetUnixSession();
    while (!session.WaitConn(env_.poll_ms) && !stop_.load()) {
    }
  } else {
    InitUdpReceiver();
    GetUdpSession();
  }
}

void Receiver::InitUdpReceiver() {
  const auto conf = env_.config();
  if (conf->QueueLogEnabled) {
    env_.print("KX620", "udp_read_thread_count=" + std::to_string(conf->QueueUdpReadThreadCount));
  }
  UdpSession& session = GetUdpSession();
  MutexLock lock(start_mu_);
  for (int i = 0; i < conf->QueueUdpReadThreadCount; ++i) {
    auto batch = std::make_shared<UdpReadBatch>();
    Spawn(
        "udp-reader",
        [this, &session, batch] {
          YieldWhenFull("KX612-04", "KX620-00");
          return ReceiveUdp(session, *batch) ? task::Next::Rest() : task::Next::Now();
        },
        [this](const std::exception& fault) {
          env_.print("KX621", "Read Error " + FaultText(fault) + "\r\n stack=");
          return task::Next::Now();
        });
  }
}

void Receiver::InitUnixReceiver() {
  UnixSession& session = GetUnixSession();
  MutexLock lock(start_mu_);
  auto buffer = std::make_shared<UnixReadBuffer>();
  Spawn(
      "unix-reader",
      [this, &session, buffer] {
        YieldWhenFull("KX812-04", "KX820-00");
        if (!ReceiveUnix(session, *buffer)) session.Close();  // the keeper binds again
        return task::Next::Now();
      },
      [this, &session](const std::exception& fault) {
        env_.print("KX821", "Read Error " + FaultText(fault) + "\r\n stack=");
        env_.print("KX812-05", "Recv Error KX821 Read Error " + FaultText(fault) + "\r\n");
        session.Close();
        return task::Next::Now();
      });
}

UdpSession& Receiver::GetUdpSession() {
  if (UdpSession* session = udp_session_.load()) return *session;
  MutexLock lock(start_mu_);
  if (!udp_) {
    udp_ = std::make_unique<UdpSession>(env_);
    UdpSession* session = udp_.get();
    // Opens the socket, then looks every check_ms whether it is still bound.
    Spawn(
        "udp-keeper",
        [this, session] {
          return task::Next::Wait(session->Open() ? env_.check_ms : env_.retry_ms);
        },
        [this, session](const std::exception& fault) {
          env_.print("KX633", "UDP open Recover: " + FaultText(fault));
          session->Close();
          return task::Next::Wait(env_.retry_ms);
        });
    udp_session_.store(session);
  }
  return *udp_;
}

UnixSession& Receiver::GetUnixSession() {
  if (UnixSession* session = unix_session_.load()) return *session;
  MutexLock lock(start_mu_);
  if (!unix_) {
    unix_ = std::make_unique<UnixSession>(env_);
    UnixSession* session = unix_.get();
    client_channel_ = std::make_unique<DatagramChannel>(0, kChannelMaxBytes);
    Spawn(
        "unix-keeper",
        [this, session] {
          return task::Next::Wait(session->Open() ? env_.check_ms : env_.retry_ms);
        },
        [this, session](const std::exception& fault) {
          env_.print("KX883", "Unix open Recover: " + FaultText(fault));
          session->Close();
          return task::Next::Wait(env_.retry_ms);
        });
    // onClientRecv: records each name the reader hands over; leaves once the channel closes.
    Spawn(
        "unix-registrar",
        [this, session] {
          const DatagramPtr note = client_channel_->Take();
          if (!note) return task::Next::End();
          session->Record(note->sender.text);
          return task::Next::Now();
        },
        [this](const std::exception& fault) {
          env_.print("KX821", "onClientRecv Error " + FaultText(fault) + "\r\n");
          return task::Next::Now();
        });
    unix_session_.store(session);
  }
  return *unix_;
}

void Receiver::YieldWhenFull(const char* queue_code, const char* chan_code) {
  if (queue_) {
    if (queue_->GetCapacity() > 0 && queue_->Size() >= queue_->GetCapacity()) {
      env_.print(queue_code, "Yield - Udp Queue Full size=" + std::to_string(queue_->Size()));
      std::this_thread::yield();
    }
  } else if (channel_ && channel_->Full()) {
    env_.print(chan_code, "Yield - Udp Channel Full size=" + std::to_string(channel_->Size()));
    std::this_thread::yield();
  }
}

void Receiver::HandOver(DatagramPtr datagram) {
  if (queue_) {
    queue_->PutForce(std::move(datagram));
  } else if (channel_) {
    channel_->Put(std::move(datagram));
  }
}

void Receiver::HandOverAll(std::vector<DatagramPtr>& batch) {
  if (batch.empty()) return;  // a read that found nothing wakes no worker
  if (queue_) {
    for (DatagramPtr& datagram : batch) queue_->PutForce(std::move(datagram));
  } else if (channel_) {
    channel_->PutAll(batch);
  }
  batch.clear();
}

bool Receiver::ReceiveUdp(UdpSession& session, UdpReadBatch& batch) {
  const SocketPtr conn = session.WaitConn(env_.poll_ms);
  if (!conn) return false;
  int n = 0;
  int err = 0;
  {
    MutexLock lock(lock_);
    batch.Reset();
    // Takes what is queued now; another reader may have taken it first.
    n = ::recvmmsg(conn->fd(), batch.msgs.data(), kUdpReadBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) err = errno;
    // A run of datagrams from one sender is registered once.
    DatagramSender sender;
    const sockaddr_storage* last = nullptr;
    socklen_t last_len = 0;
    for (int i = 0; i < n; ++i) {
      const msghdr& hdr = batch.msgs[i].msg_hdr;
      const sockaddr_storage& from = batch.from[i];
      if (last == nullptr || hdr.msg_namelen != last_len ||
          std::memcmp(&from, last, hdr.msg_namelen) != 0) {
        sender = session.Register(from, hdr.msg_namelen);
        last = &from;
        last_len = hdr.msg_namelen;
      }
      auto datagram = std::make_shared<Datagram>();
      datagram->sender = sender;
      datagram->data.assign(batch.Data(i), batch.Data(i) + batch.msgs[i].msg_len);
      batch.handed.push_back(std::move(datagram));
    }
    HandOverAll(batch.handed);
  }
  if (n < 0) {
    if (IsTimeout(err)) {
      // Nothing queued: waits for a datagram outside the lock; the next cycle takes it.
      batch.WaitReadable(conn, stop_fd_);
      return false;
    }
    env_.print("KX622", "Recv error: " + ErrnoText(err));
    env_.print("KX621", "Read Error " + ErrnoText(err) + "\r\n stack=");
    return false;
  }
  // Counters grow in the kernel's order: the last one of the batch is the newest.
  uint32_t counter = 0;
  bool seen = false;
  for (int i = n - 1; i >= 0 && !seen; --i) seen = DropCounter(batch.msgs[i].msg_hdr, counter);
  CountDrops(*conn, seen, counter);
  // Less than a batch emptied the socket: the reader rests, so the next read finds several.
  return n < kUdpReadBatch;
}

bool Receiver::ReceiveUnix(UnixSession& session, UnixReadBuffer& buffer) {
  const SocketPtr conn = session.WaitConn(env_.poll_ms);
  if (!conn) return true;
  std::vector<uint8_t>& buff = buffer.buff;
  if (buff.empty()) buff.resize(kUnixReadBufferBytes);
  sockaddr_un from{};
  iovec iov{buff.data(), buff.size()};
  msghdr hdr{};
  hdr.msg_name = &from;
  hdr.msg_namelen = sizeof(from);
  hdr.msg_iov = &iov;
  hdr.msg_iovlen = 1;
  hdr.msg_control = buffer.control.bytes;
  hdr.msg_controllen = sizeof(buffer.control.bytes);
  int err = 0;
  {
    MutexLock lock(unix_lock_);
    // Takes what is queued now; a longer datagram is cut to the buffer.
    const ssize_t n = ::recvmsg(conn->fd(), &hdr, MSG_DONTWAIT);
    if (n < 0) {
      err = errno;
    } else {
      std::string name;
      if (hdr.msg_namelen > offsetof(sockaddr_un, sun_path) && from.sun_path[0] != '\0') {
        name.assign(from.sun_path, ::strnlen(from.sun_path, sizeof(from.sun_path)));
      }
      auto datagram = std::make_shared<Datagram>();
      datagram->data.assign(buff.data(), buff.data() + n);
      datagram->sender = UnixSender(name);
      if (!name.empty() && client_channel_) {
        auto note = std::make_shared<Datagram>();
        note->sender.text = name;
        client_channel_->Put(std::move(note));
      }
      HandOver(std::move(datagram));
    }
  }
  if (err != 0) {
    if (IsTimeout(err)) {
      WaitReadableFd(conn->fd());
      return true;
    }
    env_.print("KX886", "Recv Error:" + ErrnoText(err));
    env_.print("KX822", "Recv error: " + ErrnoText(err));
    env_.print("KX812-05", "Recv Error " + ErrnoText(err) + "\r\n");
    return false;
  }
  uint32_t counter = 0;
  const bool seen = DropCounter(hdr, counter);
  CountDrops(*conn, seen, counter);
  return true;
}

void Receiver::CountDrops(const Socket& socket, bool seen, uint32_t counter) {
  if (seen) {
    if (const uint32_t grown = socket.AdvanceDrops(counter); grown > 0) {
      kernel_drops_.fetch_add(grown, std::memory_order_relaxed);
    }
  }
  if (kernel_drops_.load(std::memory_order_relaxed) ==
      drops_logged_.load(std::memory_order_relaxed)) {
    return;
  }
  const int64_t now = env_.clock->SystemNow();
  std::string line;
  {
    MutexLock lock(drop_mu_);
    const uint64_t total = kernel_drops_.load(std::memory_order_relaxed);
    const uint64_t logged = drops_logged_.load(std::memory_order_relaxed);
    if (total == logged || now < drops_next_line_at_) return;
    // Kept to the log's own per-code interval, so the log does not drop a line whose increase
    // the next one would leave out.
    const auto conf = env_.config();
    const int64_t interval_ms =
        conf->LogInterval > 0 ? std::min<int64_t>(conf->LogInterval, INT64_MAX / 2000) * 1000 : 0;
    drops_next_line_at_ = now > INT64_MAX - interval_ms ? INT64_MAX : now + interval_ms;
    drops_logged_.store(total, std::memory_order_relaxed);
    line = "Datagrams dropped by the kernel (receive buffer full): " + std::to_string(total) +
           " since start, " + std::to_string(total - logged) + " since the last report; raise " +
           config::FileKey("net_udp_read_bytes", conf->AppType);
  }
  env_.print("KX623", line);
}

void Receiver::UdpControl() {
  MutexLock lock(manager_mu_);
  const auto conf = env_.config();
  if (queue_) {
    if (conf->QueueLogEnabled) {
      env_.print("KX612-03", "Udp Queue len=" + std::to_string(queue_->Size()));
    }
    if (queue_->GetCapacity() > 0 && queue_->Size() >= queue_->GetCapacity()) {
      env_.print("KX612-04", " Udp Queue Full size=" + std::to_string(queue_->Size()) +
                                 ", cap=" + std::to_string(queue_->GetCapacity()));
    }
    if (DatagramPtr datagram = queue_->Get()) env_.process(*datagram);
    return;
  }
  // A fault in one datagram ends the cycle; the next one goes on after it.
  if (taken_next_ >= taken_.size()) {
    taken_.clear();
    taken_next_ = 0;
    if (conf->QueueLogEnabled) {
      env_.print("KX612-01", "Udp channel len=" + std::to_string(channel_->Size()));
    }
    if (channel_->Capacity() > 0 && channel_->Size() >= channel_->Capacity()) {
      env_.print("KX612-02", "Udp Channel Full size=" + std::to_string(channel_->Size()) +
                                 ",cap=" + std::to_string(channel_->Capacity()));
    }
    if (!channel_->TakeAll(taken_)) return;
  }
  while (taken_next_ < taken_.size()) {
    const DatagramPtr datagram = std::move(taken_[taken_next_++]);
    if (datagram) env_.process(*datagram);
  }
}

void Receiver::UdpControlQueue1() {
  MutexLock lock(overflow_mu_);
  if (queue1_->GetCapacity() > 0 && queue1_->Size() >= queue1_->GetCapacity()) {
    env_.print("KX612-07", " UdpQueue1 Full size=" + std::to_string(queue1_->Size()) +
                               ", cap=" + std::to_string(queue1_->GetCapacity()));
  }
  if (DatagramPtr datagram = queue1_->Get()) env_.process_tx_end(*datagram);
}

void Receiver::SendSession(int32_t code, int64_t id, std::span<const int64_t> numbers) {
  if (env_.config()->UnixSocketEnabled) {
    SendUnixSession(code, id, numbers);
  } else {
    SendUdpSession(code, id, numbers);
  }
}

void Receiver::SendUdpSession(int32_t code, int64_t id, std::span<const int64_t> numbers) {
  UdpSession* session = udp_session_.load();
  if (session == nullptr) return;
  session->Send(CommandText(code, id, numbers));
}

void Receiver::SendUnixSession(int32_t code, int64_t id, std::span<const int64_t> numbers) {
  UnixSession* session = unix_session_.load();
  if (session == nullptr) return;
  session->Send(CommandText(code, id, numbers));
}

int Receiver::UdpClientCount() {
  UdpSession* session = udp_session_.load();
  return session ? session->ClientCount() : 0;
}

int Receiver::UnixClientCount() {
  UnixSession* session = unix_session_.load();
  return session ? session->ClientCount() : 0;
}

// ---- process ----

ReceiverEnv ProcessReceiverEnv(UdpDispatcher& dispatcher, config::ConfigStore& store) {
  ReceiverEnv env;
  env.config = config::ReadFrom(store);
  env.process = [&dispatcher](const Datagram& datagram) { dispatcher.Process(datagram); };
  env.process_tx_end = [&dispatcher](const Datagram& datagram) {
    dispatcher.ProcessTxEnd(datagram);
  };
  env.print = data::ProcessPrintln();
  env.set_shutdown = [&store] { store.SetShutdown(); };
  env.end_process = [](int status) { sys::EndProcess(status); };
  env.home = [&store] { return store.GetTarvekHome(); };
  return env;
}

}  // namespace tarvek::agent::intake
