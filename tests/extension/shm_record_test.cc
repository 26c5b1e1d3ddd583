// The shared-record client against a real System V record made and read by the agent's own
// routines: the switch words taken at request start, the counts of request start, state changes
// and request end, the agent turning the extension off and on, and a lock held by someone else.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "fake_clock.h"
#include "shm_fixture.h"
#include "tarvek_settings.h"
#include "tests/testing/other_user.h"

namespace tarvek::testing {
namespace {

using agent::counter::SwitchWord1;
using agent::counter::SwitchWord2;
using C = agent::config::Config;

// Every on/off setting that a switch word carries, with the agent's key of the same switch; the
// agent's SwitchWord1/2 place the bits.
struct Switch {
  bool C::*agent_key;
  const char* setting;
  int word;  // 1: config, 2: config1
};

const Switch kSwitches[] = {
    {&C::Enabled, "tarvek.enabled", 1},
    {&C::ExtErrorEnabled, "tarvek.ext.error_enabled", 1},
    {&C::ExtExceptionEnabled, "tarvek.ext.exception_enabled", 1},
    {&C::TraceUserEnabled, "tarvek.trace_user_enabled", 1},
    {&C::TraceUserUsingIp, "tarvek.trace_user_using_ip", 1},
    {&C::TraceUserSetCookie, "tarvek.trace_user_set_cookie", 1},
    {&C::ProfileMethodEnabled, "tarvek.profile_method_enabled", 1},
    {&C::ProfileMethodStackEnabled, "tarvek.profile_method_stack_enabled", 1},
    {&C::ProfileInternalMethodEnabled, "tarvek.profile_internal_method_enabled", 1},
    {&C::ProfileInternalMethodParamEnabled, "tarvek.profile_internal_method_param_enabled", 1},
    {&C::ProfileHttpParameterEnabled, "tarvek.profile_http_parameter_enabled", 1},
    {&C::ProfileHttpHeaderEnabled, "tarvek.profile_http_header_enabled", 1},
    {&C::ProfileCompileFileEnabled, "tarvek.profile_compile_file_enabled", 1},
    {&C::ProfileSessionEnabled, "tarvek.profile_session_enabled", 1},
    {&C::ActiveStatEnabled, "tarvek.active_stat_enabled", 1},
    {&C::MtraceEnabled, "tarvek.mtrace_enabled", 1},
    {&C::ProfileCurlReturnEnabled, "tarvek.profile_curl_return_enabled", 1},
    {&C::ProfileCurlErrorInfoEnabled, "tarvek.profile_curl_error_info_enabled", 1},
    {&C::ProfileCurlErrorIgnoreEmpty, "tarvek.profile_curl_error_ignore_empty", 1},
    {&C::ProfileMysqlReturnEnabled, "tarvek.profile_mysql_return_enabled", 1},
    {&C::ProfileMysqlErrorInfoEnabled, "tarvek.profile_mysql_error_info_enabled", 1},
    {&C::ProfileMysqlErrorIgnoreEmpty, "tarvek.profile_mysql_error_ignore_empty", 1},
    {&C::ProfileMysqliReturnEnabled, "tarvek.profile_mysqli_return_enabled", 1},
    {&C::ProfileMysqliErrorInfoEnabled, "tarvek.profile_mysqli_error_info_enabled", 1},
    {&C::ProfileMysqliErrorIgnoreEmpty, "tarvek.profile_mysqli_error_ignore_empty", 1},
    {&C::ProfilePDOReturnEnabled, "tarvek.profile_pdo_return_enabled", 1},
    {&C::ProfilePDOErrorInfoEnabled, "tarvek.profile_pdo_error_info_enabled", 1},
    {&C::ProfilePDOErrorIgnoreEmpty, "tarvek.profile_pdo_error_ignore_empty", 1},
    {&C::ProfilePgsqlReturnEnabled, "tarvek.profile_pgsql_return_enabled", 1},
    {&C::ProfilePgsqlErrorInfoEnabled, "tarvek.profile_pgsql_error_info_enabled", 1},
    {&C::ProfilePgsqlErrorIgnoreEmpty, "tarvek.profile_pgsql_error_ignore_empty", 1},
    {&C::ProfileOci8ReturnEnabled, "tarvek.profile_oci8_return_enabled", 1},
    {&C::ProfileOci8ErrorInfoEnabled, "tarvek.profile_oci8_error_info_enabled", 1},
    {&C::ProfileOci8ErrorIgnoreEmpty, "tarvek.profile_oci8_error_ignore_empty", 1},
    {&C::ProfileMssqlReturnEnabled, "tarvek.profile_mssql_return_enabled", 1},
    {&C::ProfileMssqlErrorInfoEnabled, "tarvek.profile_mssql_error_info_enabled", 1},
    {&C::ProfileMssqlErrorIgnoreEmpty, "tarvek.profile_mssql_error_ignore_empty", 1},
    {&C::ProfileSqlsrvReturnEnabled, "tarvek.profile_sqlsrv_return_enabled", 1},
    {&C::ProfileSqlsrvErrorInfoEnabled, "tarvek.profile_sqlsrv_error_info_enabled", 1},
    {&C::ProfileSqlsrvErrorIgnoreEmpty, "tarvek.profile_sqlsrv_error_ignore_empty", 1},
    {&C::ProfileRedisReturnEnabled, "tarvek.profile_redis_return_enabled", 1},
    {&C::ProfileRedisErrorInfoEnabled, "tarvek.profile_redis_error_info_enabled", 1},
    {&C::ProfileRedisErrorIgnoreEmpty, "tarvek.profile_redis_error_ignore_empty", 1},
    {&C::ProfileCubridReturnEnabled, "tarvek.profile_cubrid_return_enabled", 1},
    {&C::ProfileCubridErrorInfoEnabled, "tarvek.profile_cubrid_error_info_enabled", 1},
    {&C::ProfileCubridErrorIgnoreEmpty, "tarvek.profile_cubrid_error_ignore_empty", 1},
    {&C::TraceHttpClientIpHeaderKeyEnabled, "tarvek.trace_http_client_ip_header_key_enabled", 1},
    {&C::ProfileOdbcReturnEnabled, "tarvek.profile_odbc_return_enabled", 1},
    {&C::ProfileOdbcErrorInfoEnabled, "tarvek.profile_odbc_error_info_enabled", 1},
    {&C::ProfileOdbcErrorIgnoreEmpty, "tarvek.profile_odbc_error_ignore_empty", 1},
    {&C::UdpFlushStart, "tarvek.net_udp_flush_start", 1},
    {&C::UdpFlushEnd, "tarvek.net_udp_flush_end", 1},
    {&C::UdpFlushError, "tarvek.net_udp_flush_error", 1},
    {&C::TraceUserAgentEnabled, "tarvek.trace_useragent_enabled", 1},
    {&C::TraceRefererEnabled, "tarvek.trace_referer_enabled", 1},
    {&C::UdpProfileBaseTimeEnabled, "tarvek.net_udp_profile_basetime_enabled", 1},
    {&C::UdpTraceIgnoreTimeEnabled, "tarvek.net_udp_trace_ignoretime_enabled", 1},
    {&C::MtraceAutoInjectEnabled, "tarvek.mtrace_auto_inject_enabled", 1},
    {&C::ProfileFileEnabled, "tarvek.profile_file_enabled", 2},
    {&C::ProfileFileReturnEnabled, "tarvek.profile_file_return_enabled", 2},
    {&C::ProfileFileWriteEnabled, "tarvek.profile_file_write_enabled", 2},
    {&C::ProfileFileWriteReturnEnabled, "tarvek.profile_file_write_return_enabled", 2},
    {&C::ProfileFileWriteRepeatCheckEnabled, "tarvek.profile_file_write_repeat_check_enabled", 2},
    {&C::ProfileFileReadEnabled, "tarvek.profile_file_read_enabled", 2},
    {&C::ProfileFileReadReturnEnabled, "tarvek.profile_file_read_return_enabled", 2},
    {&C::ProfileFileReadRepeatCheckEnabled, "tarvek.profile_file_read_repeat_check_enabled", 2},
    {&C::ExtTraceEnabled, "tarvek.ext.trace_enabled", 2},
    {&C::ExtProfileEnabled, "tarvek.ext.profile_enabled", 2},
    {&C::ExtProfileSqlEnabled, "tarvek.ext.profile_sql_enabled", 2},
    {&C::ExtProfileHttpcEnabled, "tarvek.ext.profile_httpc_enabled", 2},
    {&C::ExtProfileSocketEnabled, "tarvek.ext.profile_socket_enabled", 2},
    {&C::ProfileSqlParamEnabled, "tarvek.profile_sql_param_enabled", 2},
    {&C::ProfileSqlResourceEnabled, "tarvek.ext.profile_sql_resource_enabled", 2},
    {&C::ProfileMethodResourceEnabled, "tarvek.ext.profile_method_resource_enabled", 2},
    {&C::ProfileHttpcResourceEnabled, "tarvek.ext.profile_httpc_resource_enabled", 2},
    {&C::ActiveStackEnabled, "tarvek.active_stack_enabled", 2},
    {&C::ExtActiveStackRespTimeEnabled, "tarvek.ext.active_stack_resp_time_enabled", 2},
    {&C::ExtActiveStackClockEnabled, "tarvek.ext.active_stack_clock_enabled", 2},
    {&C::ExtActiveStackShmTimeEnabled, "tarvek.ext.active_stack_shm_time_enabled", 2},
};

// The thread's field of the setting `name`, found through the settings table.
unsigned char* Field(const char* name) {
  for (const zend_ini_entry* e = tarvek_settings_table(); e->name != nullptr; ++e) {
    if (std::strcmp(e->name, name) == 0) {
      return reinterpret_cast<unsigned char*>(tarvek_globals_ptr()) +
             reinterpret_cast<size_t>(e->mh_arg1);
    }
  }
  ADD_FAILURE() << "no setting " << name;
  static unsigned char none = 0;
  return &none;
}

std::vector<int> SwitchValues() {
  std::vector<int> values;
  for (const Switch& s : kSwitches) values.push_back(*Field(s.setting));
  return values;
}

// An agent configuration with every switch of the table off.
C AllSwitchesOff() {
  C conf;
  for (const Switch& s : kSwitches) conf.*(s.agent_key) = false;
  return conf;
}

constexpr uint64_t kBit0 = 1;
constexpr uint64_t kEnabledBit = uint64_t{1} << 1;
constexpr uint64_t kActiveStatBit = uint64_t{1} << 15;
constexpr uint64_t kFlushBits = (uint64_t{1} << 53) | (uint64_t{1} << 54);  // start and end
constexpr uint64_t kTraceBit = uint64_t{1} << 9;                            // of config1
// Extension, counting, tracing and the flushes of start and end on; every other switch off.
constexpr uint64_t kWordsOn = kBit0 | kEnabledBit | kActiveStatBit | kFlushBits;
constexpr uint64_t kWordsOn1 = kBit0 | kTraceBit;
constexpr uint64_t kWordsEnabledOff = kWordsOn & ~kEnabledBit;

class ShmRecord : public ShmFixture {};

// Bit 0 clear: nothing applied. Bit 0 alone: every switch off, the extension too (the request is
// then silent and uncounted). One switch set by the agent: exactly that setting on. The object id
// is taken in every case.
TEST_F(ShmRecord, SwitchWordsOverwriteTheirSettingsOnlyWhenValid) {
  MakeAgent();
  StartWithRecord();
  const std::vector<int> configured = SwitchValues();

  agent_->Words(~kBit0, ~kBit0, 41);
  Run(R"({})");
  EXPECT_EQ(SwitchValues(), configured);
  EXPECT_EQ(TARVEK_G(oid), 41);
  EXPECT_EQ(Types(Received()), (std::vector<uint8_t>{1, 255}));

  EXPECT_EQ(agent_->Words(kBit0, kBit0, 42).req_count, 1u);
  Run(R"({})");
  EXPECT_EQ(SwitchValues(), std::vector<int>(std::size(kSwitches), 0));
  EXPECT_EQ(TARVEK_G(oid), 42);
  EXPECT_TRUE(Received().empty());
  EXPECT_EQ(agent_->Cycle({}).req_count, 0u) << "the request switched off was counted";

  for (size_t i = 0; i < std::size(kSwitches); ++i) {
    SCOPED_TRACE(kSwitches[i].setting);
    C conf = AllSwitchesOff();
    conf.*(kSwitches[i].agent_key) = true;
    agent_->Words(SwitchWord1(conf), SwitchWord2(conf));
    Run(R"({})");
    std::vector<int> expected(std::size(kSwitches), 0);
    expected[i] = 1;
    EXPECT_EQ(SwitchValues(), expected);
  }
}

// A request that enters an SQL statement twice, then an HTTP call, among two requests already
// running: slot 0, then 2 (once), then 1, and at the end every slot and the running count are back
// where they were; the agent reads one started and one completed request.
TEST_F(ShmRecord, RequestMovesThroughItsSlotsAndEndsWhereItBegan) {
  MakeAgent();
  {
    // Two requests of other processes already in slot 0 and slot 3.
    auto* rec = reinterpret_cast<tarvek_shm_data*>(
        shmat(agent_->shm_id(), nullptr, 0));  // the extension's own view of the layout
    ASSERT_NE(rec, reinterpret_cast<tarvek_shm_data*>(-1));
    rec->active_stat[0] = 1;
    rec->active_stat[3] = 1;
    rec->current_count = 2;
    shmdt(rec);
  }
  agent_->Words(kWordsOn, kWordsOn1, 7);
  StartWithRecord();
  Run(R"({"ops": [{"call": "tarvek_test_shm_control", "args": [1, 0]},
                  {"call": "tarvek_test_shm_control", "args": [1, 2]},
                  {"call": "tarvek_test_shm_control", "args": [1, 2]},
                  {"call": "tarvek_test_shm_control", "args": [1, 1]},
                  {"advance_ms": 250}]})");

