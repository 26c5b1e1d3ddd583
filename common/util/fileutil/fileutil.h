// Reading a bounded prefix of a file, replacing a file's contents while keeping a backup, and
// opening the files and directories the agent keeps (pid file, log files, container file) so that
// nobody can slip another file under their names.
//
// Errors carry the full text the caller logs and the system error behind it, so that a caller can
// test the cause (for example std::errc::no_such_file_or_directory).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/base/bytes.h"
#include "common/base/unique_fd.h"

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

struct OpenFileResult {
  UniqueFd fd;                 // open on success
  std::optional<Error> error;  // why there is no descriptor
  // The kind of file that was refused ("a symbolic link", "a directory", "a FIFO", "a socket",
  // "a character device", "a block device"); empty when nothing was refused.
  std::string refused;
};

// Opens `path` only as a regular file and never through a symbolic link in its last component
// (directories on the way are followed). Something other than a regular file at `path` is refused
// before it is opened (lstat) and again on the opened descriptor (fstat), so a swap in between
// cannot slip it in; it is never opened for writing, and a FIFO never blocks the call.
//
// `flags`: the access mode plus O_CREAT and O_APPEND as wanted (O_NOFOLLOW and O_CLOEXEC are
// added); O_TRUNC is not taken: truncate the checked descriptor. A created file gets
// `create_mode` less the creation mask: where the mode must not depend on the mask, set it on the
// descriptor (fchmod). Errors: "open <path>: <reason>" (cause: the system error) or
// "refused <path>: <kind>, not a regular file" (cause: operation not permitted; `refused` set).
OpenFileResult OpenRegularFile(const std::string& path, int flags, mode_t create_mode = 0600);

// Creates the directory `path` and its missing parents ("mkdir -p"). Each directory it creates
// gets exactly `mode`, whatever the creation mask (set on the new directory's own descriptor);
// existing ones are left as they are and may be reached through symbolic links. The error
// "mkdir <dir>: <reason>" names the first directory that could not be made ("not a directory"
// when a non-directory holds its name).
std::optional<Error> MakeDirectories(const std::string& path, mode_t mode);

}  // namespace tarvek::fileutil
