// JSON text of a small value tree, in the one fixed form that message steps and log bodies carry.
//
//   null, true, false          as they are
//   integer (int64)            decimal
//   double                     the fewest significant digits that read back to the same double;
//                              plain decimal when the value is 0 or 1e-6 <= |v| < 1e21 (3.0 is
//                              "3", -0.0 is "-0"), else exponent form with a sign and at least two
//                              exponent digits, but one for a negative one-digit exponent
//                              ("1e-7", "1.5e+21", "1e-100"). NaN and infinities have no JSON
//                              form: the whole encoding fails with
//                              "json: unsupported value: NaN" (or "+Inf", "-Inf").
//   text                       a JSON string: '"' and '\' escaped, \n \r \t, other control
//                              characters as \u00XX, '<' '>' '&' as \u003c \u003e \u0026,
//                              U+2028 and U+2029 as \u2028 \u2029, and every byte that does not
//                              belong to a valid UTF-8 sequence as \ufffd; the rest as it is
//   bytes                      a JSON string of their Base64 (standard alphabet, '=' filled)
//   array                      "[" elements separated by "," "]"
//   object                     "{" "key":value separated by "," "}", keys escaped as texts and
//                              written in ascending byte order; a key given more than once is
//                              written once, with the last value given for it
//
// No white space anywhere.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/base/bytes.h"
#include "common/base/result.h"

namespace tarvek::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
// Members in the order given; the encoder sorts a view of them, never the object itself.
using Object = std::vector<Member>;

// One JSON value: null (the default), a boolean, a 64-bit integer, a double, a text, bytes, an
// array or an object. Values own their children.
class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kDouble, kText, kBytes, kArray, kObject };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, char>) Value(T v) : v_(int64_t{v}) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Bytes v) : v_(std::move(v)) {}
  Value(Array v) : v_(std::move(v)) {}
  Value(Object v) : v_(std::move(v)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  // Accessors for the value's own kind; another kind is a bug (CHECK).
  bool bool_value() const;
  int64_t int_value() const;
  double double_value() const;
  const std::string& text() const;
  const Bytes& bytes() const;
  const Array& array() const;
  Array& array();
  const Object& object() const;
  Object& object();

 private:
  // In the order of Kind.
  std::variant<std::monostate, bool, int64_t, double, std::string, Bytes, Array, Object> v_;
};

// The JSON text of `v`, or the error of the first NaN or infinite double met in it.
Result<std::string> EncodeJson(const Value& v);
// Appends the JSON string of a text (quotes included), as EncodeJson writes it: for writers of
// a known shape that need no value tree.
void AppendString(std::string& out, std::string_view text);

}  // namespace tarvek::json
