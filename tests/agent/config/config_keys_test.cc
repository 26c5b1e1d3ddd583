// The rules of the key table: special keys, defaults by application type, clamps, gates, derived
// fields and the hand-offs between records, each shown on one apply pass over a file text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/format.h"
#include "common/util/hash/hash.h"
#include "tests/agent/config/config_keys_fixture.h"

namespace tarvek::agent::config {
namespace {

using config_test::Dump;
using config_test::KeysFixture;
using config_test::Render;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Gives the hash as decimal text, the same form Render gives an integer field, so a case can
// append it straight to a "Record.Field=" line.
std::string Hash(const std::string& text) { return FormatInt(hash::HashStr(text)); }

// One pass over `text` for `type` must give every `lines` entry as a dump line.
struct DumpCase {
  // Passed to Apply as the application type. It changes which file key is read as well as defaults
  // and gates: type 20 reads velkarune.server.host where type 3 reads tarvek.server.host.
  int16_t type;
  std::string text;
  // Full "Record.Field=value" entries as Dump prints them, without newlines: text in quotes, sets
  // sorted, durations with their unit. Entries are searched for one by one, so their order is free
  // and fields left out go unchecked.
  std::vector<std::string> lines;
};

// Tests state their expectations as dump lines where the result depends on one file text, and call
// Apply directly where a previous record, the log or a field's exact value matters. The
// environment and log members live for one test, so variables set midway stay set for the later
// passes of that test.
class ConfigKeysTest : public KeysFixture {
 protected:
  // Runs an independent pass per case. Apply gets no previous record here, so it starts from a
  // zeroed one and nothing carries over between cases except env_ and the growing log_.
  void ExpectLines(const std::vector<DumpCase>& cases) {
    for (const DumpCase& c : cases) {
      // A failed match prints the whole dump, which doesn't tell which case produced it; the trace
      // adds the type and the file text.
      SCOPED_TRACE("type " + std::to_string(c.type) + " file: " + c.text);
      const std::string dump = Dump(Apply(c.text, c.type));
      // The newlines on both sides force a whole-line match; without them "Config.MtraceRate=10"
      // would also be found in "Config.MtraceRate=100". The dump's very first line,
      // Config.AppType, has no newline before it and so can't be matched this way.
      for (const std::string& line : c.lines) EXPECT_THAT(dump, HasSubstr("\n" + line + "\n"));
    }
  }
};

TEST_F(ConfigKeysTest, ServerKeysByTypeAndHostListSplit) {
  ExpectLines({
      {3, "", {"Config.TarvekHost=[]", "Config.TarvekPort=6600"}},
      {3,
       "tarvek.server.host=10.0.0.1:6600,10.0.0.2\n",
       {R"(Config.TarvekHost=["10.0.0.1" "6600" "10.0.0.2"])"}},
      {3,
       "tarvek.server.host=h.example/path , h2\n",
       {R"(Config.TarvekHost=["h.example" "path" "h2"])"}},
      {22, "tarvek.server.host=a\nvelkarune.server.host=b\n", {R"(Config.TarvekHost=["a"])"}},
      {20,
       "tarvek.server.host=a\nvelkarune.server.host=b\nvelkarune.server.port=7000\n",
       {R"(Config.TarvekHost=["b"])", "Config.TarvekPort=7000"}},
      // The file key of type 21 gets no second prefix; type 4 reads tarvek.server.host as is.
      {21, "velkarune.server.host=c\n", {R"(Config.TarvekHost=["c"])"}},
      {4,
       "tarvek.server.host=d\ntarvek.server.port=7001\n",
       {R"(Config.TarvekHost=["d"])", "Config.TarvekPort=7001"}},
      {3, "tarvek.server.port=99999999999\n", {"Config.TarvekPort=6600"}},
  });
  // Set only after the first table, whose empty-file case expects an empty host list and would
  // otherwise pick up this variable.
  env_.Set("TARVEK_SERVER_HOST", " e1,e2 ");
  ExpectLines({{3, "", {R"(Config.TarvekHost=["e1" "e2"])"}},
               {20, "", {"Config.TarvekHost=[]"}}});  // no alias for the velkarune keys
}

// The name is settled in order: a non-blank tarvek.name, then object_name, then the pattern for
// the application type. A tarvek.name of spaces counts as missing, so type 4 keeps its pattern.
// Type 21 reads the key with a velkarune. prefix in front.
TEST_F(ConfigKeysTest, ObjectNameDefaultsAndTarvekName) {
  ExpectLines({
      {4, "", {R"(Config.ObjectName="{type}-{ip2}-{ip3}-{process}-{docker}-{ips}")"}},
      {21, "", {R"(Config.ObjectName="VKR-{type}-{ip2}-{ip3}-{process}-{docker}")"}},
      {8, "", {R"(Config.ObjectName="{type}-{ip2}-{ip3}-{cmd}-{cmd_full}")"}},
      {10, "", {R"(Config.ObjectName="{type}-{hostname}-{ip2}-{ip3}")"}},
      {3, "", {R"(Config.ObjectName="{type}-{ip2}-{ip3}-{process}")"}},
      {4,
       "tarvek.name=   \n",
       {R"(Config.ObjectName="{type}-{ip2}-{ip3}-{process}-{docker}-{ips}")"}},
      {4, "tarvek.name=web1\n", {R"(Config.ObjectName="web1")"}},
      {3, "object_name=o1\ntarvek.name=web1\n", {R"(Config.ObjectName="web1")"}},
      {3, "object_name=o1\n", {R"(Config.ObjectName="o1")"}},
      {21, "velkarune.tarvek.name=web2\n", {R"(Config.ObjectName="web2")"}},
  });
  // The surrounding spaces check that a value from the environment is trimmed before it is stored.
  env_.Set("TARVEK_ONAME", " on1 ");
  // The alias fills a missing key; a key present but empty takes the variable as its default.
  ExpectLines(
      {{3, "", {R"(Config.Oname="on1")"}}, {3, "tarvek.oname=\n", {R"(Config.Oname="on1")"}}});
}

// The name is limited by bytes, but a character is not split. Sixty "a" are cut to 50. In the
// Hangul text 16 characters take 48 bytes and the 17th covers bytes 49 to 51, so it is kept whole
// and the result is 51 bytes long, one over the limit.
TEST_F(ConfigKeysTest, AppNameDefaultsAndCut) {
  // Twenty characters of three bytes make 60 bytes: over 50 when bytes are counted, under it when
  // characters are. The case thus tells the two ways of counting apart.
  std::string hangul;
  for (int i = 0; i < 20; ++i) hangul += "\xED\x95\x9C";  // U+D55C, three bytes
  ExpectLines({
      {2, "", {R"(Config.AppName="NODE")"}},
      {7, "", {R"(Config.AppName=".Net")"}},
      {8, "", {R"(Config.AppName="GO")"}},
      {20, "", {R"(Config.AppName="APP")"}},
      {3,
       "app_name=" + std::string(60, 'a') + "\n",
       {"Config.AppName=\"" + std::string(50, 'a') + "\""}},
      {3, "app_name=" + hangul + "\n", {"Config.AppName=" + Render(hangul.substr(0, 17 * 3))}},
  });
}

// The kind comes from tarvek.okind in the file, then OKIND, then the pod name up to its last "-":
// "web-5d8f7-xyz" gives "web-5d8f7". The node comes from tarvek.onode, then NODE_NAME, then
// NODE_IP. A pod name sets TarvekMicroEnabled even when it yields no kind, as "single" shows; the
// node variables leave it false.
TEST_F(ConfigKeysTest, KindAndNodeFromContainerVariables) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string text;
    // Expected names after the pass; an empty one also means an expected hash of 0.
    std::string kind, node;
    bool micro;
  };
  const std::vector<Case> cases = {
      {{{"POD_NAME", "web-5d8f7-xyz"}}, "", "web-5d8f7", "", true},
      {{{"PODNAME", "api-1"}}, "", "api", "", true},
      {{{"POD_NAME", "single"}}, "", "", "", true},  // no "-": no kind
      {{{"POD_NAME", "web-5d8f7-xyz"}, {"OKIND", "  kind-env  "}}, "", "kind-env", "", true},
      {{{"POD_NAME", "web-1"}, {"OKIND", "k"}}, "tarvek.okind=k-file\n", "k-file", "", true},
      {{{"NODE_NAME", "n1"}, {"NODE_IP", "10.0.0.9"}}, "", "", "n1", false},
      {{{"NODE_IP", "10.0.0.9"}}, "", "", "10.0.0.9", false},
      {{{"NODE_NAME", "n1"}}, "tarvek.onode=n-file\n", "", "n-file", false},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that its variables end with the iteration. The row with only
    // NODE_IP expects the address, which a NODE_NAME left over from the row before would override.
    config_test::ScopedEnv scope;
    for (const auto& [name, value] : c.env) scope.Set(name, value);
    SCOPED_TRACE(c.kind + "/" + c.node);
    // Drops the lines of earlier cases, whose names differ and would fail the text check below.
    log_.Clear();
    const Config cfg = Apply(c.text);
    EXPECT_EQ(cfg.OKIND_NAME, c.kind);
    // An empty name must give 0 by rule, so the expectation doesn't hash the empty text.
    EXPECT_EQ(cfg.OKIND, c.kind.empty() ? 0 : hash::HashStr(c.kind));
    EXPECT_EQ(cfg.ONODE_NAME, c.node);
    EXPECT_EQ(cfg.ONODE, c.node.empty() ? 0 : hash::HashStr(c.node));
    EXPECT_EQ(cfg.TarvekMicroEnabled, c.micro);
    // The checks in the loop run only on lines with the code "Config"; without this flag a pass
    // that logged no such line would go unnoticed.
    bool logged = false;
    for (const auto& line : log_.Lines()) {
      if (line.code == "Config") {
        logged = true;
        EXPECT_EQ(line.family, "info");
        EXPECT_EQ(line.text, "okind_name=" + c.kind + ", onode_name=" + c.node);
      }
    }
    EXPECT_TRUE(logged);
  }
}

