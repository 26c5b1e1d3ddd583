// MissingProfileCollector: the missing-start buffer. Transaction packets that arrive before the
// start of their transaction are parked here, per transaction, until the start comes (replay) or
// the entry grows too old (expiry).
//
// - Add parks a packet object under its transaction id; the buffer owns it from then on. A new
//   entry in a table of kMaxEntries evicts the oldest entry, whose packets are dropped unapplied.
//   A packet beyond kMaxPacketsPerEntry in its entry, or one whose body would take the parked
//   bodies beyond kMaxParkedBytes, is refused, counted and freed.
// - AddTxid queues the id of a started transaction for replay when an entry holds it (refused
//   silently while kTxidQueueCapacity ids wait).
// - Turn (one turn of the replay task): waits up to kReplayWaitMs for a queued id and replays its
//   entry: every non-end packet in arrival order, then the last end packet (255) of the entry;
//   earlier end packets are dropped. Then, when more than profile_missing_txid_interval ms have
//   passed since the last sweep, Sweep.
// - Sweep: removes every entry older than profile_missing_txid_max_time; its non-end packets
//   are applied in arrival order and its end packets dropped.
// Applying a packet is handing it to the put function (TxPut) and then returning it to its pool.
//
// Locking: one mutex covers parking, AddTxid and taking an entry out of the table, so a packet
// is either in the entry that is replayed or in a new one, never lost between them. Packets are
// applied outside it. The replay task is started by Start and stopped and joined by the
// destructor; a test drives Turn and Sweep on its own thread instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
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

namespace tarvek::agent::extension {

// One parked transaction: its id, the local time of its first parked packet, the packets in
// arrival order and the sum of their body lengths.
struct MissingTxidProfile {
  int64_t Txid = 0;
  int64_t Time = 0;
  std::vector<pack::udp::UdpPackPtr> Table;
  int64_t Bytes = 0;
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

  // Parks `pack` (body_bytes long on the wire) under `txid`; false when it was refused (the
  // packet is then freed).
  bool Add(int64_t txid, pack::udp::UdpPackPtr pack, int64_t body_bytes) EXCLUDES(mu_);
  void AddTxid(int64_t txid) EXCLUDES(mu_);
  bool ContainsTxid(int64_t txid) const;

  // One turn of the replay task (see the file comment).
  void Turn() EXCLUDES(mu_);
  void Sweep() EXCLUDES(mu_);

  // Starts the replay task ("missing-replay"); later calls do nothing.
  void Start();

  int64_t Size() const { return table_.Size(); }
  int64_t ParkedBytes() const EXCLUDES(mu_);
  int WaitingTxids() const { return txid_queue_.Size(); }
  MissingCounts Counts() const;

 private:
  using Entry = std::shared_ptr<MissingTxidProfile>;

  // Takes the entry of txid out of the table; none when there is none.
  Entry TakeEntry(int64_t txid) EXCLUDES(mu_);
  void Replay(MissingTxidProfile& entry);
  void Expire(const config::Config& conf, MissingTxidProfile& entry);
  void Apply(pack::udp::UdpPackPtr pack);
  void Log(const config::Config& conf, std::string_view code, std::string_view text) const;

  const MissingEnv env_;
  queue::RequestQueue<std::shared_ptr<const int64_t>> txid_queue_;

  mutable Mutex mu_;
  // Entries in order of creation; the entries' packet lists change only under mu_.
  hmap::LongKeyLinkedMap<Entry> table_;
  int64_t parked_bytes_ GUARDED_BY(mu_) = 0;
  std::atomic<int64_t> last_time_;

  struct AtomicCounts {
    std::atomic<int64_t> parked{0}, refused_entry_full{0}, refused_bytes_full{0},
        evicted_entries{0}, evicted_packets{0}, replayed_entries{0}, expired_entries{0}, applied{0},
        dropped_ends{0}, apply_failed{0};
  } counts_;

  Mutex task_mu_;
  std::unique_ptr<task::PeriodicTask> task_ GUARDED_BY(task_mu_);
};

// The process-wide env: the process configuration, the system clock, trace::TxPut and the
// process log.
MissingEnv ProcessMissingEnv();

// The process-wide buffer, made and its replay task started by the first caller under
// missingProfileLock; never destroyed.
MissingProfileCollector& GetMissingProfileCollector();

}  // namespace tarvek::agent::extension
