// Value: the typed value of the collector protocol, a one-byte type code followed by a body
// whose form the code fixes (the bodies are stated in each kind's header).
//
//   WriteValue: code (1 byte), body.   ReadValue: code, CreateValue(code), body by Read.
//
// Values are shared as std::shared_ptr<Value>; containers and packs keep the very object they
// are given and never copy it. The absent value (nullptr) is not NullValue: NullValue is a
// value of code 0 with an empty body, the process-wide NULL_VALUE().
//
// CompareTo and Equals take the other value as a pointer that may be null. CompareTo against a
// value of another kind gives this code minus the other code modulo 256 (0 to 255). The orders
// within a kind are not strict weak orders (NaN, descending numbers): never hand CompareTo to
// std::sort.
//
// Values carry no lock (the maps lock their own table): one task changes a value at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"

namespace tarvek::value {

// Type codes; every other code is unknown.
inline constexpr uint8_t kTypeNull = 0;
inline constexpr uint8_t kTypeBool = 10;
inline constexpr uint8_t kTypeDecimal = 20;
inline constexpr uint8_t kTypeInt = 21;
inline constexpr uint8_t kTypeLong = 22;
inline constexpr uint8_t kTypeFloat = 30;
inline constexpr uint8_t kTypeDouble = 40;
inline constexpr uint8_t kTypeDoubleSummary = 45;
inline constexpr uint8_t kTypeLongSummary = 46;
inline constexpr uint8_t kTypeText = 50;
inline constexpr uint8_t kTypeTextHash = 51;
inline constexpr uint8_t kTypeBlob = 60;
inline constexpr uint8_t kTypeIp4 = 61;
inline constexpr uint8_t kTypeList = 70;
inline constexpr uint8_t kTypeIntArray = 71;
inline constexpr uint8_t kTypeFloatArray = 72;
inline constexpr uint8_t kTypeTextArray = 73;
inline constexpr uint8_t kTypeLongArray = 74;
inline constexpr uint8_t kTypeMap = 80;
inline constexpr uint8_t kTypeIntMap = 81;

// Deepest nesting of containers that ReadValue accepts; deeper input raises
// "value nesting too deep" instead of exhausting the reading task's stack.
inline constexpr int kMaxReadDepth = 64;

// What ReadValue charges a DecodeBudget (common/io/decode_budget.h) for each value, besides its
// reads: one element and an estimate of its memory with the pointer that holds it; a map of
// either kind is charged as a table of 101 bucket heads (the integer-keyed map has one; the
// text-keyed map less). Their entries are charged as they are stored.
inline constexpr int64_t kValueBytes = 96;
inline constexpr int64_t kMapValueBytes = 2304;

class Value {
 public:
  virtual ~Value() = default;

  // Ordering against `other` (may be null); see the kinds for the order within a kind.
  virtual int CompareTo(const Value* other) const = 0;
  // False for a null `other` and for another kind.
  virtual bool Equals(const Value* other) const = 0;
  virtual uint8_t GetValueType() const = 0;
  // Replaces the content by a body read from `in` (no type code). Raises the reader's faults.
  virtual void Read(io::DataInputX& in) = 0;
  // Writes the body (no type code).
  virtual void Write(io::DataOutputX& out) const = 0;
  // The text form: "&{" fields "}" as a record printer shows the kind, with numbers as
  // "%!s(<type>=<n>)" markers ("&{abc}", "&{%!s(int64=5)}"); maps and summaries have their own.
  virtual std::string ToString() const = 0;
  // The text that a map's text form shows for this value; the record form above.
  virtual std::string RecordText() const { return ToString(); }

 protected:
  Value() = default;
  Value(const Value&) = default;
  Value& operator=(const Value&) = default;
};

using ValuePtr = std::shared_ptr<Value>;

// The value of code 0: an empty body; equal to every value of code 0.
class NullValue final : public Value {
 public:
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return kTypeNull; }
  void Read(io::DataInputX&) override {}
  void Write(io::DataOutputX&) const override {}
  std::string ToString() const override { return "&{}"; }
};

// The one NullValue of the process; never destroyed, never changed.
const std::shared_ptr<NullValue>& NULL_VALUE();

// A new value of the kind of `code` with its initial content (0, false, empty text, empty array
// or container, zeroed summary); code 0 gives NULL_VALUE(). An unknown code raises
// "unknown value : " followed by the UTF-8 form of the character whose code point is `code`.
ValuePtr CreateValue(uint8_t code);

// Writes v's code as one byte, then its body. Returns `out`.
io::DataOutputX& WriteValue(io::DataOutputX& out, const Value& v);
// As above; a null `v` raises "WriteValue of an absent value" and writes nothing.
io::DataOutputX& WriteValue(io::DataOutputX& out, const Value* v);
inline io::DataOutputX& WriteValue(io::DataOutputX& out, const ValuePtr& v) {
  return WriteValue(out, v.get());
}

// Reads a code, makes the value with CreateValue and fills it by its Read. Nested values count
// towards kMaxReadDepth, and towards the depth of the decoding budget active on the thread.
ValuePtr ReadValue(io::DataInputX& in);

// The frame shared by the kinds' comparisons.
//
// CompareTo against a value of another kind: this code minus other's, modulo 256.
int CodeDifference(const Value& self, const Value& other);

// CompareTo of a scalar, array or summary kind: 1 for a null other, the code difference for
// another kind, else by_content(other as Kind).
template <typename Kind, typename ByContent>
int CompareKind(const Kind& self, const Value* other, ByContent by_content) {
  if (other == nullptr) return 1;
  const auto* same = dynamic_cast<const Kind*>(other);
  if (same == nullptr) return CodeDifference(self, *other);
  return by_content(*same);
}

// Containers hold present values only: returns v, or raises "absent value" for a null v.
ValuePtr RequirePresent(ValuePtr v);

// Equals of every kind: false for a null other and another kind, else by_content.
template <typename Kind, typename ByContent>
bool EqualsKind(const Value* other, ByContent by_content) {
  const auto* same = dynamic_cast<const Kind*>(other);
  return same != nullptr && by_content(*same);
}

}  // namespace tarvek::value
