// StringNumberLinkedMap<N>: an insertion-ordered hash map from texts to plain signed numbers kept
// in the record, optionally bounded. StringIntLinkedMap (N = int32_t) and StringLongLinkedMap
// (N = int64_t) are its two forms.
//
// Keys hash by HashStr sign-extended to 64 bits, as in StringKeyLinkedMap. The empty text is never
// a key: puts and adds of it change nothing and give NONE. A missing key reads NONE, a number
// that is 0 until SetNullValue sets it. Add, AddLast and AddFirst store the number in place of the
// old one (they do not sum). Results that are "any values" (Remove, RemoveFirst, RemoveLast,
// GetFirstValue, GetLastValue, NextElement of a value enumerator) carry an N. Text form
// "{a=1, b=-2}".
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/format.h"
#include "common/base/mutex.h"
#include "common/util/hmap/any_value.h"
#include "common/util/hmap/enumeration.h"
#include "common/util/hmap/linked_map_core.h"
#include "common/util/hmap/put_mode.h"

namespace tarvek::hmap {

template <typename N>
struct StringNumberTraits {
  using Key = std::string;
  using Value = N;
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
  static std::string RecordText(const std::string& k, N v) { return Sprintf("%s=%v", k, v); }
};

template <typename N>
using StringNumberLinkedEntry = LinkedRecord<StringNumberTraits<N>>;
using StringIntLinkedEntry = StringNumberLinkedEntry<int32_t>;
using StringLongLinkedEntry = StringNumberLinkedEntry<int64_t>;

// The enumerator of the text-keyed number maps. NextElement hands out by type: 1 the key, 2 the
// number, anything else the entry record; none past the end. NextString gives the key (the empty
// text past the end), NextInt / NextLong the number (0 past the end).
template <typename N>
class StringNumberLinkedEnumer final : public StringEnumer, public Enumeration {
 public:
  using Cursor = LinkedCursor<StringNumberTraits<N>>;

  StringNumberLinkedEnumer(std::shared_ptr<LinkedCore<StringNumberTraits<N>>> core, int64_t type)
      : cursor_(std::move(core)), type_(type) {}

  bool HasMoreElements() override { return cursor_.HasMore(); }
  Any NextElement() override {
    Any out;
    cursor_.Next([&](const auto& r, const auto& value) {
      if (type_ == 1) {
        out = Any(Cursor::KeyOf(r));
      } else if (type_ == 2) {
        out = Any(value);
      } else {
        out = Any(r);
      }
    });
    return out;
  }
  std::string NextString() override {
    std::string out;
    cursor_.Next([&](const auto& r, const auto&) { out = Cursor::KeyOf(r); });
    return out;
  }
  int32_t NextInt() requires std::same_as<N, int32_t> { return NextNumber(); }
  int64_t NextLong() requires std::same_as<N, int64_t> { return NextNumber(); }

 private:
  N NextNumber() {
    N out = 0;
    cursor_.Next([&](const auto&, const auto& value) { out = value; });
    return out;
  }

  Cursor cursor_;
  const int64_t type_;
};

using StringIntLinkedEnumer = StringNumberLinkedEnumer<int32_t>;
using StringLongLinkedEnumer = StringNumberLinkedEnumer<int64_t>;

template <typename N>
class StringNumberLinkedMap {
 public:
  using Core = LinkedCore<StringNumberTraits<N>>;
  using Entry = StringNumberLinkedEntry<N>;
  using Enumer = StringNumberLinkedEnumer<N>;

  // init_capacity buckets and that load factor; threshold init_capacity x load_factor. A capacity
  // below 1 falls back to 101 and a load factor that is not above 0 (or NaN) to 0.75.
  StringNumberLinkedMap(int64_t init_capacity, float load_factor)
      : core_(std::make_shared<Core>(
            Capacity(init_capacity),
            GrowthThreshold(Capacity(init_capacity), LoadFactor(load_factor)),
            LoadFactor(load_factor))) {}
  StringNumberLinkedMap() : StringNumberLinkedMap(kDefaultCapacity, kDefaultLoadFactor) {}
  StringNumberLinkedMap(const StringNumberLinkedMap&) = delete;
  StringNumberLinkedMap& operator=(const StringNumberLinkedMap&) = delete;

  int64_t Size() const { return core_->Count(); }
  bool IsEmpty() const { return core_->Count() == 0; }
  bool IsFull() const { return core_->IsFull(); }
  StringNumberLinkedMap& SetMax(int64_t n) {
    core_->SetMax(n);
    return *this;
  }
  StringNumberLinkedMap& SetNullValue(N v) {
    core_->SetNoneValue(v);
    return *this;
  }

