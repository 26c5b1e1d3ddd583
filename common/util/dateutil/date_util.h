// The agent's clock and date texts.
//
// Now() is the agent's current time: SystemNow() plus the server offset that SetServerTime sets
// from the collector's time-sync reply. SystemNow() is the system clock in epoch ms (or the
// ticker clock's value while it runs) without the offset, for measuring waits. The date texts
// and unit numbers come from the default calendar, UTC from 2000-01-01 to 2099-12-31 (see
// DateTimeHelper).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/bytes.h"
#include "common/util/dateutil/clock.h"
#include "common/util/dateutil/date_time_helper.h"

namespace tarvek::dateutil {

// SystemNow() + the server offset.
int64_t Now();
// The system wall clock in epoch ms, or the ticker clock while it runs; never the offset.
int64_t SystemNow();
// Sets the server offset to server_time - clock.SystemNow(); a non-zero difference is scaled
// by ratio and truncated toward zero. Returns the new offset.
int64_t SetServerTime(int64_t server_time, double ratio, const Clock& clock = SystemClock());

// Texts and units of the default calendar.
std::string TimeStampNow();
std::string TimeStamp(int64_t t);
std::string DateTime(int64_t t);
std::string YYYYMMDD(int64_t t);
std::string Ymdhms(int64_t t);
int64_t GetDateUnit(int64_t t);
int64_t GetFiveMinUnit(int64_t t);
int64_t GetMinUnit(int64_t t);
int64_t GetDateUnitNow();
int64_t GetYmdTime(std::string_view ymd);

// Milliseconds from `t` to the next multiple of `period` (a whole period when `t` is on one);
// `t` before 1970 counts as well. `period` must be positive.
int64_t ToNextMark(int64_t t, int64_t period);

// The calendar of a zone, built once per name and cached for the life of the process. The
// empty name is UTC. Another name is read from the system zone database (/usr/share/zoneinfo);
// a name that is absolute or has a ".." segment, or a zone that is unknown or unreadable, gives
// the UTC calendar.
std::shared_ptr<const DateTimeHelper> GetDateTimeHelper(std::string_view zone);

// The epoch ms of 2000-01-01 00:00:00.000 local time in the zone that a TZif file (version 1
// to 4) describes, or nothing when the bytes are not a valid zone file.
std::optional<int64_t> ZoneBaseTime(ByteView tzif);

}  // namespace tarvek::dateutil
