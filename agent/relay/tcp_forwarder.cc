/*
 * Relays TCP clients to allow-listed targets once a key-reset request has been checked. Listen
 * opens the socket and runs AcceptLoop on the calling thread. Accepted registers a connection and
 * hands it to forward on a task of its own, which reads the request, checks it, dials, answers and
 * then copies in one direction while a second task copies in the other. Two locks split the shared
 * state: lock_ guards the listener and the client list, tasks_mu_ the count of running tasks that
 * Destroy waits on. Stopping works by shutting sockets down, so blocked reads return and the tasks
 * finish by themselves.
 */
#include "agent/relay/tcp_forwarder.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "agent/lang/license/license.h"
#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/base/unicode.h"
#include "common/io/connection.h"
#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "common/io/tcp_dial.h"

namespace tarvek::agent::forwarder {
namespace {

// Size of the buffer that Copy allocates, so a relayed client holds two of them, one for each
// direction.
constexpr size_t kCopyBuffer = 32 * 1024;

std::string ErrnoText(int err) { return std::strerror(err); }

// "ip:port" ("[ip]:port" for IPv6) of a socket address, numeric.
std::string AddrText(const sockaddr_storage& sa, socklen_t len, bool with_port) {
  char host[NI_MAXHOST] = {0};
  char serv[NI_MAXSERV] = {0};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), len, host, sizeof(host), serv,
                    sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "";
  }
  if (!with_port) return host;
  if (sa.ss_family == AF_INET6) return std::string("[") + host + "]:" + serv;
  return std::string(host) + ":" + serv;
}

std::string SockName(int fd, bool with_port) {
  sockaddr_storage sa{};
  socklen_t len = sizeof(sa);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
  return AddrText(sa, len, with_port);
}

std::string PeerName(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof(sa);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
  return AddrText(sa, len, true);
}

// Splits "host:port" or "[v6]:port".
bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  if (address.starts_with('[')) {
    const size_t end = address.find(']');
    if (end == std::string_view::npos || end + 1 >= address.size() || address[end + 1] != ':') {
      return false;
    }
    host = std::string(address.substr(1, end - 1));
    port = std::string(address.substr(end + 2));
    return true;
  }
  // The last colon is the separator, so an unbracketed "::1:80" splits into "::1" and "80".
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  return true;
}

// Tries the resolved addresses in order and returns the first one that binds and listens. If none
// does, the error is that of the last attempt; a descriptor from a failed attempt is closed by its
// UniqueFd on the way to the next.
Result<UniqueFd> OpenListener(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc =
      ::getaddrinfo(host.empty() ? "127.0.0.1" : host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return Result<UniqueFd>::Failure(::gai_strerror(rc));
  std::string error = "no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, because a connection reported by poll can be gone before accept runs, and a
    // blocking accept would then hold up AcceptLoop.
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      error = ErrnoText(errno);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), 128) != 0) {
      // errno is read before continue destroys fd, since closing the descriptor may overwrite it.
      error = ErrnoText(errno);
      continue;
    }
    ::freeaddrinfo(found);
    return fd;
  }
  ::freeaddrinfo(found);
  return Result<UniqueFd>::Failure(error);
}

// Sends every byte; false on a failure. Never raises SIGPIPE.
bool SendAll(int fd, ByteView data) {
  while (!data.empty()) {
    // send may take only part of the data; the view is cut by what was taken and the loop goes on
    // with the rest. On failure errno is left for the caller, so Copy has to read it straight
    // after the call.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return true;
}

// Copies src to dst until src ends (no error) or a side fails (its error text).
CopyResult Copy(int dst, int src) {
  CopyResult r;
  std::vector<uint8_t> buf(kCopyBuffer);
  for (;;) {
    const ssize_t n = ::recv(src, buf.data(), buf.size(), 0);
    if (n == 0) return r;
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = ErrnoText(errno);
      return r;
    }
    if (!SendAll(dst, ByteView(buf.data(), static_cast<size_t>(n)))) {
      r.error = ErrnoText(errno);
      return r;
    }
    // Counted after the whole chunk is sent, so a chunk that fails halfway adds nothing to the
    // total.
    r.bytes += n;
  }
}

