// LinkedCore: the machinery shared by the insertion-ordered hash maps and sets.
//
// Layout. A table of bucket chains and a circular order list closed by a sentinel record,
// `header`, which is in no bucket: header.link_next is the first entry, header.link_prev the
// last, both header itself while the container is empty. A record lives in bucket
// keyHash mod (bucket count), both unsigned 64-bit; keyHash is computed once by the member's
// traits when the record is made and reused at every growth.
//
// Put (key, value, mode): a present key takes the value (or the traits' combination of old and
// new) and moves as the PUT_MODE says; nothing is evicted and the table does not grow. A new key
// is first shown to the thread's InsertWatch, if any (which may refuse it, leaving all as it
// was), then evicts while count >= max (max > 0) from the end opposite to the one it joins, then
// grows the table when count >= threshold (n buckets become 2n+1; threshold = buckets x loadFactor
// in single precision, truncated; old buckets are walked from the last down to 0, each chain from
// its head, every record pushed onto the head of its new bucket), then is pushed onto the head of
// its bucket and linked first or last.
//
// Ownership. Records are shared (std::shared_ptr): the table and the order list own them, and an
// enumerator or a caller holding an entry keeps its record alive after it leaves the container.
// Removal clears the record's links (so a walk standing on it ends after it) and its value.
// Clear and Sort leave the links of the old records as they were while enumerators exist, so a
// walk begun before them runs on over the old records; the old chain is cut, iteratively, once the
// last enumerator is gone. The core cuts every chain iteratively when it dies, so no chain is ever
// freed by recursion.
//
// Locking. One mutex per container, shared with its records (whose value accessors take it) and
// guarding the table, the order, the records' values and links. The members lock it around every
// operation; the core's own operations require it held. Count and max are atomics, readable
// without the lock.
//
// Traits contract (one traits type per member):
//   using Key; using Value;                 // Value is std::monostate for sets
//   static constexpr bool kKeysOnly;        // a set: records hold no value
//   static uint64_t Hash(const P& probe);   // keyHash of a probe key (P: Key or a view of it)
//   static bool Same(const Key& stored, const P& probe);   // asked of the stored key
//   static Key HeaderKey();                 // the sentinel's key
//   static uint64_t RecordHash(const Record&);             // Record::HashCode
//   static bool RecordEquals(const Record&, const Record&);  // Record::Equals
//   static std::string RecordText(const Key&, const Value&);  // Record::ToString
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/base/format.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/util/hmap/insert_watch.h"
#include "common/util/hmap/put_mode.h"

namespace tarvek::hmap {

// Default shape of every map and set: 101 buckets, load factor 0.75 (threshold 75).
inline constexpr int64_t kDefaultCapacity = 101;
inline constexpr float kDefaultLoadFactor = 0.75f;

// buckets x load_factor computed in single precision, truncated toward zero (saturating).
int64_t GrowthThreshold(int64_t buckets, float load_factor);

// The key hashes of the members, as unsigned 64-bit numbers.
// Text: HashStr (CRC-32) as a signed 32-bit number, sign-extended.
uint64_t TextKeyHash(std::string_view key);
// 32-bit key with its sign bit cleared.
uint64_t IntKeyHash(int32_t key);
// 64-bit key XOR (key >> 32, sign copied).
uint64_t LongKeyHash(int64_t key);

// The %v text of a stored value: numbers, texts and things with ToString() as the formatter
// prints them, "<nil>" for a null pointer, the pointee's text for other pointers.
template <typename T>
std::string ValueText(const T& v) {
  if constexpr (std::is_constructible_v<FmtArg, const T&>) {
    return ToText(v);
  } else if constexpr (requires(const T& t) {
                         *t;
                         t == nullptr;
                       }) {
    if (v == nullptr) return "<nil>";
    return ValueText(*v);
  } else {
    static_assert(sizeof(T) == 0, "no text form for this value type");
  }
}

// Stable merge sort by `before(a, b)` ("a goes before b"). It needs no strict weak order: any
// answers give some permutation of the input, so a caller's comparison cannot break it.
template <typename T, typename Before>
void StableSortBy(std::vector<T>& items, Before&& before) {
  const size_t n = items.size();
  if (n < 2) return;
  std::vector<T> buffer(n);
  std::vector<T>* from = &items;
  std::vector<T>* to = &buffer;
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = std::min(lo + width, n);
      const size_t hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        if (before((*from)[j], (*from)[i])) {
          (*to)[k++] = std::move((*from)[j++]);
        } else {
          (*to)[k++] = std::move((*from)[i++]);
        }
      }
      while (i < mid) (*to)[k++] = std::move((*from)[i++]);
      while (j < hi) (*to)[k++] = std::move((*from)[j++]);
    }
    std::swap(from, to);
  }
  if (from != &items) items = std::move(*from);
}

