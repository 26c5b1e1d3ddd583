/*
 * Turns the argument vector into one CommandLine and composes the help text. ParseCommandLine
 * tests for the version word first, then passes the remaining arguments through an option set and
 * picks a single action from the outcome. It and HelpText both fill their option sets through
 * Declare, so an option added there is parsed and listed alike. Nothing here prints or exits: the
 * caller acts on the returned action and text.
 */
#include "agent/boot/command_line.h"

#include "agent/util/cmdline/cmdline.h"

namespace tarvek::agent::boot {
namespace {

// Declares the options; the help and version switches have no help text of their own (the help
// text lists them in their conventional forms).
void Declare(cmdline::OptionSet& options) {
  options.Switch("v", false, "Version");
  options.Int("t", 3, "an int ,Python 3 , PHP 4 ");
  options.Int("d", 0, "an int, normal 0, daemon 1");
  options.Text("c", "", "container id for creating container.conf file");
  options.Switch("h", false, "");
  options.Switch("help", false, "");
  options.Switch("version", false, "");
}

// "/opt/bin/agent" gives "agent"; a path without a slash comes back whole, and one ending in a
// slash gives an empty name.
std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsVersionWord(const std::string& arg) {
  if (arg.size() != 7) return false;
  std::string lower = arg;
  // Folds ASCII letters only, so the result does not depend on the locale: 'V' is 86, and 86 + 32
  // is 'v'.
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return lower == "version";
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& argv) {
  CommandLine line;
  const std::string program = argv.empty() ? "agent" : argv[0];
  // With no arguments, or an empty argv, the range must be empty; begin() + 1 on an empty vector
  // would be undefined.
  const std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  // Tested before the options, where a bare word would count as a leftover argument. Whatever
  // follows the word is ignored.
  if (!args.empty() && IsVersionWord(args[0])) {
    line.action = CommandLine::Action::kVersion;
    return line;
  }
  cmdline::OptionSet options(program);
  Declare(options);
  const Result<std::vector<std::string>> parsed = options.Parse(args);
  const std::string name = BaseName(program);
  std::string error;
  if (!parsed.ok()) {
    error = parsed.error();
  } else if (!parsed.value().empty()) {
    error = "unexpected argument \"" + parsed.value().front() + "\"";
  }
  // Errors win over every switch: "-h extra" reports the extra argument instead of printing the
  // help.
  if (!error.empty()) {
    line.action = CommandLine::Action::kError;
    // For "/opt/agent foo" this reads: agent: unexpected argument "foo" (see agent -h).
    line.text = name + ": " + error + " (see " + name + " -h)\n";
    return line;
  }
  line.app_type = options.GetInt("t");
  line.daemon = options.GetInt("d");
  line.container_id = options.GetText("c");
  // The order sets the precedence: help, then version, then container, so "-c id -v" prints the
  // version and writes no file. With none of them, or an empty id, the action stays kRun.
  if (options.GetSwitch("h") || options.GetSwitch("help")) {
    line.action = CommandLine::Action::kHelp;
    line.text = HelpText(program);
  } else if (options.GetSwitch("v") || options.GetSwitch("version")) {
    line.action = CommandLine::Action::kVersion;
  } else if (!line.container_id.empty()) {
    line.action = CommandLine::Action::kContainer;
  }
  return line;
}

std::string HelpText(const std::string& program) {
  const std::string name = BaseName(program);
  cmdline::OptionSet options(name);
  Declare(options);
  std::string usage = options.Usage();
  // Without a line feed, find gives npos, npos + 1 wraps to 0, and nothing is erased.
  usage.erase(0, usage.find('\n') + 1);  // the option list without its heading
  return "Usage: " + name + " [-t type] [-d mode] [-c id] [-v]\n" +  //
         "       " + name + " version | --version | -h | --help\n" +
         "\n"
         "Runs the monitoring agent in the foreground (-d 1: as a daemon).\n"
         "\n"
         "Options:\n" +
         usage +
         "  -h, --help\n"
         "        print this help and exit\n"
         "  --version, version\n"
         "        print the version line and exit (as -v)\n"
         "\n"
         "Application types (-t, else the variable TARVEK_APP_TYPE, else 3):\n"
         "  2      Node\n"
         "  3      Python (the default)\n"
         "  4      PHP: every key of the configuration file is written with \"tarvek.\" in front\n"
         "  7      .NET\n"
         "  8      Go: TCP relay mode (fowarder_enabled) by default\n"
         "  10     OpenTelemetry: OTLP receiver mode (otel_grpc_server_enabled) by default\n"
         "  20-22  partner edition (type 21 writes its keys with \"velkarune.\" in front)\n"
         "  30-32  open-source software, log, software bill of materials\n"
         "  other  a generic application\n"
         "\n"
         "Files and environment:\n"
         "  TARVEK_HOME      the agent home (default: the working directory); for types 4 and 21\n"
         "                   TARVEK_PHP_HOME, for 7 and 22 TARVEK_DOTNET_HOME, when set\n"
         "  configuration    TARVEK_CONFIG (default tarvek.conf) in TARVEK_CONFIG_HOME, else in\n"
         "                   the agent home; for types 4 and 21 TARVEK_PHP_CONFIG in\n"
         "                   TARVEK_PHP_CONFIG_HOME when both are set. A missing file leaves the\n"
         "                   defaults; a key may also come from the variable of the same name.\n"
         "  log              <home>/logs/tarvek-boot-<yyyymmdd>.log; a foreground agent also\n"
         "                   writes warnings and errors to standard error, and every line to\n"
         "                   standard output with log_stdout_enabled=true\n";
}

}  // namespace tarvek::agent::boot
