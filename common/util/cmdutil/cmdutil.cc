#include "common/util/cmdutil/cmdutil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "common/base/env.h"
#include "common/base/format.h"
#include "common/base/unicode.h"
#include "common/base/unique_fd.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::cmdutil {
namespace {

// System error texts in lower case, the form the agent's error texts use.
std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string ErrnoText(int err) { return LowerFirst(std::generic_category().message(err)); }

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Both ends close on exec, so that children started by other tasks at the same time never hold
// them (a stray writer would keep the reader from ever seeing the end of the output).
std::string MakePipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe2: " + ErrnoText(errno);
  pipe.read = UniqueFd(fds[0]);
  pipe.write = UniqueFd(fds[1]);
  return "";
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The program to start for `name`: the name itself when it holds a '/', else the first
// executable file of that name in the PATH directories (an empty entry is the current directory).
Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  if (!name.empty()) {
    const std::string path = GetEnv("PATH");
    for (std::string dir : stringutil::Split(path, ":")) {
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + name;
      if (IsExecutableFile(candidate)) return candidate;
    }
  }
  return Result<std::string>::Failure(
      Sprintf("exec: %q: executable file not found in $PATH", name));
}

// A copy of the environment in the form exec wants, taken under the environment facade's lock.
class EnvBlock {
 public:
  EnvBlock() {
    for (const auto& [name, value] : Environ()) entries_.push_back(name + "=" + value);
    for (std::string& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
  }
  EnvBlock(const EnvBlock&) = delete;
  EnvBlock& operator=(const EnvBlock&) = delete;

  char* const* get() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 or an errno value.
  int Prepare(const Streams& streams, bool own_group) {
    int rc = Bind(streams.in, 0, O_RDONLY);
    if (rc == 0) rc = Bind(streams.out, 1, O_WRONLY);
    if (rc == 0) rc = Bind(streams.err, 2, O_WRONLY);
    // The calling task may block or ignore signals (SIGPIPE most of all); the child starts clean.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      if (rc == 0) rc = posix_spawnattr_setpgroup(&attr_, 0);
    }
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr_, flags);
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  int Bind(int fd, int target, int flags) {
    return fd >= 0 ? posix_spawn_file_actions_adddup2(&actions_, fd, target)
                   : posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0);
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// posix_spawn of `path` with `words` as its argument vector; 0 or an errno value.
int SpawnWith(const std::string& path, std::vector<std::string> words, const Streams& streams,
              bool own_group, EnvBlock& env, pid_t* pid) {
  SpawnSetup setup;
  int rc = setup.Prepare(streams, own_group);
  if (rc != 0) return rc;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return posix_spawn(pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), env.get());
}

// Starts `command` from the program file `path`; an error text, or "" with *pid set.
std::string Spawn(const std::string& path, const Command& command, const Streams& streams,
                  EnvBlock& env, pid_t* pid) {
  std::vector<std::string> words;
  words.reserve(command.args.size() + 1);
  words.push_back(command.name);
  words.insert(words.end(), command.args.begin(), command.args.end());
  const int rc = SpawnWith(path, std::move(words), streams, false, env, pid);
  return rc == 0 ? "" : "fork/exec " + path + ": " + ErrnoText(rc);
}

std::string SignalText(int sig) {
  const char* text = sigdescr_np(sig);
  return text != nullptr ? LowerFirst(text) : Sprintf("signal %d", sig);
}

// "" for a zero exit status, else the cause as text.
std::string StatusText(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status) == 0 ? "" : Sprintf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return "signal: " + SignalText(WTERMSIG(status));
  return Sprintf("wait status %d", status);
}

