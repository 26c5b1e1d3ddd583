// ChainedTable: the machinery shared by the unordered chained hash maps and sets (IntIntMap,
// IntKeyMap, IntSet, StringSet).
//
// Layout. An array of bucket heads; a record lives in bucket keyHash mod (bucket count), both
// unsigned 64-bit, where keyHash is the traits' hash of its key, computed once when the record is
// made. There is no order of arrival: a walk visits the buckets from the last down to 0 and each
// chain from its head, and so does every operation that lists records.
//
// A new key first grows the table when count >= threshold (n buckets become 2n+1; threshold =
// buckets x loadFactor in single precision, truncated; the old buckets are walked from the last
// down to 0, each chain from its head, every record pushed onto the head of its new bucket), then
// is pushed onto the head of its bucket. The table never shrinks.
//
// Ownership. Records are shared (std::shared_ptr). An enumerator keeps the bucket array it was
// made with: after a growth it goes on over that old array, whose heads still lead into the
// re-linked chains, and Clear empties the array in place. A removed record keeps its chain link,
// so a walk standing on it goes on. Chains are released iteratively, never by recursion.
//
// Locking. One mutex per table, shared with its records (whose value accessors take it) and its
// enumerators (which take it per step); it guards the bucket arrays, the records' values and
// links. The members lock it around every operation; the table's own operations require it held.
// Count and max are atomics, readable without the lock.
//
// Traits contract (one traits type per member):
//   using Key; using Value;                 // Value is std::monostate for sets
//   static constexpr bool kKeysOnly;        // a set: records hold no value
//   static constexpr bool kRefusesEmptyValue;  // SetValue of none keeps the old value
//   static constexpr bool kCloneable;       // records have Clone()
//   static uint64_t Hash(const P& probe);   // keyHash of a probe key
//   static bool Same(const Key& stored, const P& probe);
//   static auto RecordHash(const Record&);                    // Record::HashCode
//   static bool RecordEquals(const Record&, const Record&);   // Record::Equals
//   static std::string RecordText(const Key&, const Value&);  // Record::ToString
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/util/hmap/any_value.h"
#include "common/util/hmap/insert_watch.h"
#include "common/util/hmap/linked_map_core.h"

namespace tarvek::hmap {

template <typename Traits>
class ChainedTable;
template <typename Traits>
class ChainedCursor;

// One key (and value) of a chained table. The key never changes; the value is read and written
// under the table's mutex, which the record shares. The chain link belongs to the table: only the
// table and its cursors touch it, under that mutex (the analysis cannot tie a record's guard_ to
// its table's mutex, so the table's own REQUIRES are what checks them).
template <typename Traits>
class ChainedRecord {
 public:
  using Key = typename Traits::Key;
  using Value = typename Traits::Value;
  using Ptr = std::shared_ptr<ChainedRecord>;

  class Passkey {
    friend class ChainedTable<Traits>;
    friend class ChainedRecord;
    Passkey() = default;
  };
  ChainedRecord(Passkey, Key key, uint64_t key_hash, Value value, std::shared_ptr<Mutex> guard)
      : key_(std::move(key)),
        key_hash_(key_hash),
        guard_(std::move(guard)),
        value_(std::move(value)) {}
  ChainedRecord(const ChainedRecord&) = delete;
  ChainedRecord& operator=(const ChainedRecord&) = delete;

  const Key& GetKey() const { return key_; }
  const Key& Get() const requires(Traits::kKeysOnly) { return key_; }
  Value GetValue() const requires(!Traits::kKeysOnly) {
    MutexLock guard(*guard_);
    return value_;
  }
  // Stores v and returns the previous value. Where the traits refuse an empty value, none keeps
  // the old value and gives none.
  Value SetValue(Value v) requires(!Traits::kKeysOnly) {
    if constexpr (Traits::kRefusesEmptyValue) {
      if (IsNone(Box(v))) return Value{};
    }
    MutexLock guard(*guard_);
    std::swap(value_, v);
    return v;
  }
  bool Equals(const ChainedRecord& other) const { return Traits::RecordEquals(*this, other); }
  auto HashCode() const { return Traits::RecordHash(*this); }
  std::string ToString() const {
    Value value;
    {
      MutexLock guard(*guard_);
      value = value_;
    }
    return Traits::RecordText(key_, value);
  }

  // A copy of this record and of the rest of its chain (keys and values shared, not copied),
  // made from the chain's end back to this record. The copies share a mutex of their own.
  Ptr Clone() const requires(Traits::kCloneable) {
    std::vector<std::pair<const ChainedRecord*, Value>> chain;
    {
      MutexLock guard(*guard_);
      for (const ChainedRecord* r = this; r != nullptr; r = r->next_.get()) {
        r->guard_->AssertHeld();  // the records of one chain share one mutex
        chain.emplace_back(r, r->value_);
      }
    }
    auto mu = std::make_shared<Mutex>();
    Ptr copy;
    for (size_t i = chain.size(); i-- > 0;) {
      const ChainedRecord* r = chain[i].first;
      auto made = std::make_shared<ChainedRecord>(Passkey(), r->key_, r->key_hash_,
                                                  std::move(chain[i].second), mu);
      made->next_ = std::move(copy);
      copy = std::move(made);
    }
    return copy;
  }

