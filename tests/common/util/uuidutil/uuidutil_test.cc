#include "common/util/uuidutil/uuidutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace tarvek::uuidutil {
namespace {

TEST(UuidUtilTest, VersionFourTextForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = Generate();
    ASSERT_THAT(id, testing::MatchesRegex(
                        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace tarvek::uuidutil