// The children of one run, waited for in the order they were started. Those not waited for are
// killed and reaped on destruction, so no way out of a run leaves a child running or a zombie.
class Children {
 public:
  Children() = default;
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;
  ~Children() {
    KillRest();
    for (; next_ < pids_.size(); ++next_) {
      int status;
      while (::waitpid(pids_[next_], &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // Kills the children not yet waited for (they are reaped on destruction).
  void KillRest() {
    for (size_t i = next_; i < pids_.size(); ++i) ::kill(pids_[i], SIGKILL);
  }

  void Add(pid_t pid) { pids_.push_back(pid); }
  bool AllWaited() const { return next_ == pids_.size(); }

  // Reaps the children that have ended, in order, stopping at the first one still running.
  // Returns the first failure ("exit status 1", ...), or "" when none failed so far. With
  // `block`, waits for every child.
  std::string Reap(bool block) {
    while (next_ < pids_.size()) {
      int status = 0;
      const pid_t got = ::waitpid(pids_[next_], &status, block ? 0 : WNOHANG);
      if (got == 0) return "";
      if (got < 0) {
        if (errno == EINTR) continue;
        ++next_;  // nothing left to reap (for instance SIGCHLD is ignored)
        return "wait: " + ErrnoText(errno);
      }
      ++next_;
      std::string failure = StatusText(status);
      if (!failure.empty()) return failure;
    }
    return "";
  }

 private:
  std::vector<pid_t> pids_;
  size_t next_ = 0;
};

// Output descriptors being read to their end, each into its buffer.
class Outputs {
 public:
  void Add(int fd, Bytes* buffer) {
    polls_.push_back({fd, POLLIN, 0});
    buffers_.push_back(buffer);
    ++open_;
  }
  bool AllClosed() const { return open_ == 0; }

  // Waits up to `timeout_ms` (-1: no limit) for output and reads what has arrived. `progress`
  // tells whether anything was read or closed.
  std::string ReadSome(int timeout_ms, bool* progress = nullptr) {
    if (progress != nullptr) *progress = false;
    const int ready = ::poll(polls_.data(), polls_.size(), timeout_ms);
    if (ready < 0) return errno == EINTR ? "" : "poll: " + ErrnoText(errno);
    for (size_t i = 0; i < polls_.size() && ready > 0; ++i) {
      if (polls_[i].fd < 0 || polls_[i].revents == 0) continue;
      if (progress != nullptr) *progress = true;
      const ssize_t n = ::read(polls_[i].fd, chunk_.data(), chunk_.size());
      if (n > 0) {
        buffers_[i]->insert(buffers_[i]->end(), chunk_.begin(), chunk_.begin() + n);
      } else if (n == 0 || errno != EINTR) {
        polls_[i].fd = -1;  // poll skips it from now on
        --open_;
      }
    }
    return "";
  }

 private:
  std::vector<pollfd> polls_;
  std::vector<Bytes*> buffers_;
  size_t open_ = 0;
  std::array<uint8_t, 16384> chunk_;
};

// How often a run looks for ended children while their output is still open.
constexpr int kReapIntervalMs = 10;
// Bound on the reads after a failure (16 KiB each), in case a killed command's own children keep
// writing.
constexpr int kFinalReads = 256;

enum class StderrMode { kCollect, kMerge, kDiscard };

// The result of a run that ended with `error` (empty: success), carrying what it read.
Result<PipelineOutput> Finish(PipelineOutput got, const std::string& error) {
  if (error.empty()) return got;
  return Result<PipelineOutput>::Failure(error, std::move(got));
}

// Runs the commands as a pipe line. kCollect sends every standard error to `errors`; kMerge sends
// each command's standard error where its standard output goes; kDiscard to /dev/null.
Result<PipelineOutput> Run(const std::vector<Command>& commands, StderrMode mode) {
  PipelineOutput result;
  if (commands.empty()) return result;
  const size_t n = commands.size();

  Pipe out;
  Pipe err;
  std::vector<Pipe> links(n - 1);
  std::string error = MakePipe(out);
  if (error.empty() && mode == StderrMode::kCollect) error = MakePipe(err);
  for (size_t i = 0; error.empty() && i < links.size(); ++i) error = MakePipe(links[i]);
  if (!error.empty()) return Finish(std::move(result), error);

  EnvBlock env;
  Children children;
  for (size_t i = 0; i < n && error.empty(); ++i) {
    Streams streams;
    streams.in = i == 0 ? -1 : links[i - 1].read.get();
    streams.out = i + 1 == n ? out.write.get() : links[i].write.get();
    if (mode == StderrMode::kCollect) streams.err = err.write.get();
    if (mode == StderrMode::kMerge) streams.err = streams.out;
    const Result<std::string> path = LookPath(commands[i].name);
    error = path.error();
    pid_t pid = -1;
    if (error.empty()) error = Spawn(path.value(), commands[i], streams, env, &pid);
    if (error.empty()) children.Add(pid);
  }
  // Only the children hold the write ends and the links from here on, so the reads below end
  // when the last child lets go of its output.
  for (Pipe& link : links) {
    link.read.Close();
    link.write.Close();
  }
  out.write.Close();
  err.write.Close();
  if (!error.empty()) return Finish(std::move(result), error);

  // Read the output while the children run, and wait for them in order as they end: the first
  // failure ends the run at once (the children after it are killed), whatever is still unread.
  Outputs outputs;
  outputs.Add(out.read.get(), &result.output);
  if (mode == StderrMode::kCollect) outputs.Add(err.read.get(), &result.errors);
  while (error.empty() && !outputs.AllClosed()) {
    error = children.Reap(/*block=*/false);
    if (!error.empty()) {
      // Keep what the failed command and those before it wrote: it is already in the pipes.
      children.KillRest();
      bool progress = true;
      for (int round = 0; progress && round < kFinalReads && !outputs.AllClosed(); ++round) {
        outputs.ReadSome(0, &progress);
      }
      break;
    }
    error = outputs.ReadSome(children.AllWaited() ? -1 : kReapIntervalMs);
  }
  if (error.empty()) error = children.Reap(/*block=*/true);
  return Finish(std::move(result), error);
}

std::string WithoutCarriageReturns(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// Standard output of the PHP program with the one `option`; "" when TARVEK_PHP_BIN is unset or
// blank, or the program fails to start or exits with a non-zero status.
std::string RunPhp(const char* option) {
  const std::optional<std::string> bin = LookupEnv("TARVEK_PHP_BIN");
  if (!bin || TrimSpace(*bin).empty()) return "";
  const Result<PipelineOutput> run = Run({Command{*bin, {option}}}, StderrMode::kDiscard);
  if (!run.ok()) return "";
  return WithoutCarriageReturns(std::string(AsText(run.value().output)));
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

}  // namespace

int SpawnProgram(const std::string& path, const std::vector<std::string>& argv,
                 const Streams& streams, bool own_group, pid_t* pid) {
  EnvBlock env;
  return SpawnWith(path, argv, streams, own_group, env, pid);
}

Result<std::string> ExecuteShellCommand(std::string_view line) {
  const Result<PipelineOutput> run =
      Run({Command{"sh", {"-c", std::string(line)}}}, StderrMode::kMerge);
  // A failed run still carries what the command wrote.
  const std::string output(AsText(run.partial().output));
  if (run.ok()) return output;
  return Result<std::string>::Failure("command failed: " + run.error() + "\nOutput: " + output);
}

Result<PipelineOutput> Pipeline(const std::vector<Command>& commands) {
  return Run(commands, StderrMode::kCollect);
}

std::map<std::string, std::string> GetPHPInfo() {
  std::map<std::string, std::string> info;
  try {
    const std::string section =
        stringutil::Substring(RunPhp("-i"), "PHP Version", "\n\nConfiguration\n\n");
    for (const std::string& line : stringutil::Split(section, "\n")) {
      auto [key, value] = stringutil::ToPair(line, "=>");
      if (!key.empty()) info[key] = value;
    }
  } catch (const std::exception&) {
    return {};
  }
  return info;
}

std::map<std::string, std::string> GetPHPModuleInfo() {
  std::map<std::string, std::string> modules;
  try {
    const std::string list = RunPhp("-m");
    std::vector<std::string> names;
    for (const std::string& part : {stringutil::Substring(list, "[PHP Modules]", "[Zend Modules]"),
                                    stringutil::Substring(list, "[Zend Modules]", "")}) {
      for (const std::string& line : stringutil::Split(part, "\n")) {
        if (TrimSpace(line).empty()) continue;
        modules[line] = "";
        names.push_back(line);
      }
    }
    if (names.empty()) return modules;

    const std::string info =
        stringutil::Substring(RunPhp("-i"), "\n\nConfiguration\n\n", "\n\nAdditional Modules\n\n");
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string end = i + 1 < names.size() ? "\n\n" + names[i + 1] : "";
      const std::string section = stringutil::Substring(info, "\n\n" + names[i], end);
      modules[names[i]] = Join(stringutil::Tokenizer(section, "\n"), ", ");
    }
  } catch (const std::exception&) {
    return {};
  }
  return modules;
}

std::string GetDockerFullId(const std::string& cgroup_path) {
  try {
    struct stat st;
    if (::stat(cgroup_path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return "";
    const Result<PipelineOutput> run = Pipeline({
        Command{"cat", {cgroup_path}},
        Command{"head", {"-n", "1"}},
        Command{"cut", {"-d", "/", "-f3"}},
    });
    if (!run.ok()) return "";
    std::string id(AsText(run.value().output));
    if (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace tarvek::cmdutil
