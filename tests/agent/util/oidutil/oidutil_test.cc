#include "agent/util/oidutil/oidutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/base/env.h"
#include "tests/agent/config/config_test_env.h"

namespace tarvek::agent::oidutil {
namespace {

TEST(OnameTest, ExpandsPatternKeys) {
  config::config_test::ScopedEnv env;
  env.Set("HOME", "/home/agent");
  OidParam param;
  param.SetIp("10.1.2.3");
  param.Set("type", "PHP");
  param.Set("port", "");
  struct Case {
    const char* pattern;
    std::string name;
  };
  const Case cases[] = {
      {"{type}-{ip2}-{ip3}-{unknown}", "PHP-2-3-{unknown}"},
      {"{ip0}.{ip1}/{type}/{type}", "10.1/PHP/PHP"},  // every occurrence
      {"{env.HOME}-{env.}", "/home/agent-{env.}"},    // the bare "env." is a table key
      {"{env.TARVEK_SURELY_UNSET}", "{env.TARVEK_SURELY_UNSET}"},
      {"a-{port}", "a-{port}"},  // an empty value keeps its braces
      {"p{pid}", "p" + std::to_string(::getpid())},
      {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(param.MakeOname(c.pattern), c.name) << c.pattern;
}

// Expected values: CRC-32 from Python's zlib.crc32, written in base 32 ("x" + digits 0-9a-v,
// "z" for a negative number).
TEST(OnameTest, HashesDockerAndAddressList) {
  OidParam param;
  param.SetDocker("");
  EXPECT_EQ(param.Get("docker"), "x1vp006f");  // "none": the same on every host
  param.SetDocker("  abc \n");
  EXPECT_EQ(param.Get("docker"), "xqi8ge2");
  param.SetIps("");
  EXPECT_EQ(param.Get("ips"), "x13mm0qm");  // "noneIP"
  param.SetIps("10.0.0.1,10.0.0.2");
  EXPECT_EQ(param.Get("ips"), "z3kciqs");
}

}  // namespace
}  // namespace tarvek::agent::oidutil