void DefaultSpawn(std::function<void()> task) {
  // The std::thread constructor throws when no thread can be started, which StartTask catches. The
  // name is set before detach, because the native handle is no longer available from a detached
  // thread object.
  std::thread t(std::move(task));
  pthread_setname_np(t.native_handle(), "fwdclient");
  t.detach();
}

TcpForwarderOptionPtr Option(std::function<void(TcpForwarderConfig&)> f) {
  return std::make_shared<FuncTcpForwarderOption>(std::move(f));
}

// Runs after the options have been applied, so the order in which they were given doesn't matter
// here. The other methods can then call these members without a null check.
TcpForwarderConfig WithDefaults(TcpForwarderConfig conf) {
  if (!conf.Log) conf.Log = std::make_shared<logger::EmptyLogger>();
  if (!conf.Keys) {
    // The lambda holds its own copy of the fixed list and key, so they stay the same for the life
    // of the relay. With a key source already set, the fixed values are not consulted.
    conf.Keys = [keys = RelayKeys{conf.AllowedTargets, conf.AccessKey}] { return keys; };
  }
  if (!conf.ctx) conf.ctx = std::make_shared<Context>();
  if (!conf.Dial) conf.Dial = DialTcp;
  if (!conf.Accept) {
    // SOCK_NONBLOCK is left out on purpose for the copies: on Linux an accepted socket doesn't
    // inherit that flag from the listener, so it comes out blocking.
    conf.Accept = [](int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); };
  }
  if (!conf.Sleep) conf.Sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!conf.Spawn) conf.Spawn = DefaultSpawn;
  return conf;
}

}  // namespace

// The addresses are read once, here, so log lines can still show them after the socket is shut
// down. The initializers use fd_, which must therefore stay declared ahead of local_ and remote_.
Conn::Conn(UniqueFd fd)
    : fd_(std::move(fd)), local_(SockName(fd_.get(), true)), remote_(PeerName(fd_.get())) {}

void Conn::Shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

std::string Conn::ToString() const { return local_ + "->" + remote_; }

// This setter and those below copy the captured value into the config instead of moving it,
// because apply is const and one option object may be applied to several configs.
TcpForwarderOptionPtr WithLogger(std::shared_ptr<logger::Logger> log) {
  return Option([log = std::move(log)](TcpForwarderConfig& c) { c.Log = log; });
}
TcpForwarderOptionPtr WithListenHost(std::string host) {
  return Option([host = std::move(host)](TcpForwarderConfig& c) { c.ListenHost = host; });
}
TcpForwarderOptionPtr WithAllowedTargets(std::vector<std::string> targets) {
  return Option([t = std::move(targets)](TcpForwarderConfig& c) { c.AllowedTargets = t; });
}
TcpForwarderOptionPtr WithAccessKey(std::string key) {
  return Option([key = std::move(key)](TcpForwarderConfig& c) { c.AccessKey = key; });
}
TcpForwarderOptionPtr WithTcpConnectionTimeout(std::chrono::milliseconds limit) {
  return Option([limit](TcpForwarderConfig& c) { c.TcpConnectionTimeout = limit; });
}
TcpForwarderOptionPtr WithKeySource(KeySource keys) {
  return Option([keys = std::move(keys)](TcpForwarderConfig& c) { c.Keys = keys; });
}
TcpForwarderOptionPtr WithMaxClients(int n) {
  return Option([n](TcpForwarderConfig& c) { c.MaxClients = n; });
}
TcpForwarderOptionPtr WithDialer(Dialer dial) {
  return Option([dial = std::move(dial)](TcpForwarderConfig& c) { c.Dial = dial; });
}
TcpForwarderOptionPtr WithAcceptor(Acceptor accept) {
  return Option([accept = std::move(accept)](TcpForwarderConfig& c) { c.Accept = accept; });
}
TcpForwarderOptionPtr WithSleeper(Sleeper sleep) {
  return Option([sleep = std::move(sleep)](TcpForwarderConfig& c) { c.Sleep = sleep; });
}
TcpForwarderOptionPtr WithSpawner(Spawner spawn) {
  return Option([spawn = std::move(spawn)](TcpForwarderConfig& c) { c.Spawn = spawn; });
}

