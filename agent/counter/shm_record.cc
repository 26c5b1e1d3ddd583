#include "agent/counter/shm_record.h"

#include <cstring>

namespace tarvek::agent::counter {
namespace {

using Flag = bool config::Config::*;
struct SwitchBit {
  int bit;
  Flag key;
};

using C = config::Config;
constexpr SwitchBit kWord1[] = {
    {1, &C::Enabled},
    {2, &C::ExtErrorEnabled},
    {3, &C::ExtExceptionEnabled},
    {4, &C::TraceUserEnabled},
    {5, &C::TraceUserUsingIp},
    {6, &C::TraceUserSetCookie},
    {7, &C::ProfileMethodEnabled},
    {8, &C::ProfileMethodStackEnabled},
    {9, &C::ProfileInternalMethodEnabled},
    {10, &C::ProfileInternalMethodParamEnabled},
    {11, &C::ProfileHttpParameterEnabled},
    {12, &C::ProfileHttpHeaderEnabled},
    {13, &C::ProfileCompileFileEnabled},
    {14, &C::ProfileSessionEnabled},
    {15, &C::ActiveStatEnabled},
    {16, &C::MtraceEnabled},
    {17, &C::ProfileCurlReturnEnabled},
    {18, &C::ProfileCurlErrorInfoEnabled},
    {19, &C::ProfileCurlErrorIgnoreEmpty},
    {20, &C::ProfileMysqlReturnEnabled},
    {21, &C::ProfileMysqlErrorInfoEnabled},
    {22, &C::ProfileMysqlErrorIgnoreEmpty},
    {23, &C::ProfileMysqliReturnEnabled},
    {24, &C::ProfileMysqliErrorInfoEnabled},
    {25, &C::ProfileMysqliErrorIgnoreEmpty},
    {26, &C::ProfilePDOReturnEnabled},
    {27, &C::ProfilePDOErrorInfoEnabled},
    {28, &C::ProfilePDOErrorIgnoreEmpty},
    {29, &C::ProfilePgsqlReturnEnabled},
    {30, &C::ProfilePgsqlErrorInfoEnabled},
    {31, &C::ProfilePgsqlErrorIgnoreEmpty},
    {32, &C::ProfileOci8ReturnEnabled},
    {33, &C::ProfileOci8ErrorInfoEnabled},
    {34, &C::ProfileOci8ErrorIgnoreEmpty},
    {35, &C::ProfileMssqlReturnEnabled},
    {36, &C::ProfileMssqlErrorInfoEnabled},
    {37, &C::ProfileMssqlErrorIgnoreEmpty},
    {38, &C::ProfileSqlsrvReturnEnabled},
    {39, &C::ProfileSqlsrvErrorInfoEnabled},
    {40, &C::ProfileSqlsrvErrorIgnoreEmpty},
    {41, &C::ProfileRedisReturnEnabled},
    {42, &C::ProfileRedisErrorInfoEnabled},
    {43, &C::ProfileRedisErrorIgnoreEmpty},
    {44, &C::ProfileCubridReturnEnabled},
    {45, &C::ProfileCubridErrorInfoEnabled},
    {46, &C::ProfileCubridErrorIgnoreEmpty},
    {47, &C::TraceHttpClientIpHeaderKeyEnabled},
    {50, &C::ProfileOdbcReturnEnabled},
    {51, &C::ProfileOdbcErrorInfoEnabled},
    {52, &C::ProfileOdbcErrorIgnoreEmpty},
    {53, &C::UdpFlushStart},
    {54, &C::UdpFlushEnd},
    {55, &C::UdpFlushError},
    {56, &C::TraceUserAgentEnabled},
    {57, &C::TraceRefererEnabled},
    {58, &C::UdpProfileBaseTimeEnabled},
    {59, &C::UdpTraceIgnoreTimeEnabled},
    {60, &C::MtraceAutoInjectEnabled},
};

constexpr SwitchBit kWord2[] = {
    {1, &C::ProfileFileEnabled},
    {2, &C::ProfileFileReturnEnabled},
    {3, &C::ProfileFileWriteEnabled},
    {4, &C::ProfileFileWriteReturnEnabled},
    {5, &C::ProfileFileWriteRepeatCheckEnabled},
    {6, &C::ProfileFileReadEnabled},
    {7, &C::ProfileFileReadReturnEnabled},
    {8, &C::ProfileFileReadRepeatCheckEnabled},
    {9, &C::ExtTraceEnabled},
    {10, &C::ExtProfileEnabled},
    {11, &C::ExtProfileSqlEnabled},
    {12, &C::ExtProfileHttpcEnabled},
    {13, &C::ExtProfileSocketEnabled},
    {14, &C::ProfileSqlParamEnabled},
    {15, &C::ProfileSqlResourceEnabled},
    {16, &C::ProfileMethodResourceEnabled},
    {17, &C::ProfileHttpcResourceEnabled},
    {18, &C::ActiveStackEnabled},
    {19, &C::ExtActiveStackRespTimeEnabled},
    {20, &C::ExtActiveStackClockEnabled},
    {21, &C::ExtActiveStackShmTimeEnabled},
    {22, &C::ExtActiveStackExternalEnabled},
    {23, &C::ExtActiveStackInternalEnabled},
};

template <size_t N>
uint64_t BuildWord(const config::Config& conf, const SwitchBit (&bits)[N]) {
  uint64_t word = 1;
  for (const SwitchBit& b : bits) {
    if (conf.*(b.key)) word |= uint64_t{1} << b.bit;
  }
  return word;
}

}  // namespace

uint64_t SwitchWord1(const config::Config& conf) { return BuildWord(conf, kWord1); }
uint64_t SwitchWord2(const config::Config& conf) { return BuildWord(conf, kWord2); }

void ApplyAgentWrite(tarvek_shm_data& record, const ShmAgentFields& fields, bool reset) {
  if (reset) {
    std::memset(&record, 0, sizeof record);
  } else {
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

bool ExchangeRecord(ShmAccess& access, tarvek_shm_data* read_out, const ShmAgentFields& fields,
                    bool reset, std::string& reason) {
  if (!access.Down(reason)) return false;
  unsigned char* bytes = access.Bytes();
  tarvek_shm_data record;
  std::memcpy(&record, bytes, kShmRecordSize);
  if (read_out != nullptr) *read_out = record;
  ApplyAgentWrite(record, fields, reset);
  std::memcpy(bytes, &record, kShmRecordSize);
  return access.Up(reason);
}

}  // namespace tarvek::agent::counter
