// Spread estimates of the 5-second transaction counter from running sums.
#pragma once

#include <cstdint>

namespace tarvek::mathutil {

// sqrt(|sum_sq/count - (sum/count)^2|) in 64-bit floating point; 0 when count or sum_sq is 0, or
// when the result is NaN.
double GetStandardDeviation(int32_t count, int64_t sum, int64_t sum_sq);

// average + 1.282 * deviation (GetPct90) or + 1.645 * deviation (GetPct95), truncated toward zero.
// NaN gives 0; a value outside the 32-bit range saturates to the nearest bound.
int32_t GetPct90(int32_t average, double deviation);
int32_t GetPct95(int32_t average, double deviation);

}  // namespace tarvek::mathutil