std::vector<std::string> AllowedTargetsOf(const std::vector<std::string>& collector_hosts,
                                          int32_t collector_port, std::string_view extra) {
  std::vector<std::string> out;
  for (const std::string& host : collector_hosts) {
    const std::string_view h = TrimSpace(host);
    if (!h.empty()) out.push_back(std::string(h) + ":" + std::to_string(collector_port));
  }
  size_t start = 0;
  // "a:1,,b:2" has 8 characters: start 0 yields "a:1", start 4 an empty item that is dropped,
  // start 5 finds no comma and yields "b:2", then start becomes 9 and the loop ends. An empty list
  // makes one pass and adds nothing.
  while (start <= extra.size()) {
    size_t comma = extra.find(',', start);
    if (comma == std::string_view::npos) comma = extra.size();
    const std::string_view item = TrimSpace(extra.substr(start, comma - start));
    if (!item.empty()) out.emplace_back(item);
    start = comma + 1;
  }
  return out;
}

Result<UniqueFd> DialTcp(const std::string& address, std::chrono::milliseconds limit) {
  std::string host, port;
  if (!SplitHostPort(address, host, port)) {
    return Result<UniqueFd>::Failure("address " + address + ": missing port in address");
  }
  io::TcpDial dialed = io::DialTcpSocket(host, port, limit.count());
  if (!dialed.ok()) {
    // A name resolution error is returned as it stands; connect errors get the "dial tcp" prefix
    // with the address.
    if (!dialed.resolve.empty()) return Result<UniqueFd>::Failure(dialed.resolve);
    const std::string why = dialed.err == ETIMEDOUT ? std::string("i/o timeout")
                            : dialed.err != 0       ? ErrnoText(dialed.err)
                                                    : std::string("no address");
    return Result<UniqueFd>::Failure("dial tcp " + address + ": " + why);
  }
  // The copy loops block on the connection.
  const int flags = ::fcntl(dialed.fd.get(), F_GETFL);
  ::fcntl(dialed.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // The move is needed because fd is a member of a local, which return doesn't move by itself, and
  // a UniqueFd has a single owner.
  return std::move(dialed.fd);
}

// port_ is initialized from conf_, so conf_ must stay declared first. conf_ is const from here on,
// which lets the tasks read it without a lock.
TcpForwarder::TcpForwarder(TcpForwarderConfig conf)
    : conf_(WithDefaults(std::move(conf))), port_(conf_.Port) {}

// Applies the options in order, so a later one overrides an earlier one for the same field; null
// entries are skipped. The relay has to live in a shared_ptr, because StartTask calls
// shared_from_this.
std::shared_ptr<TcpForwarder> NewTcpForwarder(const std::vector<TcpForwarderOptionPtr>& options) {
  TcpForwarderConfig conf;
  for (const TcpForwarderOptionPtr& option : options) {
    if (option) option->apply(conf);
  }
  return std::make_shared<TcpForwarder>(std::move(conf));
}

Result<void> TcpForwarder::Listen(int port) {
  try {
    Log().Debug("Start Listen :", port);
    // Stored before the socket opens, so that forward compares targets with the new port from the
    // first client on.
    port_.store(port);
    // Close also shuts down the clients accepted through the earlier listener, so calling Listen
    // again ends the connections being relayed.
    if (IsOpen()) Close();
    Result<UniqueFd> opened = OpenListener(conf_.ListenHost, port);
    if (!opened.ok()) {
      Log().Println("KX130005", "Error: Unable to create socket. :", port, " ", opened.error());
      return Result<void>::Failure(opened.error());
    }
    // Shared between local_socket_ and the running loop: Close can drop its reference while the
    // loop still polls the descriptor, and the number can't be reused under it.
    const ListenerPtr listener = std::make_shared<UniqueFd>(std::move(opened).value());
    {
      MutexLock l(lock_);
      // Published only once bind and listen have succeeded, so IsOpen and WaitToListen don't
      // report a socket that can't take connections yet.
      local_socket_ = listener;
    }
    Log().Println("KX130005-1", "Fowarder open TCP Listener :", port);
    AcceptLoop(listener);
  } catch (const std::exception& fault) {
    Log().Error("KX130004", "Recover ", fault.what());
  }
  return {};
}

// Compares identity, not descriptor numbers. The loop keeps its own listener alive, so a later one
// can't have the same pointer, and an old loop ends once it has been replaced.
bool TcpForwarder::Current(const ListenerPtr& listener) const {
  MutexLock l(lock_);
  return local_socket_ == listener;
}

void TcpForwarder::AcceptLoop(const ListenerPtr& listener) {
  while (!conf_.ctx->Cancelled() && Current(listener)) {
    // Close wakes the wait by shutting the listener down; the timeout only bounds how late a
    // cancel without Close is seen.
    pollfd p{listener->get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, 1000);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (conf_.ctx->Cancelled() || !Current(listener)) break;
    // A failed poll takes the same path as a failed accept, so it is logged and paused too instead
    // of spinning.
    const int fd = ready < 0 ? -1 : conf_.Accept(listener->get());
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
      // Shutting the listener down makes accept fail; checking again here keeps an ordinary stop
      // out of the error log.
      if (conf_.ctx->Cancelled() || !Current(listener)) break;
      Log().Printf("KX130006", "Unable to accept incoming messages over the socket. Error=%s",
                   ErrnoText(err));
      // Out of descriptors the pending connection stays queued and poll answers at once.
      conf_.Sleep(kAcceptPause);
      continue;
    }
    Accepted(listener, UniqueFd(fd));
  }
}

