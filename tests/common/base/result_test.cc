/*
 * Half, which fails for odd numbers, supplies both outcomes, and the tests read them through ok(),
 * value(), error() and partial(). Asking a failure for value() has to end the process, while
 * error() and partial() may be read on either outcome.
 */
#include "common/base/result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvek {
namespace {

Result<int> Half(int n) {
  if (n % 2 != 0) return Result<int>::Failure("odd: " + std::to_string(n));
  return n / 2;
}

TEST(ResultTest, ValueOrErrorText) {
  const Result<int> good = Half(8);
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 4);
  EXPECT_EQ(good.error(), "");

  const Result<int> bad = Half(7);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "odd: 7");
}

// Asking a failure for its value is a bug, whatever the way of asking: it must not give T's
// default as if it were a result.
TEST(ResultDeathTest, ValueOfAFailureFailsACheck) {
  EXPECT_DEATH((void)Half(7).value(),
               "CHECK failed: ok\\(\\).*value\\(\\) of a failed result: odd: 7");
  const Result<int> bad = Half(7);
  EXPECT_DEATH((void)bad.value(), "odd: 7");
  Result<std::string> text = Result<std::string>::Failure("gone");
  EXPECT_DEATH((void)text.value(), "gone");
  // EXPECT_DEATH runs its statement in a child process, so this move leaves text in the test
  // itself untouched.
  EXPECT_DEATH((void)std::move(text).value(), "gone");
}

TEST(ResultTest, FailureKeepsAPartialValueAndNeverHasAnEmptyError) {
  const auto partial = Result<std::vector<int>>::Failure("cut short", {1, 2});
  EXPECT_FALSE(partial.ok());
  EXPECT_EQ(partial.partial(), (std::vector<int>{1, 2}));
  // With no partial given, a failure holds a default int, 0; a success gives its value, 8 / 2 = 4.
  EXPECT_EQ(Half(7).partial(), 0);
  EXPECT_EQ(Half(8).partial(), 4);

  // An empty text is replaced, since an empty error() is what a success returns.
  EXPECT_EQ(Result<std::string>::Failure("").error(), "unknown error");
  EXPECT_EQ(Result<void>::Failure("").error(), "unknown error");
  EXPECT_TRUE(Result<void>().ok());
}

TEST(ResultTest, ValueMovesOutOfATemporary) {
  std::string taken = Result<std::string>(std::string(100, 'x')).value();
  EXPECT_EQ(taken.size(), 100u);
}

}  // namespace
}  // namespace tarvek
