/*
 * Implements comparison, equality, encoding and text for six kinds that each wrap one number or
 * bool in Val. CompareKind and EqualsKind receive a lambda that handles an operand of the same
 * kind, so each class supplies just its own test on Val. Read and Write of a class use the
 * matching pair of stream calls, which keeps the two directions in step. The factories at the end
 * return shared values ready to be put in a list or map.
 */
#include "common/lang/value/number_values.h"

#include "common/base/format.h"
#include "common/util/compare/compare.h"

namespace tarvek::value {

int BoolValue::CompareTo(const Value* other) const {
  // Bools sort upward, unlike the integers below: true against false gives 1, false against true
  // gives -1.
  return CompareKind(*this, other, [this](const BoolValue& o) {
    if (Val == o.Val) return 0;
    return Val ? 1 : -1;
  });
}
bool BoolValue::Equals(const Value* other) const {
  return EqualsKind<BoolValue>(other, [this](const BoolValue& o) { return Val == o.Val; });
}
void BoolValue::Read(io::DataInputX& in) { Val = in.ReadBool(); }
void BoolValue::Write(io::DataOutputX& out) const { out.WriteBool(Val); }
std::string BoolValue::ToString() const { return Sprintf("&{%s}", Val); }

int DecimalValue::CompareTo(const Value* other) const {
  // The other value is passed first, which turns the order round: 5 against 3 gives -1, so larger
  // numbers come first.
  return CompareKind(*this, other,
                     [this](const DecimalValue& o) { return compare::CompareToLong(o.Val, Val); });
}
bool DecimalValue::Equals(const Value* other) const {
  return EqualsKind<DecimalValue>(other, [this](const DecimalValue& o) { return Val == o.Val; });
}
// The body's length depends on the number, unlike LongValue, which holds the same int64_t but
// takes 8 bytes each time.
void DecimalValue::Read(io::DataInputX& in) { Val = in.ReadDecimal(); }
void DecimalValue::Write(io::DataOutputX& out) const { out.WriteDecimal(Val); }
// The %s verb on a number is part of the output format: 5 prints as &{%!s(int64=5)}, the text
// shown for map entries.
std::string DecimalValue::ToString() const { return Sprintf("&{%s}", Val); }

int IntValue::CompareTo(const Value* other) const {
  return CompareKind(*this, other,
                     [this](const IntValue& o) { return compare::CompareToInt(o.Val, Val); });
}
bool IntValue::Equals(const Value* other) const {
  return EqualsKind<IntValue>(other, [this](const IntValue& o) { return Val == o.Val; });
}
// Must stay paired with WriteInt: reading another width would shift everything that follows in the
// stream.
void IntValue::Read(io::DataInputX& in) { Val = in.ReadInt(); }
void IntValue::Write(io::DataOutputX& out) const { out.WriteInt(Val); }
std::string IntValue::ToString() const { return Sprintf("&{%s}", Val); }

int LongValue::CompareTo(const Value* other) const {
  return CompareKind(*this, other,
                     [this](const LongValue& o) { return compare::CompareToLong(o.Val, Val); });
}
bool LongValue::Equals(const Value* other) const {
  return EqualsKind<LongValue>(other, [this](const LongValue& o) { return Val == o.Val; });
}
void LongValue::Read(io::DataInputX& in) { Val = in.ReadLong(); }
void LongValue::Write(io::DataOutputX& out) const { out.WriteLong(Val); }
std::string LongValue::ToString() const { return Sprintf("&{%s}", Val); }

// CompareToFloat(other, this): 0 when equal, 1 when this is smaller, -1 otherwise (NaN).
int FloatValue::CompareTo(const Value* other) const {
  // 1.5 against 2.5 gives 1, so larger floats come first, as with the integers.
  return CompareKind(*this, other,
                     [this](const FloatValue& o) { return compare::CompareToFloat(o.Val, Val); });
}
bool FloatValue::Equals(const Value* other) const {
  // By ==, 0.0 and -0.0 are equal although their encoded bytes differ.
  return EqualsKind<FloatValue>(other, [this](const FloatValue& o) { return Val == o.Val; });
}
void FloatValue::Read(io::DataInputX& in) { Val = in.ReadFloat(); }
void FloatValue::Write(io::DataOutputX& out) const { out.WriteFloat(Val); }
std::string FloatValue::ToString() const { return Sprintf("&{%s}", Val); }

int DoubleValue::CompareTo(const Value* other) const {
  return CompareKind(*this, other,
                     [this](const DoubleValue& o) { return compare::CompareToDouble(o.Val, Val); });
}
bool DoubleValue::Equals(const Value* other) const {
  // A DoubleValue holding NaN is unequal even to itself, so a list or map containing one does not
  // equal itself either.
  return EqualsKind<DoubleValue>(other, [this](const DoubleValue& o) { return Val == o.Val; });
}
void DoubleValue::Read(io::DataInputX& in) { Val = in.ReadDouble(); }
void DoubleValue::Write(io::DataOutputX& out) const { out.WriteDouble(Val); }
std::string DoubleValue::ToString() const { return Sprintf("&{%s}", Val); }

std::shared_ptr<BoolValue> NewBoolValue(bool v) { return std::make_shared<BoolValue>(v); }
// ListValue::AddLong and MapValue::PutLong store this kind, and MapValue::GetLong reads back no
// other.
std::shared_ptr<DecimalValue> NewDecimalValue(int64_t v) {
  return std::make_shared<DecimalValue>(v);
}
std::shared_ptr<IntValue> NewIntValue(int32_t v) { return std::make_shared<IntValue>(v); }
std::shared_ptr<LongValue> NewLongValue(int64_t v) { return std::make_shared<LongValue>(v); }
std::shared_ptr<FloatValue> NewFloatValue(float v) { return std::make_shared<FloatValue>(v); }
std::shared_ptr<DoubleValue> NewDoubleValue(double v) { return std::make_shared<DoubleValue>(v); }

}  // namespace tarvek::value
