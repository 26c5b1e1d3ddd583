/*
 * Packs the boolean configuration keys into two 64-bit switch words and makes the agent's one
 * read-and-write pass over the shared record. Each table pairs a contract bit with a pointer to
 * the config member that decides it, and one template folds a table into a word. The pass works on
 * a local copy between Down and Up: the bytes are copied out, the caller gets the values as found,
 * ApplyAgentWrite changes the copy and the whole copy is stored back. No state is kept here, so
 * the caller must have opened the access and built the switch words beforehand.
 */
#include "agent/counter/shm_record.h"

#include <cstring>

namespace tarvek::agent::counter {
namespace {

using Flag = bool config::Config::*;
// One table row. The member pointer is bound to a Config only when BuildWord reads it, so the
// tables can be constants and still follow whatever configuration is passed in.
struct SwitchBit {
  int bit;
  Flag key;
};

using C = config::Config;
namespace switch1 = contract::switch1;
namespace switch2 = contract::switch2;

// Row order has no effect on the word, since each row concerns its own bit alone. The two names of
// a row need not match: kErrorEnabled, for instance, is read from ExtErrorEnabled, so both sides
// of a new row have to be checked.
constexpr SwitchBit kWord1[] = {
    {switch1::kEnabled, &C::Enabled},
    {switch1::kErrorEnabled, &C::ExtErrorEnabled},
    {switch1::kExceptionEnabled, &C::ExtExceptionEnabled},
    {switch1::kTraceUserEnabled, &C::TraceUserEnabled},
    {switch1::kTraceUserUsingIp, &C::TraceUserUsingIp},
    {switch1::kTraceUserSetCookie, &C::TraceUserSetCookie},
    {switch1::kProfileMethodEnabled, &C::ProfileMethodEnabled},
    {switch1::kProfileMethodStackEnabled, &C::ProfileMethodStackEnabled},
    {switch1::kProfileInternalMethodEnabled, &C::ProfileInternalMethodEnabled},
    {switch1::kProfileInternalMethodParamEnabled, &C::ProfileInternalMethodParamEnabled},
    {switch1::kProfileHttpParameterEnabled, &C::ProfileHttpParameterEnabled},
    {switch1::kProfileHttpHeaderEnabled, &C::ProfileHttpHeaderEnabled},
    {switch1::kProfileCompileFileEnabled, &C::ProfileCompileFileEnabled},
    {switch1::kProfileSessionEnabled, &C::ProfileSessionEnabled},
    {switch1::kActiveStatEnabled, &C::ActiveStatEnabled},
    {switch1::kMtraceEnabled, &C::MtraceEnabled},
    {switch1::kProfileCurlReturnEnabled, &C::ProfileCurlReturnEnabled},
    {switch1::kProfileCurlErrorInfoEnabled, &C::ProfileCurlErrorInfoEnabled},
    {switch1::kProfileCurlErrorIgnoreEmpty, &C::ProfileCurlErrorIgnoreEmpty},
    {switch1::kProfileMysqlReturnEnabled, &C::ProfileMysqlReturnEnabled},
    {switch1::kProfileMysqlErrorInfoEnabled, &C::ProfileMysqlErrorInfoEnabled},
    {switch1::kProfileMysqlErrorIgnoreEmpty, &C::ProfileMysqlErrorIgnoreEmpty},
    {switch1::kProfileMysqliReturnEnabled, &C::ProfileMysqliReturnEnabled},
    {switch1::kProfileMysqliErrorInfoEnabled, &C::ProfileMysqliErrorInfoEnabled},
    {switch1::kProfileMysqliErrorIgnoreEmpty, &C::ProfileMysqliErrorIgnoreEmpty},
    {switch1::kProfilePdoReturnEnabled, &C::ProfilePDOReturnEnabled},
    {switch1::kProfilePdoErrorInfoEnabled, &C::ProfilePDOErrorInfoEnabled},
    {switch1::kProfilePdoErrorIgnoreEmpty, &C::ProfilePDOErrorIgnoreEmpty},
    {switch1::kProfilePgsqlReturnEnabled, &C::ProfilePgsqlReturnEnabled},
    {switch1::kProfilePgsqlErrorInfoEnabled, &C::ProfilePgsqlErrorInfoEnabled},
    {switch1::kProfilePgsqlErrorIgnoreEmpty, &C::ProfilePgsqlErrorIgnoreEmpty},
    {switch1::kProfileOci8ReturnEnabled, &C::ProfileOci8ReturnEnabled},
    {switch1::kProfileOci8ErrorInfoEnabled, &C::ProfileOci8ErrorInfoEnabled},
    {switch1::kProfileOci8ErrorIgnoreEmpty, &C::ProfileOci8ErrorIgnoreEmpty},
    {switch1::kProfileMssqlReturnEnabled, &C::ProfileMssqlReturnEnabled},
    {switch1::kProfileMssqlErrorInfoEnabled, &C::ProfileMssqlErrorInfoEnabled},
    {switch1::kProfileMssqlErrorIgnoreEmpty, &C::ProfileMssqlErrorIgnoreEmpty},
    {switch1::kProfileSqlsrvReturnEnabled, &C::ProfileSqlsrvReturnEnabled},
    {switch1::kProfileSqlsrvErrorInfoEnabled, &C::ProfileSqlsrvErrorInfoEnabled},
    {switch1::kProfileSqlsrvErrorIgnoreEmpty, &C::ProfileSqlsrvErrorIgnoreEmpty},
    {switch1::kProfileRedisReturnEnabled, &C::ProfileRedisReturnEnabled},
    {switch1::kProfileRedisErrorInfoEnabled, &C::ProfileRedisErrorInfoEnabled},
    {switch1::kProfileRedisErrorIgnoreEmpty, &C::ProfileRedisErrorIgnoreEmpty},
    {switch1::kProfileCubridReturnEnabled, &C::ProfileCubridReturnEnabled},
    {switch1::kProfileCubridErrorInfoEnabled, &C::ProfileCubridErrorInfoEnabled},
    {switch1::kProfileCubridErrorIgnoreEmpty, &C::ProfileCubridErrorIgnoreEmpty},
    {switch1::kTraceHttpClientIpHeaderKeyEnabled, &C::TraceHttpClientIpHeaderKeyEnabled},
    {switch1::kProfileOdbcReturnEnabled, &C::ProfileOdbcReturnEnabled},
    {switch1::kProfileOdbcErrorInfoEnabled, &C::ProfileOdbcErrorInfoEnabled},
    {switch1::kProfileOdbcErrorIgnoreEmpty, &C::ProfileOdbcErrorIgnoreEmpty},
    {switch1::kUdpFlushStart, &C::UdpFlushStart},
    {switch1::kUdpFlushEnd, &C::UdpFlushEnd},
    {switch1::kUdpFlushError, &C::UdpFlushError},
    {switch1::kTraceUserAgentEnabled, &C::TraceUserAgentEnabled},
    {switch1::kTraceRefererEnabled, &C::TraceRefererEnabled},
    {switch1::kUdpProfileBaseTimeEnabled, &C::UdpProfileBaseTimeEnabled},
    {switch1::kUdpTraceIgnoreTimeEnabled, &C::UdpTraceIgnoreTimeEnabled},
    {switch1::kMtraceAutoInjectEnabled, &C::MtraceAutoInjectEnabled},
};

// Rows here must use switch2 constants. The bit field is a plain int, so a switch1 constant would
// also be accepted and would set the bit of an unrelated switch.
constexpr SwitchBit kWord2[] = {
    {switch2::kProfileFileEnabled, &C::ProfileFileEnabled},
    {switch2::kProfileFileReturnEnabled, &C::ProfileFileReturnEnabled},
    {switch2::kProfileFileWriteEnabled, &C::ProfileFileWriteEnabled},
    {switch2::kProfileFileWriteReturnEnabled, &C::ProfileFileWriteReturnEnabled},
    {switch2::kProfileFileWriteRepeatCheckEnabled, &C::ProfileFileWriteRepeatCheckEnabled},
    {switch2::kProfileFileReadEnabled, &C::ProfileFileReadEnabled},
    {switch2::kProfileFileReadReturnEnabled, &C::ProfileFileReadReturnEnabled},
    {switch2::kProfileFileReadRepeatCheckEnabled, &C::ProfileFileReadRepeatCheckEnabled},
    {switch2::kTraceEnabled, &C::ExtTraceEnabled},
    {switch2::kProfileEnabled, &C::ExtProfileEnabled},
    {switch2::kProfileSqlEnabled, &C::ExtProfileSqlEnabled},
    {switch2::kProfileHttpcEnabled, &C::ExtProfileHttpcEnabled},
    {switch2::kProfileSocketEnabled, &C::ExtProfileSocketEnabled},
    {switch2::kProfileSqlParamEnabled, &C::ProfileSqlParamEnabled},
    {switch2::kProfileSqlResourceEnabled, &C::ProfileSqlResourceEnabled},
    {switch2::kProfileMethodResourceEnabled, &C::ProfileMethodResourceEnabled},
    {switch2::kProfileHttpcResourceEnabled, &C::ProfileHttpcResourceEnabled},
    {switch2::kActiveStackEnabled, &C::ActiveStackEnabled},
    {switch2::kActiveStackRespTimeEnabled, &C::ExtActiveStackRespTimeEnabled},
    {switch2::kActiveStackClockEnabled, &C::ExtActiveStackClockEnabled},
    {switch2::kActiveStackShmTimeEnabled, &C::ExtActiveStackShmTimeEnabled},
    {switch2::kActiveStackExternalEnabled, &C::ExtActiveStackExternalEnabled},
    {switch2::kActiveStackInternalEnabled, &C::ExtActiveStackInternalEnabled},
};

// The array reference carries the row count N, so a new row is covered without a separate length
// to update.
template <size_t N>
uint64_t BuildWord(const config::Config& conf, const SwitchBit (&bits)[N]) {
  // The written mark goes in before any key is looked at, so a word with every switch off still
  // differs from the 0 of a zeroed record. Both words use the same constant for it.
  uint64_t word = contract::WithSwitch(0, switch1::kWritten);
  for (const SwitchBit& b : bits) {
    // A false key needs no action, because the word starts without its bit. With ExtTraceEnabled
    // as the only true key, word 2 ends as the written mark plus kTraceEnabled.
    if (conf.*(b.key)) word = contract::WithSwitch(word, b.bit);
  }
  return word;
}

}  // namespace

// The result depends on `conf` alone, which lets the task notice a configuration change by
// comparing the word with that of the cycle before.
uint64_t SwitchWord1(const config::Config& conf) { return BuildWord(conf, kWord1); }
uint64_t SwitchWord2(const config::Config& conf) { return BuildWord(conf, kWord2); }

void ApplyAgentWrite(ShmRecord& record, const ShmAgentFields& fields, bool reset) {
  if (reset) {
    // Has to come before the assignments at the end, which it would otherwise wipe. It also clears
    // the live figures, active_stat and current_count, that the other branch leaves alone.
    std::memset(&record, 0, sizeof record);
  } else {
    // Zeroing at each pass makes every read an increment: reads of 7 and then 2 mean 9 in total,
    // so the task can sum them without counting anything twice.
    record.tps_count = 0;
    record.satisfied_count = 0;
    record.tolerated_count = 0;
    record.req_count = 0;
    record.resp_sum = 0;
    record.basetime_count = 0;
    record.ignore_count = 0;
    record.ignore_resp_sum = 0;
  }
  record.current_time = fields.current_time;
  record.last_time = fields.last_time;
  record.oid = fields.oid;
  record.config = fields.config;
  record.config1 = fields.config1;
  record.config2 = fields.config2;
}

// `read_out` is filled before ApplyAgentWrite, so it still holds the counters that this pass
// zeroes and the slots that a reset wipes. A false result from Up comes after the write back, so
// false alone does not mean that the record is untouched; `read_out` is filled in that case too.
bool ExchangeRecord(ShmAccess& access, ShmRecord* read_out, const ShmAgentFields& fields,
                    bool reset, std::string& reason) {
  if (!access.Down(reason)) return false;
  unsigned char* bytes = access.Bytes();
  ShmRecord record;
  std::memcpy(&record, bytes, kShmRecordSize);
  if (read_out != nullptr) *read_out = record;
  ApplyAgentWrite(record, fields, reset);
  // The whole record goes back, including the fields that were only read. This is correct only
  // while the semaphore is held: an increment that another process made between the two copies
  // would be overwritten.
  std::memcpy(bytes, &record, kShmRecordSize);
  return access.Up(reason);
}

}  // namespace tarvek::agent::counter