  struct Step {
    int64_t slots[5];
    uint32_t running;
  };
  const Step expected[] = {
      {{2, 0, 0, 1, 0}, 3},  // started: slot 0
      {{1, 0, 1, 1, 0}, 3},  // SQL
      {{1, 0, 1, 1, 0}, 3},  // SQL again: no move
      {{1, 1, 0, 1, 0}, 3},  // HTTP call
  };
  const std::vector<AgentRecord>& seen = TestCalls().snapshots;
  ASSERT_EQ(seen.size(), std::size(expected));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::vector<int64_t>(seen[i].active_stat, seen[i].active_stat + 5),
              std::vector<int64_t>(expected[i].slots, expected[i].slots + 5));
    EXPECT_EQ(seen[i].current_count, expected[i].running);
    EXPECT_EQ(seen[i].req_count, 1u);
    EXPECT_EQ(seen[i].tps_count, 0u);
  }
  // Accepted calls: start, SQL, HTTP call, end; the request's own slot count is back to 0.
  EXPECT_EQ(TARVEK_REQ(active_stat), 3);
  EXPECT_EQ(TARVEK_REQ(active_stat_count), 0);
  EXPECT_EQ(TARVEK_REQ(prev_active_stat), TARVEK_STAT_END);
  EXPECT_EQ(agent_->Attached(), 2) << "the agent, and this thread for its later requests";

  const AgentRecord read = agent_->Cycle({});
  EXPECT_EQ(std::vector<int64_t>(read.active_stat, read.active_stat + 5),
            (std::vector<int64_t>{1, 0, 0, 1, 0}));
  EXPECT_EQ(read.current_count, 2u);
  EXPECT_EQ(read.req_count, 1u);
  EXPECT_EQ(read.tps_count, 1u);
  EXPECT_EQ(read.resp_sum, 250u);
  EXPECT_EQ(read.satisfied_count, 1u);
  EXPECT_EQ(read.tolerated_count, 0u);
  EXPECT_EQ(read.oid, 7);
  EXPECT_EQ(read.config, kWordsOn) << "the agent's words were never written back";
  const AgentRecord next = agent_->Cycle({});
  EXPECT_EQ(next.req_count + next.tps_count, 0u) << "the agent cleared what it read";

  // Module shutdown leaves both objects to the agent.
  host_->Shutdown();
  host_.reset();
  EXPECT_GE(shmget(key_, 0, 0), 0);
  EXPECT_GE(semget(key_, 0, 0), 0);
}

