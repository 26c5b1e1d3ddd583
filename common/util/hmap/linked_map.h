// LinkedMap: an insertion-ordered hash map from LinkedKey objects to any values, optionally
// bounded.
//
// The map asks the caller's key for its Hash once per operation (evictions ask the evicted key
// again) and asks stored keys whether they Equal the caller's key; the stored key object is never
// replaced by a later Put of an equal key. Put of a new key gives the empty text (as an Any),
// RemoveFirst/RemoveLast on an empty map the integer 0 (int64); GetFirstKey on an empty map gives
// no key (nullptr). Its enumerator EnumerImpl hands out keys (rtype 1), values (2) or entry
// records (3), and the empty text past the end. Text form "{k=v, ...}" ("%v=%v"). A null key
// raises the fault "LinkedKey is nil".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/util/hmap/any_value.h"
#include "common/util/hmap/enumeration.h"
#include "common/util/hmap/linked_key.h"
#include "common/util/hmap/linked_map_core.h"
#include "common/util/hmap/linked_value_map.h"

namespace tarvek::hmap {

template <typename V>
struct LinkedKeyTraits {
  using Key = LinkedKeyPtr;
  using KeyArg = const LinkedKeyPtr&;
  using Value = V;
  static constexpr bool kKeysOnly = false;

  static uint64_t Hash(const LinkedKeyPtr& k) { return LinkedKeyHash(k); }
  static bool Same(const LinkedKeyPtr& stored, const LinkedKeyPtr& probe) {
    return stored->Equals(*probe);
  }
  static LinkedKeyPtr HeaderKey() { return nullptr; }
  // The key's Hash, asked anew.
  template <typename R>
  static uint64_t RecordHash(const R& r) {
    return LinkedKeyHash(r.GetKey());
  }
  template <typename R>
  static bool RecordEquals(const R& a, const R& b) {
    return a.GetKey()->Equals(*b.GetKey());
  }
  static std::string RecordText(const LinkedKeyPtr& k, const V& v) {
    return LinkedKeyText(k) + "=" + ValueText(v);
  }
  static Any NewKeyResult() { return EmptyTextAny(); }
  static Any EmptyEndResult() { return ZeroAny(); }
};

template <typename V>
using LinkedEntry = LinkedRecord<LinkedKeyTraits<V>>;

// The enumerator of LinkedMap: rtype 1 keys (LinkedKeyPtr in the Any), 2 values, 3 entry records
// (std::shared_ptr<LinkedEntry<V>>). Past the end: the empty text.
template <typename V>
class EnumerImpl final : public Enumeration {
 public:
  using Cursor = LinkedCursor<LinkedKeyTraits<V>>;

  EnumerImpl(std::shared_ptr<LinkedCore<LinkedKeyTraits<V>>> core, int rtype)
      : cursor_(std::move(core)), rtype_(rtype) {}

  bool HasMoreElements() override { return cursor_.HasMore(); }
  Any NextElement() override {
    Any out = EmptyTextAny();
    cursor_.Next([&](const auto& r, const auto& value) {
      switch (rtype_) {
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
    return out;
  }

 private:
  Cursor cursor_;
  const int rtype_;
};

template <typename V>
class LinkedMap final : public LinkedValueMap<LinkedKeyTraits<V>, LinkedMap<V>> {
  using Base = LinkedValueMap<LinkedKeyTraits<V>, LinkedMap<V>>;

 public:
  // 101 buckets, load factor 0.75, unbounded.
  LinkedMap() : LinkedMap(kDefaultCapacity, kDefaultLoadFactor) {}
  // capacity buckets, threshold capacity x load_factor. A capacity below 1 falls back to 101 and
  // a load factor that is not above 0 (or NaN) to 0.75.
  LinkedMap(int64_t capacity, float load_factor)
      : Base(Capacity(capacity), GrowthThreshold(Capacity(capacity), LoadFactor(load_factor)),
             LoadFactor(load_factor)) {}

  std::unique_ptr<Enumeration> Keys() const { return Make(1); }
  std::unique_ptr<Enumeration> Values() const { return Make(2); }
  std::unique_ptr<Enumeration> Entries() const { return Make(3); }

 private:
  static int64_t Capacity(int64_t capacity) { return capacity < 1 ? kDefaultCapacity : capacity; }
  static float LoadFactor(float load_factor) {
    return load_factor > 0 ? load_factor : kDefaultLoadFactor;
  }
  std::unique_ptr<Enumeration> Make(int rtype) const {
    return std::make_unique<EnumerImpl<V>>(this->core_, rtype);
  }
};

template <typename V>
std::shared_ptr<LinkedMap<V>> NewLinkedMap(int64_t capacity, float load_factor) {
  return std::make_shared<LinkedMap<V>>(capacity, load_factor);
}
template <typename V>
std::shared_ptr<LinkedMap<V>> NewLinkedMapDefault() {
  return std::make_shared<LinkedMap<V>>();
}

}  // namespace tarvek::hmap