// The listener check, the limit check and the insertion share one hold of lock_. Otherwise a
// client could be added after Close had emptied the list, and nobody would shut it down, or two
// could take the last place. With the limit at 256 the 257th client is turned away. Logging and
// shutdown happen after the lock is released.
void TcpForwarder::Accepted(const ListenerPtr& listener, UniqueFd fd) {
  const ConnPtr client = std::make_shared<Conn>(std::move(fd));
  bool current = true;
  bool full = false;
  {
    MutexLock l(lock_);
    if (local_socket_ != listener) {
      current = false;
    } else if (accept_sockets_.size() >= static_cast<size_t>(conf_.MaxClients)) {
      full = true;
    } else {
      accept_sockets_.push_back(client);
    }
  }
  if (!current) {
    client->Shutdown();
    return;
  }
  if (full) {
    Log().Println("KX130022", "too many clients, closed ", client->remote());
    client->Shutdown();
    return;
  }
  Log().Println("KX130005-2", "Accpet client:", client->local());
  if (!StartTask([this, client] { forward(client); }, client->remote())) Refuse(client);
}

bool TcpForwarder::StartTask(std::function<void()> task, const std::string& who) {
  {
    MutexLock l(tasks_mu_);
    // Counted before the spawn, so Destroy can't see zero while a task is about to start. The
    // catch below takes the count back if the spawn fails.
    ++tasks_;
  }
  // The task holds the relay, so it may outlive every other holder.
  std::shared_ptr<TcpForwarder> self = shared_from_this();
  auto run = [self, task = std::move(task)]() mutable {
    // An exception leaving a thread's function would end the process, so it is logged here and the
    // count still goes down.
    try {
      task();
    } catch (const std::exception& fault) {
      self->Log().Println("KX130007", "Recover ", fault.what());
    }
    task = nullptr;  // lets go of the task's connections before Destroy can return
    MutexLock l(self->tasks_mu_);
    --self->tasks_;
    self->tasks_cv_.NotifyAll();
  };
  try {
    conf_.Spawn(std::move(run));
    return true;
  } catch (const std::exception& fault) {
    {
      MutexLock l(tasks_mu_);
      --tasks_;
      tasks_cv_.NotifyAll();
    }
    Log().Println("KX130023", "can't start client task ", who, " ", fault.what());
    return false;
  }
}