// A blank accesskey counts as missing, so the license takes its place. Type 4 finds the license
// under its tarvek. prefix.
TEST_F(ConfigKeysTest, AccessKeyFallsBackToLicenseAndIsNeverLogged) {
  ExpectLines({
      {3, "license=L1\n", {R"(Config.AccessKey="L1")"}},
      {3, "accesskey=A1\nlicense=L1\n", {R"(Config.AccessKey="A1")"}},
      {3, "accesskey=   \nlicense=L1\n", {R"(Config.AccessKey="L1")"}},
      {4, "tarvek.license=L4\n", {R"(Config.AccessKey="L4")"}},
  });
  // The variable fills License first, trimmed, and AccessKey then falls back to that result, so
  // the fallback also works for a license that isn't in the file.
  env_.Set("TARVEK_LICENSE", " L-env ");
  ExpectLines({{3, "", {R"(Config.License="L-env")", R"(Config.AccessKey="L-env")"}}});

  log_.Clear();
  // The bad shutdown value gives the pass something to refuse while both keys are present. The two
  // key values share a prefix, so one substring check covers both.
  Apply("accesskey=s3cr3t-key\nlicense=s3cr3t-lic\nshutdown=maybe\n");
  for (const auto& line : log_.Lines()) {
    EXPECT_THAT(line.text, Not(HasSubstr("s3cr3t"))) << line.code;
  }
}