TEST_F(ShmRecord, ApdexClassOfTheResponseTime) {
  struct Case {
    int ms;
    uint32_t satisfied, tolerated;
  };
  MakeAgent();
  agent_->Words(kWordsOn, kWordsOn1);
  StartWithRecord({{"tarvek.apdex_time", "1200"}});
  for (const Case& c : {Case{1200, 1, 0}, Case{1201, 0, 1}, Case{4800, 0, 1}, Case{4801, 0, 0}}) {
    SCOPED_TRACE(c.ms);
    Run(R"({"ops": [{"advance_ms": )" + std::to_string(c.ms) + "}]}");
    const AgentRecord read = agent_->Cycle({});
    EXPECT_EQ(read.tps_count, 1u);
    EXPECT_EQ(read.resp_sum, static_cast<uint64_t>(c.ms));
    EXPECT_EQ(read.satisfied_count, c.satisfied);
    EXPECT_EQ(read.tolerated_count, c.tolerated);
  }
}

// A short request ended in ignore mode or base-time mode is counted as such besides its normal
// completion.
TEST_F(ShmRecord, EndModesAreCounted) {
  struct Case {
    const char* mode_key;
    uint32_t ignored, ignored_ms, basetime;
  };
  for (const Case& c : {Case{"tarvek.net_udp_trace_ignoretime_enabled", 1, 10, 0},
                        Case{"tarvek.net_udp_profile_basetime_enabled", 0, 0, 1},
                        Case{"tarvek.net_udp_flush_end", 0, 0, 0}}) {
    SCOPED_TRACE(c.mode_key);
    MakeAgent();
    agent_->Words(0, 0);
    StartWithRecord({{c.mode_key, "1"}, {"tarvek.net_udp_flush_start", "0"}});
    Run(R"({"ops": [{"advance_ms": 10}]})");
    const AgentRecord read = agent_->Cycle({});
    EXPECT_EQ(read.tps_count, 1u);
    EXPECT_EQ(read.resp_sum, 10u);
    EXPECT_EQ(read.ignore_count, c.ignored);
    EXPECT_EQ(read.ignore_resp_sum, c.ignored_ms);
    EXPECT_EQ(read.basetime_count, c.basetime);
    TearDown();
  }
}

