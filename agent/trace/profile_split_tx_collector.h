// ProfileSplitTxCollector: the collector of collecting mode 4. It keeps every step of a long
// transaction by cutting each full chunk of `max` steps off as a virtual child transaction, a
// profile of its own with its own id and service name, linked to the parent by the parent's id.
//
//   child chunk    the transaction's own steps since the last cut, numbered as every collector
//                  numbers (the next index runs on across children)
//   parent chunk   one MessageStep per child cut: start = the child's start offset, Hash =
//                  HashStr("Virtual-Tx") (offered once to the dictionary as kind 11), Time = the
//                  child's elapsed ms, Desc = "<service>-<k> <<child id>>"; a full parent chunk
//                  goes to the step-split sink as StepSplit{Time, Txid, Inx} before the next
//                  message step is stored
//
// A cut, when a step arrives at a full child chunk: elapsed = SystemNow - the parent's StartTime -
// the child's start offset (the local clock, without the server delta); the child ChildTx goes to
// the virtual-transaction sink with a copy of the parent's counters at that moment; the next
// child starts where this one ended. The child ids are random 64-bit values from a per-thread
// std::mt19937_64 seeded once from std::random_device.
//
// Both hand-overs are puts that never wait: a refused chunk or child is lost without a word, and
// the counters (children, parent chunks) advance as if it had gone. The chunks change hands with
// the put; the collector starts new ones and never touches the old again.
//
// The profile (GetSteps) is the parent chunk's message steps, then the child chunk's steps.
// GetSplitCount is the number of parent chunks shipped. Every operation holds the collector's
// lock for its whole run, the cut included; under it the dictionary's and the sinks' queues'
// locks are taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/trace/profile_collector.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/util/dateutil/clock.h"
#include "contract/text_kind.h"

namespace tarvek::agent::trace {

// One virtual child waiting for its sender: the cut steps and a copy of the parent's counters at
// the cut (RsTime cut to 32 bits). Nothing in it refers to the parent's context.
struct ChildTx {
  int64_t etime = 0;        // end time of the child, epoch ms (local clock)
  int32_t child_start = 0;  // ms from the parent's start to the child's
  int64_t parent_txid = 0;
  int64_t child_txid = 0;
  StepList steps;
  std::string service;  // the child's service name
  int32_t child_elapsed = 0;
  int32_t sql_count = 0;
  int32_t sql_time = 0;
  int32_t rs_count = 0;
  int32_t rs_time = 0;
  int32_t httpc_count = 0;
  int32_t httpc_time = 0;
  int32_t dbc_time = 0;
};

// A ChildTx of these values and the parent's counters.
std::unique_ptr<ChildTx> NewChildTx(int64_t etime, std::string service, int64_t child_txid,
                                    int32_t child_start, int32_t child_elapsed,
                                    const ParentSnapshot& parent, StepList steps);

// Where the split collector hands its children: a put that never waits; false when refused.
class VirtualTxSink {
 public:
  virtual ~VirtualTxSink() = default;
  virtual bool Offer(std::unique_ptr<ChildTx> child) = 0;
};

// The text whose hash marks the parent's message steps.
inline constexpr char kVirtualTxText[] = "Virtual-Tx";

class ProfileSplitTxCollector final : public IProfileCollector {
 public:
  using HashTextFn =
      std::function<void(contract::TextKind kind, int32_t hash, std::string_view text)>;

  // `parent` reads the owning transaction (not owned); the sinks and the clock are not owned and
  // outlive the collector; every argument is required.
  ProfileSplitTxCollector(const CollectorLimits& limits, std::function<ParentSnapshot()> parent,
                          StepSplitSink* parent_profile, VirtualTxSink* profile,
                          dateutil::Clock* clock, HashTextFn send_hash_text);

  void Add(const step::StepPtr& step) override EXCLUDES(lock_);
  void AddHeavy(const step::StepPtr& step) override { Add(step); }
  void AddTail(const step::StepPtr& step) override { Add(step); }
  void Append(const StepList& steps) override EXCLUDES(lock_);
  void AppendParentOffsetTime(int32_t offset, const StepList& steps) override EXCLUDES(lock_);
  StepList GetLastSteps(int32_t n) override EXCLUDES(lock_);
  int32_t GetSplitCount() override EXCLUDES(lock_);
  StepList GetStep4Error() override { return GetLastSteps(5); }
  StepList GetSteps() override EXCLUDES(lock_);
  bool HasStep() override EXCLUDES(lock_);
  bool IsReal() override { return true; }
  void Pop(const step::StepPtr& step) override EXCLUDES(lock_);
  void Push(const step::StepPtr& step) override EXCLUDES(lock_);

 private:
  void AddLocked(const step::StepPtr& step) REQUIRES(lock_);
  // Cuts the full child chunk off as a child and starts a new one.
  void CutIfFull() REQUIRES(lock_);
  void CutChild(int32_t k, StepList chunk) REQUIRES(lock_);

  const int32_t buffer_max_;
  const std::function<ParentSnapshot()> parent_;
  StepSplitSink& parent_profile_;
  VirtualTxSink& profile_;
  dateutil::Clock& clock_;
  const HashTextFn send_hash_text_;

  Mutex lock_;
  StepList buffer_parent_ GUARDED_BY(lock_);
  StepList buffer_child_ GUARDED_BY(lock_);
  int32_t buffer_parent_pos_ GUARDED_BY(lock_) = 0;
  int32_t buffer_child_pos_ GUARDED_BY(lock_) = 0;
  int32_t parent_step_split_count_ GUARDED_BY(lock_) = 0;
  int32_t child_split_tx_num_ GUARDED_BY(lock_) = 1;
  int32_t parent_index_ GUARDED_BY(lock_) = -1;
  int32_t child_index_ GUARDED_BY(lock_) = 0;
  int32_t child_start_ GUARDED_BY(lock_) = 0;
  int32_t virtual_tx_hash_ GUARDED_BY(lock_) = 0;
};

// The split senders a slot hands to; each member may be null.
struct SplitSenders {
  std::shared_ptr<StepSplitSink> step_split;
  std::shared_ptr<VirtualTxSink> virtual_tx;
};

// Both sinks of the chunked collectors, handing each chunk or child to the split sender installed
// at that moment (the trace road holds the process's one, the profile sender's owner installs its
// senders there). While none is installed, a chunk or child is refused as by a full queue (lost
// without a log line). Installing returns the senders it replaces; a hand-over already running
// finishes with the ones it found. Collectors point at the slot, so it must outlive them.
class SplitSenderSlot final : public StepSplitSink, public VirtualTxSink {
 public:
  SplitSenders Install(SplitSenders senders);
  bool Offer(std::unique_ptr<StepSplit> chunk) override;
  bool Offer(std::unique_ptr<ChildTx> child) override;

 private:
  std::atomic<std::shared_ptr<const SplitSenders>> slot_{std::make_shared<const SplitSenders>()};
};

}  // namespace tarvek::agent::trace