template <typename Traits>
class LinkedCore;
template <typename Traits>
class LinkedCursor;

// One entry of an ordered map or set. Key and keyHash never change; the value is read and written
// under the container's mutex, which the record shares. The links belong to the container: only
// the core and its cursors touch them, under that mutex (the analysis cannot tie a record's guard_
// to its core's mutex, so the core's own REQUIRES are what checks them).
template <typename Traits>
class LinkedRecord {
 public:
  using Key = typename Traits::Key;
  using Value = typename Traits::Value;

  class Passkey {
    friend class LinkedCore<Traits>;
    Passkey() = default;
  };
  LinkedRecord(Passkey, Key key, uint64_t key_hash, Value value, std::shared_ptr<Mutex> guard)
      : key_(std::move(key)),
        key_hash_(key_hash),
        guard_(std::move(guard)),
        value_(std::move(value)) {}
  LinkedRecord(const LinkedRecord&) = delete;
  LinkedRecord& operator=(const LinkedRecord&) = delete;

  const Key& GetKey() const requires(!Traits::kKeysOnly) { return key_; }
  const Key& Get() const requires(Traits::kKeysOnly) { return key_; }
  Value GetValue() const requires(!Traits::kKeysOnly) {
    MutexLock guard(*guard_);
    return value_;
  }
  // Stores v and returns the previous value.
  Value SetValue(Value v) requires(!Traits::kKeysOnly) {
    MutexLock guard(*guard_);
    std::swap(value_, v);
    return v;
  }
  bool Equals(const LinkedRecord& other) const { return Traits::RecordEquals(*this, other); }
  uint64_t HashCode() const { return Traits::RecordHash(*this); }
  std::string ToString() const {
    MutexLock guard(*guard_);
    return Traits::RecordText(key_, value_);
  }

  // The hash stored when the record was made.
  uint64_t key_hash() const { return key_hash_; }

 private:
  friend class LinkedCore<Traits>;
  friend class LinkedCursor<Traits>;

  const Key key_;
  const uint64_t key_hash_;
  const std::shared_ptr<Mutex> guard_;
  Value value_ GUARDED_BY(*guard_);
  std::shared_ptr<LinkedRecord> hash_next_;
  std::shared_ptr<LinkedRecord> link_next_;
  LinkedRecord* link_prev_ = nullptr;
};

template <typename Traits>
class LinkedCore {
 public:
  using Key = typename Traits::Key;
  using Value = typename Traits::Value;
  using Record = LinkedRecord<Traits>;
  using RecordPtr = std::shared_ptr<Record>;

  // Number-valued members keep a settable NONE; it is an atomic so that it can be set unlocked.
  static constexpr bool kAtomicNone = std::is_arithmetic_v<Value>;
  struct NoNone {};

  // buckets >= 1; the members validate their arguments before they get here.
  LinkedCore(int64_t buckets, int64_t threshold, float load_factor)
      : mu_(std::make_shared<Mutex>()),
        header_(std::make_shared<Record>(typename Record::Passkey(), Traits::HeaderKey(), 0,
                                         Value{}, mu_)),
        table_(static_cast<size_t>(buckets)),
        threshold_(threshold),
        load_factor_(load_factor) {
    header_->link_next_ = header_;
    header_->link_prev_ = header_.get();
  }
  ~LinkedCore() {
    for (RecordPtr& head : table_) head.reset();
    Cut(std::move(header_->link_next_));
    for (RecordPtr& first : retired_) Cut(std::move(first));
    header_->link_prev_ = nullptr;
  }
  LinkedCore(const LinkedCore&) = delete;
  LinkedCore& operator=(const LinkedCore&) = delete;

  Mutex& mutex() const RETURN_CAPABILITY(*mu_) { return *mu_; }

  // Lock-free reads.
  int64_t Count() const { return count_.load(std::memory_order_relaxed); }
  int64_t Max() const { return max_.load(std::memory_order_relaxed); }
  void SetMax(int64_t n) { max_.store(n, std::memory_order_relaxed); }
  bool IsFull() const {
    const int64_t max = Max();
    return max > 0 && Count() >= max;
  }
  bool IsHeader(const Record* r) const { return r == header_.get(); }

