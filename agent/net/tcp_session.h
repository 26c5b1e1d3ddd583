// TcpSession: the agent's one framed TCP connection to the collector.
//
// Keeper task ("net-keeper", started with the session): opens the link (host rotation, optional
// object-name request, name decision, key exchange), retries a failed opening after retry_ms,
// looks at an open link every keeper_poll_ms for a changed auto_oname_reset / tarvek_name_reset,
// and reopens a link closed by anyone. It ends at shutdown or Stop(), dropping the writer.
//
// An opening runs under sessionLock for the whole attempt; a failed one leaves the link closed.
//
// Level: the link works at the cypher_level of its settings, a level that is not a cipher level
// refused (logged "KX811", 128 taken). The key and object-name requests of an opening are
// enciphered with the master cipher at that level (SecurityMaster::MasterCypher), and the session
// keys it gets are made at that level.
//
// Object name: a name assigned by the collector (auto_oname_enabled) is taken by the name decision
// of that opening and of every later one while no fixed tarvek.oname is configured, until a
// changed auto_oname_reset asks for a new name or a changed tarvek_name_reset clears the names.
// An assigned name longer than kMaxAssignedOname bytes or with control characters is refused
// (line TcpPre-01) like a failed exchange: the configured naming stays.
//
// Locks, always taken in this order: the sender lock of TcpLink, sessionLock (openings),
// sendLock (the buffered writer and every frame write); the connection's lock and the stop lock
// are leaves. The members declare the order.
//
// Close() may run on any task: it takes the connection away and shuts the socket down, which
// wakes a blocked reader or writer; the descriptor is closed when the last task holding the
// connection lets go of it. A task whose read or write failed closes the link only while its
// connection is still the link's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "agent/net/frame.h"
#include "agent/net/link_conn.h"
#include "agent/net/link_settings.h"
#include "agent/secure/security_master.h"
#include "agent/secure/security_session.h"
#include "common/base/mutex.h"
#include "common/base/result.h"
#include "common/base/thread_annotations.h"
#include "common/lang/pack/pack.h"
#include "common/util/dateutil/clock.h"
#include "common/util/queue/request_queue.h"
#include "common/util/task/periodic_task.h"

namespace tarvek::agent::net {

// One element of the send queue: the security flag, the pack's stream and whether its frame is
// flushed at once. The stream is written when the element is made, on the thread that made the
// pack, which frees it there too: the sender only copies, enciphers and writes bytes. It has one
// owner at a time: the send queue, the sender that took it, then (with failover resending) the
// retry queue, which enciphers the same stream again under the keys of the new link.
// `oversize_report` marks the link's own report of an oversize payload, which is never reported
// again (a net_send_max_bytes below the report's size would otherwise feed the queue with reports
// for ever).
struct TcpSend {
  SecurityFlag flag = SecurityFlag::kPlain;
  Bytes stream;           // the pack's stream (PackStream, frame.h)
  int16_t pack_type = 0;  // the pack's type, for the debug and error lines
  bool flush = false;
  bool oversize_report = false;
};

using TcpSendPtr = std::unique_ptr<TcpSend>;

// The element of a pack, its stream written now. Raises what writing the pack raises.
TcpSendPtr NewTcpSend(SecurityFlag flag, const pack::Pack& pack, bool flush,
                      bool oversize_report = false);

inline constexpr int kRetryQueueSize = 256;
// The longest object name the collector may assign, in bytes.
inline constexpr size_t kMaxAssignedOname = 256;

class TcpSession {
 public:
  // The seams are required (the constructor checks them); ProcessTcpSessionOptions wires the
  // agent's but the self-meter, which the owner hands in.
  struct Options {
    SettingsProvider settings;
    dateutil::Clock* clock = nullptr;          // not owned
    secure::SecurityMaster* master = nullptr;  // not owned
    secure::SecuritySession* keys = nullptr;   // not owned
    // Installs the close action of debug_close_tcp.
    std::function<void(std::function<void()>)> set_close_hook;
    // What the name decision takes from the configuration and the host.
    std::function<secure::NameSettings()> name_settings;
    // Counts the bytes of a flush for the self-meter (when meter_self_enabled).
    std::function<void(int64_t)> meter_packet;
    bool start_keeper = true;           // Start() at construction
    int64_t retry_ms = 3000;            // wait after a failed opening
    int64_t keeper_poll_ms = 5000;      // look at an open link this often
    int64_t connection_poll_ms = 1000;  // WaitForConnection's step
  };

