// The agent's command line: what one run is asked to do.
//
//   agent [-t type] [-d mode] [-c id] [-v]     run (or, with -v / -c, print the version / write
//                                              container.conf)
//   agent version                              the version word, any case, before anything else
//   agent -h | -help | --help                  the help text on standard output, status 0
//   agent --version                            the version line, status 0
//
// Options take one dash; a value follows as the next argument or after "=". Only the help and
// version switches also take two dashes. An unknown option, a missing or non-integer value, or an
// argument left over after the options is an error: one line on standard error, status 2.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvek::agent::boot {

struct CommandLine {
  enum class Action { kRun, kVersion, kHelp, kContainer, kError };
  Action action = Action::kRun;
  int64_t app_type = 3;      // -t
  int64_t daemon = 0;        // -d: 1 is daemon mode, any other value the foreground
  std::string container_id;  // -c
  // kHelp: the help text; kError: the one line that says what is wrong (with its line feed).
  std::string text;

  // The process status of a run that ends at once: 0 for help and version, 2 for an error.
  int Status() const { return action == Action::kError ? 2 : 0; }
};

// Reads the whole command line, program name first.
CommandLine ParseCommandLine(const std::vector<std::string>& argv);

// The help text: the options with their help texts, the application types, where the
// configuration file and the log are found, and the version word.
std::string HelpText(const std::string& program);

}  // namespace tarvek::agent::boot