  // The value a removed or evicted record is left with, and that a member answers for a missing
  // key where it has a settable NONE (number-valued members). Value{} unless set.
  Value NoneValue() const {
    if constexpr (kAtomicNone) {
      return none_.load(std::memory_order_relaxed);
    } else {
      return Value{};
    }
  }
  void SetNoneValue(Value v) requires(kAtomicNone) { none_.store(v, std::memory_order_relaxed); }

  // Everything below requires mutex() held.

  size_t BucketCount() const REQUIRES(*mu_) { return table_.size(); }
  int64_t Threshold() const REQUIRES(*mu_) { return threshold_; }
  // The keys of bucket i, chain order from the head.
  std::vector<Key> BucketKeys(size_t i) const REQUIRES(*mu_) {
    std::vector<Key> out;
    for (const Record* r = table_[i].get(); r != nullptr; r = r->hash_next_.get()) {
      out.push_back(r->key_);
    }
    return out;
  }

  // First and last entries; the header itself when empty.
  Record* First() const REQUIRES(*mu_) { return header_->link_next_.get(); }
  Record* Last() const REQUIRES(*mu_) { return header_->link_prev_; }
  const Key& KeyOf(const Record* r) const { return r->key_; }
  // Every record of this core shares its mutex.
  const Value& ValueOf(const Record* r) const REQUIRES(*mu_) {
    r->guard_->AssertHeld();
    return r->value_;
  }

  template <typename P>
  Record* Find(const P& key) const REQUIRES(*mu_) {
    const uint64_t h = Traits::Hash(key);
    for (Record* r = table_[Index(h)].get(); r != nullptr; r = r->hash_next_.get()) {
      if (Traits::Same(r->key_, key)) return r;
    }
    return nullptr;
  }

  struct Stored {
    bool present = false;  // the key was there; `previous` holds its old value
    bool refused = false;  // a new key refused at the bound (refuse_new_when_full)
    Value previous{};
  };

  // The put step. A present key's value becomes combine(old, value). With refuse_new_when_full,
  // a new key that finds the container full is refused instead of evicting.
  template <typename P, typename Combine>
  Stored Upsert(const P& key, Value value, PUT_MODE mode, Combine&& combine,
                bool refuse_new_when_full) REQUIRES(*mu_) {
    const uint64_t h = Traits::Hash(key);
    size_t index = Index(h);
    int64_t chain = 0;
    for (Record* r = table_[index].get(); r != nullptr; r = r->hash_next_.get(), ++chain) {
      if (!Traits::Same(r->key_, key)) continue;
      Value& stored = MutableValue(r);
      Stored out{true, false, stored};
      stored = combine(static_cast<const Value&>(stored), std::move(value));
      Move(r, mode);
      return out;
    }
    const int64_t max = Max();
    if (max > 0 && refuse_new_when_full && Count() >= max) return Stored{false, true, Value{}};
    InsertWatch::Report(chain);  // may refuse the key: nothing has changed yet
    while (max > 0 && Count() >= max) Evict(PutsFirst(mode) ? Last() : First());
    if (Count() >= threshold_) {
      Rehash();
      index = Index(h);
    }
    auto record =
        std::make_shared<Record>(typename Record::Passkey(), Key(key), h, std::move(value), mu_);
    record->hash_next_ = std::move(table_[index]);
    table_[index] = record;
    Chain(PutsFirst(mode) ? header_.get() : Last(), std::move(record));
    count_.fetch_add(1, std::memory_order_relaxed);
    return Stored{};
  }

  // Moves a present record as `mode` says: to the front (1), to the end (2), or not at all.
  void Move(Record* r, PUT_MODE mode) REQUIRES(*mu_) {
    if (mode == PUT_MOVE_FIRST && First() != r) {
      Chain(header_.get(), Unchain(r));
    } else if (mode == PUT_MOVE_LAST && Last() != r) {
      RecordPtr self = Unchain(r);
      Chain(Last(), std::move(self));
    }
  }

  // Whether some record's value equals v; buckets from the last down to 0, chains from the head.
  template <typename Equal>
  bool ContainsValue(Equal&& equal) const REQUIRES(*mu_) {
    for (size_t i = table_.size(); i-- > 0;) {
      for (const Record* r = table_[i].get(); r != nullptr; r = r->hash_next_.get()) {
        if (equal(ValueOf(r))) return true;
      }
    }
    return false;
  }

  template <typename P>
  Stored Put(const P& key, Value value, PUT_MODE mode) REQUIRES(*mu_) {
    return Upsert(
        key, std::move(value), mode, [](const Value&, Value v) { return v; }, false);
  }

  struct Removed {
    bool found = false;
    Value value{};
  };