  explicit TcpSession(Options options);
  // Stops and joins the keeper.
  ~TcpSession();
  TcpSession(const TcpSession&) = delete;
  TcpSession& operator=(const TcpSession&) = delete;

  // Starts the keeper task "net-keeper", which opens the link and keeps it open; once.
  void Start();
  // Opens the link when closed; true when it is open afterwards. Only the keeper calls it.
  bool Open() EXCLUDES(session_mu_);
  void Close() EXCLUDES(state_mu_);
  bool IsOpen() const EXCLUDES(state_mu_);
  // Returns once the link is open, or at shutdown / Stop().
  void WaitForConnection() EXCLUDES(stop_mu_, send_mu_);

  // Writes one frame with the current identity and transfer key; true when written (and flushed
  // when asked). A write or flush failure closes the link, unless it was reopened meanwhile.
  bool Send(uint8_t code, ByteView payload, bool flush) EXCLUDES(send_mu_, state_mu_);
  // The same with the settings the caller read for this frame.
  bool Send(uint8_t code, ByteView payload, bool flush, const LinkSettings& s)
      EXCLUDES(send_mu_, state_mu_);
  // The same for a frame built in place: `frame` holds kFrameHeaderSize bytes of room, then the
  // payload; the header is written into that room, and the frame goes to the writer in one piece.
  // `keys` are those the payload was made with: their transfer key goes in the header.
  bool SendFrame(uint8_t code, std::span<uint8_t> frame, bool flush, const LinkSettings& s,
                 const secure::SessionKeys& keys) EXCLUDES(send_mu_, state_mu_);
  // Writes out what the writer holds; the number of bytes written.
  Result<int64_t> Flush() EXCLUDES(send_mu_);
  // Reads one frame of this agent; `empty` on failure (the link is then closed, unless it was
  // reopened meanwhile) or when the frame belongs to another project or object.
  TcpReturn Read() EXCLUDES(state_mu_);
  // Resends the retry queue on the link being opened; false when a write or its flush failed.
  bool SendFailover() EXCLUDES(send_mu_);

  int64_t LastConnectedTime() const { return last_connected_.load(); }
  queue::RequestQueue<TcpSendPtr>& RetryQueue() { return retry_queue_; }
  // A copy of the current settings, and the current snapshot itself (never null).
  LinkSettings Settings() const { return *settings_(); }
  std::shared_ptr<const LinkSettings> SharedSettings() const { return settings_(); }
  dateutil::Clock& clock() const { return clock_; }
  secure::SecurityMaster& master() const { return master_; }
  secure::SecuritySession& keys() const { return keys_; }
  // True once Stop() ran or the configuration's shutdown is set.
  bool Stopping() const;

  // Ends the keeper and wakes every wait of this session; joins the keeper.
  void Stop() EXCLUDES(stop_mu_, send_mu_, state_mu_);
  // Waits up to ms on this session's stop condition (returns early at Stop()).
  void Pause(int64_t ms) EXCLUDES(stop_mu_);

 private:
  struct Writer {
    std::shared_ptr<LinkConn> conn;
    Bytes buf;
    size_t cap = 4096;
  };

