// Helpers shared by the packs that carry a tag map with a cached 64-bit tag hash (tag count, tag
// log and log-sink packs) and a map of measured values.
//
// Tag hash: Hash64 over the tags serialised as a map value (the byte 80 and the map body). The
// pack computes it on its first write of a non-empty tag map and keeps it, so equal tag maps
// travel with equal hashes; the bytes hashed are the bytes written.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/base/bytes.h"
#include "common/base/format.h"
#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "common/lang/value/map_value.h"
#include "common/lang/value/number_values.h"
#include "common/lang/value/text_values.h"
#include "common/lang/value/value.h"

namespace tarvek::pack {

// The tags as a map value: 80 and the map body; an absent map gives the empty map's bytes.
Bytes TagBytes(const value::MapValue* tags);

// Writes the tag hash (decimal) and the tags (80 and the map body). A non-zero `cached` is
// written as it is; with 0 and at least one tag the hash is computed over the very bytes then
// written; with no tags 0 is written. Returns the hash to keep (0 when there are no tags).
int64_t WriteTagsWithHash(io::DataOutputX& out, const value::MapValue* tags, int64_t cached);

// A stored number as a double and as an integer: decimal, int and long values as themselves,
// float and double values (the integer truncated toward zero, saturating), summaries by their
// averages; any other kind or an absent value gives 0.
double ValueAsDouble(const value::Value* v);
int64_t ValueAsLong(const value::Value* v);

// How Put stores a 16-bit signed or a 32/64-bit unsigned integer: the tag count pack as a
// decimal, the tag log pack as the text of its digits.
enum class WideIntForm { kDecimal, kText };

// The value that Put stores for a field given as a C++ value:
//   a Value (shared pointer)      itself ("<nil>" text when null)
//   text                          TextValue
//   32/64-bit signed integer      DecimalValue
//   16-bit signed, 32/64-bit unsigned   by `form` (an unsigned above the signed range keeps its
//                                 bits and reads negative)
//   float / double                FloatValue / DoubleValue
//   nullptr                       TextValue "<nil>"
//   bool, 8-bit and unsigned 16-bit integers, anything with ToString()
//                                 TextValue of the default text (true/false, digits, ToString)
template <WideIntForm form, typename T>
value::ValuePtr FieldValue(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return value::NewTextValue("<nil>");
  } else if constexpr (requires { std::dynamic_pointer_cast<value::Value>(v); }) {
    if (v == nullptr) return value::NewTextValue("<nil>");
    return std::static_pointer_cast<value::Value>(v);
  } else if constexpr (std::is_same_v<D, bool>) {
    return value::NewTextValue(v ? "true" : "false");
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    return value::NewTextValue(v == nullptr ? "<nil>" : std::string(v));
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return value::NewTextValue(std::string(std::string_view(v)));
  } else if constexpr (std::is_same_v<D, float>) {
    return value::NewFloatValue(v);
  } else if constexpr (std::is_same_v<D, double>) {
    return value::NewDoubleValue(v);
  } else if constexpr (std::is_integral_v<D>) {
    constexpr bool kWide = std::is_signed_v<D> ? sizeof(D) >= 4 : false;
    constexpr bool kByForm = std::is_signed_v<D> ? sizeof(D) == 2 : sizeof(D) >= 4;
    if constexpr (kWide || (kByForm && form == WideIntForm::kDecimal)) {
      return value::NewDecimalValue(static_cast<int64_t>(static_cast<uint64_t>(v)));
    } else if constexpr (std::is_signed_v<D>) {
      return value::NewTextValue(ToText(static_cast<int64_t>(v)));
    } else {
      return value::NewTextValue(ToText(static_cast<uint64_t>(v)));
    }
  } else if constexpr (requires { v.ToString(); }) {
    return value::NewTextValue(std::string(v.ToString()));
  } else {
    static_assert(sizeof(D) == 0, "no field form for this type");
  }
}

// Reads the part shared by the tag count and tag log packs after the header: the reserved byte,
// category, hash and the two maps; a value that is not a map raises "<kind>: <what> are not a map".
struct TagPackBody {
  std::string category;
  int64_t tag_hash = 0;
  std::shared_ptr<value::MapValue> tags;
  std::shared_ptr<value::MapValue> values;
};
TagPackBody ReadTagPackBody(io::DataInputX& in, const char* kind, const char* values_name);

}  // namespace tarvek::pack
