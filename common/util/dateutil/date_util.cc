/*
 * Turns time zone data into calendars, and forwards the agent's clock and date calls to them. A
 * zone name goes through a path check, a bounded file read and a TZif parse into transitions,
 * types and an optional POSIX footer rule; ZoneBaseTime then asks that data for the UTC instant of
 * local 2000-01-01 00:00, the one number from which a DateTimeHelper is built. Finished helpers
 * live in one mutex-guarded table keyed by name, and the date text functions use its empty-name
 * entry, UTC. Parsing reports failure as nullopt, which GetDateTimeHelper turns into the UTC
 * calendar.
 */
#include "common/util/dateutil/date_util.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "common/base/arith.h"
#include "common/base/mutex.h"
#include "common/base/no_destructor.h"
#include "common/base/thread_annotations.h"

namespace tarvek::dateutil {
namespace {

constexpr int64_t kUtcBaseTime = 946684800000;  // 2000-01-01 00:00:00.000 UTC
constexpr char kZoneInfoDir[] = "/usr/share/zoneinfo/";
constexpr std::streamsize kMaxZoneFileBytes = 1 << 20;

// ---- Civil dates (proleptic Gregorian), days counted from 1970-01-01.

int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years start in March here, so a leap day is the last day of its year and the month formula
  // needs no leap case. 2000-01-01 becomes year 1999, day 306, which is day 146037 of era 4, and
  // the result is 4 * 146097 + 146037 - 719468 = 10957.
  y -= m <= 2 ? 1 : 0;
  // y - 399 makes the truncating division round down, so yoe stays in 0..399 for negative years
  // too.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t YearOfDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  // Months count from March, so 10 and 11 are January and February, which belong to the next civil
  // year.
  return yoe + era * 400 + (mp >= 10 ? 1 : 0);
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int MonthLength(int64_t y, int m) {
  static constexpr int kLen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kLen[m - 1] + (m == 2 && IsLeap(y) ? 1 : 0);
}

// Rounds toward negative infinity: FloorDiv(-1, 86400) is -1 where plain division gives 0, so a
// second before 1970 lands on the day before.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// ---- The POSIX TZ rule of a zone file's footer, e.g. "AEST-10AEDT,M10.1.0,M4.1.0/3".

struct TzRule {
  char kind = 'M';  // 'J' (Julian day 1-365, no 29 February), 'N' (day 0-365), 'M' (m.w.d)
  // 'J' and 'N' use only a, the day; 'M' uses a as month, b as week 1-5 and c as week day, 0 for
  // Sunday.
  int a = 0, b = 0, c = 0;
  int64_t time = 7200;  // local seconds after midnight
};

struct PosixTz {
  int64_t std_utoff = 0;  // seconds east of UTC
  bool has_dst = false;
  int64_t dst_utoff = 0;
  TzRule start, end;
};

class TzParser {
 public:
  explicit TzParser(std::string_view s) : s_(s) {}

