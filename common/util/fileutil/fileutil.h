// Reading a bounded prefix of a file, and replacing a file's contents while keeping a backup.
//
// Errors carry the full text the caller logs and the system error behind it, so that a caller can
// test the cause (for example std::errc::no_such_file_or_directory).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/base/bytes.h"

namespace tarvek::fileutil {

struct Error {
  std::string message;    // e.g. "open /x: no such file or directory"
  std::error_code cause;  // the system error behind the message
};

struct ReadFileResult {
  Bytes bytes;
  int64_t count = 0;  // bytes.size()
  std::optional<Error> error;
};

// Reads at most `maximum` bytes from the start of the file, in reads of at most 4096 bytes, and
// never holds more than that in memory. Only a failure to open is reported; a read error ends the
// reading and returns what was read. A maximum of 0 or less reads nothing.
ReadFileResult ReadFile(const std::string& path, int64_t maximum);

// The rename step of ReplaceFileWithOldBackup: 0 on success, else -1 with errno set (::rename).
using RenameFunction = int (*)(const char* from, const char* to);

// Writes `contents` to a new file "temp-<random>.tmp" (owner read and write only) in the
// directory of `path`, moves an existing file at `path` to `path` + ".old" (replacing an older
// backup), then renames the new file to `path`. The replaced file thus has the new file's
// permissions. An error names the step that failed and its cause. On every failure the file at
// `path` keeps its old contents: when the last rename fails, the backup is moved back to `path`.
// The temporary file never outlives the call. `rename_function` performs the renames (tests make
// one of them fail).
std::optional<Error> ReplaceFileWithOldBackup(const std::string& path, std::string_view contents,
                                              RenameFunction rename_function = ::rename);

}  // namespace tarvek::fileutil
