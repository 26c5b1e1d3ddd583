// IntLinkedSet: an insertion-ordered hash set of signed 32-bit keys, optionally bounded, on the
// machinery of the ordered maps (put modes, eviction at the bound, growth, live enumerators,
// Sort).
//
// A key is its own hash, sign-extended to 64 bits and read as unsigned (-1 sits in bucket 78 of
// 101). Put, PutLast and PutFirst give none for a new key and the key (int32_t in the Any) for a
// present one. Remove gives the key (int32_t) when it was there, none otherwise; RemoveFirst and
// RemoveLast the removed key (int32_t), or the integer 0 as an int64_t on an empty set. GetFirst
// and GetLast give 0 on an empty set. Text form "{1, 2}".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/base/format.h"
#include "common/util/hmap/any_value.h"
#include "common/util/hmap/enumeration.h"
#include "common/util/hmap/linked_map_core.h"
#include "common/util/hmap/put_mode.h"

namespace tarvek::hmap {

struct IntLinkedSetTraits {
  using Key = int32_t;
  using Value = std::monostate;
  static constexpr bool kKeysOnly = true;

  static uint64_t Hash(int32_t k) { return static_cast<uint64_t>(static_cast<int64_t>(k)); }
  static bool Same(int32_t stored, int32_t probe) { return stored == probe; }
  static int32_t HeaderKey() { return 0; }
  template <typename R>
  static uint64_t RecordHash(const R& r) {
    return Hash(r.Get());
  }
  template <typename R>
  static bool RecordEquals(const R& a, const R& b) {
    return a.Get() == b.Get();
  }
  static std::string RecordText(int32_t k, std::monostate) { return Sprintf("%d", k); }
};

using IntLinkedSetry = LinkedRecord<IntLinkedSetTraits>;

// The key enumerator of IntLinkedSet, a live view of the order. NextInt gives 0 when nothing is
// left. Each step moves on before handing out, so the caller may remove the key it has just
// received.
class IntEnumerSetImpl final : public IntEnumer {
 public:
  explicit IntEnumerSetImpl(std::shared_ptr<LinkedCore<IntLinkedSetTraits>> core);

  bool HasMoreElements() override;
  int32_t NextInt() override;

 private:
  LinkedCursor<IntLinkedSetTraits> cursor_;
};

class IntLinkedSet {
 public:
  using Less = std::function<bool(int32_t, int32_t)>;

  // 101 buckets, load factor 0.75 (threshold 75), unbounded.
  IntLinkedSet();
  IntLinkedSet(const IntLinkedSet&) = delete;
  IntLinkedSet& operator=(const IntLinkedSet&) = delete;

  int64_t Size() const;
  bool IsEmpty() const;
  bool IsFull() const;
  // Sets the bound (0 or less: none); nothing is pushed out now.
  IntLinkedSet& SetMax(int64_t n);

  bool Contains(int32_t key) const;
  int32_t GetFirst() const;
  int32_t GetLast() const;

  // New key: stored at the end (Put, PutLast; first keys pushed out at the bound) or at the front
  // (PutFirst; last keys pushed out). Present key: Put keeps its place, PutLast moves it to the
  // end, PutFirst to the front.
  Any Put(int32_t key);
  Any PutLast(int32_t key);
  Any PutFirst(int32_t key);
  Any Remove(int32_t key);
  Any RemoveFirst();
  Any RemoveLast();

  void Clear();
  std::vector<int32_t> KeyArray() const;
  std::unique_ptr<IntEnumer> Keys() const;
  // Reorders the keys (less(a, b) true puts a before b) and puts them back with the rules of Put;
  // a bound below the count keeps the last `max` of the sorted order. less runs under the set's
  // mutex and must not call back into the set.
  void Sort(const Less& less);
  std::string ToString() const;

 private:
  friend struct CoreAccess;

  Any PutMode(int32_t key, PUT_MODE mode);
  Any RemoveEnd(bool first);
  int32_t EndKey(bool first) const;

  std::shared_ptr<LinkedCore<IntLinkedSetTraits>> core_;
};

std::shared_ptr<IntLinkedSet> NewIntLinkedSet();

}  // namespace tarvek::hmap
