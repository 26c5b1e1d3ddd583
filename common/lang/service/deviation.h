// The standard deviation of n times from their sum and the sum of their squares, in signed
// 64-bit integer arithmetic that wraps: avg = sum / n, x = sqr_sum - 2 avg sum + n avg avg,
// variance = x / n (divisions truncate), answer sqrt(variance). 0 when n is 0 or the variance is
// negative. Times 10 and 20 (n 2, sum 30, sqr_sum 500) give 5.
#pragma once

#include <cstdint>

namespace tarvek::service {

double StdDeviation(int64_t n, int64_t sum, int64_t sqr_sum);

}  // namespace tarvek::service
