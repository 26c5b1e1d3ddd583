/*
 * Keeps 32-bit keys in a hash set that remembers their order, handing each operation to one shared
 * core. Methods that touch the table or the order run under the core's mutex, because the core's
 * own operations require it held; the count and the bound are atomics, read or set without it. The
 * put variants funnel into PutMode and the end removals into RemoveEnd, which turn the core's
 * answer into an Any.
 */
#include "common/util/hmap/int_linked_set.h"

#include <optional>
#include <utility>

#include "common/base/mutex.h"

namespace tarvek::hmap {
namespace {
using Core = LinkedCore<IntLinkedSetTraits>;
using Cursor = LinkedCursor<IntLinkedSetTraits>;
}  // namespace

IntEnumerSetImpl::IntEnumerSetImpl(std::shared_ptr<Core> core) : cursor_(std::move(core)) {}

bool IntEnumerSetImpl::HasMoreElements() { return cursor_.HasMore(); }

int32_t IntEnumerSetImpl::NextInt() {
  int32_t out = 0;
  // Next makes no call at the end, so out stays 0; a stored key 0 looks the same, and
  // HasMoreElements tells the two apart.
  cursor_.Next([&](const auto& r, const auto&) { out = Cursor::KeyOf(r); });
  return out;
}

IntLinkedSet::IntLinkedSet()
    : core_(std::make_shared<Core>(kDefaultCapacity,
                                   GrowthThreshold(kDefaultCapacity, kDefaultLoadFactor),
                                   kDefaultLoadFactor)) {}

int64_t IntLinkedSet::Size() const { return core_->Count(); }
bool IntLinkedSet::IsEmpty() const { return core_->Count() == 0; }
bool IntLinkedSet::IsFull() const { return core_->IsFull(); }
IntLinkedSet& IntLinkedSet::SetMax(int64_t n) {
  core_->SetMax(n);
  return *this;
}

bool IntLinkedSet::Contains(int32_t key) const {
  MutexLock guard(core_->mutex());
  return core_->Find(key) != nullptr;
}

int32_t IntLinkedSet::GetFirst() const { return EndKey(true); }
int32_t IntLinkedSet::GetLast() const { return EndKey(false); }

int32_t IntLinkedSet::EndKey(bool first) const {
  MutexLock guard(core_->mutex());
  return core_->EndKey(first).value_or(0);
}

Any IntLinkedSet::Put(int32_t key) { return PutMode(key, PUT_KEEP_LAST); }
Any IntLinkedSet::PutLast(int32_t key) { return PutMode(key, PUT_MOVE_LAST); }
Any IntLinkedSet::PutFirst(int32_t key) { return PutMode(key, PUT_MOVE_FIRST); }

Any IntLinkedSet::PutMode(int32_t key, PUT_MODE mode) {
  MutexLock guard(core_->mutex());
  return core_->Put(key, std::monostate{}, mode).present ? Any(key) : Any();
}

Any IntLinkedSet::Remove(int32_t key) {
  MutexLock guard(core_->mutex());
  return core_->Remove(key).found ? Any(key) : Any();
}
Any IntLinkedSet::RemoveFirst() { return RemoveEnd(true); }
Any IntLinkedSet::RemoveLast() { return RemoveEnd(false); }

Any IntLinkedSet::RemoveEnd(bool first) {
  MutexLock guard(core_->mutex());
  // One hold of the mutex spans finding and removing the end key, so no other thread can change
  // the end between the two steps.
  std::optional<int32_t> key = core_->EndKey(first);
  if (!key) return ZeroAny();
  core_->Remove(*key);
  return Any(*key);
}

void IntLinkedSet::Clear() {
  MutexLock guard(core_->mutex());
  core_->Clear();
}

std::vector<int32_t> IntLinkedSet::KeyArray() const {
  MutexLock guard(core_->mutex());
  return core_->KeyArray();
}

std::unique_ptr<IntEnumer> IntLinkedSet::Keys() const {
  // The enumerator shares the core, so it stays usable after the set is gone.
  return std::make_unique<IntEnumerSetImpl>(core_);
}

void IntLinkedSet::Sort(const Less& less) {
  MutexLock guard(core_->mutex());
  core_->Sort(less);
}

std::string IntLinkedSet::ToString() const {
  MutexLock guard(core_->mutex());
  std::string out = "{";
  for (int32_t key : core_->KeyArray()) {
    // The opening brace alone has length 1, so the first key gets no separator.
    if (out.size() > 1) out += ", ";
    out += Sprintf("%d", key);
  }
  out += "}";
  return out;
}

std::shared_ptr<IntLinkedSet> NewIntLinkedSet() { return std::make_shared<IntLinkedSet>(); }

}  // namespace tarvek::hmap
