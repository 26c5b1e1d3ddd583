// CInt: a tolerant cast of a loosely typed value to a signed 32-bit integer. It never fails.
//
// No value gives 0; a text gives its signed decimal value in the 64-bit range (0 when it does not
// parse); a signed 64-bit integer gives its low 32 bits, and so does a parsed text; a value of any
// other kind (boolean, 32-bit integer, float, ...) gives 0.
#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvek::castutil {

int32_t CInt(std::string_view text);
int32_t CInt(int64_t value);

// Any value: an empty std::any is no value; std::string, std::string_view and const char* (a null
// one is no value) are texts; int64_t is the 64-bit integer. Taken only as an exact std::any so
// that texts and integers at a call site reach the overloads above without ambiguity.
template <std::same_as<std::any> Any>
int32_t CInt(const Any& value) {
  if (!value.has_value()) return 0;
  if (const auto* s = std::any_cast<std::string>(&value)) return CInt(std::string_view(*s));
  if (const auto* s = std::any_cast<std::string_view>(&value)) return CInt(*s);
  if (const auto* s = std::any_cast<const char*>(&value)) {
    return *s == nullptr ? 0 : CInt(std::string_view(*s));
  }
  if (const auto* v = std::any_cast<int64_t>(&value)) return CInt(*v);
  return 0;
}

// A boolean is not an integer here; refuse it rather than let it convert to int64_t.
template <std::same_as<bool> Bool>
int32_t CInt(Bool) = delete;

}  // namespace tarvek::castutil