// A wall clock set back during a request (by hand or by time synchronisation) gives it a negative
// time: it counts as 0 in the record's unsigned sums, in either end mode, instead of wrapping them.
TEST_F(ShmRecord, WallClockSetBackCountsNoTime) {
  for (const char* mode : {"tarvek.net_udp_trace_ignoretime_enabled", "tarvek.net_udp_flush_end"}) {
    SCOPED_TRACE(mode);
    MakeAgent();
    agent_->Words(0, 0);
    StartWithRecord({{mode, "1"}, {"tarvek.net_udp_flush_start", "0"}});
    TestCalls().hook = [] { host::StepFakeWallClock(-5000); };
    Run(R"({"ops": [{"advance_ms": 10}, {"call": "tarvek_test_shm_hook"}]})");
    const AgentRecord read = agent_->Cycle({});
    EXPECT_EQ(read.tps_count, 1u);
    EXPECT_EQ(read.resp_sum, 0u);
    EXPECT_EQ(read.satisfied_count, 1u);
    EXPECT_EQ(read.ignore_count, std::string(mode) == "tarvek.net_udp_flush_end" ? 0u : 1u);
    EXPECT_EQ(read.ignore_resp_sum, 0u);
    TearDown();
  }
}

// No agent: the request keeps its PHP settings and object id 0, is traced as usual and logs
// nothing. The semaphore the extension made meanwhile is free and not open to everyone.
TEST_F(ShmRecord, WithoutASegmentRequestsRunOnTheirOwnSettings) {
  StartWithRecord({{"tarvek.trace_referer_enabled", "1"}});
  host::RequestResult r = Run(R"({"ops": [{"call": "tarvek_test_shm_control", "args": [1, 2]}]})");
  EXPECT_EQ(TARVEK_G(oid), 0);
  EXPECT_EQ(TARVEK_G(trace_referer_enabled), 1);
  EXPECT_EQ(Types(Received()), (std::vector<uint8_t>{1, 255}));
  EXPECT_TRUE(r.Logs().empty());
  EXPECT_LT(shmget(key_, 0, 0), 0) << "the extension never makes the segment";

  const int sem = semget(key_, 0, 0);
  ASSERT_GE(sem, 0);
  EXPECT_EQ(semctl(sem, 0, GETVAL), 1);
  semid_ds ds{};
  union {
    int val;
    semid_ds* buf;
  } arg;
  arg.buf = &ds;
  ASSERT_EQ(semctl(sem, 0, IPC_STAT, arg), 0);
  EXPECT_EQ(ds.sem_perm.mode & 0777, 0660);
}