bool TcpForwarder::IsOpen() const {
  MutexLock l(lock_);
  return local_socket_ != nullptr;
}

bool TcpForwarder::WaitToListen(std::chrono::milliseconds limit) const {
  const std::chrono::milliseconds step = std::chrono::seconds(1);
  // Time is counted in steps, not read from a clock. A limit of 2500 ms checks at 0, 1000, 2000
  // and 3000 and gives up at the last; a limit of 0 checks once.
  for (std::chrono::milliseconds waited{0};; waited += step) {
    if (IsOpen()) return true;
    if (conf_.ctx->Cancelled() || waited >= limit) return false;
    conf_.Sleep(step);
  }
}

// State is taken out under lock_ and the sockets are shut down after it is released. local_socket_
// is cleared first, so the woken loop finds itself no longer current and stops. A second call
// finds nothing to do. It doesn't wait for tasks; Destroy does.
void TcpForwarder::Close() {
  ListenerPtr listener;
  std::list<ConnPtr> clients;
  {
    MutexLock l(lock_);
    listener = std::move(local_socket_);
    local_socket_ = nullptr;
    clients.swap(accept_sockets_);
  }
  // The accept loop still holds the listener: shutting it down wakes the loop, which then lets
  // go of it, and the last holder closes it.
  if (listener) ::shutdown(listener->get(), SHUT_RDWR);
  for (const ConnPtr& client : clients) client->Shutdown();
}

// Must not be called from a client task, which is itself counted in tasks_ and would wait for its
// own end. The accept loop isn't counted, as it runs on the thread of Listen's caller.
void TcpForwarder::Destroy() {
  conf_.ctx->Cancel();
  Close();
  // Once Close has cleared the listener, Accepted starts no more tasks for it. A forward still
  // running may start its copy task, but it is counted itself meanwhile, so the count can't touch
  // zero in between.
  MutexLock l(tasks_mu_);
  while (tasks_ > 0) tasks_cv_.Wait(l);
}

size_t TcpForwarder::ClientCount() const {
  MutexLock l(lock_);
  return accept_sockets_.size();
}

void TcpForwarder::Drop(const ConnPtr& client) {
  MutexLock l(lock_);
  // Does nothing when the client is no longer listed, as after Close has emptied the list.
  accept_sockets_.remove(client);
}

void TcpForwarder::Refuse(const ConnPtr& client) {
  Drop(client);
  client->Shutdown();
}

namespace {

// An empty allow-list matches nothing, so it refuses every target.
bool TargetAllowed(const RelayKeys& keys, std::string_view target) {
  const std::string want = ToLower(TrimSpace(target));
  for (const std::string& entry : keys.AllowedTargets) {
    if (ToLower(TrimSpace(entry)) == want) return true;
  }
  return false;
}

bool KeyMatches(const RelayKeys& keys, std::string_view key) {
  const std::string& want = keys.AccessKey;
  // Refuses everything when no key is configured, and also keeps the modulo below from dividing by
  // zero.
  if (want.empty()) return false;
  // The time taken depends on the length of the key given, never on where it differs.
  size_t diff = want.size() ^ key.size();
  for (size_t i = 0; i < key.size(); ++i) {
    // The index wraps so that a longer key can be walked to its end. For "abc" against a given
    // "abcabc" all bytes agree, but the lengths left 3 ^ 6 = 5 in diff, so it is still refused.
    diff |= static_cast<uint8_t>(key[i]) ^ static_cast<uint8_t>(want[i % want.size()]);
  }
  return diff == 0;
}

}  // namespace

