// Attribute values and lists for the attribute and step tests, written as short expressions:
//   Attrs({{"db.system", Str("mysql")}, {"http.status_code", Int(503)}})
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "agent/otlp/otlp_proto.h"

namespace tarvek::agent::otlp::testing {

using Attr = std::pair<std::string, AnyValue>;

// Sets the string kind even for empty text, unlike Empty().
inline AnyValue Str(std::string_view v) {
  AnyValue a;
  a.set_string_value(std::string(v));
  return a;
}
// The helper chosen decides the kind: Int(5) and Dbl(5) are different values.
inline AnyValue Int(int64_t v) {
  AnyValue a;
  a.set_int_value(v);
  return a;
}
inline AnyValue Dbl(double v) {
  AnyValue a;
  a.set_double_value(v);
  return a;
}
inline AnyValue Bool(bool v) {
  AnyValue a;
  a.set_bool_value(v);
  return a;
}
inline AnyValue Raw(std::string_view bytes) {
  AnyValue a;
  a.set_bytes_value(std::string(bytes));
  return a;
}
// No kind is set at all.
inline AnyValue Empty() { return AnyValue(); }
// Asking for the mutable array selects that kind before the loop, so an empty list gives an empty
// array, not an unset value.
inline AnyValue Array(std::initializer_list<AnyValue> values) {
  AnyValue a;
  auto* array = a.mutable_array_value();
  for (const AnyValue& v : values) *array->add_values() = v;
  return a;
}
// Appends in the given order without merging, so a repeated key yields two entries.
inline void Fill(KeyValues& list, std::initializer_list<Attr> attrs) {
  for (const auto& [key, value] : attrs) {
    KeyValue* kv = list.Add();
    kv->set_key(key);
    *kv->mutable_value() = value;
  }
}
// As with Array, no pairs still gives a value of the list kind.
inline AnyValue KvList(std::initializer_list<Attr> attrs) {
  AnyValue a;
  Fill(*a.mutable_kvlist_value()->mutable_values(), attrs);
  return a;
}
inline KeyValues Attrs(std::initializer_list<Attr> attrs) {
  KeyValues list;
  Fill(list, attrs);
  return list;
}

}  // namespace tarvek::agent::otlp::testing
