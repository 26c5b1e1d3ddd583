// IntMapValue (81): signed 32-bit keys to values, in order of arrival (an IntKeyLinkedMap of 101
// buckets, load factor 0.75, unbounded).
//
// Body: the entry count in decimal form, then per entry in map order the key as 4 bytes
// big-endian and the value by WriteValue (code and body). The key 7 with the decimal 1 is
// 01 00 00 00 07 14 01 01.
//
// Entries are present values shared by reference; an absent value is refused with the fault
// "absent value". Locking and walks as for MapValue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/lang/value/list_value.h"
#include "common/lang/value/value.h"
#include "common/util/hmap/enumeration.h"
#include "common/util/hmap/int_key_linked_map.h"

namespace tarvek::value {

class IntMapValue final : public Value {
 public:
  IntMapValue() = default;

  // Stores v under k: an existing key keeps its place and takes v, a new key goes last.
  void Put(int32_t k, ValuePtr v);
  // Put of a new TextValue.
  void PutString(int32_t k, std::string text);
  // Put of a new DecimalValue.
  void PutLong(int32_t k, int64_t n);
  // Puts a new empty ListValue under k and returns it for filling.
  std::shared_ptr<ListValue> NewList(int32_t k);

  // The stored value; null when k is missing.
  ValuePtr Get(int32_t k) const { return table_.Get(k); }
  // The content of a TextValue under k; the empty text for a missing key or another kind.
  std::string GetString(int32_t k) const;
  // The content of a BoolValue under k; else false.
  bool GetBool(int32_t k) const;
  int Size() const { return static_cast<int>(table_.Size()); }
  // A live enumerator over the keys in map order; NextInt past the end raises "no more next".
  std::unique_ptr<hmap::IntEnumer> Keys() const { return table_.Keys(); }
  void Clear() { table_.Clear(); }

  // As MapValue: absent other 0, another kind the code difference, then sizes, then per key.
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return kTypeIntMap; }
  // Adds the entries read to those already held.
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  // "{" entries "key=" RecordText of the value, separated by ",", "}": {7=&{%!s(int64=1)}}.
  std::string ToString() const override;

  // The byte 81, then the body. Returns `out`.
  io::DataOutputX& WriteValue(io::DataOutputX& out) const;

 private:
  hmap::IntKeyLinkedMap<ValuePtr> table_;
};

// An empty map.
std::shared_ptr<IntMapValue> NewIntMapValue();

}  // namespace tarvek::value
