// TcpLink: the send queue, the sender tasks and the receiver task of the collector link.
//
// - Send queues an element at high priority (level 1, net_send_queue1_size), SendProfile at low
//   priority (level 2, net_send_queue2_size); a full level refuses the element and never blocks.
//   Both write the pack's stream into the element and free the pack on the calling thread; a
//   pack that cannot be written is refused and logged (KX10901).
// - Senders ("net-sender", queue_tcp_sender_thread_count tasks) turn one at a time under the
//   sender lock, which is taken before the session's locks. A turn takes the next element (high
//   first, waiting up to take_timeout_ms), then, without waiting, the elements already queued
//   behind it, all at once, and again whenever it has sent those (at most kMaxTurnElements in
//   all), so elements keep their order across senders. For each, with the settings read anew
//   as it is sent: wait for the link, close it when cypher_level changed since the task started
//   or differs from the level of the link's session keys (dropping the element; the elements
//   after it wait for the link to reopen), so that no pack, the later ones of a turn included,
//   goes out under keys of another level; a fault closes the link likewise and the turn goes on
//   with the next element; send a time-sync frame once per
//   time_sync_interval_ms, then encipher and write the element's stream. A payload above
//   net_send_max_bytes is written and reported with a LogSinkPack queued at high priority (a queue
//   put only, so it never waits for the lock it is called under); the report itself is never
//   reported.
// - The receiver ("net-receiver") waits for the master cipher, then reads the collector's frames:
//   a time-sync reply younger than kTimeSyncMaxDelayMs sets the server delta; other frames are
//   decoded within the budget of packs from the collector (DecodeReceivedPack, frame.h), a pack
//   beyond it refused, counted and logged (KX721-01), and the packs handed to the receive
//   channel. The channel holds at most kRecvBufferSize packs and kRecvBufferBytes of their
//   estimated memory; a pack that does not fit is dropped, counted and logged (KX721-02), so the
//   receiver never waits on it and always sees the link end (the keeper then reopens it). Both
//   lines go through the print family, at most one per log interval, with the count so far.
// Stop() ends every task without waiting out a take or a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "agent/net/tcp_session.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/pack/pack.h"
#include "common/util/queue/request_double_queue.h"
#include "common/util/task/periodic_task.h"

namespace tarvek::agent::net {

inline constexpr int kRecvBufferSize = 100;
inline constexpr int64_t kRecvBufferBytes = 24 << 20;
inline constexpr int64_t kTimeSyncMaxDelayMs = 500;
// At most this many waiting elements are sent in one sender turn.
inline constexpr int kMaxTurnElements = 256;
// A sender keeps the storage of its frame buffer between frames up to this size.
inline constexpr size_t kKeptFrameBytes = 256 << 10;

class TcpLink {
 public:
  struct Options {
    TcpSession* session = nullptr;  // required; not owned
    bool start_tasks = true;        // Start() at construction
    int64_t take_timeout_ms = 5000;
    int64_t link_poll_ms = 100;
    int64_t recv_poll_ms = 1000;
  };
  // Per sender task, kept across its turns.
  struct SenderState {
    int32_t cap1 = 0;
    int32_t cap2 = 0;
    int32_t level = 0;
    int64_t last_time_sync = 0;
    // The frame being built: header room, then the payload; its storage serves the next frames
    // (up to kKeptFrameBytes).
    Bytes frame;
    // The elements of a turn taken from the queue and not sent yet, oldest first from `next`.
    std::vector<TcpSendPtr> taken;
    size_t next = 0;
    // The elements of a turn done with, freed once the sender lock is let go.
    std::vector<TcpSendPtr> spent;
  };

  explicit TcpLink(Options options);
  // Stops and joins the tasks.
  ~TcpLink();
  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;

  bool Send(SecurityFlag flag, pack::PackPtr pack, bool flush);
  bool SendProfile(SecurityFlag flag, pack::PackPtr pack, bool flush);

  SenderState NewSenderState() const;
  // One sender turn; whether it took an element (the task then rests, Next::Rest).
  bool SenderTurn(SenderState& state) EXCLUDES(lock_);
  void ReceiverTurn();

  // The next pack from the collector, waiting up to timeout_ms; null when none came.
  pack::PackPtr TakeReceived(int64_t timeout_ms) EXCLUDES(recv_mu_);
  // From now on TakeReceived does not wait: a waiting take returns at once, later ones take
  // what is there. For the taker that ends for good.
  void ReleaseReceivedTakers() EXCLUDES(recv_mu_);
  // Hands a decoded pack of an estimated `bytes` to the receive channel; false, the pack
  // dropped, counted and logged, when the channel has no room for it. Never waits.
  bool PutReceived(pack::PackPtr p, int64_t bytes) EXCLUDES(recv_mu_);
  // Packs from the collector refused by their budget, and dropped for want of room, so far.
  int64_t RefusedReceived() const { return refused_.load(); }
  int64_t DroppedReceived() const { return dropped_.load(); }

  queue::RequestDoubleQueue<TcpSendPtr>& Queue() { return queue_; }
  TcpSession& session() { return session_; }
  // Starts the senders and the receiver; once.
  void Start();
  // Ends every task and joins them.
  void Stop() EXCLUDES(recv_mu_);

 private:
  // Sends one element; false when the turn is to end (stopping, or the link closed for a new
  // cypher_level, the element dropped). The element is left in `e` for the caller to free, unless
  // the retry queue took it.
  // `s` holds the settings read for this turn; they are read again after a wait for the link.
  bool SendElement(SenderState& state, std::shared_ptr<const LinkSettings>& settings, TcpSendPtr& e)
      REQUIRES(lock_);
  bool SenderTurnLocked(SenderState& state) REQUIRES(lock_);
  void ReportOversize(size_t size);

  TcpSession& session_;
  const Options options_;
  // The sender lock: one sender turn at a time; taken before the session's locks.
  Mutex lock_ ACQUIRED_BEFORE(session_.session_mu_);
  queue::RequestDoubleQueue<TcpSendPtr> queue_;

  struct Received {
    pack::PackPtr pack;
    int64_t bytes = 0;
  };
  Mutex recv_mu_;
  CondVar recv_cv_;
  std::deque<Received> recv_ GUARDED_BY(recv_mu_);  // at most kRecvBufferSize
  int64_t recv_bytes_ GUARDED_BY(recv_mu_) = 0;     // at most kRecvBufferBytes
  bool takers_released_ GUARDED_BY(recv_mu_) = false;
  std::atomic<int64_t> refused_{0};
  std::atomic<int64_t> dropped_{0};

  std::atomic<bool> stop_{false};
  std::vector<std::unique_ptr<task::PeriodicTask>> tasks_;  // the senders, then the receiver
};

}  // namespace tarvek::agent::net
