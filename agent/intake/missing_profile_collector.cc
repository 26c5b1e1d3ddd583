/*
 * Holds transaction packets that came before their start and later applies them through
 * env_.tx_put. Route parks packets in table_; AddTxid moves an entry to replaying_ and queues its
 * id; Turn takes the id and has Replay apply the packets, while Sweep deals with old entries and
 * with ids the queue refused. An id is in at most one of the two maps, held_ counts the entries of
 * both, and parked_bytes_ sums the bodies still in them. Packets are applied and closed outside
 * mu_.
 */
#include "agent/intake/missing_profile_collector.h"

#include <exception>
#include <string>
#include <utility>

#include "agent/trace/trace_road.h"
#include "common/base/arith.h"
#include "common/base/check.h"
#include "common/base/format.h"
#include "common/lang/pack/udp/tx_start_end_packs.h"
#include "common/lang/pack/udp/udp_pack_factory.h"

namespace tarvek::agent::intake {

using pack::udp::ClosePack;
using pack::udp::UdpPackPtr;

namespace {

// "<host><uri>" and the elapsed time of an end packet, for the replay and expiry lines.
std::string EndText(int64_t txid, const char* lead, const pack::udp::UdpPack& end) {
  const auto* p = dynamic_cast<const pack::udp::UdpTxEndPack*>(&end);
  if (p == nullptr) return Sprintf("%s%d", lead, txid);
  return Sprintf("%s%d,url=%s%s,elapsed=%d", lead, txid, p->Host, p->Uri, p->Elapsed);
}

// Runs while env_ is initialised, ahead of the members that already use env_.clock, so a missing
// clock is caught before its first use.
const MissingEnv& Checked(const MissingEnv& env) {
  CHECK(env.config && env.clock != nullptr && env.tx_put && env.print && env.info)
      << "missing-start buffer without its env";
  return env;
}

}  // namespace

MissingProfileCollector::MissingProfileCollector(MissingEnv env)
    : env_(Checked(env)),
      txid_queue_(kTxidQueueCapacity, env_.clock),
      last_time_(env_.clock->SystemNow()) {}

MissingProfileCollector::~MissingProfileCollector() { Stop(); }

void MissingProfileCollector::Stop() {
  std::unique_ptr<task::PeriodicTask> task;
  {
    MutexLock lock(task_mu_);
    // The task is moved out under the lock but joined after it, so a long turn does not keep
    // task_mu_ held. A second Stop finds null and does nothing.
    task = std::move(task_);
  }
  task.reset();  // stops and joins
}

MissingProfileCollector::Routed MissingProfileCollector::Route(int64_t txid, UdpPackPtr& pack,
                                                               int64_t body_bytes,
                                                               bool park_when_absent) {
  if (pack == nullptr) return Routed::kRefused;
  // Nothing held: nothing to wait for. An entry that another thread makes meanwhile holds a
  // packet that did not arrive before this one.
  if (!park_when_absent && held_.load() == 0) return Routed::kApplyNow;
  // A negative length would lower parked_bytes_ and loosen the byte limit.
  if (body_bytes < 0) body_bytes = 0;
  Entry evicted;
  const char* refusal = nullptr;
  {
    MutexLock lock(mu_);
    Entry entry = HeldLocked(txid);
    if (entry == nullptr && !park_when_absent) return Routed::kApplyNow;
    // A replay empties this list each time it takes a batch, so for an entry in replay the limit
    // applies to the packets since the last batch.
    if (entry != nullptr && entry->Table.size() >= kMaxPacketsPerEntry) {
      refusal = "packets of the transaction";
      // The limits are checked before an entry is made, so a refused packet never evicts another
      // transaction. At kMaxParkedBytes, 67108864, with 67108000 bytes parked, a body of 864 still
      // fits and one of 865 is refused.
      counts_.refused_entry_full.fetch_add(1);
    } else if (parked_bytes_ + body_bytes > kMaxParkedBytes) {
      refusal = "bytes of all parked packets";
      counts_.refused_bytes_full.fetch_add(1);
    } else {
      if (entry == nullptr) {
        if (table_.Size() >= kMaxEntries) {
          // One entry leaves and one comes in, so the table stays at kMaxEntries and held_ needs
          // no change on this path.
          evicted = table_.GetFirstValue();
          table_.Remove(table_.GetFirstKey());
          if (evicted != nullptr) parked_bytes_ -= evicted->Bytes;
        } else {
          held_.fetch_add(1);
        }
        entry = std::make_shared<MissingTxidProfile>();
        entry->Txid = txid;
        entry->Time = env_.clock->SystemNow();
        table_.Put(txid, entry);
      }
      entry->Table.push_back(std::move(pack));
      entry->Bytes += body_bytes;
      parked_bytes_ += body_bytes;
      counts_.parked.fetch_add(1);
    }
  }
  if (evicted != nullptr) {
    counts_.evicted_entries.fetch_add(1);
    counts_.evicted_packets.fetch_add(static_cast<int64_t>(evicted->Table.size()));
    for (UdpPackPtr& p : evicted->Table) ClosePack(std::move(p));
  }
  if (refusal == nullptr) return Routed::kParked;
  // On refusal the packet was not moved from, so its type can still be read; this has to come
  // before ClosePack.
  env_.print("KX676", Sprintf("Missing profile refused Txid=%d, type=%d: limit of the %s reached",
                              txid, pack->GetPackType(), refusal));
  ClosePack(std::move(pack));
  return Routed::kRefused;
}

bool MissingProfileCollector::Add(int64_t txid, UdpPackPtr pack, int64_t body_bytes) {
  return Route(txid, pack, body_bytes, true) == Routed::kParked;
}

// The replay map is looked up first, so packets that arrive during a replay join that entry
// instead of opening a second one in table_.
MissingProfileCollector::Entry MissingProfileCollector::HeldLocked(int64_t txid) {
  const auto it = replaying_.find(txid);
  if (it != replaying_.end()) return it->second;
  return table_.Get(txid);
}

void MissingProfileCollector::AddTxid(int64_t txid) {
  MutexLock lock(mu_);
  Entry entry = table_.Remove(txid);
  if (entry == nullptr) return;
  // The entry changes maps within one lock section, so Route finds it in one or the other. held_
  // stays the same, since it counts both.
  replaying_.emplace(txid, std::move(entry));
  // Refused while the queue is full: the next sweep replays the entry.
  txid_queue_.Put(std::make_shared<const int64_t>(txid));
}

// Turns false at AddTxid, even while the replay still has packets of this transaction to apply.
bool MissingProfileCollector::ContainsTxid(int64_t txid) const { return table_.ContainsKey(txid); }

int64_t MissingProfileCollector::Replaying() const {
  MutexLock lock(mu_);
  return static_cast<int64_t>(replaying_.size());
}

int64_t MissingProfileCollector::ParkedBytes() const {
  MutexLock lock(mu_);
  return parked_bytes_;
}

MissingCounts MissingProfileCollector::Counts() const {
  // The counters are read one after another, not as one snapshot: a packet parked and applied
  // between two loads can show in applied but not in parked.
  MissingCounts c;
  c.parked = counts_.parked.load();
  c.refused_entry_full = counts_.refused_entry_full.load();
  c.refused_bytes_full = counts_.refused_bytes_full.load();
  c.evicted_entries = counts_.evicted_entries.load();
  c.evicted_packets = counts_.evicted_packets.load();
  c.replayed_entries = counts_.replayed_entries.load();
  c.expired_entries = counts_.expired_entries.load();
  c.applied = counts_.applied.load();
  c.dropped_ends = counts_.dropped_ends.load();
  c.apply_failed = counts_.apply_failed.load();
  return c;
}

void MissingProfileCollector::Turn() {
  // The wait is bounded so that the sweep check below also runs when no id comes in.
  if (std::shared_ptr<const int64_t> txid = txid_queue_.GetTimeout(kReplayWaitMs)) {
    Replay(*txid);
  }
  const std::shared_ptr<const config::Config> conf = env_.config();
  const int64_t now = env_.clock->SystemNow();
  if (WrapSub(now, last_time_.load()) > conf->ProfileMissingTxidInterval) {
    // Stored before the sweep, so a sweep that throws is tried again after a full interval, not on
    // the next turn.
    last_time_.store(now);
    Sweep();
  }
}

void MissingProfileCollector::Sweep() {
  const std::shared_ptr<const config::Config> conf = env_.config();
  if (conf->ProfileMissingTxidLogEnabled) {
    const std::string state = Sprintf("count %d, request count%d", Size(), WaitingTxids());
    // In debug mode the state is logged on each sweep, even with both counts at zero.
    if (conf->DebugProfileMissingTxidEnabled) {
      env_.info("DEBUG-KX672", state);
    } else if (Size() > 0 || WaitingTxids() > 0) {
      env_.print("KX672", state);
    }
  }
  const int64_t now = env_.clock->SystemNow();
  std::vector<Entry> expired;
  {
    MutexLock lock(mu_);
    for (int64_t txid : table_.KeyArray()) {
      Entry entry = table_.Get(txid);
      // An entry exactly at the maximum age stays: with a limit of 60000 and Time 1000, it is kept
      // at 61000 and expires at 61001.
      if (entry == nullptr || WrapSub(now, entry->Time) <= conf->ProfileMissingTxidMaxTime)
        continue;
      table_.Remove(txid);
      held_.fetch_sub(1);
      parked_bytes_ -= entry->Bytes;
      expired.push_back(std::move(entry));
    }
  }
  for (const Entry& entry : expired) Expire(*conf, *entry);

  // Entries whose id found the replay queue full.
  std::vector<int64_t> waiting;
  {
    MutexLock lock(mu_);
    for (const auto& [txid, entry] : replaying_) {
      // This also picks entries whose id is still queued. When Turn takes such an id later, Replay
      // finds no entry and returns.
      if (!entry->Replaying) waiting.push_back(txid);
    }
  }
  for (int64_t txid : waiting) Replay(txid);
}

void MissingProfileCollector::Replay(int64_t txid) {
  Entry entry;
  {
    MutexLock lock(mu_);
    const auto it = replaying_.find(txid);
    if (it == replaying_.end() || it->second->Replaying) return;
    entry = it->second;
    // Marks the entry as taken, so a second Replay call for the same id returns above without
    // touching it.
    entry->Replaying = true;
  }
  counts_.replayed_entries.fetch_add(1);
  // Batches of what has arrived so far; packets that arrive meanwhile join the entry and make
  // the next batch. The last end waits until no other packet is left.
  UdpPackPtr last_end;
  std::vector<UdpPackPtr> batch;
  for (;;) {
    // The swap below hands this vector to the entry, so it must be empty; otherwise the moved-from
    // pointers of the last batch would come back as parked packets.
    batch.clear();
    {
      MutexLock lock(mu_);
      batch.swap(entry->Table);
      parked_bytes_ -= entry->Bytes;
      entry->Bytes = 0;
      // The last look at the list and the removal share one lock section. If the lock were
      // released between them, Route could add a packet to an entry that nobody reads again.
      if (batch.empty() && last_end == nullptr) {
        replaying_.erase(txid);
        held_.fetch_sub(1);
        return;
      }
    }
    if (batch.empty()) {
      const std::shared_ptr<const config::Config> conf = env_.config();
      if (conf->ProfileMissingTxidLogEnabled && conf->DebugProfileMissingTxidEnabled) {
        env_.info("DEBUG-KX675", EndText(txid, "Exec end txid=", *last_end));
      }
      // The move leaves last_end null, so the next round with an empty batch ends the replay.
      // Packets that came in while the end was applied still make another batch first.
      Apply(std::move(last_end));
      continue;
    }
    // For A, end1, B, end2, this applies A and B, drops end1 when end2 turns up and keeps end2. If
    // C arrives meanwhile, the next batch applies C, and end2 follows once a batch comes back
    // empty.
    for (UdpPackPtr& p : batch) {
      if (p->GetPackType() != pack::udp::kTypeTxEnd) {
        Apply(std::move(p));
        continue;
      }
      if (last_end != nullptr) {
        counts_.dropped_ends.fetch_add(1);
        ClosePack(std::move(last_end));
      }
      last_end = std::move(p);
    }
  }
}

// The caller has already taken the entry out of table_ under mu_, so Route can no longer reach it
// and its packets are read here without the lock.
void MissingProfileCollector::Expire(const config::Config& conf, MissingTxidProfile& entry) {
  counts_.expired_entries.fetch_add(1);
  if (conf.ProfileMissingTxidLogEnabled && conf.DebugProfileMissingTxidEnabled) {
    env_.info("DEBUG-KX673", Sprintf("Clear. Remove txid=%d t=%d", entry.Txid, entry.Time));
  }
  for (UdpPackPtr& p : entry.Table) {
    if (p->GetPackType() != pack::udp::kTypeTxEnd) {
      Apply(std::move(p));
      continue;
    }
    if (conf.ProfileMissingTxidLogEnabled) {
      env_.print("KX674", EndText(entry.Txid, "Clear. end txid=", *p));
    }
    counts_.dropped_ends.fetch_add(1);
    ClosePack(std::move(p));
  }
}

// tx_put only borrows the packet; ownership stays here until ClosePack. A std::exception is caught
// per packet, so the rest of the batch is still applied.
void MissingProfileCollector::Apply(UdpPackPtr pack) {
  try {
    env_.tx_put(pack.get());
  } catch (const std::exception& fault) {
    // The packet is dropped, not returned to its pool: the handler may have left it half used.
    counts_.apply_failed.fetch_add(1);
    env_.print("KX619", Sprintf("Packet Process Error %s\nparked packet type=%d", fault.what(),
                                pack->GetPackType()));
    return;
  }
  counts_.applied.fetch_add(1);
  ClosePack(std::move(pack));
}

void MissingProfileCollector::Start() {
  // Called for every packet that reaches the buffer: once started, no lock is taken.
  if (started_.load(std::memory_order_acquire)) return;
  MutexLock lock(task_mu_);
  // Another thread may have started the task while this one waited for the lock. A relaxed load is
  // enough here because task_mu_ already orders it.
  if (started_.load(std::memory_order_relaxed)) return;
  task::TaskOptions options;
  options.name = "missing-replay";
  options.clock = env_.clock;
  options.turn = [this] {
    Turn();
    return task::Next::Now();
  };
  options.on_fault = [this](const std::exception& fault) {
    env_.print("KX677", Sprintf("MissingProfileCollector replay Error %s", fault.what()));
    return task::Next::Wait(1000);
  };
  // Wakes a turn that is blocked on the id queue, so that stopping need not sit out the rest of
  // kReplayWaitMs.
  options.interrupt = [this] { txid_queue_.ReleaseTakers(); };
  task_ = std::make_unique<task::PeriodicTask>(std::move(options));
  // The sweep interval counts from the task's start, not from the buffer's making.
  last_time_.store(env_.clock->SystemNow());
  task_->Start();
  // Set last, so a caller that sees true on the lock-free path also sees the task fully started;
  // the release pairs with the acquire load at the top.
  started_.store(true, std::memory_order_release);
}

MissingEnv ProcessMissingEnv(trace::TraceRoad& road, config::ConfigFn config) {
  MissingEnv env;
  env.config = std::move(config);
  env.clock = &dateutil::SystemClock();
  // Only a pointer to the router is captured, so the road must outlive each collector that uses
  // this env.
  env.tx_put = [router = &road.router()](pack::udp::UdpPack* p) { router->Put(p); };
  env.print = data::ProcessPrintln();
  env.info = data::ProcessInfoln();
  return env;
}

}  // namespace tarvek::agent::intake
