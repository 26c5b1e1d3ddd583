/*
 * Builds an exception from class name, message, stack and esc, in that order, and checks that its
 * error text puts esc before the stack.
 */
#include "common/util/exception/exception.h"

#include <gtest/gtest.h>

#include "common/base/format.h"

namespace tarvek::exception {
namespace {

TEST(ExceptionTest, FieldsInOrderAndErrorTextWithEscBeforeStack) {
  const CustomException e = NewCustomException("ValueError", "bad value", "at f()\nat g()", "true");
  EXPECT_EQ(e.ErrorClassName, "ValueError");
  EXPECT_EQ(e.ErrorMessage, "bad value");
  EXPECT_EQ(e.ErrorStack, "at f()\nat g()");
  EXPECT_EQ(e.ErrorEsc, "true");
  const std::string want = "name:ValueError\n,message:bad value\n,esc:true\n,stack:at f()\nat g()";
  EXPECT_EQ(e.Error(), want);
  // Formatting with %v must go through the same text as Error().
  EXPECT_EQ(Sprintf("%v", e), want);
}

}  // namespace
}  // namespace tarvek::exception
