#include "common/base/arith.h"

#include <cmath>

namespace tarvek {

int64_t FloatToInt64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; every double below it (and at or above -2^63) truncates into
  // range. INT64_MAX itself is not a double: converting it would give 2^63, out of range.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (v >= kTwo63) return INT64_MAX;
  if (v < -kTwo63) return INT64_MIN;
  return static_cast<int64_t>(v);
}

int32_t FloatToInt32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0) return INT32_MAX;
  if (v <= -2147483649.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace tarvek
