// MissingProfileCollector: the missing-start buffer. Transaction packets that arrive before the
// start of their transaction are parked here, per transaction, until the start comes (replay) or
// the entry grows too old (expiry).
//
// A transaction's packets are applied in the order they arrived relative to its start: once the
// buffer holds packets of a transaction, every later packet of it joins them (Route) until the
// replay has applied them all, so that no packet overtakes the replay, an end above all.
//
// - Route parks a packet object under its transaction id when the buffer holds packets of that
//   transaction (parked, or waiting for or in their replay), or else when asked to; the buffer
//   owns it from then on. Otherwise the packet stays with the caller, to apply at once.
//   Add parks unconditionally. A new entry in a table of kMaxEntries parked transactions evicts
//   the oldest, whose packets are dropped unapplied. A packet beyond kMaxPacketsPerEntry in its
//   entry, or one whose body would take the parked bodies beyond kMaxParkedBytes, is refused,
//   counted and freed.
// - AddTxid, at the start of a transaction with parked packets, moves its entry to replay and
//   queues its id (while kTxidQueueCapacity ids wait the id is refused, and the next sweep
//   replays the entry instead).
// - Turn (one turn of the replay task): waits up to kReplayWaitMs for a queued id and replays its
//   entry: every non-end packet in arrival order, including those that joined during the replay,
//   then the last end packet (255); earlier end packets are dropped. The entry leaves the buffer
//   once nothing is left to apply. Then, when more than profile_missing_txid_interval ms have
//   passed since the last sweep, Sweep.
// - Sweep: removes every parked entry older than profile_missing_txid_max_time; its non-end
//   packets are applied in arrival order and its end packets dropped. Then replays the entries
//   whose id the queue refused.
// Applying a packet is handing it to the put function (TxPut) and then returning it to its pool.
//
// Locking: one mutex covers routing, AddTxid and taking packets out of an entry, so a packet is
// either in the list being replayed or in a later one, never lost or applied out of turn. Packets
// are applied outside it, by the replay task only (one replay of an entry at a time). The replay
// task is started by Start and stopped and joined by Stop or the destructor; a test drives Turn
// and Sweep on its own thread instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/config/store.h"
#include "agent/data/task_seams.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/pack/udp/udp_pack.h"
#include "common/util/dateutil/clock.h"
#include "common/util/hmap/long_key_linked_map.h"
#include "common/util/queue/request_queue.h"
#include "common/util/task/periodic_task.h"

namespace tarvek::agent::trace {
class TraceRoad;
}  // namespace tarvek::agent::trace

namespace tarvek::agent::intake {

// One parked transaction: its id, the local time of its first parked packet, the packets in
// arrival order not yet applied and the sum of their body lengths, and whether a replay is
// applying them.
struct MissingTxidProfile {
  int64_t Txid = 0;
  int64_t Time = 0;
  std::vector<pack::udp::UdpPackPtr> Table;
  int64_t Bytes = 0;
  bool Replaying = false;
};

struct MissingEnv {
  config::ConfigFn config;                          // required
  dateutil::Clock* clock = nullptr;                 // required; not owned
  std::function<void(pack::udp::UdpPack*)> tx_put;  // required: trace::TxPut
  data::LogFn print;                                // required: rate-limited per code
  data::LogFn info;                                 // required: never limited
};

// The buffer's counts since it was made.
struct MissingCounts {
  int64_t parked = 0;
  int64_t refused_entry_full = 0;  // beyond kMaxPacketsPerEntry
  int64_t refused_bytes_full = 0;  // beyond kMaxParkedBytes
  int64_t evicted_entries = 0;
  int64_t evicted_packets = 0;
  int64_t replayed_entries = 0;
  int64_t expired_entries = 0;
  int64_t applied = 0;       // packets handed to the put function
  int64_t dropped_ends = 0;  // end packets dropped at replay or expiry
  int64_t apply_failed = 0;  // packets whose put raised a fault
};

class MissingProfileCollector {
 public:
  static constexpr int kTxidQueueCapacity = 500;
  static constexpr int64_t kMaxEntries = 2000;
  static constexpr size_t kMaxPacketsPerEntry = 1024;
  static constexpr int64_t kMaxParkedBytes = int64_t{64} << 20;
  static constexpr int64_t kReplayWaitMs = 5000;

