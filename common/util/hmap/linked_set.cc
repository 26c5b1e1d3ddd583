/*
 * Each set operation is forwarded to a shared LinkedCore, whose records carry std::monostate as
 * the value, so that only keys matter. Operations that walk or change the records hold the core's
 * mutex for their whole run, while the size queries and SetMax take no lock here. Enumerators
 * share ownership of the same core and see the set as it changes.
 */
#include "common/util/hmap/linked_set.h"

#include <optional>
#include <utility>

#include "common/base/mutex.h"

namespace tarvek::hmap {

using Core = LinkedCore<LinkedSetTraits>;
using Cursor = LinkedCursor<LinkedSetTraits>;

EnumerSetImpl::EnumerSetImpl(std::shared_ptr<Core> core) : cursor_(std::move(core)) {}

bool EnumerSetImpl::HasMoreElements() { return cursor_.HasMore(); }

Any EnumerSetImpl::NextElement() {
  Any out;
  // The callback is the only writer of out, so past the end it stays a none Any.
  cursor_.Next([&](const auto& r, const auto&) { out = Any(Cursor::KeyOf(r)); });
  return out;
}

LinkedSet::LinkedSet()
    : core_(std::make_shared<Core>(kDefaultCapacity,
                                   GrowthThreshold(kDefaultCapacity, kDefaultLoadFactor),
                                   kDefaultLoadFactor)) {}

int64_t LinkedSet::Size() const { return core_->Count(); }
bool LinkedSet::IsEmpty() const { return core_->Count() == 0; }
bool LinkedSet::IsFull() const { return core_->IsFull(); }
LinkedSet& LinkedSet::SetMax(int64_t n) {
  core_->SetMax(n);
  return *this;
}

bool LinkedSet::Contains(const LinkedKeyPtr& key) const {
  MutexLock guard(core_->mutex());
  return core_->Find(key) != nullptr;
}

LinkedKeyPtr LinkedSet::GetFirst() const {
  MutexLock guard(core_->mutex());
  // On an empty set First() is the header, whose key is nullptr.
  return core_->KeyOf(core_->First());
}
LinkedKeyPtr LinkedSet::GetLast() const {
  MutexLock guard(core_->mutex());
  return core_->KeyOf(core_->Last());
}

// With {a, b}, Put(a) leaves the order alone, PutLast(a) gives {b, a} and PutFirst(b) gives {b,
// a}.
Any LinkedSet::Put(const LinkedKeyPtr& key) { return PutMode(key, PUT_KEEP_LAST); }
Any LinkedSet::PutLast(const LinkedKeyPtr& key) { return PutMode(key, PUT_MOVE_LAST); }
Any LinkedSet::PutFirst(const LinkedKeyPtr& key) { return PutMode(key, PUT_MOVE_FIRST); }

Any LinkedSet::PutMode(const LinkedKeyPtr& key, PUT_MODE mode) {
  MutexLock guard(core_->mutex());
  return core_->Put(key, std::monostate{}, mode).present ? Any(key) : Any();
}

Any LinkedSet::Remove(const LinkedKeyPtr& key) {
  MutexLock guard(core_->mutex());
  return core_->Remove(key).found ? Any(key) : Any();
}
Any LinkedSet::RemoveFirst() { return RemoveEnd(true); }
Any LinkedSet::RemoveLast() { return RemoveEnd(false); }

Any LinkedSet::RemoveEnd(bool first) {
  MutexLock guard(core_->mutex());
  // Finding the end key and removing it share one hold of the mutex, so no other thread can change
  // the end in between. The local copy of the key outlives its record.
  std::optional<LinkedKeyPtr> key = core_->EndKey(first);
  if (!key) return ZeroAny();
  core_->Remove(*key);
  return Any(*key);
}

void LinkedSet::Clear() {
  MutexLock guard(core_->mutex());
  core_->Clear();
}

std::vector<LinkedKeyPtr> LinkedSet::KeyArray() const {
  MutexLock guard(core_->mutex());
  return core_->KeyArray();
}

std::unique_ptr<Enumeration> LinkedSet::Keys() const {
  // Sharing core_ lets the enumerator outlive this set.
  return std::make_unique<EnumerSetImpl>(core_);
}

void LinkedSet::Sort(const Less& less) {
  MutexLock guard(core_->mutex());
  core_->Sort(less);
}

std::string LinkedSet::ToString() const {
  MutexLock guard(core_->mutex());
  std::string out = "{";
  for (const LinkedKeyPtr& key : core_->KeyArray()) {
    // Size 1 means only the brace is there: "{" takes "a" directly, then "{a" takes ", " before
    // "b".
    if (out.size() > 1) out += ", ";
    out += LinkedKeyText(key);
  }
  out += "}";
  return out;
}

std::shared_ptr<LinkedSet> NewLinkedSet() { return std::make_shared<LinkedSet>(); }

}  // namespace tarvek::hmap
