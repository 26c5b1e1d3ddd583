/*
 * Stores 32-bit keys without order or bound by wrapping one shared chained table. Lookups, changes
 * and the text form run under the table's mutex, while Size reads the count without taking it and
 * Values hands the table to an enumerator that can outlive the set.
 */
#include "common/util/hmap/int_set.h"

#include <utility>

#include "common/base/mutex.h"
#include "common/util/hmap/linked_map_core.h"

namespace tarvek::hmap {

IntSetEnumer::IntSetEnumer(std::shared_ptr<ChainedTable<IntSetTraits>> table)
    : cursor_(std::move(table)) {}

bool IntSetEnumer::HasMoreElements() { return cursor_.HasMore(); }

int32_t IntSetEnumer::NextInt() {
  int32_t out = 0;
  cursor_.Next([&](const auto& r, const auto&) { out = ChainedCursor<IntSetTraits>::KeyOf(r); });
  return out;
}

IntSet::IntSet() : core_(std::make_shared<Table>(kDefaultCapacity, kDefaultLoadFactor)) {}

int64_t IntSet::Size() const { return core_->Count(); }

bool IntSet::Contains(int32_t key) const {
  MutexLock guard(core_->mutex());
  return core_->Find(key) != nullptr;
}

bool IntSet::Put(int32_t key) {
  MutexLock guard(core_->mutex());
  // Lookup and insert share one hold of the mutex, so two threads putting the same key cannot both
  // add it.
  if (core_->Find(key) != nullptr) return false;
  core_->Insert(IntSetTraits::Hash(key), key, std::monostate{});
  return true;
}

void IntSet::PutAll(std::span<const int32_t> keys) {
  for (int32_t key : keys) Put(key);
}

int32_t IntSet::Remove(int32_t key) {
  MutexLock guard(core_->mutex());
  // Removing key 0 gives 0 whether it was present or not, so the result alone cannot tell.
  return core_->Remove(key) != nullptr ? key : 0;
}

void IntSet::Clear() {
  MutexLock guard(core_->mutex());
  core_->Clear();
}

std::unique_ptr<IntSetEnumer> IntSet::Values() const {
  return std::make_unique<IntSetEnumer>(core_);
}

std::string IntSet::ToString() const {
  MutexLock guard(core_->mutex());
  std::string out = "{";
  core_->ForEach([&](const auto& r, const auto&) {
    if (out.size() > 1) out += ", ";
    out += Sprintf("%d", Table::KeyOf(r.get()));
  });
  out += "}";
  return out;
}

std::shared_ptr<IntSet> NewIntSet() { return std::make_shared<IntSet>(); }

}  // namespace tarvek::hmap
