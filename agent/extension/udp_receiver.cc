/*
 * Receives datagrams on a UDP or a unix socket, hands them to worker threads and sends text
 * commands back to the clients heard from. A keeper thread per session opens the socket and
 * reopens it once it is gone, while reader threads take datagrams from it and put them in a queue
 * or channel. Workers empty that into the env's process callback, and datagrams displaced from a
 * full queue go to process_tx_end. The hand-over must exist before any reader starts, since
 * readers and workers use its pointers without a lock. Stopping sets one flag, then wakes whoever
 * waits.
 */
#include "agent/extension/udp_receiver.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

#include "agent/extension/udp_dispatch.h"
#include "agent/util/sys/end_process.h"
#include "common/base/check.h"
#include "common/base/no_destructor.h"

namespace tarvek::agent::extension {

namespace {

// A reader's wait for a datagram before it looks at the stop flag again.
constexpr int kReadWaitMs = 200;

std::string ErrnoText(int err) { return std::strerror(err); }

// The longest value, -9223372036854775808, takes 20 characters, so the 24-byte buffer cannot
// overflow and the error code needs no check.
void AppendNumber(std::string& out, int64_t value) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
  out.append(buf, end);
}

// Waits up to ms for the socket to be readable; true when it is.
bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A timeout (0) and a failed or interrupted poll (-1) both give false, so the caller goes round
  // its loop again. A pending socket error makes poll return 1, and the recvfrom that follows then
  // reports it.
  return ::poll(&p, 1, ms) > 0;
}

std::string FaultText(const std::exception& fault) { return fault.what(); }

// The name is appended to the home directory, so a slash or ".." could lead out of it. The test is
// for the two dots anywhere, so "a..b" is refused too.
bool ValidSocketName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos &&
         name.find("..") == std::string::npos;
}

bool FillUnixAddr(const std::string& path, sockaddr_un& addr, socklen_t& len) {
  // The comparison is strict to leave a byte for the closing NUL. With the 108-byte sun_path of
  // Linux, the longest path accepted is 107 bytes.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // The length counts the header before sun_path, the path and its NUL. With sun_path at offset 2,
  // a 10-byte path gives 13.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// Whether a unix datagram socket listens at `path`: a connect that is refused says nobody does.
bool SocketAlive(const std::string& path) {
  sockaddr_un addr;
  socklen_t len;
  // Whenever the probe cannot be made, the answer is "alive", because the caller unlinks the file
  // on false. Only a plain ECONNREFUSED leads to that.
  if (!FillUnixAddr(path, addr, len)) return true;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  const int err = errno;
  ::close(fd);
  return rc == 0 || err != ECONNREFUSED;
}

}  // namespace

// Builds "code,id," and then the numbers, each followed by a space, the last one included. Code 7,
// id 42 and numbers 1 and 2 give "7,42,1 2 "; with no numbers the text ends at the second comma.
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

// The descriptor lives as long as the last SocketPtr. A session's Close only drops its own
// reference, so a thread that is still reading or sending through a copy from Conn() keeps a valid
// descriptor, and its number cannot be reused meanwhile.
Socket::~Socket() { ::close(fd_); }

// ---- UdpSession ----

SocketPtr UdpSession::Conn() const {
  MutexLock lock(conn_mu_);
  return conn_;
}

// Asks the kernel for the port, so it is right even when the configured port is 0 and the system
// picked one. Returns 0 while no socket is open.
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

void UdpSession::Close() {
  MutexLock lock(conn_mu_);
  conn_.reset();
}

