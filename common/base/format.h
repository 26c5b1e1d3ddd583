// Printf-style formatting with the verbs that the agent's log lines and messages use.
//
// Verbs: %v (plain form of any argument), %d, %s, %q, %f/%F, %e/%E, %g/%G, %x/%X, %o, %b, %c,
// %t, %T, %p and %%; flags '-', '+', ' ', '0', '#'; width and precision, also as '*'.
// Plain forms (%v): integers in decimal, booleans as true/false, the absent value as "<nil>",
// floats in the shortest text that reads back to the same value, in exponent form when the
// decimal exponent is below -4 or at least 6 ("1e+06", "123456", "1e-05", "0.0001"), texts as
// they are, byte arrays as "[1 2 3]", anything with ToString() through it.
// The '0' flag pads numbers only; texts and byte arrays pad with blanks.
// Type names (%T and the misuse forms) go by kind and width: bool, int8 .. int64, uint8 .. uint64
// (so a C++ int is "int32"), float32, float64, string, []uint8, <nil>; a value printed through
// ToString() is "object".
// Misuse is rendered in the text, never raised: a verb that does not fit its argument gives
// "%!d(string=abc)", a missing argument "%!d(MISSING)", surplus ones "%!(EXTRA int32=1, ...)".
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tarvek {

// One formatting argument. Built implicitly from the argument types the agent formats.
class FmtArg {
 public:
  enum class Kind { kNil, kBool, kInt, kUint, kFloat32, kFloat64, kText, kBytes, kStringer };

  FmtArg() : kind_(Kind::kNil) {}
  FmtArg(std::nullptr_t) : kind_(Kind::kNil) {}
  FmtArg(bool v) : kind_(Kind::kBool), u_(v) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, char>) FmtArg(T v) : kind_(Kind::kInt), bits_(sizeof(T) * 8), i_(v) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FmtArg(T v) : kind_(Kind::kUint), bits_(sizeof(T) * 8), u_(v) {}
  FmtArg(char v) : kind_(Kind::kInt), bits_(8), i_(v) {}
  FmtArg(float v) : kind_(Kind::kFloat32), f_(v) {}
  FmtArg(double v) : kind_(Kind::kFloat64), f_(v) {}
  FmtArg(std::string_view v) : kind_(Kind::kText), s_(v) {}
  FmtArg(const std::string& v) : kind_(Kind::kText), s_(v) {}
  FmtArg(const char* v) : kind_(v ? Kind::kText : Kind::kNil), s_(v ? v : "") {}
  FmtArg(std::span<const uint8_t> v) : kind_(Kind::kBytes), b_(v) {}
  FmtArg(const std::vector<uint8_t>& v) : kind_(Kind::kBytes), b_(v) {}
  // Anything with a ToString() method prints through it for %v and %s; a null pointer to such a
  // thing prints "<nil>".
  template <typename T>
  requires requires(const T& t) {
    { t.ToString() } -> std::convertible_to<std::string>;
  }
  FmtArg(const T& v)
      : kind_(Kind::kStringer), stringer_([&v] { return std::string(v.ToString()); }) {}
  template <typename P>
  requires requires(const P& p) {
    { p->ToString() } -> std::convertible_to<std::string>;
    { p == nullptr } -> std::convertible_to<bool>;
  }
  FmtArg(const P& p) : kind_(p == nullptr ? Kind::kNil : Kind::kStringer) {
    if (p != nullptr) stringer_ = [&p] { return std::string(p->ToString()); };
  }

  Kind kind() const { return kind_; }
  int bits() const { return bits_; }  // width of an integer argument: 8, 16, 32 or 64
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  bool bool_value() const { return u_ != 0; }
  double float_value() const { return f_; }
  std::string_view text() const { return s_; }
  std::span<const uint8_t> bytes() const { return b_; }
  std::string stringer_text() const { return stringer_ ? stringer_() : std::string(); }

 private:
  Kind kind_;
  int bits_ = 64;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string_view s_;
  std::span<const uint8_t> b_;
  std::function<std::string()> stringer_;
};

// Formats `args` by `format`. Arguments are only borrowed for the duration of the call.
std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg()};
  return SprintfArgs(format, std::span<const FmtArg>(list, sizeof...(Args)));
}

// The plain (%v) text of one value, as Sprintf("%v", v) gives it.
template <typename T>
std::string ToText(const T& v) {
  return Sprintf("%v", v);
}

}  // namespace tarvek
