// IntIntMap: an unordered chained hash map from signed 32-bit keys to signed 32-bit numbers.
//
// A key is its own hash, sign-extended to 64 bits and read as unsigned: with 101 buckets key k >= 0
// sits in bucket k mod 101, -1 in bucket 78, -2147483648 in bucket 45. Walks (enumerators,
// KeyArray, ValueArray, the body, the text) go from the last bucket down to the first, each chain
// from its head, so a map holding 1 and -1 lists -1 (bucket 78) first.
//
// A missing key reads NONE (always 0). Add sums with 32-bit wrapping and gives the old number for
// a present key and d itself for a new one; AddIfExist changes present keys only and gives the new
// number (0 for an absent key). The bound set by SetMax is only reported by IsFull: new keys are
// still stored.
//
// Map body (ToBytes / ToObject): Decimal(count), then per record in walk order Decimal(key) and
// Decimal(value); ToObject keeps the low 32 bits of every number it reads and puts each pair into
// the map as it is (not emptied first). Text form "{-1=5, 1=300}".
//
// Every operation but Size, IsEmpty, IsFull, SetMax and the making of enumerators holds the map's
// mutex for its whole run; enumerators take it per step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/format.h"
#include "common/base/mutex.h"
#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "common/util/hmap/any_value.h"
#include "common/util/hmap/chained_table.h"
#include "common/util/hmap/enumeration.h"
#include "common/util/hmap/linked_map_core.h"

namespace tarvek::hmap {

struct IntIntMapTraits {
  using Key = int32_t;
  using Value = int32_t;
  static constexpr bool kKeysOnly = false;
  static constexpr bool kRefusesEmptyValue = false;
  static constexpr bool kCloneable = false;

  static uint64_t Hash(int32_t k) { return static_cast<uint64_t>(static_cast<int64_t>(k)); }
  static bool Same(int32_t stored, int32_t probe) { return stored == probe; }
  // Key and value, each sign-extended to 64 bits, XOR.
  template <typename R>
  static uint64_t RecordHash(const R& r) {
    return Hash(r.GetKey()) ^ Hash(r.GetValue());
  }
  template <typename R>
  static bool RecordEquals(const R& a, const R& b) {
    return a.GetKey() == b.GetKey() && a.GetValue() == b.GetValue();
  }
  static std::string RecordText(int32_t k, int32_t v) { return Sprintf("%d=%d", k, v); }
};

using IntIntEntry = ChainedRecord<IntIntMapTraits>;

// The enumerator of IntIntMap over the bucket array of the moment it was made. Type 1 gives keys,
// 2 values, 3 records (std::shared_ptr<IntIntEntry> in the Any from NextElement; NextInt gives 0
// for them). Past the end NextElement raises "no more next" and NextInt "no more next int".
class IntIntMapEnumer final : public IntEnumer, public Enumeration {
 public:
  IntIntMapEnumer(std::shared_ptr<ChainedTable<IntIntMapTraits>> table, int type);

  bool HasMoreElements() override;
  Any NextElement() override;
  int32_t NextInt() override;

 private:
  ChainedCursor<IntIntMapTraits> cursor_;
  const int type_;
};

class IntIntMap {
 public:
  static constexpr int32_t NONE = 0;

  // 101 buckets, load factor 0.75 (threshold 75).
  IntIntMap();
  // init_capacity buckets (0 gives one), threshold buckets x load_factor. Raises
  // "Capacity Error: %d" for init_capacity < 0 and "Load Count Error: %f" for a load factor that
  // is not above 0 (NaN included).
  IntIntMap(int64_t init_capacity, float load_factor);
  IntIntMap(const IntIntMap&) = delete;
  IntIntMap& operator=(const IntIntMap&) = delete;

  int64_t Size() const;
  bool IsEmpty() const;
  // max > 0 and count >= max.
  bool IsFull() const;
  IntIntMap& SetMax(int64_t n);

  int32_t Get(int32_t k) const;
  bool ContainsKey(int32_t k) const;
  bool ContainsValue(int32_t v) const;

  // The previous number of a present key; NONE for a new key.
  int32_t Put(int32_t k, int32_t v);
  // A present key's number becomes old + d (wrapping) and the old number is returned; a new key
  // stores d and gives d.
  int32_t Add(int32_t k, int32_t d);
  // A present key's number becomes old + d (wrapping) and the new number is returned; an absent
  // key gives 0 and nothing changes.
  int32_t AddIfExist(int32_t k, int32_t d);
  // The removed number (the record then reads NONE); NONE when absent.
  int32_t Remove(int32_t k);
  // Empties the map; the bucket count, threshold and bound stay.
  void Clear();

  std::unique_ptr<IntEnumer> Keys() const;
  std::unique_ptr<IntEnumer> Values() const;
  std::unique_ptr<Enumeration> Entries() const;
  std::vector<int32_t> KeyArray() const;
  std::vector<int32_t> ValueArray() const;

  // Reorders by key: the records are sorted (less(a, b) true puts a before b), the map emptied and
  // every pair put back in sorted order, so each chain lists its keys in the reverse of that
  // order. less runs under the map's mutex and must not call back into the map.
  void Sort(const std::function<bool(int32_t, int32_t)>& less);

  void ToBytes(io::DataOutputX& out) const;
  IntIntMap& ToObject(io::DataInputX& in);
  std::string ToString() const;

 private:
  friend struct CoreAccess;
  using Table = ChainedTable<IntIntMapTraits>;

  int32_t PutLocked(int32_t k, int32_t v) REQUIRES(core_->mutex());

  std::shared_ptr<Table> core_;
};

// A map of init_capacity buckets and that load factor; none (nullptr) when the constructor
// refuses its arguments.
std::shared_ptr<IntIntMap> NewIntIntMap(int64_t init_capacity, float load_factor);
// 101 buckets, load factor 0.75.
std::shared_ptr<IntIntMap> NewIntIntMapDefault();

}  // namespace tarvek::hmap