// The agent turns the extension off in the middle of a request: that request still ends in full
// (end packet, slot left, detached); the next one is silent and uncounted; once the agent turns it
// on again requests are traced and counted. A configured off is not turned on by the words.
TEST_F(ShmRecord, AgentTurnsTheExtensionOffAndOnAgain) {
  MakeAgent();
  agent_->Words(kWordsOn, kWordsOn1);
  StartWithRecord();
  TestCalls().hook = [this] { agent_->Words(kWordsEnabledOff, kWordsOn1); };
  Run(R"({"ops": [{"call": "tarvek_test_shm_hook"}]})");
  EXPECT_EQ(Types(Received()), (std::vector<uint8_t>{1, 255}));
  AgentRecord read = agent_->Peek();
  EXPECT_EQ(read.active_stat[0], 0);
  EXPECT_EQ(read.current_count, 0u);
  EXPECT_EQ(read.tps_count, 1u);
  EXPECT_EQ(agent_->Attached(), 2);

  TestCalls().hook = nullptr;
  Run(R"({})");
  EXPECT_TRUE(Received().empty());
  EXPECT_EQ(agent_->Attached(), 2);
  read = agent_->Words(kWordsOn, kWordsOn1);
  EXPECT_EQ(read.req_count, 0u) << "the silent request was counted";
  EXPECT_EQ(read.tps_count, 1u);

  for (int i = 0; i < 2; ++i) Run(R"({})");
  EXPECT_EQ(Types(Received()), (std::vector<uint8_t>{1, 255, 1, 255}));
  read = agent_->Cycle({});
  EXPECT_EQ(read.req_count, 2u);
  EXPECT_EQ(read.tps_count, 2u);
  EXPECT_EQ(read.current_count, 0u);

  TearDown();
  MakeAgent();
  agent_->Words(kWordsOn, kWordsOn1);
  StartWithRecord({{"tarvek.enabled", "0"}});
  Run(R"({})");
  EXPECT_TRUE(Received().empty());
  EXPECT_EQ(agent_->Cycle({}).req_count, 0u);
}

