// DateTimeHelper: a precomputed calendar of one time zone from 2000-01-01 to 2099-12-31.
//
// The calendar has fixed-length days: day number n (0 for 2000-01-01, kLastDate for 2099-12-31)
// begins at BaseTime() + n x 86,400,000 ms, where BaseTime() is 2000-01-01 00:00:00.000 of the
// zone. There is no daylight-saving shift and no leap second: a zone keeps the offset it had on
// 2000-01-01 all through the table. Texts and unit numbers come from the table and from integer
// division; no calendar arithmetic runs per call.
//
// Times (t) are epoch ms. A time before BaseTime() gives the fixed results stated per method. For a
// time at or after the end of the table (2100-01-01 00:00 of the zone), Datetime, Timestamp and
// Ymdhms give the texts of the last millisecond of 2099-12-31, and Yyyymmdd and Weekday those of
// 2099-12-31; the other methods compute from t as usual.
//
// A helper never changes after it is built; its methods run from any thread without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarvek::dateutil {

// One day of the table.
struct Day {
  int yyyy;               // 2000 to 2099
  int mm;                 // 1 to 12
  int dd;                 // 1 to 31
  std::string date;       // "yyyymmdd"
  std::string_view wday;  // "Mon", "Tue", "Wed", "Thr", "Fri", "Sat" or "Sun"
  int64_t time;           // epoch ms at which the day begins in the helper's zone
};

class DateTimeHelper {
 public:
  static constexpr int64_t kDayMs = 86400000;
  static constexpr int kYears = 100;
  static constexpr int kLastDate = 36524;  // day number of 2099-12-31
  static constexpr int kDateTableSlots = 40000;

  // Builds the table for a zone whose 2000-01-01 00:00:00.000 is base_time (epoch ms).
  explicit DateTimeHelper(int64_t base_time);

  int64_t BaseTime() const { return base_time_; }
  // The day of that year, month (1-12) and day of the month, or nullptr when the table lacks it.
  const Day* Table(int yyyy, int mm, int dd) const;
  // The day with that day number, or nullptr outside 0 to kLastDate. Table() and DateTable() of
  // the same day give the same record.
  const Day* DateTable(int64_t n) const;

  // Texts. "Two digits" below means a leading zero for 0 to 9 and plain decimal above.
  // Date, blank, hour ":" minute ":" second in two digits: "20240101 12:34:56".
  std::string Datetime(int64_t t) const;
  // Datetime, "." and the milliseconds in two digits (7 ms gives ".07", 123 ms ".123"); before
  // the table "20000101 00:00:00" without milliseconds.
  std::string Timestamp(int64_t t) const;
  // Hour ":" minute ":" second "." milliseconds in two digits; before the table "00:00:00.000".
  std::string Logtime(int64_t t) const;
  // Date followed by hour, minute and second in two digits: "20240101123456".
  std::string Ymdhms(int64_t t) const;
  // Hour, minute and second zero-filled: "123456". Hhmm: hour and minute: "1234".
  std::string Hhmmss(int64_t t) const;
  std::string Hhmm(int64_t t) const;
  // Date and week day of t's day; a day number below 0 counts as 0, above kLastDate as kLastDate.
  std::string Yyyymmdd(int64_t t) const;
  std::string Weekday(int64_t t) const;

  // Parts of the day: ms of day, start of the day, hour, minute (0 before the table).
  int GetDateMillis(int64_t t) const;
  int64_t GetDateStartTime(int64_t t) const;
  int GetHour(int64_t t) const;
  int GetMM(int64_t t) const;

  // Unit numbers: (t - BaseTime()) in ms, days, hours, ten, five and one minutes, truncated
  // toward zero (so zero or negative before the table).
  int64_t GetTimeUnit(int64_t t) const;
  int64_t GetDateUnit(int64_t t) const;
  int64_t GetHourUnit(int64_t t) const;
  int64_t GetTenMinUnit(int64_t t) const;
  int64_t GetFiveMinUnit(int64_t t) const;
  int64_t GetMinUnit(int64_t t) const;
  // Start of unit u: u x 3,600,000 (or x unit_ms) + BaseTime().
  int64_t ReverseHourUnit(int64_t u) const;
  int64_t ReverseUnit(int64_t u, int64_t unit_ms) const;

  // Day texts: the first eight characters name year (4), month (2) and day (2); a part that is
  // missing or not a decimal number counts as 0. A year before 2000 means 2000-01-01, a year of
  // 2100 or later the end of the table; a month or day that the year lacks is clamped into it
  // (month 0 is January, 31 April is 30 April).
  // Start of the named day (the end of the table, 2100-01-01, for years from 2100); 0 for "".
  int64_t GetYmdTime(std::string_view ymd) const;
  // Week day of the named day ("Thr" for years from 2100); "" for "".
  std::string GetWeekDay(std::string_view ymd) const;
  // The first four characters as hour and minute: hour x 3,600,000 + minute x 60,000; 0 for "".
  int64_t HhmmTo(std::string_view hhmm) const;

  // t moved by n years, months or days, keeping t's ms of day. BaseTime() before the table or
  // when the target lies before it; the start of 2099-12-31 when the target reaches 2100 (or
  // day kLastDate, for GetDate). A day of the month that the target month lacks is clamped to
  // its last day (31 January plus one month is 28 or 29 February).
  int64_t GetYear(int64_t t, int n) const;
  int64_t GetMonth(int64_t t, int n) const;
  int64_t GetDate(int64_t t, int n) const;

 private:
  struct Split {
    const Day* day;
    int64_t ms_of_day;
  };
  // t's day (day number clamped into the table) and ms of day; t must not lie before the table.
  Split SplitTime(int64_t t) const;
  int64_t ClampedDay(int64_t t) const;
  // The day named by the text's year, month and day (clamped into the table).
  const Day* ParseDay(std::string_view ymd) const;
  // Target year and month index for GetYear/GetMonth; the day is clamped into the month.
  int64_t MoveTo(const Split& from, int64_t year, int month_index) const;

  int64_t base_time_;
  // Day number n's record, its year's records built at the first use of that year: a process
  // touches a few years of the hundred. n must lie in 0 to kLastDate.
  const Day& DayAt(int64_t n) const;
  // Epoch ms at which day number n begins.
  int64_t DayTime(int64_t n) const { return base_time_ + n * kDayMs; }

  // The records of one year; owns those of both indexes.
  struct Year {
    std::once_flag once;
    std::unique_ptr<Day[]> days;  // set once, under `once`
  };
  mutable Year years_[kYears];
  int year_start_[kYears + 1];   // day number of each year's first day; the last: kLastDate + 1
  int month_start_[kYears][12];  // day number of the first day of each month
  int month_len_[kYears][12];
};

}  // namespace tarvek::dateutil
