#include "agent/net/tcp_link.h"

#include <exception>
#include <optional>

#include "agent/util/logutil/logutil.h"
#include "common/base/check.h"
#include "common/base/format.h"
#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "common/lang/pack/log_sink_pack.h"
#include "common/lang/pack/pack_factory.h"
#include "common/util/dateutil/date_util.h"

namespace tarvek::agent::net {

namespace {

const TcpLink::Options& Checked(const TcpLink::Options& options) {
  CHECK(options.session != nullptr) << "a TcpLink needs its session";
  return options;
}

// The element of a pack, or null (logged) when the pack cannot be written: such a pack is
// dropped here, where the link has nothing to do with it.
TcpSendPtr ElementOf(SecurityFlag flag, const pack::PackPtr& pack, bool flush) {
  if (pack == nullptr) return nullptr;
  try {
    return NewTcpSend(flag, *pack, flush);
  } catch (const std::exception& ex) {
    logutil::Println("KX10901", " Recover ", ex.what());
    return nullptr;
  }
}

}  // namespace

TcpLink::TcpLink(Options options)
    : session_(*Checked(options).session),
      options_(options),
      queue_(session_.SharedSettings()->net_send_queue1_size,
             session_.SharedSettings()->net_send_queue2_size, &session_.clock()) {
  if (options_.start_tasks) Start();
}

TcpLink::~TcpLink() { Stop(); }

void TcpLink::Start() {
  if (!tasks_.empty()) return;
  const LinkSettings s = session_.Settings();
  int n = s.queue_tcp_sender_thread_count;
  if (n < 1) n = 1;
  if (s.queue_log_enabled) {
    logutil::Println("KX10900-02", "Tcp Sender Queue=", s.net_send_queue1_size, ",",
                     s.net_send_queue2_size, ",thread_count=", n);
  }
  for (int i = 0; i < n; ++i) {
    // The task's state is taken at its first turn, as the task starts.
    auto state = std::make_shared<std::optional<SenderState>>();
    task::TaskOptions sender;
    sender.name = "net-sender";
    sender.clock = &session_.clock();
    sender.turn = [this, state] {
      if (!*state) *state = NewSenderState();
      if (stop_.load() || session_.Stopping()) return task::Next::End();
      // Took the last of what was queued: rest, so the next packs come as a batch. A turn that
      // stopped at kMaxTurnElements leaves more behind, which the next turn takes at once.
      return SenderTurn(**state) && queue_.Size() == 0 ? task::Next::Rest() : task::Next::Now();
    };
    sender.on_fault = [this](const std::exception& e) {
      logutil::Println("KX10901", " Recover ", e.what());
      session_.Close();
      return task::Next::Now();
    };
    sender.on_exit = [this] {
      logutil::Infoln("KX211-16", "Shutdown net.Sender");
      queue_.Clear();
    };
    // A take waiting for an element returns at once at Stop.
    sender.interrupt = [this] { queue_.ReleaseTakers(); };
    sender.rest = task::RestOn(queue_);
    tasks_.push_back(std::make_unique<task::PeriodicTask>(std::move(sender)));
  }
  // Waits for the master cipher, then reads the collector's frames.
  auto receiving = std::make_shared<bool>(false);
  task::TaskOptions receiver;
  receiver.name = "net-receiver";
  receiver.clock = &session_.clock();
  receiver.turn = [this, receiving] {
    if (stop_.load() || session_.Stopping()) return task::Next::End();
    if (!*receiving) {
      if (!session_.master().Get()->Cypher) return task::Next::Wait(options_.recv_poll_ms);
      *receiving = true;
    }
    ReceiverTurn();
    return task::Next::Wait(1);
  };
  receiver.on_fault = [](const std::exception& e) {
    logutil::Println("KX721", " Recover ", e.what());
    return task::Next::Wait(1);
  };
  receiver.on_exit = [] { logutil::Infoln("KX211-15", "Shutdown net.Receiver"); };
  tasks_.push_back(std::make_unique<task::PeriodicTask>(std::move(receiver)));
  for (auto& t : tasks_) t->Start();
}

void TcpLink::Stop() {
  stop_.store(true);
  { MutexLock lock(recv_mu_); }
  recv_cv_.NotifyAll();  // wakes a TakeReceived
  for (auto& t : tasks_) t->Stop();
  session_.Stop();  // wakes every wait of the session and closes the link
  for (auto& t : tasks_) t->Join();
  tasks_.clear();
}

bool TcpLink::Send(SecurityFlag flag, pack::PackPtr pack, bool flush) {
  TcpSendPtr e = ElementOf(flag, pack, flush);
  pack.reset();  // freed by the thread that made it
  const bool queued = e != nullptr && queue_.Put1(std::move(e));
  // A pack to flush goes out now: a resting sender does not wait for more behind it.
  if (queued && flush) queue_.EndRest();
  return queued;
}

bool TcpLink::SendProfile(SecurityFlag flag, pack::PackPtr pack, bool flush) {
  TcpSendPtr e = ElementOf(flag, pack, flush);
  pack.reset();
  const bool queued = e != nullptr && queue_.Put2(std::move(e));
  if (queued && flush) queue_.EndRest();
  return queued;
}

TcpLink::SenderState TcpLink::NewSenderState() const {
  const LinkSettings s = session_.Settings();
  SenderState state;
  state.cap1 = s.net_send_queue1_size;
  state.cap2 = s.net_send_queue2_size;
  state.level = s.cypher_level;
  return state;
}

bool TcpLink::SenderTurn(SenderState& state) {
  bool took = false;
  {
    MutexLock lock(lock_);
    took = SenderTurnLocked(state);
  }
  // The packs sent go with the lock let go: the next sender turn meanwhile.
  state.spent.clear();
  state.taken.clear();
  state.next = 0;
  return took;
}

bool TcpLink::SenderTurnLocked(SenderState& state) {
  try {
    {
      const std::shared_ptr<const LinkSettings> settings = session_.SharedSettings();
      const LinkSettings& s = *settings;
      if (s.net_send_queue1_size != state.cap1 || s.net_send_queue2_size != state.cap2) {
        queue_.SetCapacity(s.net_send_queue1_size, s.net_send_queue2_size);
      }
      if (s.queue_log_enabled) {
        logutil::Println("KX10901-03", "Tcp queue len=", queue_.Size1(), ",", queue_.Size2());
      }
    }
    if (queue_.Size1() >= queue_.GetCapacity1() && queue_.GetCapacity1() > 0) {
      logutil::Println("KX10901-04", "Tcp Queue1 Full", queue_.Size1());
    }
    if (queue_.Size2() >= queue_.GetCapacity2() && queue_.GetCapacity2() > 0) {
      logutil::Println("KX10901-05", "Tcp Queue2 Full", queue_.Size2());
    }
    // Elements that are already waiting when one is sent go out in the same turn, taken all at
    // once (high level first), so that a burst costs one lock hand-over and one take, and its
    // unflushed frames share the writer's buffer.
    state.taken.clear();
    state.next = 0;
    for (int n = 0; n < kMaxTurnElements; ++n) {
      if (state.next == state.taken.size()) {
        state.taken.clear();
        state.next = 0;
        if (n == 0) {
          TcpSendPtr first = queue_.GetTimeout(options_.take_timeout_ms);
          if (!first) return false;
          state.taken.push_back(std::move(first));
        }
        queue_.TakeWaiting(state.taken,
                           kMaxTurnElements - n - static_cast<int>(state.taken.size()));
        if (state.taken.empty()) return true;
      }
      TcpSendPtr e = std::move(state.taken[state.next++]);
      if (!e) {
        state.spent.push_back(std::move(e));
        continue;
      }
      // As they stand once the element is sent: a cypher_level changed before it was queued
      // holds for it, whichever element of the turn it is.
      std::shared_ptr<const LinkSettings> settings = session_.SharedSettings();
      bool go_on = true;
      try {
        go_on = SendElement(state, settings, e);
      } catch (const std::exception& ex) {
        // As a failed turn: the link is closed, and the next element waits for it.
        logutil::Println("KX10901", " Recover ", ex.what());
        session_.Close();
      }
      if (e) state.spent.push_back(std::move(e));
      // Stopping: the elements taken go with the queue's.
      if (!go_on && (stop_.load() || session_.Stopping())) return true;
    }
    return true;
  } catch (const std::exception& ex) {
    logutil::Println("KX10901", " Recover ", ex.what());
    session_.Close();
  }
  return false;
}

bool TcpLink::SendElement(SenderState& state, std::shared_ptr<const LinkSettings>& settings,
                          TcpSendPtr& element) {
  const TcpSend& e = *element;
  if (!session_.IsOpen()) {
    while (!session_.IsOpen()) {
      if (stop_.load() || session_.Stopping()) return false;
      session_.Pause(options_.link_poll_ms);
    }
    settings = session_.SharedSettings();  // the link may have been reopened under other settings
  }
  const LinkSettings& s = *settings;
  auto keys = session_.keys().Get();
  // The session keys are those of the link's opening, made at the level then in force.
  const bool keys_stale = keys->Cypher == nullptr || keys->Cypher->level() != s.cypher_level;
  if (s.cypher_level != state.level || keys_stale) {
    // The keeper reopens the link with a key exchange at the new level; the element is dropped.
    state.level = s.cypher_level;
    session_.Close();
    return false;
  }
  int64_t now = session_.clock().SystemNow();
  if (state.last_time_sync + s.time_sync_interval_ms < now) {
    if (s.debug_tcpsend_timesync_enabled) {
      logutil::Infoln("[DEBUG]", "NET_TIME_SYNC now=", now,
                      ",last_time_sync=", state.last_time_sync, ",conf=", s.time_sync_interval_ms);
    }
    state.last_time_sync = now;
    uint8_t sync[8];
    for (int i = 0; i < 8; ++i)
      sync[i] = static_cast<uint8_t>(static_cast<uint64_t>(now) >> (56 - 8 * i));
    session_.Send(NET_TIME_SYNC, ByteView(sync, sizeof(sync)), true, s);
  }
  // The frame is built in the sender's buffer: header room, then the payload, enciphered in place.
  Bytes& frame = state.frame;
  frame.assign(kFrameHeaderSize, 0);
  AppendPayload(frame, e.flag, e.stream, s.cypher_level, *keys);
  const size_t payload_size = frame.size() - kFrameHeaderSize;
  if (s.debug_tcpsend_enabled && s.debug_tcpsend_packs) {
    std::string name = pack::GetPackTypeString(e.pack_type);
    if (s.debug_tcpsend_packs->Contains(name)) {
      logutil::Infoln("[DEBUG]", SendLabel(e.flag, s.cypher_level, keys->Cypher != nullptr), name,
                      " flush=", e.flush, " size=", payload_size);
    }
  }
  const SecurityFlag flag = e.flag;
  const bool flush = e.flush;
  const bool oversize_report = e.oversize_report;
  // From here on the retry queue owns the element.
  if (s.net_failover_retry_send_data_enabled) session_.RetryQueue().PutForce(std::move(element));
  session_.SendFrame(FrameCode(flag), frame, flush, s, *keys);
  if (frame.capacity() > kKeptFrameBytes) Bytes().swap(frame);
  if (payload_size > static_cast<size_t>(s.net_send_max_bytes) && !oversize_report) {
    ReportOversize(payload_size);
  }
  return true;
}

void TcpLink::ReportOversize(size_t size) {
  auto p = pack::NewLogSinkPack();
  auto m = session_.master().Get();
  p->Category = "#TarvekSys";
  p->SetPCODE(m->PCODE);
  p->SetOID(m->OID);
  p->SetTime(session_.clock().Now());
  p->Content = Sprintf("Too big data: %d", static_cast<int64_t>(size));
  p->Tags->PutString("title", "NEW_OVERFLOW");
  p->Tags->PutLong("level", 30);
  p->Tags->PutLong("status", 1);
  // A queue put only: the sender lock held here is not taken again.
  queue_.Put1(NewTcpSend(SecurityFlag::kCipher, *p, true, true));
}

void TcpLink::ReceiverTurn() {
  try {
    while (!session_.IsOpen()) {
      if (stop_.load() || session_.Stopping()) {
        logutil::Infoln("KX211-15-01", "Shutdown net.Receiver");
        return;
      }
      session_.Pause(options_.recv_poll_ms);
    }
    TcpReturn r = session_.Read();
    if (r.Code == NET_TIME_SYNC) {
      io::DataInputX in{ByteView(r.Data)};
      int64_t echoed = in.ReadLong();
      int64_t server = in.ReadLong();
      if (session_.clock().SystemNow() - echoed < kTimeSyncMaxDelayMs) {
        dateutil::SetServerTime(server, 1, session_.clock());
      }
      return;
    }
    if (r.Code == 0 && r.Data.empty()) return;
    std::optional<Bytes> data = DecodePayload(std::move(r), session_.SharedSettings()->cypher_level,
                                              *session_.keys().Get());
    if (!data || data->empty()) return;
    ReceivedPack got;
    try {
      got = DecodeReceivedPack(*data);
    } catch (const io::DecodeRefused& e) {
      const int64_t n = refused_.fetch_add(1) + 1;
      logutil::Println("KX721-01", "Refused a pack from the collector: ", e.what(), " (", n,
                       " refused)");
      return;
    }
    data.reset();  // the payload goes before the pack waits in the channel
    PutReceived(std::move(got.pack), got.bytes);
  } catch (const std::exception& e) {
    logutil::Println("KX721", " Recover ", e.what());
  }
}

bool TcpLink::PutReceived(pack::PackPtr p, int64_t bytes) {
  size_t held = 0;
  int64_t held_bytes = 0;
  {
    MutexLock lock(recv_mu_);
    if (recv_.size() < kRecvBufferSize && recv_bytes_ + bytes <= kRecvBufferBytes) {
      recv_.push_back(Received{std::move(p), bytes});
      recv_bytes_ += bytes;
      recv_cv_.NotifyAll();
      return true;
    }
    held = recv_.size();
    held_bytes = recv_bytes_;
  }
  const int64_t n = dropped_.fetch_add(1) + 1;
  logutil::Println("KX721-02", "Dropped a pack from the collector: the receive channel is full (",
                   held, " packs, ", held_bytes, " bytes; ", n, " dropped)");
  return false;
}

void TcpLink::ReleaseReceivedTakers() {
  {
    MutexLock lock(recv_mu_);
    takers_released_ = true;
  }
  recv_cv_.NotifyAll();
}

pack::PackPtr TcpLink::TakeReceived(int64_t timeout_ms) {
  dateutil::Clock& clock = session_.clock();
  MutexLock lock(recv_mu_);
  const int64_t start = clock.SystemNow();
  while (recv_.empty() && !stop_.load() && !takers_released_) {
    const int64_t left = timeout_ms - (clock.SystemNow() - start);
    if (left <= 0) break;
    clock.WaitFor(lock, recv_cv_, left);
  }
  if (recv_.empty()) return nullptr;
  pack::PackPtr p = std::move(recv_.front().pack);
  recv_bytes_ -= recv_.front().bytes;
  recv_.pop_front();
  return p;
}

}  // namespace tarvek::agent::net
