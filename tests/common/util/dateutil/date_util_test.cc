/*
 * Checks clock correction, calendar formatting and time zone lookup. The offset between system and
 * server time is process-wide, so the fixture saves it before a test and puts it back afterwards;
 * otherwise one test's offset would shift Now() in the next. ManualClock supplies frozen readings
 * for exact results, while real-clock calls are bracketed by two system readings. Zone tests
 * express a calendar's base as the UTC instant of local midnight on 2000-01-01, and Tzif builds
 * zone files in memory so that parsing needs no installed database.
 */
#include "common/util/dateutil/date_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace tarvek::dateutil {
namespace {

// 2000-01-01 00:00 UTC in milliseconds, the origin from which the day, five-minute and minute
// units count.
constexpr int64_t kUtcBase = 946684800000;
constexpr int64_t kHour = 3600000;

// Restores the process-wide server offset after each test.
class DateUtilTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_delta_ = ServerDelta(); }
  void TearDown() override { SetServerDelta(saved_delta_); }

 private:
  int64_t saved_delta_ = 0;
};

TEST_F(DateUtilTest, NowIsSystemNowUntilTheServerTimeIsSet) {
  ASSERT_EQ(ServerDelta(), 0);
  ManualClock clock(1704112496007);
  EXPECT_EQ(clock.Now(), clock.SystemNow());
  // Real time moves between calls, so Now() is bounded from both sides instead of compared for
  // equality.
  const int64_t before = SystemNow();
  const int64_t now = Now();
  const int64_t after = SystemNow();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);

  // The frozen clock makes the difference exactly 1500; the stored offset then applies to Now() on
  // the real clock as well.
  EXPECT_EQ(SetServerTime(clock.SystemNow() + 1500, 1, clock), 1500);
  EXPECT_EQ(clock.Now(), clock.SystemNow() + 1500);
  const int64_t before2 = SystemNow();
  const int64_t now2 = Now();
  const int64_t after2 = SystemNow();
  EXPECT_LE(before2 + 1500, now2);
  EXPECT_LE(now2, after2 + 1500);
}

TEST_F(DateUtilTest, SetServerTimeScalesTheOffset) {
  struct Case {
    int64_t ahead;
    double ratio;
    int64_t delta;
  };
  // A zero difference must give a zero offset even with a NaN ratio, although 0 * NaN is NaN.
  const Case cases[] = {
      {0, 1, 0},          {0, 0.5, 0},        {0, std::nan(""), 0}, {1500, 1, 1500},
      {1500, 0.5, 750},   {-1500, 0.5, -750}, {1001, 0.5, 500},  // truncated toward zero
      {-1001, 0.5, -500}, {1500, 0, 0},
  };
  ManualClock clock(1704112496007);
  // The offset of one case is still set when the next begins. Results do not add up, because the
  // difference is taken from SystemNow(), not from the corrected Now().
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ahead);
    SCOPED_TRACE(c.ratio);
    EXPECT_EQ(SetServerTime(clock.SystemNow() + c.ahead, c.ratio, clock), c.delta);
    EXPECT_EQ(ServerDelta(), c.delta);
    EXPECT_EQ(clock.Now(), clock.SystemNow() + c.delta);
  }
}

TEST_F(DateUtilTest, DefaultCalendarIsUtc) {
  const int64_t t = 1704112496007;  // 2024-01-01 12:34:56.007 UTC
  EXPECT_EQ(TimeStamp(t), "20240101 12:34:56.07");
  EXPECT_EQ(DateTime(t), "20240101 12:34:56");
  EXPECT_EQ(YYYYMMDD(t), "20240101");
  EXPECT_EQ(Ymdhms(t), "20240101123456");
  // 24 years with 6 leap days make 24 * 365 + 6 = 8766 days. 12:34 is minute 754 of the day, so
  // the minute unit is 8766 * 1440 + 754 and the five-minute unit 8766 * 288 + 150.
  EXPECT_EQ(GetDateUnit(t), 8766);
  EXPECT_EQ(GetFiveMinUnit(t), 2524758);
  EXPECT_EQ(GetMinUnit(t), 12623794);
  EXPECT_EQ(GetYmdTime("20240101"), 1704067200000);
  EXPECT_EQ(DateTime(kUtcBase - 1), "20000101 00:00:00");
  // Day units truncate toward zero: one millisecond before the base is still day 0, and day -1 is
  // reached only a full day before it.
  EXPECT_EQ(GetDateUnit(kUtcBase - 1), 0);
  EXPECT_EQ(GetDateUnit(kUtcBase - 86400001), -1);

  // The "now" forms read the corrected time.
  ManualClock clock(0);
  SetServerTime(clock.SystemNow() + 10 * 86400000LL, 1, clock);
  // Two readings around the call keep the check valid when midnight passes while it runs.
  const int64_t before = GetDateUnit(SystemNow());
  const int64_t unit = GetDateUnitNow();
  const int64_t after = GetDateUnit(SystemNow());
  EXPECT_LE(before + 10, unit);
  EXPECT_LE(unit, after + 10);
  EXPECT_EQ(TimeStampNow().size(), TimeStamp(Now()).size());
}

