// LinkedValueMap: the operations shared by the insertion-ordered maps whose values are any values
// (StringKeyLinkedMap, IntKeyLinkedMap, LongKeyLinkedMap, LinkedMap).
//
// Every operation below but Size, IsEmpty, IsFull and SetMax holds the map's mutex for its whole
// run and releases it on every way out. V is the value type; its none is V{} (a null pointer for
// shared references). Where a result may be the value or a neutral stand-in, it is an Any (see
// any_value.h); the member's traits say which stand-in:
//   static Any NewKeyResult();      // what Put/PutLast/PutFirst give for a new key
//   static Any EmptyEndResult();    // what RemoveFirst/RemoveLast give on an empty map
//   using KeyArg;                   // how callers pass a key (a view for texts)
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/base/mutex.h"
#include "common/util/hmap/any_value.h"
#include "common/util/hmap/linked_map_core.h"
#include "common/util/hmap/put_mode.h"

namespace tarvek::hmap {

template <typename Traits, typename Derived>
class LinkedValueMap {
 public:
  using Key = typename Traits::Key;
  using KeyArg = typename Traits::KeyArg;
  using V = typename Traits::Value;
  using Core = LinkedCore<Traits>;
  using Entry = LinkedRecord<Traits>;

  LinkedValueMap(const LinkedValueMap&) = delete;
  LinkedValueMap& operator=(const LinkedValueMap&) = delete;

  int64_t Size() const { return core_->Count(); }
  bool IsEmpty() const { return core_->Count() == 0; }
  bool IsFull() const { return core_->IsFull(); }
  // Sets the bound (0 or less: none). Nothing is pushed out now; a map above the new bound
  // shrinks as new keys come in.
  Derived& SetMax(int64_t n) {
    core_->SetMax(n);
    return static_cast<Derived&>(*this);
  }

  // The value of k; none when k is absent.
  V Get(KeyArg k) const {
    MutexLock guard(core_->mutex());
    const Entry* e = core_->Find(k);
    return e == nullptr ? V{} : core_->ValueOf(e);
  }
  bool ContainsKey(KeyArg k) const {
    MutexLock guard(core_->mutex());
    return core_->Find(k) != nullptr;
  }

  // Present key: the value is replaced and the previous value returned (Put keeps the place,
  // PutLast moves it to the end, PutFirst to the front). New key: joins at the end (Put, PutLast,
  // evicting first entries at the bound) or at the front (PutFirst, evicting last entries).
  Any Put(KeyArg k, V v) { return PutMode(k, std::move(v), PUT_KEEP_LAST); }
  Any PutLast(KeyArg k, V v) { return PutMode(k, std::move(v), PUT_MOVE_LAST); }
  Any PutFirst(KeyArg k, V v) { return PutMode(k, std::move(v), PUT_MOVE_FIRST); }
  // Put for a caller that has no use for the previous value: nothing is boxed.
  void Assign(KeyArg k, V v) {
    MutexLock guard(core_->mutex());
    core_->Put(k, std::move(v), PUT_KEEP_LAST);
  }

  // The removed value; none when k is absent.
  V Remove(KeyArg k) {
    MutexLock guard(core_->mutex());
    return core_->Remove(k).value;
  }
  Any RemoveFirst() { return RemoveEnd(true); }
  Any RemoveLast() { return RemoveEnd(false); }

  // The key of the first / last entry; the header's key (empty text, 0, no key) when empty.
  Key GetFirstKey() const { return EndKey(true); }
  Key GetLastKey() const { return EndKey(false); }
  // The value of the first / last entry; none when empty.
  V GetFirstValue() const { return EndValue(true); }
  V GetLastValue() const { return EndValue(false); }

  std::vector<Key> KeyArray() const {
    MutexLock guard(core_->mutex());
    return core_->KeyArray();
  }
  // Under one hold of the map's mutex: begin(count), then visit(key, value) for every entry in
  // order, so that the count is that of the entries visited. Neither may call back into the map.
  template <typename Begin, typename Visit>
  void ForEach(Begin&& begin, Visit&& visit) const {
    MutexLock guard(core_->mutex());
    begin(core_->Count());
    core_->ForEach(visit);
  }
  // Empties the map; the bucket count, threshold, load factor and bound stay.
  void Clear() {
    MutexLock guard(core_->mutex());
    core_->Clear();
  }
  // Reorders the entries by key: compare(a, b) true puts a before b. The entries are put back as
  // new records, so a bound below the count keeps the last `max` of the sorted order. compare runs
  // under the map's mutex and must not call back into the map.
  template <typename Compare>
  void Sort(Compare&& compare) {
    MutexLock guard(core_->mutex());
    core_->Sort(compare);
  }

  // "{k1=v1, k2=v2}" in order; "{}" when empty.
  std::string ToString() const {
    MutexLock guard(core_->mutex());
    std::string out = "{";
    for (const auto& e : core_->Records()) {
      if (out.size() > 1) out += ", ";
      out += Traits::RecordText(core_->KeyOf(e.get()), core_->ValueOf(e.get()));
    }
    out += "}";
    return out;
  }

 protected:
  friend struct CoreAccess;

  LinkedValueMap(int64_t buckets, int64_t threshold, float load_factor)
      : core_(std::make_shared<Core>(buckets, threshold, load_factor)) {}
  ~LinkedValueMap() = default;

  std::shared_ptr<Core> core_;

 private:
  Any PutMode(KeyArg k, V v, PUT_MODE mode) {
    MutexLock guard(core_->mutex());
    auto stored = core_->Put(k, std::move(v), mode);
    return stored.present ? Box(std::move(stored.previous)) : Traits::NewKeyResult();
  }
  Any RemoveEnd(bool first) {
    MutexLock guard(core_->mutex());
    std::optional<Key> k = core_->EndKey(first);
    if (!k) return Traits::EmptyEndResult();
    return Box(core_->Remove(*k).value);
  }
  Key EndKey(bool first) const {
    MutexLock guard(core_->mutex());
    return core_->KeyOf(first ? core_->First() : core_->Last());
  }
  V EndValue(bool first) const {
    MutexLock guard(core_->mutex());
    return core_->ValueOf(first ? core_->First() : core_->Last());
  }
};

}  // namespace tarvek::hmap