TEST_F(ConfigKeysTest, UseEnvFirstIsReadFromTheFileFirstThenRulesTheRest) {
  // A plain variable named like the key. With use_env_first unset the file's 7000 still wins; once
  // the switch is on, 8000 does.
  env_.Set("net_udp_port", "8000");
  ExpectLines({
      {3, "net_udp_port=7000\n", {"Config.NetUdpPort=7000"}},
      {3,
       "use_env_first=true\nnet_udp_port=7000\n",
       {"Config.UseEnvFirst=true", "Config.NetUdpPort=8000"}},
  });
  // Set after the first table, whose first case needs the switch off.
  env_.Set("use_env_first", "true");
  // The key itself is read with the file first: the file's false wins over the variable.
  ExpectLines({{3, "use_env_first=false\nnet_udp_port=7000\n", {"Config.NetUdpPort=7000"}},
               {3, "net_udp_port=7000\n", {"Config.NetUdpPort=8000"}}});
}

// The log lines of refused values: refused_values_test.cc.
TEST_F(ConfigKeysTest, MalformedValuesFallBackToTheDefault) {
  // Limits follow the field's width. 3000000000 exceeds the 32-bit maximum of 2147483647, so
  // tcp_so_timeout takes its default, while the 64-bit time_sync_interval_ms keeps it. 1e39 is
  // beyond a float, and port 70000 beyond 65535; neither is wrapped or cut. Booleans ignore case
  // and outer spaces, but "yes" is not one. The derived ApdexTime4T does wrap: 1073741824 times 4
  // is 2^32, which leaves 0 in 32 bits.
  ExpectLines({
      {3, "net_udp_port=abc\n", {"Config.NetUdpPort=6600"}},
      {3, "tcp_so_timeout=3000000000\n", {"Config.TcpSoTimeout=120000"}},
      {3, "time_sync_interval_ms=3000000000\n", {"Config.TimeSyncIntervalMs=3000000000"}},
      {3, "shutdown=yes\nenabled= FALSE \n", {"Config.Shutdown=false", "Config.Enabled=false"}},
      {3,
       "correction_factor_cpu=x\ncorrection_factor_pcpu=1e39\n",
       {"Config.CorrectionFactorCpu=1", "Config.CorrectionFactorPCpu=1"}},
      {3,
       "log.cooltime=5\nactive_stat_reset_duration=250\n",
       {"Config.LogCoolTime=5s", "Config.ActiveStatsResetDuration=250ms"}},
      {3, "log.cooltime=soon\n", {"Config.LogCoolTime=180s"}},
      {3, "master_agent_port=70000\n", {"Config.MasterAgentPort=6600"}},
      {3, "master_agent_port=port\n", {"Config.MasterAgentPort=6600"}},
      {3, "apdex_time=1000\n", {"Config.ApdexTime=1000", "Config.ApdexTime4T=4000"}},
      {3, "apdex_time=1073741824\n", {"Config.ApdexTime4T=0"}},
      {3, "exit_with_parent_process_enabled=true\n", {"Config.ExitWithParentProcessEnabled=true"}},
      {4,
       "tarvek.exit_with_parent_process_enabled=true\n",
       {"Config.ExitWithParentProcessEnabled=false"}},
  });
}

