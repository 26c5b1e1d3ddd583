/*
 * Keeps values under integer keys in one linked table, which all methods work on. The typed puts
 * wrap their argument in a new value object, and the typed getters return a default when the
 * stored kind does not match. Comparing, reading and writing go through the keyed helpers, with
 * this class supplying the 4-byte key form.
 */
#include "common/lang/value/int_map_value.h"

#include <utility>

#include "common/base/format.h"
#include "common/lang/value/keyed_table.h"
#include "common/lang/value/number_values.h"
#include "common/lang/value/text_values.h"

namespace tarvek::value {

// The check runs before the table is touched, so a refused value changes nothing. ToString depends
// on it, as it dereferences the values it walks without a null test.
void IntMapValue::Put(int32_t k, ValuePtr v) { table_.Put(k, RequirePresent(std::move(v))); }
void IntMapValue::PutString(int32_t k, std::string text) {
  table_.Put(k, NewTextValue(std::move(text)));
}
void IntMapValue::PutLong(int32_t k, int64_t n) { table_.Put(k, NewDecimalValue(n)); }

std::shared_ptr<ListValue> IntMapValue::NewList(int32_t k) {
  auto list = NewListValue();
  // The table and the caller share the same list, so what is added after this call shows up in the
  // map. A value already under k is replaced.
  table_.Put(k, list);
  return list;
}

std::string IntMapValue::GetString(int32_t k) const {
  // This local keeps a share of the value, so the raw pointer cast from it stays valid until the
  // text is copied out. A missing key gives a null pointer, which the cast passes through.
  const ValuePtr v = table_.Get(k);
  const auto* text = dynamic_cast<const TextValue*>(v.get());
  return text != nullptr ? text->Val : std::string();
}

bool IntMapValue::GetBool(int32_t k) const {
  const ValuePtr v = table_.Get(k);
  const auto* b = dynamic_cast<const BoolValue*>(v.get());
  // A stored false, a missing key and a value of another kind all give the same result.
  return b != nullptr && b->Val;
}

int IntMapValue::CompareTo(const Value* other) const {
  // Must precede the dereference of other below. A result of 0 therefore does not prove equality:
  // for a null other, Equals returns false.
  if (other == nullptr) return 0;
  const auto* o = dynamic_cast<const IntMapValue*>(other);
  if (o == nullptr) return CodeDifference(*this, *other);
  return keyed::CompareTables(table_, o->table_);
}

bool IntMapValue::Equals(const Value* other) const {
  const auto* o = dynamic_cast<const IntMapValue*>(other);
  return o != nullptr && keyed::EqualTables(table_, o->table_);
}

void IntMapValue::Read(io::DataInputX& in) {
  keyed::ReadTable(table_, in, [&in] { return in.ReadInt(); });
}

void IntMapValue::Write(io::DataOutputX& out) const {
  keyed::WriteTable(table_, out, [&out](int32_t k) { out.WriteInt(k); });
}

std::string IntMapValue::ToString() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, v] : keyed::Entries(table_)) {
    if (!first) out += ',';
    first = false;
    out += Sprintf("%d=", key);
    out += v->RecordText();
  }
  out += '}';
  return out;
}

io::DataOutputX& IntMapValue::WriteValue(io::DataOutputX& out) const {
  out.WriteByte(kTypeIntMap);
  Write(out);
  return out;
}

std::shared_ptr<IntMapValue> NewIntMapValue() { return std::make_shared<IntMapValue>(); }

}  // namespace tarvek::value
