/*
 * Checks Base64 with the standard alphabet and `=` padding, as a fresh string and appended to an
 * existing one.
 */
#include "common/base/base64.h"

#include <gtest/gtest.h>

namespace tarvek {
namespace {

TEST(Base64Test, EncodesWithPadding) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Three bytes make four letters: in `foob`, `foo` gives `Zm9v` and the lone `b` gives `Yg==`.
  // The zero bytes need an explicit length, as a C string would end at the first.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\x01\x02", "AQI="},
      {std::string_view("\0\0\0", 3), "AAAA"},
      {"\xFB\xEF\xFF", "++//"},  // the last two letters of the alphabet
      {"\xFF\xFF\xFE", "///+"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(c.in)), c.want) << c.in;
  }
}

// Each call pads its own input, so the result is two encodings side by side, not that of `fooba`.
TEST(Base64Test, AppendsToWhatIsThere) {
  std::string out = "x:";
  AppendBase64(out, AsBytes("foob"));
  AppendBase64(out, AsBytes("a"));
  EXPECT_EQ(out, "x:Zm9vYg==YQ==");
}

}  // namespace
}  // namespace tarvek
