/*
 * Derives a standard deviation from running totals, with no samples kept, and adds fixed multiples
 * of a deviation to a mean.
 */
#include "common/util/mathutil/mathutil.h"

#include <cmath>

#include "common/base/arith.h"

namespace tarvek::mathutil {

double GetStandardDeviation(int32_t count, int64_t sum, int64_t sum_sq) {
  if (count == 0 || sum_sq == 0) return 0;
  const double average = static_cast<double>(sum) / count;
  const double mean_square = static_cast<double>(sum_sq) / count;
  // With equal samples, rounding can leave the difference slightly below zero; fabs keeps sqrt
  // from giving NaN.
  const double result = std::sqrt(std::fabs(mean_square - average * average));
  return std::isnan(result) ? 0 : result;
}

int32_t GetPct90(int32_t average, double deviation) {
  return FloatToInt32(average + 1.282 * deviation);
}

int32_t GetPct95(int32_t average, double deviation) {
  return FloatToInt32(average + 1.645 * deviation);
}

}  // namespace tarvek::mathutil
