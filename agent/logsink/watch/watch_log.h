// WatchLog: one watched log file. Each check reads what was appended since the last one, in
// bounded batches of lines (single-line mode) or, once a line has shown an app-log object, as
// multi-line records (multi-line mode), and hands the lines or records to ParseAndSend, which
// applies the word filter and sends one LogSinkPack per text that passes (send).
//
// A watched log belongs to the WatchLogManager that keeps it; every operation runs on the
// manager's task or under the manager's lock, so a WatchLog has no lock of its own.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/logsink/watch/watch_env.h"
#include "common/base/unique_fd.h"

namespace tarvek::agent::logsink::watch {

// What a look-up of the file tells.
struct FileFacts {
  int64_t size = 0;
  dev_t device = 0;
  ino_t inode = 0;
};

// The least time between two single-line checks, ms.
inline constexpr int64_t kMinCheckIntervalMs = 1000;

class WatchLog {
 public:
  // Every reading and sending goes through `env`, which must outlive the watched log.
  WatchLog(std::string id, const WatchEnv* env);

  std::string Id;
  bool Activated = false;
  UniqueFd file;  // open only during one check
  std::string FileName;
  std::optional<FileFacts> FileInfo;  // none when the file was not found
  int64_t FilePos = -1;               // next byte to read; -1: placed at the end by the next check
  std::vector<std::string> Words;     // empty: every line
  int64_t CheckInterval = kMinCheckIntervalMs;
  int64_t ExpirationTime = 0;  // epoch ms; 0: none
  int64_t LastCheckTime = 0;   // epoch ms of the last single-line check
  std::string encoding;        // always empty
  bool trx_log_found = false;  // multi-line mode
  std::string Category;

  // Category = the last path element of `id`, FileName = `file_name`, no open handle, FileInfo =
  // the file's facts (none when it cannot be looked up).
  void Config(std::string_view id, std::string_view file_name);

  // One check: the multi-line pass when trx_log_found, else the single-line check.
  void Process();

  // When not activated: FilePos = the known size, or -1. Then activated.
  void Activate();
  // When not activated: FilePos = 0 when the file is known, else -1. Then activated.
  void ActivateFirst();
  void Stop() { Activated = false; }
  bool IsActive() const { return Activated; }
  void Reset() { FilePos = -1; }
  // "WatchLog [id=... activaqted=... file=... file_pos=... words=...]".
  std::string ToString() const;
  std::string String() const { return ToString(); }

  // Applies the word filter to each text in order and sends each text that passes (once per
  // matching word).
  void ParseAndSend(const std::vector<std::string>& texts);
  // Builds one LogSinkPack of `text` and sends it.
  void send(const std::string& text);

 private:
  // A file as a check left it: its identity and size, and FilePos at that moment.
  struct Mark {
    dev_t device = 0;
    ino_t inode = 0;
    int64_t size = 0;
    int64_t pos = 0;
  };
  // One batch of the single-line check.
  struct Batch {
    std::vector<std::string> lines;  // trimmed, none empty
    int64_t unread = 0;              // bytes read from the file past the last one consumed
    bool held = false;               // ended before an unterminated last line, left unconsumed
  };

  // The single-line check: at most watchlog_read_count batches of watchlog_line_size lines, once
  // per CheckInterval; records FileInfo. Its faults are logged ("KX-LOGS-001").
  void ProcessSingleLine();
  // One batch from `file` (positioned at FilePos), at most `budget` bytes: lines end at LF (a CR
  // before it dropped) and are trimmed; blank lines are consumed but not counted; every 65536
  // bytes without a line end are consumed and not handed over, and the batch goes on after them;
  // stops after `count` lines, at the end of the budget, or before an unterminated last line
  // unless `take_tail`.
  Batch read(int32_t count, int64_t budget, bool take_tail);
  // The multi-line pass: records of untrimmed lines (blank ones kept), each starting at a line
  // that matches the app-log pattern or after LogSendThreshold lines; reads for at most one
  // second. Records no FileInfo and logs nothing of its own but a refused file; faults propagate.
  void ProcessMultilineLogs();
  // Opens FileName for one check into `file` (OpenWatchedFile): read-only, non-blocking (a FIFO
  // never blocks the task), close-on-exec. Only a regular file is taken ("KX-LOGS-006"
  // otherwise), only one that every other user who could have put it under the name could read
  // himself (NoteRefusal otherwise), and only the file the look-up found (`looked_up`): a file
  // replaced in between waits for the next check. Gives the facts of the open file, or none: a
  // failed open is logged ("KX-LOGS-003") when `log_open_error`; a failed fstat sets
  // `*facts_failed`.
  std::optional<FileFacts> OpenFile(const FileFacts& looked_up, bool log_open_error,
                                    bool* facts_failed);
  // Logs a refused file ("KX-LOGS-007"), once until the reason or the file (identity, owner,
  // group or mode) changes or the file was read in between.
  void NoteRefusal(const std::string& reason, const struct stat& st);
  // Whether an unterminated last line held back at `held_` is to be taken whole now: the file is
  // the same, of the same size, and nothing was consumed since.
  bool TailDue(const FileFacts& facts) const;

  const WatchEnv* env_;
  // Where the last check stopped before an unterminated last line: it is held back until it
  // ends or a later check finds the file unchanged, so a line still being written is not split.
  std::optional<Mark> held_;
  // The file and position the last multi-line pass left (that pass records no FileInfo): a new
  // file under the name is read from its start.
  std::optional<Mark> passed_;
  // The refusal last logged, with the facts of the file it was about.
  std::optional<std::string> refused_;
};

// A watched log with that Id, no words and Category = the last path element of `id`.
std::shared_ptr<WatchLog> NewWatchLog(std::string id, const WatchEnv* env);

// The last element of a path: trailing slashes dropped, then the text after the last slash
// ("a/b/c.log" and "a/b/c.log/" give "c.log"; "/" gives "/"; "" gives ".").
std::string LastPathElement(std::string_view path);

}  // namespace tarvek::agent::logsink::watch