bool UdpSession::Open() {
  // session_mu_ is held for the whole open, so two callers cannot both bind. conn_mu_ is held only
  // to swap the pointer, so Conn() never waits for address lookup or bind.
  MutexLock session(session_mu_);
  if (Conn()) return true;
  const auto conf = env_.config();
  const std::string port = std::to_string(conf->NetUdpPort);
  int fd = -1;
  try {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    // With an empty host, getaddrinfo gets a null node, and AI_PASSIVE makes that the wildcard
    // address. Only the first address found is tried.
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
      // errno is saved at once, since close and freeaddrinfo may overwrite it before it is
      // examined below.
      err = errno;
      ::close(fd);
      fd = -1;
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
      // Other socket and bind failures just return false, and Keep tries again after retry_ms.
      if (err == EADDRINUSE) {
        // One agent per port: the process that holds it keeps serving.
        env_.set_shutdown();
        env_.print("KX634", "Exit. UDP Bind Listener Error: " + ErrnoText(err));
        env_.end_process(1);
      }
      return false;
    }
    const int bytes = conf->NetUdpReadBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    {
      MutexLock lock(conn_mu_);
      conn_ = std::make_shared<const Socket>(fd);
    }
    // The Socket owns the descriptor from here on. Without this reset, an exception from the print
    // below would make the handler close it a second time.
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
    // The port is the index into the set, so a repeated datagram from a known port adds no entry.
    // An address that is neither IPv4 nor IPv6 counts as port 0.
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
    // The list is copied so that no lock is held during the sends, and readers can go on
    // registering clients.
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
    // MSG_DONTWAIT drops the command for a client when the socket buffer is full instead of
    // blocking the caller. A failure is printed and the loop goes on to the next client.
    if (::sendto(conn->fd(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr), len) < 0) {
      env_.print("KX631", ErrnoText(errno));
    }
  }
}

// ---- UnixSession ----

SocketPtr UnixSession::Conn() const {
  MutexLock lock(conn_mu_);
  return conn_;
}

std::string UnixSession::Path() const {
  MutexLock lock(conn_mu_);
  return path_;
}

// Returns a snapshot that is never changed after it is published: Record builds a new map and
// swaps the pointer. Callers can walk it without a lock. It is null until the first client is
// recorded.
std::shared_ptr<const UnixSession::ClientMap> UnixSession::Clients() const {
  MutexLock lock(map_mu_);
  return published_;
}

int UnixSession::ClientCount() const {
  const auto clients = Clients();
  return clients ? static_cast<int>(clients->size()) : 0;
}

void UnixSession::Close() {
  MutexLock lock(conn_mu_);
  conn_.reset();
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
    // lstat does not follow links, so a symbolic link at this path is seen as a link, not a
    // socket, and is refused below.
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
    // The temporary path is longer than the final one, so it is the one that decides. With a
    // 5-digit pid, it adds 11 characters: two dots, the pid and ".tmp".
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
      if (err == EADDRINUSE) env_.print("KX884", "Unix Bind Listener Error: " + ErrnoText(err));
      return false;
    }
    bool ok = ::chmod(temp.c_str(), 0660) == 0;
    if (ok && !conf->UnixSocketGroup.empty()) {
      const group* g = ::getgrnam(conf->UnixSocketGroup.c_str());
      // An owner of -1 leaves the owner as it is and changes only the group. An unknown group
      // fails the open, so the socket is not offered under the wrong group.
      ok = g != nullptr && ::chown(temp.c_str(), static_cast<uid_t>(-1), g->gr_gid) == 0;
      if (!ok) env_.print("KX884", "Unix Bind Listener Error: group " + conf->UnixSocketGroup);
    }
    // The rename puts the finished socket in place in one step, and the bound descriptor goes on
    // receiving under the new name. It must come after chmod and chown. On failure the temporary
    // file is removed, so nothing is left behind.
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
      ::unlink(temp.c_str());
      ::close(fd);
      return false;
    }
    const int bytes = conf->NetUdpReadBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    {
      MutexLock lock(conn_mu_);
      conn_ = std::make_shared<const Socket>(fd);
      path_ = path;
    }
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

