/*
 * Converts typed values to JSON by switching on the type code, and bytes to hex text. Lists and
 * both map kinds call ValueToJson again for their elements, so nested containers become nested
 * JSON. The casts are unchecked and rely on each code belonging to exactly the class named in its
 * case.
 */
#include "common/lang/value/value_json.h"

#include <string>

#include "common/base/format.h"
#include "common/lang/value/array_values.h"
#include "common/lang/value/int_map_value.h"
#include "common/lang/value/list_value.h"
#include "common/lang/value/map_value.h"
#include "common/lang/value/number_values.h"
#include "common/lang/value/text_values.h"

namespace tarvek::value {
namespace {

// An absent array and an empty one both give [], because the result starts as an array and not as
// JSON null.
template <typename T>
nlohmann::ordered_json ArrayToJson(const std::optional<std::vector<T>>& v) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  if (v) {
    for (const T& e : *v) out.push_back(e);
  }
  return out;
}

}  // namespace

nlohmann::ordered_json ValueToJson(const Value* v) {
  if (v == nullptr) return nullptr;
  switch (v->GetValueType()) {
    case kTypeNull:
      return nullptr;
    case kTypeBool:
      return static_cast<const BoolValue*>(v)->Val;
    case kTypeDecimal:
      return static_cast<const DecimalValue*>(v)->Val;
    case kTypeInt:
      return static_cast<const IntValue*>(v)->Val;
    case kTypeLong:
      return static_cast<const LongValue*>(v)->Val;
    case kTypeFloat:
      return static_cast<const FloatValue*>(v)->Val;
    case kTypeDouble:
      return static_cast<const DoubleValue*>(v)->Val;
    case kTypeText:
      return static_cast<const TextValue*>(v)->Val;
    case kTypeIntArray:
      return ArrayToJson(static_cast<const IntArray*>(v)->Val);
    case kTypeFloatArray:
      return ArrayToJson(static_cast<const FloatArray*>(v)->Val);
    case kTypeTextArray:
      return ArrayToJson(static_cast<const TextArray*>(v)->Val);
    case kTypeLongArray:
      return ArrayToJson(static_cast<const LongArray*>(v)->Val);
    case kTypeList: {
      const auto* list = static_cast<const ListValue*>(v);
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (int i = 0; i < list->Size(); ++i) out.push_back(ValueToJson(list->Get(i).get()));
      return out;
    }
    case kTypeMap: {
      const auto* map = static_cast<const MapValue*>(v);
      // Starting from object() makes an empty map print as {}; ordered_json then keeps the members
      // in the order in which Keys yields them.
      nlohmann::ordered_json out = nlohmann::ordered_json::object();
      for (auto keys = map->Keys(); keys->HasMoreElements();) {
        std::string key = keys->NextString();
        // Get returns a shared pointer that lives to the end of the statement, so the raw pointer
        // stays valid during the recursion.
        out[key] = ValueToJson(map->Get(key).get());
      }
      return out;
    }
    case kTypeIntMap: {
      const auto* map = static_cast<const IntMapValue*>(v);
      nlohmann::ordered_json out = nlohmann::ordered_json::object();
      for (auto keys = map->Keys(); keys->HasMoreElements();) {
        const int32_t key = keys->NextInt();
        // JSON member names must be texts, so the number is turned into one: key -5 becomes "-5".
        out[ToText(key)] = ValueToJson(map->Get(key).get());
      }
      return out;
    }
    // Summaries, text hashes, blobs and IP4 values end here and become JSON strings, as would a
    // newly added kind without a case of its own.
    default:
      return v->ToString();
  }
}

std::string HexText(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High half first: 0x1b gives index 1, then index 11, so "1b". Each byte yields exactly two
    // characters, which is what the reserve counts on.
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

}  // namespace tarvek::value
