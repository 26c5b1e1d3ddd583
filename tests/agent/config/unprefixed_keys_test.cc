// Keys written without the prefix that a PHP (or partner) agent reads them with: one warning line
// names each with the form to write, and the record keeps the defaults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/agent/config/config_keys_fixture.h"

namespace tarvek::agent::config {
namespace {

using config_test::KeysFixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class UnprefixedKeysTest : public KeysFixture {
 protected:
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const auto& line : log_.Lines()) {
      if (line.code == "KX216-01") out.push_back(line.text);
    }
    return out;
  }
};

TEST_F(UnprefixedKeysTest, PhpAgentNamesTheKnownKeysItIgnores) {
  const Config c = Apply(
      "accesskey=abc\n"
      "tarvek.net_udp_port=7000\n"
      "net_ipc_port=7001\n"
      "my_own_key=1\n",
      4);
  EXPECT_THAT(Warnings(),
              ElementsAre("Keys without the tarvek. prefix are ignored by an application type 4 "
                          "agent: accesskey (write tarvek.accesskey), net_ipc_port (write "
                          "tarvek.net_ipc_port)"));
  EXPECT_EQ(c.AccessKey, "");
  EXPECT_EQ(c.NetUdpPort, 7000);
}

TEST_F(UnprefixedKeysTest, NoLineWhenTheTypeReadsKeysAsWrittenOrAllArePrefixed) {
  Apply("accesskey=abc\nnet_udp_port=7000\n", 3);
  Apply("tarvek.accesskey=abc\n", 4);
  Apply("velkarune.accesskey=abc\n", 21);
  EXPECT_THAT(Warnings(), IsEmpty());
  Apply("accesskey=abc\n", 21);
  EXPECT_THAT(Warnings(), ElementsAre("Keys without the velkarune. prefix are ignored by an "
                                      "application type 21 agent: accesskey (write "
                                      "velkarune.accesskey)"));
}

}  // namespace
}  // namespace tarvek::agent::config
