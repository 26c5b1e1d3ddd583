/*
 * Finds the container's id in local files and keeps it with its hash under mu_. The three loaders
 * hand an accepted id to Take, and a non-zero key tells the others to leave it alone. Start runs
 * the first discovery on the caller's thread and then starts the task, whose turns go through
 * RetryTurn until the shutdown flag is seen. CreateContainerConf is the writing side: its line has
 * the form that ConfLineId reads back, so a later reload can pick it up.
 */
#include "agent/kube/container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "agent/config/store.h"
#include "agent/util/logutil/logutil.h"
#include "common/base/check.h"
#include "common/base/env.h"
#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/base/unicode.h"
#include "common/base/unique_fd.h"
#include "common/util/fileutil/fileutil.h"
#include "common/util/hash/hash.h"

namespace tarvek::agent::kube {

namespace {

// Bounds the memory that a file without line feeds can take. The size is tested after an append,
// so the buffer may briefly hold up to one chunk more.
constexpr size_t kMaxLine = 64 * 1024;
constexpr std::string_view kConfName = "container.conf";
constexpr std::string_view kPodsMark = "/kubelet/pods/";
constexpr mode_t kConfDirMode = 0755;
constexpr mode_t kConfFileMode = 0644;

std::string ErrnoText(int err) {
  std::string text = std::generic_category().message(err);
  // Lowers an ASCII capital by its fixed distance of 32, so the text reads on after a prefix such
  // as "read <path>: ".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// A candidate id is taken when it is longer than 5 bytes and holds no "-".
bool Acceptable(std::string_view id) {
  return id.size() > 5 && id.find('-') == std::string_view::npos;
}

// Text without the separator comes back whole, which lets LoadFromCGroup chain its cuts on lines
// that lack one of them.
std::string_view AfterLast(std::string_view text, char sep) {
  const size_t at = text.rfind(sep);
  return at == std::string_view::npos ? text : text.substr(at + 1);
}

// The accepted id of one container-file line, or empty.
std::string_view ConfLineId(std::string_view raw) {
  const std::string_view line = TrimSpace(raw);
  if (line.empty() || line[0] == '#') return {};
  // Only the first "=" splits: "container_id = ab=cdef" gives the value "ab=cdef". The result is a
  // view into `raw`, so the caller must copy it before that buffer changes.
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  const std::string_view key = TrimSpace(line.substr(0, eq));
  if (key != "containerId" && key != "containerid" && key != "container_id") return {};
  const std::string_view value = TrimSpace(line.substr(eq + 1));
  return Acceptable(value) ? value : std::string_view();
}

// Reads the descriptor line by line (line feeds removed, the last line may lack one) and hands
// each line to `take` until it returns true. Gives "" at the end or when taken, else the error.
template <typename Take>
std::string ScanLines(int fd, const std::string& path, Take&& take) {
  // Outlives the chunk, so a line split over two reads is joined before `take` sees it.
  std::string line;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // A signal interrupted the read before it gave data; this is no failure of the file.
      if (errno == EINTR) continue;
      return "read " + path + ": " + ErrnoText(errno);
    }
    if (n == 0) break;
    std::string_view rest(chunk, static_cast<size_t>(n));
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      // Without a line feed nl is npos and substr gives the rest of the chunk; the partial line
      // then waits for the next read.
      line.append(rest.substr(0, nl));
      if (line.size() > kMaxLine) return "read " + path + ": line too long";
      if (nl == std::string_view::npos) break;
      if (take(std::string_view(line))) return "";
      line.clear();
      rest.remove_prefix(nl + 1);
    }
  }
  if (!line.empty()) take(std::string_view(line));
  return "";
}

}  // namespace

std::string ContainerConfDir() {
  std::string dir = GetEnv("TARVEK_CONTAINER_CONF_PATH");
  if (!dir.empty()) return dir;
  dir = GetEnv("TARVEK_HOME");
  return dir.empty() ? "." : dir;
}

