/*
 * Checks day-table time conversions by computing the same dates a second way. CivilFromDays
 * verifies the table day by day from 2000-01-01 to 2099-12-31, and DaysFromCivil, through Utc with
 * arguments, yields expected epoch milliseconds. Most tests share the helper from Utc without
 * arguments; the zone test builds its own with another base. Much of the rest pins times outside
 * the table and texts that name no real day.
 */
#include "common/util/dateutil/date_time_helper.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

namespace tarvek::dateutil {
namespace {

constexpr int64_t kBase = 946684800000;  // 2000-01-01 00:00:00.000 UTC
constexpr int64_t kDay = 86400000;
// First instant after the table: 100 years of 365 days plus 25 leap days, 36525 days after kBase.
constexpr int64_t kEnd = 4102444800000;  // 2100-01-01 00:00:00.000 UTC

// Independent civil-date arithmetic (proleptic Gregorian), days counted from 1970-01-01.
struct Civil {
  int64_t y;
  int m;
  int d;
};

// Years start on 1 March here, which puts the leap day last, and repeat in eras of 146097 days.
// Day 0 traces as z = 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, giving 1 January of
// 369 + 1600 + 1 = 1970.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  // Division truncates toward zero, so a negative z is shifted first to round down.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term acts only on doe 146096, the
  // era's final 29 February, which would otherwise land in year 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Five months from March on span 153 days, so (153 * mp + 2) / 5 is the number of days before
  // month mp: 0, 31, 61 and so on.
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// Inverse of CivilFromDays. For 2000-02-29, y becomes 1999, era 4, yoe 399, doy 365 and doe
// 146096, which gives day 11016.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Epoch ms of a UTC date and time.
int64_t Utc(int64_t y, int m, int d, int hh = 0, int mi = 0, int ss = 0, int ms = 0) {
  return DaysFromCivil(y, m, d) * kDay + hh * 3600000LL + mi * 60000LL + ss * 1000LL + ms;
}

const DateTimeHelper& Utc() {
  static const DateTimeHelper helper(kBase);
  return helper;
}

TEST(DateTimeHelperTest, FullTableMatchesCivilCalendar) {
  const DateTimeHelper& h = Utc();
  static constexpr const char* kWday[7] = {"Mon", "Tue", "Wed", "Thr", "Fri", "Sat", "Sun"};
  const int64_t first_day = DaysFromCivil(2000, 1, 1);
  for (int64_t n = 0; n <= DateTimeHelper::kLastDate; n++) {
    const int64_t days = first_day + n;
    const Civil c = CivilFromDays(days);
    char date[64];
    std::snprintf(date, sizeof date, "%04d%02d%02d", static_cast<int>(c.y), c.m, c.d);
    const Day* day = h.DateTable(n);
    // Must stop the test, since the record is dereferenced next.
    ASSERT_NE(day, nullptr) << n;
    ASSERT_EQ(day->yyyy, c.y) << n;
    ASSERT_EQ(day->mm, c.m) << n;
    ASSERT_EQ(day->dd, c.d) << n;
    ASSERT_EQ(day->date, date) << n;
    // 2000-01-01 is day 10957; 10957 % 7 = 2 and (2 + 10) % 7 = 5, which is Sat.
    ASSERT_EQ(day->wday, kWday[(days % 7 + 10) % 7]) << n;  // 1970-01-01 was a Thursday
    ASSERT_EQ(day->time, kBase + n * kDay) << n;
    ASSERT_EQ(h.Table(static_cast<int>(c.y), c.m, c.d), day) << n;  // one record, two indexes
  }
  const Civil last = CivilFromDays(first_day + DateTimeHelper::kLastDate);
  EXPECT_EQ(last.y * 10000 + last.m * 100 + last.d, 20991231);
  EXPECT_EQ(h.DateTable(-1), nullptr);
  EXPECT_EQ(h.DateTable(DateTimeHelper::kLastDate + 1), nullptr);
  // The table has more slots than days, and a spare slot must read as no day.
  EXPECT_EQ(h.DateTable(DateTimeHelper::kDateTableSlots - 1), nullptr);
  EXPECT_EQ(h.Table(2001, 2, 29), nullptr);
  EXPECT_EQ(h.Table(2000, 13, 1), nullptr);
  EXPECT_EQ(h.Table(2100, 1, 1), nullptr);
  EXPECT_NE(h.Table(2000, 2, 29), nullptr);
}

TEST(DateTimeHelperTest, TableFollowsTheZoneBase) {
  // Midnight in Seoul comes nine hours before midnight UTC, so kBase itself reads 09:00 there.
  const int64_t seoul = kBase - 9 * 3600000;
  const DateTimeHelper h(seoul);
  EXPECT_EQ(h.BaseTime(), seoul);
  EXPECT_EQ(h.DateTable(1)->time, seoul + kDay);
  EXPECT_EQ(h.Datetime(seoul), "20000101 00:00:00");
  EXPECT_EQ(h.Datetime(kBase), "20000101 09:00:00");
  EXPECT_EQ(h.GetYmdTime("20000102"), seoul + kDay);
}

TEST(DateTimeHelperTest, Texts) {
  const DateTimeHelper& h = Utc();
  const int64_t t = 1704112496007;  // 2024-01-01 12:34:56.007
  ASSERT_EQ(t, Utc(2024, 1, 1, 12, 34, 56, 7));
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t t;
    const char* datetime;
    const char* timestamp;
    const char* logtime;
    const char* ymdhms;
    const char* hhmmss;
    const char* hhmm;
    const char* yyyymmdd;
    const char* weekday;
  };
  // Milliseconds are padded to two digits, not three: 7 gives .07, 70 gives .70 and 123 gives
  // .123. Past the end, texts with a date stay on the last day, while Logtime, Hhmmss and Hhmm
  // still follow the time of day.
  const Case cases[] = {
      {t, "20240101 12:34:56", "20240101 12:34:56.07", "12:34:56.07", "20240101123456", "123456",
       "1234", "20240101", "Mon"},
      {t + 63, "20240101 12:34:56", "20240101 12:34:56.70", "12:34:56.70", "20240101123456",
       "123456", "1234", "20240101", "Mon"},
      {t + 116, "20240101 12:34:56", "20240101 12:34:56.123", "12:34:56.123", "20240101123456",
       "123456", "1234", "20240101", "Mon"},
      {t - 7, "20240101 12:34:56", "20240101 12:34:56.00", "12:34:56.00", "20240101123456",
       "123456", "1234", "20240101", "Mon"},
      {kBase, "20000101 00:00:00", "20000101 00:00:00.00", "00:00:00.00", "20000101000000",
       "000000", "0000", "20000101", "Sat"},
      {kBase + 5 * kDay, "20000106 00:00:00", "20000106 00:00:00.00", "00:00:00.00",
       "20000106000000", "000000", "0000", "20000106", "Thr"},
      // Before the table: fixed texts.
      {kBase - 1, "20000101 00:00:00", "20000101 00:00:00", "00:00:00.000", "20000101000000",
       "000000", "0000", "20000101", "Sat"},
      {kMin, "20000101 00:00:00", "20000101 00:00:00", "00:00:00.000", "20000101000000", "000000",
       "0000", "20000101", "Sat"},
      // The last day, and past the end of the table: the last millisecond of 2099-12-31.
      {kEnd - 1, "20991231 23:59:59", "20991231 23:59:59.999", "23:59:59.999", "20991231235959",
       "235959", "2359", "20991231", "Thr"},
      {kEnd, "20991231 23:59:59", "20991231 23:59:59.999", "00:00:00.00", "20991231235959",
       "000000", "0000", "20991231", "Thr"},
      {kEnd + 3600000 + 7, "20991231 23:59:59", "20991231 23:59:59.999", "01:00:00.07",
       "20991231235959", "010000", "0100", "20991231", "Thr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(h.Datetime(c.t), c.datetime);
    EXPECT_EQ(h.Timestamp(c.t), c.timestamp);
    EXPECT_EQ(h.Logtime(c.t), c.logtime);
    EXPECT_EQ(h.Ymdhms(c.t), c.ymdhms);
    EXPECT_EQ(h.Hhmmss(c.t), c.hhmmss);
    EXPECT_EQ(h.Hhmm(c.t), c.hhmm);
    EXPECT_EQ(h.Yyyymmdd(c.t), c.yyyymmdd);
    EXPECT_EQ(h.Weekday(c.t), c.weekday);
  }
  // Far past the end, the texts still come out.
  EXPECT_EQ(h.Timestamp(kMax), "20991231 23:59:59.999");
  EXPECT_EQ(h.Yyyymmdd(kMax), "20991231");
  EXPECT_FALSE(h.Logtime(kMax).empty());
}

TEST(DateTimeHelperTest, PartsOfTheDayAndUnits) {
  const DateTimeHelper& h = Utc();
  const int64_t t = 1704112496007;
  // 43200000 + 2040000 + 56000 + 7 for 12 h, 34 min, 56 s and 7 ms.
  EXPECT_EQ(h.GetDateMillis(t), 45296007);
  EXPECT_EQ(h.GetDateStartTime(t), Utc(2024, 1, 1));
  EXPECT_EQ(h.GetHour(t), 12);
  EXPECT_EQ(h.GetMM(t), 34);
  for (int64_t before : {kBase - 1, std::numeric_limits<int64_t>::min()}) {
    EXPECT_EQ(h.GetDateMillis(before), 0);
    // Epoch 0, not kBase.
    EXPECT_EQ(h.GetDateStartTime(before), 0);
    EXPECT_EQ(h.GetHour(before), 0);
    EXPECT_EQ(h.GetMM(before), 0);
  }

  struct Case {
    int64_t t;
    int64_t time, date, hour, ten, five, minute;
  };
  // Units count from the base and truncate toward zero: 3900000 / 600000 gives 6 and 3900000 /
  // 300000 gives 13. Unit 0 therefore also covers times less than one unit before the base. In the
  // last row, 8766 * 24 + 12 = 210396 hours.
  const Case cases[] = {
      {kBase, 0, 0, 0, 0, 0, 0},
      {kBase + 3900000, 3900000, 0, 1, 6, 13, 65},  // 01:05
      {kBase + kDay, kDay, 1, 24, 144, 288, 1440},
      {kBase - 1, -1, 0, 0, 0, 0, 0},  // the last ms before the base is in unit 0
      {kBase - kDay - 1, -kDay - 1, -1, -24, -144, -288, -1440},
      {t, t - kBase, 8766, 210396, 1262379, 2524758, 12623794},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(h.GetTimeUnit(c.t), c.time);
    EXPECT_EQ(h.GetDateUnit(c.t), c.date);
    EXPECT_EQ(h.GetHourUnit(c.t), c.hour);
    EXPECT_EQ(h.GetTenMinUnit(c.t), c.ten);
    EXPECT_EQ(h.GetFiveMinUnit(c.t), c.five);
    EXPECT_EQ(h.GetMinUnit(c.t), c.minute);
    EXPECT_EQ(h.ReverseHourUnit(c.hour), kBase + c.hour * 3600000);
    // Gives the boundary of the unit, not the time that went in; 300000 ms is five minutes.
    EXPECT_EQ(h.ReverseUnit(c.five, 300000), kBase + c.five * 300000);
  }
  EXPECT_EQ(h.ReverseUnit(h.GetMinUnit(t), 60000), Utc(2024, 1, 1, 12, 34));
}

TEST(DateTimeHelperTest, DayTexts) {
  const DateTimeHelper& h = Utc();
  struct Case {
    const char* text;
    int64_t time;
    const char* wday;
  };
  // Years before 2000 give kBase; years after 2099 give kEnd with the weekday of the last day.
  // Within the table, month and day are clamped separately: 20241300 becomes month 12, day 1.
  // Empty text gives 0 and no weekday.
  const Case cases[] = {
      {"", 0, ""},
      {"19991231", kBase, "Sat"},
      {"00000000", kBase, "Sat"},
      {"21000101", kEnd, "Thr"},
      {"99991231", kEnd, "Thr"},
      {"20000229", kBase + 59 * kDay, "Tue"},
      {"20240101", Utc(2024, 1, 1), "Mon"},
      {"20240101.log", Utc(2024, 1, 1), "Mon"},  // only the first eight characters count
      {"20991231", kEnd - kDay, "Thr"},
      // Days the table lacks are clamped into the year and month.
      {"20230229", Utc(2023, 2, 28), "Tue"},
      {"20240431", Utc(2024, 4, 30), "Tue"},
      {"20241300", Utc(2024, 12, 1), "Sun"},
      {"20240000", Utc(2024, 1, 1), "Mon"},
      {"202402", Utc(2024, 2, 1), "Thr"},  // missing parts count as 0
      {"2024", Utc(2024, 1, 1), "Mon"},
      {"abcdefgh", kBase, "Sat"},  // a year that is not a number is 0
      {"2024ab15", Utc(2024, 1, 15), "Mon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(h.GetYmdTime(c.text), c.time);
    EXPECT_EQ(h.GetWeekDay(c.text), c.wday);
  }
  EXPECT_EQ(kEnd, kBase + 36525 * kDay);

  struct HhmmCase {
    const char* text;
    int64_t ms;
  };
  // Hours and minutes are separate pairs of characters, so a bad or missing pair counts as 0 and
  // leaves the other intact.
  const HhmmCase hhmm[] = {
      {"", 0},
      {"1234", 12 * 3600000 + 34 * 60000},
      {"0930xx", 9 * 3600000 + 30 * 60000},
      {"12", 12 * 3600000},
      {"ab30", 30 * 60000},
      {"x", 0},
  };
  for (const HhmmCase& c : hhmm) EXPECT_EQ(h.HhmmTo(c.text), c.ms) << c.text;
}

TEST(DateTimeHelperTest, MovingATime) {
  const DateTimeHelper& h = Utc();
  // Moves past the table end here, at midnight, without their time of day.
  const int64_t last_day = kEnd - kDay;
  const int64_t jan15 = Utc(2000, 1, 15, 10, 20, 30, 40);
  struct Case {
    const char* what;
    int64_t got;
    int64_t want;
  };
  // Moves keep the time of day and shorten the day to fit the month. A start before the base gives
  // kBase whatever the step. GetDate drops the time of day even when it lands exactly on the last
  // day. A start past the table is not clamped first: kEnd + 7 moved by -2 is 2099-12-30 plus 7
  // ms.
  const Case cases[] = {
      {"month -1 from January 2000 lies before the table", h.GetMonth(jan15, -1), kBase},
      {"month +1", h.GetMonth(jan15, 1), Utc(2000, 2, 15, 10, 20, 30, 40)},
      {"month +13", h.GetMonth(jan15, 13), Utc(2001, 2, 15, 10, 20, 30, 40)},
      {"month -1 from January", h.GetMonth(Utc(2001, 1, 15, 1), -1), Utc(2000, 12, 15, 1)},
      {"month -14", h.GetMonth(Utc(2001, 3, 15), -14), Utc(2000, 1, 15)},
      {"31 January + 1 month in a leap year", h.GetMonth(Utc(2000, 1, 31, 5), 1),
       Utc(2000, 2, 29, 5)},
      {"31 January + 1 month", h.GetMonth(Utc(2001, 1, 31), 1), Utc(2001, 2, 28)},
      {"month past the table", h.GetMonth(Utc(2099, 12, 15, 3), 1), last_day},
      {"month before the base", h.GetMonth(kBase - 1, 5), kBase},
      {"year +1 from 29 February", h.GetYear(Utc(2000, 2, 29, 0, 0, 0, 5), 1),
       Utc(2001, 2, 28, 0, 0, 0, 5)},
      {"year +24", h.GetYear(jan15, 24), Utc(2024, 1, 15, 10, 20, 30, 40)},
      {"year -1 lies before the table", h.GetYear(jan15, -1), kBase},
      {"year past the table", h.GetYear(Utc(2050, 6, 1, 12), 60), last_day},
      {"year before the base", h.GetYear(kBase - 1, 1), kBase},
      {"date +3", h.GetDate(kBase + 10 * kDay + 5, 3), kBase + 13 * kDay + 5},
      {"date -1", h.GetDate(Utc(2000, 3, 1, 6), -1), Utc(2000, 2, 29, 6)},
      {"date below day 0", h.GetDate(kBase + 10 * kDay + 5, -11), kBase},
      {"date on the last day", h.GetDate(kBase + 5, DateTimeHelper::kLastDate), last_day},
      {"date one before the last day", h.GetDate(kBase + 5, DateTimeHelper::kLastDate - 1),
       last_day - kDay + 5},
      {"date past the table", h.GetDate(jan15, 40000), last_day},
      {"date before the base", h.GetDate(kBase - 1, 5), kBase},
      {"moving from past the table", h.GetDate(kEnd + 7, -2), kEnd - 2 * kDay + 7},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

}  // namespace
}  // namespace tarvek::dateutil
