/*
 * Checks that the color helpers add escape codes only while the process-wide flag is on.
 */
#include "common/util/ansi/ansi_print.h"

#include <gtest/gtest.h>

namespace tarvek::ansi {
namespace {

TEST(AnsiTest, WrapsWhileEnabled) {
  ASSERT_TRUE(enable.load());  // on from process start
  EXPECT_EQ(Red("err"), "\x1B[31merr\x1B[0m");
  EXPECT_EQ(Green("ok"), "\x1B[32mok\x1B[0m");
  EXPECT_EQ(Red(""), "\x1B[31m\x1B[0m");

  enable = false;
  EXPECT_EQ(Red("err"), "err");
  EXPECT_EQ(Green("ok"), "ok");
  // Puts the flag back for later tests in this process.
  enable = true;
}

}  // namespace
}  // namespace tarvek::ansi
