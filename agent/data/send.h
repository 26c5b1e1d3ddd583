// Sender: the entry points through which every pack the agent sends reaches the collector link.
//
// Each entry point stamps the agent's identity into the pack header (object id, project code,
// kind, node, read afresh at every call), picks the security flag and the queue level from
// `encrypt_level`, and queues the pack with its flush mark. A null pack is ignored; a pack
// refused by a full queue level is dropped. The caller hands the pack over and does not change it
// afterwards.
//
// Level and flag (0 plain, 1 hidden, 2 ciphered) by entry point and encrypt_level
// (1 | 2 | any other value):
//   Send, SendFlush, SendTagCount   high 0 | high 1 | high 2
//   SendProfile                     low 0  | low 1  | low 2
//   Sent, SendEvent                 high 1 | high 2 | high 2   (pack time set to Now())
//   SendHide, SendHideFlush         high 1 | high 1 | low 2
//   SendSecureFlush                 high 1 | low 2  | low 2
// Send and SendHide take the flush mark from IsFlushByPack, SendProfile never flushes, Sent and
// SendEvent always do, the others take it from the caller.
//
// The agent makes one Sender before the parts that send, keeps it until they are gone, and hands
// it to each of them; the collector link's part puts the link's queue in place with SetTarget.
// Every member function may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "agent/config/config.h"
#include "agent/net/frame.h"
#include "agent/secure/security_master.h"
#include "common/lang/pack/pack.h"
#include "common/util/dateutil/clock.h"

namespace tarvek::agent::data {

// Whether packs of this type code are flushed at once by Send and SendHide.
bool IsFlushByPack(uint16_t code);

// The two levels of the send queue.
enum class QueueLevel {
  kHigh = 1,  // net::Send
  kLow = 2,   // net::SendProfile
};

// Where a Sender queues packs and whence it reads identity, settings and time. A target in use
// sets every member.
struct SendTarget {
  // True when the pack was queued; false when it was dropped (a full queue level, no link).
  std::function<bool(QueueLevel level, net::SecurityFlag flag, pack::PackPtr pack, bool flush)>
      queue;
  std::function<std::shared_ptr<const secure::MasterState>()> identity;
  std::function<std::shared_ptr<const config::Config>()> config;
  dateutil::Clock* clock = nullptr;  // not owned
  // When the link last connected (system ms), 0 before its first connection.
  std::function<int64_t()> last_connected;
};

// A target with no link behind it: an empty identity and an empty configuration record,
// SystemClock(), never connected, and a queue that drops every pack (the stamps never leave the
// process).
SendTarget DroppingSendTarget();
// The agent's target before its link's queue and connection time are set: `master`'s identity,
// `config`, SystemClock(), never connected, and a queue that drops every pack. The master must
// outlive the target.
SendTarget ProcessSendTarget(config::ConfigFn config, const secure::SecurityMaster& master);

class Sender {
 public:
  // Sends through `target`; SendTarget{} stands for DroppingSendTarget(). A target with some
  // members set and others empty is a bug (CHECK).
  explicit Sender(SendTarget target);
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  void Send(pack::PackPtr pack);
  void SendFlush(pack::PackPtr pack, bool flush);
  void SendProfile(pack::PackPtr pack);
  // A TagCountPack also gets the tags "oname", "okindName" and "onodeName" (replacing tags of
  // those names); any other pack is sent without them.
  void SendTagCount(pack::PackPtr pack, bool flush);
  void Sent(pack::PackPtr pack);
  // An EventPack without Uuid gets a fresh random one.
  void SendEvent(pack::PackPtr pack);
  void SendHide(pack::PackPtr pack);
  void SendHideFlush(pack::PackPtr pack, bool flush);
  void SendSecureFlush(pack::PackPtr pack, bool flush);

  // Puts `target` in place, under the constructor's rule, and returns the one it replaces. Calls
  // already running finish with the target they started with.
  SendTarget SetTarget(SendTarget target);

  // Writes the identity into the header: object id, project code, kind, node, in this order.
  void StampIdentity(pack::Pack& pack);
  // The target's last_connected.
  int64_t LastConnectedTime();
  // Queues the pack on `level` with `flag` and `flush` as given: no stamp, no choice of flag.
  void QueuePack(QueueLevel level, net::SecurityFlag flag, pack::PackPtr pack, bool flush);

  // Packs given to this sender so far that its targets dropped rather than queued (the counter
  // pack's PackDropped).
  int64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  // Counts a pack the target did not queue.
  void Count(bool queued);

  // Never null; replaced whole by SetTarget, so that a call reads one target throughout.
  std::atomic<std::shared_ptr<const SendTarget>> target_;
  std::atomic<int64_t> dropped_{0};
};

}  // namespace tarvek::agent::data
