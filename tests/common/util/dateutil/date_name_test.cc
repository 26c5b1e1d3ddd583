#include "common/util/dateutil/date_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace tarvek::dateutil {
namespace {

// Sets TZ for the test and puts the earlier value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// 2026-03-05 07:08:09.500 UTC.
constexpr int64_t kT = 1772694489500;

TEST(DateNameTest, KnownConversionsExpandInLocalTime) {
  ScopedTz tz("UTC");
  struct Case {
    const char* pattern;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"/var/log/app-%Y%m%d.log", "/var/log/app-20260305.log"},
      {"%H:%M:%S %y %j", "07:08:09 26 064"},
      {"100%% %Y", "100% 2026"},
      {"plain.log", "plain.log"},
      {"", ""},
      {"app-%F.log", std::nullopt},  // not on the list
      {"app-%s.log", std::nullopt},
      {"app-%E.log", std::nullopt},
      {"app.log%", std::nullopt},  // "%" at the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(ExpandDateName(c.pattern, kT), c.want);
  }
}

TEST(DateNameTest, TimeZoneDecidesTheDay) {
  // 23:30 UTC on 2026-03-05 is already the 6th east of it.
  const int64_t late = 1772753400000;
  {
    ScopedTz tz("UTC");
    EXPECT_EQ(ExpandDateName("%Y%m%d %H%M", late), "20260305 2330");
  }
  {
    ScopedTz tz("Asia/Seoul");
    EXPECT_EQ(ExpandDateName("%Y%m%d %H%M", late), "20260306 0830");
  }
  // Before the epoch the second is floored: -1 ms is 23:59:59 of 1969-12-31.
  ScopedTz tz("UTC");
  EXPECT_EQ(ExpandDateName("%Y%m%d%H%M%S", -1), "19691231235959");
}

}  // namespace
}  // namespace tarvek::dateutil
