// Container identity: which container of a pod the agent runs in.
//
// The identity is an id text and its key, the CRC-32 of the id's bytes; key 0 with an empty id
// means none. The first discovery tries the container file, the process's cgroup file and its
// mount table in this order, each while the key is still 0; afterwards the retry task
// ("kubeclient") rereads only the container file every retry_ms while the key is 0, until the
// shutdown flag is seen. An id is taken only when it is longer than 5 bytes and holds no "-"; a
// source that is read but gives no such id clears the identity, a missing one changes nothing.
//
// The identity is written by the discovery and the retry task and read by any task; readers get
// the id and key of one write.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/config/store.h"
#include "common/base/mutex.h"
#include "common/util/dateutil/clock.h"
#include "common/util/task/periodic_task.h"

namespace tarvek::agent::kube {

struct ContainerInfo {
  std::string id;   // empty when unknown
  int32_t key = 0;  // CRC-32 of id; 0 when unknown
};

// The directory of "container.conf": TARVEK_CONTAINER_CONF_PATH when not empty, else TARVEK_HOME
// when not empty, else ".". Read afresh on every call.
std::string ContainerConfDir();

class ContainerClient {
 public:
  struct Options {
    std::string cgroup_path = "/proc/self/cgroup";
    std::string mountinfo_path = "/proc/self/mountinfo";
    std::string conf_dir;  // ContainerConfDir() at every read when empty
    // Required, both (the constructor checks).
    dateutil::Clock* clock = nullptr;  // the retry task's waits; not owned
    std::function<bool()> shutdown;    // true: the retry task leaves
    int64_t retry_ms = 3000;           // pause of the retry task
  };

  explicit ContainerClient(Options options);
  // Stop().
  ~ContainerClient();
  ContainerClient(const ContainerClient&) = delete;
  ContainerClient& operator=(const ContainerClient&) = delete;

  // The first discovery, then the retry task; later calls do nothing.
  void Start();
  // Ends the retry task, a pause cut short, and joins it.
  void Stop();

  ContainerInfo Get() const EXCLUDES(mu_);

  // The first discovery: container file, cgroup, mount table, each while the key is 0.
  void LoadContainerId();
  // "container.conf": trimmed "key = value" lines with the key containerId, containerid or
  // container_id (empty and "#" lines ignored); the first acceptable value wins. A line over
  // 64 KiB ends the reading. Only a regular file is read, never one reached through a symbolic
  // link: anything else under the name is taken as no file (line KX211-21-01, limited per code).
  void LoadContainerConf();
  // Per line, what follows the last "/", then the last "-", then the last ":", without trailing
  // ".scope"s.
  void LoadFromCGroup();
  // On a line holding "/kubelet/pods/", the path segment after it.
  void LoadFromMountinfo();
  // One turn of the retry task without its pause: false when the shutdown flag is on (the task
  // leaves), else rereads the container file while the key is 0 and gives true.
  bool RetryTurn();

 private:
  void Set(std::string id, int32_t key) EXCLUDES(mu_);
  // Takes an accepted id with its key and logs where it came from.
  void Take(const std::string& id, std::string_view code, std::string_view format);
  int32_t Key() const EXCLUDES(mu_);
  task::TaskOptions MakeTaskOptions();

  const Options options_;

  mutable Mutex mu_;
  ContainerInfo info_ GUARDED_BY(mu_);

  std::atomic<bool> started_{false};
  // Declared last: stopped and joined before the members its turns use go.
  task::PeriodicTask task_;
};

// The agent's seams: the system clock and the shutdown flag of `config`.
ContainerClient::Options ProcessContainerClientOptions(config::ConfigFn config);

// Writes "container_id=" + id + "\n" to "container.conf" in ContainerConfDir(), replacing an older
// file (mode 0644), after creating the directory and its missing parents (mode 0755); the modes do
// not depend on the creation mask. The id is not checked. Raises tarvek::Fault when the directory
// or the file cannot be made, or when the name holds anything but a regular file (a symbolic link
// is never followed).
void CreateContainerConf(const std::string& id);

}  // namespace tarvek::agent::kube