TEST_F(DateUtilTest, HelpersAreCachedByZoneName) {
  const auto utc = GetDateTimeHelper("");
  ASSERT_NE(utc, nullptr);
  EXPECT_EQ(utc->BaseTime(), kUtcBase);
  EXPECT_EQ(GetDateTimeHelper(""), utc);
  // Unknown, unreadable and refused names give the UTC calendar.
  for (const char* name : {"No/Such_Zone", "Asia", "/usr/share/zoneinfo/Asia/Seoul",
                           "Asia/../Asia/Seoul", "../zoneinfo/Asia/Seoul", "Asia/Seoul/.."}) {
    EXPECT_EQ(GetDateTimeHelper(name)->BaseTime(), kUtcBase) << name;
  }
}

TEST_F(DateUtilTest, ZonesFromTheSystemDatabase) {
  struct Case {
    const char* zone;
    int64_t offset;  // in force at 2000-01-01 00:00 local time
  };
  const Case cases[] = {
      {"Asia/Seoul", 9 * kHour},
      {"Europe/Berlin", 1 * kHour},
      {"America/New_York", -5 * kHour},
      {"Australia/Sydney", 11 * kHour},  // daylight saving in January
      {"Asia/Kolkata", 5 * kHour + 30 * 60000},
      {"UTC", 0},
  };
  for (const Case& c : cases) {
    // A missing entry ends the whole test as skipped, so zones later in the table are not checked
    // then.
    if (!std::filesystem::exists(std::string("/usr/share/zoneinfo/") + c.zone)) {
      GTEST_SKIP() << "no zone database entry for " << c.zone;
    }
    const auto helper = GetDateTimeHelper(c.zone);
    // Local midnight comes earlier in UTC for zones east of it: at +9 hours the base is
    // 946684800000 - 32400000 = 946652400000.
    EXPECT_EQ(helper->BaseTime(), kUtcBase - c.offset) << c.zone;
    EXPECT_EQ(GetDateTimeHelper(c.zone), helper) << c.zone;
    EXPECT_EQ(helper->Datetime(kUtcBase - c.offset), "20000101 00:00:00") << c.zone;
  }
}

