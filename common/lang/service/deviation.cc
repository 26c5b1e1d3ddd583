#include "common/lang/service/deviation.h"

#include <cmath>
#include <limits>

#include "common/base/arith.h"

namespace tarvek::service {
namespace {

// Truncating division that wraps where the quotient does not fit (INT64_MIN / -1).
int64_t WrapDiv(int64_t a, int64_t b) {
  if (b == -1) return WrapNeg(a);
  return a / b;
}

}  // namespace

double StdDeviation(int64_t n, int64_t sum, int64_t sqr_sum) {
  if (n == 0) return 0;
  const int64_t avg = WrapDiv(sum, n);
  const int64_t x = WrapAdd(WrapSub(sqr_sum, WrapMul(WrapMul(int64_t{2}, avg), sum)),
                            WrapMul(WrapMul(n, avg), avg));
  const int64_t variance = WrapDiv(x, n);
  if (variance < 0) return 0;
  return std::sqrt(static_cast<double>(variance));
}

}  // namespace tarvek::service