// This key treats malformed text differently from the numeric keys above: it keeps the value of
// the previous record instead of taking the default.
TEST_F(ConfigKeysTest, LoadFactorKeepsThePreviousValueOnMalformedText) {
  const Config first = Apply("tx_load_factor=0.5\n");
  EXPECT_FLOAT_EQ(first.TxDefaultLoadFactor, 0.5F);
  EXPECT_FLOAT_EQ(Apply("tx_load_factor=abc\n", 3, &first).TxDefaultLoadFactor, 0.5F);
  // With no previous record the value kept is the zeroed field, so the result is 0 and not the
  // default 0.75.
  EXPECT_FLOAT_EQ(Apply("tx_load_factor=abc\n").TxDefaultLoadFactor, 0.0F);
  // A missing key is not malformed text: it resets the factor to the default even though the
  // previous record holds 0.5.
  EXPECT_FLOAT_EQ(Apply("", 3, &first).TxDefaultLoadFactor, 0.75F);
}

// Covers rules where one key changes another's field. With profile_sql_param_enabled left on,
// trace_sql_normalize_enabled=false is turned back to true. A text in profile_position_sql
// replaces the hash given as 5, while the httpc hash of 6 stands because no text is given.
// profile_step_max_count=500 sets the heavy and normal counts in both records, but a heavy count
// of 700 carries over to the normal count only, and the maximum stays 1024.
TEST_F(ConfigKeysTest, ProfilingTracingAndMeterRules) {
  // The expected set is built with the same hash and printed with the same Render as the dump.
  // Render sorts, so the insertion order doesn't matter.
  auto hashes = hmap::NewIntSet();
  hashes->Put(hash::HashStr("/a"));
  hashes->Put(hash::HashStr("/b"));
  const std::string url_set = Render(IntSetRef(hashes));
  // Percentages are clamped to 0 through 100, so 150 gives 100 and -3 gives 0. The comma in
  // mtrace_spec becomes "_" before hashing, so the hash is that of "a_b". Exception names are
  // stored as hash codes, where a single letter gives its character code: "A" is 65 and "B" is 66,
  // and the blank entries between commas are dropped. A minimum buffer of 500 pulls the maximum up
  // to 500.
  ExpectLines({
      {8, "", {"Config.ActiveStackEnabled=false"}},
      {8, "active_stack_enabled=true\n", {"Config.ActiveStackEnabled=true"}},
      {3,
       "enabled=false\nactive_stack_enabled=true\ntag_counter_enabled=true\n",
       {"Config.ActiveStackEnabled=false", "Config.TransactionEnabled=false",
        "Config.RealtimeUserEnabled=false", "Config.TagCounterEnabled=false"}},
      {3,
       "profile_step_max_count=500\n",
       {"Config.ProfileStepHeavyCount=500", "Config.ProfileStepNormalCount=500",
        "ConfTrace.TraceStepHeavyCount=500", "ConfTrace.TraceStepNormalCount=500"}},
      {3,
       "profile_step_heavy_count=700\n",
       {"Config.ProfileStepNormalCount=700", "Config.ProfileStepMaxCount=1024"}},
      {3,
       "trace_sql_normalize_enabled=false\n",
       {"Config.TraceSqlNormalizeEnabled=true", "Config.ProfileSqlParamEnabled=true"}},
      {3,
       "trace_sql_normalize_enabled=false\nprofile_sql_param_enabled=false\n",
       {"Config.ProfileSqlParamEnabled=false"}},
      {3,
       "_profile_position_sql_hash=5\nprofile_position_sql=pos\n_profile_position_httpc_hash=6\n",
       {"Config.ProfilePositionSqlHash=" + Hash("pos"), "Config.ProfilePositionHttpcHash=6"}},
      {3, "trace_user_enabled=false\ntrace_user_using_ip=true\n", {"Config.TraceUserUsingType=0"}},
      {3,
       "trace_user_using_ip=true\ntrace_user_header_ticket=t\n",
       {"Config.TraceUserUsingType=1", "Config.TraceUserHeaderTicketEnabled=true"}},
      {3,
       "mtrace_rate=150\nhitmap_ver_event_warn_percent=-3\nhitmap_ver_event_fatal_percent=101\n",
       {"Config.MtraceRate=100", "Config.HitMapVerEventWarningPercent=0",
        "Config.HitMapVerEventFatalPercent=100"}},
      {3, "mtrace_rate=-5\n", {"Config.MtraceRate=0"}},
      {3,
       "mtrace_spec=a,b\n",
       {R"(Config.MtraceSpec="a_b")", "Config.MtraceSpecHash=" + Hash("a_b")}},
      {3, "meter_self_buffer_min=500\n", {"Config.MeterSelfBufferMax=500"}},
      {21,
       "velkarune.realtime_user_enabled=true\nvelkarune.tx_caller_meter_pkind_enabled=true\n",
       {"Config.RealtimeUserEnabled=false", "Config.TxCallerMeterEnabled=false",
        "Config.ActxMeterEnabled=false", "Config.TxCallerMeterPKindEnabled=true"}},
      {3, "", {"Config.BizExceptions={}", "Config.EnableBizExceptions_=false"}},
      {3,
       "biz_exceptions=A, B,  ,\nignore_exceptions=C\n",
       {"Config.BizExceptions={65 66}", "Config.EnableBizExceptions_=true",
        "Config.EnableIgnoreExceptions_=true"}},
      {3,
       "trace_ignore_url_set=/a, /b\ntrace_ignore_url_prefix=  \n",
       {"Config.TraceIgnoreUrlSet=" + url_set, "Config.IsTraceIgnoreUrlPrefix=false"}},
      {3,
       "profile_http_header_ignore_keys=a-b, c\n",
       {R"(Config.ProfileHttpHeaderIgnoreKeys={"a-b" "c"})"}},
      {3, "ignore_http_method= GET ,POST\n", {R"(Config.IgnoreHttpMethod=["GET" "POST"])"}},
      {3, "query_string_urls=/a, /b\n", {R"(Config.QueryStringUrls=["/a" "/b"])"}},
      {3,
       "pprof_http_remote_allowed=true\nparamkey_default=KEY2\n",
       {"Config.PprofHttpRemoteAllowed=true", R"(Config.ParamKeyDefault="KEY2")"}},
  });
}

