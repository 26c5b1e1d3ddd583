/*
 * Checks a small option parser. An OptionSet is first given its options with defaults and help
 * texts; Parse then takes the arguments without the program name and returns either those left
 * over or an error. After a successful parse the values are read by name through a getter for
 * their kind. The usage text is built from the same declarations.
 */
#include "agent/util/cmdline/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvek::agent::cmdline {
namespace {

// The agent's own option table.
OptionSet AgentOptions() {
  // The options are declared in another order than the usage text lists them, which is by name.
  OptionSet set("agent");
  set.Switch("v", false, "Version");
  set.Int("t", 3, "an int ,Python 3 , PHP 4 ");
  set.Int("d", 0, "an int, normal 0, daemon 1");
  set.Text("c", "", "container id for creating container.conf file");
  return set;
}

// The defaults of the fields equal those of the option table, so a case without arguments expects
// them unchanged.
struct Case {
  std::vector<std::string> args;
  std::string error;  // a part of the error text; empty: success
  bool v = false;
  int64_t t = 3;
  int64_t d = 0;
  std::string c;
  std::vector<std::string> rest;
};

TEST(CmdlineTest, ParsesTheAgentOptions) {
  // A value follows as the next argument or after the first "=", so "-c=a=b" gives "a=b". A switch
  // takes a value only after "=": in "-v true" the word "true" is left over and ends the parsing.
  // "--" is dropped from the rest while a lone "-" stays in it. A name is taken whole after one
  // dash, so "-version" is not read as "-v".
  const std::vector<Case> cases = {
      {{}, "", false, 3, 0, "", {}},
      {{"-t", "4", "-d", "1"}, "", false, 4, 1, "", {}},
      {{"-t=22", "-d=2"}, "", false, 22, 2, "", {}},
      {{"-t", "-7"}, "", false, -7, 0, "", {}},  // the next argument is the value, dash or not
      {{"-v", "-c", "abc"}, "", true, 3, 0, "abc", {}},
      {{"-c=a=b"}, "", false, 3, 0, "a=b", {}},
      {{"-c", ""}, "", false, 3, 0, "", {}},
      {{"-v=false"}, "", false, 3, 0, "", {}},
      {{"-v=TRUE"}, "", true, 3, 0, "", {}},
      // Parsing stops at the first non-option, and after "--".
      {{"-d", "1", "x", "-t", "9"}, "", false, 3, 1, "", {"x", "-t", "9"}},
      {{"-v", "true"}, "", true, 3, 0, "", {"true"}},
      {{"--", "-t", "9"}, "", false, 3, 0, "", {"-t", "9"}},
      {{"-", "-t", "9"}, "", false, 3, 0, "", {"-", "-t", "9"}},
      // Errors.
      {{"-x"}, "option provided but not defined: -x", false, 3, 0, "", {}},
      {{"--t", "4"}, "option provided but not defined: --t", false, 3, 0, "", {}},
      {{"-version"}, "option provided but not defined: -version", false, 3, 0, "", {}},
      {{"-=1"}, "option provided but not defined: -", false, 3, 0, "", {}},
      {{"-t"}, "option needs an argument: -t", false, 3, 0, "", {}},
      {{"-c"}, "option needs an argument: -c", false, 3, 0, "", {}},
      {{"-t", "abc"}, "invalid value \"abc\" for option -t: not an integer", false, 3, 0, "", {}},
      {{"-d", "1.5"}, "invalid value \"1.5\" for option -d", false, 3, 0, "", {}},
      {{"-t", " 4"}, "invalid value \" 4\"", false, 3, 0, "", {}},
      {{"-t", "99999999999999999999"}, "value out of range", false, 3, 0, "", {}},
      {{"-v=maybe"}, "invalid value \"maybe\" for option -v: not a boolean", false, 3, 0, "", {}},
  };
  for (const Case& c : cases) {
    std::string joined;
    // The brackets make empty arguments and blanks, as in " 4", visible in a failure.
    for (const std::string& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    // A new set for each case, so that no value is carried over from the one before.
    OptionSet set = AgentOptions();
    const Result<std::vector<std::string>> result = set.Parse(c.args);
    if (!c.error.empty()) {
      EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
      // After an error the getters are not checked.
      continue;
    }
    // Stops the whole test on a failure, because the result's value is read below.
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(set.GetSwitch("v"), c.v);
    EXPECT_EQ(set.GetInt("t"), c.t);
    EXPECT_EQ(set.GetInt("d"), c.d);
    EXPECT_EQ(set.GetText("c"), c.c);
    EXPECT_EQ(result.value(), c.rest);
  }
}

TEST(CmdlineTest, UsageListsEveryOptionWithItsHelpAndDefault) {
  const std::string usage = AgentOptions().Usage();
  // A default is shown only where it is neither empty nor zero, which here leaves the 3 of "-t". A
  // switch shows no type and has its help on the same line after a tab.
  EXPECT_EQ(usage,
            "Usage of agent:\n"
            "  -c string\n"
            "        container id for creating container.conf file\n"
            "  -d int\n"
            "        an int, normal 0, daemon 1\n"
            "  -t int\n"
            "        an int ,Python 3 , PHP 4  (default 3)\n"
            "  -v\tVersion\n");
}

TEST(CmdlineTest, GettersOfAnotherKindOrUnknownNameGiveZeroValues) {
  OptionSet set = AgentOptions();
  ASSERT_TRUE(set.Parse({"-c", "id"}).ok());
  // "c" holds the text "id", but a getter of another kind does not convert it. In the same way the
  // number 3 of "t" reads as an empty text.
  EXPECT_EQ(set.GetInt("c"), 0);
  EXPECT_EQ(set.GetText("t"), "");
  EXPECT_FALSE(set.GetSwitch("nope"));
  EXPECT_TRUE(set.IsSet("c"));
  // IsSet tells whether the arguments gave the option; the default of "t" does not count.
  EXPECT_FALSE(set.IsSet("t"));
}

}  // namespace
}  // namespace tarvek::agent::cmdline