  // Drops a hold on a chain; records that nobody else holds are freed one by one from the head.
  static void ReleaseChain(Ptr r) {
    while (r != nullptr && r.use_count() == 1) {
      Ptr next = std::move(r->next_);
      r = std::move(next);
    }
  }

  // The hash stored when the record was made.
  uint64_t key_hash() const { return key_hash_; }

 private:
  friend class ChainedTable<Traits>;
  friend class ChainedCursor<Traits>;

  const Key key_;
  const uint64_t key_hash_;
  const std::shared_ptr<Mutex> guard_;
  Value value_ GUARDED_BY(*guard_);
  Ptr next_;
};

template <typename Traits>
class ChainedTable {
 public:
  using Key = typename Traits::Key;
  using Value = typename Traits::Value;
  using Record = ChainedRecord<Traits>;
  using RecordPtr = std::shared_ptr<Record>;
  using Buckets = std::vector<RecordPtr>;

  // buckets >= 1; the members validate their arguments before they get here.
  ChainedTable(int64_t buckets, float load_factor)
      : mu_(std::make_shared<Mutex>()),
        table_(std::make_shared<Buckets>(static_cast<size_t>(buckets))),
        threshold_(GrowthThreshold(buckets, load_factor)),
        load_factor_(load_factor) {}
  ~ChainedTable() { ReleaseAll(*table_); }
  ChainedTable(const ChainedTable&) = delete;
  ChainedTable& operator=(const ChainedTable&) = delete;

  Mutex& mutex() const RETURN_CAPABILITY(*mu_) { return *mu_; }

  // Lock-free reads.
  int64_t Count() const { return count_.load(std::memory_order_relaxed); }
  int64_t Max() const { return max_.load(std::memory_order_relaxed); }
  void SetMax(int64_t n) { max_.store(n, std::memory_order_relaxed); }

  // Everything below requires mutex() held.

  size_t BucketCount() const REQUIRES(*mu_) { return table_->size(); }
  int64_t Threshold() const REQUIRES(*mu_) { return threshold_; }
  // The keys of bucket i, chain order from the head.
  std::vector<Key> BucketKeys(size_t i) const REQUIRES(*mu_) {
    std::vector<Key> out;
    for (const Record* r = (*table_)[i].get(); r != nullptr; r = r->next_.get()) {
      out.push_back(r->key_);
    }
    return out;
  }

  template <typename P>
  Record* Find(const P& key) const REQUIRES(*mu_) {
    for (Record* r = (*table_)[Index(Traits::Hash(key))].get(); r != nullptr; r = r->next_.get()) {
      if (Traits::Same(r->key_, key)) return r;
    }
    return nullptr;
  }

  // Stores a key known to be absent, whose hash is h: shows it to the thread's InsertWatch, if
  // any (which may refuse it, leaving all as it was), grows the table when due, then pushes the
  // record onto the head of its bucket.
  Record* Insert(uint64_t h, Key key, Value value) REQUIRES(*mu_) {
    if (InsertWatch::Active()) {
      int64_t chain = 0;
      for (const Record* r = (*table_)[Index(h)].get(); r != nullptr; r = r->next_.get()) ++chain;
      InsertWatch::Report(chain);
    }
    if (Count() >= threshold_) Rehash();
    RecordPtr& head = (*table_)[Index(h)];
    auto record = std::make_shared<Record>(typename Record::Passkey(), std::move(key), h,
                                           std::move(value), mu_);
    record->next_ = std::move(head);
    head = std::move(record);
    count_.fetch_add(1, std::memory_order_relaxed);
    return head.get();
  }

  // Unlinks key's record from its chain and returns it (its own link kept); nullptr when absent.
  template <typename P>
  RecordPtr Remove(const P& key) REQUIRES(*mu_) {
    RecordPtr* slot = &(*table_)[Index(Traits::Hash(key))];
    while (*slot != nullptr && !Traits::Same((*slot)->key_, key)) slot = &(*slot)->next_;
    if (*slot == nullptr) return nullptr;
    RecordPtr record = *slot;
    *slot = record->next_;
    count_.fetch_sub(1, std::memory_order_relaxed);
    return record;
  }

  // Empties every bucket of the current array in place; the bucket count and threshold stay.
  void Clear() REQUIRES(*mu_) {
    ReleaseAll(*table_);
    count_.store(0, std::memory_order_relaxed);
  }