// The pass compares the clamped percentage with the one stored in the previous record, so the
// three passes must run in this order, each fed with the record before it.
TEST_F(ConfigKeysTest, GcPercentActsOnlyOnChange) {
  const Config first = Apply("");
  EXPECT_EQ(first.DebugGCPercent, 200);
  // A zeroed record differs from the default 200, which is why even an empty file logs a change.
  // Taking the last line also fixes this message as the final one of the pass.
  ASSERT_EQ(log_.Lines().back().code, "KX211-01");  // the first pass always sets 200
  EXPECT_EQ(log_.Lines().back().text, "Change GC Percent 200");

  log_.Clear();
  // 5000 is clamped to 1000, and the clamped number is what is remembered. Had 5000 been stored,
  // the next pass with 1000 would count as a change.
  const Config clamped = Apply("debug_gc_percent=5000\n", 3, &first);
  EXPECT_EQ(clamped.DebugGCPercent, 1000);
  EXPECT_EQ(clamped.DebugGCPercentLast, 1000);
  EXPECT_EQ(log_.Lines().back().text, "Change GC Percent 1000");

  // The loop below looks for the absence of a line, so the change logged by the previous pass has
  // to go first.
  log_.Clear();
  Apply("debug_gc_percent=1000\n", 3, &clamped);
  for (const auto& line : log_.Lines()) EXPECT_NE(line.code, "KX211-01");
}