// Adds a client to the private map own_, and publishes a fresh copy only when the published map
// lacks the name. Repeated datagrams from known clients thus cost a lookup, not a copy of the map.
// A name too long for a unix address is ignored.
void UnixSession::Record(const std::string& name) {
  std::shared_ptr<const ClientMap> next;
  {
    MutexLock lock(registrar_mu_);
    sockaddr_un addr;
    socklen_t len;
    if (!FillUnixAddr(name, addr, len)) return;
    sockaddr_storage stored{};
    std::memcpy(&stored, &addr, sizeof(addr));
    if (own_.emplace(name, stored).second) {
      order_.push_back(name);
      // Drops the oldest names by first arrival; hearing from a client again does not move it back
      // in the order. With a limit of 3 and a, b, c known, a new d removes a, even if a has just
      // sent something.
      while (order_.size() > kUnixClientLimit) {
        own_.erase(order_.front());
        order_.pop_front();
      }
    }
    const auto published = Clients();
    if (published && published->count(name) != 0) return;
    next = std::make_shared<const ClientMap>(own_);
  }
  MutexLock lock(map_mu_);
  published_ = std::move(next);
}

void UnixSession::Send(const std::string& text) {
  const auto clients = Clients();
  if (!clients || clients->empty()) {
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
    // The stored address does not carry its length, so it is worked out again from the path.
    // strlen is sound here because FillUnixAddr zeroes the structure and leaves room for the NUL.
    const socklen_t len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(un->sun_path) + 1);
    if (::sendto(conn->fd(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr), len) < 0) {
      env_.print("KX881", ErrnoText(errno));
    }
  }
}

// ---- Receiver ----

Receiver::Receiver(ReceiverEnv env) : env_(std::move(env)) {
  CHECK(env_.config && env_.process && env_.process_tx_end && env_.print && env_.set_shutdown &&
        env_.end_process && env_.home)
      << "receiver without all of its env";
}

// The order matters. The flag is set first, so a woken thread sees it and leaves its loop; then
// the queues and channels release the threads blocked on them. The joins run without start_mu_,
// because a reader may still need that lock in GetUdpSession or GetUnixSession and would otherwise
// never finish.
Receiver::~Receiver() {
  {
    MutexLock lock(stop_mu_);
    stop_ = true;
    stop_cv_.NotifyAll();
  }
  if (queue_) queue_->ReleaseTakers();
  if (queue1_) queue1_->ReleaseTakers();
  if (channel_) channel_->Close();
  if (client_channel_) client_channel_->Close();
  std::vector<std::thread> tasks;
  {
    MutexLock lock(start_mu_);
    tasks.swap(tasks_);
  }
  for (std::thread& task : tasks) task.join();
}

bool Receiver::Stopping() const {
  MutexLock lock(stop_mu_);
  return stop_;
}

// Waits up to ms, or until the destructor signals. True means the receiver is still running, so
// callers can use it as a loop condition. It may return early on a spurious wake-up, which costs
// the callers only an extra check.
bool Receiver::Sleep(int64_t ms) {
  MutexLock lock(stop_mu_);
  if (!stop_) stop_cv_.WaitFor(lock, ms);
  return !stop_;
}

// The caller must hold start_mu_, which guards tasks_ against the swap in the destructor.
void Receiver::Spawn(std::function<void()> task) { tasks_.emplace_back(std::move(task)); }

// Builds one of two hand-overs. In queue mode, a datagram displaced from the first queue is forced
// into the second, and one displaced from there is lost, with a line printed if queue logging is
// on. Otherwise a single channel is used. Runs under start_mu_, as Spawn needs.
void Receiver::MakeHandOver(const config::Config& conf) {
  const int workers = conf.QueueUdpProcessThreadCount;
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
    // Each count stands for a pair of threads in queue mode, one per queue, so 4 starts 8. Channel
    // mode starts 4.
    for (int i = 0; i < workers; ++i) {
      Spawn([this] { UdpControl(); });
      Spawn([this] { UdpControlQueue1(); });
    }
  } else {
    channel_ = std::make_unique<DatagramChannel>(conf.QueueUdpSize, kChannelMaxBytes);
    if (conf.QueueLogEnabled) {
      env_.print("KX610-00", "Udp Channel size=" + std::to_string(channel_->Capacity()) +
                                 ",conf.QueuUdpSize=" + std::to_string(conf.QueueUdpSize) +
                                 ",thread_count=" + std::to_string(workers));
    }
    for (int i = 0; i < workers; ++i) Spawn([this] { UdpControl(); });
  }
}

