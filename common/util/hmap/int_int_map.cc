/*
 * Looking up or changing a key takes the table's mutex, finds the record and works on it in place;
 * Put and Add insert one when the key is missing. Whole-map calls walk the table with ForEach
 * under a single lock. Enumerators share ownership of the table through core_, so they can outlive
 * the map, and making one takes no lock. Sort and Put both store through PutLocked, which expects
 * the mutex to be held already.
 */
#include "common/util/hmap/int_int_map.h"

#include <utility>

#include "common/base/arith.h"
#include "common/base/fault.h"

namespace tarvek::hmap {
namespace {

using Cursor = ChainedCursor<IntIntMapTraits>;

int64_t Buckets(int64_t init_capacity, float load_factor) {
  if (init_capacity < 0) throw Fault(Sprintf("Capacity Error: %d", init_capacity));
  // The negated comparison also catches NaN, for which load_factor <= 0 would be false.
  if (!(load_factor > 0)) throw Fault(Sprintf("Load Count Error: %f", load_factor));
  // At least one bucket is needed for a hash to be reduced to a bucket index.
  return init_capacity == 0 ? 1 : init_capacity;
}

}  // namespace

IntIntMapEnumer::IntIntMapEnumer(std::shared_ptr<ChainedTable<IntIntMapTraits>> table, int type)
    : cursor_(std::move(table)), type_(type) {}

bool IntIntMapEnumer::HasMoreElements() { return cursor_.HasMore(); }

Any IntIntMapEnumer::NextElement() {
  Any out;
  const bool stepped = cursor_.Next([&](const auto& r, int32_t value) {
    if (type_ == 1) {
      out = Any(Cursor::KeyOf(r));
    } else if (type_ == 2) {
      out = Any(value);
    } else {
      out = Any(r);
    }
  });
  if (!stepped) throw Fault("no more next");
  return out;
}

int32_t IntIntMapEnumer::NextInt() {
  int32_t out = 0;
  const bool stepped = cursor_.Next([&](const auto& r, int32_t value) {
    if (type_ == 1) {
      out = Cursor::KeyOf(r);
    } else if (type_ == 2) {
      out = value;
    }
  });
  if (!stepped) throw Fault("no more next int");
  return out;
}

IntIntMap::IntIntMap() : IntIntMap(kDefaultCapacity, kDefaultLoadFactor) {}

IntIntMap::IntIntMap(int64_t init_capacity, float load_factor)
    : core_(std::make_shared<Table>(Buckets(init_capacity, load_factor), load_factor)) {}

int64_t IntIntMap::Size() const { return core_->Count(); }
bool IntIntMap::IsEmpty() const { return core_->Count() == 0; }
bool IntIntMap::IsFull() const {
  const int64_t max = core_->Max();
  // A bound of zero or less means no bound, so such a map never reports itself full.
  return max > 0 && core_->Count() >= max;
}
IntIntMap& IntIntMap::SetMax(int64_t n) {
  core_->SetMax(n);
  return *this;
}

int32_t IntIntMap::Get(int32_t k) const {
  MutexLock guard(core_->mutex());
  const IntIntEntry* e = core_->Find(k);
  return e == nullptr ? NONE : core_->ValueOf(e);
}

bool IntIntMap::ContainsKey(int32_t k) const {
  MutexLock guard(core_->mutex());
  return core_->Find(k) != nullptr;
}

bool IntIntMap::ContainsValue(int32_t v) const {
  MutexLock guard(core_->mutex());
  bool found = false;
  // ForEach has no early exit here, so the whole table is walked even after a match.
  core_->ForEach([&](const auto&, int32_t value) { found = found || value == v; });
  return found;
}

int32_t IntIntMap::Put(int32_t k, int32_t v) {
  MutexLock guard(core_->mutex());
  return PutLocked(k, v);
}

// The caller holds the mutex, which lets Sort store its pairs inside its own locked run.
int32_t IntIntMap::PutLocked(int32_t k, int32_t v) {
  IntIntEntry* e = core_->Find(k);
  if (e != nullptr) {
    const int32_t old = core_->ValueOf(e);
    core_->SetValueOf(e, v);
    return old;
  }
  // Find has missed under this same lock, so no other thread can add k before the insert.
  core_->Insert(IntIntMapTraits::Hash(k), k, v);
  return NONE;
}

int32_t IntIntMap::Add(int32_t k, int32_t d) {
  MutexLock guard(core_->mutex());
  IntIntEntry* e = core_->Find(k);
  if (e != nullptr) {
    const int32_t old = core_->ValueOf(e);
    // Wraps past the range: 2147483647 plus 1 stores -2147483648. The caller still gets the number
    // from before the sum.
    core_->SetValueOf(e, WrapAdd(old, d));
    return old;
  }
  core_->Insert(IntIntMapTraits::Hash(k), k, d);
  // Unlike Put, a new key gives d: Add(6, 3) on an empty map returns 3, and a second Add(6, 4)
  // also returns 3 while storing 7.
  return d;
}

int32_t IntIntMap::AddIfExist(int32_t k, int32_t d) {
  MutexLock guard(core_->mutex());
  IntIntEntry* e = core_->Find(k);
  // A 0 does not prove the key absent, as 4 plus -4 gives the same result.
  if (e == nullptr) return 0;
  const int32_t sum = WrapAdd(core_->ValueOf(e), d);
  core_->SetValueOf(e, sum);
  return sum;
}

int32_t IntIntMap::Remove(int32_t k) {
  MutexLock guard(core_->mutex());
  auto removed = core_->Remove(k);
  if (removed == nullptr) return NONE;
  const int32_t value = core_->ValueOf(removed.get());
  // Read the number first, then reset it: an enumerator's caller may still hold this record and
  // will now see NONE.
  core_->SetValueOf(removed.get(), NONE);
  return value;
}

void IntIntMap::Clear() {
  MutexLock guard(core_->mutex());
  if (core_->Count() != 0) core_->Clear();
}

std::unique_ptr<IntEnumer> IntIntMap::Keys() const {
  return std::make_unique<IntIntMapEnumer>(core_, 1);
}
std::unique_ptr<IntEnumer> IntIntMap::Values() const {
  return std::make_unique<IntIntMapEnumer>(core_, 2);
}
std::unique_ptr<Enumeration> IntIntMap::Entries() const {
  return std::make_unique<IntIntMapEnumer>(core_, 3);
}

std::vector<int32_t> IntIntMap::KeyArray() const {
  MutexLock guard(core_->mutex());
  std::vector<int32_t> out;
  out.reserve(static_cast<size_t>(core_->Count()));
  core_->ForEach([&](const auto& r, int32_t) { out.push_back(Table::KeyOf(r.get())); });
  return out;
}

std::vector<int32_t> IntIntMap::ValueArray() const {
  MutexLock guard(core_->mutex());
  std::vector<int32_t> out;
  out.reserve(static_cast<size_t>(core_->Count()));
  core_->ForEach([&](const auto&, int32_t value) { out.push_back(value); });
  return out;
}

void IntIntMap::Sort(const std::function<bool(int32_t, int32_t)>& less) {
  MutexLock guard(core_->mutex());
  std::vector<std::pair<int32_t, int32_t>> pairs;
  pairs.reserve(static_cast<size_t>(core_->Count()));
  core_->ForEach(
      [&](const auto& r, int32_t value) { pairs.emplace_back(Table::KeyOf(r.get()), value); });
  // Sorting works on the copied pairs before Clear, so if less throws, the map keeps its contents.
  StableSortBy(pairs, [&](const auto& a, const auto& b) { return less(a.first, b.first); });
  core_->Clear();
  // With 101 buckets, keys 1 and 102 share bucket 1; stored in ascending order, 102 ends up ahead
  // of 1 in the chain.
  for (const auto& [k, v] : pairs) PutLocked(k, v);
}

void IntIntMap::ToBytes(io::DataOutputX& out) const {
  MutexLock guard(core_->mutex());
  // Count and records are written under one lock, so the count matches the pairs that follow.
  out.WriteDecimal(core_->Count());
  core_->ForEach([&](const auto& r, int32_t value) {
    out.WriteDecimal(Table::KeyOf(r.get()));
    out.WriteDecimal(value);
  });
}

IntIntMap& IntIntMap::ToObject(io::DataInputX& in) {
  // A count of zero or less reads no pairs.
  const int64_t count = in.ReadDecimal();
  for (int64_t i = 0; i < count; ++i) {
    // Key and value are read in separate statements to fix their order in the stream. The cast
    // turns 4294967297 into 1.
    const auto k = static_cast<int32_t>(in.ReadDecimal());
    const auto v = static_cast<int32_t>(in.ReadDecimal());
    // Each Put locks by itself, so pairs stored before a failed read remain, and a repeated key
    // keeps its last value.
    Put(k, v);
  }
  return *this;
}

std::string IntIntMap::ToString() const {
  MutexLock guard(core_->mutex());
  std::string out = "{";
  core_->ForEach([&](const auto& r, int32_t value) {
    // Anything beyond the opening brace means a record has already been written and a separator is
    // due.
    if (out.size() > 1) out += ", ";
    out += IntIntMapTraits::RecordText(Table::KeyOf(r.get()), value);
  });
  out += "}";
  return out;
}

std::shared_ptr<IntIntMap> NewIntIntMap(int64_t init_capacity, float load_factor) {
  try {
    return std::make_shared<IntIntMap>(init_capacity, load_factor);
  } catch (const Fault&) {
    // Only a Fault becomes nullptr; other exceptions, such as a failed allocation, pass through to
    // the caller.
    return nullptr;
  }
}

std::shared_ptr<IntIntMap> NewIntIntMapDefault() { return std::make_shared<IntIntMap>(); }

}  // namespace tarvek::hmap