TEST_F(ConfigKeysTest, DebugCloseTcpActsOnlyOnChange) {
  // No connection yet: the change is logged and stored, there is nothing to close.
  const Config opened = Apply("debug_close_tcp=1\n");
  EXPECT_EQ(opened.DebugCloseTcp, 1);
  // Reads the log anew at each call, so after a Clear it reports only later passes. The family is
  // joined in front of the text to check both in one comparison.
  const auto close_lines = [&] {
    std::vector<std::string> texts;
    for (const auto& line : log_.Lines()) {
      if (line.code == ">>>>") texts.push_back(line.family + " " + line.text);
    }
    return texts;
  };
  EXPECT_THAT(close_lines(), ElementsAre("info Close tcp 1"));

  // A copy of the record in which the value is already 1, so the next pass with 1 sees no change
  // and must not call the action.
  Config with_action = opened;
  int closes = 0;
  // Counts calls through a reference to the local counter. Records made from this one hold the
  // same action, so the counter has to outlive them.
  with_action.DebugCloseTcpFunc = [&] { ++closes; };
  log_.Clear();
  const Config same = Apply("debug_close_tcp=1\n", 3, &with_action);
  EXPECT_EQ(closes, 0);
  EXPECT_THAT(close_lines(), IsEmpty());
  EXPECT_TRUE(static_cast<bool>(same.DebugCloseTcpFunc));  // carried over

  // Starts from the record the second pass returned, not from with_action, so the single call also
  // proves that the carried-over action still works.
  Apply("debug_close_tcp=2\n", 3, &same);
  EXPECT_EQ(closes, 1);
  EXPECT_THAT(close_lines(), ElementsAre("info Close tcp 2"));
}