  std::optional<PosixTz> Parse() {
    PosixTz tz;
    int64_t off;
    if (!Name() || !Offset(&off)) return std::nullopt;
    // POSIX counts offsets west of Greenwich as positive, so the sign flips: "AEST-10" gives
    // +36000.
    tz.std_utoff = -off;
    if (AtEnd()) return tz;
    if (!Name()) return std::nullopt;
    tz.dst_utoff = tz.std_utoff + 3600;
    if (!AtEnd() && Peek() != ',') {
      if (!Offset(&off)) return std::nullopt;
      tz.dst_utoff = -off;
    }
    // A daylight-saving name without a rule: no rule is known, so standard time holds.
    if (AtEnd()) return tz;
    if (!Eat(',') || !Rule(&tz.start) || !Eat(',') || !Rule(&tz.end) || !AtEnd()) {
      return std::nullopt;
    }
    tz.has_dst = true;
    return tz;
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  // The '\0' at the end is neither digit nor letter, so the loops over digits and letters stop
  // there without their own bounds checks.
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    pos_++;
    return true;
  }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  bool Name() {
    if (Eat('<')) {
      while (!AtEnd() && Peek() != '>') pos_++;
      return Eat('>');
    }
    const size_t start = pos_;
    while (IsAlpha(Peek())) pos_++;
    return pos_ > start;
  }
  bool Number(int64_t* v, int max_digits) {
    const size_t start = pos_;
    *v = 0;
    // Digits beyond max_digits stay unread, so an overlong number fails at the next expected
    // character, and the value cannot overflow.
    while (IsDigit(Peek()) && pos_ - start < static_cast<size_t>(max_digits)) {
      *v = *v * 10 + (s_[pos_++] - '0');
    }
    return pos_ > start;
  }
  // [+-]hh[:mm[:ss]] in seconds.
  bool Offset(int64_t* secs) {
    const bool neg = Eat('-');
    if (!neg) Eat('+');
    int64_t h, m = 0, s = 0;
    if (!Number(&h, 3)) return false;
    if (Eat(':') && !Number(&m, 2)) return false;
    if (Eat(':') && !Number(&s, 2)) return false;
    *secs = (neg ? -1 : 1) * (h * 3600 + m * 60 + s);
    return true;
  }
  bool Rule(TzRule* r) {
    int64_t a = 0, b = 0, c = 0;
    if (Eat('J')) {
      r->kind = 'J';
      if (!Number(&a, 3) || a < 1 || a > 365) return false;
    } else if (Eat('M')) {
      r->kind = 'M';
      if (!Number(&a, 2) || !Eat('.') || !Number(&b, 1) || !Eat('.') || !Number(&c, 1)) {
        return false;
      }
      if (a < 1 || a > 12 || b < 1 || b > 5 || c > 6) return false;
    } else {
      r->kind = 'N';
      if (!Number(&a, 3) || a > 365) return false;
    }
    r->a = static_cast<int>(a);
    r->b = static_cast<int>(b);
    r->c = static_cast<int>(c);
    // Without "/" the default of 7200, 02:00, stays. The time may be negative or exceed 24 hours,
    // which moves the change to another day.
    if (Eat('/') && !Offset(&r->time)) return false;
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Local seconds since the epoch at which the rule takes effect in year y.
int64_t RuleLocalTime(const TzRule& r, int64_t y) {
  int64_t day;
  if (r.kind == 'J') {
    // J60 is 1 March in every year, so from there on a leap year needs one more day.
    day = DaysFromCivil(y, 1, 1) + r.a - 1 + (IsLeap(y) && r.a >= 60 ? 1 : 0);
  } else if (r.kind == 'N') {
    day = DaysFromCivil(y, 1, 1) + r.a;
  } else {
    const int64_t first = DaysFromCivil(y, r.a, 1);
    const int64_t first_wday = ((first % 7) + 11) % 7;  // 0 = Sunday; 1970-01-01 was a Thursday
    // M10.1.0 in October 2024, which starts on a Tuesday (2): 1 + (0 - 2 + 7) % 7 + 0 = 6, the
    // first Sunday. Week 5 gives at most 35, so taking off 7 once is enough.
    int64_t dom = 1 + (r.c - first_wday + 7) % 7 + (r.b - 1) * 7;
    if (dom > MonthLength(y, r.a)) dom -= 7;  // week 5 means the last such week day
    day = first + dom - 1;
  }
  return day * 86400 + r.time;
}

int64_t PosixOffsetAt(const PosixTz& tz, int64_t u) {
  if (!tz.has_dst) return tz.std_utoff;
  const int64_t y = YearOfDays(FloorDiv(u + tz.std_utoff, 86400));
  // Each rule time is read on the clock in force just before the change: standard time for the
  // start, daylight time for the end.
  const int64_t start = RuleLocalTime(tz.start, y) - tz.std_utoff;
  const int64_t end = RuleLocalTime(tz.end, y) - tz.dst_utoff;
  // When the start falls later in the year than the end, as south of the equator, daylight time is
  // everything outside end..start.
  const bool dst = start < end ? (u >= start && u < end) : !(u >= end && u < start);
  return dst ? tz.dst_utoff : tz.std_utoff;
}

// ---- TZif files.

struct ZoneData {
  std::vector<int64_t> transitions;  // UTC seconds, ascending
  std::vector<uint8_t> type_of;      // time type index per transition
  std::vector<int64_t> utoff;        // seconds east of UTC per time type
  std::optional<PosixTz> footer;

  int64_t OffsetAt(int64_t u) const {
    // The footer applies only after the last transition; the last transition's own second still
    // uses its listed type. Without a footer that last type stays in force.
    if (transitions.empty() || u > transitions.back()) {
      if (footer) return PosixOffsetAt(*footer, u);
      if (transitions.empty()) return utoff[0];
    }
    if (u < transitions.front()) return utoff[0];
    const auto it = std::upper_bound(transitions.begin(), transitions.end(), u);
    return utoff[type_of[(it - transitions.begin()) - 1]];
  }
};

class TzifReader {
 public:
  explicit TzifReader(ByteView b) : b_(b) {}

  // Compares with what is left instead of adding to pos_, so a huge count cannot wrap around. The
  // read methods check nothing themselves, so each block must pass Has first.
  bool Has(uint64_t n) const { return n <= b_.size() - pos_; }
  void Skip(uint64_t n) { pos_ += n; }
  uint8_t U8() { return b_[pos_++]; }
  int64_t Signed(int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; i++) v = (v << 8) | b_[pos_++];
    if (width == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
    return static_cast<int64_t>(v);
  }
  uint32_t U32() { return static_cast<uint32_t>(Signed(4)); }
  std::string_view Rest() const { return AsText(b_.subspan(pos_)); }

 private:
  ByteView b_;
  size_t pos_ = 0;
};

struct TzifHeader {
  char version;
  uint64_t isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt;

  uint64_t DataSize(int time_width) const {
    return timecnt * time_width + timecnt + typecnt * 6 + charcnt + leapcnt * (time_width + 4) +
           isstdcnt + isutcnt;
  }
};

std::optional<TzifHeader> ReadHeader(TzifReader& r) {
  if (!r.Has(44)) return std::nullopt;
  if (r.U8() != 'T' || r.U8() != 'Z' || r.U8() != 'i' || r.U8() != 'f') return std::nullopt;
  TzifHeader h;
  h.version = static_cast<char>(r.U8());
  r.Skip(15);
  h.isutcnt = r.U32();
  h.isstdcnt = r.U32();
  h.leapcnt = r.U32();
  h.timecnt = r.U32();
  h.typecnt = r.U32();
  h.charcnt = r.U32();
  // OffsetAt falls back to utoff[0], so at least one type must exist.
  if (h.typecnt == 0) return std::nullopt;
  return h;
}

std::optional<ZoneData> ReadTzif(ByteView bytes) {
  TzifReader r(bytes);
  std::optional<TzifHeader> h = ReadHeader(r);
  if (!h) return std::nullopt;
  int width = 4;
  if (h->version != '\0') {
    // Version 2 and later repeat the data with 64-bit times after the version 1 block.
    if (!r.Has(h->DataSize(4))) return std::nullopt;
    r.Skip(h->DataSize(4));
    h = ReadHeader(r);
    if (!h) return std::nullopt;
    width = 8;
  }
  if (!r.Has(h->DataSize(width))) return std::nullopt;
  ZoneData z;
  z.transitions.reserve(h->timecnt);
  for (uint64_t i = 0; i < h->timecnt; i++) z.transitions.push_back(r.Signed(width));
  for (uint64_t i = 0; i < h->timecnt; i++) {
    z.type_of.push_back(r.U8());
    if (z.type_of.back() >= h->typecnt) return std::nullopt;
  }
  for (uint64_t i = 0; i < h->typecnt; i++) {
    z.utoff.push_back(r.Signed(4));
    r.Skip(2);  // isdst, designation index
  }
  // OffsetAt searches with upper_bound, which needs ascending times.
  if (!std::is_sorted(z.transitions.begin(), z.transitions.end())) return std::nullopt;
  r.Skip(h->charcnt + h->leapcnt * (width + 4) + h->isstdcnt + h->isutcnt);
  if (width == 8) {
    // Footer: newline, POSIX TZ text (possibly empty), newline.
    const std::string_view rest = r.Rest();
    if (rest.size() >= 2 && rest[0] == '\n') {
      const size_t nl = rest.find('\n', 1);
      if (nl != std::string_view::npos && nl > 1)
        z.footer = TzParser(rest.substr(1, nl - 1)).Parse();
    }
  }
  return z;
}

bool SafeZoneName(std::string_view name) {
  // The stream opens a C string, so a NUL would cut the path short of the name that was checked.
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  while (start <= name.size()) {
    const size_t slash = std::min(name.find('/', start), name.size());
    if (name.substr(start, slash - start) == "..") return false;
    start = slash + 1;
  }
  return true;
}

std::optional<int64_t> ZoneFileBaseTime(std::string_view name) {
  if (!SafeZoneName(name)) return std::nullopt;
  std::ifstream in(std::string(kZoneInfoDir) + std::string(name), std::ios::binary);
  if (!in) return std::nullopt;
  Bytes data;
  char buf[4096];
  // The last, short read fails but still delivers gcount bytes, which must be kept.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.insert(data.end(), buf, buf + in.gcount());
    if (static_cast<std::streamsize>(data.size()) > kMaxZoneFileBytes) return std::nullopt;
  }
  return ZoneBaseTime(data);
}

struct HelperCache {
  Mutex mu;
  std::map<std::string, std::shared_ptr<const DateTimeHelper>, std::less<>> table GUARDED_BY(mu);
};

HelperCache& Cache() {
  static NoDestructor<HelperCache> cache;
  return *cache;
}

// The default calendar (UTC); kept alive by the cache, which is never destroyed.
const DateTimeHelper& Helper() {
  static const DateTimeHelper* helper = GetDateTimeHelper("").get();
  return *helper;
}

}  // namespace

std::optional<int64_t> ZoneBaseTime(ByteView tzif) {
  const std::optional<ZoneData> zone = ReadTzif(tzif);
  if (!zone) return std::nullopt;
  // The UTC instant u whose local time is 2000-01-01 00:00: u + offset(u) = local midnight.
  const int64_t local = kUtcBaseTime / 1000;
  const int64_t first = zone->OffsetAt(local);
  // The first offset is taken at 00:00 UTC, which can be hours from local midnight; the second
  // lookup uses the estimated instant. At +11:00 both give 39600, and the result is 946645200000.
  const int64_t offset = zone->OffsetAt(local - first);
  return (local - offset) * 1000;
}

int64_t Now() { return SystemClock().Now(); }

int64_t SystemNow() { return SystemClock().SystemNow(); }

int64_t SetServerTime(int64_t server_time, double ratio, const Clock& clock) {
  // Measured against SystemNow, without the offset, so an earlier offset does not leak into the
  // new one. A zero difference still replaces the old offset.
  int64_t delta = WrapSub(server_time, clock.SystemNow());
  if (delta != 0) delta = FloatToInt64(static_cast<double>(delta) * ratio);
  SetServerDelta(delta);
  return delta;
}

std::string TimeStampNow() { return Helper().Timestamp(Now()); }
std::string TimeStamp(int64_t t) { return Helper().Timestamp(t); }
std::string DateTime(int64_t t) { return Helper().Datetime(t); }
std::string YYYYMMDD(int64_t t) { return Helper().Yyyymmdd(t); }
std::string Ymdhms(int64_t t) { return Helper().Ymdhms(t); }
int64_t GetDateUnit(int64_t t) { return Helper().GetDateUnit(t); }
int64_t GetFiveMinUnit(int64_t t) { return Helper().GetFiveMinUnit(t); }
int64_t GetMinUnit(int64_t t) { return Helper().GetMinUnit(t); }
int64_t GetDateUnitNow() { return GetDateUnit(Now()); }

int64_t ToNextMark(int64_t t, int64_t period) {
  // C++ remainders take the sign of t: t = -1 with period 60000 gives into = -1, taken as 59999,
  // so 1 ms remains.
  const int64_t into = t % period;
  return period - (into < 0 ? into + period : into);
}
int64_t GetYmdTime(std::string_view ymd) { return Helper().GetYmdTime(ymd); }

std::shared_ptr<const DateTimeHelper> GetDateTimeHelper(std::string_view zone) {
  HelperCache& cache = Cache();
  // The lock is held through the file read, so concurrent callers build a zone once and share the
  // helper.
  MutexLock guard(cache.mu);
  if (auto it = cache.table.find(zone); it != cache.table.end()) return it->second;
  std::shared_ptr<const DateTimeHelper> utc;
  if (auto it = cache.table.find(""); it != cache.table.end()) {
    utc = it->second;
  } else {
    utc = std::make_shared<const DateTimeHelper>(kUtcBaseTime);
    cache.table.emplace("", utc);
  }
  std::shared_ptr<const DateTimeHelper> helper = utc;
  // A zone that the database does not know, or that cannot be read, gets the UTC calendar, as
  // does a zone whose offset on 2000-01-01 is zero.
  if (std::optional<int64_t> base = ZoneFileBaseTime(zone); base && *base != kUtcBaseTime) {
    helper = std::make_shared<const DateTimeHelper>(*base);
  }
  // Failed names are stored too, so a zone file that appears later goes unnoticed. For the empty
  // name the entry exists already and this does nothing.
  cache.table.emplace(std::string(zone), helper);
  return helper;
}

}  // namespace tarvek::dateutil