// Serves one client from request to the end of its copy. The checks come before the dial, so a
// refused request causes no outgoing connection. An early exit has to go through Refuse, or the
// client would keep its place under MaxClients.
void TcpForwarder::forward(const ConnPtr& client) {
  // Declared outside the try so that the handler can shut down a target that was already
  // connected.
  ConnPtr target;
  try {
    const KeyResetRequest req = ReadKeyReset(client);
    // The checks and the dial use this same trimmed text, so what was allowed is what gets
    // connected; the log lines show the address as received.
    const std::string address(TrimSpace(req.address));
    if (address == Sprintf("127.0.0.1:%d", Port())) {
      Log().Println("KX130007-02", "can't connect self ", req.address);
      Refuse(client);
      return;
    }
    // Taken once, so the key and the allow-list checked for this client come from the same
    // configuration even if it changes meanwhile.
    const RelayKeys keys = conf_.Keys();
    if (!KeyMatches(keys, req.key)) {
      Log().Println("KX130021", "access key refused, addr=", req.address);
      Refuse(client);
      return;
    }
    if (!TargetAllowed(keys, address)) {
      Log().Println("KX130020", "target not allowed ", req.address);
      Refuse(client);
      return;
    }
    Result<UniqueFd> dialed = conf_.Dial(address, conf_.TcpConnectionTimeout);
    if (!dialed.ok()) {
      Log().Printf("KX130009", "can not connect to remote %s, %v", req.address, dialed.error());
      Refuse(client);
      return;
    }
    target = std::make_shared<Conn>(std::move(dialed).value());
    // The relay's own address on the connection to the target, without the port. It can be asked
    // for only after the dial, when the system has picked the local address.
    const std::string local_ip = SockName(target->fd(), false);
    const KeyResetAnswer answer = KeyReset(req.code, req.key, local_ip);
    // Zero comes back both when the key can't be parsed and when the parsed key carries project
    // code 0. The target is already connected by now, so it has to be shut down as well.
    if (answer.pcode == 0) {
      Log().Println("KX130007-01", "can't connect pcode 0 ", ", addr=", req.address);
      target->Shutdown();
      Refuse(client);
      return;
    }
    // Sent before the copy from the target starts, so no byte of the target can reach the client
    // ahead of the answer.
    SendAll(client->fd(), answer.answer);  // a failed client shows in the copies
    // One count for each copy direction; whichever copy ends last takes the client off the list.
    const auto left = std::make_shared<std::atomic<int>>(2);
    if (!StartTask(
            [this, client, target, left] {
              Write(client, target);
              CopyEnded(client, left);
            },
            client->remote())) {
      target->Shutdown();
      Refuse(client);
      return;
    }
    Log().Printf("KX130008", "Connected to remote %s, pcode: %d ", req.address, answer.pcode);
    Read(target, client);
    CopyEnded(client, left);
  } catch (const std::exception& fault) {
    Log().Println("KX130007", "Recover ", fault.what());
    // target is still null when the fault came before the dial succeeded, for instance from a
    // malformed request.
    if (target) target->Shutdown();
    Refuse(client);
  }
}

void TcpForwarder::CopyEnded(const ConnPtr& client, const std::shared_ptr<std::atomic<int>>& left) {
  // fetch_sub returns the value before the subtraction: the first copy to end sees 2 and does
  // nothing, the second sees 1 and drops the client. Until then the client counts towards
  // MaxClients.
  if (left->fetch_sub(1) == 1) Drop(client);
}

