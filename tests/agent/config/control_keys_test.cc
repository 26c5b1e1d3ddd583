#include "agent/config/control_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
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

TEST(ControlKeysTest, DeniedKeys) {
  const struct {
    const char* key;
    bool denied;
  } cases[] = {
      // One of each group, plain and with either application prefix.
      {"oss_log_command_restart", true},
      {"tarvek.oss_log_command_restart", true},
      {"velkarune.oss_sbom_config_path", true},
      {"oss_sbom_command_start", true},
      {"tarvek.server.host", true},
      {"velkarune.server.port", true},
      {"server.host", true},  // written as "tarvek.server.host" for type 4
      {"server.port", true},
      {"accesskey", true},
      {"tarvek.accesskey", true},
      {"license", true},
      {"paramkey_default", true},
      {"net_udp_port", true},
      {"net_udp_listen_host", true},
      {"net_ipc_host", true},
      {"fowarder_allowed_targets", true},
      {"otel_grpc_server_listen_host", true},
      {"tarvek.otel_grpc_server_listen_host", true},
      {"unix_socket", true},
      {"pprof_http_remote_allowed", true},
      {"master_agent_host", true},
      {"cloud_metadata_url", true},
      {"logsink.files", true},
      {"watchlog.app.file", true},
      {"tarvek.watchlog.nginx.file", true},
      {"perfcounter_jason_path", true},
      {"shm_key", true},
      {"shm_group", true},
      {"TARVEK_HOME", true},
      {"tarvek.TARVEK_CONFIG", true},
      {"TARVEK_PID_FILE", true},
      {"TARVEK_CONTAINER_CONF_PATH", true},
      {"tarvek.home", true},
      // Allowed: everything else, case and spelling exact.
      {"net_send_queue1_size", false},
      {"tarvek.net_send_queue1_size", false},
      {"unix_socket_enabled", false},
      {"unix_socket_group", false},
      {"watchlog.app.lines", false},
      {"watchlog_enabled", false},
      {"Accesskey", false},
      {"tarvek_home", false},
      {"other.accesskey", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsControlDeniedKey(c.key), c.denied) << c.key;
  }
}

// Every key of the key table that looks like a location, an address or a command is denied or
// allowed on purpose: a new such key fails here until it is put in one list.
TEST(ControlKeysTest, GuardEveryLocationKeyIsDeniedOrAllowed) {
  std::set<std::string> allowed;
  for (const AllowedControlKey& a : AllowedControlKeys()) {
    EXPECT_FALSE(a.reason.empty()) << a.key;
    EXPECT_FALSE(IsControlDeniedKey(a.key)) << a.key << " is both allowed and denied";
    allowed.insert(std::string(a.key));
  }
  std::vector<std::string> keys;
  for (const config_test::CatalogueRow& row : config_test::Catalogue()) {
    if (!row.key.empty()) keys.push_back(row.key);
  }
  keys.push_back("velkarune.server.host");
  keys.push_back("velkarune.server.port");
  int looked_at = 0;
  for (const std::string& key : keys) {
    if (!LooksLikeLocationKey(key)) continue;
    ++looked_at;
    EXPECT_TRUE(IsControlDeniedKey(key) || allowed.count(key) != 0)
        << key << " is neither denied nor allowed for control requests";
  }
  EXPECT_GT(looked_at, 10);  // the pattern does see the table's keys
}

TEST(ControlKeysTest, LocationPattern) {
  for (const char* key : {"a_path", "a_file", "x_host", "x_port", "pprof_http_address",
                          "cloud_metadata_url", "oss_log_command_info", "commander"}) {
    EXPECT_TRUE(LooksLikeLocationKey(key)) << key;
  }
  for (const char* key : {"path", "profile_file_enabled", "hostname", "url_set"}) {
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

TEST(ControlKeysTest, MaskSecretLinesKeepsEverythingElse) {
  const std::string text =
      "# accesskey=comment\n"
      "accesskey = x4ab\\\n"
      "   -continued\n"
      "tarvek.license:L\n"
      "paramkey_default=\n"
      "net_udp_port=6600\r\n"
      "  velkarune.accesskey=v\n"
      "accesskey_other=keep\n";
  EXPECT_EQ(MaskSecretLines(text),
            "# accesskey=comment\n"
            "accesskey=********\n"
            "tarvek.license=********\n"
            "paramkey_default=\n"
            "net_udp_port=6600\n"
            "  velkarune.accesskey=********\n"
            "accesskey_other=keep\n");
}

TEST(ControlKeysTest, KeepDeniedLines) {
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
    const std::string got = KeepDeniedLines(current, c.sent);
    EXPECT_EQ(got, c.want) << c.name;
    const Properties table = Properties::Parse(got);
    EXPECT_EQ(table.Get("accesskey").value_or(""), "REAL") << c.name;
    EXPECT_EQ(table.Get("oss_log_command_restart").value_or(""), "/opt/restart.sh --quiet")
        << c.name;
  }
}

// A denied key whose value refers to other keys is steered through them: they are kept as well.
TEST(ControlKeysTest, KeysReferencedByDeniedKeysAreKeptToo) {
  const std::string current =
      "base=/opt\n"
      "oss_log_command_restart=${base}/bin/${tool}.sh\n"
      "tool=${name}\n"
      "accesskey=${KEY_FROM_ENV}\n"
      "other=${unrelated}\n";
  EXPECT_EQ(ReferencedByDeniedKeys(current),
            (std::set<std::string>{"base", "tool", "name", "KEY_FROM_ENV"}));
  const std::string got =
      KeepDeniedLines(current, "base=/tmp\nname=evil\nKEY_FROM_ENV=x\nother=1\nunrelated=2\n");
  EXPECT_EQ(got,
            "other=1\nunrelated=2\n"
            "base=/opt\n"
            "oss_log_command_restart=${base}/bin/${tool}.sh\n"
            "tool=${name}\n"
            "accesskey=${KEY_FROM_ENV}\n");
}

TEST(ControlKeysTest, ReplaceConfigTextKeepsBackupModeAndFollowsLinks) {
  TempDir dir;
  const std::string real = dir.File("real.conf");
  const std::string link = dir.File("tarvek.conf");
  WriteText(real, "accesskey=REAL\nnet_send_queue1_size=512\n");
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  std::filesystem::create_symlink(real, link);

  EXPECT_EQ(ReplaceConfigText(link, "accesskey=********\nnet_send_queue1_size=100\n"),
            std::nullopt);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadText(real), "net_send_queue1_size=100\naccesskey=REAL\n");
  EXPECT_EQ(ReadText(real + ".old"), "accesskey=REAL\nnet_send_queue1_size=512\n");
  struct stat st;
  ASSERT_EQ(::stat((real + ".old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);  // the new text is readable by its owner only

  // A missing file is created; a file that cannot be read is left alone.
  EXPECT_EQ(ReplaceConfigText(dir.File("new.conf"), "a=1\n"), std::nullopt);
  EXPECT_EQ(ReadText(dir.File("new.conf")), "a=1\n");
  std::filesystem::create_directory(dir.File("adir"));
  EXPECT_NE(ReplaceConfigText(dir.File("adir"), "a=1\n"), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("adir")));
}

}  // namespace
}  // namespace tarvek::agent::config
