// TcpForwarder: the relay of relay mode. A client that speaks the collector protocol connects to
// the relay, sends a key-reset request naming the address it wants to reach and its access key,
// gets the key-reset answer from the relay itself, and then talks to that address through the
// relay, which copies bytes both ways until one side closes.
//
// Key-reset request, client to relay (integers big-endian):
//   byte (ignored), byte code (147 asks for the relay's local IP in the answer),
//   int32 L (0..1024), L bytes: Blob(target "host:port"), Blob(access key)
// Key-reset answer, relay to client:
//   byte 40, byte 146 for code 147 else 145, int32 M, M bytes:
//   int64 project code, [Blob(local IP text) for code 147], int32 K, K bytes of key material
// (Blob as io::DataOutputX writes it.) The project code and the key material come from
// license::Parse of the access key.
//
// What the relay refuses, each before any connection to the target is made (the client is
// closed, the line logged names the address and never the key). The access key and the allow-list
// are those in force when the request is read (RelayKeys, taken from the key source for every
// client), so a changed configuration applies to the next client; relayed clients go on.
// - a request not whole within TcpConnectionTimeout, or malformed ("KX130007" with "KX130018");
// - the relay's own address "127.0.0.1:<port>" ("KX130007-02");
// - an access key other than the one configured, or any key when none is configured ("KX130021");
// - a target that is not on the allow-list ("KX130020"). Targets are compared as trimmed text,
//   the host without regard to case and without name resolution;
// and, at accept, a client beyond MaxClients at once ("KX130022") or one whose task cannot be
// started ("KX130023"). A failed accept pauses the loop for kAcceptPause.
//
// Ownership: every connection is a Conn in a shared_ptr, held by the copy tasks and the
// relay's list; "closing" it shuts the socket down both ways (which wakes a task blocked on it),
// and the descriptor itself is closed once, when the last holder lets go. So a second close never
// reaches a descriptor number that the process has handed out again.
//
// Tasks: Listen runs the accept loop on its caller's thread; each client gets one task for its
// request, its answer and the copy from client to target, and one more for the copy from target
// to client. Destroy cancels, closes and waits for every task to end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/base/bytes.h"
#include "common/base/mutex.h"
#include "common/base/result.h"
#include "common/base/thread_annotations.h"
#include "common/base/unique_fd.h"
#include "common/logger/logger.h"

namespace tarvek::agent::forwarder {

inline constexpr int32_t kMaxRequestBody = 1024;
inline constexpr int kDefaultMaxClients = 256;
inline constexpr std::chrono::milliseconds kAcceptPause{100};

// One TCP connection of the relay: its descriptor and its addresses as "ip:port" texts.
class Conn {
 public:
  explicit Conn(UniqueFd fd);
  int fd() const { return fd_.get(); }
  const std::string& local() const { return local_; }
  const std::string& remote() const { return remote_; }
  // Shuts the socket down both ways; the descriptor stays open until the Conn is destroyed.
  void Shutdown();
  // "<local>-><remote>", the text of a connection in log lines.
  std::string ToString() const;

 private:
  UniqueFd fd_;
  std::string local_, remote_;
};
using ConnPtr = std::shared_ptr<Conn>;

// A cancellable context: Cancel is final; the accept loop looks at it before each accept.
class Context {
 public:
  void Cancel() { done_.store(true); }
  bool Cancelled() const { return done_.load(); }

 private:
  std::atomic<bool> done_{false};
};

// Connects to "host:port" within the limit: the connected descriptor or the error text.
using Dialer =
    std::function<Result<UniqueFd>(const std::string& address, std::chrono::milliseconds limit)>;
// Accepts one connection from the listening descriptor: as accept4(2) (-1 and errno on failure).
using Acceptor = std::function<int(int listen_fd)>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;
// Runs a task on a thread of its own; throws when no thread can be started.
using Spawner = std::function<void(std::function<void()>)>;

// What a key-reset request is checked against.
struct RelayKeys {
  std::vector<std::string> AllowedTargets;  // "host:port" entries
  std::string AccessKey;                    // the key every request must carry; empty refuses all
};
// Gives the keys in force; called once for every client, when its request has been read.
using KeySource = std::function<RelayKeys()>;

struct TcpForwarderConfig {
  std::shared_ptr<logger::Logger> Log;  // null: an EmptyLogger
  std::shared_ptr<Context> ctx;         // null: a new one
  int Port = 6600;
  // Bounds the connect to the target and the read of the request.
  std::chrono::milliseconds TcpConnectionTimeout{std::chrono::seconds(10)};
  std::string ListenHost = "127.0.0.1";  // empty: 127.0.0.1
  // Fixed keys, used when no key source is set.
  std::vector<std::string> AllowedTargets;
  std::string AccessKey;  // the key every request must carry; empty refuses all
  KeySource Keys;         // null: AllowedTargets and AccessKey above
  int MaxClients = kDefaultMaxClients;
  Dialer Dial;      // null: TCP connect with the time limit
  Acceptor Accept;  // null: accept4
  Sleeper Sleep;    // null: sleep on this thread
  Spawner Spawn;    // null: a detached std::thread
};

class TcpForwarderOption {
 public:
  virtual ~TcpForwarderOption() = default;
  virtual void apply(TcpForwarderConfig& conf) const = 0;
};
using TcpForwarderOptionPtr = std::shared_ptr<const TcpForwarderOption>;

class FuncTcpForwarderOption final : public TcpForwarderOption {
 public:
  explicit FuncTcpForwarderOption(std::function<void(TcpForwarderConfig&)> f) : f_(std::move(f)) {}
  void apply(TcpForwarderConfig& conf) const override { f_(conf); }

