/*
 * Takes one variable through set, lookup, listing and unset, then tries names that must be
 * refused.
 */
#include "common/base/env.h"

#include <gtest/gtest.h>

namespace tarvek {
namespace {

TEST(EnvTest, SetLookupUnsetAndList) {
  const std::string name = "TARVEK_ENV_TEST_VAR";
  ASSERT_TRUE(SetEnv(name, "a=b"));
  EXPECT_EQ(LookupEnv(name), "a=b");
  bool listed = false;
  for (const auto& [k, v] : Environ()) listed |= (k == name && v == "a=b");
  EXPECT_TRUE(listed);
  ASSERT_TRUE(UnsetEnv(name));
  // An unset variable is distinct from an empty one here, while `GetEnv` below returns empty text
  // for it.
  EXPECT_EQ(LookupEnv(name), std::nullopt);
  EXPECT_EQ(GetEnv(name), "");
  // An empty name or one containing `=` cannot be stored as a `name=value` entry.
  EXPECT_FALSE(SetEnv("", "x"));
  EXPECT_FALSE(SetEnv("A=B", "x"));
}

}  // namespace
}  // namespace tarvek
