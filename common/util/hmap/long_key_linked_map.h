// LongKeyLinkedMap: an insertion-ordered hash map from signed 64-bit keys to any values,
// optionally bounded.
//
// A key hashes to key XOR (key >> 32, sign copied): -1 gives 0 (bucket 0), 2^32 gives 0x100000001
// (bucket 69 of 101). Put of a new key gives the empty text (as an Any), RemoveFirst/RemoveLast on
// an empty map the integer 0 (int64). Enumerators past their end give 0 (NextLong) or the empty
// text (NextElement). Text form "{k=v, ...}" ("%d=%v").
//
// NewLongKeyLinkedMap takes its capacity and load factor from configuration: a capacity below 1
// falls back to 101 buckets and a load factor that is not above 0 (or NaN) to 0.75, each on its
// own; reporting the fallback is the caller's business.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/base/format.h"
#include "common/util/hmap/any_value.h"
#include "common/util/hmap/enumeration.h"
#include "common/util/hmap/linked_map_core.h"
#include "common/util/hmap/linked_value_map.h"

namespace tarvek::hmap {

template <typename V>
struct LongKeyTraits {
  using Key = int64_t;
  using KeyArg = int64_t;
  using Value = V;
  static constexpr bool kKeysOnly = false;

  static uint64_t Hash(int64_t k) { return LongKeyHash(k); }
  static bool Same(int64_t stored, int64_t probe) { return stored == probe; }
  static int64_t HeaderKey() { return 0; }
  template <typename R>
  static uint64_t RecordHash(const R& r) {
    return LongKeyHash(r.GetKey());
  }
  template <typename R>
  static bool RecordEquals(const R& a, const R& b) {
    return a.GetKey() == b.GetKey();
  }
  static std::string RecordText(int64_t k, const V& v) { return Sprintf("%d=%v", k, ValueText(v)); }
  static Any NewKeyResult() { return EmptyTextAny(); }
  static Any EmptyEndResult() { return ZeroAny(); }
};

template <typename V>
using LongKeyLinkedEntry = LinkedRecord<LongKeyTraits<V>>;

// The enumerator of LongKeyLinkedMap: keys (as a LongEnumer), values or entry records (as an
// Enumeration, by is_entry). Past the end: 0 from NextLong, the empty text from NextElement.
template <typename V>
class LongKeyEnumerImpl final : public LongEnumer, public Enumeration {
 public:
  using Cursor = LinkedCursor<LongKeyTraits<V>>;

  LongKeyEnumerImpl(std::shared_ptr<LinkedCore<LongKeyTraits<V>>> core, bool is_entry)
      : cursor_(std::move(core)), is_entry_(is_entry) {}

  bool HasMoreElements() override { return cursor_.HasMore(); }
  int64_t NextLong() override {
    int64_t out = 0;
    cursor_.Next([&](const auto& r, const auto&) { out = Cursor::KeyOf(r); });
    return out;
  }
  Any NextElement() override {
    Any out = EmptyTextAny();
    cursor_.Next([&](const auto& r, const auto& value) { out = is_entry_ ? Any(r) : Box(value); });
    return out;
  }

 private:
  Cursor cursor_;
  const bool is_entry_;
};

template <typename V>
class LongKeyLinkedMap final : public LinkedValueMap<LongKeyTraits<V>, LongKeyLinkedMap<V>> {
  using Base = LinkedValueMap<LongKeyTraits<V>, LongKeyLinkedMap<V>>;

 public:
  // 101 buckets, load factor 0.75, unbounded.
  LongKeyLinkedMap() : LongKeyLinkedMap(kDefaultCapacity, kDefaultLoadFactor) {}
  // capacity buckets, threshold capacity x load_factor (with the fallbacks told above).
  LongKeyLinkedMap(int64_t capacity, float load_factor)
      : Base(Capacity(capacity), GrowthThreshold(Capacity(capacity), LoadFactor(load_factor)),
             LoadFactor(load_factor)) {}

  std::unique_ptr<LongEnumer> Keys() const {
    return std::make_unique<LongKeyEnumerImpl<V>>(this->core_, false);
  }
  std::unique_ptr<Enumeration> Values() const {
    return std::make_unique<LongKeyEnumerImpl<V>>(this->core_, false);
  }
  // Hands out the entry records (std::shared_ptr<LongKeyLinkedEntry<V>> in the Any).
  std::unique_ptr<Enumeration> Entries() const {
    return std::make_unique<LongKeyEnumerImpl<V>>(this->core_, true);
  }

 private:
  static int64_t Capacity(int64_t capacity) { return capacity < 1 ? kDefaultCapacity : capacity; }
  static float LoadFactor(float load_factor) {
    return load_factor > 0 ? load_factor : kDefaultLoadFactor;
  }
};

template <typename V>
std::shared_ptr<LongKeyLinkedMap<V>> NewLongKeyLinkedMap(int64_t capacity, float load_factor) {
  return std::make_shared<LongKeyLinkedMap<V>>(capacity, load_factor);
}
template <typename V>
std::shared_ptr<LongKeyLinkedMap<V>> NewLongKeyLinkedMapDefault() {
  return std::make_shared<LongKeyLinkedMap<V>>();
}

}  // namespace tarvek::hmap
