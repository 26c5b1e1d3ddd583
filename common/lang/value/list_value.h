// ListValue (70): an array of values, index 0 first.
//
// Body: the element count in decimal form, then each element by WriteValue (code and body) in
// index order; an empty list is the single byte 0.
//
// Elements are present values shared by reference; an absent element is refused with the fault
// "absent value". Indexes outside 0 .. Size()-1 raise "index out of range [<i>] with length <n>".
// No lock: one task uses a list at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/lang/value/value.h"

namespace tarvek::value {

class ListValue final : public Value {
 public:
  void Add(ValuePtr v);
  // Appends a new TextValue.
  void AddString(std::string text);
  // Appends a new DecimalValue.
  void AddLong(int64_t n);
  void Set(int i, ValuePtr v);
  ValuePtr Get(int i) const;
  // The text of element i when it is a TextValue, else the empty text.
  std::string GetString(int i) const;
  // The content of element i when it is a BoolValue, else false.
  bool GetBool(int i) const;
  int Size() const { return static_cast<int>(table_.size()); }
  void Clear() { table_.clear(); }

  // Absent other: 0; another kind: the code difference; different sizes: this size minus
  // other's; else the first non-zero CompareTo of the elements at the same index.
  int CompareTo(const Value* other) const override;
  // Same size and pairwise Equals.
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return kTypeList; }
  // A count of 0 leaves the list as it was. Any other count replaces the elements by those
  // read; a negative count, or one above 2^31-1, raises "list count out of range: <n>". A fault
  // while reading leaves the elements read before it. Nothing is reserved from the count beyond
  // a small bound, so a count larger than the input fails at the end of the input.
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  // "&{[" the elements' record texts separated by blanks "]}".
  std::string ToString() const override;

 private:
  void CheckIndex(int i) const;

  std::vector<ValuePtr> table_;
};

// An empty list.
std::shared_ptr<ListValue> NewListValue();

}  // namespace tarvek::value
