// The shared record: 136 bytes that the agent and every PHP process of the host share in System V
// shared memory, guarded by one System V semaphore under the same key. The agent creates both,
// writes its clock, its object id and the two switch words, and reads and clears the request
// counters on its own cycle; the extension takes the switches at request start and counts request
// starts, state changes and request ends.
//
// Native byte order (little-endian on x86-64), natural alignment:
//
//   off  width field               off  width field
//     0  8x5   active_stat[0..4]    88   8   config2 (not read)
//    40  8     current_time         96   4   tps_count
//    48  4     current_count       100   4   satisfied_count
//    52  4     (gap)               104   4   tolerated_count
//    56  8     last_time           108   4   req_count
//    64  4     oid                 112   8   resp_sum
//    68  4     (gap)               120   4   basetime_count
//    72  8     config              124   4   ignore_count
//    80  8     config1             128   8   ignore_resp_sum
//
// Switch words (`config`, `config1`): bit 0 set means the agent wrote the word; each other bit
// listed in switch1 / switch2 is the on/off value of the setting it names. A word whose bit 0 is
// clear holds nothing valid. Unlisted bits are 0.
#ifndef TARVEK_CONTRACT_SHM_RECORD_H_
#define TARVEK_CONTRACT_SHM_RECORD_H_

#include <cstddef>
#include <cstdint>

