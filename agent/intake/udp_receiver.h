// The datagram receiver: the listening socket of the language side (UDP, or a unix datagram
// socket in the agent home), its keeper, the readers, the hand-over to the workers that feed the
// packet dispatch, the senders seen so far and the text commands sent back to them.
//
// Text command, one datagram per client, ASCII, no terminator:
//
//   <code>,<id>,<n1> <n2> ... <nk>      each number followed by one blank; none: ends at ","
//
// e.g. code 40, id 0, no numbers: "40,0,"; code 0, id 0, numbers 12 and 345: "0,0,12 345 ".
//
// Readers: each owns its read buffers. A reader waits for the socket to be bound (woken by the
// keeper's open, or at stop; poll_ms is only how often it looks again without being woken).
// Each cycle then takes what is queued without waiting, up to kUdpReadBatch datagrams (the unix
// reader one); when nothing is, it waits for a datagram and the next cycle takes it. A UDP reader
// waits through its own epoll set, with the socket registered exclusively (one datagram wakes one
// reader) beside the receiver's stop signal, and without a timeout: a socket cleared from its
// slot is shut down for reading, which wakes its waiters. The unix reader polls up to 200 ms. A
// UDP read that took less than a batch is followed by a rest (Next::Rest), so that under load
// each read takes many datagrams and the worker wakes once per batch, not once per datagram. No
// wait holds a lock.
//
// Order: the non-waiting read, sender registration, the single copy and the hand-over of one
// batch happen under one lock (per kind of socket), so batches leave in the order the kernel gave
// them and the datagrams of a batch one after the other in the kernel's order, as if read one
// at a time: every datagram reaches the workers in the kernel's order, and a sender's datagrams
// in the order it sent them. Reading outside that lock would let a later batch be handed over
// before an earlier one. Main workers run one at a time, overflow workers one at a time.
// Hand-over, fixed at the first StartUdp by queue_udp_enabled: two RequestQueues (displaced
// datagrams go to the second and only their end packets are applied), or a DatagramChannel of
// queue_udp_size (0: a rendezvous) whose reader waits when it is full; a worker takes all that
// the channel holds at once.
//
// Kernel drops: SO_RXQ_OVFL is asked for on both sockets (the unix socket may never report). The
// counter that comes with each datagram (datagrams of this socket dropped before it was queued,
// modulo 2^32) raises KernelDrops() by what it grew since the highest one seen on that socket.
// An increase is logged as "KX623" at once, then at most once per log_interval, with the total
// since start and the increase since the last line.
//
// UDP listens on net_udp_listen_host (default loopback; "0.0.0.0" or "::" for every interface)
// at net_udp_port, without SO_REUSEADDR/SO_REUSEPORT: a port taken by another process is
// "KX634", shutdown and an exit with status 1. A sender is recorded once per source port.
//
// Unix: the agent home joined with unix_socket (a name with "/" or ".." is refused). A file
// already at the path is replaced only when it is a socket nobody listens on (connect refused);
// a regular file, a symlink or a live socket stays ("KX884", retried every 3 s). The socket is
// bound under a temporary name, given mode 0660 (and unix_socket_group when set), then renamed
// onto the path; a unix_socket_group that is unknown or cannot be given is logged ("KX884") and
// the socket keeps the process's group. Named senders are kept, 65,536 at most, the oldest first
// out.
//
// Tasks: every keeper, reader, worker and the registrar is a task::PeriodicTask whose turn is
// one cycle; they run until Stop (or ~Receiver) stops and joins them.
//
// Sockets are shared handles: closing one clears the session's slot and the descriptor goes
// once no reader or sender holds it any more. Text commands are sent holding no read lock, with
// MSG_DONTWAIT: a client whose queue is full counts as a send error and the next is tried.
#pragma once

#include <sys/eventfd.h>
#include <sys/socket.h>

#include <atomic>
#include <bitset>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/config/store.h"
#include "agent/data/task_seams.h"
#include "agent/intake/datagram.h"
#include "agent/intake/datagram_channel.h"
#include "common/base/mutex.h"
#include "common/util/dateutil/clock.h"
#include "common/util/queue/request_queue.h"
#include "common/util/task/periodic_task.h"