 private:
  std::function<void(TcpForwarderConfig&)> f_;
};

TcpForwarderOptionPtr WithLogger(std::shared_ptr<logger::Logger> log);
TcpForwarderOptionPtr WithListenHost(std::string host);
// "host:port" entries; the collector addresses are among them in relay mode.
TcpForwarderOptionPtr WithAllowedTargets(std::vector<std::string> targets);
TcpForwarderOptionPtr WithAccessKey(std::string key);
// Keys read for every client in place of the fixed ones.
TcpForwarderOptionPtr WithKeySource(KeySource keys);
TcpForwarderOptionPtr WithTcpConnectionTimeout(std::chrono::milliseconds limit);
TcpForwarderOptionPtr WithMaxClients(int n);
TcpForwarderOptionPtr WithDialer(Dialer dial);
TcpForwarderOptionPtr WithAcceptor(Acceptor accept);
TcpForwarderOptionPtr WithSleeper(Sleeper sleep);
TcpForwarderOptionPtr WithSpawner(Spawner spawn);

// The allow-list of relay mode: every collector host with the collector port, then the items of
// the comma-separated extra list, each trimmed (empty items dropped).
std::vector<std::string> AllowedTargetsOf(const std::vector<std::string>& collector_hosts,
                                          int32_t collector_port, std::string_view extra);

// The default dialer: resolves the host and connects within the limit.
Result<UniqueFd> DialTcp(const std::string& address, std::chrono::milliseconds limit);

struct KeyResetRequest {
  uint8_t code = 0;
  std::string address;
  std::string key;
};

struct KeyResetAnswer {
  int64_t pcode = 0;
  Bytes answer;  // empty when pcode is 0 after a fault
};

struct CopyResult {
  int64_t bytes = 0;
  std::string error;  // empty when the source ended
};

class TcpForwarder final : public std::enable_shared_from_this<TcpForwarder> {
 public:
  explicit TcpForwarder(TcpForwarderConfig conf);
  TcpForwarder(const TcpForwarder&) = delete;
  TcpForwarder& operator=(const TcpForwarder&) = delete;

  // Runs the accept loop until the context is cancelled or the listener is closed (by Close or a
  // later Listen); the listening error, or ok.
  Result<void> Listen(int port) EXCLUDES(lock_);
  bool IsOpen() const EXCLUDES(lock_);
  // Waits in steps of one second until the listener is open, the context is cancelled or the
  // limit has passed.
  bool WaitToListen(std::chrono::milliseconds limit) const EXCLUDES(lock_);
  // Closes the listener and every accepted connection.
  void Close() EXCLUDES(lock_);
  // Cancels, closes and waits for every task of the relay to end.
  void Destroy() EXCLUDES(lock_);

  // Serves one accepted client.
  void forward(const ConnPtr& client) EXCLUDES(lock_);
  // Reads the request from the client within TcpConnectionTimeout; a fault ("KX130018 ...") for
  // a bad or incomplete one.
  KeyResetRequest ReadKeyReset(const ConnPtr& client) const;
  // The project code and the answer for the access key.
  KeyResetAnswer KeyReset(uint8_t code, const std::string& key, const std::string& local_ip) const;
  // Copy target to client (Write) and client to target (Read) until the source ends or a side
  // fails; both connections closed at the end.
  CopyResult Write(const ConnPtr& dst, const ConnPtr& src);
  CopyResult Read(const ConnPtr& dst, const ConnPtr& src);

  int Port() const { return port_.load(); }
  size_t ClientCount() const EXCLUDES(lock_);

 private:
  using ListenerPtr = std::shared_ptr<UniqueFd>;

  void AcceptLoop(const ListenerPtr& listener) EXCLUDES(lock_);
  // Write (write true) or Read: the copy with that direction's log lines and close order.
  CopyResult CopyLogged(const ConnPtr& dst, const ConnPtr& src, bool write);
  void Accepted(const ListenerPtr& listener, UniqueFd fd) EXCLUDES(lock_);
  bool Current(const ListenerPtr& listener) const EXCLUDES(lock_);
  // Starts a task that Destroy waits for; false (logged, "KX130023") when none can be started.
  bool StartTask(std::function<void()> task, const std::string& who) EXCLUDES(tasks_mu_);
  void Refuse(const ConnPtr& client) EXCLUDES(lock_);
  void Drop(const ConnPtr& client) EXCLUDES(lock_);
  // The end of one of the two copies of a client; the second removes it from the list.
  void CopyEnded(const ConnPtr& client, const std::shared_ptr<std::atomic<int>>& left);

  logger::Logger& Log() const { return *conf_.Log; }

  mutable Mutex lock_;
  ListenerPtr local_socket_ GUARDED_BY(lock_);
  std::list<ConnPtr> accept_sockets_ GUARDED_BY(lock_);
  const TcpForwarderConfig conf_;
  std::atomic<int> port_;

  mutable Mutex tasks_mu_;
  CondVar tasks_cv_;
  int tasks_ GUARDED_BY(tasks_mu_) = 0;
};

std::shared_ptr<TcpForwarder> NewTcpForwarder(const std::vector<TcpForwarderOptionPtr>& options);

}  // namespace tarvek::agent::forwarder
