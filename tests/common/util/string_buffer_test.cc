#include "common/util/stringutil/string_buffer.h"

#include <gtest/gtest.h>

namespace tarvek::stringutil {
namespace {

TEST(StringBufferTest, AppendsAndFormats) {
  StringBuffer sb = NewStringBuffer();
  sb.Append("a").AppendFormat("[%d:%s]", 7, "x").AppendLine("b");
  EXPECT_EQ(sb.ToString(), "a[7:x]b\n");
}

TEST(StringBufferTest, IndentPrecedesEveryAppendAndClearResetsIt) {
  StringBuffer sb(2);
  sb.AppendLine("line").Append("x").AppendFormat("%v", 1);
  EXPECT_EQ(sb.ToString(), "\t\tline\n\t\tx\t\t1");
  sb.Clear();
  EXPECT_EQ(sb.ToString(), "");
  sb.AppendLine("y");
  EXPECT_EQ(sb.ToString(), "y\n");
}

}  // namespace
}  // namespace tarvek::stringutil