  // Takes key's record out of its chain and the order; its value becomes NoneValue().
  template <typename P>
  Removed Remove(const P& key) REQUIRES(*mu_) {
    const uint64_t h = Traits::Hash(key);
    RecordPtr* slot = &table_[Index(h)];
    while (*slot != nullptr && !Traits::Same((*slot)->key_, key)) slot = &(*slot)->hash_next_;
    if (*slot == nullptr) return Removed{};
    return Drop(slot);
  }

  // The key of the first (last) entry; nothing when empty.
  std::optional<Key> EndKey(bool first) const REQUIRES(*mu_) {
    const Record* r = first ? First() : Last();
    if (IsHeader(r)) return std::nullopt;
    return r->key_;
  }

  // Empties the table and the order; the shape, max and the records' links stay.
  void Clear() REQUIRES(*mu_) {
    for (size_t i = table_.size(); i-- > 0;) table_[i].reset();
    RecordPtr old_first = std::move(header_->link_next_);
    header_->link_next_ = header_;
    header_->link_prev_ = header_.get();
    count_.store(0, std::memory_order_relaxed);
    if (IsHeader(old_first.get())) return;
    if (live_cursors_ == 0) {
      Cut(std::move(old_first));
    } else {
      retired_.push_back(std::move(old_first));
    }
  }

  // The records in order.
  std::vector<RecordPtr> Records() const REQUIRES(*mu_) {
    std::vector<RecordPtr> out;
    out.reserve(static_cast<size_t>(Count()));
    for (const RecordPtr* r = &header_->link_next_; !IsHeader(r->get()); r = &(*r)->link_next_) {
      out.push_back(*r);
    }
    return out;
  }
  std::vector<Key> KeyArray() const REQUIRES(*mu_) {
    std::vector<Key> out;
    out.reserve(static_cast<size_t>(Count()));
    for (const Record* r = First(); !IsHeader(r); r = r->link_next_.get()) out.push_back(r->key_);
    return out;
  }
  // Calls visit(key, value) for every record in order.
  template <typename Visit>
  void ForEach(Visit&& visit) const REQUIRES(*mu_) {
    for (const Record* r = First(); !IsHeader(r); r = r->link_next_.get())
      visit(r->key_, ValueOf(r));
  }

  // Sorts the records by before(key a, key b), empties the container and puts every key back in
  // that order (PUT_KEEP_LAST, new records; the bound applies). A fault from `before` leaves the
  // container as it was.
  template <typename Before>
  void Sort(Before&& before) REQUIRES(*mu_) {
    std::vector<RecordPtr> records = Records();
    StableSortBy(records,
                 [&](const RecordPtr& a, const RecordPtr& b) { return before(a->key_, b->key_); });
    Clear();
    for (const RecordPtr& r : records) Put(r->key_, ValueOf(r.get()), PUT_KEEP_LAST);
  }

  // Cursor support: the first record for a new enumerator, and its end.
  RecordPtr Attach() REQUIRES(*mu_) {
    ++live_cursors_;
    return header_->link_next_;
  }
  void Detach() REQUIRES(*mu_) {
    if (--live_cursors_ > 0) return;
    for (RecordPtr& first : retired_) Cut(std::move(first));
    retired_.clear();
  }

 private:
  size_t Index(uint64_t h) const REQUIRES(*mu_) { return static_cast<size_t>(h % table_.size()); }

  Value& MutableValue(Record* r) REQUIRES(*mu_) {
    r->guard_->AssertHeld();
    return r->value_;
  }

  // Removes the record held by *slot (a bucket head or a hash_next).
  Removed Drop(RecordPtr* slot) REQUIRES(*mu_) {
    RecordPtr record = std::move(*slot);
    *slot = std::move(record->hash_next_);
    count_.fetch_sub(1, std::memory_order_relaxed);
    Value& value = MutableValue(record.get());
    Removed out{true, std::move(value)};
    value = NoneValue();
    Unchain(record.get());
    return out;
  }

  // Evicts an end record. It goes by its key like any removal; a key that no longer finds itself
  // (its hash or equality changed while stored) is taken out by identity so the loop ends.
  void Evict(Record* victim) REQUIRES(*mu_) {
    const Key key = victim->key_;
    const uint64_t h = Traits::Hash(key);
    RecordPtr* slot = &table_[Index(h)];
    while (*slot != nullptr && !Traits::Same((*slot)->key_, key)) slot = &(*slot)->hash_next_;
    if (*slot == nullptr) {
      slot = &table_[Index(victim->key_hash_)];
      while (*slot != nullptr && slot->get() != victim) slot = &(*slot)->hash_next_;
    }
    Drop(slot);
  }

