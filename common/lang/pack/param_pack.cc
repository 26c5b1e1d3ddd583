#include "common/lang/pack/param_pack.h"

#include <utility>
#include <vector>

#include "common/base/format.h"
#include "common/lang/value/number_values.h"
#include "common/lang/value/text_values.h"
#include "common/lang/value/value_json.h"

namespace tarvek::pack {

void ParamPack::Write(io::DataOutputX& out) const {
  header.Write(out);
  out.WriteInt(Id);
  out.WriteDecimal(Request);
  out.WriteDecimal(Response);
  // One pass under the map's lock: the count written is that of the entries written, and the
  // keys and values are written where they are stored. Every entry holds a value (Put).
  table_.ForEach([&out](int64_t count) { out.WriteDecimal(count); },
                 [&out](const std::string& key, const value::ValuePtr& v) {
                   out.WriteText(key);
                   value::WriteValue(out, *v);
                 });
}

void ParamPack::Read(io::DataInputX& in) {
  header.Read(in);
  Id = in.ReadInt();
  Request = in.ReadDecimal();
  Response = in.ReadDecimal();
  const int64_t count = in.ReadDecimal();
  for (int64_t i = 0; i < count; ++i) {
    std::string key = in.ReadText();
    value::ValuePtr v = value::ReadValue(in);
    Put(key, std::move(v));
  }
}

std::string ParamPack::ToString() const {
  return "ParamPack" + header.ToString() +
         Sprintf("\nId=%d\nRequest=%d\nResponse=%d\n", Id, Request, Response) + table_.ToString();
}

nlohmann::ordered_json ParamPack::ToJson() const {
  nlohmann::ordered_json out = header.ToJson();
  out["Id"] = Id;
  out["Request"] = Request;
  out["Response"] = Response;
  nlohmann::ordered_json table = nlohmann::ordered_json::object();
  for (const std::string& key : table_.KeyArray())
    table[key] = value::ValueToJson(table_.Get(key).get());
  out["table"] = std::move(table);
  return out;
}

value::ValuePtr ParamPack::Get(std::string_view key) const {
  value::ValuePtr v = table_.Get(key);
  if (v == nullptr) return value::NULL_VALUE();
  return v;
}

std::shared_ptr<value::MapValue> ParamPack::GetMap(std::string_view key) const {
  return std::dynamic_pointer_cast<value::MapValue>(table_.Get(key));
}

std::string ParamPack::GetString(std::string_view key) const {
  value::ValuePtr v = table_.Get(key);
  if (v == nullptr || v->GetValueType() != value::kTypeText) return "";
  return static_cast<const value::TextValue&>(*v).Val;
}

int64_t ParamPack::GetLong(std::string_view key) const {
  value::ValuePtr v = table_.Get(key);
  if (v == nullptr || v->GetValueType() != value::kTypeDecimal) return 0;
  return static_cast<const value::DecimalValue&>(*v).Val;
}

void ParamPack::PutString(std::string_view key, std::string text) {
  table_.Put(key, value::NewTextValue(std::move(text)));
}

void ParamPack::PutLong(std::string_view key, int64_t n) {
  table_.Put(key, value::NewDecimalValue(n));
}

void ParamPack::Put(std::string_view key, value::ValuePtr v) {
  if (v == nullptr) v = value::NULL_VALUE();
  table_.Put(key, std::move(v));
}

ParamPack& ParamPack::SetMapValue(const value::MapValue* map) {
  if (map == nullptr) return *this;
  for (auto keys = map->Keys(); keys->HasMoreElements();) {
    std::string key = keys->NextString();
    value::ValuePtr v = map->Get(key);
    if (v != nullptr) Put(key, std::move(v));  // nullptr: removed while we walked
  }
  return *this;
}

ParamPack& ParamPack::ToResponse() {
  if (Request != 0) {
    Response = Request;
    Request = 0;
  }
  return *this;
}

}  // namespace tarvek::pack
