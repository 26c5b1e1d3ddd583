// Step collectors: the steps of one open transaction, numbered, and bounded by the profile limits.
//
// Numbering, under the collector's lock when a step is accepted: a step whose option bit
// step::kOptIndexSupplied is set keeps its index and parent and the collector's next index becomes
// its index; any other step gets the next index and the current parent. After a numbered step is
// stored the next index grows by one.
//
//   normal    the first `normal` steps; then, up to `heavy`, steps of at least `heavy_time` ms;
//             AddHeavy/AddTail up to `max`. Everything beyond is dropped without a word.
//   circular  a ring of `max` slots keeping the newest steps.
//   large     chunks of `max` steps; a full chunk goes to the step-split sink (a put that never
//             waits: a refused chunk is lost, and still counted) before the next step is stored;
//             the profile carries the last, partial chunk.
//   split     chunks of `max` steps, each full one cut off as a virtual child transaction; the
//             parent keeps one message step per child (profile_split_tx_collector.h).
//
// The limits are read from the configuration when the collector is made; a maximum below 1 gives
// one slot. Buffers are allocated once at full size, so accepting a step never allocates (the
// large collector allocates one chunk per chunk shipped). Steps are shared: a step changed after
// it was added is seen changed in the profile. Every operation holds the collector's lock for its
// whole run, GetSteps and the hand-over of a chunk included.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/step/step.h"
#include "common/util/dateutil/clock.h"
#include "contract/text_kind.h"

namespace tarvek::agent::trace {

using StepList = std::vector<step::StepPtr>;
struct CollectorLimits;

class IProfileCollector {
 public:
  virtual ~IProfileCollector() = default;

  virtual void Add(const step::StepPtr& step) = 0;
  // Stored as long as any room is left (steps with an error, heavy messages).
  virtual void AddHeavy(const step::StepPtr& step) = 0;
  // Active-stack samples.
  virtual void AddTail(const step::StepPtr& step) = 0;
  virtual void Append(const StepList& steps) = 0;
  virtual void AppendParentOffsetTime(int32_t offset, const StepList& steps) = 0;
  // The last n stored steps, oldest first.
  virtual StepList GetLastSteps(int32_t n) = 0;
  // Chunks shipped before the profile.
  virtual int32_t GetSplitCount() = 0;
  // The steps attached to an error record: GetLastSteps(5).
  virtual StepList GetStep4Error() = 0;
  // The steps of the profile: a fresh list of the shared steps.
  virtual StepList GetSteps() = 0;
  virtual bool HasStep() = 0;
  virtual bool IsReal() = 0;
  // Closes the nested step opened by the matching Push.
  virtual void Pop(const step::StepPtr& step) = 0;
  // Opens a nested step: steps added until the matching Pop get it as parent.
  virtual void Push(const step::StepPtr& step) = 0;
  // Empties the collector for another transaction, keeping its buffer, when it is the one
  // NewProfileCollector makes for `mode` and `limits`; false, and nothing changed, otherwise.
  virtual bool ResetFor(int32_t /*mode*/, const CollectorLimits& /*limits*/) { return false; }
};

// One shipped chunk of the large collector.
struct StepSplit {
  int64_t Time = 0;  // the corrected clock when shipped
  int64_t Txid = 0;
  int32_t Inx = 0;  // chunk number, from 0
  StepList Steps;
};

// Where the large collector ships its chunks: a put that never waits; false when refused.
class StepSplitSink {
 public:
  virtual ~StepSplitSink() = default;
  virtual bool Offer(std::unique_ptr<StepSplit> chunk) = 0;
};

// For the collector implementations.
// Numbers a step being accepted: its own index and parent when the language side placed it (the
// next index follows from it), else the next index and the current parent.
void NumberStep(step::Step& s, int32_t& next_index, int32_t parent);
// The last min(n, count) of the first `count` steps, oldest first.
StepList LastStepsOf(const StepList& steps, int32_t count, int32_t n);
// A ring or chunk size of at least one slot.
int32_t SlotsOf(int32_t max);

class VirtualTxSink;  // profile_split_tx_collector.h

// What a chunked collector reads of its transaction when it ships a chunk or cuts a child.
struct ParentSnapshot {
  int64_t Txid = 0;
  int64_t StartTime = 0;  // the language side's start, epoch ms
  std::string ServiceName;
  int32_t SqlCount = 0;
  int32_t SqlTime = 0;
  int32_t RsCount = 0;
  int64_t RsTime = 0;
  int32_t HttpcCount = 0;
  int32_t HttpcTime = 0;
  int32_t DbcTime = 0;
};

// The limits a collector is made with, taken from the configuration at that moment.
struct CollectorLimits {
  int32_t normal = 800;
  int32_t heavy = 1000;
  int32_t max = 1024;
  int32_t heavy_time = 100;
  int16_t app_type = 0;  // orders GetSteps of the normal collector

  static CollectorLimits From(const config::Config& conf);
};

class ProfileNormalCollector final : public IProfileCollector {
 public:
  explicit ProfileNormalCollector(const CollectorLimits& limits);