namespace tarvek::agent::intake {

class UdpDispatcher;

inline constexpr size_t kUdpReadBufferBytes = 65536;
// Datagrams one UDP read call takes at most (each into a buffer of kUdpReadBufferBytes).
inline constexpr int kUdpReadBatch = 32;
inline constexpr size_t kUnixReadBufferBytes = 8388608;
// Bytes of datagrams the channel holds at most before its reader waits.
inline constexpr size_t kChannelMaxBytes = 64 * 1024 * 1024;
inline constexpr size_t kUnixClientLimit = 65536;

struct ReceiverEnv {
  config::ConfigFn config;  // required
  // Required: the packet dispatch of a main-worker and of an overflow-worker cycle.
  std::function<void(const Datagram&)> process;
  std::function<void(const Datagram&)> process_tx_end;
  data::LogFn print;                     // required: rate-limited per code
  std::function<void()> set_shutdown;    // required: turns the shutdown flag on
  std::function<void(int)> end_process;  // required: ends the process (may return in a test)
  std::function<std::string()> home;     // required: the agent home
  dateutil::Clock* clock = &dateutil::SystemClock();  // the tasks' waits; not owned
  int retry_ms = 3000;                                // keeper: wait after a failed open
  int check_ms = 5000;                                // keeper: look at the bound socket again
  int poll_ms = 1000;  // readers: wait for a socket; StartUdp: for the unix bind
};

// The process env over `dispatcher` (not owned): the configuration of `store` (which outlives the
// env), the dispatcher's Process and ProcessTxEnd, the agent log, the store's SetShutdown,
// EndProcess and the agent home.
ReceiverEnv ProcessReceiverEnv(UdpDispatcher& dispatcher, config::ConfigStore& store);

// The text of one command.
std::string CommandText(int32_t code, int64_t id, std::span<const int64_t> numbers);

// A bound socket; the descriptor closes with the last holder.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

  // Takes `counter`, the kernel's drop counter of this socket as one datagram carried it (it
  // wraps at 2^32), and returns how far it is past the highest counter taken so far: 0 when it
  // is not newer, as when a reader comes late with an older batch. Safe from every reader.
  uint32_t AdvanceDrops(uint32_t counter) const;

 private:
  const int fd_;
  mutable std::atomic<uint32_t> drops_seen_{0};
};
using SocketPtr = std::shared_ptr<const Socket>;

// A session's bound socket, as its keeper publishes it to the readers and senders.
class SocketSlot {
 public:
  explicit SocketSlot(dateutil::Clock& clock) : clock_(clock) {}

  // The socket, null while none is bound.
  SocketPtr Get() const EXCLUDES(mu_);
  // Publishes a bound socket and wakes every waiter.
  void Set(SocketPtr socket) EXCLUDES(mu_);
  // Takes the socket out and shuts it down for reading, so that readers waiting on it wake.
  void Clear() EXCLUDES(mu_);
  // The socket; while there is none, waits up to ms of the clock for one to be set. Null at the
  // end of the wait, or at once after Release.
  SocketPtr Wait(int64_t ms) const EXCLUDES(mu_);
  // Ends every wait, now and later (at stop).
  void Release() EXCLUDES(mu_);

 private:
  dateutil::Clock& clock_;
  mutable Mutex mu_;
  mutable CondVar cv_;
  SocketPtr socket_ GUARDED_BY(mu_);
  bool released_ GUARDED_BY(mu_) = false;
};

class UdpSession {
 public:
  explicit UdpSession(const ReceiverEnv& env) : env_(env), conn_(*env.clock) {}

