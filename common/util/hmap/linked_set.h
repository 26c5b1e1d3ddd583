// LinkedSet: an insertion-ordered hash set of LinkedKey objects, optionally bounded, on the same
// machinery as LinkedMap (put modes, eviction at the bound, growth, live enumerators, Sort).
//
// Put, PutLast and PutFirst give none for a new key and the caller's key (as an Any) for a
// present one, whose stored object stays. Remove gives the caller's key when it was there, none
// otherwise; RemoveFirst/RemoveLast the removed key, or the integer 0 (int64) on an empty set.
// GetFirst/GetLast give no key (nullptr) on an empty set. The enumerator EnumerSetImpl gives the
// keys (LinkedKeyPtr in the Any), none past the end. Text form "{k1, k2}" ("%v").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/util/hmap/any_value.h"
#include "common/util/hmap/enumeration.h"
#include "common/util/hmap/linked_key.h"
#include "common/util/hmap/linked_map_core.h"

namespace tarvek::hmap {

struct LinkedSetTraits {
  using Key = LinkedKeyPtr;
  using Value = std::monostate;
  static constexpr bool kKeysOnly = true;

  static uint64_t Hash(const LinkedKeyPtr& k) { return LinkedKeyHash(k); }
  static bool Same(const LinkedKeyPtr& stored, const LinkedKeyPtr& probe) {
    return stored->Equals(*probe);
  }
  static LinkedKeyPtr HeaderKey() { return nullptr; }
  template <typename R>
  static uint64_t RecordHash(const R& r) {
    return LinkedKeyHash(r.Get());
  }
  template <typename R>
  static bool RecordEquals(const R& a, const R& b) {
    return a.Get()->Equals(*b.Get());
  }
  static std::string RecordText(const LinkedKeyPtr& k, std::monostate) { return LinkedKeyText(k); }
};

using LinkedSetry = LinkedRecord<LinkedSetTraits>;

class EnumerSetImpl final : public Enumeration {
 public:
  explicit EnumerSetImpl(std::shared_ptr<LinkedCore<LinkedSetTraits>> core);

  bool HasMoreElements() override;
  Any NextElement() override;

 private:
  LinkedCursor<LinkedSetTraits> cursor_;
};

class LinkedSet {
 public:
  using Less = std::function<bool(const LinkedKeyPtr&, const LinkedKeyPtr&)>;

  // 101 buckets, load factor 0.75, unbounded.
  LinkedSet();
  LinkedSet(const LinkedSet&) = delete;
  LinkedSet& operator=(const LinkedSet&) = delete;

  int64_t Size() const;
  bool IsEmpty() const;
  bool IsFull() const;
  // Sets the bound (0 or less: none); nothing is pushed out now.
  LinkedSet& SetMax(int64_t n);

  bool Contains(const LinkedKeyPtr& key) const;
  LinkedKeyPtr GetFirst() const;
  LinkedKeyPtr GetLast() const;

  Any Put(const LinkedKeyPtr& key);
  Any PutLast(const LinkedKeyPtr& key);
  Any PutFirst(const LinkedKeyPtr& key);
  Any Remove(const LinkedKeyPtr& key);
  Any RemoveFirst();
  Any RemoveLast();

  void Clear();
  std::vector<LinkedKeyPtr> KeyArray() const;
  std::unique_ptr<Enumeration> Keys() const;
  // Reorders the keys (less(a, b) true puts a before b) and puts them back; a bound below the
  // count keeps the last `max` of the sorted order. less runs under the set's mutex.
  void Sort(const Less& less);
  std::string ToString() const;

 private:
  friend struct CoreAccess;

  Any PutMode(const LinkedKeyPtr& key, PUT_MODE mode);
  Any RemoveEnd(bool first);

  std::shared_ptr<LinkedCore<LinkedSetTraits>> core_;
};

std::shared_ptr<LinkedSet> NewLinkedSet();

}  // namespace tarvek::hmap
