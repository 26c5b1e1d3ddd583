/*
 * Runs netstat under a time limit and files the sockets it prints into a node. Netstat starts the
 * program with its output on a pipe, reads until the output ends and then waits for the exit
 * status; one deadline, taken at entry, covers both. Run owns the started process, so an early
 * return still kills and reaps it. ParseNetstat walks the text once and holds non-listening
 * sockets back until the end, while Parse files a single line as it comes.
 */
#include "agent/topology/netstat.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "agent/util/sys/look_path.h"
#include "common/base/format.h"
#include "common/base/unique_fd.h"
#include "common/util/cmdutil/cmdutil.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::agent::topology {
namespace {

constexpr std::string_view kSeparators = " \t\r\n";

struct SocketLine {
  std::string local;
  std::string foreign;
  bool listen = false;
};

// Fields 4, 5 and 6 of a line; nothing for fewer than six fields.
std::optional<SocketLine> ReadSocketLine(std::string_view line) {
  std::vector<std::string> fields = stringutil::Tokenizer(line, kSeparators);
  // State is the sixth field, so a shorter line has nothing to tell a listener by.
  if (fields.size() < 6) return std::nullopt;
  return SocketLine{std::move(fields[3]), std::move(fields[4]), fields[5] == "LISTEN"};
}

using SteadyClock = std::chrono::steady_clock;

// Milliseconds from now to `deadline`, 0 once it has passed.
int RemainingMs(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  // Less than a whole millisecond left counts as 0. The upper bound, about 12 days, keeps a very
  // long limit within the int that poll takes.
  return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
}

// "" for a zero exit status, else the cause as text ("exit status 3", "signal: killed").
std::string ExitText(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status) == 0 ? "" : Sprintf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    const char* name = sigdescr_np(WTERMSIG(status));
    if (name == nullptr) return Sprintf("signal %d", WTERMSIG(status));
    std::string text(name);
    if (!text.empty()) {
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return "signal: " + text;
  }
  return Sprintf("wait status %d", status);
}

// One started run. Unless the program was reaped after it ended by itself, its process group is
// killed and the program reaped on destruction (the group id stays the program's until then).
class Run {
 public:
  explicit Run(pid_t pid) : pid_(pid) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() {
    // Once reaped, the process id may belong to another program, so it must not be signalled any
    // more.
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // Waits for the program to end until `deadline`; its wait status, or nothing when it is still
  // running then (it is killed on destruction).
  std::optional<int> Wait(SteadyClock::time_point deadline) {
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        reaped_ = true;
        return status;
      }
      // EINTR only means another try. Any other failure leaves no status to read, so 0 is returned
      // and the run counts as a success with the output read so far.
      if (got < 0 && errno != EINTR) {
        reaped_ = true;  // nothing left to reap (SIGCHLD ignored, say)
        return 0;
      }
      // Checked after waitpid, so a program that has already ended gives its status even when the
      // deadline has passed.
      if (SteadyClock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  const pid_t pid_;
  bool reaped_ = false;
};

}  // namespace

Result<std::string> Netstat(int64_t timeout_ms) {
  using Out = Result<std::string>;
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  const std::string path = sys::LookPath("netstat");
  if (path.empty()) return Out::Failure(R"(exec: "netstat": executable file not found in $PATH)");
  int fds[2];
  // O_CLOEXEC keeps both ends out of programs that other threads start meanwhile; a stray copy of
  // the write end would hold back the end of the output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Out::Failure(Sprintf("pipe2: %s", strerror(errno)));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  cmdutil::Streams streams;
  streams.out = write_end.get();
  pid_t pid = 0;
  const int rc =
      cmdutil::SpawnProgram(path, {"netstat", "-an", "-t"}, streams, /*own_group=*/true, &pid);
  if (rc != 0) return Out::Failure("fork/exec " + path + ": " + strerror(rc));
  // The parent's copy must go: while it is open, read would not report the end of the output after
  // the program has exited.
  write_end.Close();
  // From here on every return passes through Run's destructor, which ends a program that is still
  // running.
  Run run(pid);

  const std::string killed = Sprintf("no answer within %d ms, killed", timeout_ms);
  std::string output;
  char chunk[16384];
  for (;;) {
    pollfd p{read_end.get(), POLLIN, 0};
    const int left = RemainingMs(deadline);
    if (left == 0) return Out::Failure(killed);
    const int ready = ::poll(&p, 1, left);
    if (ready < 0 && errno != EINTR) return Out::Failure(Sprintf("poll: %s", strerror(errno)));
    // A timeout or an interrupted poll goes round again; the time left is worked out afresh, so
    // interruptions do not stretch the limit.
    if (ready <= 0) continue;
    const ssize_t n = ::read(read_end.get(), chunk, sizeof chunk);
    if (n > 0) {
      output.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return Out::Failure(Sprintf("read: %s", strerror(errno)));
    }
  }
  // The end of the output does not prove that the program has ended: it may have closed its output
  // and still run. The wait gets only what is left of the same deadline.
  const std::optional<int> status = run.Wait(deadline);
  if (!status) return Out::Failure(killed);
  if (std::string failure = ExitText(*status); !failure.empty()) return Out::Failure(failure);
  return output;
}

// Files at once, without the holding back that ParseNetstat does, so a caller passing several
// lines should pass the listening ones first.
void Parse(NODE& node, std::string_view line, const hmap::StringSet& local_ips) {
  std::optional<SocketLine> socket = ReadSocketLine(line);
  if (!socket) return;
  if (socket->listen) {
    node.AddListen(local_ips, socket->local);
  } else {
    node.AddOuter(socket->local, socket->foreign);
  }
}

std::shared_ptr<NODE> ParseNetstat(std::string_view output, const hmap::StringSet& local_ips) {
  auto node = ::tarvek::topology::NewNODE();
  std::vector<SocketLine> outbound;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    // A last line without a line break runs to the end of the text; `start` then lies past the end
    // and the loop stops.
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (line.size() > kMaxLineBytes || !line.starts_with("tcp")) continue;
    std::optional<SocketLine> socket = ReadSocketLine(line);
    if (!socket) continue;
    if (socket->listen) {
      node->AddListen(local_ips, socket->local);
    } else {
      outbound.push_back(std::move(*socket));
    }
  }
  for (const SocketLine& socket : outbound) node->AddOuter(socket.local, socket.foreign);
  return node;
}

}  // namespace tarvek::agent::topology
