// IntKeyMap<V>: an unordered chained hash map from signed 32-bit keys to any values (V; its none
// is V{}, a null pointer for shared references).
//
// Bucket of a key k: h = k ^ (k >> 20) ^ (k >> 12) ^ (k >> 7) ^ (k >> 4), every shift an
// arithmetic shift of k itself, keeping the low 31 bits; then h mod the bucket count. Key 128 has
// h 137, key -1 h 2147483647 (bucket 33 of 101). Walks (enumerators, KeyArray, the texts, PutAll)
// go from the last bucket down to the first, each chain from its head. A map made for n entries
// with load factor 1.0 takes n new keys without growing.
//
// A missing key gives none. Enumerators raise "Panic NextElement no more next" and
// "Panic NextInt no more next" past their end. Text forms "{1=a, 2=b}" and "{\n\t1=a\n}" ("%d=%v").
//
// Get, ContainsKey, ContainsValue, Put, Remove, Clear and KeyArray hold the map's mutex for their
// whole run; enumerators take it when made and per step, so the texts and PutAll see one record
// at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/base/mutex.h"
#include "common/util/hmap/any_value.h"
#include "common/util/hmap/chained_table.h"
#include "common/util/hmap/enumeration.h"
#include "common/util/hmap/linked_map_core.h"

namespace tarvek::hmap {

// The mixed bucket hash of a key (0 .. 2^31 - 1).
uint64_t IntKeyMapHash(int32_t key);

template <typename V>
struct IntKeyMapTraits {
  using Key = int32_t;
  using Value = V;
  static constexpr bool kKeysOnly = false;
  static constexpr bool kRefusesEmptyValue = true;
  static constexpr bool kCloneable = true;

  static uint64_t Hash(int32_t k) { return IntKeyMapHash(k); }
  static bool Same(int32_t stored, int32_t probe) { return stored == probe; }
  // The key itself, not the bucket hash.
  template <typename R>
  static int32_t RecordHash(const R& r) {
    return r.GetKey();
  }
  template <typename R>
  static bool RecordEquals(const R& a, const R& b) {
    return a.GetKey() == b.GetKey();
  }
  static std::string RecordText(int32_t k, const V& v) { return Sprintf("%d=%v", k, ValueText(v)); }
};

// SetValue of none keeps the old value and gives none; Clone copies the rest of the chain too.
template <typename V>
using IntKeyEntry = ChainedRecord<IntKeyMapTraits<V>>;

// The enumerator of IntKeyMap over the bucket array of the moment it was made. Type 1 gives keys
// (int32_t in the Any), 2 values, 3 records (std::shared_ptr<IntKeyEntry<V>>); NextInt always the
// key.
template <typename V>
class IntKeyEnumer final : public IntEnumer, public Enumeration {
 public:
  using Cursor = ChainedCursor<IntKeyMapTraits<V>>;

  IntKeyEnumer(std::shared_ptr<ChainedTable<IntKeyMapTraits<V>>> table, int type)
      : cursor_(std::move(table)), type_(type) {}

  bool HasMoreElements() override { return cursor_.HasMore(); }
  Any NextElement() override {
    Any out;
    const bool stepped = cursor_.Next([&](const auto& r, const V& value) {
      if (type_ == 1) {
        out = Any(Cursor::KeyOf(r));
      } else if (type_ == 2) {
        out = Box(value);
      } else {
        out = Any(r);
      }
    });
    if (!stepped) throw Fault("Panic NextElement no more next");
    return out;
  }
  int32_t NextInt() override {
    int32_t out = 0;
    if (!cursor_.Next([&](const auto& r, const V&) { out = Cursor::KeyOf(r); })) {
      throw Fault("Panic NextInt no more next");
    }
    return out;
  }

 private:
  Cursor cursor_;
  const int type_;
};

template <typename V>
class IntKeyMap {
 public:
  using Traits = IntKeyMapTraits<V>;
  using Table = ChainedTable<Traits>;
  using Entry = IntKeyEntry<V>;
  using Enumer = IntKeyEnumer<V>;

  // init_capacity buckets (0 gives one), threshold buckets x load_factor. Raises
  // "Capacity Error: %d" for init_capacity < 0 and "Load Count Error: %f" for a load factor that
  // is not above 0 (NaN included).
  IntKeyMap(int64_t init_capacity, float load_factor)
      : core_(std::make_shared<Table>(Buckets(init_capacity, load_factor), load_factor)) {}
  IntKeyMap(const IntKeyMap&) = delete;
  IntKeyMap& operator=(const IntKeyMap&) = delete;

