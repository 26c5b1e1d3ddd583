// MapValue (80): text keys to values, in order of arrival (a StringKeyLinkedMap of 101 buckets,
// load factor 0.75, unbounded).
//
// Body: the entry count in decimal form, then per entry in map order the key in text form and
// the value by WriteValue (code and body). An empty map is the single byte 0; the key a with the
// text x is 01 01 61 32 01 78.
//
// Entries are present values shared by reference; an absent value is refused with the fault
// "absent value". Each single operation holds the table's lock; walks (Write, String, CompareTo,
// Equals, PutAll) take the keys in one locked step and look each value up on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/lang/value/list_value.h"
#include "common/lang/value/value.h"
#include "common/util/hmap/enumeration.h"
#include "common/util/hmap/string_key_linked_map.h"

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
  bool ContainsKey(std::string_view k) const { return table_.ContainsKey(k); }
  bool IsEmpty() const { return table_.IsEmpty(); }
  int Size() const { return static_cast<int>(table_.Size()); }
  // A live enumerator over the keys in map order.
  std::unique_ptr<hmap::StringEnumer> Keys() const { return table_.Keys(); }
  void Clear() { table_.Clear(); }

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
  hmap::StringKeyLinkedMap<ValuePtr> table_;
};

// An empty map.
std::shared_ptr<MapValue> NewMapValue();

// The byte 80, then the map's body. Returns `out`.
io::DataOutputX& WriteMapValue(io::DataOutputX& out, const MapValue& map);
// Reads one byte; when it is not 80 returns null (the byte stays consumed, nothing more is read),
// else a new map filled by its Read.
std::shared_ptr<MapValue> ReadMapValue(io::DataInputX& in);

}  // namespace tarvek::value