  // Calls visit(record, value) for every record in walk order.
  template <typename Visit>
  void ForEach(Visit&& visit) const REQUIRES(*mu_) {
    for (size_t i = table_->size(); i-- > 0;) {
      for (const RecordPtr* r = &(*table_)[i]; *r != nullptr; r = &(*r)->next_) {
        visit(*r, ValueOf(r->get()));
      }
    }
  }
  std::vector<RecordPtr> Records() const REQUIRES(*mu_) {
    std::vector<RecordPtr> out;
    out.reserve(static_cast<size_t>(Count()));
    ForEach([&](const RecordPtr& r, const Value&) { out.push_back(r); });
    return out;
  }

  static const Key& KeyOf(const Record* r) { return r->key_; }
  // Every record of this table shares its mutex.
  const Value& ValueOf(const Record* r) const REQUIRES(*mu_) {
    r->guard_->AssertHeld();
    return r->value_;
  }
  void SetValueOf(Record* r, Value v) REQUIRES(*mu_) {
    r->guard_->AssertHeld();
    r->value_ = std::move(v);
  }

  // The current bucket array, for a new enumerator.
  std::shared_ptr<Buckets> CurrentBuckets() const REQUIRES(*mu_) { return table_; }

  static void ReleaseAll(Buckets& buckets) {
    for (size_t i = buckets.size(); i-- > 0;) Record::ReleaseChain(std::move(buckets[i]));
  }

 private:
  size_t Index(uint64_t h) const REQUIRES(*mu_) { return static_cast<size_t>(h % table_->size()); }

  // The old array keeps its heads, so an enumerator still walking it follows the new chains.
  void Rehash() REQUIRES(*mu_) {
    const Buckets& old = *table_;
    const size_t n = old.size() * 2 + 1;
    auto grown = std::make_shared<Buckets>(n);
    for (size_t i = old.size(); i-- > 0;) {
      RecordPtr r = old[i];
      while (r != nullptr) {
        RecordPtr next = r->next_;
        RecordPtr& head = (*grown)[static_cast<size_t>(r->key_hash_ % n)];
        r->next_ = std::move(head);
        head = std::move(r);
        r = std::move(next);
      }
    }
    table_ = std::move(grown);
    threshold_ = GrowthThreshold(static_cast<int64_t>(n), load_factor_);
  }

  const std::shared_ptr<Mutex> mu_;
  // The current array; an enumerator may still hold an older one. Both arrays' contents are
  // guarded by the mutex as well.
  std::shared_ptr<Buckets> table_ GUARDED_BY(*mu_);
  std::atomic<int64_t> count_{0};
  int64_t threshold_ GUARDED_BY(*mu_);
  const float load_factor_;
  std::atomic<int64_t> max_{0};
};

// The walking part of the chained enumerators: the bucket array of the moment it was made, the
// number of buckets not yet visited and the record to hand out next. Each step runs under the
// table's mutex; the cursor keeps the table alive. The cursor itself belongs to one thread at a
// time.
template <typename Traits>
class ChainedCursor {
 public:
  using Table = ChainedTable<Traits>;
  using Record = ChainedRecord<Traits>;
  using RecordPtr = std::shared_ptr<Record>;

  explicit ChainedCursor(std::shared_ptr<Table> table) : table_(std::move(table)) {
    MutexLock guard(table_->mutex());
    buckets_ = table_->CurrentBuckets();
    index_ = buckets_->size();
  }
  ~ChainedCursor() {
    MutexLock guard(table_->mutex());
    Record::ReleaseChain(std::move(entry_));
    if (buckets_.use_count() == 1) Table::ReleaseAll(*buckets_);
    buckets_.reset();
  }
  ChainedCursor(const ChainedCursor&) = delete;
  ChainedCursor& operator=(const ChainedCursor&) = delete;

  bool HasMore() {
    MutexLock guard(table_->mutex());
    return Advance();
  }

  // Hands the next record and its value to visit (under the mutex; the value is valid during the
  // call only) and moves on to its chain successor. False, without a call, when nothing is left.
  template <typename Visit>
  bool Next(Visit&& visit) {
    MutexLock guard(table_->mutex());
    if (!Advance()) return false;
    RecordPtr current = std::move(entry_);
    entry_ = current->next_;
    visit(current, table_->ValueOf(current.get()));
    return true;
  }

  static const typename Traits::Key& KeyOf(const RecordPtr& r) { return r->key_; }

 private:
  bool Advance() REQUIRES(table_->mutex()) {
    while (entry_ == nullptr && index_ > 0) entry_ = (*buckets_)[--index_];
    return entry_ != nullptr;
  }

  std::shared_ptr<Table> table_;
  std::shared_ptr<typename Table::Buckets> buckets_;
  size_t index_ = 0;
  RecordPtr entry_;
};

}  // namespace tarvek::hmap
