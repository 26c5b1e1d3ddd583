/*
 * Checks how the application type, the home directory and the configuration file path are derived
 * from arguments and environment variables. Each test walks a table of inputs and expected
 * results. Where the environment matters, every case gets its own ScopedEnv and sets or unsets all
 * the variables it names, so neither the previous case nor the shell that started the tests can
 * influence it.
 */
#include "agent/config/home.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/agent/config/config_test_env.h"

namespace tarvek::agent::config {
namespace {

using config_test::ScopedEnv;

// The first argument that begins with "-t" in either case decides, and its number may follow "="
// or be the next argument. Without a usable number the variable is asked, then 3 is the default.
// 65538 gives 2 because 65538 - 65536 = 2 is what remains in 16 bits.
TEST(ConfigHomeTest, AppTypeFromArguments) {
  const struct {
    std::vector<std::string> args;
    const char* env;  // TARVEK_APP_TYPE, nullptr for unset
    int16_t want;
  } cases[] = {
      {{}, nullptr, 3},
      {{"-t", "4"}, nullptr, 4},
      {{"-t=21"}, nullptr, 21},
      {{"-T", "4"}, nullptr, 4},
      {{"-t", "x"}, "4", 4},
      {{"-t"}, nullptr, 3},
      {{"-d", "-type=10"}, nullptr, 10},
      {{"-tx", "-t", "7"}, nullptr, 3},  // only the first "-t..." argument is looked at
      {{"-t", "65538"}, nullptr, 2},     // kept in 16 bits
      {{"-t", "+8"}, nullptr, 8},
      {{"-c"}, "21", 21},
      {{}, "abc", 3},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    if (c.env != nullptr) {
      env.Set("TARVEK_APP_TYPE", c.env);
    } else {
      env.Unset("TARVEK_APP_TYPE");
    }
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(AppTypeFromArgs(c.args), c.want) << shown;
  }
}

TEST(ConfigHomeTest, HomeAndConfigFile) {
  const char* const kNames[] = {
      "TARVEK_HOME",   "TARVEK_DOTNET_HOME",     "TARVEK_PHP_HOME",  "TARVEK_CONFIG_HOME",
      "TARVEK_CONFIG", "TARVEK_PHP_CONFIG_HOME", "TARVEK_PHP_CONFIG"};
  // Type 4 prefers the PHP home and types 7 and 22 the DOTNET one. For types 4 and 21 the PHP
  // directory and file name win when both are set; with the directory alone, TARVEK_CONFIG_HOME
  // goes first. In the last case "/c/./d/../e//" joined with "../f.conf" reduces to "/c/f.conf".
  const struct {
    int32_t type;
    std::vector<const char*> env;  // values in the order of kNames, "" for unset
    const char* home;
    const char* file;
  } cases[] = {
      {3, {"", "", "", "", "", "", ""}, ".", "tarvek.conf"},
      {3, {"/opt/tv/", "", "/php", "", "", "", ""}, "/opt/tv/", "/opt/tv/tarvek.conf"},
      {7, {"/opt/tv", "/dotnet", "", "", "", "", ""}, "/dotnet", "/dotnet/tarvek.conf"},
      {22, {"", "/dotnet", "", "", "my.conf", "", ""}, "/dotnet", "/dotnet/my.conf"},
      {4, {"/opt/tv", "", "/php", "", "", "", ""}, "/php", "/php/tarvek.conf"},
      {4, {"", "", "/php", "", "", "/etc/php.d", "tarvek.ini"}, "/php", "/etc/php.d/tarvek.ini"},
      {21,
       {"", "", "", "/conf", "x.conf", "/etc/php.d", "tarvek.ini"},
       ".",
       "/etc/php.d/tarvek.ini"},
      {4, {"", "", "", "/conf", "", "/etc/php.d", ""}, ".", "/conf/tarvek.conf"},
      {4, {"", "", "", "", "", "/etc/php.d/", ""}, ".", "/etc/php.d/tarvek.conf"},
      {3, {"/a/b", "", "", "/c/./d/../e//", "../f.conf", "/php", "x"}, "/a/b", "/c/f.conf"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    for (size_t i = 0; i < c.env.size(); ++i) {
      // An empty table entry means the variable is absent, not set to an empty value.
      if (*c.env[i] != '\0') {
        env.Set(kNames[i], c.env[i]);
      } else {
        env.Unset(kNames[i]);
      }
    }
    EXPECT_EQ(TarvekHomeFor(c.type), c.home) << c.type << " " << c.file;
    EXPECT_EQ(ConfFileFor(c.type), c.file) << c.type << " " << c.home;
  }
}

// A ".." removes the name before it, is dropped at the root, and stays where a relative path has
// nothing left to remove: "a/../.." becomes "..".
TEST(ConfigHomeTest, CleanPath) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {{"", "."},
               {".", "."},
               {"a//b/./c/", "a/b/c"},
               {"/../a", "/a"},
               {"a/../..", ".."},
               {"../../x", "../../x"},
               {"/a/b/../../", "/"},
               {"./tarvek.conf", "tarvek.conf"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarvek::agent::config
