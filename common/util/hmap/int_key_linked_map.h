// IntKeyLinkedMap: an insertion-ordered hash map from signed 32-bit keys to any values, optionally
// bounded.
//
// A key hashes to itself with the sign bit cleared (key & 0x7FFFFFFF): -1 sits in bucket 33 of
// 101. Put of a new key and RemoveFirst/RemoveLast on an empty map give none. Its enumerator
// (IntKeyLinkedEnumer) raises the fault "no more next" past the end. Beside the shared operations
// it has GetLRU, ToFormatString, ToKeySet, GetKeySet and ContainsValue. Text form
// "{k=v, ...}" ("%d=%v"), walked through an entry enumerator so the mutex is held only per step.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/base/mutex.h"
#include "common/util/hmap/any_value.h"
#include "common/util/hmap/enumeration.h"
#include "common/util/hmap/int_linked_set.h"
#include "common/util/hmap/linked_map_core.h"
#include "common/util/hmap/linked_value_map.h"
#include "common/util/list/linked_list.h"

namespace tarvek::hmap {

template <typename V>
struct IntKeyTraits {
  using Key = int32_t;
  using KeyArg = int32_t;
  using Value = V;
  static constexpr bool kKeysOnly = false;

  static uint64_t Hash(int32_t k) { return IntKeyHash(k); }
  static bool Same(int32_t stored, int32_t probe) { return stored == probe; }
  static int32_t HeaderKey() { return 0; }
  // key XOR (key >> 31, sign copied), sign-extended; the map itself does not use it.
  template <typename R>
  static uint64_t RecordHash(const R& r) {
    const int32_t k = r.GetKey();
    return static_cast<uint64_t>(static_cast<int64_t>(k ^ (k >> 31)));
  }
  template <typename R>
  static bool RecordEquals(const R& a, const R& b) {
    return a.GetKey() == b.GetKey();
  }
  static std::string RecordText(int32_t k, const V& v) { return Sprintf("%d=%v", k, ValueText(v)); }
  static Any NewKeyResult() { return Any(); }
  static Any EmptyEndResult() { return Any(); }
};

template <typename V>
using IntKeyLinkedEntry = LinkedRecord<IntKeyTraits<V>>;

// The enumerator of IntKeyLinkedMap. Type 1 hands out keys (int32_t in the Any), 2 values, 3
// entry records; NextInt always the key. Every Next* raises "no more next" past the end.
template <typename V>
class IntKeyLinkedEnumer final : public IntEnumer, public Enumeration {
 public:
  using Cursor = LinkedCursor<IntKeyTraits<V>>;

  IntKeyLinkedEnumer(std::shared_ptr<LinkedCore<IntKeyTraits<V>>> core, int type)
      : cursor_(std::move(core)), type_(type) {}

  bool HasMoreElements() override { return cursor_.HasMore(); }
  int32_t NextInt() override {
    int32_t out = 0;
    if (!cursor_.Next([&](const auto& r, const V&) { out = Cursor::KeyOf(r); })) {
      throw Fault("no more next");
    }
    return out;
  }
  Any NextElement() override {
    Any out;
    bool stepped = cursor_.Next([&](const auto& r, const V& value) {
      switch (type_) {
        case 1:
          out = Any(Cursor::KeyOf(r));
          break;
        case 2:
          out = Box(value);
          break;
        default:
          out = Any(r);
          break;
      }
    });
    if (!stepped) throw Fault("no more next");
    return out;
  }

 private:
  Cursor cursor_;
  const int type_;
};

template <typename V>
class IntKeyLinkedMap final : public LinkedValueMap<IntKeyTraits<V>, IntKeyLinkedMap<V>> {
  using Base = LinkedValueMap<IntKeyTraits<V>, IntKeyLinkedMap<V>>;