// started_ makes sure the hand-over is built once, and it is built before the readers that use it.
// In unix mode the call returns only when the socket is bound or the receiver stops; in UDP mode
// it does not wait for the bind.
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
    while (!session.Conn() && Sleep(env_.poll_ms)) {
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
  MutexLock lock(start_mu_);
  for (int i = 0; i < conf->QueueUdpReadThreadCount; ++i) Spawn([this] { Run(); });
}

void Receiver::InitUnixReceiver() {
  MutexLock lock(start_mu_);
  Spawn([this] { UnixRun(); });
}

// Keeps a session open until the receiver stops. After a successful open it checks every check_ms,
// and when the socket is gone it opens again at once. After a failed open it first waits retry_ms,
// so a lasting failure does not spin.
void Receiver::Keep(const std::function<bool()>& open, const std::function<bool()>& bound) {
  while (!Stopping()) {
    if (open()) {
      while (Sleep(env_.check_ms) && bound()) {
      }
    } else if (!Sleep(env_.retry_ms)) {
      return;
    }
  }
}

// The atomic load is the fast path. Creation is done under start_mu_ and tested again there, as
// several readers may arrive together. The keeper thread is started once, with the session.
UdpSession& Receiver::GetUdpSession() {
  if (UdpSession* session = udp_session_.load()) return *session;
  MutexLock lock(start_mu_);
  if (!udp_) {
    udp_ = std::make_unique<UdpSession>(env_);
    UdpSession* session = udp_.get();
    Spawn([this, session] {
      Keep([session] { return session->Open(); }, [session] { return session->Conn() != nullptr; });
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
    Spawn([this, session] {
      Keep([session] { return session->Open(); }, [session] { return session->Conn() != nullptr; });
    });
    Spawn([this, session] { OnClientRecv(*session); });
    // Stored last, after client_channel_ is set. A thread that gets the session from the fast path
    // therefore also sees the channel, which ReceiveUnix uses without a lock.
    unix_session_.store(session);
  }
  return *unix_;
}

// Gives the workers one chance to run before the next read. It does not wait for room: the reader
// goes on to receive even if the queue is still full. A queue capacity of 0 skips the test.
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

void Receiver::Run() {
  UdpSession& session = GetUdpSession();
  while (!Stopping()) {
    YieldWhenFull("KX612-04", "KX620-00");
    ReceiveUdp(session);
  }
}

// lock_ is held for the whole receive, so only one reader at a time waits on the socket and uses
// the shared udp_buff_. The datagram is copied out of the buffer before the lock is released.
void Receiver::ReceiveUdp(UdpSession& session) {
  MutexLock lock(lock_);
  try {
    SocketPtr conn = session.Conn();
    while (!conn) {
      if (!Sleep(env_.poll_ms)) return;
      conn = session.Conn();
    }
    // The wait is bounded so that a reader on a quiet socket returns to Run and sees the stop
    // flag, at most about 200 ms late.
    if (!WaitReadable(conn->fd(), kReadWaitMs)) return;
    std::vector<uint8_t>& buff = udp_buff_;
    if (buff.empty()) buff.resize(kUdpReadBufferBytes);
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    const ssize_t n = ::recvfrom(conn->fd(), buff.data(), buff.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      const int err = errno;
      // These mean that nothing was read this time, not that the socket has failed, so they are
      // not printed. A zero-length datagram gives n = 0 and is handed over like any other.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return;
      env_.print("KX622", "Recv error: " + ErrnoText(err));
      env_.print("KX621", "Read Error " + ErrnoText(err) + "\r\n stack=");
      return;
    }
    auto datagram = std::make_shared<Datagram>();
    datagram->sender = session.Register(from, from_len);
    datagram->data.assign(buff.data(), buff.data() + n);
    HandOver(std::move(datagram));
  } catch (const std::exception& fault) {
    env_.print("KX621", "Read Error " + FaultText(fault) + "\r\n stack=");
  }
}

void Receiver::UnixRun() {
  UnixSession& session = GetUnixSession();
  while (!Stopping()) {
    YieldWhenFull("KX812-04", "KX820-00");
    // A real receive error drops the session's socket. The keeper finds it missing at its next
    // check and binds a new one, while ReceiveUnix polls for it every poll_ms.
    if (!ReceiveUnix(session)) session.Close();
  }
}

// Returns false only when the socket should be given up. A timeout, an interrupted call and a stop
// all return true.
bool Receiver::ReceiveUnix(UnixSession& session) {
  MutexLock lock(unix_lock_);
  try {
    SocketPtr conn = session.Conn();
    while (!conn) {
      if (!Sleep(env_.poll_ms)) return true;
      conn = session.Conn();
    }
    if (!WaitReadable(conn->fd(), kReadWaitMs)) return true;
    std::vector<uint8_t>& buff = unix_buff_;
    if (buff.empty()) buff.resize(kUnixReadBufferBytes);
    sockaddr_un from{};
    socklen_t from_len = sizeof(from);
    const ssize_t n = ::recvfrom(conn->fd(), buff.data(), buff.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return true;
      env_.print("KX886", "Recv Error:" + ErrnoText(err));
      env_.print("KX822", "Recv error: " + ErrnoText(err));
      env_.print("KX812-05", "Recv Error " + ErrnoText(err) + "\r\n");
      return false;
    }
    std::string name;
    // A sender that never bound its socket has no path, and a Linux abstract name starts with a
    // NUL. Both leave name empty: the datagram is still processed, but there is no client to
    // record. strnlen is used because the kernel may fill sun_path without a closing NUL.
    if (from_len > offsetof(sockaddr_un, sun_path) && from.sun_path[0] != '\0') {
      name.assign(from.sun_path, ::strnlen(from.sun_path, sizeof(from.sun_path)));
    }
    auto datagram = std::make_shared<Datagram>();
    datagram->data.assign(buff.data(), buff.data() + n);
    datagram->sender = UnixSender(name);
    // Only the name is passed on, so the map copying in Record happens on the OnClientRecv thread
    // and does not hold up reading.
    if (!name.empty() && client_channel_) {
      auto note = std::make_shared<Datagram>();
      note->sender.text = name;
      client_channel_->Put(std::move(note));
    }
    HandOver(std::move(datagram));
    return true;
  } catch (const std::exception& fault) {
    env_.print("KX821", "Read Error " + FaultText(fault) + "\r\n stack=");
    env_.print("KX812-05", "Recv Error KX821 Read Error " + FaultText(fault) + "\r\n");
    return false;
  }
}

// Ends when Take returns null, which is how the destructor's Close of the channel stops this
// thread.
void Receiver::OnClientRecv(UnixSession& session) {
  while (DatagramPtr note = client_channel_->Take()) session.Record(note->sender.text);
}

// manager_mu_ is held while taking and processing, so datagrams are processed one at a time in the
// order taken, however many workers there are. A worker can block in Get or Take with the lock
// held, so stopping depends on the destructor releasing the queue and closing the channel.
void Receiver::UdpControl() {
  while (!Stopping()) {
    MutexLock lock(manager_mu_);
    try {
      const auto conf = env_.config();
      DatagramPtr datagram;
      if (queue_) {
        if (conf->QueueLogEnabled) {
          env_.print("KX612-03", "Udp Queue len=" + std::to_string(queue_->Size()));
        }
        if (queue_->GetCapacity() > 0 && queue_->Size() >= queue_->GetCapacity()) {
          env_.print("KX612-04", " Udp Queue Full size=" + std::to_string(queue_->Size()) +
                                     ", cap=" + std::to_string(queue_->GetCapacity()));
        }
        datagram = queue_->Get();
      } else {
        if (conf->QueueLogEnabled) {
          env_.print("KX612-01", "Udp channel len=" + std::to_string(channel_->Size()));
        }
        if (channel_->Capacity() > 0 && channel_->Size() >= channel_->Capacity()) {
          env_.print("KX612-02", "Udp Channel Full size=" + std::to_string(channel_->Size()) +
                                     ",cap=" + std::to_string(channel_->Capacity()));
        }
        datagram = channel_->Take();
      }
      // Null means the wait ended without a datagram. The loop then tests the stop flag.
      if (datagram) env_.process(*datagram);
    } catch (const std::exception& fault) {
      env_.print("KX611", "udpControl Error " + FaultText(fault) + "\r\n");
    }
  }
}

// Serves the datagrams displaced from the first queue, passing them to process_tx_end instead of
// process. It has its own mutex, so it keeps going while UdpControl is busy or waiting.
void Receiver::UdpControlQueue1() {
  while (!Stopping()) {
    MutexLock lock(overflow_mu_);
    try {
      if (queue1_->GetCapacity() > 0 && queue1_->Size() >= queue1_->GetCapacity()) {
        env_.print("KX612-07", " UdpQueue1 Full size=" + std::to_string(queue1_->Size()) +
                                   ", cap=" + std::to_string(queue1_->GetCapacity()));
      }
      if (DatagramPtr datagram = queue1_->Get()) env_.process_tx_end(*datagram);
    } catch (const std::exception& fault) {
      env_.print("KX611-04", "udpControlQueue1 Error " + FaultText(fault) + "\r\n");
    }
  }
}

void Receiver::SendSession(int32_t code, int64_t id, std::span<const int64_t> numbers) {
  if (env_.config()->UnixSocketEnabled) {
    SendUnixSession(code, id, numbers);
  } else {
    SendUdpSession(code, id, numbers);
  }
}

// Uses the session only if it already exists. Calling GetUdpSession here would start the keeper
// thread and bind a socket just to send. Before that the command is dropped without a message.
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

// ---- process-wide ----

ReceiverEnv ProcessReceiverEnv() {
  ReceiverEnv env;
  env.config = config::ProcessConfigFn();
  env.process = [](const Datagram& datagram) { GetUdpDispatcher().Process(datagram); };
  env.process_tx_end = [](const Datagram& datagram) { GetUdpDispatcher().ProcessTxEnd(datagram); };
  env.print = data::ProcessPrintln();
  env.set_shutdown = [] { config::ProcessConfigStore().SetShutdown(); };
  env.end_process = [](int status) { sys::EndProcess(status); };
  env.home = [] { return config::GetTarvekHome(); };
  return env;
}

// Built on first use, which is thread-safe for a local static. It is never destroyed, so its
// threads are not joined when the process exits.
Receiver& GetReceiver() {
  static NoDestructor<Receiver> receiver(ProcessReceiverEnv());
  return *receiver;
}

void StartUdp() { GetReceiver().StartUdp(); }
void SendSession(int32_t code, int64_t id, std::span<const int64_t> numbers) {
  GetReceiver().SendSession(code, id, numbers);
}
void SendUdpSession(int32_t code, int64_t id, std::span<const int64_t> numbers) {
  GetReceiver().SendUdpSession(code, id, numbers);
}
void SendUnixSession(int32_t code, int64_t id, std::span<const int64_t> numbers) {
  GetReceiver().SendUnixSession(code, id, numbers);
}
int UdpClientCount() { return GetReceiver().UdpClientCount(); }
int UnixClientCount() { return GetReceiver().UnixClientCount(); }

}  // namespace tarvek::agent::extension
