// Remote viewing of the agent's log files: which files the collector may list and read, and the
// chunk cut out of one of them.
//
// Names, in the log directory (<log home>/logs), with the prefix <log id>-<oname> (normally
// "tarvek-boot"):
// - listed: the dated agent logs (the prefix, "-", eight characters, "." ...), the hook logs of a
//   language side ("tarvek-hook-" + eight characters + "." ..., and "tarvek-hook.log"), at most
//   100 in name order, then the .NET profiler log (<ProgramData>/Tarvek/dotnet-profiler.log) when
//   it exists;
// - readable: "dotnet-profiler.log", "tarvek-hook.log", names that begin with "tarvek-hook-" or
//   with the prefix. A name that holds a path separator ("/" or "\"), a ".." or a NUL byte never
//   leaves the log directory: it gives nothing.
//
// Read(name, position, length) cuts the chunk that ends at `position` (negative: the end of the
// file): Before = max(0, position - length), up to `length` bytes, and Next = Before + bytes +
// length, or -1 once that passes the end of the file. A position past the end, a missing file, a
// read error or a negative length (both logged) give nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/lang/value/map_value.h"

namespace tarvek::agent::logutil {

// One chunk of a log file.
struct LogData {
  int64_t Before = 0;  // file position where the chunk begins
  int64_t Next = -1;   // position to ask for the following chunk, or -1
  std::string Text;    // the bytes of the chunk
};

class LogViewer {
 public:
  using Writer = std::function<void(std::string_view)>;

  static constexpr int kMaxListed = 100;
  static constexpr std::string_view kDotnetProfilerLog = "dotnet-profiler.log";
  static constexpr std::string_view kHookLog = "tarvek-hook.log";
  static constexpr std::string_view kHookPrefix = "tarvek-hook-";

  struct Options {
    std::string log_dir;              // the directory of the log files
    std::string log_id = "tarvek";    // first part of the agent's file names
    std::string oname = "boot";       // second part of the agent's file names
    std::string dotnet_profiler_log;  // path of the .NET profiler log
    Writer line_writer;               // the agent log's plain line writer
    Writer stderr_writer;             // dated lines on standard error
  };

  explicit LogViewer(Options options);

  // File name to size in bytes (decimal values), in listing order.
  std::shared_ptr<value::MapValue> GetLogFiles() const;
  // The chunk of `name` that ends at `position`, or nothing.
  std::optional<LogData> Read(std::string_view name, int64_t position, int64_t length) const;

 private:
  bool Listed(std::string_view name) const;
  bool Readable(std::string_view name) const;

  const Options options_;
  const std::string prefix_;  // log_id "-" oname
};

// <ProgramData>/Tarvek/dotnet-profiler.log (relative when ProgramData is unset).
std::string DotnetProfilerLogPath();

// The viewer of the process-wide agent log: its directory and file id, the .NET profiler log of
// this moment, lines through the agent log's Print and dated lines on standard error.
LogViewer AgentLogViewer();

// The process-wide operations (AGENT_LOG_LIST, AGENT_LOG_READ).
std::shared_ptr<value::MapValue> GetLogFiles();
std::optional<LogData> Read(std::string_view name, int64_t position, int64_t length);

}  // namespace tarvek::agent::logutil
