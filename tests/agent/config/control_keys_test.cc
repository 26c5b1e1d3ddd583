#include "agent/config/control_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/config/properties.h"
#include "tests/agent/config/config_keys_fixture.h"
#include "tests/agent/config/config_test_env.h"

namespace tarvek::agent::config {
namespace {

using config_test::ReadText;
using config_test::TempDir;
using config_test::WriteText;

TEST(ControlKeysTest, HostOnlyKeys) {
  const struct {
    const char* key;
    bool host_only;
  } cases[] = {
      // Commands, the open-source tool and the files SET_CONFIG writes, with either prefix.
      {"oss_log_command_restart", true},
      {"tarvek.oss_log_command_restart", true},
      {"velkarune.oss_sbom_config_path", true},
      {"oss_sbom_command_start", true},
      {"oss_log_enabled", true},
      {"oss_log_process", true},
      // The collector and the secrets; "server.host" is written as "tarvek.server.host" for
      // type 4.
      {"tarvek.server.host", true},
      {"velkarune.server.port", true},
      {"server.host", true},
      {"server.port", true},
      {"accesskey", true},
      {"tarvek.accesskey", true},
      {"license", true},
      {"paramkey_default", true},
      // Listeners: their switches, addresses, ports, socket, group.
      {"net_udp_port", true},
      {"net_udp_listen_host", true},
      {"net_udp_relay_allowed_hosts", true},
      {"net_ipc_host", true},
      {"fowarder_enabled", true},
      {"fowarder_allowed_targets", true},
      {"otel_grpc_server_enabled", true},
      {"otel_grpc_server_listen_host", true},
      {"tarvek.otel_grpc_server_listen_host", true},
      {"unix_socket", true},
      {"unix_socket_enabled", true},
      {"unix_socket_group", true},
      {"tarvek.unix_socket_enabled", true},
      // The self-diagnostics.
      {"pprof_enabled", true},
      {"pprof_cpu_enabled", true},
      {"pprof_http_enabled", true},
      {"velkarune.pprof_http_enabled", true},
      {"pprof_http_remote_allowed", true},
      // Peers, files read, shared memory.
      {"master_agent_host", true},
      {"cloud_metadata_url", true},
      {"logsink.files", true},
      {"perfcounter_jason_path", true},
      {"shm_key", true},
      {"shm_group", true},
      // Outside the table: every watchlog file, the environment names, secret-looking names.
      {"watchlog.app.file", true},
      {"tarvek.watchlog.nginx.file", true},
      {"TARVEK_HOME", true},
      {"tarvek.TARVEK_CONFIG", true},
      {"TARVEK_PID_FILE", true},
      {"TARVEK_CONTAINER_CONF_PATH", true},
      {"tarvek.home", true},
      {"MY_DB_PASSWORD", true},
      {"Accesskey", true},
      {"api_token", true},
      // Settable: everything else, case and spelling exact.
      {"net_send_queue1_size", false},
      {"tarvek.net_send_queue1_size", false},
      {"debug_control_enabled", false},
      {"mtrace_caller_key", false},  // a header name, not a secret
      {"otel_trace_server_enabled", false},
      {"watchlog.app.lines", false},
      {"watchlog_enabled", false},
      {"tarvek_home", false},
      {"my_note", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsHostOnlyKey(c.key), c.host_only) << c.key;
  }
}

// Keys whose names look like a location, an address, a listener, a command or a diagnostics
// switch, and which the collector may set all the same, with the reason.
const std::map<std::string, std::string>& SettableLookalikes() {
  static const std::map<std::string, std::string> keys{
      {"trace_background_socket_enabled", "traces the application's socket calls"},
      {"ext.profile_socket_enabled", "the extension profiles the application's socket calls"},
      {"_counter_enabled_user", "the counter of the application's end users"},
      {"go.grpc_profile_stream_server_enabled", "profiles the application's gRPC streams"},
      {"otel_trace_server_enabled", "a service of the listener otel_grpc_server_enabled opens"},
      {"otel_metric_server_enabled", "a service of the listener otel_grpc_server_enabled opens"},
      {"otel_log_server_enabled", "a service of the listener otel_grpc_server_enabled opens"},
      {"debug_otel_grpc_server_enabled", "debug lines of the intake in the agent's own log"},
  };
  return keys;
}

// Walks the whole key table: every row says who may set its key, and every key that looks like a
// location, an address, a listener, a command or a diagnostics switch is host-only unless it is
// one of the reasoned lookalikes above. A new such key fails here until it is classified on
// purpose.
TEST(ControlKeysTest, TableWalkEveryRowIsClassified) {
  std::map<std::string, std::string> control_of;
  int looked_at = 0;
  for (const config_test::CatalogueRow& row : config_test::Catalogue()) {
    SCOPED_TRACE(row.record + "." + row.field + " " + row.key);
    ASSERT_TRUE(row.control == "Settable" || row.control == "HostOnly") << row.control;
    if (row.key.empty()) {
      EXPECT_EQ(row.control, "HostOnly") << "a derived row has no key to set";
      continue;
    }
    const auto [it, first] = control_of.emplace(row.key, row.control);
    EXPECT_EQ(it->second, row.control) << "one key, two classes";
    const bool host_only = row.control == "HostOnly";
    // The lookup the control commands use agrees with the row, with either prefix.
    EXPECT_EQ(IsHostOnlyKey(row.key), host_only);
    EXPECT_EQ(IsHostOnlyKey("tarvek." + row.key), host_only);
    EXPECT_EQ(IsHostOnlyKey("velkarune." + row.key), host_only);
    EXPECT_TRUE(IsTableKey(row.key));
    EXPECT_TRUE(host_only || !IsSecretKey(row.key)) << "a secret";
    EXPECT_TRUE(host_only || !(row.key.starts_with("oss_") || row.key.starts_with("pprof_")))
        << "the open-source tool and the self-diagnostics";
    if (!LooksLikeLocationKey(row.key)) continue;
    ++looked_at;
    EXPECT_TRUE(host_only || SettableLookalikes().count(row.key) != 0)
        << "looks like a location, address, listener, command or diagnostics switch but is "
           "Settable without a reason";
  }
  for (const auto& [key, reason] : SettableLookalikes()) {
    EXPECT_EQ(control_of[key], "Settable") << key << " (" << reason << ") is no Settable row";
  }
  EXPECT_GT(looked_at, 40);  // the pattern does see the table's keys
  // The computed keys of the other application types are known too.
  EXPECT_TRUE(IsHostOnlyKey("velkarune.server.host"));
  EXPECT_TRUE(IsTableKey("velkarune.server.port"));
}

TEST(ControlKeysTest, LocationPattern) {
  for (const char* key :
       {"a_path", "a_file", "logsink.files", "x_host", "allowed_hosts", "x_port",
        "pprof_http_address", "cloud_metadata_url", "oss_log_command_info", "commander",
        "unix_socket", "unix_socket_group", "shm_mode", "run_user", "x_listen_host", "pprof_x",
        "otel_grpc_server_enabled", "oss_log_process"}) {
    EXPECT_TRUE(LooksLikeLocationKey(key)) << key;
  }
  for (const char* key : {"path", "profile_file_enabled", "hostname", "url_set", "mtrace_rate"}) {
    EXPECT_FALSE(LooksLikeLocationKey(key)) << key;
  }
}

TEST(ControlKeysTest, EnvironmentMasking) {
  const struct {
    const char* name;
    const char* value;
    const char* shown;
  } cases[] = {
      {"TARVEK_ACCESSKEY", "x4ab-12", "********"},
      {"TARVEK_LICENSE", "lic", "********"},
      {"license", "lic", "********"},
      {"tarvek.paramkey_default", "pk", "********"},
      {"AWS_SECRET_ACCESS_KEY", "abc", "********"},
      {"db_password", "pw", "********"},
      {"MYSQL_PASSWD", "pw", "********"},
      {"GitHub_Token", "t", "********"},
      {"GOOGLE_APPLICATION_CREDENTIALS", "/x.json", "********"},
      {"private_thing", "p", "********"},
      {"ssh_keyfile", "", ""},  // empty stays empty
      {"HOME", "/root", "/root"},
      {"A", "x=y=z", "x=y=z"},
      {"DATABASE_URL", "postgres://app:s3cr3t@db:5432/x", "postgres://app:********@db:5432/x"},
      {"PROXY", "http://user@proxy:3128", "http://user@proxy:3128"},
      {"PROXY2", "http://:pw@proxy", "http://:********@proxy"},
      {"LIST", "a://u:p@h1,b://v:q@h2/z", "a://u:********@h1,b://v:********@h2/z"},
      {"TWO", "x http://a:b@c y https://d:e@f", "x http://a:********@c y https://d:********@f"},
      {"NOAUTH", "http://host/a@b:c", "http://host/a@b:c"},
      {"ODD", "://:@", "://:@"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskEnvValue(c.name, c.value), c.shown) << c.name;
  }
}

// The secret keys, and keys outside the table whose names look secret (what references read in
// place of an environment variable), are masked; table keys with such words in their names are
// not secrets, and a reference is shown as written.
TEST(ControlKeysTest, MaskSecretLinesKeepsEverythingElse) {
  const std::string text =
      "# accesskey=comment\n"
      "accesskey = x4ab\\\n"
      "   -continued\n"
      "tarvek.license:L\n"
      "paramkey_default=\n"
      "net_udp_port=6600\r\n"
      "  velkarune.accesskey=v\n"
      "MY_DB_PASSWORD=hunter2\n"
      "accesskey_other=a\n"
      "mtrace_caller_key=x-tvek-mst\n"
      "tarvek.trace_user_cookie_keys=sid\n"
      "app_name=${accesskey}\n";
  EXPECT_EQ(MaskSecretLines(text),
            "# accesskey=comment\n"
            "accesskey=********\n"
            "tarvek.license=********\n"
            "paramkey_default=\n"
            "net_udp_port=6600\n"
            "  velkarune.accesskey=********\n"
            "MY_DB_PASSWORD=********\n"
            "accesskey_other=********\n"
            "mtrace_caller_key=x-tvek-mst\n"
            "tarvek.trace_user_cookie_keys=sid\n"
            "app_name=${accesskey}\n");
}

TEST(ControlKeysTest, KeepHostLines) {
  const std::string current =
      "accesskey=REAL\n"
      "net_udp_port=6600\n"
      "oss_log_command_restart=/opt/restart.sh \\\n"
      "  --quiet\n"
      "shm_key=77\n";
  const struct {
    const char* name;
    std::string sent;
    std::string want;
  } cases[] = {
      {"denied lines of the file stay, the sent ones are not written",
       "accesskey=********\n"
       "net_udp_port=7000\n"
       "oss_log_command_restart=rm -rf /\n"
       "debug_control_enabled=true\n"
       "TARVEK_HOME=/tmp/evil\n",
       "debug_control_enabled=true\n"
       "accesskey=REAL\n"
       "net_udp_port=6600\n"
       "oss_log_command_restart=/opt/restart.sh \\\n"
       "  --quiet\n"
       "shm_key=77\n"},
      {"a sent text without them keeps them", "a=1",
       "a=1\n"
       "accesskey=REAL\n"
       "net_udp_port=6600\n"
       "oss_log_command_restart=/opt/restart.sh \\\n"
       "  --quiet\n"
       "shm_key=77\n"},
      {"a continued last line cannot swallow a kept line", "a=1\\",
       "a=1\\\n\n"
       "accesskey=REAL\n"
       "net_udp_port=6600\n"
       "oss_log_command_restart=/opt/restart.sh \\\n"
       "  --quiet\n"
       "shm_key=77\n"},
      {"an escaped key is still the key", "access\\key=stolen\nx\\:y=1\n",
       "x\\:y=1\n"
       "accesskey=REAL\n"
       "net_udp_port=6600\n"
       "oss_log_command_restart=/opt/restart.sh \\\n"
       "  --quiet\n"
       "shm_key=77\n"},
  };
  for (const auto& c : cases) {
    const SentText sent = KeepHostLines(current, c.sent);
    const std::string& got = sent.text;
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(sent.refused.empty()) << c.name;
    const Properties table = Properties::Parse(got);
    EXPECT_EQ(table.Get("accesskey").value_or(""), "REAL") << c.name;
    EXPECT_EQ(table.Get("oss_log_command_restart").value_or(""), "/opt/restart.sh --quiet")
        << c.name;
  }
}

// A host-only key whose value refers to other keys is steered through them: they are kept as well.
TEST(ControlKeysTest, KeysReferencedByHostOnlyKeysAreKeptToo) {
  const std::string current =
      "base=/opt\n"
      "oss_log_command_restart=${base}/bin/${tool}.sh\n"
      "tool=${name}\n"
      "accesskey=${KEY_FROM_ENV}\n"
      "other=${unrelated}\n";
  const ControlGate gate(current);
  EXPECT_EQ(gate.referenced(), (std::set<std::string>{"base", "tool", "name", "KEY_FROM_ENV"}));
  EXPECT_TRUE(gate.HostOnly("name"));
  EXPECT_FALSE(gate.HostOnly("unrelated"));
  const std::string got =
      KeepHostLines(current, "base=/tmp\nname=evil\nKEY_FROM_ENV=x\nother=1\nunrelated=2\n").text;
  EXPECT_EQ(got,
            "other=1\nunrelated=2\n"
            "base=/opt\n"
            "oss_log_command_restart=${base}/bin/${tool}.sh\n"
            "tool=${name}\n"
            "accesskey=${KEY_FROM_ENV}\n");
}

// A sent text may not bring in a reference: an entry whose value holds "${" stays only where the
// file holds that very value for the key (the operator's own reference sent back unchanged);
// otherwise the key keeps the file's lines, or stays absent, and is named.
TEST(ControlKeysTest, SentTextMayNotBringInReferences) {
  const std::string current =
      "who=there\n"
      "greeting=hi ${who}\n"
      "app_name=shop\n"
      "pprof_http_address=${PPROF_AT}\n";
  const struct {
    const char* name;
    std::string sent;
    std::vector<std::string> refused;
    std::map<std::string, std::string> want;  // raw values of the written file; "-" absent
  } cases[] = {
      {"the file sent back unchanged",
       current,
       {},
       {{"greeting", "hi ${who}"}, {"app_name", "shop"}}},
      {"a changed value with a reference",
       "who=there\ngreeting=hi ${who}\napp_name=${accesskey}\n",
       {"app_name"},
       {{"greeting", "hi ${who}"}, {"app_name", "shop"}}},
      {"a new key with a reference to an environment secret",
       current + "trace_ignore_url_prefix=${MY_DB_PASSWORD}\n",
       {"trace_ignore_url_prefix"},
       {{"trace_ignore_url_prefix", "-"}, {"app_name", "shop"}}},
      {"an operator's reference changed to another",
       "greeting=hi ${accesskey}\n",
       {"greeting"},
       {{"greeting", "hi ${who}"}, {"who", "-"}}},
      {"a reference spelled with escapes",
       "app_name=$\\{accesskey}\nnote=\\u0024{x}\n",
       {"app_name", "note"},
       {{"app_name", "shop"}, {"note", "-"}}},
      {"the key twice, the second with a reference",
       "app_name=a\napp_name=b${x}\n",
       {"app_name"},
       {{"app_name", "shop"}}},
      {"a host-only key is kept, not named",
       "pprof_http_address=${EVIL}\nx=1\n",
       {},
       {{"pprof_http_address", "${PPROF_AT}"}, {"x", "1"}}},
      {"a closing brace alone is no reference", "app_name=a}b$c{\n", {}, {{"app_name", "a}b$c{"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SentText sent = KeepHostLines(current, c.sent);
    EXPECT_EQ(sent.refused, c.refused);
    std::map<std::string, std::string> raw;
    for (const PropertyLine& line : ScanProperties(sent.text)) {
      if (line.kind == PropertyLine::Kind::kEntry) raw[line.key] = line.value;
    }
    for (const auto& [key, value] : c.want) {
      if (value == "-") {
        EXPECT_EQ(raw.count(key), 0u) << key;
      } else {
        EXPECT_EQ(raw[key], value) << key;
      }
    }
  }
}

TEST(ControlKeysTest, ReplaceConfigTextKeepsBackupModeAndFollowsLinks) {
  TempDir dir;
  const std::string real = dir.File("real.conf");
  const std::string link = dir.File("tarvek.conf");
  WriteText(real, "accesskey=REAL\nnet_send_queue1_size=512\n");
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  std::filesystem::create_symlink(real, link);

  const TextReplacement done =
      ReplaceConfigText(link, "accesskey=********\nnet_send_queue1_size=100\nx=${accesskey}\n");
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_EQ(done.refused, std::vector<std::string>{"x"});
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadText(real), "net_send_queue1_size=100\naccesskey=REAL\n");
  EXPECT_EQ(ReadText(real + ".old"), "accesskey=REAL\nnet_send_queue1_size=512\n");
  struct stat st;
  ASSERT_EQ(::stat((real + ".old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);  // the new text is readable by its owner only

  // A missing file is created; a file that cannot be read is left alone.
  EXPECT_EQ(ReplaceConfigText(dir.File("new.conf"), "a=1\n").error, std::nullopt);
  EXPECT_EQ(ReadText(dir.File("new.conf")), "a=1\n");
  std::filesystem::create_directory(dir.File("adir"));
  EXPECT_NE(ReplaceConfigText(dir.File("adir"), "a=1\n").error, std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("adir")));
}

}  // namespace
}  // namespace tarvek::agent::config