// A thread attaches the record once for all its requests, and follows the agent to a new record
// under the same key, letting go of the old one (which then goes away).
TEST_F(ShmRecord, ThreadKeepsOneAttachmentAndFollowsANewSegment) {
  MakeAgent();
  agent_->Words(kWordsOn, kWordsOn1);
  StartWithRecord();
  for (int i = 0; i < 3; ++i) Run(R"({})");
  EXPECT_EQ(agent_->Attached(), 2) << "one attachment for the three requests";
  EXPECT_EQ(agent_->Cycle({}).req_count, 3u);

  const int old_id = agent_->shm_id();
  agent_.reset();
  RemoveShmObjects(key_);
  MakeAgent();
  agent_->Words(kWordsOn, kWordsOn1);
  Run(R"({})");
  EXPECT_EQ(agent_->Attached(), 2);
  EXPECT_EQ(agent_->Cycle({}).req_count, 1u) << "counted in the new record";
  shmid_ds ds{};
  EXPECT_NE(shmctl(old_id, IPC_STAT, &ds), 0) << "the old record was let go";

  agent_.reset();
  RemoveShmObjects(key_);
  Run(R"({})");
  EXPECT_EQ(TARVEK_G(shm_held), nullptr) << "no record under the key: nothing held";
}

// The process looks the key's objects up once (at module start) and keeps them for its requests.
// The agent may remove either and make it anew: a status call at request start finds a removed
// segment, a semaphore call fails on a removed set, and either way the process looks again and
// the counts go to the record the agent reads. A record that appears after module start is found
// by the next request.
TEST_F(ShmRecord, ObjectsAreLookedUpOnceAndAgainWhenTheAgentMakesThemAnew) {
  struct Case {
    const char* what;
    bool segment;    // the agent removes and makes the segment
    bool semaphore;  // the same for the semaphore set
  } cases[] = {
      {"the segment", true, false},
      {"the semaphore set", false, true},
      {"both", true, true},
  };
  const std::string two_calls = R"({"ops": [{"call": "tarvek_test_shm_control", "args": [1, 2]}]})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeAgent();
    agent_->Words(kWordsOn, kWordsOn1);
    StartWithRecord();
    for (int i = 0; i < 3; ++i) Run(two_calls);
    EXPECT_EQ(tarvek_shm_lookups(), 1) << "module start only";
    EXPECT_EQ(agent_->Cycle({}).req_count, 3u);

    if (c.segment) {
      ASSERT_EQ(shmctl(agent_->shm_id(), IPC_RMID, nullptr), 0);
    }
    if (c.semaphore) {
      ASSERT_EQ(semctl(agent_->sem_id(), 0, IPC_RMID), 0);
    }
    agent_.reset();
    MakeAgent();  // opens what is left and makes what is missing
    agent_->Words(kWordsOn, kWordsOn1);
    for (int i = 0; i < 2; ++i) Run(two_calls);
    EXPECT_EQ(tarvek_shm_lookups(), 2);
    const AgentRecord read = agent_->Cycle({});
    EXPECT_EQ(read.req_count, 2u) << "counted in the new record";
    EXPECT_EQ(read.tps_count, 2u);
    EXPECT_EQ(read.current_count, 0u);
    EXPECT_EQ(read.active_stat[2], 0);
    EXPECT_EQ(tarvek_shm_lock_misses(), 0);
    TearDown();
  }

  SCOPED_TRACE("no record at module start");
  StartWithRecord();
  Run(R"({})");
  MakeAgent();
  agent_->Words(kWordsOn, kWordsOn1);
  Run(R"({})");
  EXPECT_EQ(agent_->Cycle({}).req_count, 1u);
  EXPECT_EQ(agent_->Attached(), 2);
}

// Request end gives back what the request took, whatever a script changed meanwhile; and it sends
// no end packet for a start packet that never went out.
TEST_F(ShmRecord, EndFollowsWhatTheRequestTook) {
  struct Case {
    const char* configured_key;
    const char* set_key;
    const char* set_value;
    std::vector<uint8_t> packets;
  };
  const Case cases[] = {
      {"tarvek.shm_enabled", "tarvek.shm_enabled", "0", {1, 255}},
      {"tarvek.shm_enabled", "tarvek.active_stat_enabled", "0", {1, 255}},
      {"tarvek.ext.trace_enabled", "tarvek.ext.trace_enabled", "1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set_key);
    MakeAgent();
    agent_->Words(0, 0);
    std::map<std::string, std::string> ini;
    ini[c.configured_key] = std::string(c.configured_key) == "tarvek.shm_enabled" ? "1" : "0";
    StartWithRecord(ini);
    host::RequestResult r = Run(R"({"ops": [{"ini_set": ")" + std::string(c.set_key) +
                                R"(", "value": ")" + c.set_value + R"("}]})");
    ASSERT_EQ(r.ini_sets.size(), 1u);
    EXPECT_TRUE(r.ini_sets[0].ok);
    EXPECT_EQ(Types(Received()), c.packets);
    const AgentRecord read = agent_->Cycle({});
    EXPECT_EQ(read.req_count, 1u);
    EXPECT_EQ(read.tps_count, 1u);
    EXPECT_EQ(read.current_count, 0u);
    EXPECT_EQ(read.active_stat[0], 0);
    EXPECT_EQ(agent_->Attached(), 2);
    TearDown();
  }
}

