#include "common/lang/value/map_value.h"

#include <utility>

#include "common/lang/value/keyed_table.h"
#include "common/lang/value/number_values.h"
#include "common/lang/value/text_values.h"

namespace tarvek::value {

void MapValue::Put(std::string_view k, ValuePtr v) {
  table_.Assign(k, RequirePresent(std::move(v)));
}
void MapValue::PutString(std::string_view k, std::string text) {
  table_.Assign(k, NewTextValue(std::move(text)));
}
void MapValue::PutLong(std::string_view k, int64_t n) { table_.Assign(k, NewDecimalValue(n)); }

void MapValue::PutAll(const MapValue& other) {
  for (auto& [key, v] : keyed::Entries(other.table_)) table_.Assign(key, std::move(v));
}

std::shared_ptr<ListValue> MapValue::NewList(std::string_view k) {
  auto list = NewListValue();
  table_.Assign(k, list);
  return list;
}

ValuePtr MapValue::Get(std::string_view k) const { return table_.Get(k); }

std::string MapValue::GetString(std::string_view k) const {
  const ValuePtr v = table_.Get(k);
  const auto* text = dynamic_cast<const TextValue*>(v.get());
  return text != nullptr ? text->Val : std::string();
}

bool MapValue::GetBool(std::string_view k) const {
  const ValuePtr v = table_.Get(k);
  const auto* b = dynamic_cast<const BoolValue*>(v.get());
  return b != nullptr && b->Val;
}

int64_t MapValue::GetLong(std::string_view k) const {
  const ValuePtr v = table_.Get(k);
  const auto* d = dynamic_cast<const DecimalValue*>(v.get());
  return d != nullptr ? d->Val : 0;
}

float MapValue::GetFloat(std::string_view k) const {
  const ValuePtr v = table_.Get(k);
  const auto* f = dynamic_cast<const FloatValue*>(v.get());
  return f != nullptr ? f->Val : 0;
}

int MapValue::CompareTo(const Value* other) const {
  if (other == nullptr) return 0;
  const auto* o = dynamic_cast<const MapValue*>(other);
  if (o == nullptr) return CodeDifference(*this, *other);
  return keyed::CompareTables(table_, o->table_);
}

bool MapValue::Equals(const Value* other) const {
  const auto* o = dynamic_cast<const MapValue*>(other);
  return o != nullptr && keyed::EqualTables(table_, o->table_);
}

void MapValue::Read(io::DataInputX& in) {
  keyed::ReadTable(table_, in, [&in] { return in.ReadText(); });
}

void MapValue::Write(io::DataOutputX& out) const {
  keyed::WriteTable(table_, out, [&out](const std::string& k) { out.WriteText(k); });
}

std::string MapValue::ToString() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, v] : keyed::Entries(table_)) {
    if (!first) out += ',';
    first = false;
    out += key;
    out += '=';
    out += v->RecordText();
  }
  out += '}';
  return out;
}

std::shared_ptr<MapValue> NewMapValue() { return std::make_shared<MapValue>(); }

io::DataOutputX& WriteMapValue(io::DataOutputX& out, const MapValue& map) {
  out.WriteByte(kTypeMap);
  map.Write(out);
  return out;
}

std::shared_ptr<MapValue> ReadMapValue(io::DataInputX& in) {
  if (in.ReadByte() != kTypeMap) return nullptr;
  auto map = NewMapValue();
  map->Read(in);
  return map;
}

}  // namespace tarvek::value