  void Rehash() REQUIRES(*mu_) {
    const size_t n = table_.size() * 2 + 1;
    std::vector<RecordPtr> grown(n);
    for (size_t i = table_.size(); i-- > 0;) {
      RecordPtr r = std::move(table_[i]);
      while (r != nullptr) {
        RecordPtr next = std::move(r->hash_next_);
        const size_t index = static_cast<size_t>(r->key_hash_ % n);
        r->hash_next_ = std::move(grown[index]);
        grown[index] = std::move(r);
        r = std::move(next);
      }
    }
    table_ = std::move(grown);
    threshold_ = GrowthThreshold(static_cast<int64_t>(n), load_factor_);
  }

  // Links `record` right after `prev` in the order.
  void Chain(Record* prev, RecordPtr record) REQUIRES(*mu_) {
    record->link_prev_ = prev;
    record->link_next_ = std::move(prev->link_next_);
    record->link_next_->link_prev_ = record.get();
    prev->link_next_ = std::move(record);
  }
  // Takes `r` out of the order, clears its links and returns the order list's hold on it.
  RecordPtr Unchain(Record* r) REQUIRES(*mu_) {
    Record* prev = r->link_prev_;
    RecordPtr self = std::move(prev->link_next_);
    prev->link_next_ = std::move(r->link_next_);
    prev->link_next_->link_prev_ = prev;
    r->link_prev_ = nullptr;
    return self;
  }

  // Clears the links of a chain that starts at `first` and runs, through link_next, to the header
  // or to a cleared link. Every record of such a chain is held by its predecessor until its turn,
  // so none is freed while its own links are still set: no recursion, whatever the length. The
  // mutex is held, or the core is being destroyed.
  void Cut(RecordPtr first) REQUIRES(*mu_) {
    RecordPtr r = std::move(first);
    while (r != nullptr && !IsHeader(r.get())) {
      RecordPtr next = std::move(r->link_next_);
      r->hash_next_.reset();
      r->link_prev_ = nullptr;
      r = std::move(next);
    }
  }

  const std::shared_ptr<Mutex> mu_;
  [[no_unique_address]] std::conditional_t<kAtomicNone, std::atomic<Value>, NoNone> none_{};
  const RecordPtr header_;  // the pointer never changes; its links are guarded like any record's
  std::vector<RecordPtr> table_ GUARDED_BY(*mu_);
  std::atomic<int64_t> count_{0};
  int64_t threshold_ GUARDED_BY(*mu_);
  const float load_factor_;
  std::atomic<int64_t> max_{0};
  int64_t live_cursors_ GUARDED_BY(*mu_) = 0;
  std::vector<RecordPtr> retired_
      GUARDED_BY(*mu_);  // heads of old chains kept for live enumerators
};

// The walking part of an enumerator: the record to hand out next, followed through link_next at
// each step under the container's mutex. It keeps the core alive. The cursor itself belongs to
// one thread at a time.
template <typename Traits>
class LinkedCursor {
 public:
  using Core = LinkedCore<Traits>;
  using Record = LinkedRecord<Traits>;
  using RecordPtr = std::shared_ptr<Record>;

  explicit LinkedCursor(std::shared_ptr<Core> core) : core_(std::move(core)) {
    MutexLock guard(core_->mutex());
    entry_ = core_->Attach();
  }
  ~LinkedCursor() {
    MutexLock guard(core_->mutex());
    entry_.reset();
    core_->Detach();
  }
  LinkedCursor(const LinkedCursor&) = delete;
  LinkedCursor& operator=(const LinkedCursor&) = delete;

  bool HasMore() const { return entry_ != nullptr && !core_->IsHeader(entry_.get()); }

  // Steps to the next record and calls visit(record, value) on the one it stood on, under the
  // mutex (the value is valid during the call only). False, without a call, at the end.
  template <typename Visit>
  bool Next(Visit&& visit) {
    MutexLock guard(core_->mutex());
    if (!HasMore()) return false;
    RecordPtr current = std::move(entry_);
    entry_ = current->link_next_;
    visit(current, core_->ValueOf(current.get()));
    return true;
  }

  static const typename Traits::Key& KeyOf(const RecordPtr& r) { return r->key_; }

 private:
  std::shared_ptr<Core> core_;
  RecordPtr entry_;
};

// Test and diagnostic access to a member's core (bucket count, threshold, bucket contents).
struct CoreAccess {
  template <typename Map>
  static auto& Of(const Map& map) {
    return *map.core_;
  }
  template <typename Map>
  static auto Shared(const Map& map) {
    return map.core_;
  }
};

}  // namespace tarvek::hmap
