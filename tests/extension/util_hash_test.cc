// tarvek_hash must give the agent's own text hash for every byte sequence, since both sides key
// texts by it.
#include <cstdint>
#include <random>
#include <string>

#include "common/util/hash/hash.h"
#include "gtest/gtest.h"
#include "tarvek_util.h"

namespace {

TEST(UtilHash, MatchesAgentHashStr) {
  std::string big(64 * 1024, '\0');
  std::mt19937 gen(11);
  for (char& c : big) c = static_cast<char>(1 + gen() % 255);  // every byte but NUL
  const std::string texts[] = {
      "a",
      "123456789",
      "/batch/nightly",
      "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4 \xc3\xbc \xe2\x82\xac",
      "\xff",
      "a\xff\x80z",
      big,
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(tarvek_hash(text.c_str()), tarvek::hash::HashStr(text)) << text.substr(0, 20);
  }
  EXPECT_EQ(tarvek_hash("123456789"), static_cast<int32_t>(0xCBF43926u));
}

TEST(UtilHash, NoneAndEmptyAreZero) {
  EXPECT_EQ(tarvek_hash(nullptr), 0);
  EXPECT_EQ(tarvek_hash(""), 0);
}

}  // namespace