  int64_t Size() const { return core_->Count(); }

  // The value of k; none when absent.
  V Get(int32_t k) const {
    MutexLock guard(core_->mutex());
    const Entry* e = core_->Find(k);
    return e == nullptr ? V{} : core_->ValueOf(e);
  }
  bool ContainsKey(int32_t k) const {
    MutexLock guard(core_->mutex());
    return core_->Find(k) != nullptr;
  }
  // Whether some record holds a value equal to v (shared references by identity).
  bool ContainsValue(const V& v) const {
    MutexLock guard(core_->mutex());
    bool found = false;
    core_->ForEach([&](const auto&, const V& value) { found = found || value == v; });
    return found;
  }

  // The previous value of a present key; none for a new key.
  V Put(int32_t k, V v) {
    MutexLock guard(core_->mutex());
    Entry* e = core_->Find(k);
    if (e != nullptr) {
      V old = core_->ValueOf(e);
      core_->SetValueOf(e, std::move(v));
      return old;
    }
    core_->Insert(Traits::Hash(k), k, std::move(v));
    return V{};
  }
  // The removed value (the record is left holding none); none when absent.
  V Remove(int32_t k) {
    MutexLock guard(core_->mutex());
    auto removed = core_->Remove(k);
    if (removed == nullptr) return V{};
    V value = core_->ValueOf(removed.get());
    core_->SetValueOf(removed.get(), V{});
    return value;
  }
  // Empties the map; the bucket count and threshold stay.
  void Clear() {
    MutexLock guard(core_->mutex());
    core_->Clear();
  }

  std::unique_ptr<IntEnumer> Keys() const { return std::make_unique<Enumer>(core_, 1); }
  std::unique_ptr<Enumeration> Values() const { return std::make_unique<Enumer>(core_, 2); }
  std::unique_ptr<Enumeration> Entries() const { return std::make_unique<Enumer>(core_, 3); }

  std::vector<int32_t> KeyArray() const {
    MutexLock guard(core_->mutex());
    std::vector<int32_t> out;
    out.reserve(static_cast<size_t>(core_->Count()));
    core_->ForEach([&](const auto& r, const V&) { out.push_back(Table::KeyOf(r.get())); });
    return out;
  }

  // Puts every record of other, in its walk order, into this map; nothing for none.
  void PutAll(const IntKeyMap* other) {
    if (other == nullptr) return;
    Enumer entries(other->core_, 3);
    while (entries.HasMoreElements()) {
      const Any next = entries.NextElement();
      const auto& e = *AnyAs<std::shared_ptr<Entry>>(next);
      Put(e->GetKey(), e->GetValue());
    }
  }

  // "{1=a, 2=b}"; "{}" when empty.
  std::string ToString() const { return Text(false); }
  // "{\n", then a tab, "k=v" and a line break per record, then "}".
  std::string ToFormatString() const { return Text(true); }

 private:
  friend struct CoreAccess;

  static int64_t Buckets(int64_t init_capacity, float load_factor) {
    if (init_capacity < 0) throw Fault(Sprintf("Capacity Error: %d", init_capacity));
    if (!(load_factor > 0)) throw Fault(Sprintf("Load Count Error: %f", load_factor));
    return init_capacity == 0 ? 1 : init_capacity;
  }

  // Each record is copied out under the mutex and formatted after it is released.
  std::string Text(bool lines) const {
    using Cursor = ChainedCursor<Traits>;
    Cursor entries(core_);
    std::string out = lines ? "{\n" : "{";
    int32_t key = 0;
    V value{};
    bool first = true;
    while (entries.Next([&](const auto& r, const V& stored) {
      key = Cursor::KeyOf(r);
      value = stored;
    })) {
      if (lines) {
        out += "\t";
      } else if (!first) {
        out += ", ";
      }
      first = false;
      out += Traits::RecordText(key, value);
      if (lines) out += "\n";
    }
    out += "}";
    return out;
  }

  std::shared_ptr<Table> core_;
};

// A map of init_capacity buckets and that load factor; none (nullptr) when init_capacity < 0 or
// the load factor is not above 0.
template <typename V>
std::shared_ptr<IntKeyMap<V>> NewIntKeyMap(int64_t init_capacity, float load_factor) {
  try {
    return std::make_shared<IntKeyMap<V>>(init_capacity, load_factor);
  } catch (const Fault&) {
    return nullptr;
  }
}

}  // namespace tarvek::hmap