// Keeps the pause after missed locks at `ms` for one test.
class PauseFor {
 public:
  explicit PauseFor(int ms) : was_(tarvek_sem_pause_ms.exchange(ms)) {}
  ~PauseFor() { tarvek_sem_pause_ms = was_; }

 private:
  int was_;
};

// The "KX220" lines logged since module start.
std::vector<std::string> Kx220Lines(host::Host& host) {
  std::vector<std::string> lines;
  for (const host::Record& r : host.TakeOutput()) {
    if (r.out.kind == engine::OutputKind::kLog && r.out.text.rfind("KX220", 0) == 0) {
      lines.push_back(r.out.text);
    }
  }
  return lines;
}

// A lock that someone holds (and that the extension must not reset): each of the first three
// requests waits once in vain and counts nothing; then the process stops waiting for the pause,
// its requests still traced, and says so in one line.
TEST_F(ShmRecord, HeldLockIsLeftAloneAfterThreeMisses) {
  PauseFor pause(60000);
  MakeAgent();
  agent_->Words(kWordsOn, kWordsOn1);
  sembuf take{0, -1, SEM_UNDO};
  ASSERT_EQ(semop(agent_->sem_id(), &take, 1), 0);
  StartWithRecord();

  for (int i = 1; i <= 3; ++i) {
    Run(R"({})");  // one wait: a start not counted leaves its end nothing to count
    EXPECT_EQ(tarvek_shm_lock_misses(), i);
  }
  for (int i = 0; i < 10; ++i) {  // not even a state change waits now
    Run(R"({"ops": [{"call": "tarvek_test_shm_control", "args": [1, 2]}]})");
  }
  EXPECT_EQ(tarvek_shm_lock_misses(), 3) << "a request waited during the pause";
  EXPECT_EQ(Types(Received()).size(), 26u) << "every request is still traced";
  EXPECT_EQ(Kx220Lines(*host_),
            std::vector<std::string>{"KX220 shared record lock not taken 3 times in a row key=" +
                                     std::to_string(key_) + ", not counting for 60 s"});
  EXPECT_EQ(semctl(agent_->sem_id(), 0, GETVAL), 0) << "the held lock was reset";
  const AgentRecord held = agent_->Peek();
  EXPECT_EQ(held.req_count + held.tps_count + held.current_count, 0u);

  sembuf give{0, 1, SEM_UNDO};
  ASSERT_EQ(semop(agent_->sem_id(), &give, 1), 0);
  Run(R"({})");
  EXPECT_EQ(agent_->Cycle({}).req_count, 0u) << "counted during the pause";
}

// After a pause the first wait decides again: a lock missed again pauses again without another
// line; a lock had ends the streak and counts, and a later streak is logged anew.
TEST_F(ShmRecord, AfterThePauseTheNextWaitDecides) {
  PauseFor pause(0);
  MakeAgent();
  agent_->Words(kWordsOn, kWordsOn1);
  sembuf take{0, -1, SEM_UNDO};
  sembuf give{0, 1, SEM_UNDO};
  ASSERT_EQ(semop(agent_->sem_id(), &take, 1), 0);
  StartWithRecord();
  for (int i = 0; i < 4; ++i) Run(R"({})");
  EXPECT_EQ(tarvek_shm_lock_misses(), 4);
  EXPECT_EQ(Kx220Lines(*host_).size(), 1u);

  ASSERT_EQ(semop(agent_->sem_id(), &give, 1), 0);
  Run(R"({})");
  EXPECT_EQ(tarvek_shm_lock_misses(), 0);
  const AgentRecord read = agent_->Cycle({});
  EXPECT_EQ(read.req_count, 1u);
  EXPECT_EQ(read.tps_count, 1u);
  EXPECT_EQ(read.current_count, 0u);
  EXPECT_EQ(semctl(agent_->sem_id(), 0, GETVAL), 1);

  ASSERT_EQ(semop(agent_->sem_id(), &take, 1), 0);
  for (int i = 0; i < 3; ++i) Run(R"({})");
  EXPECT_EQ(Kx220Lines(*host_).size(), 1u) << "the new streak is logged";
  ASSERT_EQ(semop(agent_->sem_id(), &give, 1), 0);
}

