// Wrapping integer arithmetic and checked float-to-integer conversion.
//
// The wire model lets some sums and products wrap around (two's complement). Signed overflow is
// undefined in C++, so every such operation goes through these helpers, which compute in the
// unsigned type and convert back.
#pragma once

#include <concepts>
#include <cstdint>
#include <type_traits>

namespace tarvek {

template <std::signed_integral T>
constexpr T WrapAdd(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}
template <std::signed_integral T>
constexpr T WrapSub(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
}
template <std::signed_integral T>
constexpr T WrapMul(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) * static_cast<U>(b));
}
template <std::signed_integral T>
constexpr T WrapNeg(T a) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(U(0) - static_cast<U>(a));
}

// Float to integer, truncated toward zero. NaN gives 0; a value outside the target's range
// saturates to the nearest bound.
int64_t FloatToInt64(double v);
int32_t FloatToInt32(double v);

}  // namespace tarvek
