/*
 * Checks that a passing `CHECK` costs no detail and that a failing one reports its condition,
 * place and detail before the process dies.
 */
#include "common/base/check.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace tarvek {
namespace {

// A view need not end in a zero byte, so its length is passed along.
void Sink(std::string_view message) {
  // Runs in the dying child only; the death test reads standard error.
  std::fprintf(stderr, "sink:%.*s\n", static_cast<int>(message.size()), message.data());
}

TEST(CheckTest, PassingCheckEvaluatesNoDetail) {
  int evaluated = 0;
  CHECK(1 + 1 == 2) << (++evaluated);
  EXPECT_EQ(evaluated, 0);
}

TEST(CheckDeathTest, FailingCheckWritesConditionPlaceAndDetailThenAborts) {
  EXPECT_DEATH(
      {
        const int size = 3;
        CHECK(size > 4) << "size " << size;
      },
      "CHECK failed: size > 4 at .*check_test.cc:[0-9]+: size 3");
}

// The sink is set inside the death statement, so it changes the child process only and other tests
// keep their reporting.
TEST(CheckDeathTest, FailingCheckReachesTheSink) {
  EXPECT_DEATH(
      {
        SetCheckFailureSink(&Sink);
        CHECK(false);
      },
      "sink:CHECK failed: false at");
}

}  // namespace
}  // namespace tarvek
