// IntSet: an unordered chained hash set of signed 32-bit keys, without bound.
//
// A key is its own hash, sign-extended to 64 bits and read as unsigned: with 101 buckets key 5
// sits in bucket 5, -1 in 78, -2147483648 in 45. Walks (Values, ToString) go from the last bucket
// down to the first, each chain from its head; a key is pushed onto the head of its bucket when
// stored and again at every growth (101 buckets, then 203 from the 76th key, ...).
//
// Every operation but Size and Values holds the set's mutex for its whole run; the enumerator
// takes it per step.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "common/base/format.h"
#include "common/util/hmap/chained_table.h"
#include "common/util/hmap/enumeration.h"

namespace tarvek::hmap {

struct IntSetTraits {
  using Key = int32_t;
  using Value = std::monostate;
  static constexpr bool kKeysOnly = true;
  static constexpr bool kRefusesEmptyValue = false;
  static constexpr bool kCloneable = true;

  static uint64_t Hash(int32_t k) { return static_cast<uint64_t>(static_cast<int64_t>(k)); }
  static bool Same(int32_t stored, int32_t probe) { return stored == probe; }
  template <typename R>
  static int32_t RecordHash(const R& r) {
    return r.GetKey();
  }
  template <typename R>
  static bool RecordEquals(const R& a, const R& b) {
    return a.GetKey() == b.GetKey();
  }
  static std::string RecordText(int32_t k, std::monostate) { return Sprintf("%d", k); }
};

using IntSetry = ChainedRecord<IntSetTraits>;

// The enumerator of IntSet over the bucket array of the moment it was made. NextInt gives 0 when
// nothing is left.
class IntSetEnumer final : public IntEnumer {
 public:
  explicit IntSetEnumer(std::shared_ptr<ChainedTable<IntSetTraits>> table);

  bool HasMoreElements() override;
  int32_t NextInt() override;

 private:
  ChainedCursor<IntSetTraits> cursor_;
};

class IntSet {
 public:
  // 101 buckets, load factor 0.75 (threshold 75).
  IntSet();
  IntSet(const IntSet&) = delete;
  IntSet& operator=(const IntSet&) = delete;

  int64_t Size() const;
  bool Contains(int32_t key) const;
  // True when the key was added; false (nothing changes) when it was there.
  bool Put(int32_t key);
  // Put of each key in order, each under its own hold of the mutex.
  void PutAll(std::span<const int32_t> keys);
  // The key when it was there and is now removed; 0 when absent.
  int32_t Remove(int32_t key);
  // Empties the set; the bucket count and threshold stay.
  void Clear();
  std::unique_ptr<IntSetEnumer> Values() const;
  // "{102, 1}" in walk order; "{}" when empty.
  std::string ToString() const;

 private:
  friend struct CoreAccess;
  using Table = ChainedTable<IntSetTraits>;

  std::shared_ptr<Table> core_;
};

std::shared_ptr<IntSet> NewIntSet();

}  // namespace tarvek::hmap