// The main switch reaches into the other records: enabled=false turns off statistics, counters and
// the Go fields even where the file asks for _counter_enabled_tranx, but StatIPURLEnabled keeps
// its true.
TEST_F(ConfigKeysTest, StatisticsCounterAndTraceRecords) {
  // counter_timeout is held between 1000 and 4000, so 500 gives 1000 and 9000 gives 4000, but -1
  // gives 0 and not the lower bound. Circular profiling alone is mode 2; combined with large it
  // gives way to 3, and with split to 4. In status_ignore the entry "abc" is dropped and the
  // numbers stay. The zip queue size is read as 32-bit, so 3000000000 falls back to 1000.
  ExpectLines({
      {3,
       "enabled=false\nstat_ipurl_enabled=true\n_counter_enabled_tranx=true\n",
       {"ConfStat.StatEnabled=false", "ConfStat.StatZipEnabled=false",
        "ConfStat.StatIPURLEnabled=true", "ConfCounter.CounterEnabled=false",
        "ConfCounter.CounterEnabledTranx_=false", "ConfCounter.CounterEnabledDBPool_=false",
        "ConfGo.GoCounterEnabled=false", "ConfGoGrpc.GoGrpcProfileEnabled=false",
        "ConfGoGrpc.GoGrpcProfileStreamClientEnabled=false"}},
      {3, "stat_enabled=false\nstat_zip_enabled=true\n", {"ConfStat.StatZipEnabled=false"}},
      {3, "counter_timeout=500\n", {"ConfCounter.CounterTimeout=1000"}},
      {3, "counter_timeout=9000\n", {"ConfCounter.CounterTimeout=4000"}},
      {3, "counter_timeout=-1\n", {"ConfCounter.CounterTimeout=0"}},
      {3, "counter_timeout=2500\n", {"ConfCounter.CounterTimeout=2500"}},
      {3,
       "split_profile_enabled=true\ncircular_profile_enabled=true\n",
       {"ConfTrace.InternalTraceCollectingMode=4"}},
      {3,
       "large_profile_enabled=true\ncircular_profile_enabled=true\n",
       {"ConfTrace.InternalTraceCollectingMode=3"}},
      {3, "circular_profile_enabled=true\n", {"ConfTrace.InternalTraceCollectingMode=2"}},
      {3,
       "txtext_error_length=0\ntxtext_error_enabled=true\n",
       {"ConfTrace.TxTextErrorEnabled=false"}},
      {3, "status_ignore=404, 500, abc\n", {"ConfTrace.StatusIgnore={404 500}"}},
      {3, "profile_zip_queue_size=3000000000\n", {"ConfTrace.TraceZipQueueSize=1000"}},
  });
}