namespace tarvek::contract {

// The active states: slots 0 to 4 of active_stat count the requests in each.
inline constexpr int kActiveSlots = 5;
namespace active_slot {
enum Slot : uint8_t {
  kRunning = 0,
  kHttpc = 1,
  kSql = 2,
  kDbc = 3,
  kSocket = 4,
};
}  // namespace active_slot

struct ShmRecord {
  int64_t active_stat[kActiveSlots];  // requests in each active state
  uint64_t current_time;              // the agent's wall clock, ms
  uint32_t current_count;             // requests running (the extension's, moved with the slots)
  uint64_t last_time;                 // the agent's project code
  int32_t oid;                        // the agent's object id
  uint64_t config;                    // switch word 1
  uint64_t config1;                   // switch word 2
  uint64_t config2;                   // written by the agent, read by no one
  // Request counters: the extension adds, the agent reads and zeroes.
  uint32_t tps_count;
  uint32_t satisfied_count;
  uint32_t tolerated_count;
  uint32_t req_count;
  uint64_t resp_sum;  // ms
  uint32_t basetime_count;
  uint32_t ignore_count;
  uint64_t ignore_resp_sum;  // ms
};

inline constexpr size_t kShmRecordSize = 136;
static_assert(sizeof(ShmRecord) == kShmRecordSize);
static_assert(offsetof(ShmRecord, active_stat) == 0);
static_assert(offsetof(ShmRecord, current_time) == 40);
static_assert(offsetof(ShmRecord, current_count) == 48);
static_assert(offsetof(ShmRecord, last_time) == 56);
static_assert(offsetof(ShmRecord, oid) == 64);
static_assert(offsetof(ShmRecord, config) == 72);
static_assert(offsetof(ShmRecord, config1) == 80);
static_assert(offsetof(ShmRecord, config2) == 88);
static_assert(offsetof(ShmRecord, tps_count) == 96);
static_assert(offsetof(ShmRecord, satisfied_count) == 100);
static_assert(offsetof(ShmRecord, tolerated_count) == 104);
static_assert(offsetof(ShmRecord, req_count) == 108);
static_assert(offsetof(ShmRecord, resp_sum) == 112);
static_assert(offsetof(ShmRecord, basetime_count) == 120);
static_assert(offsetof(ShmRecord, ignore_count) == 124);
static_assert(offsetof(ShmRecord, ignore_resp_sum) == 128);

// Bit numbers of switch word 1 (`config`); bits 48, 49 and 61 to 63 are unused.
namespace switch1 {
enum Bit : uint8_t {
  kWritten = 0,
  kEnabled = 1,
  kErrorEnabled = 2,
  kExceptionEnabled = 3,
  kTraceUserEnabled = 4,
  kTraceUserUsingIp = 5,
  kTraceUserSetCookie = 6,
  kProfileMethodEnabled = 7,
  kProfileMethodStackEnabled = 8,
  kProfileInternalMethodEnabled = 9,
  kProfileInternalMethodParamEnabled = 10,
  kProfileHttpParameterEnabled = 11,
  kProfileHttpHeaderEnabled = 12,
  kProfileCompileFileEnabled = 13,
  kProfileSessionEnabled = 14,
  kActiveStatEnabled = 15,
  kMtraceEnabled = 16,
  kProfileCurlReturnEnabled = 17,
  kProfileCurlErrorInfoEnabled = 18,
  kProfileCurlErrorIgnoreEmpty = 19,
  kProfileMysqlReturnEnabled = 20,
  kProfileMysqlErrorInfoEnabled = 21,
  kProfileMysqlErrorIgnoreEmpty = 22,
  kProfileMysqliReturnEnabled = 23,
  kProfileMysqliErrorInfoEnabled = 24,
  kProfileMysqliErrorIgnoreEmpty = 25,
  kProfilePdoReturnEnabled = 26,
  kProfilePdoErrorInfoEnabled = 27,
  kProfilePdoErrorIgnoreEmpty = 28,
  kProfilePgsqlReturnEnabled = 29,
  kProfilePgsqlErrorInfoEnabled = 30,
  kProfilePgsqlErrorIgnoreEmpty = 31,
  kProfileOci8ReturnEnabled = 32,
  kProfileOci8ErrorInfoEnabled = 33,
  kProfileOci8ErrorIgnoreEmpty = 34,
  kProfileMssqlReturnEnabled = 35,
  kProfileMssqlErrorInfoEnabled = 36,
  kProfileMssqlErrorIgnoreEmpty = 37,
  kProfileSqlsrvReturnEnabled = 38,
  kProfileSqlsrvErrorInfoEnabled = 39,
  kProfileSqlsrvErrorIgnoreEmpty = 40,
  kProfileRedisReturnEnabled = 41,
  kProfileRedisErrorInfoEnabled = 42,
  kProfileRedisErrorIgnoreEmpty = 43,
  kProfileCubridReturnEnabled = 44,
  kProfileCubridErrorInfoEnabled = 45,
  kProfileCubridErrorIgnoreEmpty = 46,
  kTraceHttpClientIpHeaderKeyEnabled = 47,
  kProfileOdbcReturnEnabled = 50,
  kProfileOdbcErrorInfoEnabled = 51,
  kProfileOdbcErrorIgnoreEmpty = 52,
  kUdpFlushStart = 53,
  kUdpFlushEnd = 54,
  kUdpFlushError = 55,
  kTraceUserAgentEnabled = 56,
  kTraceRefererEnabled = 57,
  kUdpProfileBaseTimeEnabled = 58,
  kUdpTraceIgnoreTimeEnabled = 59,
  kMtraceAutoInjectEnabled = 60,
};
}  // namespace switch1

// Bit numbers of switch word 2 (`config1`); bits 24 to 63 are unused.
namespace switch2 {
enum Bit : uint8_t {
  kWritten = 0,
  kProfileFileEnabled = 1,
  kProfileFileReturnEnabled = 2,
  kProfileFileWriteEnabled = 3,
  kProfileFileWriteReturnEnabled = 4,
  kProfileFileWriteRepeatCheckEnabled = 5,
  kProfileFileReadEnabled = 6,
  kProfileFileReadReturnEnabled = 7,
  kProfileFileReadRepeatCheckEnabled = 8,
  kTraceEnabled = 9,
  kProfileEnabled = 10,
  kProfileSqlEnabled = 11,
  kProfileHttpcEnabled = 12,
  kProfileSocketEnabled = 13,
  kProfileSqlParamEnabled = 14,
  kProfileSqlResourceEnabled = 15,
  kProfileMethodResourceEnabled = 16,
  kProfileHttpcResourceEnabled = 17,
  kActiveStackEnabled = 18,
  kActiveStackRespTimeEnabled = 19,
  kActiveStackClockEnabled = 20,
  kActiveStackShmTimeEnabled = 21,
  kActiveStackExternalEnabled = 22,
  kActiveStackInternalEnabled = 23,
};
}  // namespace switch2

// Whether the agent wrote `word` (bit 0); only then do its other bits mean anything.
inline constexpr bool SwitchWordWritten(uint64_t word) { return (word & 1) != 0; }
// The value of bit `bit` of `word`.
inline constexpr bool SwitchOn(uint64_t word, int bit) { return ((word >> bit) & 1) != 0; }
// `word` with bit `bit` set.
inline constexpr uint64_t WithSwitch(uint64_t word, int bit) { return word | uint64_t{1} << bit; }

}  // namespace tarvek::contract

#endif  // TARVEK_CONTRACT_SHM_RECORD_H_