  void Add(const step::StepPtr& step) override EXCLUDES(mutex_);
  void AddHeavy(const step::StepPtr& step) override EXCLUDES(mutex_);
  void AddTail(const step::StepPtr& step) override EXCLUDES(mutex_);
  void Append(const StepList& steps) override EXCLUDES(mutex_);
  void AppendParentOffsetTime(int32_t offset, const StepList& steps) override EXCLUDES(mutex_);
  StepList GetLastSteps(int32_t n) override EXCLUDES(mutex_);
  int32_t GetSplitCount() override { return 0; }
  StepList GetStep4Error() override { return GetLastSteps(5); }
  StepList GetSteps() override EXCLUDES(mutex_);
  bool HasStep() override EXCLUDES(mutex_);
  bool IsReal() override { return true; }
  void Pop(const step::StepPtr& step) override EXCLUDES(mutex_);
  void Push(const step::StepPtr& step) override EXCLUDES(mutex_);
  bool ResetFor(int32_t mode, const CollectorLimits& limits) override EXCLUDES(mutex_);

 private:
  void AddLocked(const step::StepPtr& step) REQUIRES(mutex_);
  void Store(const step::StepPtr& step) REQUIRES(mutex_);

  Mutex mutex_;
  StepList buffer_ GUARDED_BY(mutex_);
  int32_t position_ GUARDED_BY(mutex_) = 0;
  int32_t parent_index_ GUARDED_BY(mutex_) = -1;
  int32_t index_ GUARDED_BY(mutex_) = 0;
  const int32_t buffer_len_;
  const int32_t normal_len_;
  const int32_t heavy_len_;
  const int32_t heavy_time_;
  const int16_t app_type_;
};

class ProfileCircularCollector final : public IProfileCollector {
 public:
  explicit ProfileCircularCollector(const CollectorLimits& limits);

  void Add(const step::StepPtr& step) override EXCLUDES(lock_);
  void AddHeavy(const step::StepPtr& step) override { Add(step); }
  void AddTail(const step::StepPtr& step) override { Add(step); }
  void Append(const StepList& steps) override EXCLUDES(lock_);
  void AppendParentOffsetTime(int32_t offset, const StepList& steps) override EXCLUDES(lock_);
  StepList GetLastSteps(int32_t n) override EXCLUDES(lock_);
  int32_t GetSplitCount() override { return 0; }
  StepList GetStep4Error() override { return GetLastSteps(5); }
  StepList GetSteps() override EXCLUDES(lock_);
  bool HasStep() override EXCLUDES(lock_);
  bool IsReal() override { return true; }
  void Pop(const step::StepPtr& step) override EXCLUDES(lock_);
  void Push(const step::StepPtr& step) override EXCLUDES(lock_);

 private:
  // Stores the numbered step in the next slot; the index it got.
  int32_t AddLocked(const step::StepPtr& step) REQUIRES(lock_);

  const int32_t buffer_len_;
  Mutex lock_;
  StepList buffer_ GUARDED_BY(lock_);
  int32_t loop_ GUARDED_BY(lock_) = 0;
  int32_t position_ GUARDED_BY(lock_) = 0;
  int32_t this_index_ GUARDED_BY(lock_) = 0;
  int32_t parent_index_ GUARDED_BY(lock_) = -1;
};

class ProfileLargeCollector final : public IProfileCollector {
 public:
  // `txid` reads the owning transaction's id when a chunk is shipped (the collector does not own
  // its transaction); `sink` and `clock` are not owned and outlive the collector.
  ProfileLargeCollector(const CollectorLimits& limits, std::function<int64_t()> txid,
                        StepSplitSink* sink, dateutil::Clock* clock);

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
  // Ships the current chunk when it is full and starts a new one.
  void ShipIfFull() REQUIRES(lock_);

  const int32_t buffer_max_;
  const std::function<int64_t()> txid_;
  StepSplitSink& sink_;
  dateutil::Clock& clock_;
  Mutex lock_;
  StepList buffer_ GUARDED_BY(lock_);
  int32_t buffer_pos_ GUARDED_BY(lock_) = 0;
  int32_t split_count_ GUARDED_BY(lock_) = 0;
  int32_t position_ GUARDED_BY(lock_) = 0;
  int32_t parent_index_ GUARDED_BY(lock_) = -1;
  int32_t index_ GUARDED_BY(lock_) = 0;
};

// What the chunked collectors of modes 3 and 4 are bound to. `parent` reads the owning transaction
// at the moment of a shipment or cut (the collector does not own it); `clock` and the sinks are
// required for those modes (not owned), send_hash_text for mode 4.
struct CollectorBinding {
  std::function<ParentSnapshot()> parent;
  dateutil::Clock* clock = nullptr;
  StepSplitSink* step_split = nullptr;
  VirtualTxSink* virtual_tx = nullptr;
  std::function<void(contract::TextKind kind, int32_t hash, std::string_view text)> send_hash_text;
};

// The collector of a collecting mode: 2 circular, 3 large (chunks to the step-split sender), 4
// split (children to the virtual-transaction sender, parent chunks to the step-split sender),
// anything else normal. `binding` is read for modes 3 and 4 only.
std::unique_ptr<IProfileCollector> NewProfileCollector(int32_t mode, const CollectorLimits& limits,
                                                       const CollectorBinding& binding);

}  // namespace tarvek::agent::trace