namespace {

ContainerClient::Options Checked(ContainerClient::Options options) {
  // Neither is tested again before use, so this must run while options_ is being initialized,
  // ahead of MakeTaskOptions.
  CHECK(options.clock != nullptr && options.shutdown)
      << "container client without its clock or shutdown flag";
  return options;
}

}  // namespace

ContainerClient::Options ProcessContainerClientOptions(config::ConfigFn config) {
  ContainerClient::Options options;
  options.clock = &dateutil::SystemClock();
  // Asks `config` again at each call, so the flag is not frozen at its value when the options were
  // made.
  options.shutdown = [config = std::move(config)] { return config()->Shutdown; };
  return options;
}

// MakeTaskOptions reads options_, so options_ must stay declared before task_ in the class.
ContainerClient::ContainerClient(Options options)
    : options_(Checked(std::move(options))), task_(MakeTaskOptions()) {}

task::TaskOptions ContainerClient::MakeTaskOptions() {
  task::TaskOptions o;
  o.name = "kubeclient";
  o.clock = options_.clock;
  // Holds a bare `this`: the client must outlive the turns, which the join in the destructor
  // ensures.
  o.turn = [this] {
    if (!RetryTurn()) {
      logutil::Infoln("KX211-06", "Shutdown kubeclient");
      return task::Next::End();
    }
    return task::Next::Wait(options_.retry_ms);
  };
  // A fault leaving a turn ends the task, so the container file is not reread by it afterwards.
  o.on_fault = [](const std::exception& fault) {
    logutil::Println("KubeClient", "Recover ", std::string(fault.what()));
    return task::Next::End();
  };
  return o;
}

ContainerClient::~ContainerClient() { Stop(); }

ContainerInfo ContainerClient::Get() const {
  MutexLock guard(mu_);
  return info_;
}

void ContainerClient::Set(std::string id, int32_t key) {
  MutexLock guard(mu_);
  info_.id = std::move(id);
  info_.key = key;
}

int32_t ContainerClient::Key() const {
  MutexLock guard(mu_);
  return info_.key;
}

// Hashes before Set takes the lock, and stores id and key in one step so that Get cannot return a
// mixed pair.
void ContainerClient::Take(const std::string& id, std::string_view code, std::string_view format) {
  const int32_t key = hash::HashStr(id);
  Set(id, key);
  logutil::Printf(code, format, id, key);
}

// The key is tested again before each source because a loader that finds no id ends in Set("", 0),
// which would wipe an id found earlier.
void ContainerClient::LoadContainerId() {
  if (Key() == 0) LoadContainerConf();
  if (Key() == 0) LoadFromCGroup();
  if (Key() == 0) LoadFromMountinfo();
}

void ContainerClient::LoadContainerConf() {
  const std::string dir = options_.conf_dir.empty() ? ContainerConfDir() : options_.conf_dir;
  const std::string path = (std::filesystem::path(dir) / kConfName).string();
  // A regular file only, never one reached through a symbolic link; anything else under the
  // name is taken as no file.
  const fileutil::OpenFileResult opened = fileutil::OpenRegularFile(path, O_RDONLY);
  // A refused file carries an error as well, so this test must come before the general one.
  if (!opened.refused.empty()) {
    logutil::Printf("KX211-21-01", "container.conf taken as absent: %v", opened.error->message);
    return;
  }
  if (opened.error) {
    // A missing file is ordinary and met again on each retry, so it is not logged.
    if (opened.error->cause == std::errc::no_such_file_or_directory) return;
    logutil::Printf("KX211-21", "Failed to open container.conf: %v", opened.error->message);
    return;
  }
  const int fd = opened.fd.get();
  std::string found;
  const std::string error = ScanLines(fd, path, [&](std::string_view line) {
    const std::string_view id = ConfLineId(line);
    if (id.empty()) return false;
    // The view points into the line buffer of ScanLines, which is gone once it returns; hence the
    // copy.
    found.assign(id);
    return true;
  });
  if (!found.empty()) {
    Take(found, "KX211-22", "Loaded containerId from container.conf: %s, containerKey: %d");
    return;
  }
  if (!error.empty()) logutil::Printf("KX211-23", "Error reading container.conf: %v", error);
  // Also reached after a read error, so a failed read clears the identity too.
  Set("", 0);
}