// A TZif file: one time type per offset, transitions as (UTC seconds, type index), and for
// version 2 the footer text.
std::vector<uint8_t> Tzif(char version, const std::vector<std::pair<int64_t, uint8_t>>& transitions,
                          const std::vector<int32_t>& offsets, const std::string& footer) {
  std::vector<uint8_t> out;
  // Appends the low width bytes of v, most significant first, as TZif requires.
  auto be = [&out](uint64_t v, int width) {
    for (int i = width - 1; i >= 0; i--) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // One header and data block. The header takes 44 bytes: magic and version 5, reserved 15, six
  // counts of 4. Only the width of the transition times differs between the two blocks.
  auto block = [&](int width) {
    out.insert(out.end(), {'T', 'Z', 'i', 'f', static_cast<uint8_t>(version)});
    out.insert(out.end(), 15, 0);
    for (uint64_t count : {uint64_t{0}, uint64_t{0}, uint64_t{0}, uint64_t{transitions.size()},
                           uint64_t{offsets.size()}, uint64_t{1}}) {
      be(count, 4);
    }
    for (const auto& t : transitions) be(static_cast<uint64_t>(t.first), width);
    for (const auto& t : transitions) out.push_back(t.second);
    // Each time type is a 4-byte offset, a daylight saving flag and an index into the
    // designations, here both 0.
    for (int32_t off : offsets) {
      be(static_cast<uint32_t>(off), 4);
      out.push_back(0);
      out.push_back(0);
    }
    out.push_back(0);  // designations
  };
  // Version 2 and later files repeat the data with 8-byte times after the 4-byte block, so a
  // reader has to step over the first block to reach the second and the footer.
  block(4);
  if (version != '\0') {
    block(8);
    out.push_back('\n');
    out.insert(out.end(), footer.begin(), footer.end());
    out.push_back('\n');
  }
  return out;
}

TEST_F(DateUtilTest, ZoneFileParsing) {
  const int64_t local = kUtcBase / 1000;
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    int64_t offset_s;
  };
  // Footer offsets have the POSIX sign, positive to the west, so "-9" means 9 hours ahead of UTC.
  // Where a footer is present it decides over the listed types. J1/0 to J365/25 keeps daylight
  // saving in force all year, which gives 3 hours.
  const Case cases[] = {
      {"version 1, before the first transition", Tzif('\0', {{local + 86400, 1}}, {3600, 7200}, ""),
       3600},
      {"version 1, after a transition", Tzif('\0', {{0, 1}}, {3600, 7200}, ""), 7200},
      {"version 1, after the last transition", Tzif('\0', {{0, 1}, {100, 0}}, {3600, 7200}, ""),
       3600},
      {"footer without daylight saving", Tzif('2', {}, {0}, "<+09>-9"), 9 * 3600},
      {"footer, southern summer", Tzif('2', {}, {36000}, "AEST-10AEDT,M10.1.0,M4.1.0/3"),
       11 * 3600},
      {"footer, northern winter", Tzif('2', {{0, 0}}, {3600}, "CET-1CEST,M3.5.0,M10.5.0/3"), 3600},
      {"footer, west of UTC", Tzif('3', {}, {-18000}, "EST5EDT,M3.2.0,M11.1.0"), -5 * 3600},
      {"footer with Julian days", Tzif('2', {}, {0}, "AAA-2BBB-3,J1/0,J365/25"), 3 * 3600},
      {"empty footer uses the last transition", Tzif('2', {{0, 1}}, {0, 7200}, ""), 7200},
  };
  for (const Case& c : cases) {
    const std::optional<int64_t> base = ZoneBaseTime(c.file);
    ASSERT_TRUE(base.has_value()) << c.what;
    EXPECT_EQ(*base, kUtcBase - c.offset_s * 1000) << c.what;
  }

  std::vector<uint8_t> good = Tzif('2', {{0, 1}}, {0, 7200}, "");
  std::vector<uint8_t> bad_magic = good;
  bad_magic[0] = 'X';
  // Byte 50 lies inside the first data block, past the 44-byte header.
  std::vector<uint8_t> truncated(good.begin(), good.begin() + 50);
  // Two types have indexes 0 and 1, so index 2 points past them.
  std::vector<uint8_t> bad_type = Tzif('\0', {{0, 2}}, {0, 7200}, "");
  std::vector<uint8_t> no_types = Tzif('\0', {}, {}, "");
  std::vector<uint8_t> huge_count = Tzif('\0', {}, {0}, "");
  // The transition count is the big-endian word at bytes 32 to 35, which becomes 0x7F0000FF.
  huge_count[35] = 0xFF;  // timecnt far beyond the file
  huge_count[32] = 0x7F;
  for (const auto& file : {bad_magic, truncated, bad_type, no_types, huge_count, Bytes{}}) {
    EXPECT_FALSE(ZoneBaseTime(file).has_value());
  }
}

// The result lies between 1 and the period: a time exactly on a mark gives a whole period, not 0.
// Before the epoch the count still runs forward, so -59999 is 59999 away from the mark at 0.
TEST(ToNextMarkTest, CountsToTheNextMultipleOnEitherSideOfTheEpoch) {
  const struct {
    int64_t t, period, want;
  } cases[] = {
      {0, 60000, 60000},      {1, 60000, 59999},
      {59999, 60000, 1},      {60000, 60000, 60000},
      {-1, 60000, 1},         {-60000, 60000, 60000},
      {-59999, 60000, 59999}, {7200001, 3600000, 3599999},
  };
  for (const auto& c : cases) EXPECT_EQ(ToNextMark(c.t, c.period), c.want) << c.t;
}

}  // namespace
}  // namespace tarvek::dateutil
