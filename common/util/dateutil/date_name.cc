/*
 * Expands a date pattern in one pass: plain characters are copied, and each percent conversion
 * becomes a zero-padded field of one broken-down local time. An unknown conversion ends the whole
 * expansion with no value.
 */
#include "common/util/dateutil/date_name.h"

#include <ctime>

#include "common/base/format.h"

namespace tarvek::dateutil {

std::optional<std::string> ExpandDateName(std::string_view pattern, int64_t epoch_ms) {
  // Floor division: a time before the epoch still falls in the second it belongs to.
  int64_t seconds = epoch_ms / 1000;
  // Division truncates toward zero, so -1 ms gives 0 with remainder -1 and needs this step down to
  // second -1.
  if (epoch_ms % 1000 < 0) --seconds;
  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  bool have_time = false;
  std::string out;
  out.reserve(pattern.size() + 8);
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= pattern.size()) return std::nullopt;
    const char conversion = pattern[++i];
    if (conversion == '%') {
      out.push_back('%');
      continue;
    }
    // Computed at the first conversion that needs it, so plain text and %% expand even when
    // localtime_r would fail.
    if (!have_time) {
      if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
      have_time = true;
    }
    switch (conversion) {
      case 'Y':
        out += Sprintf("%04d", int64_t{tm.tm_year} + 1900);
        break;
      case 'm':
        out += Sprintf("%02d", tm.tm_mon + 1);
        break;
      case 'd':
        out += Sprintf("%02d", tm.tm_mday);
        break;
      case 'H':
        out += Sprintf("%02d", tm.tm_hour);
        break;
      case 'M':
        out += Sprintf("%02d", tm.tm_min);
        break;
      case 'S':
        out += Sprintf("%02d", tm.tm_sec);
        break;
      case 'y':
        // tm_year counts from 1900 and can be negative: 1899 is -1, which becomes 99 here.
        out += Sprintf("%02d", ((tm.tm_year % 100) + 100) % 100);
        break;
      case 'j':
        out += Sprintf("%03d", tm.tm_yday + 1);
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace tarvek::dateutil