  // Where the keeper is in its cycle: at the head (about to open), opening (retrying after a
  // failed opening), open (about to wait keeper_poll_ms), or looking at the open link after the
  // wait.
  enum class KeeperPhase { kHead, kOpening, kOpen, kLook };
  task::Next KeeperTurn();
  // Leaves the keeper with the given shutdown line.
  task::Next KeeperEnd(const char* code);
  void KeeperExit();
  bool OpenLocked() REQUIRES(session_mu_);
  // The assigned object name, or "" when the exchange failed.
  std::string PrepareAutoOnameByServer(LinkConn& conn, const std::string& local_ip,
                                       const std::string& hostname, const LinkSettings& s);
  Bytes KeyRequest(const LinkSettings& s);
  Bytes ReadKeyReset(LinkConn& conn);
  // Appends to the writer, passing full buffers to the connection.
  Result<void> WriteLocked(ByteView bytes) REQUIRES(send_mu_);
  // Appends one frame (header and payload) to the writer.
  Result<void> WriteFrameLocked(uint8_t code, int64_t pcode, int32_t oid, int32_t key,
                                ByteView payload) REQUIRES(send_mu_);
  // Fills the header room of a frame built in place and appends the frame to the writer.
  Result<void> WriteBuiltFrameLocked(uint8_t code, int64_t pcode, int32_t oid, int32_t key,
                                     std::span<uint8_t> frame) REQUIRES(send_mu_);
  // Send and SendFrame: writes `payload` behind a header, or else the frame built in `built`,
  // with the transfer key `key`.
  bool Deliver(uint8_t code, ByteView payload, std::span<uint8_t> built, bool flush,
               const LinkSettings& s, int32_t key) EXCLUDES(send_mu_, state_mu_);
  Result<int64_t> FlushLocked() REQUIRES(send_mu_);
  void DropWriter() EXCLUDES(send_mu_);
  // Closes the link when `failed` is still its connection: a task whose connection failed leaves
  // a link opened since alone.
  void CloseFailed(const std::shared_ptr<LinkConn>& failed) EXCLUDES(state_mu_);
  // Logs the closing of a connection taken from the link and shuts it down (nothing for null).
  void ShutDown(std::shared_ptr<LinkConn> conn);
  std::shared_ptr<LinkConn> Client() const EXCLUDES(state_mu_);

  SettingsProvider settings_;
  dateutil::Clock& clock_;
  secure::SecurityMaster& master_;
  secure::SecuritySession& keys_;
  std::function<void(std::function<void()>)> set_close_hook_;
  std::function<secure::NameSettings()> name_settings_;
  std::function<void(int64_t)> meter_packet_;
  const int64_t retry_ms_;
  const int64_t keeper_poll_ms_;
  const int64_t connection_poll_ms_;

  // The link's lock order: TcpLink::lock_ (the sender lock), then session_mu_, then send_mu_;
  // state_mu_ and stop_mu_ are leaves.
  friend class TcpLink;
  Mutex session_mu_ ACQUIRED_BEFORE(send_mu_);  // sessionLock: one opening at a time
  Mutex send_mu_ ACQUIRED_BEFORE(state_mu_);    // sendLock: the writer and every frame write
  Writer writer_ GUARDED_BY(send_mu_);

  mutable Mutex state_mu_;
  std::shared_ptr<LinkConn> client_ GUARDED_BY(state_mu_);
  std::atomic<int64_t> last_connected_{0};
  int32_t dest_ = 0;               // keeper only
  int32_t auto_oname_reset_ = 0;   // keeper only
  int32_t tarvek_name_reset_ = 0;  // keeper only
  std::string assigned_oname_;     // keeper only: the collector's name, "" when none
  KeeperPhase keeper_phase_ = KeeperPhase::kHead;  // keeper only
  const char* keeper_exit_code_ = nullptr;         // keeper only: the line of a turn that ended it

  queue::RequestQueue<TcpSendPtr> retry_queue_{kRetryQueueSize};

  Mutex stop_mu_ ACQUIRED_AFTER(send_mu_);
  CondVar stop_cv_;
  std::atomic<bool> stop_{false};
  std::unique_ptr<task::PeriodicTask> keeper_;  // null until Start
};

// The seams of the agent's session: `store`'s configuration and close hook, the system clock,
// `master` and its keys (both must outlive the session). meter_packet is left to the owner.
TcpSession::Options ProcessTcpSessionOptions(config::ConfigStore& store,
                                             secure::SecurityMaster& master);

// Whether a host-list entry names a host (not empty, not a bare port number).
bool IsHostEntry(const std::string& entry);

}  // namespace tarvek::agent::net
