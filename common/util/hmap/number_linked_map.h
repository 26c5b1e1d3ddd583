// NumberLinkedMap: the operations shared by the insertion-ordered maps whose keys and values are
// plain numbers kept in the record (IntIntLinkedMap, LongLongLinkedMap, LongFloatLinkedMap).
//
// A key is its own hash: sign-extended to 64 bits and read as unsigned, so with 101 buckets key
// -1 sits in bucket 78 and -2147483648 in bucket 45. A missing key reads NONE (0 unless the member
// lets it be set). The first / last key and value, and RemoveFirst / RemoveLast, give 0 on an
// empty map whatever NONE is.
//
// Add, AddLast and AddFirst sum: a present key's number becomes old + d (wrapping in two's
// complement for integers, single precision for floats) and the old number is returned; a new key
// stores d itself and gives NONE. They place and evict exactly as the puts do.
//
// Map body (ToBytes / ToObject): Decimal(count), then per entry in order Decimal(key) followed by
// Decimal(value) for integer values or Float(value) for float values. ToObject puts every pair
// read into the map as it is (not emptied first), so present keys keep their place.
//
// Every operation but Size, IsEmpty, IsFull, SetMax and the making of enumerators holds the map's
// mutex for its whole run; enumerators take it per step.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/base/arith.h"
#include "common/base/format.h"
#include "common/base/mutex.h"
#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "common/util/hmap/any_value.h"
#include "common/util/hmap/enumeration.h"
#include "common/util/hmap/linked_map_core.h"
#include "common/util/hmap/put_mode.h"

namespace tarvek::hmap {

// K is int32_t or int64_t; V is int32_t, int64_t or float.
template <typename K, typename V>
struct NumberLinkedTraits {
  using Key = K;
  using KeyArg = K;
  using Value = V;
  static constexpr bool kKeysOnly = false;
  static constexpr bool kFloatValue = std::is_floating_point_v<V>;

  // Integers sign-extended to 64 bits (the bucket hash of a key, and half of a record hash); a
  // float's 32-bit pattern, zero-extended.
  template <typename N>
  static uint64_t Bits(N n) {
    if constexpr (std::is_floating_point_v<N>) {
      uint32_t bits;
      std::memcpy(&bits, &n, sizeof bits);
      return bits;
    } else {
      return static_cast<uint64_t>(static_cast<int64_t>(n));
    }
  }

  static uint64_t Hash(K k) { return Bits(k); }
  static bool Same(K stored, K probe) { return stored == probe; }
  static K HeaderKey() { return 0; }
  // Key bits XOR value bits.
  template <typename R>
  static uint64_t RecordHash(const R& r) {
    return Bits(r.GetKey()) ^ Bits(r.GetValue());
  }
  // Equal keys and equal values (floats by IEEE equality: a NaN equals nothing).
  template <typename R>
  static bool RecordEquals(const R& a, const R& b) {
    return a.GetKey() == b.GetKey() && a.GetValue() == b.GetValue();
  }
  static std::string RecordText(K k, V v) {
    if constexpr (kFloatValue) {
      return Sprintf("%d=%f", k, v);
    } else {
      return Sprintf("%d=%d", k, v);
    }
  }

  static V Sum(V a, V d) {
    if constexpr (kFloatValue) {
      return a + d;
    } else {
      return WrapAdd(a, d);
    }
  }
};

// Base of the three maps; Derived is the member (for SetMax chaining).
template <typename K, typename V, typename Derived>
class NumberLinkedMap {
 public:
  using Traits = NumberLinkedTraits<K, V>;
  using Core = LinkedCore<Traits>;
  using Entry = LinkedRecord<Traits>;

  NumberLinkedMap(const NumberLinkedMap&) = delete;
  NumberLinkedMap& operator=(const NumberLinkedMap&) = delete;

  int64_t Size() const { return core_->Count(); }
  bool IsEmpty() const { return core_->Count() == 0; }
  bool IsFull() const { return core_->IsFull(); }
  // Sets the bound (0 or less: none). Nothing is pushed out now; the next new key evicts down to
  // the bound before it is stored.
  Derived& SetMax(int64_t n) {
    core_->SetMax(n);
    return static_cast<Derived&>(*this);
  }

  // The number of k; NONE when absent. The order does not change.
  V Get(K k) const {
    MutexLock guard(core_->mutex());
    const Entry* e = core_->Find(k);
    return e == nullptr ? core_->NoneValue() : core_->ValueOf(e);
  }
  bool ContainsKey(K k) const {
    MutexLock guard(core_->mutex());
    return core_->Find(k) != nullptr;
  }
  bool ContainsValue(V v) const {
    MutexLock guard(core_->mutex());
    return core_->ContainsValue([v](V stored) { return stored == v; });
  }