  // The bound socket (ServerConn), null while closed.
  SocketPtr Conn() const { return conn_.Get(); }
  // The bound socket, waiting up to ms for the keeper to bind it (SocketSlot::Wait).
  SocketPtr WaitConn(int64_t ms) const { return conn_.Wait(ms); }
  // Ends every WaitConn (at stop).
  void Release() { conn_.Release(); }
  // The bound port, 0 while closed.
  int LocalPort() const;
  // Entries of ClientAddrList.
  int ClientCount() const EXCLUDES(client_mu_);
  void Close() { conn_.Clear(); }
  // One open attempt (the keeper's step); true when bound.
  bool Open() EXCLUDES(session_mu_);
  // Records the sender unless its port is known; the DatagramSender for the worker.
  DatagramSender Register(const sockaddr_storage& addr, socklen_t len) EXCLUDES(client_mu_);
  void Send(const std::string& text) EXCLUDES(client_mu_);

 private:
  const ReceiverEnv& env_;
  Mutex session_mu_;  // sessionLock: one open at a time
  SocketSlot conn_;
  mutable Mutex client_mu_;  // clientLock
  std::vector<sockaddr_storage> clients_ GUARDED_BY(client_mu_);
  std::bitset<65536> ports_ GUARDED_BY(client_mu_);
};

class UnixSession {
 public:
  using ClientMap = std::map<std::string, sockaddr_storage>;
  explicit UnixSession(const ReceiverEnv& env) : env_(env), conn_(*env.clock) {}

  SocketPtr Conn() const { return conn_.Get(); }
  SocketPtr WaitConn(int64_t ms) const { return conn_.Wait(ms); }
  void Release() { conn_.Release(); }
  // The path bound to (empty before the first bind).
  std::string Path() const EXCLUDES(path_mu_);
  int ClientCount() const EXCLUDES(map_mu_);
  void Close() { conn_.Clear(); }
  bool Open() EXCLUDES(session_mu_, path_mu_);
  // The registrar's step (onClientRecv): records a named sender; at kUnixClientLimit names the
  // oldest goes first. O(log n): the map is not copied here.
  void Record(const std::string& name) EXCLUDES(map_mu_);
  // ClientAddrMap: a complete snapshot that never changes; made afresh (one copy) on the first
  // call after a new name, shared by every caller until the next one.
  std::shared_ptr<const ClientMap> Clients() const EXCLUDES(map_mu_);
  void Send(const std::string& text) EXCLUDES(map_mu_);

 private:
  const ReceiverEnv& env_;
  Mutex session_mu_;  // unixSessionLock
  SocketSlot conn_;
  mutable Mutex path_mu_;
  std::string path_ GUARDED_BY(path_mu_);
  mutable Mutex map_mu_;  // the names, their age order and the snapshot
  ClientMap own_ GUARDED_BY(map_mu_);
  std::deque<std::string> order_ GUARDED_BY(map_mu_);
  // Null after a change, until the next Clients().
  mutable std::shared_ptr<const ClientMap> snapshot_ GUARDED_BY(map_mu_);
};

class Receiver {
 public:
  // Every required member of `env` set (CHECK).
  explicit Receiver(ReceiverEnv env);
  // Stop().
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // First call: the hand-over and the workers. Every call: the receiver of the configured kind;
  // in unix mode returns once the socket is bound (or the receiver stops).
  void StartUdp() EXCLUDES(start_mu_);
  void InitUdpReceiver() EXCLUDES(start_mu_);
  void InitUnixReceiver() EXCLUDES(start_mu_);
  // The sessions, made with their keeper (and registrar) on first use.
  UdpSession& GetUdpSession() EXCLUDES(start_mu_);
  UnixSession& GetUnixSession() EXCLUDES(start_mu_);

  void SendSession(int32_t code, int64_t id, std::span<const int64_t> numbers);
  void SendUdpSession(int32_t code, int64_t id, std::span<const int64_t> numbers);
  void SendUnixSession(int32_t code, int64_t id, std::span<const int64_t> numbers);
  // 0 while the session has not been made.
  int UdpClientCount() EXCLUDES(start_mu_);
  int UnixClientCount() EXCLUDES(start_mu_);
  // Datagrams the kernel dropped on the receiver's sockets since start, as far as the datagrams
  // read so far tell (a drop is known once a later datagram is read).
  uint64_t KernelDrops() const { return kernel_drops_.load(std::memory_order_relaxed); }

