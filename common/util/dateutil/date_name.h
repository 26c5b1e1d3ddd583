// Date names: file names that carry the date, written with strftime-style conversions
// ("app-%Y%m%d.log"), expanded in the host's local time.
//
// Only these conversions are known: %Y (four-digit year), %m (month 01-12), %d (day 01-31),
// %H (hour 00-23), %M (minute 00-59), %S (second 00-60), %y (year in the century 00-99),
// %j (day of the year 001-366) and %% (a percent sign). Any other conversion, and a "%" at the
// end of the pattern, makes the expansion fail: a name is then taken as it stands rather than
// half-expanded by whatever the C library does with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvek::dateutil {

// `pattern` with every conversion replaced by its value at `epoch_ms` in local time
// (localtime_r, so the TZ setting applies); none when a conversion is not on the list above or
// the local time cannot be computed. A pattern without conversions comes back unchanged.
std::optional<std::string> ExpandDateName(std::string_view pattern, int64_t epoch_ms);

}  // namespace tarvek::dateutil
