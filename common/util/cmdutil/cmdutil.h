// Running shell lines and command pipelines, and reading the PHP program's report of itself.
//
// Children are started with posix_spawn (no code runs between fork and exec), with standard input
// from /dev/null, an empty signal mask, default signal dispositions and a snapshot of the process
// environment taken through the environment facade. Programs named without a '/' are looked up in
// the directories of PATH. Output is read while the children run, so a child never blocks on a
// full pipe, and every child that was started is reaped before a function returns.
//
// Error texts name the cause the way the rest of the agent logs it: "exit status 3",
// "signal: killed", `exec: "x": executable file not found in $PATH`, "fork/exec /p: <reason>".
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/bytes.h"
#include "common/base/result.h"

namespace tarvek::cmdutil {

// A command prepared for Pipeline: the program and the arguments that follow its name.
struct Command {
  std::string name;
  std::vector<std::string> args;
};

// Standard streams of a child: a descriptor to duplicate, or -1 for /dev/null.
struct Streams {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts the program file `path` (no PATH lookup) with the words `argv` (its name first), the
// given standard streams, a clean signal state and a snapshot of the process environment; with
// `own_group` the child leads a process group of its own, so the caller can signal it whole.
// 0 with *pid set, or an errno value. The caller reaps the child.
int SpawnProgram(const std::string& path, const std::vector<std::string>& argv,
                 const Streams& streams, bool own_group, pid_t* pid);

// What a pipe line wrote.
struct PipelineOutput {
  Bytes output;  // standard output of the last command
  Bytes errors;  // standard error of every command, in the order it arrived
};

// Runs "sh -c line" and returns standard output and standard error together, in the order the
// shell wrote them. A failure to start or a non-zero exit status gives no output and the error
// "command failed: <cause>\nOutput: <combined output>".
Result<std::string> ExecuteShellCommand(std::string_view line);

// Runs the commands as a pipe line: each command's standard output feeds the next one's standard
// input, every command's standard error goes to `errors`, the last one's standard output to
// `output`. The error is the first start failure, or else the first failure in command order
// (a non-zero exit status included) when the commands are waited for; commands not yet waited
// for at that point are killed. A failed result still carries what was read until then. No
// commands: empty output.
Result<PipelineOutput> Pipeline(const std::vector<Command>& commands);

// The settings section of `$TARVEK_PHP_BIN -i` as key => value. Empty when the variable is unset
// or blank, or the program fails.
std::map<std::string, std::string> GetPHPInfo();

// The modules listed by `$TARVEK_PHP_BIN -m`, each with the non-empty lines of its section of the
// -i report joined by ", ". Empty when the variable is unset or blank, or the program fails.
std::map<std::string, std::string> GetPHPModuleInfo();

// The third "/"-separated field of the first line of the control-group file (the container id
// when the process runs in a container), without the final line feed; empty when the file does
// not exist or cannot be read.
std::string GetDockerFullId(const std::string& cgroup_path = "/proc/self/cgroup");

}  // namespace tarvek::cmdutil