  // Stops and joins every task; the sockets stay bound until the receiver goes. A second call
  // does nothing.
  void Stop() EXCLUDES(start_mu_);

 private:
  struct UdpReadBatch;
  struct UnixReadBuffer;

  void MakeHandOver(const config::Config& conf) REQUIRES(start_mu_);
  // Starts a task whose turn is one cycle; a fault escaping it goes to `on_fault`.
  void Spawn(std::string name, std::function<task::Next()> turn,
             std::function<task::Next(const std::exception&)> on_fault) REQUIRES(start_mu_);
  // Releases every blocking take and put of the hand-overs (at stop).
  void Interrupt();
  // Reader: the full-check of a cycle.
  void YieldWhenFull(const char* queue_code, const char* chan_code);
  // Hands one datagram over (the unix reader's).
  void HandOver(DatagramPtr datagram);
  // Hands a UDP reader's batch over in order and empties it.
  void HandOverAll(std::vector<DatagramPtr>& batch);
  // One read cycle of a reader (receiveUDP / receiveUnix) with its own buffers; false: close the
  // unix socket.
  // ReceiveUdp: whether the reader should rest (Next::Rest) before its next read.
  bool ReceiveUdp(UdpSession& session, UdpReadBatch& batch) EXCLUDES(lock_, drop_mu_);
  bool ReceiveUnix(UnixSession& session, UnixReadBuffer& buffer) EXCLUDES(unix_lock_, drop_mu_);
  // Adds what the newest drop counter read on `socket` (`seen`: a counter came with a datagram)
  // tells to KernelDrops, and logs a pending increase when the log interval allows.
  void CountDrops(const Socket& socket, bool seen, uint32_t counter) EXCLUDES(drop_mu_);
  // One worker cycle (process / processTxEnd).
  void UdpControl() EXCLUDES(manager_mu_);
  void UdpControlQueue1() EXCLUDES(overflow_mu_);

  const ReceiverEnv env_;
  Mutex start_mu_;  // the started flag, the sessions and the task list
  bool started_ GUARDED_BY(start_mu_) = false;
  std::unique_ptr<UdpSession> udp_ GUARDED_BY(start_mu_);
  std::unique_ptr<UnixSession> unix_ GUARDED_BY(start_mu_);
  std::vector<std::unique_ptr<task::PeriodicTask>> tasks_ GUARDED_BY(start_mu_);
  // Set once by the first StartUdp, before any reader or worker starts.
  std::unique_ptr<queue::RequestQueue<DatagramPtr>> queue_;
  std::unique_ptr<queue::RequestQueue<DatagramPtr>> queue1_;
  std::unique_ptr<DatagramChannel> channel_;
  std::unique_ptr<DatagramChannel> client_channel_;  // cliAddrChan: a rendezvous of names
  std::atomic<UdpSession*> udp_session_{nullptr};
  std::atomic<UnixSession*> unix_session_{nullptr};
  // One UDP read-and-hand-over at a time, one unix one at a time (see Order above); never held
  // while waiting for a socket or a datagram.
  Mutex lock_;
  Mutex unix_lock_;
  Mutex manager_mu_;                                        // one main-worker cycle at a time
  std::vector<DatagramPtr> taken_ GUARDED_BY(manager_mu_);  // what a main-worker cycle took
  size_t taken_next_ GUARDED_BY(manager_mu_) = 0;           // the next of taken_ to process
  Mutex overflow_mu_;                                       // one overflow-worker cycle at a time
  std::atomic<bool> stop_{false};
  // Signalled once by Stop; in every UDP reader's epoll set, so no reader wakes to look at
  // stop_ while nothing arrives.
  const int stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<uint64_t> kernel_drops_{0};
  Mutex drop_mu_;  // the last "KX623" line
  // The total that line gave; written under drop_mu_, read without it to see that none is due.
  std::atomic<uint64_t> drops_logged_{0};
  // SystemNow of the clock from which the next line may go.
  int64_t drops_next_line_at_ GUARDED_BY(drop_mu_) = INT64_MIN;
};

}  // namespace tarvek::agent::intake