// Ports are handed on in one direction: net_udp_port=7000 reaches NetIPCPort but leaves the OTel
// port at 6600, while net_ipc_port=7100 gives 7100 for gRPC and one more, 7101, for HTTP. That
// addition wraps at the 32-bit maximum. Byte limits are 64-bit, so 8589934592 is kept. A list key
// present but empty takes its default list.
TEST_F(ConfigKeysTest, RelayTelemetryOpenSourceAndLogSinkRecords) {
  // Some switches override what the file says. otel_f2o_enabled turns on the status meter and
  // status error fields despite their explicit false, and logsink_enabled does the same for
  // WatchLogEnabled. Types 31 and 32 keep OSSEnabled true under enabled=false, where type 30 turns
  // it off. Others only permit: logsink_zip_enabled has no effect without logsink_enabled, and
  // go.grpc_profile_enabled=false also closes the stream fields. A watchlog_read_count of 0 is
  // raised to 1.
  ExpectLines({
      {8, "enabled=false\n", {"ConfForwarder.ForwarderEnabled=true"}},
      {8, "fowarder_enabled=false\n", {"ConfForwarder.ForwarderEnabled=false"}},
      {3, "fowarder_enabled=true\n", {"ConfForwarder.ForwarderEnabled=true"}},
      {3,
       "net_udp_port=7000\nnet_udp_host=10.1.1.1\n",
       {"ConfForwarder.NetIPCPort=7000", R"(ConfForwarder.NetIPCHost="10.1.1.1")",
        "ConfOtel.OtelGrpcServerPort=6600", "ConfOtel.OtelHttpServerPort=6601"}},
      {3,
       "net_ipc_port=7100\nnet_ipc_host=h\n",
       {"ConfForwarder.NetIPCPort=7100", R"(ConfForwarder.NetIPCHost="h")",
        "ConfOtel.OtelGrpcServerPort=7100", "ConfOtel.OtelHttpServerPort=7101"}},
      {3, "otel_grpc_server_port=2147483647\n", {"ConfOtel.OtelHttpServerPort=-2147483648"}},
      {3,
       "\n",
       {R"(ConfOtel.OtelGrpcServerListenHost="127.0.0.1")",
        "ConfOtel.OtelGrpcServerMaxMessageSize=4194304", "ConfOtel.OtelQueueMaxBytes=67108864",
        "ConfOtel.OtelSpanCollectorMaxBytes=268435456"}},
      {3,
       "otel_grpc_server_listen_host=0.0.0.0\notel_grpc_server_max_message_size=1048576\n"
       "otel_queue_max_bytes=8589934592\notel_span_collector_max_bytes=0\n",
       {R"(ConfOtel.OtelGrpcServerListenHost="0.0.0.0")",
        "ConfOtel.OtelGrpcServerMaxMessageSize=1048576", "ConfOtel.OtelQueueMaxBytes=8589934592",
        "ConfOtel.OtelSpanCollectorMaxBytes=0"}},
      {10,
       "enabled=false\notel_trace_server_enabled=true\notel_metric_server_enabled=true\n",
       {"ConfOtel.OtelGrpcServerEnabled=false", "ConfOtel.OtelHttpServerEnabled=false",
        "ConfOtel.OtelTraceServerEnabled=false", "ConfOtel.OtelMetricServerEnabled=false",
        "ConfOtel.OtelLogServerEnabled=false"}},
      {10, "otel_metric_server_enabled=true\n", {"ConfOtel.OtelMetricServerEnabled=true"}},
      {3,
       "otel_http_server_enabled=true\notel_metric_server_enabled=true\n",
       {"ConfOtel.OtelTraceServerEnabled=true", "ConfOtel.OtelMetricServerEnabled=false"}},
      {3,
       "otel_f2o_enabled=true\ntx_status_meter_enabled=false\ntransaction_status_error_enable="
       "false\n",
       {"ConfStat.TxStatusMeterEnabled=true", "ConfStat.StatTxGatewayEnabled=true",
        "ConfStat.TxGatewayMeterEnabled=false", "ConfTrace.TraceStatusErrorEnable=true",
        "ConfOtel.OtelGatewayEnabled=true", "ConfOtel.OtelMtraceStepIDByTraceEnabled=true"}},
      {3,
       "otel_attr_tx_referer_keys=a, b\notel_attr_sql_keys=\n",
       {R"(ConfOtel.OtelAttrTxRfKeys=["a" "b"])",
        R"(ConfOtel.OtelAttrSqlKeys=["db.statement" "sql.query"])"}},
      {31, "enabled=false\n", {"ConfOSS.OSSEnabled=true", "ConfOSS.OSSLogEnabled=true"}},
      {32,
       "enabled=false\n",
       {"ConfOSS.OSSEnabled=true", "ConfOSS.OSSLogEnabled=false", "ConfOSS.OSSSbomEnabled=true"}},
      {30, "enabled=false\n", {"ConfOSS.OSSEnabled=false", "ConfOSS.OSSLogEnabled=false"}},
      {30,
       "oss_log_enabled=true\n",
       {"ConfOSS.OSSLogEnabled=true", "ConfOSS.OSSSbomEnabled=false"}},
      {3,
       "oss_log_command_info=info.sh\n",
       {R"(ConfOSS.OSSLogCommandInfo="info.sh")", R"(ConfOSS.OSSSbomCommandInfo="info.sh")"}},
      {3,
       "logsink_enabled=true\nwatchlog_enabled=false\n",
       {"ConfLogSink.WatchLogEnabled=true", "ConfLogSink.LogSinkZipEnabled=true"}},
      {3, "logsink_zip_enabled=true\n", {"ConfLogSink.LogSinkZipEnabled=false"}},
      {3,
       "watchlog_read_count=0\nlogsink.files=a.log, b.log\n",
       {"ConfLogSink.WatchLogReadCount=1", R"(ConfLogSink.LogSinkFiles=["a.log" "b.log"])"}},
      {3, "logsink_queue_max_bytes=8589934592\n", {"ConfLogSink.LogSinkQueueMaxBytes=8589934592"}},
      {3,
       "go.counter_timeout=3000\n",
       {"ConfGo.GoCounterTimeout=3000", "ConfGo.GoCounterInterval=5000"}},
      {3,
       "go.grpc_profile_enabled=false\ngo.grpc_profile_stream_identify=true\n",
       {"ConfGoGrpc.GoGrpcProfileStreamIdentify=false",
        "ConfGoGrpc.GoGrpcProfileStreamServerEnabled=false"}},
  });
}

}  // namespace
}  // namespace tarvek::agent::config