  N Get(std::string_view key) const {
    MutexLock guard(core_->mutex());
    const Entry* e = core_->Find(key);
    return e == nullptr ? core_->NoneValue() : core_->ValueOf(e);
  }
  bool ContainsKey(std::string_view key) const {
    MutexLock guard(core_->mutex());
    return core_->Find(key) != nullptr;
  }
  bool ContainsValue(N v) const {
    MutexLock guard(core_->mutex());
    return core_->ContainsValue([v](N stored) { return stored == v; });
  }

  // The key of the first / last entry; the empty text when empty.
  std::string GetFirstKey() const { return EndKey(true); }
  std::string GetLastKey() const { return EndKey(false); }
  // The number of the first / last entry; NONE when empty.
  Any GetFirstValue() const { return EndValue(true); }
  Any GetLastValue() const { return EndValue(false); }

  // Present key: the number is replaced and the previous one returned (Put keeps the place,
  // PutLast moves it to the end, PutFirst to the front). New key: joins at the end (Put, PutLast,
  // evicting first entries at the bound) or the front (PutFirst, evicting last entries); NONE.
  N Put(std::string_view key, N v) { return PutMode(key, v, PUT_KEEP_LAST); }
  N PutLast(std::string_view key, N v) { return PutMode(key, v, PUT_MOVE_LAST); }
  N PutFirst(std::string_view key, N v) { return PutMode(key, v, PUT_MOVE_FIRST); }
  // The same as the puts: the number is stored, not added.
  N Add(std::string_view key, N v) { return PutMode(key, v, PUT_KEEP_LAST); }
  N AddLast(std::string_view key, N v) { return PutMode(key, v, PUT_MOVE_LAST); }
  N AddFirst(std::string_view key, N v) { return PutMode(key, v, PUT_MOVE_FIRST); }

  // The removed number; NONE when key is absent.
  Any Remove(std::string_view key) {
    MutexLock guard(core_->mutex());
    auto removed = core_->Remove(key);
    return Any(removed.found ? removed.value : core_->NoneValue());
  }
  Any RemoveFirst() { return RemoveEnd(true); }
  Any RemoveLast() { return RemoveEnd(false); }

  // Empties the map; the bucket count, threshold, bound and NONE stay.
  void Clear() {
    MutexLock guard(core_->mutex());
    core_->Clear();
  }
  std::vector<std::string> KeyArray() const {
    MutexLock guard(core_->mutex());
    return core_->KeyArray();
  }

  // The enumerators serve as StringEnumer and Enumeration and give numbers too. NextElement gives
  // the numbers for Values and the entry records (std::shared_ptr<Entry> in the Any) for Keys and
  // Entries.
  std::unique_ptr<Enumer> Keys() const { return Make(0); }
  std::unique_ptr<Enumer> Values() const { return Make(2); }
  std::unique_ptr<Enumer> Entries() const { return Make(0); }

  // Reorders the entries by key (compare(a, b) true puts a before b) and puts them back as new
  // records; a bound below the count keeps the last `max` of the sorted order. compare runs under
  // the map's mutex and must not call back into the map.
  template <typename Compare>
  void Sort(Compare&& compare) {
    MutexLock guard(core_->mutex());
    core_->Sort(compare);
  }

  std::string ToString() const {
    MutexLock guard(core_->mutex());
    std::string out = "{";
    for (const auto& e : core_->Records()) {
      if (out.size() > 1) out += ", ";
      out += StringNumberTraits<N>::RecordText(core_->KeyOf(e.get()), core_->ValueOf(e.get()));
    }
    out += "}";
    return out;
  }

 private:
  friend struct CoreAccess;

  static int64_t Capacity(int64_t capacity) { return capacity < 1 ? kDefaultCapacity : capacity; }
  static float LoadFactor(float load_factor) {
    return load_factor > 0 ? load_factor : kDefaultLoadFactor;
  }

  N PutMode(std::string_view key, N v, PUT_MODE mode) {
    MutexLock guard(core_->mutex());
    if (key.empty()) return core_->NoneValue();
    auto stored = core_->Put(key, v, mode);
    return stored.present ? stored.previous : core_->NoneValue();
  }
  Any RemoveEnd(bool first) {
    MutexLock guard(core_->mutex());
    std::optional<std::string> key = core_->EndKey(first);
    if (!key) return Any(core_->NoneValue());
    return Any(core_->Remove(*key).value);
  }
  std::string EndKey(bool first) const {
    MutexLock guard(core_->mutex());
    return core_->KeyOf(first ? core_->First() : core_->Last());
  }
  Any EndValue(bool first) const {
    MutexLock guard(core_->mutex());
    std::optional<std::string> key = core_->EndKey(first);
    if (!key) return Any(core_->NoneValue());
    return Any(core_->ValueOf(first ? core_->First() : core_->Last()));
  }
  std::unique_ptr<Enumer> Make(int64_t type) const { return std::make_unique<Enumer>(core_, type); }

  std::shared_ptr<Core> core_;
};

}  // namespace tarvek::hmap