 public:
  // 101 buckets, load factor 0.75, unbounded.
  IntKeyLinkedMap() : IntKeyLinkedMap(101, kDefaultLoadFactor) {}
  // init_capacity buckets (0 gives one bucket), threshold init_capacity x load_factor. Raises
  // "Capacity Error: %d" for init_capacity < 0 and "Load Count Error: %f" for a load factor that
  // is not above 0.
  IntKeyLinkedMap(int32_t init_capacity, float load_factor)
      : Base(Buckets(init_capacity, load_factor), GrowthThreshold(init_capacity, load_factor),
             load_factor) {}

  std::unique_ptr<IntEnumer> Keys() const { return Make(1); }
  std::unique_ptr<Enumeration> Values() const { return Make(2); }
  // Hands out the entry records (std::shared_ptr<IntKeyLinkedEntry<V>> in the Any).
  std::unique_ptr<Enumeration> Entries() const { return Make(3); }

  // The value of k after moving its entry to the end; none when k is absent.
  V GetLRU(int32_t k) {
    MutexLock guard(this->core_->mutex());
    auto* e = this->core_->Find(k);
    if (e == nullptr) return V{};
    this->core_->Move(e, PUT_MOVE_LAST);
    return this->core_->ValueOf(e);
  }

  // Whether some entry holds v (equal values; shared references by identity). Raises
  // "Value is Nil" for none.
  bool ContainsValue(const V& v) const {
    if (IsNone(Box(v))) throw Fault("Value is Nil");
    MutexLock guard(this->core_->mutex());
    return this->core_->ContainsValue([&](const V& stored) { return stored == v; });
  }

  std::string ToString() const { return Text(false); }
  // As ToString with a line feed after every entry: "{1=a\n, 2=b\n}".
  std::string ToFormatString() const { return Text(true); }

  // The keys in the reverse of the map's order (each inserted at the front).
  std::unique_ptr<list::LinkedList<int32_t>> ToKeySet() const {
    auto out = list::NewLinkedList<int32_t>();
    IntKeyLinkedEnumer<V> keys(this->core_, 1);
    while (keys.HasMoreElements()) out->AddFirst(keys.NextInt());
    return out;
  }

  // A new unbounded IntLinkedSet of the keys in the map's order.
  std::shared_ptr<IntLinkedSet> GetKeySet() const {
    auto out = NewIntLinkedSet();
    IntKeyLinkedEnumer<V> keys(this->core_, 1);
    while (keys.HasMoreElements()) out->Put(keys.NextInt());
    return out;
  }

 private:
  static int64_t Buckets(int32_t init_capacity, float load_factor) {
    if (init_capacity < 0) throw Fault(Sprintf("Capacity Error: %d", init_capacity));
    if (!(load_factor > 0)) throw Fault(Sprintf("Load Count Error: %f", load_factor));
    return init_capacity == 0 ? 1 : init_capacity;
  }

  std::unique_ptr<IntKeyLinkedEnumer<V>> Make(int type) const {
    return std::make_unique<IntKeyLinkedEnumer<V>>(this->core_, type);
  }

  std::string Text(bool line_feeds) const {
    using Cursor = LinkedCursor<IntKeyTraits<V>>;
    Cursor entries(this->core_);
    std::string out = "{";
    bool first = true;
    while (entries.Next([&](const auto& r, const V& value) {
      if (!first) out += ", ";
      first = false;
      out += IntKeyTraits<V>::RecordText(Cursor::KeyOf(r), value);
      if (line_feeds) out += "\n";
    })) {
    }
    out += "}";
    return out;
  }
};

// A map of init_capacity buckets and that load factor; none (nullptr) when init_capacity < 0 or
// the load factor is not above 0.
template <typename V>
std::shared_ptr<IntKeyLinkedMap<V>> NewIntKeyLinkedMap(int32_t init_capacity, float load_factor) {
  try {
    return std::make_shared<IntKeyLinkedMap<V>>(init_capacity, load_factor);
  } catch (const Fault&) {
    return nullptr;
  }
}
template <typename V>
std::shared_ptr<IntKeyLinkedMap<V>> NewIntKeyLinkedMapDefault() {
  return std::make_shared<IntKeyLinkedMap<V>>();
}

}  // namespace tarvek::hmap
