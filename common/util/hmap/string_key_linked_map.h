// StringKeyLinkedMap: an insertion-ordered hash map from texts to any values, optionally bounded.
//
// Keys hash by HashStr (CRC-32) sign-extended to 64 bits: "a" (CRC 0xE8B7BE43) has keyHash
// 0xFFFFFFFFE8B7BE43 and sits in bucket 29 of 101. Made with 101 buckets and load factor 0.75;
// the 76th key grows the table to 203 buckets. Put of a new key gives the empty text (as an Any),
// RemoveFirst/RemoveLast on an empty map the integer 0 (int64). Enumerators past their end give
// the empty text (NextString, and NextElement as an Any). Text form "{k=v, ...}" ("%s=%v").
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/base/format.h"
#include "common/util/hmap/any_value.h"
#include "common/util/hmap/enumeration.h"
#include "common/util/hmap/linked_map_core.h"
#include "common/util/hmap/linked_value_map.h"

namespace tarvek::hmap {

template <typename V>
struct StringKeyTraits {
  using Key = std::string;
  using KeyArg = std::string_view;
  using Value = V;
  static constexpr bool kKeysOnly = false;

  static uint64_t Hash(std::string_view k) { return TextKeyHash(k); }
  static bool Same(const std::string& stored, std::string_view probe) { return stored == probe; }
  static std::string HeaderKey() { return {}; }
  template <typename R>
  static uint64_t RecordHash(const R& r) {
    return TextKeyHash(r.GetKey());
  }
  template <typename R>
  static bool RecordEquals(const R& a, const R& b) {
    return a.GetKey() == b.GetKey();
  }
  static std::string RecordText(const std::string& k, const V& v) {
    return Sprintf("%s=%v", k, ValueText(v));
  }
  static Any NewKeyResult() { return EmptyTextAny(); }
  static Any EmptyEndResult() { return ZeroAny(); }
};

template <typename V>
using StringKeyLinkedEntry = LinkedRecord<StringKeyTraits<V>>;

// The enumerator of StringKeyLinkedMap: keys (as a StringEnumer), values or entry records (as an
// Enumeration, by is_entry). Past the end: the empty text.
template <typename V>
class StringKeyEnumerImpl final : public StringEnumer, public Enumeration {
 public:
  using Cursor = LinkedCursor<StringKeyTraits<V>>;

  StringKeyEnumerImpl(std::shared_ptr<LinkedCore<StringKeyTraits<V>>> core, bool is_entry)
      : cursor_(std::move(core)), is_entry_(is_entry) {}

  bool HasMoreElements() override { return cursor_.HasMore(); }
  std::string NextString() override {
    std::string out;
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
class StringKeyLinkedMap final : public LinkedValueMap<StringKeyTraits<V>, StringKeyLinkedMap<V>> {
  using Base = LinkedValueMap<StringKeyTraits<V>, StringKeyLinkedMap<V>>;

 public:
  // 101 buckets, load factor 0.75, unbounded.
  StringKeyLinkedMap()
      : Base(kDefaultCapacity, GrowthThreshold(kDefaultCapacity, kDefaultLoadFactor),
             kDefaultLoadFactor) {}
  // `buckets` buckets (at least 1), load factor 0.75, unbounded: for maps that mostly stay small.
  explicit StringKeyLinkedMap(int64_t buckets)
      : Base(std::max<int64_t>(buckets, 1),
             GrowthThreshold(std::max<int64_t>(buckets, 1), kDefaultLoadFactor),
             kDefaultLoadFactor) {}

  std::unique_ptr<StringEnumer> Keys() const {
    return std::make_unique<StringKeyEnumerImpl<V>>(this->core_, false);
  }
  std::unique_ptr<Enumeration> Values() const {
    return std::make_unique<StringKeyEnumerImpl<V>>(this->core_, false);
  }
  // Hands out the entry records (std::shared_ptr<StringKeyLinkedEntry<V>> in the Any).
  std::unique_ptr<Enumeration> Entries() const {
    return std::make_unique<StringKeyEnumerImpl<V>>(this->core_, true);
  }
};

template <typename V>
std::shared_ptr<StringKeyLinkedMap<V>> NewStringKeyLinkedMap() {
  return std::make_shared<StringKeyLinkedMap<V>>();
}

}  // namespace tarvek::hmap
