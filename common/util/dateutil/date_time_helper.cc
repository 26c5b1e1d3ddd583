/*
 * Converts between epoch ms, date texts and unit numbers by counting equal days from base_time_.
 * The constructor fills only the year and month indexes; DayAt builds the day records of a year
 * when that year is first asked for. Methods that need a date go from ms to day number to record,
 * while times of day and unit numbers come from plain division and leave the records alone. Day
 * texts and year or month moves go the other way, through the month index to a day number.
 */
#include "common/util/dateutil/date_time_helper.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>

#include "common/base/arith.h"
#include "common/base/strconv.h"

namespace tarvek::dateutil {
namespace {

constexpr int kMdayLen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr std::string_view kWday[7] = {"Mon", "Tue", "Wed", "Thr", "Fri", "Sat", "Sun"};
// Index into kWday. Day number 2 gives (5 + 2) % 7 = 0, a Monday.
constexpr int kFirstWday = 5;  // 2000-01-01 was a Saturday
constexpr int64_t kHourMs = 3600000;
constexpr int64_t kMinuteMs = 60000;

// Leap year test on the year index (year - 2000); right for 2000 to 2099 as 2000 is a multiple
// of 400.
bool IsYun(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A value of 0 to 9 with a leading zero, anything larger in plain decimal.
void AppendTwo(std::string& out, int64_t v) {
  if (v >= 0 && v < 10) out.push_back('0');
  out += std::to_string(v);
}

// Decimal value of up to len characters of s from pos; a missing or non-numeric part is 0.
int64_t Part(std::string_view s, size_t pos, size_t len) {
  // substr throws when pos lies beyond the end, so short texts must be caught first.
  if (pos >= s.size()) return 0;
  return ParseInt(s.substr(pos, len)).Or(0);
}

// The parts as read from the text, not yet clamped to a real date.
struct Ymd {
  int64_t yyyy;
  int64_t mm;
  int64_t dd;
};

Ymd ParseYmd(std::string_view s) { return {Part(s, 0, 4), Part(s, 4, 2), Part(s, 6, 2)}; }

}  // namespace

// Lays the months end to end, with n as the running day number. 2000 is a leap year, so
// year_start_[1] becomes 366.
DateTimeHelper::DateTimeHelper(int64_t base_time) : base_time_(base_time) {
  int n = 0;
  for (int y = 0; y < kYears; y++) {
    year_start_[y] = n;
    for (int m = 0; m < 12; m++) {
      const int len = kMdayLen[m] + (m == 1 && IsYun(y) ? 1 : 0);
      month_start_[y][m] = n;
      month_len_[y][m] = len;
      n += len;
    }
  }
  // One entry past the last year, 36525: DayAt needs it to bound its search and to size the
  // records of 2099.
  year_start_[kYears] = n;
}

const Day& DateTimeHelper::DayAt(int64_t n) const {
  // The year is the one before the first start greater than n: 365 still finds 2000, 366 finds
  // 2001. An n above kLastDate would index past years_.
  const int y = static_cast<int>(
      std::upper_bound(std::begin(year_start_), std::end(year_start_), n) - year_start_ - 1);
  // Threads that meet in an unbuilt year wait here for one of them to build it. The array is moved
  // in only when complete and is not replaced afterwards, so returned references stay valid as
  // long as the helper lives.
  std::call_once(years_[y].once, [this, y] {
    const int first = year_start_[y];
    auto days = std::make_unique<Day[]>(static_cast<size_t>(year_start_[y + 1] - first));
    Day* day = days.get();
    for (int m = 0; m < 12; m++) {
      for (int d = 1; d <= month_len_[y][m]; d++, day++) {
        const int64_t k = day - days.get() + first;
        std::string date = std::to_string(2000 + y);
        AppendTwo(date, m + 1);
        AppendTwo(date, d);
        *day = Day{2000 + y, m + 1, d, std::move(date), kWday[(kFirstWday + k) % 7], DayTime(k)};
      }
    }
    years_[y].days = std::move(days);
  });
  return years_[y].days[n - year_start_[y]];
}

const Day* DateTimeHelper::Table(int yyyy, int mm, int dd) const {
  const int y = yyyy - 2000;
  // Year and month must pass before the next test, which uses both as indexes.
  if (y < 0 || y >= kYears || mm < 1 || mm > 12) return nullptr;
  if (dd < 1 || dd > month_len_[y][mm - 1]) return nullptr;
  return &DayAt(month_start_[y][mm - 1] + dd - 1);
}

const Day* DateTimeHelper::DateTable(int64_t n) const {
  if (n < 0 || n > kLastDate) return nullptr;
  return &DayAt(n);
}

// Only the day is clamped, not the ms of day. The text methods therefore clamp t first; otherwise
// a time past the table would show 2099-12-31 with its own hour.
DateTimeHelper::Split DateTimeHelper::SplitTime(int64_t t) const {
  return {&DayAt(ClampedDay(t)), (t - base_time_) % kDayMs};
}

// The texts below read a time at or after the end of the table as its last millisecond.
std::string DateTimeHelper::Datetime(int64_t t) const {
  if (t < base_time_) return "20000101 00:00:00";
  const int64_t end = DayTime(kLastDate) + kDayMs;
  const Split s = SplitTime(std::min(t, end - 1));
  std::string out = s.day->date;
  out.push_back(' ');
  AppendTwo(out, s.ms_of_day / kHourMs);
  out.push_back(':');
  AppendTwo(out, s.ms_of_day % kHourMs / kMinuteMs);
  out.push_back(':');
  AppendTwo(out, s.ms_of_day % kMinuteMs / 1000);
  return out;
}

std::string DateTimeHelper::Timestamp(int64_t t) const {
  if (t < base_time_) return "20000101 00:00:00";
  const int64_t end = DayTime(kLastDate) + kDayMs;
  // Both halves use the clamped time, so any t past the table ends in "23:59:59.999".
  const int64_t clamped = std::min(t, end - 1);
  std::string out = Datetime(clamped);
  out.push_back('.');
  AppendTwo(out, SplitTime(clamped).ms_of_day % 1000);
  return out;
}

// Needs no day record, so a time past the table keeps its own time of day instead of stopping at
// the last millisecond.
std::string DateTimeHelper::Logtime(int64_t t) const {
  if (t < base_time_) return "00:00:00.000";
  const int64_t ms = (t - base_time_) % kDayMs;
  std::string out;
  AppendTwo(out, ms / kHourMs);
  out.push_back(':');
  AppendTwo(out, ms % kHourMs / kMinuteMs);
  out.push_back(':');
  AppendTwo(out, ms % kMinuteMs / 1000);
  out.push_back('.');
  AppendTwo(out, ms % 1000);
  return out;
}

std::string DateTimeHelper::Ymdhms(int64_t t) const {
  if (t < base_time_) return "20000101000000";
  const int64_t end = DayTime(kLastDate) + kDayMs;
  const Split s = SplitTime(std::min(t, end - 1));
  std::string out = s.day->date;
  AppendTwo(out, s.ms_of_day / kHourMs);
  AppendTwo(out, s.ms_of_day % kHourMs / kMinuteMs);
  AppendTwo(out, s.ms_of_day % kMinuteMs / 1000);
  return out;
}

std::string DateTimeHelper::Hhmmss(int64_t t) const {
  if (t < base_time_) return "000000";
  const int64_t ms = (t - base_time_) % kDayMs;
  std::string out;
  AppendTwo(out, ms / kHourMs);
  AppendTwo(out, ms % kHourMs / kMinuteMs);
  AppendTwo(out, ms % kMinuteMs / 1000);
  return out;
}

std::string DateTimeHelper::Hhmm(int64_t t) const {
  if (t < base_time_) return "0000";
  const int64_t ms = (t - base_time_) % kDayMs;
  std::string out;
  AppendTwo(out, ms / kHourMs);
  AppendTwo(out, ms % kHourMs / kMinuteMs);
  return out;
}

// The day number of t clamped into the table; any time before the base is day 0.
int64_t DateTimeHelper::ClampedDay(int64_t t) const {
  if (t < base_time_) return 0;
  return std::min<int64_t>((t - base_time_) / kDayMs, kLastDate);
}

std::string DateTimeHelper::Yyyymmdd(int64_t t) const { return DayAt(ClampedDay(t)).date; }

std::string DateTimeHelper::Weekday(int64_t t) const {
  return std::string(DayAt(ClampedDay(t)).wday);
}

int DateTimeHelper::GetDateMillis(int64_t t) const {
  if (t < base_time_) return 0;
  return static_cast<int>((t - base_time_) % kDayMs);
}

int64_t DateTimeHelper::GetDateStartTime(int64_t t) const {
  if (t < base_time_) return 0;
  return t - (t - base_time_) % kDayMs;
}

// Before the table GetDateMillis gives 0, which makes the hour, and likewise the minute, 0.
int DateTimeHelper::GetHour(int64_t t) const { return GetDateMillis(t) / kHourMs; }

int DateTimeHelper::GetMM(int64_t t) const { return GetDateMillis(t) % kHourMs / kMinuteMs; }

// The units below divide this value. Truncation puts times just before the base in unit 0 as well:
// 1 ms before it is -1 here but day 0.
int64_t DateTimeHelper::GetTimeUnit(int64_t t) const { return WrapSub(t, base_time_); }
int64_t DateTimeHelper::GetDateUnit(int64_t t) const { return GetTimeUnit(t) / kDayMs; }
int64_t DateTimeHelper::GetHourUnit(int64_t t) const { return GetTimeUnit(t) / kHourMs; }
int64_t DateTimeHelper::GetTenMinUnit(int64_t t) const { return GetTimeUnit(t) / 600000; }
int64_t DateTimeHelper::GetFiveMinUnit(int64_t t) const { return GetTimeUnit(t) / 300000; }
int64_t DateTimeHelper::GetMinUnit(int64_t t) const { return GetTimeUnit(t) / kMinuteMs; }

int64_t DateTimeHelper::ReverseHourUnit(int64_t u) const { return ReverseUnit(u, kHourMs); }

// Gives the start of the unit, so the remainder is lost: 90 minutes after the base is hour unit 1,
// which comes back as 60 minutes after it.
int64_t DateTimeHelper::ReverseUnit(int64_t u, int64_t unit_ms) const {
  return WrapAdd(WrapMul(u, unit_ms), base_time_);
}

const Day* DateTimeHelper::ParseDay(std::string_view ymd) const {
  const Ymd p = ParseYmd(ymd);
  if (p.yyyy < 2000) return &DayAt(0);
  if (p.yyyy >= 2000 + kYears) return &DayAt(kLastDate);
  const int y = static_cast<int>(p.yyyy - 2000);
  // The month is clamped first because it selects the length that limits the day: "20230231" gives
  // 28 February, and "2024" alone gives 1 January.
  const int m = static_cast<int>(std::clamp<int64_t>(p.mm, 1, 12)) - 1;
  const int d = static_cast<int>(std::clamp<int64_t>(p.dd, 1, month_len_[y][m]));
  return &DayAt(month_start_[y][m] + d - 1);
}

int64_t DateTimeHelper::GetYmdTime(std::string_view ymd) const {
  if (ymd.empty()) return 0;
  // Tested here because ParseDay stops at the start of 2099-12-31, one day earlier than the end
  // wanted for these years.
  if (ParseYmd(ymd).yyyy >= 2000 + kYears) return DayTime(kLastDate) + kDayMs;
  return ParseDay(ymd)->time;
}

std::string DateTimeHelper::GetWeekDay(std::string_view ymd) const {
  if (ymd.empty()) return "";
  return std::string(ParseDay(ymd)->wday);
}

// The parts are not limited to a clock's range: "0130" gives 5,400,000 and "2430" gives
// 88,200,000, more than a day.
int64_t DateTimeHelper::HhmmTo(std::string_view hhmm) const {
  if (hhmm.empty()) return 0;
  return Part(hhmm, 0, 2) * kHourMs + Part(hhmm, 2, 2) * kMinuteMs;
}

// month_index runs from 0 to 11. The ms of day is kept only when the target year is in the table;
// both limits return the bare start of a day.
int64_t DateTimeHelper::MoveTo(const Split& from, int64_t year, int month_index) const {
  if (year < 2000) return base_time_;
  if (year >= 2000 + kYears) return DayTime(kLastDate);
  const int y = static_cast<int>(year - 2000);
  // 29 February 2024 moved to 2025 becomes 28 February.
  const int d = std::min(from.day->dd, month_len_[y][month_index]);
  return DayTime(month_start_[y][month_index] + d - 1) + from.ms_of_day;
}

int64_t DateTimeHelper::GetYear(int64_t t, int n) const {
  if (t < base_time_) return base_time_;
  const Split s = SplitTime(t);
  return MoveTo(s, int64_t{s.day->yyyy} + n, s.day->mm - 1);
}

int64_t DateTimeHelper::GetMonth(int64_t t, int n) const {
  if (t < base_time_) return base_time_;
  const Split s = SplitTime(t);
  // Months are counted from January of the current year as 0. January minus one gives k = -1, so
  // years 0 and month -1, corrected to month 11 of the year before.
  const int64_t k = int64_t{s.day->mm} - 1 + n;
  int64_t years = k / 12;
  int64_t month = k % 12;
  if (month < 0) {
    month += 12;
    years -= 1;
  }
  return MoveTo(s, s.day->yyyy + years, static_cast<int>(month));
}

int64_t DateTimeHelper::GetDate(int64_t t, int n) const {
  if (t < base_time_) return base_time_;
  const int64_t off = t - base_time_;
  // Counts from the real day of t, even past the table: 2100-01-02 minus 10 days is 36526 - 10 =
  // 36516, or 2099-12-23. GetYear and GetMonth start from the clamped day instead.
  const int64_t k = off / kDayMs + n;
  if (k < 0) return base_time_;
  // The last day itself is excluded, so landing on it drops the ms of day, whereas GetYear and
  // GetMonth keep it there.
  if (k < kLastDate) return DayTime(k) + off % kDayMs;
  return DayTime(kLastDate);
}

}  // namespace tarvek::dateutil
