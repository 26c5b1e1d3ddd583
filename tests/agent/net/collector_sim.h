// CollectorSim: runs tools/collector-sim as a child process on a loopback port for the link
// tests. Its stdout lines are collected by a reader thread; commands go to its stdin and wait
// for their acknowledgement. The child is ended with SIGTERM and reaped by the destructor.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "tests/testing/source_tree.h"

// Starts a node child with pipes on its stdin and stdout and lets a test send it commands and wait
// for what it prints. The constructor spawns it, starts the reader thread and blocks for up to 5
// seconds until the line with the port arrives; if that fails, port() stays 0. The reader appends
// lines under mu_ and wakes WaitLine. Lines are never removed, so an index from Count stays valid:
// take it, act, then wait from there to see new lines only.
extern char** environ;

namespace tarvek::agent::net::testing {

inline constexpr char kSimAccessKey[] =
    "x416i400020g3-x81860s40i2gb-xo38e1s8124gj-x1858m2sc1i6gr-x1o78u3s000000";
inline constexpr int64_t kSimPcode = 1234;

inline bool NodeAvailable() { return std::system("node --version >/dev/null 2>&1") == 0; }

class CollectorSim {
 public:
  explicit CollectorSim(std::vector<std::string> extra) {
    // Port 0 names no fixed port, so the real one is read from the child's "listening" line below.
    std::vector<std::string> args = {
        "node",        (tarvek::testing::SourceTree() / "tools/collector-sim/main.js").string(),
        "--accesskey", kSimAccessKey,
        "--port",      "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    int in_pipe[2], out_pipe[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child. The copies that dup2 makes at 0 and
    // 1 do not carry the flag and survive the exec.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    std::vector<char*> argv;
    // argv points into the strings of args, which must not change or go away before the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    stdin_ = in_pipe[1];
    stdout_ = out_pipe[0];
    // Started after stdout_ is set, because the thread reads from it at once.
    reader_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "sim-reader");
      ReadLines();
    });
    std::string first;
    if (WaitLine([](const std::string& l) { return l.find("\"listening\"") != std::string::npos; },
                 5000, &first)) {
      // Takes the number after the line's first colon; stoi stops at the first non-digit, so
      // {"listening":6600} gives 6600.
      port_ = std::stoi(first.substr(first.find(':') + 1));
    }
  }
  // The order matters: the reader ends when the pipe reports end of file, so the child is stopped
  // and reaped before the join, and stdout_ is closed only when no thread reads it.
  ~CollectorSim() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (stdin_ >= 0) ::close(stdin_);
    if (reader_.joinable()) reader_.join();
    if (stdout_ >= 0) ::close(stdout_);
  }

  int port() const { return port_; }

  // Sends one JSON command and waits for its acknowledgement.
  bool Command(const std::string& json) {
    // Taken before the write, so an earlier command's acknowledgement is not mistaken for this one
    // and a quick reply is not missed.
    size_t from = Count();
    std::string line = json + "\n";
    if (::write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return false;
    return WaitLine([](const std::string& l) { return l.find("\"ack\"") != std::string::npos; },
                    5000, nullptr, from);
  }

  // Waits until a line from index `from` on satisfies `pred`; copies it to `out`.
  bool WaitLine(const std::function<bool(const std::string&)>& pred, int64_t ms,
                std::string* out = nullptr, size_t from = 0) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (size_t i = from; i < lines_.size(); ++i) {
        // Runs with mu_ held, so pred must not call back into methods that lock it.
        if (pred(lines_[i])) {
          if (out) *out = lines_[i];
          return true;
        }
      }
      // Lines already tested are skipped on the next pass.
      from = lines_.size();
      // Worked out anew after each wake-up, so unrelated lines do not stretch the wait. The lines
      // are scanned before this check, so even ms = 0 looks once.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      cv_.WaitFor(lock, left);
    }
  }
  bool WaitText(const std::string& needle, int64_t ms, std::string* out = nullptr,
                size_t from = 0) {
    return WaitLine([&](const std::string& l) { return l.find(needle) != std::string::npos; }, ms,
                    out, from);
  }
  size_t Count() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return lines_.size();
  }
  // Returns a copy, so callers can walk it while the reader goes on appending.
  std::vector<std::string> Lines() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return lines_;
  }
  // Lines holding `needle`.
  size_t CountText(const std::string& needle) EXCLUDES(mu_) {
    size_t n = 0;
    for (const auto& l : Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
  // Every line so far, each cut to its first 300 characters: what a failed wait shows.
  std::string Transcript() EXCLUDES(mu_) {
    std::string out;
    for (const auto& l : Lines()) out += l.substr(0, 300) + "\n";
    return out;
  }

 private:
  void ReadLines() EXCLUDES(mu_) {
    std::string partial;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(stdout_, buf, sizeof(buf));
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
      size_t pos;
      // One read may bring several lines or part of one. The unfinished rest stays in partial for
      // the next read, and a last line without a newline is not recorded.
      while ((pos = partial.find('\n')) != std::string::npos) {
        {
          MutexLock lock(mu_);
          lines_.push_back(partial.substr(0, pos));
        }
        // Called after the lock's scope has ended, so a woken waiter can take mu_ right away.
        cv_.NotifyAll();
        partial.erase(0, pos + 1);
      }
    }
  }

  // Stays at or below 0 if no child was started, and the destructor then skips the kill and the
  // wait.
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int port_ = 0;
  std::thread reader_;
  Mutex mu_;
  CondVar cv_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

}  // namespace tarvek::agent::net::testing