void ContainerClient::LoadFromCGroup() {
  std::ifstream in(options_.cgroup_path);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // The order of cuts matters: "0::/a.slice:cri-containerd:abc123" becomes
    // "a.slice:cri-containerd:abc123", then "containerd:abc123", then "abc123". A last segment
    // "docker-abc123.scope" gives "abc123.scope" and loses its suffix below.
    std::string_view id = AfterLast(AfterLast(AfterLast(line, '/'), '-'), ':');
    constexpr std::string_view kScope = ".scope";
    while (id.ends_with(kScope)) id.remove_suffix(kScope.size());
    // A line such as "0::/" leaves an empty id; the search goes on with the next line.
    if (!Acceptable(id)) continue;
    Take(std::string(id), "KX211-24", "Loaded containerId from cgroup: %s, containerKey: %d");
    return;
  }
  Set("", 0);
}

void ContainerClient::LoadFromMountinfo() {
  std::ifstream in(options_.mountinfo_path);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find(kPodsMark);
    if (at == std::string::npos) continue;
    std::string_view piece = std::string_view(line).substr(at + kPodsMark.size());
    // The second piece of the cut ends at the next occurrence of the mark.
    piece = piece.substr(0, piece.find(kPodsMark));
    // From "/var/lib/kubelet/pods/abc123/volumes" the piece is "abc123/volumes" and the id
    // "abc123". With no further "/" the whole piece is the candidate.
    const std::string_view id = piece.substr(0, piece.find('/'));
    if (!Acceptable(id)) continue;
    Take(std::string(id), "KX211-25", "Loaded containerId from mountinfo: %s, containerKey: %d");
    return;
  }
  Set("", 0);
}

bool ContainerClient::RetryTurn() {
  // Asked first, so no file is read once shutdown is on.
  if (options_.shutdown()) return false;
  if (Key() == 0) LoadContainerConf();
  return true;
}

void ContainerClient::Start() {
  // The exchange lets one caller through even when several arrive together. Stopping is tested
  // first, so a call after Stop neither discovers nor starts anything.
  if (task_.Stopping() || started_.exchange(true)) return;
  LoadContainerId();
  task_.Start();
}

void ContainerClient::Stop() {
  // The request must precede the join, which would otherwise wait for a task that nobody told to
  // end.
  task_.Stop();
  task_.Join();
}

void CreateContainerConf(const std::string& id) {
  const std::string dir = ContainerConfDir();
  if (const std::optional<fileutil::Error> error = fileutil::MakeDirectories(dir, kConfDirMode)) {
    throw Fault(Sprintf("failed to create directory %s: %s", dir, error->message));
  }
  const std::string path = (std::filesystem::path(dir) / kConfName).string();
  // Written only into a regular file, never through a symbolic link; the mode, the truncation
  // and the writing act on the checked descriptor.
  const fileutil::OpenFileResult opened =
      fileutil::OpenRegularFile(path, O_WRONLY | O_CREAT, kConfFileMode);
  if (opened.error) throw Fault("failed to write container.conf: " + opened.error->message);
  const int fd = opened.fd.get();
  // The steps stop at the first failure. The old content is cut here and not by an open flag, so
  // nothing is lost before the file has been checked; fchmod sets the mode regardless of the
  // creation mask.
  if (::fchmod(fd, kConfFileMode) != 0 || ::ftruncate(fd, 0) != 0 ||
      !WriteAll(fd, "container_id=" + id + "\n")) {
    throw Fault("failed to write container.conf: write " + path + ": " + ErrnoText(errno));
  }
}

}  // namespace tarvek::agent::kube
