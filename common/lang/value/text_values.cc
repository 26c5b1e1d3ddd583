/*
 * Implements the two text kinds: comparison, equality, body reading and writing, and the text
 * form. CompareKind and EqualsKind settle a null or foreign other first, so the lambdas see a
 * value of the same kind. Read and Write handle the body alone, since the type code belongs to
 * ReadValue and WriteValue.
 */
#include "common/lang/value/text_values.h"

#include <utility>

#include "common/base/format.h"
#include "common/util/compare/compare.h"

namespace tarvek::value {

int TextValue::CompareTo(const Value* other) const {
  return CompareKind(*this, other,
                     [this](const TextValue& o) { return compare::CompareToString(o.Val, Val); });
}
bool TextValue::Equals(const Value* other) const {
  return EqualsKind<TextValue>(other, [this](const TextValue& o) { return Val == o.Val; });
}
void TextValue::Read(io::DataInputX& in) { Val = in.ReadText(); }
void TextValue::Write(io::DataOutputX& out) const { out.WriteText(Val); }
std::string TextValue::ToString() const { return "&{" + Val + "}"; }

int TextHashValue::CompareTo(const Value* other) const {
  // The other value goes first, which turns the helper's ascending order into a descending one: 7
  // against 3 calls CompareToInt(3, 7) and gives -1.
  return CompareKind(*this, other,
                     [this](const TextHashValue& o) { return compare::CompareToInt(o.Val, Val); });
}
bool TextHashValue::Equals(const Value* other) const {
  return EqualsKind<TextHashValue>(other, [this](const TextHashValue& o) { return Val == o.Val; });
}
void TextHashValue::Read(io::DataInputX& in) { Val = in.ReadInt(); }
void TextHashValue::Write(io::DataOutputX& out) const { out.WriteInt(Val); }
std::string TextHashValue::ToString() const { return Sprintf("&{%s}", Val); }

std::shared_ptr<TextValue> NewTextValue(std::string v) {
  return std::make_shared<TextValue>(std::move(v));
}
std::shared_ptr<TextHashValue> NewTextHashValue(int32_t v) {
  return std::make_shared<TextHashValue>(v);
}

}  // namespace tarvek::value