KeyResetRequest TcpForwarder::ReadKeyReset(const ConnPtr& client) const {
  KeyResetRequest req;
  try {
    io::SocketConnection conn(client->fd());
    // One deadline, fixed before the first read, covers the whole request.
    conn.SetReadDeadline(io::SocketConnection::Clock::now() + conf_.TcpConnectionTimeout);
    io::DataInputX in(conn);
    in.ReadByte();
    req.code = in.ReadByte();
    const Bytes body = in.ReadIntBytesLimit(kMaxRequestBody);
    // The fields are parsed from the body alone, so a wrong length inside it can't make the reader
    // take bytes from the socket that belong to the relayed stream.
    io::DataInputX fields{ByteView(body)};
    req.address = fields.ReadText();
    req.key = fields.ReadText();
  } catch (const std::exception& cause) {
    // Rethrown with its code in front; forward catches it, logs it and refuses the client.
    throw Fault(std::string("KX130018 invalid license key error.  ") + cause.what() + "\n");
  }
  return req;
}

KeyResetAnswer TcpForwarder::KeyReset(uint8_t code, const std::string& key,
                                      const std::string& local_ip) const {
  try {
    const license::License lic = license::Parse(key);
    io::DataOutputX inner;
    // The inner part is built first because its length goes ahead of it. With 16 bytes of key
    // material and a code other than 147 it is 8 + 4 + 16 = 28 bytes.
    inner.WriteLong(lic.pcode);
    if (code == 147) inner.WriteText(local_ip);
    inner.WriteIntBytes(lic.secure_key);
    io::DataOutputX out;
    out.WriteByte(40).WriteByte(code == 147 ? 146 : 145).WriteIntBytes(inner.ToByteArray());
    return KeyResetAnswer{lic.pcode, out.ToByteArray()};
  } catch (const std::exception& fault) {
    Log().Println("KX130019", "Recover ", fault.what());
    return KeyResetAnswer{};
  }
}

namespace {

// The log lines of one copy direction; `first`/`second` name which side closes first.
struct CopyLines {
  const char* missing_code;
  const char* missing_text;
  const char* error_code;
  const char* error_format;
  const char* first_code;
  const char* first_format;
  const char* second_code;
  const char* second_format;
};

// The first_ and second_ texts must match the order in which CopyLogged closes the sides:
// destination then source here, source then destination in kReadLines.
constexpr CopyLines kWriteLines = {
    "KX130010", "error write. io.Writer or io.Reader is nil",
    "KX130013", "err write. %v",
    "KX130011", "close write dst %v",
    "KX130012", "close write src %v",
};
constexpr CopyLines kReadLines = {
    "KX130015", "error read. io.Writer or io.Reader is nil",
    "KX130017", "err read. %v",
    "KX130015", "close read src %v",
    "KX130016", "close read dst %v",
};

}  // namespace

CopyResult TcpForwarder::CopyLogged(const ConnPtr& dst, const ConnPtr& src, bool write) {
  const CopyLines& lines = write ? kWriteLines : kReadLines;
  if (!dst || !src) {
    Log().Println(lines.missing_code, lines.missing_text);
    return CopyResult{0, lines.missing_text};
  }
  // Blocks until this direction ends. Shutting down both sides afterwards also ends the opposite
  // copy, whose recv or send then returns, so both tasks of a client finish together whichever
  // side stopped first.
  const CopyResult r = Copy(dst->fd(), src->fd());
  if (!r.error.empty()) Log().Printf(lines.error_code, lines.error_format, r.error);
  // Write closes the destination first, Read the source.
  const ConnPtr& first = write ? dst : src;
  const ConnPtr& second = write ? src : dst;
  first->Shutdown();
  Log().Printf(lines.first_code, lines.first_format, first->ToString());
  second->Shutdown();
  Log().Printf(lines.second_code, lines.second_format, second->ToString());
  return r;
}

CopyResult TcpForwarder::Write(const ConnPtr& dst, const ConnPtr& src) {
  return CopyLogged(dst, src, /*write=*/true);
}

CopyResult TcpForwarder::Read(const ConnPtr& dst, const ConnPtr& src) {
  return CopyLogged(dst, src, /*write=*/false);
}

}  // namespace tarvek::agent::forwarder
