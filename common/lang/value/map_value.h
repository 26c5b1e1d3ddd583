// MapValue (80): text keys to values, in order of arrival.
//
// Body: the entry count in decimal form, then per entry in map order the key in text form and
// the value by WriteValue (code and body). An empty map is the single byte 0; the key a with the
// text x is 01 01 61 32 01 78.
//
// Entries are present values shared by reference; an absent value is refused with the fault
// "absent value". Every operation holds the map's lock for its whole run. The entries sit in one
// vector in order of arrival; a key is found by a scan while the map is small (most maps hold a
// handful of fields) and through a hash index once it has grown. Walks that call out to other
// values (CompareTo, Equals, ToString, PutAll) work on a copy of the entries taken in one locked
// step; Write holds the lock while it writes, so the count always matches the entries written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/base/mutex.h"
#include "common/lang/value/list_value.h"
#include "common/lang/value/value.h"
#include "common/util/hmap/enumeration.h"

namespace tarvek::value {

class MapValue final : public Value {
 public:
  MapValue() = default;

  // Stores v under k: an existing key keeps its place and takes v, a new key goes last.
  void Put(std::string_view k, ValuePtr v);
  // Put of a new TextValue.
  void PutString(std::string_view k, std::string text);
  // Put of a new DecimalValue (not a LongValue).
  void PutLong(std::string_view k, int64_t n);
  // Put of every entry of other, in other's order.
  void PutAll(const MapValue& other);
  // Puts a new empty ListValue under k and returns it for filling.
  std::shared_ptr<ListValue> NewList(std::string_view k);

  // The stored value; null when k is missing.
  ValuePtr Get(std::string_view k) const;
  // The content of a TextValue under k; the empty text for a missing key or another kind.
  std::string GetString(std::string_view k) const;
  // The content of a BoolValue under k; else false.
  bool GetBool(std::string_view k) const;
  // The content of a DecimalValue under k only (0 also for a LongValue or IntValue).
  int64_t GetLong(std::string_view k) const;
  // The content of a FloatValue under k only (0 also for a DoubleValue).
  float GetFloat(std::string_view k) const;
  bool ContainsKey(std::string_view k) const;
  bool IsEmpty() const { return Size() == 0; }
  int Size() const;
  // Calls visit(key, value) for the entries in map order, holding the map's lock, until visit
  // returns false. `visit` must not call back into this map.
  void Visit(const std::function<bool(const std::string&, const Value&)>& visit) const;
  // An enumerator over the keys in map order, as they stand when Keys is called.
  std::unique_ptr<hmap::StringEnumer> Keys() const;
  void Clear();

  // Absent other: 0; another kind: the code difference; different sizes: this size minus
  // other's; else per key of this map in order: 1 when other lacks it, else the first non-zero
  // CompareTo of the two values.
  int CompareTo(const Value* other) const override;
  // Same size and every key of this map in other with an Equals value.
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return kTypeMap; }
  // Adds the entries read to those already held; a key that comes twice keeps the place of its
  // first arrival and the value of its last.
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  // "{" entries "key=" RecordText of the value, separated by ",", "}": {a=&{x},n=&{%!s(int64=5)}}.
  std::string ToString() const override;

 private:
  struct Entry {
    std::string key;
    ValuePtr value;
  };
  struct KeyHash {
    using is_transparent = void;  // NOLINT(readability-identifier-naming): the library looks for it
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  // Up to this many entries a key is found by a scan; past it, through index_. A transaction's
  // extra fields (a span's attributes with the fixed ones) often number fifteen or more: a scan
  // of keys compared by length first stays cheaper than an index made for the map at that size.
  static constexpr size_t kScanEntries = 32;
  // Room made at the first entry: a map of fields seldom grows more than twice.
  static constexpr size_t kFirstCapacity = 4;

  static constexpr size_t kMissing = static_cast<size_t>(-1);

  // The position of k in entries_; kMissing when k is missing.
  size_t FindLocked(std::string_view k) const REQUIRES(mu_);
  void PutLocked(std::string_view k, ValuePtr v) REQUIRES(mu_);
  std::vector<Entry> Snapshot() const EXCLUDES(mu_);

  mutable Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  // Key to position in entries_; filled only once entries_ outgrows kScanEntries.
  std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>> index_ GUARDED_BY(mu_);
};

// An empty map.
std::shared_ptr<MapValue> NewMapValue();

// The byte 80, then the map's body. Returns `out`.
io::DataOutputX& WriteMapValue(io::DataOutputX& out, const MapValue& map);
// Reads one byte; when it is not 80 returns null (the byte stays consumed, nothing more is read),
// else a new map filled by its Read.
std::shared_ptr<MapValue> ReadMapValue(io::DataInputX& in);

}  // namespace tarvek::value
