/*
 * Checks how the agent's arguments become one action with an exit status and a text.
 * ParseCommandLine takes the whole argument list, program name included, and decides between
 * running, version, container, help and error. Its results are compared by action, status and
 * first text line, and for plain runs also by the values read. The help text is searched for the
 * pieces it must contain.
 */
#include "agent/boot/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvek::agent::boot {
namespace {

using Action = CommandLine::Action;

// A text without a line break comes back whole, so an empty text gives an empty first line.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(CommandLineTest, AcceptedAndRefusedLines) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    int status;
    std::string first_line;  // of the help or error text
  };
  const std::string usage = "Usage: agent [-t type] [-d mode] [-c id] [-v]";
  // The position and kind of an argument decide the action. "VERSION" hides the unknown "-x" after
  // it, which alone is an error with status 2. "-v" wins over "-c", and "-c" over the daemon mode
  // of "-d 1". A leftover word is an error even after "-h". The long forms work for help and
  // version only, so "--t" is refused.
  const Case cases[] = {
      {{}, Action::kRun, 0, ""},
      {{"-t", "4", "-d", "2"}, Action::kRun, 0, ""},  // -d 2 runs in the foreground
      {{"-t=10", "-d=1"}, Action::kRun, 0, ""},
      {{"VERSION", "-x"}, Action::kVersion, 0, ""},  // the word wins over what follows
      {{"-v", "-c", "abc"}, Action::kVersion, 0, ""},
      {{"--version"}, Action::kVersion, 0, ""},
      {{"-c", "abc", "-d", "1"}, Action::kContainer, 0, ""},
      {{"-h"}, Action::kHelp, 0, usage},
      {{"--help"}, Action::kHelp, 0, usage},
      {{"-t", "4", "-help"}, Action::kHelp, 0, usage},
      {{"-x"}, Action::kError, 2, "agent: option provided but not defined: -x (see agent -h)"},
      {{"--t", "4"},
       Action::kError,
       2,
       "agent: option provided but not defined: --t (see agent -h)"},
      {{"-version"}, Action::kVersion, 0, ""},
      {{"-t", "php"},
       Action::kError,
       2,
       "agent: invalid value \"php\" for option -t: not an integer (see agent -h)"},
      {{"-d"}, Action::kError, 2, "agent: option needs an argument: -d (see agent -h)"},
      {{"foo"}, Action::kError, 2, "agent: unexpected argument \"foo\" (see agent -h)"},
      {{"-d", "1", "start"},
       Action::kError,
       2,
       "agent: unexpected argument \"start\" (see agent -h)"},
      {{"-h", "extra"}, Action::kError, 2, "agent: unexpected argument \"extra\" (see agent -h)"},
  };
  for (const Case& c : cases) {
    // The first element is the program's path and is not parsed. The error texts name it "agent",
    // without the directory.
    std::vector<std::string> argv = {"/opt/tarvek/agent"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const CommandLine line = ParseCommandLine(argv);
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(line.action, c.action) << shown;
    EXPECT_EQ(line.Status(), c.status) << shown;
    EXPECT_EQ(FirstLine(line.text), c.first_line) << shown;
    // An error must be a single line, so its first line break is also its last character. Help may
    // have many lines.
    if (c.action == Action::kError) {
      EXPECT_EQ(line.text.find('\n'), line.text.size() - 1) << "one line: " << shown;
    }
  }
}

TEST(CommandLineTest, ValuesOfARun) {
  // The value 2 is kept as given, although the action for it is an ordinary run.
  const CommandLine line = ParseCommandLine({"agent", "-t", "4", "-d", "2"});
  EXPECT_EQ(line.app_type, 4);
  EXPECT_EQ(line.daemon, 2);
  const CommandLine defaults = ParseCommandLine({"agent"});
  EXPECT_EQ(defaults.app_type, 3);
  EXPECT_EQ(defaults.daemon, 0);
}

TEST(CommandLineTest, HelpNamesEveryFlagTheTypesAndTheFiles) {
  const std::string help = HelpText("/usr/bin/agent");
  // Each piece is searched for on its own, so their order in the text is not checked.
  for (const char* piece :
       {"  -c string\n", "  -d int\n", "an int, normal 0, daemon 1", "  -t int\n",
        "an int ,Python 3 , PHP 4  (default 3)", "  -v\tVersion\n", "-h, --help", "--version",
        "  3      Python", "  4      PHP", "  8      Go", "  10     OpenTelemetry", "TARVEK_HOME",
        "TARVEK_APP_TYPE", "tarvek.conf", "log_stdout_enabled"}) {
    EXPECT_NE(help.find(piece), std::string::npos) << piece;
  }
  // The hidden switches are listed once, in their conventional form only.
  EXPECT_EQ(help.find("  -help"), std::string::npos);
  // The two blanks matter: "--version" contains "-version" too, but not right after two blanks.
  EXPECT_EQ(help.find("  -version"), std::string::npos);
}

}  // namespace
}  // namespace tarvek::agent::boot
