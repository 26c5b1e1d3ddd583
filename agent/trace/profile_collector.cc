/*
 * Holds the steps of a running transaction under one of several size limits and hands them out as
 * lists. NewProfileCollector picks the class; its methods then take the lock, number a step
 * through NumberStep and put it in buffer_. Push normally makes a step the current parent and Pop
 * puts back the parent recorded in that step, so the two must nest in order. The classes share
 * helper functions but no state.
 */
#include "agent/trace/profile_collector.h"

#include <algorithm>
#include <string>
#include <utility>

#include "agent/trace/profile_split_tx_collector.h"
#include "common/base/check.h"

namespace tarvek::agent::trace {
// The caller adds one to next_index afterwards. A step arriving with index 7 sets next_index to 7,
// so the following step without its own index gets 8.
void NumberStep(step::Step& s, int32_t& next_index, int32_t parent) {
  if (s.IsTrue(step::kOptIndexSupplied)) {
    next_index = s.GetIndex();
  } else {
    s.SetIndex(next_index);
    s.SetParent(parent);
  }
}

// Takes count rather than steps.size() because the ring and chunk buffers are sized in full up
// front and start out holding null pointers. With count 3, n of 5 gives three steps and n of -1
// gives none.
StepList LastStepsOf(const StepList& steps, int32_t count, int32_t n) {
  const int32_t take = std::clamp(n, 0, count);
  return StepList(steps.begin() + (count - take), steps.begin() + count);
}

int32_t SlotsOf(int32_t max) { return std::max(max, 1); }

CollectorLimits CollectorLimits::From(const config::Config& conf) {
  CollectorLimits l;
  l.normal = conf.ProfileStepNormalCount;
  l.heavy = conf.ProfileStepHeavyCount;
  l.max = conf.ProfileStepMaxCount;
  l.heavy_time = conf.ProfileStepHeavyTime;
  l.app_type = conf.AppType;
  return l;
}

// ---- normal ----

ProfileNormalCollector::ProfileNormalCollector(const CollectorLimits& limits)
    : buffer_len_(SlotsOf(limits.max)),
      normal_len_(limits.normal),
      heavy_len_(limits.heavy),
      heavy_time_(limits.heavy_time),
      app_type_(limits.app_type) {
  MutexLock lock(mutex_);
  buffer_.reserve(static_cast<size_t>(buffer_len_));
}

bool ProfileNormalCollector::ResetFor(int32_t mode, const CollectorLimits& limits) {
  // Must match the cases of the switch in NewProfileCollector; a mode added there and not here
  // would let this collector be reused for it.
  if (mode == 2 || mode == 3 || mode == 4) return false;  // NewProfileCollector's other kinds
  if (buffer_len_ != SlotsOf(limits.max) || normal_len_ != limits.normal ||
      heavy_len_ != limits.heavy || heavy_time_ != limits.heavy_time ||
      app_type_ != limits.app_type) {
    return false;
  }
  MutexLock lock(mutex_);
  buffer_.clear();
  position_ = 0;
  parent_index_ = -1;
  index_ = 0;
  return true;
}

void ProfileNormalCollector::Store(const step::StepPtr& step) {
  // The counts never exceed the maximum in a configuration record; the check keeps the buffer at
  // the size reserved whatever the limits were.
  if (position_ >= buffer_len_) return;
  NumberStep(*step, index_, parent_index_);
  buffer_.push_back(step);
  ++position_;
  ++index_;
}

void ProfileNormalCollector::AddLocked(const step::StepPtr& step) {
  // With limits of 800, 1000 and 100 ms, a step finding 800 stored is kept if it took 100 ms and
  // dropped at 99; once 1000 are stored, only AddHeavy and AddTail still store.
  if (position_ < normal_len_ || (position_ < heavy_len_ && step->GetElapsed() >= heavy_time_)) {
    Store(step);
  }
}

void ProfileNormalCollector::Add(const step::StepPtr& step) {
  MutexLock lock(mutex_);
  AddLocked(step);
}

void ProfileNormalCollector::AddHeavy(const step::StepPtr& step) {
  MutexLock lock(mutex_);
  Store(step);
}

void ProfileNormalCollector::AddTail(const step::StepPtr& step) { AddHeavy(step); }

void ProfileNormalCollector::Append(const StepList& steps) {
  MutexLock lock(mutex_);
  for (const auto& s : steps) AddLocked(s);
}

void ProfileNormalCollector::AppendParentOffsetTime(int32_t offset, const StepList& steps) {
  MutexLock lock(mutex_);
  for (const auto& s : steps) {
    s->SetStartTime(offset);
    AddLocked(s);
  }
}

StepList ProfileNormalCollector::GetLastSteps(int32_t n) {
  MutexLock lock(mutex_);
  return LastStepsOf(buffer_, position_, n);
}

StepList ProfileNormalCollector::GetSteps() {
  MutexLock lock(mutex_);
  StepList out(buffer_.begin(), buffer_.begin() + position_);
  if (app_type_ == 4 || app_type_ == 10) {
    // The language side numbers the steps of these types: keep its order.
    std::stable_sort(out.begin(), out.end(), [](const step::StepPtr& a, const step::StepPtr& b) {
      if (a->GetIndex() != b->GetIndex()) return a->GetIndex() < b->GetIndex();
      return a->GetStartTime() < b->GetStartTime();
    });
  } else {
    // By start time, renumbered by position; parents keep the indexes they were given.
    std::stable_sort(out.begin(), out.end(), [](const step::StepPtr& a, const step::StepPtr& b) {
      return a->GetStartTime() < b->GetStartTime();
    });
    for (size_t i = 0; i < out.size(); ++i) out[i]->SetIndex(static_cast<int32_t>(i));
  }
  return out;
}

bool ProfileNormalCollector::HasStep() {
  MutexLock lock(mutex_);
  return position_ > 0;
}

// A nested step gets a slot only within the normal limit. One that does not fit is marked dropped
// and leaves parent_index_ alone, so steps added inside it get the enclosing step as parent.
void ProfileNormalCollector::Push(const step::StepPtr& step) {
  MutexLock lock(mutex_);
  if (position_ < normal_len_ && position_ < buffer_len_) {
    NumberStep(*step, index_, parent_index_);
    parent_index_ = position_;
    buffer_.push_back(step);
    ++position_;
    ++index_;
  } else {
    step->SetDrop(true);
  }
}

void ProfileNormalCollector::Pop(const step::StepPtr& step) {
  MutexLock lock(mutex_);
  if (step->GetDrop()) {
    // A step refused by Push gets a second chance when it closes: with room below heavy_len_ and
    // enough elapsed time it is stored now, after the steps added inside it.
    if (position_ < heavy_len_ && step->GetElapsed() >= heavy_time_) Store(step);
  } else {
    // The step carries its own parent, so no stack is needed, but Pop calls must come in the
    // reverse order of Push.
    parent_index_ = step->GetParent();
  }
}

// ---- circular ----

ProfileCircularCollector::ProfileCircularCollector(const CollectorLimits& limits)
    : buffer_len_(SlotsOf(limits.max)) {
  MutexLock lock(lock_);
  buffer_.resize(static_cast<size_t>(buffer_len_));
}

int32_t ProfileCircularCollector::AddLocked(const step::StepPtr& step) {
  // The wrap waits for the next step, so HasStep can still test position_ after a full lap. With 4
  // slots the fourth step leaves position_ at 4; the fifth sets loop_ to 1 and lands in slot 0.
  if (position_ >= buffer_len_) {
    ++loop_;
    position_ = 0;
  }
  NumberStep(*step, this_index_, parent_index_);
  buffer_[static_cast<size_t>(position_)] = step;
  ++position_;
  return this_index_++;
}

void ProfileCircularCollector::Add(const step::StepPtr& step) {
  MutexLock lock(lock_);
  AddLocked(step);
}

void ProfileCircularCollector::Append(const StepList& steps) {
  MutexLock lock(lock_);
  for (const auto& s : steps) AddLocked(s);
}

void ProfileCircularCollector::AppendParentOffsetTime(int32_t offset, const StepList& steps) {
  MutexLock lock(lock_);
  for (const auto& s : steps) {
    // Added as unsigned because signed overflow is undefined in C++; here the sum wraps.
    s->SetStartTime(static_cast<int32_t>(static_cast<uint32_t>(s->GetStartTime()) +
                                         static_cast<uint32_t>(offset)));
    AddLocked(s);
  }
}

void ProfileCircularCollector::Push(const step::StepPtr& step) {
  MutexLock lock(lock_);
  parent_index_ = AddLocked(step);
}

void ProfileCircularCollector::Pop(const step::StepPtr& step) {
  MutexLock lock(lock_);
  parent_index_ = step->GetParent();
}

StepList ProfileCircularCollector::GetSteps() {
  MutexLock lock(lock_);
  if (loop_ == 0) return StepList(buffer_.begin(), buffer_.begin() + position_);
  // After a lap the oldest step sits at position_, or at slot 0 when position_ equals buffer_len_.
  // Steps 0 to 5 in 4 slots lie as 4, 5, 2, 3 with position_ 2, and come out as 2, 3, 4, 5.
  StepList out(buffer_.begin() + position_, buffer_.end());
  out.insert(out.end(), buffer_.begin(), buffer_.begin() + position_);
  return out;
}

StepList ProfileCircularCollector::GetLastSteps(int32_t n) {
  MutexLock lock(lock_);
  if (loop_ == 0) return LastStepsOf(buffer_, position_, n);
  // Backwards from the newest around the ring, handed out oldest first; a ring smaller than n
  // gives steps more than once.
  StepList out;
  out.reserve(static_cast<size_t>(std::max(n, 0)));
  for (int32_t k = 0; k < n; ++k) {
    // C++ remainders keep the sign of the dividend, hence the added buffer_len_. With position_ 2,
    // 4 slots and k 2, -1 % 4 is -1, and the slot becomes 3.
    const int32_t slot = ((position_ - 1 - k) % buffer_len_ + buffer_len_) % buffer_len_;
    out.push_back(buffer_[static_cast<size_t>(slot)]);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

bool ProfileCircularCollector::HasStep() {
  MutexLock lock(lock_);
  return position_ > 0;
}

// ---- large ----

ProfileLargeCollector::ProfileLargeCollector(const CollectorLimits& limits,
                                             std::function<int64_t()> txid, StepSplitSink* sink,
                                             dateutil::Clock* clock)
    : buffer_max_(SlotsOf(limits.max)), txid_(std::move(txid)), sink_(*sink), clock_(*clock) {
  CHECK(txid_ != nullptr);
  MutexLock lock(lock_);
  buffer_.resize(static_cast<size_t>(buffer_max_));
}

// Called before a step is stored, so a chunk that has just filled stays here until another step
// comes. With 4 slots, the fifth step ships chunk 0 and takes slot 0 of a new one; exactly four
// steps ship nothing.
void ProfileLargeCollector::ShipIfFull() {
  if (buffer_pos_ < buffer_max_) return;
  auto chunk = std::make_unique<StepSplit>();
  chunk->Time = clock_.Now();
  chunk->Txid = txid_();
  chunk->Inx = split_count_;
  chunk->Steps = std::exchange(buffer_, StepList(static_cast<size_t>(buffer_max_)));
  // A chunk the sink refuses is lost; it is counted all the same.
  sink_.Offer(std::move(chunk));
  buffer_pos_ = 0;
  ++split_count_;
}

void ProfileLargeCollector::AddLocked(const step::StepPtr& step) {
  ShipIfFull();
  NumberStep(*step, index_, parent_index_);
  buffer_[static_cast<size_t>(buffer_pos_)] = step;
  ++buffer_pos_;
  // Unlike buffer_pos_, position_ is not reset when a chunk ships, so HasStep stays true
  // afterwards.
  ++position_;
  ++index_;
}

void ProfileLargeCollector::Add(const step::StepPtr& step) {
  MutexLock lock(lock_);
  AddLocked(step);
}

void ProfileLargeCollector::Append(const StepList& steps) {
  MutexLock lock(lock_);
  for (const auto& s : steps) AddLocked(s);
}

void ProfileLargeCollector::AppendParentOffsetTime(int32_t offset, const StepList& steps) {
  MutexLock lock(lock_);
  for (const auto& s : steps) {
    s->SetStartTime(offset);
    AddLocked(s);
  }
}

// Only numbers the step; Pop puts it in the buffer. A parent is therefore stored after its nested
// steps, possibly in a later chunk, though it was numbered before them.
void ProfileLargeCollector::Push(const step::StepPtr& step) {
  MutexLock lock(lock_);
  NumberStep(*step, index_, parent_index_);
  parent_index_ = position_;
  ++position_;
  ++index_;
}

void ProfileLargeCollector::Pop(const step::StepPtr& step) {
  MutexLock lock(lock_);
  ShipIfFull();
  buffer_[static_cast<size_t>(buffer_pos_)] = step;
  ++buffer_pos_;
  parent_index_ = step->GetParent();
}

StepList ProfileLargeCollector::GetSteps() {
  MutexLock lock(lock_);
  return StepList(buffer_.begin(), buffer_.begin() + buffer_pos_);
}

StepList ProfileLargeCollector::GetLastSteps(int32_t n) {
  MutexLock lock(lock_);
  return LastStepsOf(buffer_, buffer_pos_, n);
}

int32_t ProfileLargeCollector::GetSplitCount() {
  MutexLock lock(lock_);
  return split_count_;
}

bool ProfileLargeCollector::HasStep() {
  MutexLock lock(lock_);
  return position_ > 0;
}

std::unique_ptr<IProfileCollector> NewProfileCollector(int32_t mode, const CollectorLimits& limits,
                                                       const CollectorBinding& binding) {
  switch (mode) {
    case 2:
      return std::make_unique<ProfileCircularCollector>(limits);
    case 3:
    case 4: {
      CHECK(binding.parent != nullptr && binding.clock != nullptr && binding.step_split != nullptr)
          << "a chunked collector needs its parent, clock and step-split sink";
      if (mode == 3) {
        // The lambda holds its own copy of parent, since binding is a reference that may be gone
        // by the time a chunk ships.
        return std::make_unique<ProfileLargeCollector>(
            limits, [parent = binding.parent] { return parent().Txid; }, binding.step_split,
            binding.clock);
      }
      CHECK(binding.virtual_tx != nullptr && binding.send_hash_text != nullptr)
          << "a split collector needs its virtual-tx sink and text offer";
      return std::make_unique<ProfileSplitTxCollector>(limits, binding.parent, binding.step_split,
                                                       binding.virtual_tx, binding.clock,
                                                       binding.send_hash_text);
    }
    default:
      return std::make_unique<ProfileNormalCollector>(limits);
  }
}

}  // namespace tarvek::agent::trace