  explicit MissingProfileCollector(MissingEnv env);
  // Stops and joins the replay task; drops what is still parked.
  ~MissingProfileCollector();
  MissingProfileCollector(const MissingProfileCollector&) = delete;
  MissingProfileCollector& operator=(const MissingProfileCollector&) = delete;

  // What Route did with a packet.
  enum class Routed { kApplyNow, kParked, kRefused };
  // Routes a transaction packet of `txid` (body_bytes long on the wire): joins the packets the
  // buffer holds of that transaction, or parks it in a new entry when `park_when_absent`; else
  // leaves it in `pack` (kApplyNow). A refused packet is freed.
  Routed Route(int64_t txid, pack::udp::UdpPackPtr& pack, int64_t body_bytes, bool park_when_absent)
      EXCLUDES(mu_);
  // Parks `pack` under `txid`; false when it was refused (the packet is then freed).
  bool Add(int64_t txid, pack::udp::UdpPackPtr pack, int64_t body_bytes) EXCLUDES(mu_);
  void AddTxid(int64_t txid) EXCLUDES(mu_);
  // Whether packets of txid are parked waiting for its start.
  bool ContainsTxid(int64_t txid) const;

  // One turn of the replay task (see the file comment).
  void Turn() EXCLUDES(mu_);
  void Sweep() EXCLUDES(mu_);

  // Starts the replay task ("missing-replay"); later calls do nothing, also after Stop.
  void Start() EXCLUDES(task_mu_);
  // Stops and joins the replay task; what is parked stays until the buffer goes.
  void Stop() EXCLUDES(task_mu_);

  // Parked entries waiting for their start.
  int64_t Size() const { return table_.Size(); }
  // Entries whose start came and whose packets are not all applied yet.
  int64_t Replaying() const EXCLUDES(mu_);
  int64_t ParkedBytes() const EXCLUDES(mu_);
  int WaitingTxids() const { return txid_queue_.Size(); }
  MissingCounts Counts() const;

 private:
  using Entry = std::shared_ptr<MissingTxidProfile>;

  // The entry holding packets of txid, in replay or parked; none when there is none.
  Entry HeldLocked(int64_t txid) REQUIRES(mu_);
  // Applies the packets of txid's entry in replay until none is left, then drops the entry.
  void Replay(int64_t txid) EXCLUDES(mu_);
  void Expire(const config::Config& conf, MissingTxidProfile& entry);
  void Apply(pack::udp::UdpPackPtr pack);
  void Log(const config::Config& conf, std::string_view code, std::string_view text) const;

  const MissingEnv env_;
  queue::RequestQueue<std::shared_ptr<const int64_t>> txid_queue_;

  mutable Mutex mu_;
  // Parked entries in order of creation; the entries' fields change only under mu_.
  hmap::LongKeyLinkedMap<Entry> table_;
  // Entries whose start came, until their replay has applied every packet.
  std::unordered_map<int64_t, Entry> replaying_ GUARDED_BY(mu_);
  // Entries in table_ and replaying_: none lets a packet of an open transaction by unlocked.
  std::atomic<int64_t> held_{0};
  int64_t parked_bytes_ GUARDED_BY(mu_) = 0;
  std::atomic<int64_t> last_time_;

  struct AtomicCounts {
    std::atomic<int64_t> parked{0}, refused_entry_full{0}, refused_bytes_full{0},
        evicted_entries{0}, evicted_packets{0}, replayed_entries{0}, expired_entries{0}, applied{0},
        dropped_ends{0}, apply_failed{0};
  } counts_;

  Mutex task_mu_;
  std::unique_ptr<task::PeriodicTask> task_ GUARDED_BY(task_mu_);
  std::atomic<bool> started_{false};  // set by the first Start, under task_mu_
};

// The process env: `config`, the system clock, the router of `road` and the process log.
MissingEnv ProcessMissingEnv(trace::TraceRoad& road, config::ConfigFn config);

}  // namespace tarvek::agent::intake