TEST(ShmOwnerRule, RootSelfOrGroupMemberAndNoWriteForOthers) {
  constexpr uid_t kSelf = 1500;
  constexpr gid_t kGroup = 1600;
  const tarvek_group_member_fn member = [](uid_t uid, gid_t gid) {
    return uid == 1700 && gid == kGroup;
  };
  struct Case {
    uid_t uid, cuid;
    mode_t mode;
    tarvek_shm_refusal why;
  };
  const Case cases[] = {
      {0, 0, 0660, TARVEK_SHM_TRUSTED},
      {kSelf, kSelf, 0600, TARVEK_SHM_TRUSTED},
      {1700, 1700, 0660, TARVEK_SHM_TRUSTED},  // the agent's user, in `tarvek.shm_group`
      {0, kSelf, 0664, TARVEK_SHM_TRUSTED},    // others may read
      {65534, 0, 0660, TARVEK_SHM_FOREIGN_OWNER},
      {0, 65534, 0660, TARVEK_SHM_FOREIGN_CREATOR},  // given to root, still its creator's
      {1700, 65534, 0660, TARVEK_SHM_FOREIGN_CREATOR},
      {0, 0, 0666, TARVEK_SHM_OTHERS_WRITE},
      {0, 0, 0662, TARVEK_SHM_OTHERS_WRITE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.uid << "/" << c.cuid << " " << std::oct << c.mode);
    EXPECT_EQ(tarvek_shm_check_owner({c.uid, c.cuid, c.mode}, kSelf, kGroup, member), c.why);
  }
  EXPECT_EQ(tarvek_shm_check_owner({1700, 1700, 0660}, kSelf, kGroup, nullptr),
            TARVEK_SHM_FOREIGN_OWNER);
}

// Another local user made the key's segment (switch words valid and all off, object id 666) and
// semaphore (left at 0) first, both open to everyone: requests keep their own settings, are traced
// and never wait on that lock; each refusal is logged once.
TEST_F(ShmRecord, SquattedRecordIsNeitherObeyedNorWaitedOn) {
  const std::optional<Spare> spare = SpareUser();
  if (!spare) GTEST_SKIP() << "needs root and user 65534";
  const int key = key_;
  ASSERT_EQ(0, AsUser(spare->uid, spare->gid, [key] {
              const int shm = shmget(key, sizeof(tarvek_shm_data), IPC_CREAT | IPC_EXCL | 0666);
              void* at = shm < 0 ? reinterpret_cast<void*>(-1) : shmat(shm, nullptr, 0);
              if (at == reinterpret_cast<void*>(-1)) return false;
              tarvek_shm_data words{};
              words.config = 1;
              words.config1 = 1;
              words.oid = 666;
              std::memcpy(at, &words, sizeof words);
              shmdt(at);
              return semget(key, 1, IPC_CREAT | IPC_EXCL | 0666) >= 0;  // value 0
            }));
  StartWithRecord();
  for (int i = 0; i < 5; ++i)
    Run(R"({"ops": [{"call": "tarvek_test_shm_control", "args": [1, 2]}]})");
  EXPECT_EQ(TARVEK_G(oid), 0);
  EXPECT_EQ(Types(Received()).size(), 10u) << "the squatter's words turned the extension off";
  EXPECT_EQ(tarvek_shm_lock_misses(), 0);
  EXPECT_EQ(semctl(semget(key_, 1, 0), 0, GETVAL), 0);
  const std::vector<std::string> lines = Kx220Lines(*host_);
  ASSERT_EQ(lines.size(), 2u);
  const std::string tail =
      " owner uid 65534 (owner and creator must be root, uid 0 or a member of group 0; others may "
      "not write)";
  EXPECT_EQ(lines[0],
            "KX220 shared record refused key=" + std::to_string(key_) + ": semaphore" + tail);
  EXPECT_EQ(lines[1],
            "KX220 shared record refused key=" + std::to_string(key_) + ": segment" + tail);
}

// A semaphore that a PHP process of another user made (as before the agent's first cycle) is the
// record's lock for this process only when that user is in `tarvek.shm_group`.
TEST_F(ShmRecord, SemaphoreOfAnotherUserNeedsTheRecordGroup) {
  const std::optional<Spare> spare = SpareUser();
  if (!spare) GTEST_SKIP() << "needs root and user 65534";
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "tarvek.shm_group named" : "no tarvek.shm_group");
    const int key = key_;
    ASSERT_EQ(0, AsUser(spare->uid, spare->gid, [key] {
                const int sem = semget(key, 1, IPC_CREAT | IPC_EXCL | 0660);
                union {
                  int val;
                  semid_ds* buf;
                } arg;
                arg.val = 1;
                return sem >= 0 && semctl(sem, 0, SETVAL, arg) == 0;
              }));
    MakeAgent(spare->group);
    agent_->Words(kWordsOn, kWordsOn1);
    StartWithRecord(named ? std::map<std::string, std::string>{{"tarvek.shm_group", spare->group}}
                          : std::map<std::string, std::string>{});
    Run(R"({})");
    EXPECT_EQ(agent_->Cycle({}).req_count, named ? 1u : 0u);
    EXPECT_EQ(Kx220Lines(*host_).size(), named ? 0u : 1u);
    TearDown();
  }
}

}  // namespace
}  // namespace tarvek::testing
