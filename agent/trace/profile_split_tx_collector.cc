/*
 * Keeps a long transaction's steps in two fixed-size buffers, each with a position marking how
 * much of it is used. Steps enter through the add and append methods or through Push and Pop, and
 * CutIfFull makes room before one is stored. CutChild turns the full child buffer into a ChildTx
 * and leaves a message step in the parent buffer, shipping that buffer first if it is full.
 * SplitSenderSlot is the receiving end, forwarding both kinds of chunk to the senders installed at
 * the time.
 */
#include "agent/trace/profile_split_tx_collector.h"

#include <random>
#include <utility>

#include "agent/data/data_text.h"
#include "common/base/arith.h"
#include "common/base/check.h"
#include "common/lang/step/message_step.h"
#include "common/util/hash/hash.h"

namespace tarvek::agent::trace {
namespace {

int64_t NewChildId() {
  thread_local std::mt19937_64 rng([] {
    std::random_device seed;
    return (static_cast<uint64_t>(seed()) << 32) ^ seed();
  }());
  // The cast keeps all 64 bits, so an id can be negative.
  return static_cast<int64_t>(rng());
}

}  // namespace

std::unique_ptr<ChildTx> NewChildTx(int64_t etime, std::string service, int64_t child_txid,
                                    int32_t child_start, int32_t child_elapsed,
                                    const ParentSnapshot& parent, StepList steps) {
  auto c = std::make_unique<ChildTx>();
  c->etime = etime;
  c->child_start = child_start;
  c->parent_txid = parent.Txid;
  c->child_txid = child_txid;
  c->steps = std::move(steps);
  c->service = std::move(service);
  c->child_elapsed = child_elapsed;
  // These are the parent's running totals, not the share of this child's steps.
  c->sql_count = parent.SqlCount;
  c->sql_time = parent.SqlTime;
  c->rs_count = parent.RsCount;
  c->rs_time = static_cast<int32_t>(parent.RsTime);
  c->httpc_count = parent.HttpcCount;
  c->httpc_time = parent.HttpcTime;
  c->dbc_time = parent.DbcTime;
  return c;
}

ProfileSplitTxCollector::ProfileSplitTxCollector(const CollectorLimits& limits,
                                                 std::function<ParentSnapshot()> parent,
                                                 StepSplitSink* parent_profile,
                                                 VirtualTxSink* profile, dateutil::Clock* clock,
                                                 HashTextFn send_hash_text)
    : buffer_max_(SlotsOf(limits.max)),
      parent_(std::move(parent)),
      parent_profile_(*parent_profile),
      profile_(*profile),
      clock_(*clock),
      send_hash_text_(std::move(send_hash_text)) {
  // Both are first called during a cut, so an empty function is caught here instead.
  CHECK(parent_ != nullptr && send_hash_text_ != nullptr);
  MutexLock lock(lock_);
  // Sized once and filled by index; slots at or past the position hold no current step.
  buffer_parent_.resize(static_cast<size_t>(buffer_max_));
  buffer_child_.resize(static_cast<size_t>(buffer_max_));
}

void ProfileSplitTxCollector::CutIfFull() {
  // With 3 slots, three steps fill the chunk without a cut; the fourth cuts them off as child 1
  // and lands in slot 0.
  if (buffer_child_pos_ < buffer_max_) return;
  CutChild(child_split_tx_num_,
           std::exchange(buffer_child_, StepList(static_cast<size_t>(buffer_max_))));
  buffer_child_pos_ = 0;
  ++child_split_tx_num_;
}

void ProfileSplitTxCollector::CutChild(int32_t k, StepList chunk) {
  // Runs with lock_ held, so the callback must not call back into this collector.
  const ParentSnapshot parent = parent_();
  const int64_t now = clock_.SystemNow();
  // With the parent started at 10000, this child at offset 300 and now at 10700, elapsed is 400
  // and the next child starts at 700.
  const auto elapsed =
      static_cast<int32_t>(WrapSub(WrapSub(now, parent.StartTime), int64_t{child_start_}));
  std::string name = parent.ServiceName + "-" + std::to_string(k);
  const int64_t id = NewChildId();
  // Built before name is moved into the child.
  std::string desc = name + " <" + std::to_string(id) + ">";

  // A refused child is lost; the next one still gets the next number.
  profile_.Offer(NewChildTx(clock_.SystemNow(), std::move(name), id, child_start_, elapsed, parent,
                            std::move(chunk)));

  // Tested before the message is stored, so the index below stays in range.
  if (buffer_parent_pos_ >= buffer_max_) {
    auto split = std::make_unique<StepSplit>();
    split->Time = clock_.SystemNow();
    split->Txid = parent.Txid;
    // Counts from 0: the first chunk shipped carries 0.
    split->Inx = parent_step_split_count_;
    split->Steps = std::exchange(buffer_parent_, StepList(static_cast<size_t>(buffer_max_)));
    // A refused chunk is lost and counted all the same.
    parent_profile_.Offer(std::move(split));
    buffer_parent_pos_ = 0;
    ++parent_step_split_count_;
  }

  // Zero means the text has not been offered yet.
  if (virtual_tx_hash_ == 0) {
    virtual_tx_hash_ = hash::HashStr(kVirtualTxText);
    send_hash_text_(contract::TextKind::kMessage, virtual_tx_hash_, kVirtualTxText);
  }
  auto message = step::NewMessageStep();
  message->SetStartTime(child_start_);
  message->Hash = virtual_tx_hash_;
  message->Time = elapsed;
  message->Desc = std::move(desc);
  buffer_parent_[static_cast<size_t>(buffer_parent_pos_)] = std::move(message);
  ++buffer_parent_pos_;

  // Uses the same now as elapsed, so consecutive children meet without a gap.
  child_start_ = static_cast<int32_t>(WrapSub(now, parent.StartTime));
}

void ProfileSplitTxCollector::AddLocked(const step::StepPtr& step) {
  CutIfFull();
  NumberStep(*step, child_index_, parent_index_);
  ++child_index_;
  buffer_child_[static_cast<size_t>(buffer_child_pos_)] = step;
  ++buffer_child_pos_;
}

void ProfileSplitTxCollector::Add(const step::StepPtr& step) {
  MutexLock lock(lock_);
  AddLocked(step);
}

void ProfileSplitTxCollector::Append(const StepList& steps) {
  MutexLock lock(lock_);
  // One lock for the whole list keeps other threads' steps from landing in between.
  for (const auto& s : steps) AddLocked(s);
}

void ProfileSplitTxCollector::AppendParentOffsetTime(int32_t offset, const StepList& steps) {
  MutexLock lock(lock_);
  for (const auto& s : steps) {
    // Changes the caller's step itself: with offset 200, a start of 50 becomes 250, and passing
    // the same step again would shift it twice.
    s->SetStartTime(WrapAdd(s->GetStartTime(), offset));
    AddLocked(s);
  }
}

// Gives the step its index but stores nothing; Pop stores it. Push A, add B, pop A numbers A 0 and
// B 1 under A, yet stores B before A.
void ProfileSplitTxCollector::Push(const step::StepPtr& step) {
  MutexLock lock(lock_);
  NumberStep(*step, child_index_, parent_index_);
  parent_index_ = step->GetIndex();
  ++child_index_;
}

void ProfileSplitTxCollector::Pop(const step::StepPtr& step) {
  MutexLock lock(lock_);
  // A cut may fall between Push and Pop, so a step can end up in a later child than the steps
  // nested in it.
  CutIfFull();
  buffer_child_[static_cast<size_t>(buffer_child_pos_)] = step;
  ++buffer_child_pos_;
  // Goes back to the enclosing step, so pops must mirror pushes in reverse order.
  parent_index_ = step->GetParent();
}

StepList ProfileSplitTxCollector::GetSteps() {
  MutexLock lock(lock_);
  // Copies only the used slots and leaves the buffers as they are.
  StepList out(buffer_parent_.begin(), buffer_parent_.begin() + buffer_parent_pos_);
  out.insert(out.end(), buffer_child_.begin(), buffer_child_.begin() + buffer_child_pos_);
  return out;
}

StepList ProfileSplitTxCollector::GetLastSteps(int32_t n) {
  MutexLock lock(lock_);
  // Looks at the current child chunk alone, so soon after a cut it can return fewer than n.
  return LastStepsOf(buffer_child_, buffer_child_pos_, n);
}

int32_t ProfileSplitTxCollector::GetSplitCount() {
  MutexLock lock(lock_);
  return parent_step_split_count_;
}

bool ProfileSplitTxCollector::HasStep() {
  MutexLock lock(lock_);
  return buffer_parent_pos_ > 0 || buffer_child_pos_ > 0;
}

SplitSenders SplitSenderSlot::Install(SplitSenders senders) {
  std::shared_ptr<const SplitSenders> old =
      slot_.exchange(std::make_shared<const SplitSenders>(std::move(senders)));
  // Not null, since the slot starts with an empty record and Install puts in a new one.
  return *old;
}

bool SplitSenderSlot::Offer(std::unique_ptr<StepSplit> chunk) {
  // The local pointer keeps these senders alive through the put, even if Install replaces them
  // meanwhile.
  const std::shared_ptr<const SplitSenders> now = slot_.load();
  return now->step_split != nullptr && now->step_split->Offer(std::move(chunk));
}

bool SplitSenderSlot::Offer(std::unique_ptr<ChildTx> child) {
  const std::shared_ptr<const SplitSenders> now = slot_.load();
  return now->virtual_tx != nullptr && now->virtual_tx->Offer(std::move(child));
}

}  // namespace tarvek::agent::trace
