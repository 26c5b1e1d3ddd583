// Values that the apply pass refuses: numbers that do not parse or lie outside their type, thread
// counts above the ceiling, cipher levels the link does not have, booleans other than true/false.
// Each gives one info line that names the key, the text given and the value used, and the record
// holds the value used.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/agent/config/config_keys_fixture.h"

namespace tarvek::agent::config {
namespace {

using config_test::Dump;
using config_test::KeysFixture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class RefusedValuesTest : public KeysFixture {
 protected:
  // The lines of the refusal codes ("KX218..."), as "code text".
  std::vector<std::string> RefusalLines() const {
    std::vector<std::string> out;
    for (const auto& line : log_.Lines()) {
      if (!line.code.starts_with("KX218")) continue;
      EXPECT_EQ(line.family, "info") << line.code << " " << line.text;
      out.push_back(line.code + " " + line.text);
    }
    return out;
  }
};

TEST_F(RefusedValuesTest, EachRefusalIsLoggedAndTheRecordHoldsTheValueUsed) {
  struct Case {
    int16_t type;
    std::string text;
    std::vector<std::string> lines;  // the refusal lines, in order
    std::vector<std::string> dump;   // lines of the record's dump
  };
  const std::string int32_range = "-2147483648 to 2147483647";
  const std::vector<Case> cases = {
      // Numbers that do not parse, or lie outside the reader's type.
      {3,
       "tarvek.server.port=sixty\n",
       {R"(KX218 Config: tarvek.server.port="sixty" is not a number, using 6600)"},
       {"Config.TarvekPort=6600"}},
      {3,
       "tcp_so_timeout=3000000000\n",
       {R"(KX218 Config: tcp_so_timeout="3000000000" is out of range ()" + int32_range +
        "), using 120000"},
       {"Config.TcpSoTimeout=120000"}},
      {3,
       "profile_zip_queue_size=-3000000000\n",
       {R"(KX218 Config: profile_zip_queue_size="-3000000000" is out of range ()" + int32_range +
        "), using 1000"},
       {"ConfTrace.TraceZipQueueSize=1000"}},
      {3,
       "time_sync_interval_ms=1e3\n",
       {R"(KX218 Config: time_sync_interval_ms="1e3" is not a number, using 30000)"},
       {"Config.TimeSyncIntervalMs=30000"}},
      {3,
       "correction_factor_cpu=x\ncorrection_factor_pcpu=1e39\n",
       {R"(KX218 Config: correction_factor_cpu="x" is not a number, using 1)",
        R"(KX218 Config: correction_factor_pcpu="1e39" is out of range (32-bit float), using 1)"},
       {"Config.CorrectionFactorCpu=1", "Config.CorrectionFactorPCpu=1"}},
      {3,
       "log.cooltime=soon\n",
       {R"(KX218 Config: log.cooltime="soon" is not a number, using 180)"},
       {"Config.LogCoolTime=180s"}},
      // Outside an integer field narrower than its reader: refused, not wrapped.
      {3,
       "master_agent_port=70000\n",
       {R"(KX218 Config: master_agent_port="70000" is out of range (0 to 65535), using 6600)"},
       {"Config.MasterAgentPort=6600"}},
      {3,
       "master_agent_port=-1\n",
       {R"(KX218 Config: master_agent_port="-1" is out of range (0 to 65535), using 6600)"},
       {"Config.MasterAgentPort=6600"}},
      {3,
       "counter_version=258\n",
       {R"(KX218 Config: counter_version="258" is out of range (0 to 255), using 2)"},
       {"ConfCounter.CounterVersion=2"}},
      {3, "master_agent_port=65535\ncounter_version=1\n", {}, {"Config.MasterAgentPort=65535"}},
      // A key read by two rows is reported once.
      {3,
       "profile_step_max_count=many\n",
       {R"(KX218 Config: profile_step_max_count="many" is not a number, using 1024)"},
       {"Config.ProfileStepMaxCount=1024", "ConfTrace.TraceStepMaxCount=1024"}},
      // Thread counts: at most 64.
      {3,
       "queue_tcp_sender_thread_count=100000\n",
       {R"(KX218-01 Config: queue_tcp_sender_thread_count="100000" is above the ceiling of 64 threads, using 64)"},
       {"Config.QueueTcpSenderThreadCount=64"}},
      {3,
       "queue_udp_read_thread_count=65\nqueue_udp_process_thread_count=64\n"
       "queue_profile_process_thread_count=2147483647\nqueue_text_process_thread_count=99\n"
       "queue_control_process_thread_count=1000\n",
       {R"(KX218-01 Config: queue_udp_read_thread_count="65" is above the ceiling of 64 threads, using 64)",
        R"(KX218-01 Config: queue_profile_process_thread_count="2147483647" is above the ceiling of 64 threads, using 64)",
        R"(KX218-01 Config: queue_text_process_thread_count="99" is above the ceiling of 64 threads, using 64)",
        R"(KX218-01 Config: queue_control_process_thread_count="1000" is above the ceiling of 64 threads, using 64)"},
       {"Config.QueueUdpReadThreadCount=64", "Config.QueueUdpProcessThreadCount=64",
        "Config.QueueProfileProcessThreadCount=64", "Config.QueueTextProcessThreadCount=64",
        "Config.QueueControlProcessThreadCount=64"}},
      {4,
       "tarvek.queue_tcp_sender_thread_count=500\n",
       {R"(KX218-01 Config: queue_tcp_sender_thread_count="500" is above the ceiling of 64 threads, using 64)"},
       {"Config.QueueTcpSenderThreadCount=64"}},
      {3,
       "queue_tcp_sender_thread_count=lots\n",
       {R"(KX218 Config: queue_tcp_sender_thread_count="lots" is not a number, using 2)"},
       {"Config.QueueTcpSenderThreadCount=2"}},
      // Cipher levels: 0, 128, 192 or 256; anything else takes 128, never no cipher.
      {3,
       "cypher_level=64\n",
       {R"(KX218-02 Config: cypher_level="64" is not a cipher level (0, 128, 192, 256), using 128)"},
       {"Config.CypherLevel=128"}},
      {3,
       "cypher_level=-128\n",
       {R"(KX218-02 Config: cypher_level="-128" is not a cipher level (0, 128, 192, 256), using 128)"},
       {"Config.CypherLevel=128"}},
      {3,
       "cypher_level=aes\n",
       {R"(KX218 Config: cypher_level="aes" is not a number, using 128)"},
       {"Config.CypherLevel=128"}},
      {3, "cypher_level=0\n", {}, {"Config.CypherLevel=0"}},
      {3, "cypher_level=192\n", {}, {"Config.CypherLevel=192"}},
      {3, "cypher_level=256\n", {}, {"Config.CypherLevel=256"}},
      // Booleans: only the true and false texts; "yes", "on" and the like take the default.
      {3,
       "enabled=yes\nqueue_udp_enabled=on\nnet_udp_flush_start=TRUE\nnet_udp_flush_end=0\n"
       "net_udp_flush_error=t\n",
       {R"(KX218-03 Config: enabled="yes" is not a boolean (true or false), using true)",
        R"(KX218-03 Config: queue_udp_enabled="on" is not a boolean (true or false), using false)"},
       {"Config.Enabled=true", "Config.QueueUdpEnabled=false", "Config.UdpFlushStart=true",
        "Config.UdpFlushEnd=false", "Config.UdpFlushError=true"}},
      {4,
       "tarvek.queue_tcp_enabled=no\n",
       {R"(KX218-03 Config: queue_tcp_enabled="no" is not a boolean (true or false), using true)"},
       {"Config.QueueTcpEnabled=true"}},
      // Read again after its row (type 31): still one line for the key.
      {31,
       "oss_enabled=y\n",
       {R"(KX218-03 Config: oss_enabled="y" is not a boolean (true or false), using true)"},
       {"ConfOSS.OSSEnabled=true"}},
      // The text is quoted (a line end stays on the line) and cut.
      {3,
       "net_udp_port=1\\n[KX631] Agent Shutdown\n",
       {R"(KX218 Config: net_udp_port="1\n[KX631] Agent Shutdown" is not a number, using 6600)"},
       {"Config.NetUdpPort=6600"}},
      {3,
       "net_udp_port=" + std::string(100, '9') + "\n",
       {R"(KX218 Config: net_udp_port=")" + std::string(64, '9') + R"(..." is out of range ()" +
        int32_range + "), using 6600"},
       {"Config.NetUdpPort=6600"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " file: " + c.text);
    log_.Clear();
    const std::string dump = Dump(Apply(c.text, c.type));
    EXPECT_THAT(RefusalLines(), ElementsAreArray(c.lines));
    for (const std::string& line : c.dump) EXPECT_THAT(dump, HasSubstr("\n" + line + "\n"));
  }
}

TEST_F(RefusedValuesTest, ValuesFromTheEnvironmentAreRefusedAlike) {
  env_.Set("TARVEK_SERVER_PORT", "sixty");
  env_.Set("cypher_level", "100");
  const Config c = Apply("");
  EXPECT_EQ(c.TarvekPort, 6600);
  EXPECT_EQ(c.CypherLevel, 128);
  EXPECT_THAT(
      RefusalLines(),
      ElementsAre(
          R"(KX218 Config: tarvek.server.port="sixty" is not a number, using 6600)",
          R"(KX218-02 Config: cypher_level="100" is not a cipher level (0, 128, 192, 256), using 128)"));
}

TEST_F(RefusedValuesTest, MalformedLoadFactorKeepsAndNamesThePreviousValue) {
  const Config first = Apply("tx_load_factor=0.5\n");
  EXPECT_THAT(RefusalLines(), IsEmpty());
  EXPECT_FLOAT_EQ(Apply("tx_load_factor=abc\n", 3, &first).TxDefaultLoadFactor, 0.5F);
  EXPECT_THAT(RefusalLines(),
              ElementsAre(R"(KX218 Config: tx_load_factor="abc" is not a number, using 0.5)"));
}

}  // namespace
}  // namespace tarvek::agent::config