  K GetFirstKey() const { return EndKeyOrZero(true); }
  K GetLastKey() const { return EndKeyOrZero(false); }
  V GetFirstValue() const { return EndValueOrZero(true); }
  V GetLastValue() const { return EndValueOrZero(false); }

  // Present key: the number is replaced and the previous one returned (Put keeps the place,
  // PutLast moves it to the end, PutFirst to the front). New key: joins at the end (Put, PutLast;
  // first entries evicted at the bound) or the front (PutFirst; last entries evicted); NONE.
  V Put(K k, V v) { return Store(k, v, PUT_KEEP_LAST, false, false); }
  V PutLast(K k, V v) { return Store(k, v, PUT_MOVE_LAST, false, false); }
  V PutFirst(K k, V v) { return Store(k, v, PUT_MOVE_FIRST, false, false); }
  // As the puts, but a present key's number becomes old + d.
  V Add(K k, V d) { return Store(k, d, PUT_KEEP_LAST, true, false); }
  V AddLast(K k, V d) { return Store(k, d, PUT_MOVE_LAST, true, false); }
  V AddFirst(K k, V d) { return Store(k, d, PUT_MOVE_FIRST, true, false); }

  // The removed number (the record then reads NONE); NONE when k is absent.
  V Remove(K k) {
    MutexLock guard(core_->mutex());
    auto removed = core_->Remove(k);
    return removed.found ? removed.value : core_->NoneValue();
  }
  // The number of the removed first / last entry; 0 on an empty map.
  V RemoveFirst() { return RemoveEnd(true); }
  V RemoveLast() { return RemoveEnd(false); }

  // Empties the map; the bucket count, threshold, bound and NONE stay.
  void Clear() {
    MutexLock guard(core_->mutex());
    core_->Clear();
  }
  std::vector<K> KeyArray() const {
    MutexLock guard(core_->mutex());
    return core_->KeyArray();
  }

  // Reorders the entries by key (compare(a, b) true puts a before b) and puts them back as new
  // records in that order; a bound below the count keeps the last `max` of the sorted order.
  // compare runs under the map's mutex and must not call back into the map.
  template <typename Compare>
  void Sort(Compare&& compare) {
    MutexLock guard(core_->mutex());
    core_->Sort(compare);
  }

  // Writes the map body.
  void ToBytes(io::DataOutputX& out) const {
    MutexLock guard(core_->mutex());
    const auto records = core_->Records();
    out.WriteDecimal(static_cast<int64_t>(records.size()));
    for (const auto& e : records) {
      out.WriteDecimal(static_cast<int64_t>(core_->KeyOf(e.get())));
      if constexpr (Traits::kFloatValue) {
        out.WriteFloat(core_->ValueOf(e.get()));
      } else {
        out.WriteDecimal(static_cast<int64_t>(core_->ValueOf(e.get())));
      }
    }
  }
  // Reads a map body into this map, each pair through Put; 32-bit keys and values keep the low 32
  // bits of the numbers read. A reader fault passes out; the pairs stored before it stay.
  Derived& ToObject(io::DataInputX& in) {
    const int64_t count = in.ReadDecimal();
    for (int64_t i = 0; i < count; ++i) {
      const K k = static_cast<K>(in.ReadDecimal());
      V v;
      if constexpr (Traits::kFloatValue) {
        v = in.ReadFloat();
      } else {
        v = static_cast<V>(in.ReadDecimal());
      }
      Put(k, v);
    }
    return static_cast<Derived&>(*this);
  }

  // "{1=300, -2=5}" in order ("%d=%f" per entry for float values); "{}" when empty.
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

  NumberLinkedMap(int64_t buckets, float load_factor)
      : core_(std::make_shared<Core>(buckets, GrowthThreshold(buckets, load_factor), load_factor)) {
  }
  ~NumberLinkedMap() = default;

  // The put and add steps. With refuse_new_when_full a new key that finds the map full is refused
  // (nothing changes, NONE).
  V Store(K k, V v, PUT_MODE mode, bool sum, bool refuse_new_when_full) {
    MutexLock guard(core_->mutex());
    auto stored = core_->Upsert(
        k, v, mode, [sum](V old, V nv) { return sum ? Traits::Sum(old, nv) : nv; },
        refuse_new_when_full);
    return stored.present ? stored.previous : core_->NoneValue();
  }

  std::shared_ptr<Core> core_;

 private:
  V RemoveEnd(bool first) {
    MutexLock guard(core_->mutex());
    std::optional<K> k = core_->EndKey(first);
    if (!k) return V{};
    return core_->Remove(*k).value;
  }
  K EndKeyOrZero(bool first) const {
    MutexLock guard(core_->mutex());
    return core_->EndKey(first).value_or(K{});
  }
  V EndValueOrZero(bool first) const {
    MutexLock guard(core_->mutex());
    const Entry* e = first ? core_->First() : core_->Last();
    return core_->IsHeader(e) ? V{} : core_->ValueOf(e);
  }
};

}  // namespace tarvek::hmap
